#include "frontend/vx_vexad_peer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include <poll.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "application.pb.h"
#include "daemon/vx_config.hpp"
#include "daemon/vx_gurdek_connection.hpp"
#include "daemon/vx_inventory.hpp"
#include "daemon/vx_version.hpp"
#include "daemon/vx_zomrit_connection.hpp"
#include "frontend/vx_vexad_fdstream.hpp"
#include "frontend/vx_vexad_socket.hpp"
#include "frontend/vx_vexad_stream.hpp"
#include "framework/qx_enum_text.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_log_text.hpp"
#include "scan_report.pb.h"

#define VX_PEER_DEBUG(STREAM_EXPR)                                                                        \
    QX_LOG_DEBUG(qx_enum_text(kz::APP_VEXAD) << " peer(" << static_cast<const void*>(this) << "): " \
                                             << STREAM_EXPR)

// The order is free, since on_command() compares whole words. SCAN, MULTISCAN and CONTSCAN share a
// handler that later singles out CONTSCAN by its text. SHUTDOWN has no rules, so it is accepted
// with or without arguments, inside or outside a session. A new word also has to go into the text
// of handle_versioncommands().
const vx_vexad_peer_t::command_rule_t vx_vexad_peer_t::commands_[] = {
    {"END", &vx_vexad_peer_t::handle_end, RULE_IN_SESSION | RULE_NO_ARGUMENTS},
    {"FILDES", &vx_vexad_peer_t::handle_fildes, RULE_NO_ARGUMENTS},
    {"IDSESSION", &vx_vexad_peer_t::handle_idsession, RULE_NO_ARGUMENTS | RULE_NOT_PLAIN | RULE_NOT_IN_SESSION},
    {"INSTREAM", &vx_vexad_peer_t::handle_instream, RULE_NO_ARGUMENTS | RULE_NOT_PLAIN},
    {"PING", &vx_vexad_peer_t::handle_ping, RULE_NO_ARGUMENTS},
    {"RELOAD", &vx_vexad_peer_t::handle_reload, RULE_NOT_IN_SESSION | RULE_NO_ARGUMENTS},
    {"SCAN", &vx_vexad_peer_t::handle_scan, RULE_ARGUMENTS},
    {"MULTISCAN", &vx_vexad_peer_t::handle_scan, RULE_ARGUMENTS},
    {"CONTSCAN", &vx_vexad_peer_t::handle_scan, RULE_ARGUMENTS},
    {"SHUTDOWN", &vx_vexad_peer_t::handle_shutdown, 0},
    {"STATS", &vx_vexad_peer_t::handle_stats, RULE_NO_ARGUMENTS | RULE_NOT_PLAIN},
    {"STREAM", &vx_vexad_peer_t::handle_stream, RULE_NOT_IN_SESSION | RULE_NO_ARGUMENTS},
    {"VERSION", &vx_vexad_peer_t::handle_version, RULE_NO_ARGUMENTS},
    {"VERSIONCOMMANDS", &vx_vexad_peer_t::handle_versioncommands, RULE_NO_ARGUMENTS | RULE_NOT_PLAIN},
};

std::shared_ptr<vx_vexad_peer_t> vx_vexad_peer_t::create(vx_inventory_t* owner, const std::string& tag)
{
    return std::shared_ptr<vx_vexad_peer_t>(new vx_vexad_peer_t(owner, tag));
}

vx_vexad_peer_t::vx_vexad_peer_t(vx_inventory_t* owner, const std::string& tag)
    : vx_vexad_connection_t(owner, tag),
      instream_total(0),
      instream_limit(0),
      instream_remaining(0),
      instream_window(0),
      instream_active(false),
      instream_result_sent(false),
      hangup_timer(owner->get_io_service()),
      hangup_watched(false)
{
    VX_PEER_DEBUG("created");
    // Taken once at creation; handle_instream_data_size() measures the whole of an INSTREAM
    // against it, not a single chunk.
    instream_limit = owner->get_config()->stream_max_length(tag);
}

