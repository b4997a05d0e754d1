#include "frontend/vx_vexad_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "application.pb.h"
#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"
#include "daemon/vx_stat_collector.hpp"
#include "error.pb.h"
#include "framework/qx_enum_text.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"
#include "frontend/vx_vexad_drain.hpp"
#include "frontend/vx_vexad_socket.hpp"

#define VX_CONNECTION_DEBUG(STREAM_EXPR)                                                                        \
    QX_LOG_DEBUG(qx_enum_text(kz::APP_VEXAD) << " connection(" << static_cast<const void*>(this) << "): " \
                                             << STREAM_EXPR)

namespace {

const char protocol_error_text[] = "PROTOCOL ERROR: ancillary data sent without FILDES. ERROR";

} // namespace

const std::size_t vx_vexad_connection_t::max_command_size_;
const std::size_t vx_vexad_connection_t::max_argument_size_;
const std::size_t vx_vexad_connection_t::max_output_backlog_;
const std::size_t vx_vexad_connection_t::kept_buffer_capacity_;
const std::size_t vx_vexad_connection_t::max_receive_size_;
const std::size_t vx_vexad_connection_t::reply_batch_size_;
const std::size_t vx_vexad_connection_t::max_steps_per_turn_;
constexpr std::chrono::milliseconds vx_vexad_connection_t::drain_idle_limit_;
constexpr std::chrono::milliseconds vx_vexad_connection_t::drain_total_limit_;

vx_vexad_connection_t::vx_vexad_connection_t(vx_inventory_t* owner, const std::string& tag)
    : owner(owner),
      tag(tag),
      in_session(false),
      command_id(0),
      has_arguments(false),
      terminator_known(false),
      terminator(TERMINATOR_PLAIN),
      descriptor_held(false),
      descriptor(-1),
      descriptor_lost(false),
      read_timeout(owner->get_config()->read_timeout(tag)),
      state(vx_vexad_state_t::READ_COMMAND),
      read_timer(owner->get_io_service()),
      read_timer_pending(false),
      read_timer_started(false),
      first_bytes_seen(false),
      read_timed_out(false),
      input_ended(false),
      stopped_mid_data(false),
      waiting_input(false),
      input_exhausted(false),
      receive_speculative(false),
      command_deferred(false),
      output_held(false),
      in_step(false),
      step_posted(false),
      next_step(nullptr),
      input_capacity(0),
      input_begin(0),
      input_end(0)
{
    owner->get_stat_collector()->on_connection_opened();
    VX_CONNECTION_DEBUG("created");
}

vx_vexad_connection_t::~vx_vexad_connection_t()
{
    if (descriptor_held) {
        close_passed_descriptor(descriptor);
        owner->get_descriptor_budget()->give();
    }
    // Every reply has been written by now.
    if (client_may_send())
        vx_vexad_drain_t::start(owner, socket, drain_idle_limit_, drain_total_limit_);
    owner->get_stat_collector()->on_connection_closed();
    VX_CONNECTION_DEBUG("destroyed");
}

void vx_vexad_connection_t::start(const std::shared_ptr<vx_vexad_socket_t>& s)
{
    // Accepted sockets come non-blocking already.
    if (!s->non_blocking())
        s->non_blocking(true);
    socket = s;
    VX_CONNECTION_DEBUG("starting on fd: " << socket->native_handle());
    post(&vx_vexad_connection_t::read_command);
    // The bound on the first bytes runs from here; the timer itself is
    // armed only if the connection has to wait for them.
    VX_CONNECTION_DEBUG("starting read timer for: " << read_timeout << " ms");
    read_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(read_timeout);
}

