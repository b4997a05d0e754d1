#pragma once
// What differs between the protocols when a listener is opened, closed and
// named in log lines.
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

template <typename Protocol>
struct vx_acceptor_traits_t;

template <>
struct vx_acceptor_traits_t<boost::asio::local::stream_protocol> {
    typedef boost::asio::local::stream_protocol protocol_type;
    typedef boost::asio::basic_socket_acceptor<protocol_type> acceptor_type;

    // Replaces whatever stands at the path, binds with mode 0666 and
    // listens. Each failure throws system_error naming its step.
    static void open(acceptor_type& acceptor, const protocol_type::endpoint& endpoint);
    // Removes the socket file; the result is ignored.
    static void close(const protocol_type::endpoint& endpoint);
    static std::string description(const protocol_type::endpoint& endpoint);
};

template <>
struct vx_acceptor_traits_t<boost::asio::ip::tcp> {
    typedef boost::asio::ip::tcp protocol_type;
    typedef boost::asio::basic_socket_acceptor<protocol_type> acceptor_type;

    static void open(acceptor_type& acceptor, const protocol_type::endpoint& endpoint);
    static void close(const protocol_type::endpoint&) {}
    static std::string description(const protocol_type::endpoint& endpoint);
};
