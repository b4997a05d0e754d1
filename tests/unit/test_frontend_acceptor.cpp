// Listening and accepted sockets over TCP and local stream sockets: what the
// servers rely on when they open, accept and close.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Exercises one acceptor template over two protocols, a local stream socket and TCP, with real
// sockets on the fixture's loop. Most tests open an acceptor, start an accept whose socket object
// is returned at once, and then run the loop so that the handler can report the outcome. The local
// tests also follow the socket file through close and destruction. Each test works in its own
// temporary folder, which is removed at the end.
typedef boost::asio::local::stream_protocol local_t;
typedef boost::asio::ip::tcp tcp_t;
typedef vx_vexad_asio_acceptor_t<local_t, vx_acceptor_traits_t<local_t>> local_acceptor_t;
typedef vx_vexad_asio_acceptor_t<tcp_t, vx_acceptor_traits_t<tcp_t>> tcp_acceptor_t;

// A loopback port that no one listens on right now.
unsigned short free_port()
{
    qx_io_service_t io;
    // Port 0 lets the kernel choose; the probe closes on return, so the number can then be bound
    // by the caller.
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
        ::unlink(lock_path().c_str());
        ::rmdir(dir.c_str());
    }

    std::string path() const { return dir + "/vexad.sock"; }
    std::string lock_path() const { return path() + ".lock"; }

    // Whether another process could take the lock on the path right now.
    bool lock_free() const
    {
        const int fd = ::open(lock_path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return true;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    // Acceptors and sockets are locals of the tests, so they are gone before the loop they were
    // built on.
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
    EXPECT_TRUE(lock_free());
}

TEST_F(acceptor_test, local_lock_is_held_for_the_listener_life)
{
    const mode_t old_mask = ::umask(022);
    std::unique_ptr<local_acceptor_t> acceptor(new local_acceptor_t(io, local_t::endpoint(path())));
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::lstat(lock_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(lock_free());
    // Its descriptor does not outlive an exec.
    bool found = false;
    for (int fd = 3; fd < 1024 && !found; ++fd) {
        struct stat held;
        if (::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
            found = true;
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    EXPECT_TRUE(found);
    acceptor->close();
    // The file goes, the lock comes free, and the lock file stays.
    EXPECT_NE(::lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(::lstat(lock_path().c_str(), &st), 0);
    // Another listener takes the path after it, lock file and all.
    local_acceptor_t again(io, local_t::endpoint(path()));
    EXPECT_TRUE(again.is_open());
}

TEST_F(acceptor_test, local_path_under_another_lock_stays)
{
    // A stale socket file under a lock someone holds: it may be the socket
    // of a daemon that has bound and not listened yet.
    { local_t::acceptor gone(io, local_t::endpoint(path())); }
    struct stat before;
    ASSERT_EQ(::lstat(path().c_str(), &before), 0);
    const int held = ::open(lock_path().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    try {
        local_acceptor_t acceptor(io, local_t::endpoint(path()));
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "bind: Address already in use");
    }
    struct stat after;
    ASSERT_EQ(::lstat(path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ::close(held);
    // Released, the stale file is replaced.
    local_acceptor_t acceptor(io, local_t::endpoint(path()));
    EXPECT_TRUE(acceptor.is_open());
}

TEST_F(acceptor_test, local_lock_path_taken_by_something_else)
{
    // What stands at the lock's path, and the error: a link is not
    // followed, nothing but a regular file serves as the lock.
    struct row_t {
        const char* kind;
        std::string what;
    };
    const row_t rows[] = {
        {"link", "lock " + lock_path() + ": Too many levels of symbolic links"},
        {"folder", "lock " + lock_path() + ": Is a directory"},
        {"fifo", "bind: Address already in use"},
    };
    const std::string target = dir + "/target";
    for (const row_t& row : rows) {
        const std::string kind = row.kind;
        if (kind == "link") {
            ASSERT_EQ(::symlink(target.c_str(), lock_path().c_str()), 0);
        } else if (kind == "folder") {
            ASSERT_EQ(::mkdir(lock_path().c_str(), 0700), 0);
        } else {
            ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0);
        }
        try {
            local_acceptor_t acceptor(io, local_t::endpoint(path()));
            ADD_FAILURE() << kind << ": no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(std::string(e.what()), row.what) << kind;
        }
        struct stat st;
        EXPECT_NE(::lstat(target.c_str(), &st), 0) << kind;
        EXPECT_NE(::lstat(path().c_str(), &st), 0) << kind;
        if (kind == "folder")
            ::rmdir(lock_path().c_str());
        else
            ::unlink(lock_path().c_str());
    }
}

TEST_F(acceptor_test, accepted_socket_opens_when_the_handler_runs)
{
    local_acceptor_t acceptor(io, local_t::endpoint(path()));
    bool accepted = false;
    // The socket is handed out before a client exists; it stays closed until the accept completes
    // on the loop.
    std::shared_ptr<vx_vexad_socket_t> socket = acceptor.async_accept([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec) << ec.message();
        accepted = true;
    });
    EXPECT_FALSE(socket->is_open());
    local_t::socket client(io);
    // This blocking connect returns before the accept is handled, because the kernel queues it at
    // the listener. The run below then calls the handler and returns when no work is left.
    client.connect(local_t::endpoint(path()));
    io.run();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(socket->is_open());

    // A peer that closed and sent nothing more leaves nothing to read.
    client.close();
    // The end of the stream must read as zero bytes available, not as an error.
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
    // Closes with the accept still pending. Its handler is not lost: the run below calls it with
    // operation_aborted, and the socket handed out earlier stays closed.
    acceptor.close();
    io.run();
    EXPECT_EQ(result, boost::asio::error::operation_aborted);
    EXPECT_FALSE(socket->is_open());
}

TEST_F(acceptor_test, tcp_port_in_time_wait_binds_again)
{
    // The port is fixed in advance because the same one has to be bound twice.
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
        // Waiting for the end of file proves that the server's close has reached the client before
        // the client closes, so the server side is the one left in TIME_WAIT.
        client.read_some(boost::asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, boost::asio::error::eof);
        client.close();
        acceptor.close();
    }
    // The earlier run stopped the loop when it ran out of work; restart clears that state.
    io.restart();
    // Without address reuse set before the bind, the connection in TIME_WAIT would make this fail
    // with "address in use".
    tcp_acceptor_t again(io, endpoint);
    EXPECT_TRUE(again.is_open());
    EXPECT_EQ(again.description(), "127.0.0.1:" + std::to_string(endpoint.port()) + "(IPv4)");
}

TEST_F(acceptor_test, ipv6_description)
{
    try {
        const unsigned short port = free_port();
        tcp_acceptor_t acceptor(io, tcp_t::endpoint(boost::asio::ip::address_v6::loopback(), port));
        // The brackets keep the colons of the address apart from the one before the port.
        EXPECT_EQ(acceptor.description(), "[::1]:" + std::to_string(port) + "(IPv6)");
    } catch (const boost::system::system_error& e) {
        // A machine without an IPv6 loopback fails in the constructor, which says nothing about
        // the description, so the test is skipped.
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
}

TEST_F(acceptor_test, failing_step_is_named)
{
    // A path in a folder that does not exist cannot be locked, and so not
    // bound.
    try {
        local_acceptor_t acceptor(io, local_t::endpoint(dir + "/missing/vexad.sock"));
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "lock " + dir + "/missing/vexad.sock.lock: No such file or directory");
    }
}

} // namespace