template <typename Step>
void vx_vexad_connection_t::run_step(Step step)
{
    if (in_step) {
        step();
        return;
    }
    in_step = true;
    step_posted = false;
    next_step = nullptr;
    step();
    // Buffered input is served in this turn up to a bound; then the
    // connection lets the others in.
    for (std::size_t left = max_steps_per_turn_; next_step && left != 0; --left) {
        const step_t now = next_step;
        next_step = nullptr;
        (this->*now)();
    }
    in_step = false;
    if (next_step) {
        const step_t later = next_step;
        next_step = nullptr;
        post(later);
    } else if (!step_posted) {
        // The reading rests: everything answered so far leaves in one write.
        start_write();
    }
}

void vx_vexad_connection_t::continue_reading(step_t step)
{
    if (in_step)
        next_step = step;
    else
        post(step);
}

void vx_vexad_connection_t::post(step_t step)
{
    step_posted = true;
    std::shared_ptr<vx_vexad_connection_t> self = shared_connection();
    boost::asio::post(owner->get_io_service(),
                      [self, step]() { self->run_step([&self, step]() { ((*self).*step)(); }); });
}

void vx_vexad_connection_t::set_state(const vx_vexad_state_t& st)
{
    // The connection rested meanwhile: the client may have sent more.
    input_exhausted = false;
    apply_state(st);
}

void vx_vexad_connection_t::apply_state(const vx_vexad_state_t& st)
{
    if (st.kind() == vx_vexad_state_t::FINISH && state.kind() == vx_vexad_state_t::READ_EXACT)
        stopped_mid_data = true;
    state = st;
    trim_input();
    switch (state.kind()) {
    case vx_vexad_state_t::READ_COMMAND:
        // Outside a session a connection serves one command.
        if (in_session) {
            ++command_id;
            has_arguments = false;
            continue_reading(&vx_vexad_connection_t::read_command);
        }
        break;
    case vx_vexad_state_t::READ_ARGUMENTS:
        continue_reading(&vx_vexad_connection_t::read_arguments);
        break;
    case vx_vexad_state_t::READ_EXACT:
        continue_reading(&vx_vexad_connection_t::read_arguments_exact);
        break;
    case vx_vexad_state_t::FINISH:
        on_reading_finished();
        break;
    default:
        break;
    }
}

void vx_vexad_connection_t::finish_reading()
{
    state = vx_vexad_state_t::finish();
    on_reading_finished();
}

