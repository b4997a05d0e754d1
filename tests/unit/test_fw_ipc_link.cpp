// The message link over a local socket pair: the link owns one end, the test
// plays the peer on the other with plain blocking calls.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "framework/qx_basic_ipc_link.hpp"
#include "framework/qx_io_service.hpp"

namespace {

// Drives a message link over one end of a socket pair while the test acts as the peer on the other
// end. A frame is a 4-byte length, low byte first, followed by the payload. Incoming frames pass
// through the read buffer to on_message; outgoing ones go into the flight buffer, or wait in the
// queue buffer while a write is running. Hooks run inside the io service on the test's thread, so
// their records need no lock. Transfers larger than the socket can hold need a second thread for
// the peer, or both sides would wait for each other.
typedef boost::asio::local::stream_protocol::socket local_socket_t;
typedef qx_basic_ipc_link_t<local_socket_t> link_base_t;

// 0x4000000 is 67108864 bytes, or 64 MiB. The limit counts the payload without its 4-byte length,
// so the largest frame takes 67108868 bytes.
const uint32_t max_size = 0x4000000;

// Records every hook; the buffers are opened up for inspection.
class test_link_t : public link_base_t, public std::enable_shared_from_this<test_link_t> {
public:
    // The link has to be owned by a shared_ptr from the start, because shared_link() calls
    // shared_from_this(). assign() hands the descriptor to the socket, which closes it, so the
    // tests must not close link_fd themselves.
    static std::shared_ptr<test_link_t> create(qx_io_service_t& io, int fd)
    {
        std::shared_ptr<test_link_t> link(new test_link_t);
        link->max_message_size = max_size;
        link->socket = std::make_shared<local_socket_t>(io);
        link->socket->assign(boost::asio::local::stream_protocol(), fd);
        return link;
    }

    using link_base_t::flight_buffer;
    using link_base_t::queue_buffer;
    using link_base_t::read_buffer;
    using link_base_t::socket;

    std::vector<std::string> messages;
    std::vector<int> blocks;                   // input blocks per message
    std::vector<uint32_t> capacity_at_message; // read buffer while handling it
    std::vector<boost::system::error_code> errors;
    std::vector<uint32_t> writes;              // bytes of each write started
    int sends_done = 0;
    int sends_idle = 0;
    std::function<void()> after_message;

protected:
    // Drains the stream and counts its blocks; a count of 1 means that the payload lay in one
    // contiguous piece.
    void on_message(google::protobuf::io::ZeroCopyInputStream& in) override
    {
        std::string payload;
        const void* data;
        int size;
        int count = 0;
        while (in.Next(&data, &size)) {
            payload.append(static_cast<const char*>(data), size);
            ++count;
        }
        messages.push_back(payload);
        blocks.push_back(count);
        capacity_at_message.push_back(read_buffer.capacity);
        // Comes last, so the records are complete even when the callback closes the socket.
        if (after_message)
            after_message();
    }
    void on_error(const boost::system::error_code& ec) override { errors.push_back(ec); }
    std::shared_ptr<link_base_t> shared_link() override { return shared_from_this(); }
    // The size includes the length prefixes, and one write can carry several frames.
    void on_send_begin() override { writes.push_back(flight_buffer.size); }
    void on_send_done() override { ++sends_done; }
    void on_send_idle() override { ++sends_idle; }
};

// The low byte goes first: 10 becomes 0a 00 00 00, and max_size + 1 becomes 01 00 00 04.
std::string frame_length(uint32_t n)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
}

std::string frame(const std::string& payload)
{
    return frame_length(static_cast<uint32_t>(payload.size())) + payload;
}

// Since i * 131 repeats after 256 bytes, the added block number shifts the values every 4096
// bytes: byte 0 is 0 and byte 4096 is 1. A lost or swapped 4 KiB block next to another therefore
// shows up in a comparison.
std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 131 + (i >> 12));
    return s;
}

// send() may take just a part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
// closed far end into an error instead of a SIGPIPE that would end the test program. A failed
// assertion leaves this function, not the calling test.
void write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << "peer write failed";
        done += static_cast<std::size_t>(n);
    }
}

// Blocks until size bytes have come. End of data or an error ends it early, and the shorter result
// tells the caller.
std::string read_exact(int fd, std::size_t size)
{
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, &data[done], size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return data;
}

