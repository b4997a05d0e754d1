// The monitor link over a socket pair: exact bytes out, revisions, socket
// waiters and the faults that end the process.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/vx_pelind_tie.hpp"
#include "framework/qx_log.hpp"
#include "support_daemon_socket.hpp"

#include "pelind_vexad_ipc.pb.h"

namespace {

// Drives a vx_pelind_tie_t from the far end of a local socket pair. Each monitor_t owns a loop, a
// tie, the peer descriptor and a capturing log; a test writes frames with send, turns the loop
// with pump, then compares received, published, the log lines or the code pump returned. Requests
// and replies are checked only after a pump, because the link does its socket work on that loop.
// Expected bytes are mostly spelled out by hand, so a change in the wire form shows up even if
// both ends would still agree.
class capture_log_t : public qx_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override { lines.emplace_back(level, text); }
    void write(const std::string&, int, const std::string&) override {}
    void write_no_memory() override {}

    std::vector<std::pair<int, std::string>> lines;
};

// Prefixes the payload with its length in four bytes, low byte first: a two-byte payload gets 02
// 00 00 00.
std::string frame(const std::string& payload)
{
    std::string out;
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int k = 0; k < 4; ++k)
        out += static_cast<char>((n >> (8 * k)) & 0xff);
    return out + payload;
}

std::string frame(const kz::Pelind2VexadMessage& message)
{
    std::string payload;
    // Partial serialisation skips the check for required fields, so a test can frame an incomplete
    // message.
    message.SerializePartialToString(&payload);
    return frame(payload);
}

// Base-128, lowest seven bits first, with the high bit set while more bytes follow: 300 becomes ac
// 02. The do loop makes 0 come out as one zero byte rather than nothing.
std::string varint(uint64_t value)
{
    std::string out;
    do {
        unsigned char byte = value & 0x7f;
        value >>= 7;
        out += static_cast<char>(value ? byte | 0x80 : byte);
    } while (value);
    return out;
}

// One monitor link on a fresh event loop, with the configuration daemon's
// end of the pair in `peer` and the log captured.
struct monitor_t {
    // The tie gets fds[0] and the test keeps fds[1]. Level 0 lets the request lines through, which
    // RequestsOnTheWire reads by index.
    monitor_t()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        peer = fds[1];
        tie = vx_pelind_tie_t::create(io, fds[0]);
        // The slot holds a raw this, so a monitor_t must stay where it was built for as long as
        // the tie can emit.
        tie->config_signal.connect(
            [this](const kz::VexadConfig& c) { published.push_back(c.read_timeout()); });
        log = std::make_shared<capture_log_t>();
        qx_log_t::level_ = 0;
        qx_log_t::set(log);
    }

    ~monitor_t()
    {
        if (peer >= 0)
            ::close(peer);
    }

    void send(const std::string& bytes)
    {
        // A short write would leave half a frame on the stream and confuse later checks, so it
        // fails the test here.
        EXPECT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Runs the loop until nothing is ready for a while; returns the code
    // thrown out of it, or -1.
    int pump()
    {
        try {
            // Ends after five empty polls in a row, each followed by a 2 ms pause, so about 10 ms
            // of quiet. A handler that runs sets the count back to 0, which gives its follow-up
            // work time to arrive.
            for (int idle = 0; idle < 5;) {
                if (io.poll() == 0) {
                    ++idle;
                    ::usleep(2000);
                } else {
                    idle = 0;
                }
            }
        } catch (kz::ErrorCode code) {
            // Only a kz::ErrorCode is turned into a result; another exception type leaves pump and
            // fails the test. The quiet result is -1 because EC_OK is 0.
            return code;
        }
        return -1;
    }

    // Everything the daemon has written so far.
    std::string received() { return vx_test_read_ready(peer); }

    // The read timeout doubles as a label: published records it, which tells the tests which of
    // several configurations got through.
    static kz::Pelind2VexadMessage config_response(uint32_t revision, uint32_t read_timeout)
    {
        kz::Pelind2VexadMessage m;
        m.set_tag(kz::Pelind2VexadMessage::GET_CONFIG_RESPONSE);
        m.set_config_revision(revision);
        m.mutable_config()->set_read_timeout(read_timeout);
        return m;
    }

    static std::string info_bytes(uint32_t revision)
    {
        // The lengths are passed explicitly because the last literal holds a zero byte. Revision 5
        // gives the payload 08 05 18 05 2a 00, framed with a length of 6.
        return frame(std::string("\x08\x05\x18", 3) + varint(revision) + std::string("\x2a\x00", 2));
    }

    // Declared first so that it is destroyed last, after this object has let go of the tie created
    // on it.
    qx_io_service_t io;
    // -1 means there is nothing left for the destructor to close.
    int peer = -1;
    std::shared_ptr<vx_pelind_tie_t> tie;
    std::shared_ptr<capture_log_t> log;
    std::vector<uint32_t> published;
};

