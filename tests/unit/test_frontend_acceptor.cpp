// Listening and accepted sockets over TCP and local stream sockets: what the
// servers rely on when they open, accept and close.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "framework/qx_io_service.hpp"
#include "frontend/vx_acceptor_traits.hpp"
#include "frontend/vx_vexad_asio_acceptor.hpp"
#include "frontend/vx_vexad_socket.hpp"

namespace {

typedef boost::asio::local::stream_protocol local_t;
typedef boost::asio::ip::tcp tcp_t;
typedef vx_vexad_asio_acceptor_t<local_t, vx_acceptor_traits_t<local_t>> local_acceptor_t;
typedef vx_vexad_asio_acceptor_t<tcp_t, vx_acceptor_traits_t<tcp_t>> tcp_acceptor_t;

// A loopback port that no one listens on right now.
unsigned short free_port()
{
    qx_io_service_t io;
    tcp_t::acceptor probe(io, tcp_t::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

class acceptor_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vx-acceptor-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }

    void TearDown() override
    {
        ::unlink(path().c_str());
        ::rmdir(dir.c_str());
    }

    std::string path() const { return dir + "/vexad.sock"; }

    qx_io_service_t io;
    std::string dir;
};

TEST_F(acceptor_test, local_close_removes_only_its_own_file)
{
    local_acceptor_t acceptor(io, local_t::endpoint(path()));
    EXPECT_EQ(acceptor.description(), path() + " (local)");
    struct stat st;
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    acceptor.close();
    EXPECT_FALSE(acceptor.is_open());
    EXPECT_NE(::lstat(path().c_str(), &st), 0);
    // Something put at the path since belongs to someone else.
    std::ofstream(path()) << "x";
    EXPECT_NO_THROW(acceptor.close());
    EXPECT_EQ(::lstat(path().c_str(), &st), 0);
}

TEST_F(acceptor_test, local_file_replaced_meanwhile_stays)
{
    local_acceptor_t acceptor(io, local_t::endpoint(path()));
    ASSERT_EQ(::unlink(path().c_str()), 0);
    local_t::acceptor other(io, local_t::endpoint(path()));
    acceptor.close();
    struct stat st;
    EXPECT_EQ(::lstat(path().c_str(), &st), 0);
    local_t::socket client(io);
    EXPECT_NO_THROW(client.connect(local_t::endpoint(path())));
}

TEST_F(acceptor_test, local_open_replaces_only_a_stale_socket)
{
    struct stat st;
    {
        // Closed without removing its file: nothing listens there.
        local_t::acceptor gone(io, local_t::endpoint(path()));
    }
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    {
        local_acceptor_t acceptor(io, local_t::endpoint(path()));
        EXPECT_TRUE(acceptor.is_open());
        acceptor.close();
    }
    // A live listener and a file that is no socket stay where they are.
    const auto planted = {"live", "file"};
    for (const std::string kind : planted) {
        std::unique_ptr<local_t::acceptor> live;
        if (kind == "live")
            live.reset(new local_t::acceptor(io, local_t::endpoint(path())));
        else
            std::ofstream(path()) << "keep";
        try {
            local_acceptor_t acceptor(io, local_t::endpoint(path()));
            ADD_FAILURE() << kind << ": no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(std::string(e.what()), "bind: Address already in use") << kind;
        }
        EXPECT_EQ(::lstat(path().c_str(), &st), 0) << kind;
        if (live) {
            local_t::socket client(io);
            EXPECT_NO_THROW(client.connect(local_t::endpoint(path()))) << kind;
        }
        ::unlink(path().c_str());
    }
}

TEST_F(acceptor_test, local_destruction_leaves_the_file)
{
    { local_acceptor_t acceptor(io, local_t::endpoint(path())); }
    struct stat st;
    EXPECT_EQ(::lstat(path().c_str(), &st), 0);
}

TEST_F(acceptor_test, accepted_socket_opens_when_the_handler_runs)
{
    local_acceptor_t acceptor(io, local_t::endpoint(path()));
    bool accepted = false;
    std::shared_ptr<vx_vexad_socket_t> socket = acceptor.async_accept([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec) << ec.message();
        accepted = true;
    });
    EXPECT_FALSE(socket->is_open());
    local_t::socket client(io);
    client.connect(local_t::endpoint(path()));
    io.run();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(socket->is_open());

    // A peer that closed and sent nothing more leaves nothing to read.
    client.close();
    EXPECT_EQ(socket->available(), 0u);
    socket->close();
    EXPECT_FALSE(socket->is_open());
}

TEST_F(acceptor_test, closed_listener_aborts_its_accept)
{
    tcp_acceptor_t acceptor(io, tcp_t::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    boost::system::error_code result;
    std::shared_ptr<vx_vexad_socket_t> socket =
        acceptor.async_accept([&](const boost::system::error_code& ec) { result = ec; });
    acceptor.close();
    io.run();
    EXPECT_EQ(result, boost::asio::error::operation_aborted);
    EXPECT_FALSE(socket->is_open());
}

TEST_F(acceptor_test, tcp_port_in_time_wait_binds_again)
{
    const tcp_t::endpoint endpoint(boost::asio::ip::address_v4::loopback(), free_port());
    {
        tcp_acceptor_t acceptor(io, endpoint);
        bool accepted = false;
        std::shared_ptr<vx_vexad_socket_t> socket =
            acceptor.async_accept([&](const boost::system::error_code&) { accepted = true; });
        tcp_t::socket client(io);
        client.connect(endpoint);
        io.run();
        ASSERT_TRUE(accepted);
        // The side that closes first keeps the port in TIME_WAIT.
        socket->close();
        char byte;
        boost::system::error_code ec;
        client.read_some(boost::asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, boost::asio::error::eof);
        client.close();
        acceptor.close();
    }
    io.restart();
    tcp_acceptor_t again(io, endpoint);
    EXPECT_TRUE(again.is_open());
    EXPECT_EQ(again.description(), "127.0.0.1:" + std::to_string(endpoint.port()) + "(IPv4)");
}

TEST_F(acceptor_test, ipv6_description)
{
    try {
        const unsigned short port = free_port();
        tcp_acceptor_t acceptor(io, tcp_t::endpoint(boost::asio::ip::address_v6::loopback(), port));
        EXPECT_EQ(acceptor.description(), "[::1]:" + std::to_string(port) + "(IPv6)");
    } catch (const boost::system::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
}

TEST_F(acceptor_test, failing_step_is_named)
{
    // A path in a folder that does not exist cannot be bound.
    try {
        local_acceptor_t acceptor(io, local_t::endpoint(dir + "/missing/vexad.sock"));
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).compare(0, 6, "bind: "), 0) << e.what();
    }
}

} // namespace