// Reads one frame as the peer; an empty string at end of data.
std::string read_frame(int fd)
{
    std::string len = read_exact(fd, 4);
    if (len.size() != 4)
        return std::string();
    uint32_t n = 0;
    // The cast to unsigned char prevents sign extension: where char is signed, a byte 0x80 would
    // otherwise set all the higher bits of n.
    for (int i = 0; i < 4; ++i)
        n |= uint32_t(static_cast<unsigned char>(len[i])) << (8 * i);
    return read_exact(fd, n);
}

// What the socket still holds, without waiting.
std::string unread(int fd)
{
    std::string rest;
    char buf[4096];
    for (;;) {
        // With MSG_DONTWAIT an empty socket returns -1 at once, which ends the loop just as end of
        // data does.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return rest;
        rest.append(buf, static_cast<std::size_t>(n));
    }
}

// A short value is serialized as a key byte, a length byte and the value, so "first" makes a
// payload of 7 bytes and a frame of 11.
google::protobuf::BytesValue bytes_message(const std::string& value)
{
    google::protobuf::BytesValue m;
    m.set_value(value);
    return m;
}

std::string serialized(const google::protobuf::MessageLite& m)
{
    std::string s;
    m.SerializePartialToString(&s);
    return s;
}

class ipc_link_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        link_fd = fds[0];
        peer = fds[1];
        link = test_link_t::create(io, link_fd);
    }
    // Closes the peer's end alone, as the other end belongs to the link's socket. The -1 keeps a
    // descriptor from being closed twice, also when a test calls this by hand.
    void TearDown() override
    {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }

    // Runs handlers until `done` holds; a broken link fails instead of hanging.
    void run_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io service that ran out of work stays stopped, and run_one_for would then return
            // without running anything.
            io.restart();
            // The short wait lets the loop look at the condition and the deadline again even if no
            // handler becomes ready.
            io.run_one_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(done()) << "the event did not happen";
    }

    void close_peer()
    {
        ::close(peer);
        peer = -1;
    }

    // Declared before link, so it is destroyed after it: the socket needs its io service to the
    // end.
    qx_io_service_t io;
    int link_fd = -1;
    int peer = -1;
    std::shared_ptr<test_link_t> link;
};

TEST_F(ipc_link_test, MaxSizeFrameIsDeliveredWholeThenEndOfFile)
{
    const std::string payload = pattern(max_size);
    // The frame is far larger than the socket's buffer, so the writer blocks until io.run() reads.
    // Shutting down the write side then puts the end of file right behind the last byte.
    std::thread writer([&] {
        write_all(peer, frame(payload));
        ::shutdown(peer, SHUT_WR);
    });
    link->start_read();
    // Returns when no operation is pending, which also shows that no further read is started after
    // the end of file.
    io.run();
    writer.join();

    ASSERT_EQ(1u, link->messages.size());
    EXPECT_EQ(payload.size(), link->messages[0].size());
    // Compared inside EXPECT_TRUE, so that a failure does not print 64 MiB of data.
    EXPECT_TRUE(payload == link->messages[0]);
    EXPECT_EQ(1, link->blocks[0]);
    ASSERT_EQ(1u, link->errors.size());
    EXPECT_EQ(boost::asio::error::eof, link->errors[0]);
    EXPECT_EQ("End of file", link->errors[0].message());
}

TEST_F(ipc_link_test, BadLengthReportsOnceAndStopsReading)
{
    // Covers the first length above the limit and the zero length, which is refused too and not
    // delivered as an empty message.
    for (uint32_t bad : {max_size + 1, 0u}) {
        SCOPED_TRACE(bad);
        // Each length needs a new socket pair and link, because the link stops reading after the
        // first error.
        TearDown();
        SetUp();
        const std::string rest = frame("next frame");
        write_all(peer, frame_length(bad) + rest);
        link->start_read();
        io.restart();
        io.run();

        EXPECT_TRUE(link->messages.empty());
        ASSERT_EQ(1u, link->errors.size());
        EXPECT_EQ(kz::make_error_code(kz::EC_BAD_MESSAGE_SIZE), link->errors[0]);
        EXPECT_EQ("Invalid IPC message size", link->errors[0].message());
        // Nothing behind the bad length was consumed.
        EXPECT_EQ(rest, unread(link_fd));
    }
}

