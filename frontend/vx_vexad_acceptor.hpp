#pragma once
// One listening socket, whatever its protocol. Only the server set names the
// concrete acceptor types; a server sees this interface.
#include <functional>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

class vx_vexad_socket_t;

class vx_vexad_acceptor_t : private boost::noncopyable {
public:
    typedef std::function<void(const boost::system::error_code&)> handler_t;

    virtual ~vx_vexad_acceptor_t();

    // Starts accepting one connection into the socket returned; the socket
    // is open once the handler has run with success.
    virtual std::shared_ptr<vx_vexad_socket_t> async_accept(handler_t handler) = 0;
    virtual bool is_open() const = 0;
    // Closes the listener (system_error "close" on failure) and then, in
    // every case, removes what the protocol leaves behind (a socket file).
    virtual void close() = 0;
    // Names the listener in log lines.
    virtual std::string description() const = 0;
};
