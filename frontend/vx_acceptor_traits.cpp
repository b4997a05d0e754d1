#include "frontend/vx_acceptor_traits.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace {
// The system's maximum: a burst of clients connecting at once must not be
// dropped before the loop gets round to accepting them.
const int listen_backlog = boost::asio::socket_base::max_listen_connections;
}

namespace {
// TCP keepalive of client connections, {level, option, value}: the first
// probe after 60 s of silence, then one every 10 s, 3 unanswered end it.
const int keepalive_on[] = {SOL_SOCKET, SO_KEEPALIVE, 1};
const int keepalive_idle[] = {IPPROTO_TCP, TCP_KEEPIDLE, 60};
const int keepalive_interval[] = {IPPROTO_TCP, TCP_KEEPINTVL, 10};
const int keepalive_count[] = {IPPROTO_TCP, TCP_KEEPCNT, 3};
} // namespace

namespace {

// A socket file at the path whose listener has gone: a connect to it is
// refused. A live listener (even one whose backlog is full) and anything
// that is not a socket are not stale.
bool is_stale_socket(const boost::asio::local::stream_protocol::endpoint& endpoint)
{
    struct stat st;
    if (::lstat(endpoint.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    // Non-blocking: a listener that does not accept must not hold the loop.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool refused = ::connect(probe, endpoint.data(), endpoint.size()) != 0 && errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

void throw_errno(int error, const std::string& step)
{
    boost::asio::detail::throw_error(boost::system::error_code(error, boost::system::system_category()),
                                     step.c_str());
}

void throw_in_use()
{
    boost::asio::detail::throw_error(boost::asio::error::address_in_use, "bind");
}

} // namespace

vx_acceptor_traits_t<boost::asio::local::stream_protocol>::owned_t::owned_t(owned_t&& other) noexcept
    : made(other.made), device(other.device), inode(other.inode), lock(other.lock)
{
    other.made = false;
    other.lock = -1;
}

vx_acceptor_traits_t<boost::asio::local::stream_protocol>::owned_t::~owned_t()
{
    if (lock >= 0)
        ::close(lock);
}

std::string vx_acceptor_traits_t<boost::asio::local::stream_protocol>::lock_path(
    const protocol_type::endpoint& endpoint)
{
    return endpoint.path() + ".lock";
}

vx_acceptor_traits_t<boost::asio::local::stream_protocol>::owned_t
vx_acceptor_traits_t<boost::asio::local::stream_protocol>::open(acceptor_type& acceptor,
                                                                const protocol_type::endpoint& endpoint)
{
    // Two daemons given one path take turns: from the check for a stale
    // file to the listen, a socket that is bound but not listening yet
    // refuses connections like a stale one, and the other daemon would
    // remove it. Never follow a link planted at the lock's path, never wait
    // on a FIFO there. A lock needs no write access: readable by all, the
    // file lets a daemon of another user take its turn at the path (one
    // started as root before, say), as it may replace a stale socket file.
    owned_t owned;
    const std::string lock = lock_path(endpoint);
    owned.lock = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (owned.lock < 0)
        throw_errno(errno, "lock " + lock);
    struct stat st;
    if (::fstat(owned.lock, &st) != 0)
        throw_errno(errno, "lock " + lock);
    if (!S_ISREG(st.st_mode))
        throw_in_use();
    // Held: another daemon serves, or is about to, at this path.
    if (::flock(owned.lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw_in_use();
        throw_errno(errno, "lock " + lock);
    }

    // A stale socket file from an earlier run would make bind fail; what
    // else stands at the path belongs to someone else.
    if (is_stale_socket(endpoint))
        ::unlink(endpoint.path().c_str());
    acceptor.open(endpoint.protocol());

    // Every user may connect: the file is created with mode 0666 by bind
    // itself. A chmod by path afterwards would follow a symbolic link
    // planted at the path in a shared directory. The process has one
    // thread, so the temporary umask affects nothing else.
    boost::system::error_code ec;
    const mode_t old_mask = ::umask(0111);
    acceptor.bind(endpoint, ec);
    ::umask(old_mask);
    boost::asio::detail::throw_error(ec, "bind");

    // The file bind made, so that close() removes that one only.
    if (::lstat(endpoint.path().c_str(), &st) == 0) {
        owned.made = true;
        owned.device = st.st_dev;
        owned.inode = st.st_ino;
    }
    acceptor.listen(listen_backlog);
    return owned;
}

void vx_acceptor_traits_t<boost::asio::local::stream_protocol>::close(const protocol_type::endpoint& endpoint,
                                                                       owned_t& owned)
{
    struct stat st;
    if (owned.made && ::lstat(endpoint.path().c_str(), &st) == 0 && st.st_dev == owned.device &&
        st.st_ino == owned.inode)
        ::unlink(endpoint.path().c_str());
    owned.made = false;
    // Only once the file has gone may another daemon take the path.
    if (owned.lock >= 0)
        ::close(owned.lock);
    owned.lock = -1;
}

std::string vx_acceptor_traits_t<boost::asio::local::stream_protocol>::description(
    const protocol_type::endpoint& endpoint)
{
    return endpoint.path() + " (local)";
}

vx_acceptor_traits_t<boost::asio::ip::tcp>::owned_t
vx_acceptor_traits_t<boost::asio::ip::tcp>::open(acceptor_type& acceptor, const protocol_type::endpoint& endpoint)
{
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    // Linux lets [::]:P take IPv4 too by default, so a configuration that
    // also names 0.0.0.0:P could not start; serve each family on its own.
    if (endpoint.address().is_v6())
        acceptor.set_option(boost::asio::ip::v6_only(true));
    // Accepted connections inherit these: a client host that vanished
    // without a word becomes a socket error that the client's waits see.
    const int fd = acceptor.native_handle();
    for (const int* option : {keepalive_on, keepalive_idle, keepalive_interval, keepalive_count})
        if (::setsockopt(fd, option[0], option[1], &option[2], sizeof(int)) != 0)
            boost::asio::detail::throw_error(
                boost::system::error_code(errno, boost::system::system_category()), "set_option");
    acceptor.bind(endpoint);
    acceptor.listen(listen_backlog);
    return owned_t();
}

std::string vx_acceptor_traits_t<boost::asio::ip::tcp>::description(const protocol_type::endpoint& endpoint)
{
    std::ostringstream text;
    text << endpoint << '(' << (endpoint.address().is_v4() ? "IPv4" : "IPv6") << ')';
    return text.str();
}
