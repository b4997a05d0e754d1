#include "daemon/vx_service_connector.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>

namespace {

// A full backlog is retried from first_retry, doubling up to last_retry, so
// that many clients waiting on one stuck service cost few system calls.
const std::chrono::milliseconds first_retry(5);
const std::chrono::milliseconds last_retry(200);

} // namespace

vx_service_connector_t::vx_service_connector_t(qx_io_service_t& io)
    : io(io), retry_timer(io), retry_delay(first_retry)
{
}

void vx_service_connector_t::start(const std::string& path, handler_t handler)
{
    endpoint = boost::asio::local::stream_protocol::endpoint(path);
    connected = std::make_shared<socket_t>(io);
    busy = true;
    attempt(std::move(handler));
}

void vx_service_connector_t::attempt(handler_t handler)
{
    // The socket stays open between attempts: a refused non-blocking connect
    // of a local socket leaves it unconnected and ready for the next one.
    connected->async_connect(endpoint,
                             [this, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
                                 handle_connect(ec, handler);
                             });
}

void vx_service_connector_t::handle_connect(const boost::system::error_code& ec, handler_t& handler)
{
    // A completion already queued when cancel() ran still sees its own code.
    if (cancelled || ec == boost::asio::error::operation_aborted)
        return;
    if (ec == boost::asio::error::no_buffer_space) {
        retry_timer.expires_after(retry_delay);
        retry_delay = std::min(retry_delay * 2, last_retry);
        retry_timer.async_wait(
            [this, handler = std::move(handler)](const boost::system::error_code& timer_ec) mutable {
                handle_retry_timer(timer_ec, handler);
            });
        return;
    }
    busy = false;
    handler_t done = std::move(handler);
    done(ec);
}

void vx_service_connector_t::handle_retry_timer(const boost::system::error_code& ec, handler_t& handler)
{
    if (cancelled || ec == boost::asio::error::operation_aborted)
        return;
    attempt(std::move(handler));
}

void vx_service_connector_t::cancel()
{
    cancelled = true;
    if (!busy)
        return;
    busy = false;
    retry_timer.cancel();
    boost::system::error_code ignored;
    if (connected)
        connected->close(ignored);
}