// monitor_t is kept apart from the fixture so that the Faults test can build a new one for each
// row.
class monitor_test : public ::testing::Test, public monitor_t {
};

TEST_F(monitor_test, RequestsOnTheWire)
{
    tie->request_config();
    EXPECT_EQ(pump(), -1);
    EXPECT_EQ(received(), std::string("\x02\x00\x00\x00\x08\x01", 6));
    tie->request_zomrit_socket([](kz::ErrorCode, const std::string&) {});
    tie->request_gurdek_socket([](kz::ErrorCode, const std::string&) {});
    EXPECT_EQ(pump(), -1);
    // The request carries the caller's user id, which differs between machines, so its varint is
    // computed instead of written out.
    const std::string gurdek = std::string("\x08\x02\x10", 3) + varint(::getuid());
    EXPECT_EQ(received(), frame(std::string("\x08\x03", 2)) + frame(gurdek));
    // Guards the three index accesses below; the lines are expected in the order of the calls.
    ASSERT_GE(log->lines.size(), 3u);
    EXPECT_EQ(log->lines[0].second, "Monitor: PelinD <-- GET_CONFIG_REQUEST");
    EXPECT_EQ(log->lines[1].second, "Monitor: PelinD <-- GET_ZOMRIT_REQUEST");
    EXPECT_EQ(log->lines[2].second, "Monitor: PelinD <-- GET_GURDEK_REQUEST");
}

TEST_F(monitor_test, RevisionsPublishOnlyOnChange)
{
    // 0 equals the initial revision; 5, 5, 3 publish twice.
    send(frame(config_response(0, 10)));
    EXPECT_EQ(pump(), -1);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(received(), "");
    // Three frames in one write also check that the reader splits the stream at the length
    // prefixes.
    send(frame(config_response(5, 11)) + frame(config_response(5, 12)) + frame(config_response(3, 13)));
    EXPECT_EQ(pump(), -1);
    // The second revision 5 is dropped although its content differs (12), and 3 is published
    // although it is lower than 5: the test is for a different revision, not a newer one.
    EXPECT_EQ(published, (std::vector<uint32_t>{11, 13}));
    EXPECT_EQ(received(), info_bytes(5) + info_bytes(3));
}