bool vx_vexad_connection_t::client_may_send() const
{
    if (input_ended || !socket || !socket->is_open())
        return false;
    if (stopped_mid_data || input_size() != 0)
        return true;
    try {
        return socket->available() != 0;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

// Command reading

void vx_vexad_connection_t::read_command()
{
    // A step queued before the connection was stopped must not dispatch a
    // buffered command: its jobs would go to links that are stopped.
    if (!socket || !socket->is_open())
        return;
    terminator_known = false;
    if (defer_command())
        return;
    if (input_size() != 0 && parse_command()) {
        apply_state(on_command());
        return;
    }
    wait_command();
}

void vx_vexad_connection_t::handle_read_command(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec) {
        VX_CONNECTION_DEBUG("error occurred: " << ec.message());
        on_error(ec);
        return;
    }
    // A timeout that won the race in this turn of the event loop has been
    // answered already; the posted error ends the connection.
    if (read_timed_out)
        return;
    const receive_t received = read_available(max_receive_size_);
    if (received == RECEIVE_NOTHING) {
        wait_command();
        return;
    }
    // Only the first bytes are timed; later waits have no limit.
    first_bytes_seen = true;
    if (!in_session && read_timer_pending) {
        read_timer.cancel();
        read_timer_pending = false;
    }
    if (received != RECEIVE_DATA)
        return;
    if (defer_command())
        return;
    if (parse_command())
        apply_state(on_command());
    else
        wait_command();
}

void vx_vexad_connection_t::wait_command()
{
    // Only the newline and NUL styles wait for a separator; their longest
    // legal command word with its prefix is max_command_size_ bytes.
    wait_bounded(max_command_size_, "command", &vx_vexad_connection_t::handle_read_command);
}

void vx_vexad_connection_t::wait_bounded(std::size_t limit, const char* what, wait_handler_t handler)
{
    // The bounds on what a client may send without a separator or
    // terminator, enforced here alone.
    if (input_size() > limit) {
        VX_CONNECTION_DEBUG("too long " << what << ", expected terminator symbol");
        on_error(kz::make_error_code(kz::EC_BAD_MESSAGE_SIZE));
        return;
    }
    if (socket && socket->is_open())
        wait_input(handler);
}

void vx_vexad_connection_t::end_of_input()
{
    input_ended = true;
    if (in_session) {
        // The client sends nothing more, which need not mean it stopped
        // listening: as END, every started job still answers.
        VX_CONNECTION_DEBUG("end of input in session");
        in_session = false;
        finish_reading();
        return;
    }
    on_error(boost::asio::error::eof);
}

vx_vexad_connection_t::receive_t vx_vexad_connection_t::read_available(std::size_t limit, bool exact)
{
    const bool speculative = receive_speculative;
    receive_speculative = false;
    if (!socket || !socket->is_open())
        return RECEIVE_STOPPED;
    // A connection whose client has sent nothing yet holds no buffer.
    const bool fresh = input_capacity == 0;
    // The count is asked only where it decides something: for the log
    // line, once a receive has filled the room it was offered, and when a
    // receive fails.
    std::size_t count = 0;
    if (qx_log_t::level_ <= qx_log_t::debug) {
        count = socket->available();
        if (count != 0)
            VX_CONNECTION_DEBUG(count << " bytes in socket , buffer has: " << input_size());
    }
    std::size_t taken = 0;
    for (;;) {
        // The first receive is offered the free room (a fresh buffer's
        // kept size, all an exact count needs); a further one what the
        // count reports, so that one step takes what one receive of the
        // count would have.
        std::size_t wanted;
        if (count != 0)
            wanted = std::min(count, limit - taken);
        else if (exact)
            // As a hostile count must not reserve gigabytes, the room grows
            // geometrically beyond 1 MiB.
            wanted = std::min(limit - taken, std::max(2 * input_capacity, std::size_t(1024 * 1024)));
        else
            wanted = std::min(limit - taken, std::max(input_capacity - input_end, kept_buffer_capacity_));
        reserve_input(wanted, exact ? limit - taken : wanted);
        wanted = std::min(wanted, input_capacity - input_end);

        iovec iov;
        iov.iov_base = input.get() + input_end;
        iov.iov_len = wanted;
        // Room for one descriptor, aligned for the control headers.
        union {
            cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(int))];
        } control;
        msghdr message = msghdr();
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof(control.bytes);

        ssize_t received;
        do
            received = ::recvmsg(socket->native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        while (received < 0 && errno == EINTR);
        if (received < 0) {
            const int error = errno;
            // A receive tried before any readiness leaves a failure to the
            // one after it, which a pending error makes come at once.
            if (error == EAGAIN || error == EWOULDBLOCK || (speculative && taken == 0)) {
                // Nothing yet: a readiness event may be older than a
                // receive made since, so this is no end of input.
                input_exhausted = true;
                if (taken == 0 && fresh && input_size() == 0) {
                    input.reset();
                    input_capacity = 0;
                    input_begin = 0;
                    input_end = 0;
                }
                trim_input();
                return taken != 0 ? RECEIVE_DATA : RECEIVE_NOTHING;
            }
            trim_input();
            if (taken != 0)
                return RECEIVE_DATA;
            // A connection that reset with nothing left to read ends as
            // one that closed.
            if (socket->available() == 0) {
                end_of_input();
                return RECEIVE_STOPPED;
            }
            on_error(boost::system::error_code(error, boost::system::system_category()));
            return RECEIVE_STOPPED;
        }
        if (received == 0 && taken == 0) {
            trim_input();
            end_of_input();
            return RECEIVE_STOPPED;
        }
        input_end += static_cast<std::size_t>(received);
        taken += static_cast<std::size_t>(received);
        const bool truncated = (message.msg_flags & MSG_CTRUNC) != 0;
        // One the system dropped counts as well: its command answers for it
        // before the next one may be taken.
        const bool descriptor_came = message.msg_controllen != 0 || truncated;
        if (!take_descriptors(control.bytes, message.msg_controllen, truncated)) {
            trim_input();
            return RECEIVE_STOPPED;
        }
        // A short receive emptied the socket: the next one waits for
        // readiness first.
        if (static_cast<std::size_t>(received) < wanted) {
            input_exhausted = true;
            break;
        }
        input_exhausted = false;
        // A descriptor ends the step, as it would have ended one receive.
        if (descriptor_came || taken >= limit)
            break;
        count = socket->available();
        if (count == 0)
            break;
    }
    trim_input();
    return RECEIVE_DATA;
}