vx_vexad_peer_t::~vx_vexad_peer_t()
{
    // The last reference often goes inside a link's own job handling (the
    // callback of the job it removes held it): the links are stopped on the
    // next turn, not from inside their handlers.
    if (gurdek) {
        // The posted handler runs when the peer is gone, so it captures its own reference to the
        // link and must not touch members.
        std::shared_ptr<vx_gurdek_connection_t> link = gurdek;
        boost::asio::post(owner->get_io_service(), [link]() { link->stop(); });
    }
    if (zomrit) {
        std::shared_ptr<vx_zomrit_connection_t> link = zomrit;
        // Credit still held for an unfinished INSTREAM read is handed back before the link stops;
        // after stop() this is 0.
        const std::uint32_t window = instream_window;
        boost::asio::post(owner->get_io_service(), [link, window]() {
            link->release_window(window);
            link->stop();
        });
    }
    VX_PEER_DEBUG("destroyed");
}

void vx_vexad_peer_t::start(const std::shared_ptr<vx_vexad_socket_t>& s)
{
    vx_vexad_connection_t::start(s);
    shutdown_connection = owner->stop_signal.connect([this]() { on_shutdown(); });
}

std::shared_ptr<vx_vexad_connection_t> vx_vexad_peer_t::shared_connection() { return shared_from_this(); }

// Dispatch

bool vx_vexad_peer_t::rules_hold(unsigned int rules) const
{
    // A test counts only when its bit is set, so a rule value of 0 passes. END, for example, needs
    // both no arguments and an open session: outside a session the RULE_IN_SESSION test refuses
    // it.
    if ((rules & RULE_NO_ARGUMENTS) && has_arguments)
        return false;
    if ((rules & RULE_ARGUMENTS) && !has_arguments)
        return false;
    if ((rules & RULE_NOT_PLAIN) && terminator == TERMINATOR_PLAIN)
        return false;
    if ((rules & RULE_IN_SESSION) && !in_session)
        return false;
    if ((rules & RULE_NOT_IN_SESSION) && in_session)
        return false;
    return true;
}

vx_vexad_state_t vx_vexad_peer_t::on_command()
{
    // Tested before the table, so that inside a session even an unknown word with a plain
    // terminator gets the terminator message.
    if (in_session && terminator == TERMINATOR_PLAIN)
        return reject_plain_in_session();
    // Whole words, byte for byte: a word with a NUL inside matches nothing.
    for (const command_rule_t& entry : commands_) {
        // compare() stops at the end of the table word but uses the full size of the command, and
        // the length test comes first: PING followed by a NUL has size 5, not 4, and is refused.
        if (command.size() == std::strlen(entry.word) && command.compare(entry.word) == 0) {
            // A known word that breaks a rule is answered like an unknown one: PING with arguments
            // outside a session gets UNKNOWN COMMAND.
            if (!rules_hold(entry.rules))
                return reject_command();
            return (this->*entry.handler)();
        }
    }
    return reject_command();
}

// Commands that need no scanning

vx_vexad_state_t vx_vexad_peer_t::handle_end()
{
    in_session = false;
    return vx_vexad_state_t::finish();
}

vx_vexad_state_t vx_vexad_peer_t::handle_idsession()
{
    // From here on a plain terminator, a second IDSESSION, RELOAD and STREAM are refused, and END
    // becomes valid.
    in_session = true;
    return vx_vexad_state_t::read_command();
}

vx_vexad_state_t vx_vexad_peer_t::handle_ping()
{
    send_reply("PONG");
    return vx_vexad_state_t::read_command();
}

vx_vexad_state_t vx_vexad_peer_t::handle_reload()
{
    // Only answers: the configuration comes from the configuration daemon.
    send_reply("RELOADING");
    return vx_vexad_state_t::read_command();
}

vx_vexad_state_t vx_vexad_peer_t::handle_shutdown()
{
    // Ends this client only.
    stop();
    return vx_vexad_state_t::finish();
}

vx_vexad_state_t vx_vexad_peer_t::handle_stats()
{
    send_reply("Statistic is not available\nEND");
    return vx_vexad_state_t::read_command();
}

std::string vx_vexad_peer_t::version_text() const { return qx_enum_text(kz::APP_VEXAD) + ": " + vx_version; }

