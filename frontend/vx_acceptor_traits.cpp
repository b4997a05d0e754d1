#include "frontend/vx_acceptor_traits.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace {
const int listen_backlog = 128;
}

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
    acceptor.bind(endpoint);
    acceptor.listen(listen_backlog);
}

std::string vx_acceptor_traits_t<boost::asio::ip::tcp>::description(const protocol_type::endpoint& endpoint)
{
    std::ostringstream text;
    text << endpoint << '(' << (endpoint.address().is_v4() ? "IPv4" : "IPv6") << ')';
    return text.str();
}
