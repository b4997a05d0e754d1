#pragma once
// One accepted client stream socket, whatever its protocol. The connection
// code sees only this interface, so TCP and local clients share one path.
#include <cstddef>
#include <functional>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

// Where a client reached the daemon and where it came from.
struct vx_client_addresses_t {
    boost::asio::ip::address local;
    boost::asio::ip::address peer;
};

class vx_vexad_socket_t {
public:
    typedef std::function<void(const boost::system::error_code&, std::size_t)> handler_t;

    virtual ~vx_vexad_socket_t();

    // Runs the handler once the socket has something to read (data, end of
    // stream or a pending error); the size passed is 0. The event may be
    // older than a receive made since: the socket may have nothing then.
    virtual void async_wait_readable(handler_t handler) = 0;
    // Writes all bytes, in as many sends as needed; the data must stay valid
    // until the handler runs.
    virtual void async_write(const void* data, std::size_t size, handler_t handler) = 0;
    virtual bool is_open() const = 0;
    // The FIONREAD count; throws system_error "available".
    virtual std::size_t available() const = 0;
    virtual bool non_blocking() const = 0;
    // Throws system_error "non_blocking".
    virtual void non_blocking(bool mode) = 0;
    virtual int native_handle() = 0;
    // Throws system_error "close".
    virtual void close() = 0;
    // The connection's own addresses over TCP; the IPv4 loopback for both
    // over a local socket, whose client runs on this host. Throws
    // system_error "local_endpoint" or "remote_endpoint".
    virtual vx_client_addresses_t client_addresses() const;
};