vx_vexad_state_t vx_vexad_peer_t::handle_version()
{
    send_reply(version_text());
    return vx_vexad_state_t::read_command();
}

vx_vexad_state_t vx_vexad_peer_t::handle_versioncommands()
{
    // This list is written by hand apart from commands_; the two have to be changed together.
    send_reply(version_text() +
               "| COMMANDS: SCAN RELOAD PING CONTSCAN VERSIONCOMMANDS VERSION STREAM END SHUTDOWN MULTISCAN FILDES "
               "STATS IDSESSION INSTREAM");
    return vx_vexad_state_t::read_command();
}

// Scan commands and verdict lines

vx_vexad_state_t vx_vexad_peer_t::handle_scan()
{
    // Opened before the path is read, so handle_scan_arguments() can use the link without a check
    // of its own.
    ensure_gurdek_connection();
    return vx_vexad_state_t::read_arguments(
        [this](const boost::asio::const_buffer& path) { return handle_scan_arguments(path); });
}

vx_vexad_state_t vx_vexad_peer_t::handle_scan_arguments(const boost::asio::const_buffer& path)
{
    // The reply style is the one of the command that started the job.
    std::shared_ptr<vx_vexad_peer_t> self = shared_from_this();
    // Copied now, because in a session a later command can replace terminator before the verdict
    // arrives.
    const terminator_t style = terminator;
    // The captured reference keeps the peer alive for as long as the link keeps the callback.
    const vx_scan_callback_t callback = [self, style](unsigned int job, const kz::ScanReport& report) {
        self->handle_gurdek_scan(job, style, report);
    };
    // MULTISCAN takes the other branch and is handled as a plain SCAN.
    if (command == "CONTSCAN")
        gurdek->contscan(command_id, path, callback);
    else
        gurdek->scan(command_id, path, callback);
    if (!in_session)
        watch_hangup();
    return vx_vexad_state_t::read_command();
}

// Appends at most one verdict and returns whether it did; false leaves reply untouched, which
// format_verdict() turns into OK. The order is the report's own viruses, then its nested items
// depth first, then its own error. So an archive that carries an error but lists a reported virus
// itself yields the virus name and FOUND.
bool vx_vexad_peer_t::append_verdict(std::string& reply, const kz::ScanReport& report)
{
    // The first detection of a type this endpoint reports decides: a type
    // switched off never hides a known virus listed after it.
    for (const kz::Virus& virus : report.virus()) {
        if (owner->get_config()->detects(tag, virus.type())) {
            reply += virus.name();
            reply += " FOUND";
            return true;
        }
    }
    for (const kz::ScanReport& item : report.item())
        if (append_verdict(reply, item))
            return true;
    if (!report.has_error())
        return false;
    // Counts as no verdict: a file whose sole finding is password protection is answered OK, with
    // a log entry. At this point reply holds just the caller's prefix, such as "stream: ", which
    // labels the entry.
    if (report.error() == kz::SE_PASSWORD_PROTECTED) {
        QX_LOG_INFO(qx_log_text(reply) << "File \"" << qx_log_text(report.object())
                                       << "\" ignored: password protected");
        return false;
    }
    reply += qx_enum_text(report.error());
    reply += ". ERROR";
    return true;
}

void vx_vexad_peer_t::format_verdict(std::string& reply, const kz::ScanReport& report)
{
    if (!append_verdict(reply, report))
        reply += "OK";
}

namespace {
// A name inside a reply that a line feed ends must not end it early, nor
// start a line of its own: LF and CR are written as the two characters \n
// and \r. NUL cannot occur in a path, so z-style replies keep every byte.
std::string reply_name(const std::string& name, vx_vexad_connection_t::terminator_t style)
{
    if (style == vx_vexad_connection_t::TERMINATOR_NULL || name.find_first_of("\n\r") == std::string::npos)
        return name;
    std::string out;
    // An escape adds one character, so up to eight of them fit without a second allocation.
    out.reserve(name.size() + 8);
    // The name a, LF, b has 3 characters and comes out with 4: a, backslash, n, b.
    for (const char c : name) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}
} // namespace

