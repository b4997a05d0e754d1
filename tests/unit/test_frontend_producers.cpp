// The data producers of FILDES and STREAM on their own: pieces never beyond
// the credit, one end, the descriptor closed exactly once, and no call to
// the credit provider once stopped (the provider may be gone by then).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "daemon/vx_inventory.hpp"
#include "daemon/vx_window_provider.hpp"
#include "framework/qx_proto_error.hpp"
#include "frontend/vx_vexad_fdstream.hpp"
#include "frontend/vx_vexad_stream.hpp"

#include <google/protobuf/text_format.h>

#include "vexad_config.pb.h"

namespace {

// Runs the file and TCP data producers against a fake credit provider that counts the calls made
// to it. A producer acquires credit, delivers a piece no larger than the grant, and waits for the
// replenished signal when there is none. The tests record piece sizes and end codes, then stop or
// destroy the producer. They compare the call count before and after a further grant or a further
// turn of the event loop, so a late call shows up as a difference. Fixtures own the inventory
// whose event loop drives it all, and it has to outlive the producers.
class counting_provider_t : public vx_window_provider_t {
public:
    std::size_t acquire_window(std::size_t wanted) override
    {
        ++calls;
        // A grant may be smaller than the request, down to zero: with 3000 left, asking for 4000
        // yields 3000 and leaves nothing.
        const std::size_t granted = std::min(wanted, credit);
        credit -= granted;
        return granted;
    }
    void release_window(std::size_t n) override
    {
        ++calls;
        // Like the link after send_data charged the piece: nothing comes back.
        if (charge_pieces)
            return;
        // The signal marks a rise from zero only. Adding to credit that is still there stays
        // silent, since nobody can be waiting for it.
        const bool rise = credit == 0 && n > 0;
        // Added before the signal, because a listener may acquire straight away from inside it.
        credit += n;
        if (rise)
            window_replenished();
    }
    // Credit that the service grants; fires the signal like the link.
    void grant(std::size_t n)
    {
        // Unlike the two overrides, this does not count as a call, so a test can grant credit and
        // still compare the counter.
        const bool rise = credit == 0 && n > 0;
        credit += n;
        if (rise)
            window_replenished();
    }

    std::size_t credit = 0;
    // When set, a release is counted but returns no credit, as if the delivered piece had used it
    // up.
    bool charge_pieces = false;
    int calls = 0;
};

struct received_t {
    // Only sizes are kept; the content of a piece is not checked here.
    std::vector<std::size_t> pieces;
    std::vector<boost::system::error_code> ends;
};

// F_GETFD fails on a closed descriptor. The number can be reused by a later open, so ask before
// anything else is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class fdstream_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The inventory receives monitor[0]; TearDown closes the other end only.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, monitor), 0);
        app.reset(new vx_inventory_t(monitor[0]));
    }

    void TearDown() override
    {
        app.reset();
        ::close(monitor[1]);
    }

    // A regular file of `size` bytes, opened for reading and already unlinked.
    int regular_file(std::size_t size)
    {
        // An array and not a string constant, because mkstemp writes the chosen name over the X's.
        char name[] = "/tmp/vx-fdstream-XXXXXX";
        const int fd = ::mkstemp(name);
        // The ASSERT macros return without a value, so a function that returns the descriptor has
        // to use EXPECT.
        EXPECT_NE(fd, -1);
        ::unlink(name);
        const std::string data(size, 'f');
        // Writing leaves the file offset at the end. Without the rewind that follows, a plain read
        // would meet the end of the file at once.
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::lseek(fd, 0, SEEK_SET);
        return fd;
    }

    vx_vexad_fdstream_t::callback_t recorder(received_t& got)
    {
        // Holds the record by reference, so the record must live as long as the callback can be
        // called. The end of the data arrives as an error code too, so eof lands in ends.
        return [&got](unsigned int, const boost::system::error_code& ec, const boost::asio::const_buffer& data) {
            if (ec)
                got.ends.push_back(ec);
            else
                got.pieces.push_back(data.size());
        };
    }

    // Runs the handlers that are ready, including those they queue in turn, and returns without
    // blocking. A stream waiting for credit therefore does not hang the test.
    void run() { app->get_io_service().poll(); }

    int monitor[2] = {-1, -1};
    std::unique_ptr<vx_inventory_t> app;
};