TEST_F(monitor_test, WaitersAnsweredInOrderByTheFirstResponse)
{
    std::vector<std::string> calls;
    auto waiter = [&calls](const std::string& name) {
        return [&calls, name](kz::ErrorCode code, const std::string& path) {
            calls.push_back(name + " " + std::to_string(code) + " " + path);
        };
    };
    tie->request_gurdek_socket(waiter("g1"));
    tie->request_gurdek_socket(waiter("g2"));
    tie->request_zomrit_socket(waiter("z1"));
    tie->request_zomrit_socket(waiter("z2"));
    EXPECT_EQ(pump(), -1);
    received();
    kz::Pelind2VexadMessage g;
    g.set_tag(kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE);
    g.set_socket_path("/run/gurdek");
    kz::Pelind2VexadMessage z;
    z.set_tag(kz::Pelind2VexadMessage::GET_ZOMRIT_RESPONSE);
    z.mutable_error()->set_code(kz::EC_NO_ZOMRIT);
    z.set_socket_path("/ignored");
    // The second gurdek frame finds no waiter left and must add no call. The zomrit frame carries
    // both an error and a path; the waiters get the code, 123, and an empty path, hence the
    // trailing space in "z1 123 ".
    send(frame(g) + frame(g) + frame(z));
    EXPECT_EQ(pump(), -1);
    EXPECT_EQ(calls, (std::vector<std::string>{"g1 0 /run/gurdek", "g2 0 /run/gurdek",
                                               "z1 123 ", "z2 123 "}));
    calls.clear();
    // No error and no path; an error whose code is 0.
    tie->request_zomrit_socket(waiter("z3"));
    kz::Pelind2VexadMessage bare;
    bare.set_tag(kz::Pelind2VexadMessage::GET_ZOMRIT_RESPONSE);
    tie->request_gurdek_socket(waiter("g3"));
    kz::Pelind2VexadMessage zero;
    zero.set_tag(kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE);
    // The presence of the error decides, not its code: even with code 0 the path is withheld, so
    // g3 sees an empty one.
    zero.mutable_error()->set_code(kz::EC_OK);
    zero.set_socket_path("/ignored");
    send(frame(bare) + frame(zero));
    EXPECT_EQ(pump(), -1);
    EXPECT_EQ(calls, (std::vector<std::string>{"z3 0 ", "g3 0 "}));
}

