#include "frontend/vx_vexad_peer.hpp"

#include <cstring>

#include <boost/asio/error.hpp>

#include "application.pb.h"
#include "daemon/vx_config.hpp"
#include "daemon/vx_gurdek_connection.hpp"
#include "daemon/vx_inventory.hpp"
#include "daemon/vx_version.hpp"
#include "daemon/vx_zomrit_connection.hpp"
#include "framework/qx_enum_text.hpp"
#include "framework/qx_log.hpp"

#define VX_PEER_DEBUG(STREAM_EXPR)                                                                        \
    QX_LOG_DEBUG(qx_enum_text(kz::APP_VEXAD) << " peer(" << static_cast<const void*>(this) << "): " \
                                             << STREAM_EXPR)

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
      instream_result_sent(false)
{
    VX_PEER_DEBUG("created");
    instream_limit = owner->get_config()->stream_max_length(tag);
}

vx_vexad_peer_t::~vx_vexad_peer_t()
{
    if (gurdek)
        gurdek->stop();
    if (zomrit) {
        zomrit->release_window(instream_window);
        zomrit->stop();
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
    if (in_session && terminator == TERMINATOR_PLAIN)
        return reject_plain_in_session();
    // Whole words, byte for byte: a word with a NUL inside matches nothing.
    for (const command_rule_t& entry : commands_) {
        if (command.size() == std::strlen(entry.word) && command.compare(entry.word) == 0) {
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
    send_reply(version_text() +
               "| COMMANDS: SCAN RELOAD PING CONTSCAN VERSIONCOMMANDS VERSION STREAM END SHUTDOWN MULTISCAN FILDES "
               "STATS IDSESSION INSTREAM");
    return vx_vexad_state_t::read_command();
}

// The scanning commands. Their rules are checked by the dispatcher; the
// bodies that hand the work to the links come with the scan, INSTREAM,
// FILDES and STREAM data paths. Until then an accepted scanning command is
// refused like a broken rule, so no link is opened and a passed descriptor
// is closed with the connection.

vx_vexad_state_t vx_vexad_peer_t::handle_scan() { return reject_command(); }

vx_vexad_state_t vx_vexad_peer_t::handle_instream() { return reject_command(); }

vx_vexad_state_t vx_vexad_peer_t::handle_fildes() { return reject_command(); }

vx_vexad_state_t vx_vexad_peer_t::handle_stream() { return reject_command(); }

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

void vx_vexad_peer_t::ensure_gurdek_connection()
{
    if (gurdek)
        return;
    VX_PEER_DEBUG("Creating " << qx_enum_text(kz::APP_GURDEK) << " connection");
    gurdek = vx_gurdek_connection_t::create(owner, tag);
    gurdek_error_connection =
        gurdek->error_signal.connect([this](const boost::system::error_code& ec) { gurdek_io_error_occurred(ec); });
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
    zomrit->request_socket();
}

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
    close();
    // The descriptor streams of FILDES and the STREAM data port are stopped
    // here too once those commands exist.
    if (gurdek)
        gurdek->stop();
    if (zomrit) {
        zomrit->release_window(instream_window);
        instream_window = 0;
        zomrit->stop();
    }
    paused_self.reset();
}

void vx_vexad_peer_t::on_error(const boost::system::error_code& ec)
{
    stop();
    if (ec != boost::asio::error::eof)
        VX_PEER_DEBUG("IO error occurred: " << ec.message());
}

void vx_vexad_peer_t::on_shutdown()
{
    VX_PEER_DEBUG("shutting down...");
    stop();
}
