// The network-data service side of the benchmarks, in two modes.
//
//   vx-bench-zomrit --socket PATH [--size BYTES] [--chunk BYTES] [--jobs N]
//     drives a service (the stand-in, or the mode below) alone, the way the
//     daemon feeds it an INSTREAM: HELLO with flow control, INIT, DATA_CHUNKs
//     of at most the granted credit, SCAN_REQUEST; the last line is
//     "RESULT ok=<jobs> errors=<n> seconds=<s> mib_s=<MiB/s>".
//
//   vx-bench-zomrit serve PATH [--credit BYTES]
//     a service fast enough not to be the bottleneck: it grants `credit` after
//     HELLO, gives back every DATA_CHUNK's bytes at once, drops the data and
//     answers every SCAN_REQUEST clean. One thread per link, buffers reused.
//     Prints "READY" once it listens.
#include "bench/vx_bench_net.hpp"

#include <poll.h>

#include <thread>

#include <charconv>

#include "zomrit_client_ipc.pb.h"

using namespace vx_bench;

namespace {

// Blocking length-framed messages over a local socket.
class vx_bench_zomrit_link_t {
public:
    explicit vx_bench_zomrit_link_t(int fd)
        : fd_(fd)
    {
    }
    explicit vx_bench_zomrit_link_t(const std::string& path)
        : fd_(connect_blocking(vx_bench_endpoint_t::parse("unix:" + path)))
    {
        if (fd_ < 0)
            die("connect " + path);
    }
    ~vx_bench_zomrit_link_t() { ::close(fd_); }

    void send(const google::protobuf::MessageLite& m)
    {
        size_t size = m.ByteSizeLong();
        frame_.resize(4 + size);
        put_le32(&frame_[0], uint32_t(size));
        m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&frame_[4]));
        write_all(frame_.data(), frame_.size());
    }

    // Reads one message; with `wait` false only when one has begun to arrive.
    // False at the end of the stream too (`ended()` tells).
    bool receive(google::protobuf::MessageLite& m, bool wait)
    {
        if (!wait) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
        }
        char head[4];
        if (!read_all(head, 4))
            return false;
        uint32_t size = get_le32(head);
        if (size > max_frame)
            die("a frame larger than 64 MiB");
        payload_.resize(size); // keeps its storage from frame to frame
        if (!read_all(&payload_[0], size))
            return false;
        if (!m.ParseFromArray(payload_.data(), int(size)))
            die("a message that does not parse");
        return true;
    }

    bool ended() const { return ended_; }

private:
    static const uint32_t max_frame = 64u << 20;

    void write_all(const char* p, size_t n)
    {
        while (n > 0) {
            ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                die("send");
            p += w;
            n -= size_t(w);
        }
    }
    bool read_all(char* p, size_t n)
    {
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                ended_ = true;
                return false;
            }
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    bool ended_ = false;
    std::string payload_;

    int fd_;
    std::string frame_;
};

uint64_t number(const char* text)
{
    uint64_t n = 0;
    const char* end = text + std::strlen(text);
    auto r = std::from_chars(text, end, n);
    if (r.ec != std::errc() || r.ptr != end)
        usage_error(std::string("not a number: ") + text);
    return n;
}

// One link of the fast service; ends with the link.
void serve_link(int fd, long long credit)
{
    vx_bench_zomrit_link_t link(fd);
    zm::ClientMessage in;
    zm::ServerMessage out;
    while (link.receive(in, true)) {
        out.Clear();
        switch (in.tag()) {
        case zm::ClientMessage::HELLO:
            out.set_tag(zm::ServerMessage::ADJUST_WINDOW);
            out.set_window_change(int32_t(credit));
            link.send(out);
            break;
        case zm::ClientMessage::DATA_CHUNK:
            out.set_tag(zm::ServerMessage::ADJUST_WINDOW);
            out.set_window_change(int32_t(in.data().size()));
            link.send(out);
            break;
        case zm::ClientMessage::SCAN_REQUEST:
            out.set_tag(zm::ServerMessage::SCAN_RESPONSE);
            out.set_job_id(in.job_id());
            out.mutable_scan_report()->set_object("stream");
            link.send(out);
            break;
        default: // INIT, RESET, GET_DATA_REQUEST: nothing to answer
            break;
        }
    }
}

