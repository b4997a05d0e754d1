/*
 * Runs an accept loop on one listening socket: accept_next() arms an accept, handle_accept() gives
 * the socket to a new peer and arms the next one. A shortage of descriptors or memory puts a timer
 * wait between two accepts; other errors close the listener. Pending handlers hold a reference to
 * the server, so it can outlive its owner's reference until shutdown() ends them.
 */
#include "frontend/vx_vexad_server.hpp"

#include <cerrno>
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/vx_inventory.hpp"
#include "framework/qx_log.hpp"
#include "frontend/vx_vexad_acceptor.hpp"
#include "frontend/vx_vexad_peer.hpp"
#include "frontend/vx_vexad_socket.hpp"

namespace {
// Long enough that a process out of descriptors does not spin, short
// enough that clients hardly notice.
const std::chrono::milliseconds accept_retry_delay(100);
} // namespace

std::shared_ptr<vx_vexad_server_t> vx_vexad_server_t::create(vx_inventory_t* owner,
                                                            const std::shared_ptr<vx_vexad_acceptor_t>& acceptor,
                                                            const std::string& tag)
{
    // The loop starts after construction because accept_next() calls shared_from_this(), which
    // throws until a shared_ptr owns the object.
    std::shared_ptr<vx_vexad_server_t> server(new vx_vexad_server_t(owner, acceptor, tag));
    server->accept_next();
    return server;
}

vx_vexad_server_t::vx_vexad_server_t(vx_inventory_t* owner, const std::shared_ptr<vx_vexad_acceptor_t>& acceptor,
                                     const std::string& tag)
    : owner(owner), tag(tag), acceptor(acceptor), retry_timer(owner->get_io_service())
{
    QX_LOG_NOTICE("Server on " << acceptor->description() << " started");
}

vx_vexad_server_t::~vx_vexad_server_t() { QX_LOG_DEBUG("Server " << acceptor->description() << ": destroyed"); }

bool vx_vexad_server_t::is_open() const { return acceptor->is_open(); }

void vx_vexad_server_t::shutdown()
{
    QX_LOG_NOTICE("Server on " << acceptor->description() << " shutdown");
    // While a retry waits there is no accept for close() to end, so the timer is cancelled
    // separately to release the server.
    retry_timer.cancel();
    acceptor->close();
}

void vx_vexad_server_t::accept_next()
{
    std::shared_ptr<vx_vexad_server_t> self = shared_from_this();
    pending_socket = acceptor->async_accept([self](const boost::system::error_code& ec) { self->handle_accept(ec); });
}

// ENFILE, the system-wide descriptor limit, has no name among asio's errors, so its code is built
// by hand.
bool vx_vexad_server_t::is_resource_shortage(const boost::system::error_code& ec)
{
    // Compared as codes, value and category: EMFILE, ENFILE, ENOBUFS, ENOMEM.
    return ec == boost::asio::error::no_descriptors ||
           ec == boost::system::error_code(ENFILE, boost::system::system_category()) ||
           ec == boost::asio::error::no_buffer_space || ec == boost::asio::error::no_memory;
}

void vx_vexad_server_t::handle_accept(const boost::system::error_code& ec)
{
    // An accept cancelled by shutdown() ends here.
    if (!acceptor->is_open() || ec == boost::asio::error::operation_aborted)
        return;
    if (!ec) {
        QX_LOG_DEBUG("Server " << acceptor->description() << ": accepted new connection on " << tag);
        std::shared_ptr<vx_vexad_socket_t> socket;
        // Moved into a local, so that accept_next() can store the next socket without touching
        // this one.
        socket.swap(pending_socket);
        vx_vexad_peer_t::create(owner, tag)->start(socket);
        accept_next();
        return;
    }
    QX_LOG_DEBUG("Server " << acceptor->description() << ": accept error: " << ec.message());
    pending_socket.reset();
    if (is_resource_shortage(ec)) {
        // The pending client stays queued; try again once something may
        // have been freed, rather than at once in a hot loop.
        std::shared_ptr<vx_vexad_server_t> self = shared_from_this();
        retry_timer.expires_after(accept_retry_delay);
        retry_timer.async_wait([self](const boost::system::error_code& e) { self->handle_retry_timer(e); });
        return;
    }
    // The server set's update() finds the listener closed and opens a new one if the endpoint is
    // still configured.
    shutdown();
}

void vx_vexad_server_t::handle_retry_timer(const boost::system::error_code& ec)
{
    // Cancelling cannot recall a handler already queued with success, so the listener is checked
    // too.
    if (ec == boost::asio::error::operation_aborted || !acceptor->is_open())
        return;
    accept_next();
}