// The style is passed along to send_reply() rather than read from terminator, which may belong to
// a later command by now.
void vx_vexad_peer_t::handle_gurdek_scan(unsigned int job, terminator_t style, const kz::ScanReport& report)
{
    std::string line = reply_name(report.object(), style);
    line += ": ";
    format_verdict(line, report);
    send_reply(job, line, style);
}

void vx_vexad_peer_t::handle_zomrit_scan(unsigned int job, terminator_t style, const kz::ScanReport& report)
{
    std::string line = "stream: ";
    format_verdict(line, report);
    send_reply(job, line, style);
    // An answer can come before the client has sent all its data. The job number is compared
    // because, in a session, a late verdict of an earlier INSTREAM must not end the one being read
    // now.
    if (instream_active && job == command_id)
        instream_answered();
    // The pointer is weak and is empty when no STREAM port is open.
    if (std::shared_ptr<vx_vexad_stream_t> port = stream.lock())
        port->stop();
}

void vx_vexad_peer_t::handle_fdstream_zomrit_scan(unsigned int job, int fd, terminator_t style,
                                                   const kz::ScanReport& report)
{
    std::string line = "fd[" + std::to_string(fd) + "]: ";
    format_verdict(line, report);
    send_reply(job, line, style);
    // An early verdict ends the reads, and the stream with them.
    const auto found = fdstreams.find(job);
    if (found != fdstreams.end()) {
        if (std::shared_ptr<vx_vexad_fdstream_t> fdstream = found->second.lock())
            fdstream->stop();
        forget_fdstream(job);
    }
}

// INSTREAM

// A job of INSTREAM or STREAM, answered by "stream: " and the verdict.
void vx_vexad_peer_t::open_zomrit_job(unsigned int job)
{
    // The link stores this reference with the job, so an open job keeps the peer alive until the
    // link lets go of the callback.
    std::shared_ptr<vx_vexad_peer_t> self = shared_from_this();
    const terminator_t style = terminator;
    zomrit->init_job(job, [self, style](unsigned int id, const kz::ScanReport& report) {
        self->handle_zomrit_scan(id, style, report);
    });
}

// The body is a run of chunks, a 4-byte length and then that many bytes, closed by a length of 0.
// For the 3 bytes "abc" the client sends 00 00 00 03, the bytes, then 00 00 00 00. Reading moves
// from handle_instream_data_size() to handle_instream_data() and back until the zero length asks
// for the verdict.
vx_vexad_state_t vx_vexad_peer_t::handle_instream()
{
    instream_total = 0;
    ensure_zomrit_connection();
    open_zomrit_job(command_id);
    instream_active = true;
    instream_result_sent = false;
    return read_instream_size();
}

vx_vexad_state_t vx_vexad_peer_t::read_instream_size()
{
    return vx_vexad_state_t::read_exact(
        4, [this](const boost::asio::const_buffer& length) { return handle_instream_data_size(length); });
}

vx_vexad_state_t vx_vexad_peer_t::handle_instream_data_size(const boost::asio::const_buffer& length)
{
    const unsigned char* p = static_cast<const unsigned char*>(length.data());
    const uint32_t size = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    // instream_total never exceeds the limit, so the difference cannot wrap.
    if (size > instream_limit - instream_total) {
        if (!instream_result_sent)
            zomrit->reset_job(command_id);
        VX_PEER_DEBUG("Stream size limit exceeded");
        send_reply("INSTREAM size limit exceeded. ERROR");
        instream_active = false;
        return vx_vexad_state_t::finish();
    }
    instream_total += size;
    VX_PEER_DEBUG("instream data size received: " << size);
    if (size == 0) {
        instream_active = false;
        if (!instream_result_sent)
            zomrit->scan_job(command_id);
        if (!in_session)
            watch_hangup();
        return vx_vexad_state_t::read_command();
    }
    instream_remaining = size;
    instream_window = 0;
    return next_instream_read();
}

vx_vexad_state_t vx_vexad_peer_t::read_instream_piece(uint32_t size)
{
    return vx_vexad_state_t::read_exact(
        size, [this](const boost::asio::const_buffer& data) { return handle_instream_data(data); });
}

