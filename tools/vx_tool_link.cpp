/*
 * Turns a byte stream into protobuf frames and back. Incoming data passes through read_frame(),
 * parse() and record_in() as separate steps, so a caller can still note a payload that doesn't
 * parse. The sending methods write to the transcript first and to the descriptor afterwards, so a
 * frame is recorded even when its write fails. A descriptor of -1 marks the link as closed, and
 * reads and sends then return false.
 */
#include "tools/vx_tool_link.hpp"
#include "tools/vx_tool_transcript.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <sys/socket.h>

#include <google/protobuf/message.h>

namespace {

// Collects short reads until size bytes have arrived. End of data and errors both return false,
// and data may then be partly filled.
bool read_exact(int fd, char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_exact(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. A descriptor
        // that is no socket falls back to write().
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

vx_tool_link_t::vx_tool_link_t(int fd, vx_tool_transcript_t* transcript)
    : fd_(fd), transcript_(transcript)
{
}

vx_tool_link_t::~vx_tool_link_t()
{
    close();
}

void vx_tool_link_t::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool vx_tool_link_t::read_frame(std::string& payload, std::string* why)
{
    unsigned char len[4];
    if (fd_ < 0 || !read_exact(fd_, reinterpret_cast<char*>(len), 4)) {
        if (why)
            *why = "end of data";
        return false;
    }
    // The bytes 2c 01 00 00 give 0x2c + 0x100 = 300.
    uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
    // Checked before the resize, so a bad header can't cause a huge allocation and the payload has
    // at least one byte.
    if (n == 0 || n > max_size) {
        if (why)
            *why = "bad frame size " + std::to_string(n);
        return false;
    }
    payload.resize(n);
    if (!read_exact(fd_, &payload[0], n)) {
        if (why)
            *why = "end of data inside a frame";
        return false;
    }
    return true;
}

bool vx_tool_link_t::parse(const std::string& payload, google::protobuf::Message& message)
{
    return message.ParseFromString(payload);
}

void vx_tool_link_t::record_in(const google::protobuf::Message& message)
{
    if (transcript_)
        transcript_->message('<', message);
}

bool vx_tool_link_t::send(const google::protobuf::Message& message)
{
    std::string payload;
    // The partial form accepts messages without their required fields.
    message.SerializePartialToString(&payload);
    if (transcript_)
        transcript_->message('>', message);
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame;
    frame.reserve(4 + payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    frame += payload;
    return fd_ >= 0 && write_exact(fd_, frame.data(), frame.size());
}

bool vx_tool_link_t::send_payload(const std::string& payload, const std::string& note)
{
    if (transcript_)
        transcript_->line('>', "RAW", note);
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame;
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    frame += payload;
    return fd_ >= 0 && write_exact(fd_, frame.data(), frame.size());
}

bool vx_tool_link_t::send_raw(const std::string& bytes, const std::string& note)
{
    if (transcript_)
        transcript_->line('>', "RAW", note);
    return fd_ >= 0 && write_exact(fd_, bytes.data(), bytes.size());
}