// A value of 67108859 bytes needs a 4-byte length, so 1 + 4 + 67108859 gives exactly 67108864. One
// more byte of value goes over the limit.
TEST_F(ipc_link_test, SendsExactlyTheLimitAndRejectsOneByteMore)
{
    // 1 key byte + 4 length bytes + value.
    const google::protobuf::BytesValue at_limit = bytes_message(pattern(max_size - 5));
    ASSERT_EQ(max_size, at_limit.ByteSizeLong());
    const google::protobuf::BytesValue over = bytes_message(pattern(max_size - 4));
    ASSERT_EQ(max_size + 1, over.ByteSizeLong());
    const google::protobuf::BytesValue small = bytes_message("first");

    // No handler runs before io.run() below, so this write stays in flight and the queue holds
    // still for inspection.
    link->async_send_message(small);     // goes into flight
    link->async_send_message(at_limit);  // waits in the queue
    const uint32_t queued = link->queue_buffer.size;
    ASSERT_EQ(4 + max_size, queued);
    // A copy taken before the rejected send. The size must be refused before anything is appended,
    // because a partial frame in the queue would garble what the peer reads next.
    const std::string queued_bytes(reinterpret_cast<const char*>(link->queue_buffer.data.get()),
                                   queued);
    try {
        link->async_send_message(over);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ("async_send_message: Invalid IPC message size", e.what());
        EXPECT_EQ(kz::make_error_code(kz::EC_BAD_MESSAGE_SIZE), e.code());
    }
    ASSERT_EQ(queued, link->queue_buffer.size);
    EXPECT_TRUE(queued_bytes == std::string(reinterpret_cast<const char*>(
                                                link->queue_buffer.data.get()), queued));

    std::vector<std::string> received;
    std::thread reader([&] {
        for (int i = 0; i < 2; ++i)
            received.push_back(read_frame(peer));
    });
    // No read was started, so the run ends once both frames are written.
    io.run();
    reader.join();

    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(serialized(small), received[0]);
    EXPECT_TRUE(serialized(at_limit) == received[1]);
    EXPECT_TRUE(link->errors.empty());
}

TEST_F(ipc_link_test, SendsQueuedDuringAWriteLeaveTogetherInOrder)
{
    std::vector<std::string> payloads;
    for (const char* text : {"one", "two two", "three", "four four four"}) {
        payloads.push_back(serialized(bytes_message(text)));
        link->async_send_message(bytes_message(text));
    }
    io.run();

    // The payloads take 5, 9, 7 and 16 bytes. The first frame leaves alone as 9 bytes, and the
    // other three share one write of 12 + 32 = 44 bytes, where 12 is three length prefixes.
    const std::vector<uint32_t> expected = {
        uint32_t(4 + payloads[0].size()),
        uint32_t(12 + payloads[1].size() + payloads[2].size() + payloads[3].size())};
    EXPECT_EQ(expected, link->writes);
    // Counted once per write, not per message; the idle hook runs when nothing is left in the
    // queue.
    EXPECT_EQ(2, link->sends_done);
    EXPECT_EQ(1, link->sends_idle);
    for (const std::string& p : payloads)
        EXPECT_EQ(p, read_frame(peer));
    EXPECT_EQ("", unread(peer));
}

// A directory scan queues one small request per file behind the write in
// flight. Copying the whole queue once per send made that quadratic.
TEST_F(ipc_link_test, ManySendsDuringAWriteDoNotCopyTheQueueEachTime)
{
    const int count = 30000;  // some 2 MiB of frames, past the kept size
    link->async_send_message(bytes_message("first"));
    int moves = 0;
    const unsigned char* storage = nullptr;
    for (int i = 0; i < count; ++i) {
        link->async_send_message(bytes_message("/some/dir/file-" + std::to_string(i)));
        // A changed address means that the storage was reallocated. The first pass counts as well,
        // because storage starts as null.
        if (link->queue_buffer.data.get() != storage)
            ++moves;
        storage = link->queue_buffer.data.get();
    }
    // Growth by a constant factor stays far below 64 moves, while a new buffer for each send would
    // come to about 30000.
    EXPECT_LE(moves, 64);

    bool in_order = true;
    std::thread reader([&] {
        in_order = read_frame(peer) == serialized(bytes_message("first"));
        for (int i = 0; i < count && in_order; ++i)
            in_order = read_frame(peer)
                       == serialized(bytes_message("/some/dir/file-" + std::to_string(i)));
    });
    // Two writes are enough: the first message, then everything that gathered behind it. in_order
    // is read after the join, so the threads never use it at the same time.
    run_until([&] { return link->sends_done == 2; });
    reader.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(2u, link->writes.size());
    EXPECT_LE(link->flight_buffer.capacity, qx_ipc_buffer_t::keep_limit);
    EXPECT_LE(link->queue_buffer.capacity, qx_ipc_buffer_t::keep_limit);
}