// Picks one of three ways on: drop a piece if the verdict is already out, read as much as the link
// grants, or pause when it grants nothing.
vx_vexad_state_t vx_vexad_peer_t::next_instream_read()
{
    if (instream_result_sent) {
        // Answered already: the rest is read and dropped, which costs no
        // credit; bounded pieces keep the input buffer small.
        return read_instream_piece(std::min<uint32_t>(instream_remaining, max_dropped_piece));
    }
    // The size of the grant, not the size asked for, becomes the size of the next read, so no byte
    // is taken from the client without credit to forward it.
    instream_window = static_cast<uint32_t>(zomrit->acquire_window(next_instream_piece()));
    if (instream_window != 0)
        return read_instream_piece(instream_window);
    window_connection = zomrit->window_replenished.connect([this]() { on_window_replenished(); });
    // With no read pending nothing else need hold the peer, and a client that leaves would go
    // unnoticed; the self-reference and the hangup watch cover these two gaps.
    paused_self = shared_from_this();
    watch_hangup();
    return vx_vexad_state_t::pause();
}

std::uint32_t vx_vexad_peer_t::next_instream_piece() const
{
    return std::min(instream_remaining, max_forwarded_piece);
}

void vx_vexad_peer_t::on_window_replenished()
{
    // Asks again for the same piece, since nothing has been read meanwhile. If the grant is still
    // 0, the connection and the self-reference stay as they are and the next signal tries again.
    instream_window = static_cast<uint32_t>(zomrit->acquire_window(next_instream_piece()));
    if (instream_window == 0)
        return;
    resume_instream(read_instream_piece(instream_window));
}

void vx_vexad_peer_t::resume_instream(const vx_vexad_state_t& state)
{
    // The posted read holds the peer from here on.
    std::shared_ptr<vx_vexad_peer_t> self;
    // Swapped into a local, so that the peer outlives this call while paused_self is already
    // empty. instream_answered() tests paused_self to tell whether reading is paused.
    self.swap(paused_self);
    // A later signal would otherwise start a second read next to the one begun below.
    window_connection.disconnect();
    set_state(state);
}

void vx_vexad_peer_t::instream_answered()
{
    // Set before next_instream_read() runs, so that it takes the dropping branch instead of asking
    // for credit again.
    instream_result_sent = true;
    // A stream paused for credit would wait for credit it no longer needs.
    if (paused_self)
        resume_instream(next_instream_read());
}

vx_vexad_state_t vx_vexad_peer_t::handle_instream_data(const boost::asio::const_buffer& data)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    VX_PEER_DEBUG("instream data received, size: " << n);
    // The whole grant goes back; send_data charges what is forwarded.
    const uint32_t grant = instream_window;
    instream_window = 0;
    // The grant is 0 when the piece was read to be dropped. A verdict that came while a granted
    // read was pending leaves a grant, which is returned here although the data is not forwarded.
    if (grant != 0)
        zomrit->release_window(grant);
    // A chunk of 10 bytes with grants of 6 and 4 takes two reads: 4 remain after the first, and 0
    // after the second leads to the next length.
    instream_remaining -= n;
    if (!instream_result_sent)
        zomrit->send_data(command_id, data);
    if (instream_remaining == 0)
        return read_instream_size();
    return next_instream_read();
}

// FILDES

vx_vexad_state_t vx_vexad_peer_t::handle_fildes()
{
    // The link has to exist before the descriptor arrives, because the file stream is built on it
    // as its source of credit.
    ensure_zomrit_connection();
    // A descriptor travels as ancillary data beside at least one ordinary byte; the value of that
    // byte is ignored.
    return vx_vexad_state_t::read_exact(
        1, [this](const boost::asio::const_buffer& byte) { return handle_fildes_ancillary_data(byte); });
}