void vx_vexad_connection_t::close_passed_descriptor(int fd)
{
    // Lingering off is the default close: it returns at once and the system
    // sends what is queued. Anything but a socket refuses the option.
    const linger off = {0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    // A descriptor is released even when close reports EINTR on Linux.
    ::close(fd);
}

std::vector<int> vx_vexad_connection_t::received_descriptors(const void* control, std::size_t control_size)
{
    msghdr message = msghdr();
    message.msg_control = const_cast<void*>(control);
    message.msg_controllen = control_size;
    const char* const control_end = static_cast<const char*>(control) + control_size;

    std::vector<int> received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const char* data = reinterpret_cast<const char*>(CMSG_DATA(header));
        std::size_t count = header->cmsg_len > CMSG_LEN(0) ? (header->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;
        count = std::min<std::size_t>(count, static_cast<std::size_t>(control_end - data) / sizeof(int));
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::copy(data + i * sizeof(int), data + (i + 1) * sizeof(int), reinterpret_cast<char*>(&fd));
            received.push_back(fd);
        }
    }
    return received;
}

bool vx_vexad_connection_t::take_descriptors(const void* control, std::size_t control_size, bool truncated)
{
    // Every descriptor that arrived is either kept or closed here.
    const std::vector<int> received = received_descriptors(control, control_size);

    if (truncated && received.empty()) {
        // Passed, but not given: the command it came with is answered.
        if (descriptor_held || descriptor_lost) {
            on_error(kz::make_error_code(kz::EC_UNEXPECTED_MESSAGE));
            return false;
        }
        VX_CONNECTION_DEBUG("a passed descriptor was dropped by the system");
        descriptor_lost = true;
        return true;
    }
    // More than one descriptor in one receive counts as truncated control
    // data: no command takes two.
    if (truncated || received.size() > 1) {
        std::for_each(received.begin(), received.end(), close_passed_descriptor);
        on_error(kz::make_error_code(kz::EC_BAD_MESSAGE_SIZE));
        return false;
    }
    if (received.size() == 1) {
        if (descriptor_held || descriptor_lost) {
            close_passed_descriptor(received.front());
            on_error(kz::make_error_code(kz::EC_UNEXPECTED_MESSAGE));
            return false;
        }
        QX_LOG_DEBUG("received fd: " << received.front());
        descriptor = received.front();
        descriptor_held = true;
        owner->get_descriptor_budget()->take();
    }
    return true;
}

int vx_vexad_connection_t::release_descriptor()
{
    descriptor_held = false;
    owner->get_descriptor_budget()->give();
    return descriptor;
}

vx_vexad_connection_t::terminator_t vx_vexad_connection_t::detect_terminator(char first)
{
    if (first == 'n')
        return TERMINATOR_NEWLINE;
    if (first == 'z')
        return TERMINATOR_NULL;
    return TERMINATOR_PLAIN;
}

