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

    // The socket file that open() made, known by its device and inode, and
    // the lock on the path, held until close() or destruction.
    struct owned_t {
        owned_t() = default;
        owned_t(owned_t&& other) noexcept;
        owned_t& operator=(const owned_t&) = delete;
        ~owned_t();

        bool made = false;
        dev_t device = 0;
        ino_t inode = 0;
        int lock = -1;
    };

    // The lock file beside the socket: "<path>.lock". It stays in place
    // after close(): removing a file others may have open and be about to
    // lock would let two of them lock two different files.
    static std::string lock_path(const protocol_type::endpoint& endpoint);
    // Takes an exclusive lock on the lock file and, while holding it,
    // replaces a stale socket file (its listener has gone), binds with
    // mode 0666 and listens. A lock held by another daemon, a live
    // listener's socket, or anything else at the path: bind fails with
    // "Address already in use". A lock file that cannot be opened fails
    // with "lock <lock path>"; each other failure throws system_error
    // naming its step.
    static owned_t open(acceptor_type& acceptor, const protocol_type::endpoint& endpoint);
    // Removes the socket file while it is still the one open() made, never
    // what another process has put at the path since, then releases the
    // lock; once only.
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
