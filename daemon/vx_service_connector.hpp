#pragma once
// Connects a link's local stream socket to its checking service without
// blocking the event loop. A listener whose backlog is full refuses a
// non-blocking connect at once (no_buffer_space) where a blocking one would
// wait in the kernel: the connect is tried again a little later, for as long
// as it takes, so the link waits as it did but the loop goes on.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "framework/qx_io_service.hpp"

class vx_service_connector_t : private boost::noncopyable {
public:
    typedef boost::asio::local::stream_protocol::socket socket_t;
    // The outcome of the connect: success, or the failed connect's code.
    typedef std::function<void(const boost::system::error_code&)> handler_t;

    explicit vx_service_connector_t(qx_io_service_t& io);

    // Starts connecting to `path`; `handler` runs once, from the loop, unless
    // cancel() comes first. The operations in flight hold the handler (and
    // what it holds), never this object's owner otherwise. A path too long
    // for a local address throws boost::system::system_error, as the
    // endpoint does.
    void start(const std::string& path, handler_t handler);
    // Closes the socket being connected and drops the retry; the handler is
    // not called.
    void cancel();
    // Whether a connect is in flight or waiting for its retry.
    bool connecting() const { return busy; }
    // The socket, connected once the handler has seen success.
    const std::shared_ptr<socket_t>& socket() const { return connected; }

private:
    void attempt(handler_t handler);
    void handle_connect(const boost::system::error_code& ec, handler_t& handler);
    void handle_retry_timer(const boost::system::error_code& ec, handler_t& handler);

    qx_io_service_t& io;
    boost::asio::steady_timer retry_timer;
    boost::asio::local::stream_protocol::endpoint endpoint;
    std::shared_ptr<socket_t> connected;
    std::chrono::milliseconds retry_delay;
    bool busy = false;
    bool cancelled = false;
};