bool vx_vexad_connection_t::parse_command()
{
    if (input_size() == 0)
        return false;
    if (!terminator_known) {
        terminator = detect_terminator(input_data()[0]);
        terminator_known = true;
    }

    static const char newline_separators[] = {' ', '\n'};
    static const char null_separators[] = {' ', '\0'};
    static const char plain_separators[] = {' '};
    const char* separators = plain_separators;
    std::size_t separator_count = sizeof(plain_separators);
    if (terminator == TERMINATOR_NEWLINE) {
        separators = newline_separators;
        separator_count = sizeof(newline_separators);
    } else if (terminator == TERMINATOR_NULL) {
        separators = null_separators;
        separator_count = sizeof(null_separators);
    }

    // The search covers every buffered byte, past any line end.
    const char* const begin = input_data();
    const char* const end = begin + input_size();
    const char* const found = std::find_first_of(begin, end, separators, separators + separator_count);
    if (found != end) {
        command.assign(begin, found);
        if (*found == ' ')
            has_arguments = true;
        if (terminator == TERMINATOR_NEWLINE) {
            const std::size_t last = command.find_last_not_of('\r');
            command.erase(last == std::string::npos ? 0 : last + 1);
        }
        if (terminator != TERMINATOR_PLAIN)
            command.erase(0, 1);
        consume(static_cast<std::size_t>(found - begin) + 1);
        return true;
    }
    if (terminator == TERMINATOR_PLAIN) {
        // In this style whatever has arrived is a command.
        const char* const line_end = std::find(begin, end, '\n');
        command.assign(begin, line_end);
        const std::size_t last = command.find_last_not_of("\r\n");
        command.erase(last == std::string::npos ? 0 : last + 1);
        has_arguments = false;
        consume(line_end == end ? input_size() : static_cast<std::size_t>(line_end - begin) + 1);
        return true;
    }
    return false;
}

// Arguments up to the style's terminator

void vx_vexad_connection_t::read_arguments()
{
    if (terminator == TERMINATOR_PLAIN) {
        // Plain arguments are whatever has arrived; nothing is awaited.
        std::string arguments(input_data(), input_size());
        const std::size_t last = arguments.find_last_not_of("\r\n");
        arguments.erase(last == std::string::npos ? 0 : last + 1);
        reset_input();
        const vx_vexad_state_t next = state.handler()(boost::asio::buffer(arguments));
        apply_state(next);
        return;
    }
    if (input_size() != 0 && parse_arguments())
        return;
    wait_arguments();
}

bool vx_vexad_connection_t::parse_arguments()
{
    const char t = terminator_char(terminator);
    const char* const begin = input_data();
    const char* const end = begin + input_size();
    const char* const found = std::find(begin, end, t);
    if (found == end)
        return false;
    const std::size_t length = static_cast<std::size_t>(found - begin);
    const vx_vexad_state_t next = state.handler()(boost::asio::buffer(begin, length));
    consume(length + 1);
    apply_state(next);
    return true;
}

void vx_vexad_connection_t::handle_read_arguments(const boost::system::error_code& ec)
{
    const receive_t received = receive_more(ec, max_receive_size_);
    if (received == RECEIVE_NOTHING || (received == RECEIVE_DATA && !parse_arguments()))
        wait_arguments();
}

void vx_vexad_connection_t::wait_arguments()
{
    wait_bounded(max_argument_size_, "arguments", &vx_vexad_connection_t::handle_read_arguments);
}

vx_vexad_connection_t::receive_t vx_vexad_connection_t::receive_more(const boost::system::error_code& ec,
                                                                     std::size_t limit, bool exact)
{
    if (ec == boost::asio::error::operation_aborted)
        return RECEIVE_STOPPED;
    if (ec) {
        on_error(ec);
        return RECEIVE_STOPPED;
    }
    return read_available(limit, exact);
}

// Exact byte counts

void vx_vexad_connection_t::read_arguments_exact()
{
    const std::size_t size = state.size();
    if (input_size() < size) {
        wait_arguments_exact();
        return;
    }
    const vx_vexad_state_t next = state.handler()(boost::asio::buffer(input_data(), size));
    consume(size);
    apply_state(next);
}