TEST_F(fdstream_test, PiecesStayWithinCreditAndTheEndComesOnce)
{
    counting_provider_t provider;
    provider.credit = 3000;
    const int fd = regular_file(10000);
    received_t got;
    // The test keeps no pointer to the stream, so once started it has to stay alive by itself
    // until the end is reported.
    vx_vexad_fdstream_t::create(app.get(), 7, fd, &provider)->start(recorder(got));
    run();
    // Credit comes back after each piece, so every grant is 3000 again until the last 1000 of the
    // 10000 bytes.
    EXPECT_EQ(got.pieces, (std::vector<std::size_t>{3000, 3000, 3000, 1000}));
    ASSERT_EQ(got.ends.size(), 1u);
    EXPECT_EQ(got.ends[0], boost::asio::error::eof);
    EXPECT_FALSE(is_open(fd));
}

TEST_F(fdstream_test, StopWhileWaitingForCreditClosesOnceAndLeavesTheProvider)
{
    counting_provider_t provider;
    // With pieces charged, the 100 bytes are gone after the first piece, and 900 bytes of the file
    // remain unread.
    provider.credit = 100;
    provider.charge_pieces = true;
    const int fd = regular_file(1000);
    received_t got;
    {
        std::shared_ptr<vx_vexad_fdstream_t> stream = vx_vexad_fdstream_t::create(app.get(), 1, fd, &provider);
        stream->start(recorder(got));
        run();
        // The first piece took all the credit: the stream waits for more.
        EXPECT_EQ(got.pieces, std::vector<std::size_t>{100});
        stream->stop();
        // Checked while the stream still exists, so it is stop() that closes the descriptor and
        // not the destructor.
        EXPECT_FALSE(is_open(fd));
    }
    // Taken after both the stop and the destruction, so calls made by either are already included.
    const int calls = provider.calls;
    // Credit rises from zero and the signal fires. A stream still connected to it would acquire
    // credit and raise the count.
    provider.grant(4096);
    run();
    EXPECT_EQ(provider.calls, calls);
    // Stopping is the caller's own act and is not reported as an end.
    EXPECT_TRUE(got.ends.empty());
}

TEST_F(fdstream_test, NotARegularFileThrowsAndDestructionCloses)
{
    counting_provider_t provider;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    {
        std::shared_ptr<vx_vexad_fdstream_t> stream =
            vx_vexad_fdstream_t::create(app.get(), 1, pipe_fds[0], &provider);
        received_t got;
        try {
            stream->start(recorder(got));
            // Reached only if start() did not throw.
            ADD_FAILURE() << "a pipe was accepted";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), kz::make_error_code(kz::EC_NOT_A_REGULAR_FILE));
            // The text is the stream's own prefix, a colon and the message of the code.
            EXPECT_EQ(std::string(e.what()), "FILDES file descriptor: Not a regular file");
        }
        // The failed start leaves the descriptor open. It belongs to the stream, which closes it
        // when the scope ends.
        EXPECT_TRUE(is_open(pipe_fds[0]));
    }
    EXPECT_FALSE(is_open(pipe_fds[0]));
    // The file type is checked before any credit is requested.
    EXPECT_EQ(provider.calls, 0);
    ::close(pipe_fds[1]);
}

// The data port against a provider that counts its calls.
class stream_port_test : public fdstream_test {
protected:
    void SetUp() override
    {
        // The base fixture creates the app that is configured below.
        fdstream_test::SetUp();
        kz::VexadConfig config;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
            "log_level: LOG_LEVEL_ERROR actual_log { type: STDERR } read_timeout: 30000 stream_max_length: 0",
            &config));
        app->on_config(config);
    }

    // Starts a port for a client on `address` and connects to it from
    // there; returns the client's socket.
    boost::asio::ip::tcp::socket connect(const std::shared_ptr<vx_vexad_stream_t>& port, received_t& got,
                                         const boost::asio::ip::address& address =
                                             boost::asio::ip::address_v4::loopback())
    {
        // The same address serves as both client addresses. The returned number is the port that
        // is now listening.
        const uint16_t number = port->start(vx_client_addresses_t{address, address},
                                            [&got](const boost::system::error_code& ec,
                                                   const boost::asio::const_buffer& data) {
                                                if (ec)
                                                    got.ends.push_back(ec);
                                                else
                                                    got.pieces.push_back(data.size());
                                            });
        boost::asio::ip::tcp::socket client(app->get_io_service());
        // This blocking connect succeeds without the event loop running, because the system
        // completes the handshake for a listening socket before it is accepted.
        client.connect(boost::asio::ip::tcp::endpoint(address, number));
        return client;
    }

    // The port's first credit request: the connection has been accepted.
    bool run_until_provider_called(const counting_provider_t& provider)
    {
        // At most 100 turns of up to 100 ms each, so a port that never asks for credit fails after
        // about ten seconds instead of hanging.
        for (int i = 0; i < 100 && provider.calls == 0; ++i)
            app->get_io_service().run_one_for(std::chrono::milliseconds(100));
        return provider.calls != 0;
    }
};