TEST_F(ipc_link_test, SplitLengthPrefixIsReassembled)
{
    const std::string bytes = frame("split") + frame("joined");
    link->start_read();
    // One byte per peer write, each given the chance to arrive on its own.
    for (char c : bytes) {
        write_all(peer, std::string(1, c));
        io.restart();
        // Runs what is ready without waiting, so the link can meet a length that is one to three
        // bytes long and must keep it until the rest comes.
        io.poll();
    }
    run_until([&] { return link->messages.size() == 2; });
    EXPECT_EQ((std::vector<std::string>{"split", "joined"}), link->messages);
    EXPECT_TRUE(link->errors.empty());
}

TEST_F(ipc_link_test, PeerThatReadsAllAndClosesGivesOneEndOfFile)
{
    const google::protobuf::BytesValue m = bytes_message("bye");
    link->start_read();
    link->async_send_message(m);
    run_until([&] { return link->sends_done == 1; });
    // The peer has to empty its end before closing. On Linux, closing a local socket with unread
    // data gives the other side a connection reset instead of an end of file.
    EXPECT_EQ(serialized(m), read_frame(peer));
    close_peer();
    io.restart();
    io.run();

    ASSERT_EQ(1u, link->errors.size());
    EXPECT_EQ(boost::asio::error::eof, link->errors[0]);
    EXPECT_EQ("End of file", link->errors[0].message());
}

// A read and a write are pending and data is waiting when the socket closes. Their handlers still
// run afterwards, and may even report success, so the link has to notice the closed socket before
// it calls a hook.
TEST_F(ipc_link_test, NoHookRunsAfterTheOwnerClosesTheSocket)
{
    link->start_read();
    link->async_send_message(bytes_message("late"));
    write_all(peer, frame("unseen"));
    link->socket->close();
    // The weak pointer shows whether a handler still holds the link, while keep lets the records
    // be read after the run.
    std::weak_ptr<test_link_t> alive = link;
    std::shared_ptr<test_link_t> keep = link;
    link.reset();
    io.run();

    EXPECT_TRUE(keep->messages.empty());
    EXPECT_TRUE(keep->errors.empty());
    EXPECT_EQ(0, keep->sends_done);
    keep.reset();
    // Every pending operation has let go of the link.
    EXPECT_TRUE(alive.expired());
}

TEST_F(ipc_link_test, CloseInsideOnMessageStopsTheLoop)
{
    // Captures the fixture and not the shared pointer, so the link does not own itself through its
    // callback.
    link->after_message = [this] { link->socket->close(); };
    write_all(peer, frame("first") + frame("second"));
    link->start_read();
    io.run();

    EXPECT_EQ(std::vector<std::string>{"first"}, link->messages);
    EXPECT_TRUE(link->errors.empty());
}

TEST_F(ipc_link_test, LargeBuffersAreGivenUpAfterUse)
{
    const std::string big = pattern(2 * 1024 * 1024);
    std::thread writer([&] { write_all(peer, frame(big) + frame("ten bytes!")); });
    link->start_read();
    run_until([&] { return link->messages.size() == 2; });
    writer.join();

    // The capacity matches the payload exactly, 2097152 and then 10, so the large buffer is gone
    // before the small message is handled.
    EXPECT_EQ((std::vector<uint32_t>{uint32_t(big.size()), 10u}), link->capacity_at_message);
    EXPECT_LE(link->read_buffer.capacity, 10u);

    // The same holds for sending: after a 2 MiB write neither send buffer
    // keeps its storage.
    std::string received;
    std::thread reader([&] {
        read_frame(peer);
        received = read_frame(peer);
    });
    link->async_send_message(bytes_message(big));
    link->async_send_message(bytes_message("small"));
    // The large message goes out first and the small one waits in the queue, so both send buffers
    // have been in use by the second completion.
    run_until([&] { return link->sends_done == 2; });
    reader.join();
    EXPECT_EQ(serialized(bytes_message("small")), received);
    EXPECT_LE(link->flight_buffer.capacity, qx_ipc_buffer_t::keep_limit);
    EXPECT_LE(link->queue_buffer.capacity, qx_ipc_buffer_t::keep_limit);
}

} // namespace