void vx_vexad_connection_t::handle_read_arguments_exact(const boost::system::error_code& ec)
{
    // No more than the count needs: what follows stays in the socket, so
    // the buffer is bounded by the count, not by what the client sent.
    const receive_t received = receive_more(ec, state.size() - input_size(), true);
    if (received == RECEIVE_NOTHING)
        wait_arguments_exact();
    else if (received == RECEIVE_DATA)
        read_arguments_exact();
}

void vx_vexad_connection_t::wait_arguments_exact()
{
    if (socket && socket->is_open())
        wait_input(&vx_vexad_connection_t::handle_read_arguments_exact);
}

void vx_vexad_connection_t::wait_input(wait_handler_t handler)
{
    if (descriptor_held || descriptor_lost) {
        // The client passed a descriptor that no command took.
        send_reply(command_id, protocol_error_text, terminator_known ? terminator : TERMINATOR_PLAIN);
        stopped_mid_data = true;
        finish_reading();
        return;
    }
    // Bytes have mostly arrived by the time a connection asks for them:
    // the receive is tried first, and a readiness wait armed only once a
    // receive has found the socket empty.
    if (!input_exhausted) {
        receive_speculative = true;
        run_step([this, handler]() { (this->*handler)(boost::system::error_code()); });
        return;
    }
    if (!first_bytes_seen && !read_timer_started)
        start_read_timer();
    waiting_input = true;
    std::shared_ptr<vx_vexad_connection_t> self = shared_connection();
    socket->async_wait_readable([self, handler](const boost::system::error_code& ec, std::size_t) {
        self->waiting_input = false;
        self->input_exhausted = false;
        self->receive_speculative = false;
        self->run_step([&self, handler, &ec]() { ((*self).*handler)(ec); });
    });
}

// Replies

bool vx_vexad_connection_t::output_congested() const
{
    return pending_output.size() + flight_output.size() > max_output_backlog_;
}

void vx_vexad_connection_t::send_reply(unsigned int id, const std::string& text, terminator_t t)
{
    // The id, ": ", the text and the terminator, in at most one allocation.
    char prefix[16];
    std::size_t prefix_size = 0;
    if (id != 0)
        prefix_size = static_cast<std::size_t>(std::snprintf(prefix, sizeof prefix, "%u: ", id));
    const std::size_t needed = pending_output.size() + prefix_size + text.size() + 1;
    if (needed > pending_output.capacity())
        pending_output.reserve(std::max(needed, 2 * pending_output.capacity()));
    pending_output.insert(pending_output.end(), prefix, prefix + prefix_size);
    pending_output.insert(pending_output.end(), text.begin(), text.end());
    pending_output.push_back(terminator_char(t));
    if (!output_held && output_congested()) {
        output_held = true;
        on_output_congested();
    }
    // Replies of buffered commands gather; those of asynchronous work, and
    // a large gathering, go at once.
    if (!in_step || pending_output.size() >= reply_batch_size_)
        start_write();
}

void vx_vexad_connection_t::send_reply(const std::string& text) { send_reply(command_id, text, terminator); }

void vx_vexad_connection_t::start_write()
{
    if (!flight_output.empty() || pending_output.empty() || !socket)
        return;
    flight_output.swap(pending_output);
    std::shared_ptr<vx_vexad_connection_t> self = shared_connection();
    socket->async_write(flight_output.data(), flight_output.size(),
                        [self](const boost::system::error_code& ec, std::size_t n) { self->handle_write(ec, n); });
}

void vx_vexad_connection_t::handle_write(const boost::system::error_code& ec, std::size_t)
{
    if (!socket->is_open())
        return;
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec) {
        VX_CONNECTION_DEBUG("write error: " << ec.message());
        on_error(ec);
        return;
    }
    reset_buffer(flight_output);
    start_write();
    if (output_held && !output_congested()) {
        output_held = false;
        on_output_drained();
    }
    resume_commands();
}