[[noreturn]] void serve(const std::string& path, long long credit)
{
    int listener = listen_on(vx_bench_endpoint_t::parse("unix:" + path), 1024);
    int flags = ::fcntl(listener, F_GETFL, 0);
    ::fcntl(listener, F_SETFL, flags & ~O_NONBLOCK);
    std::printf("READY\n");
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            die("accept");
        }
        std::thread(serve_link, fd, credit).detach();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "serve") {
        long long credit = 1 << 20;
        if (argc == 5 && std::string(argv[3]) == "--credit")
            credit = (long long)number(argv[4]);
        else if (argc != 3)
            usage_error("vx-bench-zomrit serve PATH [--credit BYTES]");
        serve(argv[2], credit);
    }
    std::string path;
    uint64_t size = 256ull << 20, chunk = 1 << 20, jobs = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--socket")
            path = argv[i + 1];
        else if (a == "--size")
            size = number(argv[i + 1]);
        else if (a == "--chunk")
            chunk = number(argv[i + 1]);
        else if (a == "--jobs")
            jobs = number(argv[i + 1]);
        else
            usage_error("unknown option " + a);
    }
    if (path.empty() || chunk == 0)
        usage_error("vx-bench-zomrit --socket PATH [--size BYTES] [--chunk BYTES] [--jobs N]");
    const std::vector<char>& data = pattern_bytes(chunk);

    vx_bench_zomrit_link_t link(path);
    zm::ClientMessage out;
    zm::ServerMessage in;
    long long credit = 0;
    uint64_t errors = 0;
    auto take = [&](const zm::ServerMessage& m) {
        if (m.tag() == zm::ServerMessage::ADJUST_WINDOW)
            credit += m.window_change();
        else if (m.tag() != zm::ServerMessage::SCAN_RESPONSE)
            ++errors;
        return m.tag() == zm::ServerMessage::SCAN_RESPONSE;
    };

    out.set_tag(zm::ClientMessage::HELLO);
    out.set_origin(kz::APP_VEXAD);
    out.set_flow_control(true);
    link.send(out);

    uint64_t start = now_ns();
    for (uint64_t job = 1; job <= jobs; ++job) {
        out.Clear();
        out.set_tag(zm::ClientMessage::INIT);
        out.set_job_id(uint32_t(job));
        link.send(out);
        for (uint64_t sent = 0; sent < size;) {
            while (link.receive(in, credit <= 0))
                take(in);
            if (link.ended())
                die("the service closed");
            uint64_t piece = std::min<uint64_t>({uint64_t(credit), chunk, size - sent});
            out.Clear();
            out.set_tag(zm::ClientMessage::DATA_CHUNK);
            out.set_job_id(uint32_t(job));
            out.set_data(data.data(), piece);
            link.send(out);
            credit -= (long long)piece;
            sent += piece;
        }
        out.Clear();
        out.set_tag(zm::ClientMessage::SCAN_REQUEST);
        out.set_job_id(uint32_t(job));
        link.send(out);
        for (;;) {
            if (!link.receive(in, true))
                die("the service closed");
            if (take(in))
                break;
        }
        if (in.job_id() != job || !in.has_scan_report() || in.scan_report().virus_size() != 0)
            ++errors;
    }
    double seconds = double(now_ns() - start) / 1e9;
    std::printf("RESULT ok=%llu errors=%llu seconds=%.3f mib_s=%.1f\n", (unsigned long long)jobs,
                (unsigned long long)errors, seconds, double(size * jobs) / seconds / 1048576.0);
    return errors ? 1 : 0;
}