vx_vexad_state_t vx_vexad_peer_t::handle_fildes_ancillary_data(const boost::asio::const_buffer&)
{
    if (!descriptor_held) {
        send_reply("No file descriptor received. ERROR");
        if (descriptor_lost) {
            // The client did pass one: the session goes on, and may pass
            // it again once the daemon has room.
            descriptor_lost = false;
            return vx_vexad_state_t::read_command();
        }
        return vx_vexad_state_t::finish();
    }
    // The descriptor belongs to the stream from here on.
    const int fd = descriptor;
    std::shared_ptr<vx_vexad_fdstream_t> fdstream = vx_vexad_fdstream_t::create(owner, command_id, fd, zomrit.get());
    release_descriptor();
    std::shared_ptr<vx_vexad_peer_t> self = shared_from_this();
    const terminator_t style = terminator;
    try {
        fdstream->start([self, fd, style](unsigned int job, const boost::system::error_code& ec,
                                          const boost::asio::const_buffer& data) {
            self->handle_fdstream_data(job, fd, style, ec, data);
        });
    } catch (const std::exception& e) {
        const std::string text = qx_exception_text(e);
        VX_PEER_DEBUG("error to handle fdstream: " << text);
        send_reply("fd[" + std::to_string(fd) + "]: " + text + " ERROR");
        return vx_vexad_state_t::read_command();
    }
    fdstreams.emplace(command_id, fdstream);
    zomrit->init_job(command_id, [self, fd, style](unsigned int job, const kz::ScanReport& report) {
        self->handle_fdstream_zomrit_scan(job, fd, style, report);
    });
    if (!in_session)
        watch_hangup();
    return vx_vexad_state_t::read_command();
}

void vx_vexad_peer_t::handle_fdstream_data(unsigned int job, int fd, terminator_t style,
                                           const boost::system::error_code& ec, const boost::asio::const_buffer& data)
{
    if (!ec) {
        zomrit->send_data(job, data);
        return;
    }
    if (ec == boost::asio::error::eof) {
        if (data.size() != 0)
            zomrit->send_data(job, data);
        zomrit->scan_job(job);
        forget_fdstream(job);
        return;
    }
    VX_PEER_DEBUG("error on fd " << fd << ": " << ec.message());
    forget_fdstream(job);
    zomrit->reset_job(job);
    send_reply(job, "fd[" + std::to_string(fd) + "]: " + ec.message() + " ERROR", style);
}

void vx_vexad_peer_t::forget_fdstream(unsigned int job)
{
    fdstreams.erase(job);
    // A session held for its descriptors goes on once one is free.
    if (held_self)
        on_backlog_drained();
}

// STREAM

vx_vexad_state_t vx_vexad_peer_t::handle_stream()
{
    ensure_zomrit_connection();
    // STREAM uses job number 0 throughout, for opening, sending, scanning and resetting. It is
    // refused inside a session, where commands have their own job numbers.
    open_zomrit_job(0);
    std::shared_ptr<vx_vexad_peer_t> self = shared_from_this();
    std::shared_ptr<vx_vexad_stream_t> port = vx_vexad_stream_t::create(*owner, tag, zomrit.get());
    // Kept as a weak pointer, because the port's callback holds the peer: a strong one would tie
    // the two into a cycle.
    stream = port;
    uint16_t number = 0;
    try {
        number = port->start(socket->client_addresses(),
                             [self](const boost::system::error_code& ec, const boost::asio::const_buffer& data) {
                                 self->handle_stream_data(ec, data);
                             });
    } catch (const std::exception& e) {
        // Running out of descriptors ends this command, not the daemon.
        const boost::system::system_error* se = dynamic_cast<const boost::system::system_error*>(&e);
        // The client gets the bare system message where there is one; the log keeps the fuller
        // text.
        const std::string text = se ? se->code().message() : std::string(qx_exception_text(e));
        VX_PEER_DEBUG("error to open stream port: " << qx_exception_text(e));
        // Undoes what was set up before the failure, the port and job 0, before the error is
        // reported.
        port->stop();
        stream.reset();
        zomrit->reset_job(0);
        send_reply("stream: ERROR " + text);
        return vx_vexad_state_t::finish();
    }
    send_reply("PORT " + std::to_string(number));
    // No further command is read on this connection, so a client that leaves while the port is in
    // use is noticed by polling.
    watch_hangup();
    return vx_vexad_state_t::finish();
}