bool vx_vexad_connection_t::defer_command()
{
    // Checked at every command boundary: the reply backlog here, the
    // derived class's own work (its links) in commands_held().
    if (!output_congested() && !commands_held())
        return false;
    command_deferred = true;
    return true;
}

void vx_vexad_connection_t::resume_commands()
{
    if (!command_deferred || output_congested() || commands_held())
        return;
    command_deferred = false;
    input_exhausted = false;
    post(&vx_vexad_connection_t::read_command);
}

void vx_vexad_connection_t::close()
{
    if (socket && socket->is_open()) {
        // Gathered replies are sent as they would have been one by one.
        start_write();
        socket->close();
    }
    if (read_timer_pending) {
        read_timer.cancel();
        read_timer_pending = false;
    }
}

// Buffers

void vx_vexad_connection_t::reset_buffer(std::vector<char>& v)
{
    if (v.capacity() > kept_buffer_capacity_)
        std::vector<char>().swap(v);
    else
        v.clear();
}

void vx_vexad_connection_t::reset_input()
{
    if (input_capacity > kept_buffer_capacity_) {
        input.reset();
        input_capacity = 0;
    }
    input_begin = 0;
    input_end = 0;
}

void vx_vexad_connection_t::trim_input()
{
    if (input_size() != 0)
        return;
    // Exact reads and pauses for credit come in runs that need the same
    // room each time: they keep it until the run ends.
    const int kind = state.kind();
    if (kind == vx_vexad_state_t::READ_EXACT || kind == vx_vexad_state_t::PAUSE) {
        input_begin = 0;
        input_end = 0;
        return;
    }
    reset_input();
}

void vx_vexad_connection_t::reserve_input(std::size_t wanted, std::size_t expected)
{
    // An exact count gets its room at once (geometrically beyond 1 MiB, as
    // a hostile count must not reserve gigabytes), so its bytes are never
    // moved while they arrive. Bytes left over from an earlier receive
    // move at most once.
    const std::size_t room =
        std::min(expected, std::max({wanted, 2 * input_capacity, std::size_t(1024 * 1024)}));
    if (input_capacity - input_end >= room)
        return;
    const std::size_t kept = input_size();
    const std::size_t capacity = std::max(kept + room, kept_buffer_capacity_);
    if (input_capacity >= capacity) {
        std::memmove(input.get(), input_data(), kept);
    } else {
        std::unique_ptr<char[]> fresh(new char[capacity]);
        if (kept != 0)
            std::memcpy(fresh.get(), input_data(), kept);
        input = std::move(fresh);
        input_capacity = capacity;
    }
    input_begin = 0;
    input_end = kept;
}

void vx_vexad_connection_t::consume(std::size_t n)
{
    input_begin += std::min(n, input_size());
    trim_input();
}

// Read timer

void vx_vexad_connection_t::start_read_timer()
{
    read_timer_started = true;
    read_timer.expires_at(read_deadline);
    read_timer_pending = true;
    std::shared_ptr<vx_vexad_connection_t> self = shared_connection();
    read_timer.async_wait([self](const boost::system::error_code& ec) { self->handle_read_timer(ec); });
}

void vx_vexad_connection_t::handle_read_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    read_timer_pending = false;
    if (ec) {
        QX_LOG_ERROR("vx_vexad_peer_t: read timer error: " << ec.message());
        return;
    }
    // An expiry that raced with the first bytes in the same turn of the
    // event loop is not a timeout.
    if (first_bytes_seen)
        return;
    read_timed_out = true;
    send_reply(command_id, "COMMAND READ TIMED OUT", TERMINATOR_PLAIN);
    post_error(kz::make_error_code(kz::EC_NETWORK_TIMEDOUT));
}

void vx_vexad_connection_t::post_error(const boost::system::error_code& ec)
{
    std::shared_ptr<vx_vexad_connection_t> self = shared_connection();
    boost::asio::post(owner->get_io_service(), [self, ec]() { self->on_error(ec); });
}
