#pragma once
// What differs between the protocols when a listener is opened, closed and
// named in log lines.
#include <sys/types.h>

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

    // The socket file that open() made, known by its device and inode.
    struct owned_t {
        bool made = false;
        dev_t device = 0;
        ino_t inode = 0;
    };

    // Replaces a stale socket file (its listener has gone), binds with
    // mode 0666 and listens. A live listener's socket, or anything else at
    // the path, stays: bind fails with "Address already in use". Each
    // failure throws system_error naming its step.
    static owned_t open(acceptor_type& acceptor, const protocol_type::endpoint& endpoint);
    // Removes the socket file while it is still the one open() made, never
    // what another process has put at the path since; once only.
    static void close(const protocol_type::endpoint& endpoint, owned_t& owned);
    static std::string description(const protocol_type::endpoint& endpoint);
};

template <>
struct vx_acceptor_traits_t<boost::asio::ip::tcp> {
    typedef boost::asio::ip::tcp protocol_type;
    typedef boost::asio::basic_socket_acceptor<protocol_type> acceptor_type;

    // A TCP listener leaves nothing behind.
    struct owned_t {};

    static owned_t open(acceptor_type& acceptor, const protocol_type::endpoint& endpoint);
    static void close(const protocol_type::endpoint&, owned_t&) {}
    static std::string description(const protocol_type::endpoint& endpoint);
};
