#include "frontend/vx_vexad_stream.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include "application.pb.h"
#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"
#include "daemon/vx_window_provider.hpp"
#include "framework/qx_enum_text.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"
#include "frontend/vx_vexad_asio_socket.hpp"
#include "frontend/vx_vexad_connection.hpp"
#include "frontend/vx_vexad_drain.hpp"

#define VX_STREAM_LOG_DEBUG(STREAM_EXPR) \
    QX_LOG_DEBUG(qx_enum_text(kz::APP_VEXAD) << " stream(" << static_cast<const void*>(this) << "): " << STREAM_EXPR)

std::shared_ptr<vx_vexad_stream_t> vx_vexad_stream_t::create(vx_inventory_t& owner, const std::string& tag,
                                                             vx_window_provider_t* provider)
{
    return std::shared_ptr<vx_vexad_stream_t>(new vx_vexad_stream_t(owner, tag, provider));
}

vx_vexad_stream_t::vx_vexad_stream_t(vx_inventory_t& owner, const std::string& tag, vx_window_provider_t* provider)
    : owner(owner),
      tag(tag),
      socket(owner.get_io_service()),
      acceptor(owner.get_io_service()),
      accept_timer(owner.get_io_service()),
      read_timeout(owner.get_config()->read_timeout(tag)),
      received(0),
      max_length(owner.get_config()->stream_max_length(tag)),
      granted(0),
      provider(provider),
      buffer(max_piece),
      stopped(false)
{
    VX_STREAM_LOG_DEBUG("created");
}

vx_vexad_stream_t::~vx_vexad_stream_t()
{
    // No credit goes back here: a grant is held only while a read is pending,
    // and a port destroyed with one pending (the event loop going away) may
    // already have lost its provider.
    VX_STREAM_LOG_DEBUG("destroyed");
}

uint16_t vx_vexad_stream_t::start(const vx_client_addresses_t& client, const handler_t& h)
{
    handler = h;
    client_address = client.peer;
    // Only where the client reached the daemon: no other interface, and for
    // a loopback client no other host, sees the port. Port 0: the system
    // picks a free one.
    const boost::asio::ip::tcp::endpoint where(client.local, 0);
    boost::system::error_code ec;
    acceptor.open(where.protocol(), ec);
    if (ec)
        throw boost::system::system_error(ec, "open");
    acceptor.bind(where, ec);
    if (ec)
        throw boost::system::system_error(ec, "bind");
    acceptor.listen(1, ec);
    if (ec)
        throw boost::system::system_error(ec, "listen");
    const boost::asio::ip::tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec)
        throw boost::system::system_error(ec, "local_endpoint");
    VX_STREAM_LOG_DEBUG("stream acceptor listens at " << local);

    accept_next();
    std::shared_ptr<vx_vexad_stream_t> self = shared_from_this();
    accept_timer.expires_from_now(boost::posix_time::milliseconds(read_timeout));
    accept_timer.async_wait([self](const boost::system::error_code& e) { self->handle_accept_timer(e); });
    return local.port();
}

void vx_vexad_stream_t::accept_next()
{
    std::shared_ptr<vx_vexad_stream_t> self = shared_from_this();
    acceptor.async_accept(socket, accepted_peer,
                          [self](const boost::system::error_code& e) { self->handle_accept(e); });
}

void vx_vexad_stream_t::handle_accept(const boost::system::error_code& ec)
{
    if (stopped) {
        // Accepted in the same turn as the time-out or a stop: nobody reads it.
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        VX_STREAM_LOG_DEBUG("accept error: " << ec.message());
        finish_with_error(ec);
        return;
    }
    boost::system::error_code ignored;
    // Not remote_endpoint(): a connection reset while queued has no peer any
    // more, and its reset belongs to the client.
    if (accepted_peer.address() != client_address) {
        // Someone else's data must not become this client's verdict; the
        // client may still come within the same time-out.
        VX_STREAM_LOG_DEBUG("closed connection from: " << accepted_peer << ", not the client's address");
        socket.close(ignored);
        accept_next();
        return;
    }
    accept_timer.cancel(ignored);
    VX_STREAM_LOG_DEBUG("accepted connection from: " << accepted_peer);
    // One connection per port: later attempts are refused.
    acceptor.close(ignored);
    read_next();
}