TEST_F(stream_port_test, StopGivesAHeldGrantBackAndThenLeavesTheProvider)
{
    counting_provider_t provider;
    provider.credit = 1000;
    provider.charge_pieces = true;
    received_t got;
    std::shared_ptr<vx_vexad_stream_t> port = vx_vexad_stream_t::create(*app, "any", &provider);
    boost::asio::ip::tcp::socket client = connect(port, got);
    // Three bytes against a grant of 1000, so the port's read stays unfinished while it holds the
    // whole grant.
    boost::asio::write(client, boost::asio::buffer("abc", 3));
    // Accepted; the read of the 1000 granted bytes waits for the rest.
    ASSERT_TRUE(run_until_provider_called(provider));
    run();
    EXPECT_EQ(provider.credit, 0u);
    // From here a release adds to the credit again, which makes the returned grant visible.
    provider.charge_pieces = false;
    port->stop();
    // The full 1000 come back, although 3 bytes had been sent, because no piece was delivered.
    EXPECT_EQ(provider.credit, 1000u);
    const int calls = provider.calls;
    port.reset();
    // Lets the handlers of cancelled operations run after the port's last reference here is gone;
    // they must not reach the provider.
    run();
    EXPECT_EQ(provider.calls, calls);
    EXPECT_TRUE(got.pieces.empty());
    EXPECT_TRUE(got.ends.empty());
}

TEST_F(stream_port_test, AnIpv6ClientGetsItsPortOnItsOwnAddress)
{
    const boost::asio::ip::address loopback = boost::asio::ip::address_v6::loopback();
    {
        // Tries to bind an IPv6 loopback endpoint first. A host without one skips the test instead
        // of failing it.
        boost::system::error_code ec;
        boost::asio::ip::tcp::acceptor probe(app->get_io_service());
        probe.open(boost::asio::ip::tcp::v6(), ec);
        if (!ec)
            probe.bind(boost::asio::ip::tcp::endpoint(loopback, 0), ec);
        if (ec)
            GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    }
    // Credit stays at zero, since being asked for it is enough to prove that the connection was
    // accepted.
    counting_provider_t provider;
    received_t got;
    std::shared_ptr<vx_vexad_stream_t> port = vx_vexad_stream_t::create(*app, "any", &provider);
    boost::asio::ip::tcp::socket client = connect(port, got, loopback);
    // Accepted: the port asks for credit to read.
    ASSERT_TRUE(run_until_provider_called(provider));
    EXPECT_EQ(client.remote_endpoint().address(), loopback);
    port->stop();
    EXPECT_TRUE(got.ends.empty());
}

TEST_F(stream_port_test, StopWhileWaitingForCreditLeavesTheProvider)
{
    counting_provider_t provider;
    received_t got;
    std::shared_ptr<vx_vexad_stream_t> port = vx_vexad_stream_t::create(*app, "any", &provider);
    boost::asio::ip::tcp::socket client = connect(port, got);
    // The request was granted nothing, so the port is now waiting for the signal.
    ASSERT_TRUE(run_until_provider_called(provider));
    port->stop();
    port.reset();
    const int calls = provider.calls;
    // Fires the signal after the port has been stopped and released; a remaining subscription
    // would show as another call.
    provider.grant(4096);
    run();
    EXPECT_EQ(provider.calls, calls);
    EXPECT_TRUE(got.ends.empty());
}

} // namespace
