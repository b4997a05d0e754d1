/*
 * Keeps itself alive through its own pending handlers: the waits on the socket and on the timer
 * each hold a shared_ptr to the drain, so start() can return without handing it to anyone. Each
 * readable event goes through discard(), which pushes the timer forward when bytes came, and then
 * waits again. End of file, an error, the timer and the stop signal all lead to finish(), which
 * cancels the timer and closes the socket, so that the remaining handlers run out and release the
 * drain.
 */
#include "frontend/vx_vexad_drain.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/error.hpp>

#include "application.pb.h"
#include "daemon/vx_inventory.hpp"
#include "framework/qx_enum_text.hpp"
#include "framework/qx_log.hpp"
#include "frontend/vx_vexad_connection.hpp"
#include "frontend/vx_vexad_socket.hpp"

#define VX_DRAIN_DEBUG(STREAM_EXPR)                                                                      \
    QX_LOG_DEBUG(qx_enum_text(kz::APP_VEXAD) << " drain(" << static_cast<const void*>(this) << "): " \
                                             << STREAM_EXPR)

namespace {

// Receives per readable event before the others get their turn.
const int max_receives_per_turn = 16;

} // namespace

void vx_vexad_drain_t::start(vx_inventory_t* owner, const std::shared_ptr<vx_vexad_socket_t>& socket,
                             std::chrono::milliseconds idle_limit, std::chrono::milliseconds total_limit)
{
    // The shared_ptr must exist before begin(), since shared_from_this() does not work inside the
    // constructor.
    std::shared_ptr<vx_vexad_drain_t> drain(new vx_vexad_drain_t(owner, socket, idle_limit, total_limit));
    drain->begin();
}

vx_vexad_drain_t::vx_vexad_drain_t(vx_inventory_t* owner, const std::shared_ptr<vx_vexad_socket_t>& socket,
                                   std::chrono::milliseconds idle_limit, std::chrono::milliseconds total_limit)
    : owner(owner),
      socket(socket),
      timer(owner->get_io_service()),
      idle_limit(idle_limit),
      end_by(std::chrono::steady_clock::now() + total_limit)
{
}

vx_vexad_drain_t::~vx_vexad_drain_t() { VX_DRAIN_DEBUG("closed"); }

void vx_vexad_drain_t::begin()
{
    VX_DRAIN_DEBUG("draining fd: " << socket->native_handle());
    if (::shutdown(socket->native_handle(), SHUT_WR) != 0) {
        finish();
        return;
    }
    // Capturing plain this is enough: the scoped connection is cut when the drain is destroyed.
    stop_connection = owner->stop_signal.connect([this]() { finish(); });
    arm_timer();
    wait_readable();
}

void vx_vexad_drain_t::arm_timer()
{
    // With an idle limit of 2 s and 1.5 s left until end_by, the timer fires after 1.5 s. Setting
    // a new expiry also aborts the wait before it, which handle_timer() ignores.
    timer.expires_at(std::min(std::chrono::steady_clock::now() + idle_limit, end_by));
    std::shared_ptr<vx_vexad_drain_t> self = shared_from_this();
    timer.async_wait([self](const boost::system::error_code& ec) { self->handle_timer(ec); });
}

void vx_vexad_drain_t::wait_readable()
{
    std::shared_ptr<vx_vexad_drain_t> self = shared_from_this();
    socket->async_wait_readable(
        [self](const boost::system::error_code& ec, std::size_t) { self->handle_readable(ec); });
}

void vx_vexad_drain_t::handle_readable(const boost::system::error_code& ec)
{
    // A handler already queued when finish() closed the socket may carry no error, hence the
    // second test.
    if (ec == boost::asio::error::operation_aborted || !socket->is_open())
        return;
    if (ec || !discard()) {
        finish();
        return;
    }
    wait_readable();
}

bool vx_vexad_drain_t::discard()
{
    // One scratch buffer serves every drain: the loop has one thread.
    static char sink[64 * 1024];
    bool received = false;
    // At most 16 x 64 KiB = 1 MiB a turn; a receive interrupted by a signal uses up one of the 16.
    for (int i = 0; i < max_receives_per_turn; ++i) {
        iovec iov = {sink, sizeof(sink)};
        union {
            cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(int) * 4)];
        } control;
        // Built anew for each receive, because recvmsg() overwrites msg_controllen with the length
        // it filled in.
        msghdr message = msghdr();
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof(control.bytes);
        const ssize_t n = ::recvmsg(socket->native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            break;
        }
        // A descriptor passed now goes nowhere: it is closed at once.
        for (const int fd : vx_vexad_connection_t::received_descriptors(control.bytes, message.msg_controllen))
            vx_vexad_connection_t::close_passed_descriptor(fd);
        // Tested only after the descriptors are closed, so none is leaked on the way out.
        if (n == 0)
            return false;
        received = true;
    }
    // Only silence counts towards the idle bound.
    if (received)
        arm_timer();
    return true;
}

void vx_vexad_drain_t::handle_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    VX_DRAIN_DEBUG("time is up");
    finish();
}

void vx_vexad_drain_t::finish()
{
    stop_connection.disconnect();
    timer.cancel();
    // finish() can run twice, for example from the stop signal and then from a timer handler
    // already queued.
    if (socket->is_open()) {
        try {
            socket->close();
        } catch (const boost::system::system_error& e) {
            VX_DRAIN_DEBUG("close: " << e.code().message());
        }
    }
}