void vx_vexad_peer_t::handle_stream_data(const boost::system::error_code& ec, const boost::asio::const_buffer& data)
{
    if (!ec) {
        zomrit->send_data(0, data);
        return;
    }
    if (ec == boost::asio::error::eof) {
        if (data.size() != 0)
            zomrit->send_data(0, data);
        zomrit->scan_job(0);
        return;
    }
    VX_PEER_DEBUG("error on stream: " << ec.message());
    zomrit->reset_job(0);
    send_reply("stream: ERROR " + ec.message());
}

// A client that hangs up while its data work waits

void vx_vexad_peer_t::watch_hangup()
{
    // One timer at a time: callers may ask for the watch repeatedly, and the flag makes the extra
    // calls do nothing.
    if (hangup_watched || !socket || !socket->is_open())
        return;
    hangup_watched = true;
    // The watch must not keep the peer alive.
    std::weak_ptr<vx_vexad_peer_t> weak = shared_from_this();
    hangup_timer.expires_after(std::chrono::milliseconds(200));
    hangup_timer.async_wait([weak](const boost::system::error_code& ec) {
        if (std::shared_ptr<vx_vexad_peer_t> self = weak.lock())
            self->handle_hangup_timer(ec);
    });
}

void vx_vexad_peer_t::handle_hangup_timer(const boost::system::error_code& ec)
{
    hangup_watched = false;
    if (ec == boost::asio::error::operation_aborted || !socket || !socket->is_open())
        return;
    if (client_hung_up()) {
        VX_PEER_DEBUG("client hung up while its data work waits");
        on_error(boost::asio::error::eof);
        return;
    }
    // A wait for input sees the client go by itself, but it may end before
    // the jobs on the network-data link do.
    if (!reading_input() || (zomrit && zomrit->holds_jobs()))
        watch_hangup();
}