void vx_vexad_stream_t::handle_accept_timer(const boost::system::error_code& ec)
{
    if (stopped)
        return;
    if (!ec) {
        VX_STREAM_LOG_DEBUG("stream acceptor timed out");
        finish_with_error(kz::make_error_code(kz::EC_NETWORK_TIMEDOUT));
        return;
    }
    if (ec == boost::asio::error::operation_aborted)
        return;
    VX_STREAM_LOG_DEBUG("read timer error: " << ec.message());
    finish_with_error(ec);
}

void vx_vexad_stream_t::read_next()
{
    if (stopped)
        return;
    std::size_t want = max_piece;
    if (max_length != 0) {
        // One byte past the limit is enough to know the limit is reached.
        const uint64_t left = static_cast<uint64_t>(max_length) - received + 1;
        want = static_cast<std::size_t>(std::min<uint64_t>(want, left));
    }
    granted = static_cast<uint32_t>(provider->acquire_window(want));
    if (granted == 0) {
        keep_alive = shared_from_this();
        window_connection = provider->window_replenished.connect([this]() {
            // Leave the signal first: read_next() may have to wait again.
            std::shared_ptr<vx_vexad_stream_t> self;
            self.swap(keep_alive);
            window_connection.disconnect();
            read_next();
        });
        return;
    }
    std::shared_ptr<vx_vexad_stream_t> self = shared_from_this();
    boost::asio::async_read(socket, boost::asio::buffer(buffer.data(), granted),
                            [self](const boost::system::error_code& e, std::size_t n) { self->handle_read(e, n); });
}

void vx_vexad_stream_t::handle_read(const boost::system::error_code& ec, std::size_t n)
{
    if (stopped)
        return;
    provider->release_window(granted);
    granted = 0;
    if (stopped)
        return;

    if (max_length != 0 && static_cast<uint64_t>(received) + n > max_length) {
        // The verdict is asked for what arrived up to the limit.
        const std::size_t cut = max_length - received;
        received = max_length;
        VX_STREAM_LOG_DEBUG("stream size limit reached, " << cut << " bytes of the last read used");
        // The sender may still be writing: closing now would reset it.
        drain_socket();
        finish(boost::asio::error::eof, boost::asio::const_buffer(buffer.data(), cut));
        return;
    }
    received += static_cast<uint32_t>(n);

    if (!ec) {
        VX_STREAM_LOG_DEBUG("read " << n << " bytes");
        if (handler)
            handler(boost::system::error_code(), boost::asio::const_buffer(buffer.data(), n));
        read_next();
        return;
    }
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec == boost::asio::error::eof) {
        VX_STREAM_LOG_DEBUG("all data received");
        finish(ec, boost::asio::const_buffer(buffer.data(), n));
        return;
    }
    VX_STREAM_LOG_DEBUG("read error: " << ec.message());
    finish_with_error(ec);
}

void vx_vexad_stream_t::drain_socket()
{
    typedef vx_vexad_asio_socket_t<boost::asio::ip::tcp> drained_socket_t;
    std::shared_ptr<drained_socket_t> drained = std::make_shared<drained_socket_t>(owner.get_io_service());
    drained->asio_socket() = std::move(socket);
    vx_vexad_drain_t::start(&owner, drained, vx_vexad_connection_t::drain_idle_limit_,
                            vx_vexad_connection_t::drain_total_limit_);
}

void vx_vexad_stream_t::finish_with_error(const boost::system::error_code& ec)
{
    finish(ec, boost::asio::const_buffer());
}

void vx_vexad_stream_t::finish(const boost::system::error_code& ec, const boost::asio::const_buffer& data)
{
    std::shared_ptr<vx_vexad_stream_t> self = shared_from_this();
    handler_t h;
    h.swap(handler);
    // Credit goes back while the handler still holds the peer, and with it
    // the provider.
    shut_down();
    if (h)
        h(ec, data);
}

boost::system::error_code vx_vexad_stream_t::shut_down()
{
    stopped = true;
    window_connection.disconnect();
    if (granted != 0) {
        const uint32_t n = granted;
        granted = 0;
        provider->release_window(n);
    }
    boost::system::error_code ignored, close_ec;
    if (acceptor.is_open())
        acceptor.close(ignored);
    if (socket.is_open())
        socket.close(close_ec);
    accept_timer.cancel(ignored);
    keep_alive.reset();
    return close_ec;
}

void vx_vexad_stream_t::stop()
{
    std::shared_ptr<vx_vexad_stream_t> self = shared_from_this();
    // Dropped last: it may hold the only reference to the provider's owner.
    handler_t h;
    h.swap(handler);
    const boost::system::error_code ec = shut_down();
    if (ec)
        throw boost::system::system_error(ec, "close");
}