// The waiter registers another one from inside its own call. If the link served waiters added
// while it was answering, "second /a" would appear after the first response.
TEST_F(monitor_test, WaiterAskingAgainWaitsForTheNextResponse)
{
    std::vector<std::string> calls;
    std::function<void(kz::ErrorCode, const std::string&)> again =
        [&](kz::ErrorCode, const std::string& path) {
            calls.push_back("first " + path);
            tie->request_gurdek_socket(
                [&](kz::ErrorCode, const std::string& p) { calls.push_back("second " + p); });
        };
    tie->request_gurdek_socket(again);
    kz::Pelind2VexadMessage g;
    g.set_tag(kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE);
    g.set_socket_path("/a");
    send(frame(g));
    EXPECT_EQ(pump(), -1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first /a"}));
    g.set_socket_path("/b");
    send(frame(g));
    EXPECT_EQ(pump(), -1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first /a", "second /b"}));
}

TEST_F(monitor_test, CancelledWaiterIsNotAnswered)
{
    // A requester that ends takes its waiter out, even while the answer
    // walks the queue; the others are answered in order.
    std::vector<std::string> calls;
    vx_pelind_tie_t::ticket_t second = 0;
    const vx_pelind_tie_t::ticket_t first = tie->request_gurdek_socket([&](kz::ErrorCode, const std::string&) {
        calls.push_back("g1");
        tie->cancel_gurdek_request(second);
    });
    second = tie->request_gurdek_socket([&](kz::ErrorCode, const std::string&) { calls.push_back("g2"); });
    const vx_pelind_tie_t::ticket_t gone =
        tie->request_gurdek_socket([&](kz::ErrorCode, const std::string&) { calls.push_back("g3"); });
    tie->request_gurdek_socket([&](kz::ErrorCode, const std::string&) { calls.push_back("g4"); });
    const vx_pelind_tie_t::ticket_t zomrit =
        tie->request_zomrit_socket([&](kz::ErrorCode, const std::string&) { calls.push_back("z1"); });
    EXPECT_NE(first, 0u);
    tie->cancel_gurdek_request(gone);
    tie->cancel_zomrit_request(zomrit);
    // Unknown and answered tickets are no error.
    tie->cancel_gurdek_request(0);
    tie->cancel_gurdek_request(gone);
    kz::Pelind2VexadMessage g;
    g.set_tag(kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE);
    g.set_socket_path("/a");
    kz::Pelind2VexadMessage z;
    z.set_tag(kz::Pelind2VexadMessage::GET_ZOMRIT_RESPONSE);
    send(frame(g) + frame(z));
    EXPECT_EQ(pump(), -1);
    EXPECT_EQ(calls, (std::vector<std::string>{"g1", "g4"}));
    tie->cancel_gurdek_request(first);
}

// An ordinary exception from a waiter ends up as a level 4 line with its text, and leaves the loop
// as EC_MONITOR_IPC_ERROR.
TEST_F(monitor_test, ThrowingWaiterEndsWithMonitorError)
{
    tie->request_gurdek_socket([](kz::ErrorCode, const std::string&) {
        throw std::runtime_error("connect: Connection refused");
    });
    kz::Pelind2VexadMessage g;
    g.set_tag(kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE);
    g.set_socket_path("/a");
    send(frame(g));
    EXPECT_EQ(pump(), kz::EC_MONITOR_IPC_ERROR);
    EXPECT_EQ(log->lines.back(), std::make_pair(4, std::string("Monitor: connect: Connection refused")));
}

TEST_F(monitor_test, SlotErrorCodePassesUnchanged)
{
    // Unlike a runtime_error, a thrown kz::ErrorCode keeps its value on the way out, and no reply
    // for revision 2 is written.
    tie->config_signal.connect([](const kz::VexadConfig&) { throw kz::EC_BAD_CONFIG; });
    send(frame(config_response(2, 1)));
    EXPECT_EQ(pump(), kz::EC_BAD_CONFIG);
    EXPECT_EQ(received(), "");
}

TEST(DaemonMonitor, Faults)
{
    // Framing faults are logged under "Monitor connection:", faults in a parsed message under
    // "Monitor:". The 64 MiB row sends only a prefix, 01 00 00 04, which is 67108865 or one byte
    // too many, so the size must be refused before a payload arrives. "unparsable" ends in the
    // middle of a varint; the last two rows each lack one of the two fields a configuration
    // response needs.
    const struct {
        const char* name;
        std::string bytes;
        std::string line;
    } rows[] = {
        {"zero length", std::string(4, '\0'), "Monitor connection: Invalid IPC message size"},
        {"over 64 MiB", std::string("\x01\x00\x00\x04", 4), "Monitor connection: Invalid IPC message size"},
        {"unparsable", frame(std::string("\x08\xff", 2)), "Monitor connection: Invalid IPC message format"},
        {"tag out of range", frame(std::string("\x08\x05", 2)), "Monitor connection: Invalid IPC message format"},
        {"token", frame(std::string("\x08\x04", 2)), "Monitor: GET_MY_TOKEN_RESPONSE: Unexpected IPC message"},
        {"no revision", frame(std::string("\x08\x01\x22\x00", 4)), "Monitor: GET_CONFIG_RESPONSE: Protocol violation"},
        {"no config", frame(std::string("\x08\x01\x10\x07", 4)), "Monitor: GET_CONFIG_RESPONSE: Protocol violation"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each fault ends its link, so no row can reuse the one before.
        monitor_t m;
        m.send(row.bytes);
        EXPECT_EQ(m.pump(), kz::EC_MONITOR_IPC_ERROR);
        ASSERT_FALSE(m.log->lines.empty());
        EXPECT_EQ(m.log->lines.back(), std::make_pair(4, row.line));
    }
}

TEST_F(monitor_test, PeerClosing)
{
    ::close(peer);
    // Keeps the destructor from closing the same number again.
    peer = -1;
    EXPECT_EQ(pump(), kz::EC_MONITOR_IPC_ERROR);
    EXPECT_EQ(log->lines.back(), std::make_pair(4, std::string("Monitor connection: End of file")));
}

} // namespace