bool vx_vexad_peer_t::client_hung_up() const
{
    // Gone: a reset or a failed keepalive (an error), or both directions
    // closed (a local client that closed its socket). A half-close raises
    // only POLLRDHUP: such a client still reads its replies.
    pollfd p = {socket->native_handle(), 0, 0};
    // No events are requested, since poll reports POLLHUP and POLLERR regardless; the timeout of 0
    // keeps the loop from blocking.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void vx_vexad_peer_t::on_reading_finished()
{
    // An INSTREAM that can no longer be read to its end (its client passed
    // a descriptor instead, or closed its sending side) is given up, so
    // that its job no longer holds the peer.
    if (instream_active) {
        // Cleared before reset_job(), so that a verdict cannot start reading again through
        // instream_answered().
        instream_active = false;
        if (!instream_result_sent)
            zomrit->reset_job(command_id);
        // Returns the credit of a piece that will not arrive; zeroing the field afterwards keeps
        // stop() and the destructor from returning it twice.
        zomrit->release_window(instream_window);
        instream_window = 0;
    }
    watch_hangup();
}

void vx_vexad_peer_t::on_output_congested()
{
    if (gurdek)
        gurdek->hold_walks(true);
}

void vx_vexad_peer_t::on_output_drained()
{
    if (gurdek)
        gurdek->hold_walks(false);
}

// Refusals

vx_vexad_state_t vx_vexad_peer_t::reject_command()
{
    send_reply(in_session ? "Command invalid inside IDSESSION. ERROR" : "UNKNOWN COMMAND");
    // Inside a session this ends the reading; replies of started jobs still go out.
    return vx_vexad_state_t::finish();
}

vx_vexad_state_t vx_vexad_peer_t::reject_plain_in_session()
{
    // The backslashes are literal characters.
    send_reply("Only nCMDS\\n and zCMDS\\0 are accepted inside IDSESSION. ERROR");
    send_reply("Error processing command. ERROR");
    return vx_vexad_state_t::finish();
}

// Links

bool vx_vexad_peer_t::links_congested() const
{
    return (gurdek && gurdek->congested()) || (zomrit && zomrit->congested());
}

bool vx_vexad_peer_t::work_held() const
{
    // A descriptor comes only with a command, which is read while fewer
    // streams live: with the one held, the session never holds more. While
    // the daemon holds all that its limit leaves room for, a session that
    // streams already waits for one to be closed; any other may still bring
    // one, so the count goes past the share by at most one a session.
    return links_congested() || fdstreams.size() >= max_passed_descriptors ||
           (!fdstreams.empty() && owner->get_descriptor_budget()->exhausted());
}

bool vx_vexad_peer_t::commands_held()
{
    if (!work_held())
        return false;
    if (!held_self) {
        held_self = shared_from_this();
        watch_hangup();
        if (gurdek)
            gurdek_drained_connection = gurdek->backlog_drained.connect([this]() { on_backlog_drained(); });
        if (zomrit)
            zomrit_drained_connection = zomrit->backlog_drained.connect([this]() { on_backlog_drained(); });
        descriptors_freed_connection =
            owner->get_descriptor_budget()->freed.connect([this]() { on_backlog_drained(); });
    }
    return true;
}

void vx_vexad_peer_t::on_backlog_drained()
{
    if (work_held())
        return;
    gurdek_drained_connection.disconnect();
    zomrit_drained_connection.disconnect();
    descriptors_freed_connection.disconnect();
    // The posted read holds the peer from here on.
    std::shared_ptr<vx_vexad_peer_t> self;
    self.swap(held_self);
    resume_commands();
}

void vx_vexad_peer_t::ensure_gurdek_connection()
{
    if (gurdek)
        return;
    VX_PEER_DEBUG("Creating " << qx_enum_text(kz::APP_GURDEK) << " connection");
    gurdek = vx_gurdek_connection_t::create(owner, tag);
    gurdek_error_connection =
        gurdek->error_signal.connect([this](const boost::system::error_code& ec) { gurdek_io_error_occurred(ec); });
    gurdek->hold_walks(output_congested());
    gurdek->request_socket();
}

void vx_vexad_peer_t::ensure_zomrit_connection()
{
    if (zomrit)
        return;
    VX_PEER_DEBUG("Creating " << qx_enum_text(kz::APP_ZOMRIT) << " connection");
    zomrit = vx_zomrit_connection_t::create(owner, tag);
    zomrit_error_connection =
        zomrit->error_signal.connect([this](const boost::system::error_code& ec) { zomrit_io_error_occurred(ec); });
    // Same order as for the gurdek link: listen for errors first, then ask for the socket.
    zomrit->request_socket();
}

// A failed link ends the whole client, not just the job that was using it.
void vx_vexad_peer_t::gurdek_io_error_occurred(const boost::system::error_code& ec)
{
    QX_LOG_INFO("Error with " << qx_enum_text(kz::APP_GURDEK) << ": " << ec.message());
    stop();
}

void vx_vexad_peer_t::zomrit_io_error_occurred(const boost::system::error_code& ec)
{
    QX_LOG_INFO("Error with " << qx_enum_text(kz::APP_ZOMRIT) << ": " << ec.message());
    stop();
}

// Ending

void vx_vexad_peer_t::stop()
{
    // The callbacks dropped below may hold the last references to the peer.
    std::shared_ptr<vx_vexad_peer_t> self = shared_from_this();
    // A stopped peer needs no further stop signal.
    shutdown_connection.disconnect();
    close();
    for (const auto& entry : fdstreams)
        if (std::shared_ptr<vx_vexad_fdstream_t> fdstream = entry.second.lock())
            fdstream->stop();
    fdstreams.clear();
    if (gurdek)
        gurdek->stop();
    window_connection.disconnect();
    if (zomrit) {
        zomrit->release_window(instream_window);
        instream_window = 0;
        zomrit->stop();
    }
    if (std::shared_ptr<vx_vexad_stream_t> port = stream.lock())
        port->stop();
    paused_self.reset();
    gurdek_drained_connection.disconnect();
    zomrit_drained_connection.disconnect();
    descriptors_freed_connection.disconnect();
    held_self.reset();
}

void vx_vexad_peer_t::on_error(const boost::system::error_code& ec)
{
    stop();
    // End of file is the ordinary way for a client to leave and is not logged.
    if (ec != boost::asio::error::eof)
        VX_PEER_DEBUG("IO error occurred: " << ec.message());
}

void vx_vexad_peer_t::on_shutdown()
{
    VX_PEER_DEBUG("shutting down...");
    stop();
}
