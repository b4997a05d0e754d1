#include "frontend/vx_acceptor_traits.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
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

void vx_acceptor_traits_t<boost::asio::local::stream_protocol>::open(acceptor_type& acceptor,
                                                                      const protocol_type::endpoint& endpoint)
{
    // A stale socket file from an earlier run would make bind fail.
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

    acceptor.listen(listen_backlog);
}

void vx_acceptor_traits_t<boost::asio::local::stream_protocol>::close(const protocol_type::endpoint& endpoint)
{
    ::unlink(endpoint.path().c_str());
}

std::string vx_acceptor_traits_t<boost::asio::local::stream_protocol>::description(
    const protocol_type::endpoint& endpoint)
{
    return endpoint.path() + " (local)";
}

void vx_acceptor_traits_t<boost::asio::ip::tcp>::open(acceptor_type& acceptor, const protocol_type::endpoint& endpoint)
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
}

std::string vx_acceptor_traits_t<boost::asio::ip::tcp>::description(const protocol_type::endpoint& endpoint)
{
    std::ostringstream text;
    text << endpoint << '(' << (endpoint.address().is_v4() ? "IPv4" : "IPv6") << ')';
    return text.str();
}
