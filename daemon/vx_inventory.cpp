#include "daemon/vx_inventory.hpp"

#include <signal.h>

#include <csignal>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/vx_config.hpp"
#include "daemon/vx_pelind_tie.hpp"
#include "daemon/vx_stat_collector.hpp"
#include "daemon/vx_walk_scheduler.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "frontend/vx_vexad_server_set.hpp"

#include "error.pb.h"
#include "log.pb.h"
#include "vexad_config.pb.h"

namespace {

sigset_t handled_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&signals, signal);
    return signals;
}

// The stop signal reaches each object once.
void emit_once(vx_stop_signal_t& signal)
{
    signal();
    signal.disconnect_all_slots();
}

} // namespace

vx_inventory_t::vx_inventory_t(int monitor_fd)
    : walk_scheduler(new vx_walk_scheduler_t(io_service)),
      config(std::make_shared<vx_config_t>()),
      pelind_tie(vx_pelind_tie_t::create(io_service, monitor_fd)),
      server_set(vx_vexad_server_set_t::create(this)),
      stat_collector(vx_stat_collector_t::create(this)),
      sighup_set(io_service, SIGHUP),
      sigterm_set(io_service, SIGTERM, SIGINT)
{
    pelind_tie->config_signal.connect(
        [this](const kz::VexadConfig& new_config) { on_config(new_config); });
    wait_sighup();
    wait_sigterm();
    // A signal that came before the handlers existed was held pending: it
    // is delivered now, and its handler runs in the loop.
    const sigset_t signals = handled_signals();
    ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

void vx_inventory_t::block_signals()
{
    const sigset_t signals = handled_signals();
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
}

vx_inventory_t::~vx_inventory_t()
{
    // The signal sets go below and take their handlers with them: a second
    // SIGTERM or a SIGHUP during the stop waits, blocked, for the exit.
    block_signals();
    // Whatever ended the loop (SIGTERM, a monitor fault, a configuration
    // that cannot be applied, a service message that does not parse), every
    // client stops first: its links hold callbacks that hold the client, a
    // cycle that only its stop() breaks. After SIGTERM nobody is left on
    // the signal.
    try {
        emit_once(stop_signal);
    } catch (const std::exception& e) {
        QX_LOG_ERROR(qx_exception_text(e));
    }
    // Handlers still queued hold client connections that report to the
    // collector on destruction: let them go while every service exists.
    io_service.drain();
}

void vx_inventory_t::on_config(const kz::VexadConfig& new_config)
{
    try {
        // The level first, so that the lines held since start-up pass the
        // configured threshold when the sink is installed.
        qx_log_t::level_ = qx_log_t::level_of(new_config.log_level());
        qx_log_t::set(qx_log_t::create(new_config.actual_log()));
        config->set(new_config);
        server_set->update();
    } catch (const std::exception& e) {
        QX_LOG_ERROR("Initialization failed: " << qx_exception_text(e));
        throw kz::EC_BAD_CONFIG;
    }
}

void vx_inventory_t::wait_sighup()
{
    sighup_set.async_wait(
        [this](const boost::system::error_code& ec, int signal) { handle_sighup(ec, signal); });
}

void vx_inventory_t::handle_sighup(const boost::system::error_code& ec, int /*signal*/)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "SIGHUP");
    QX_LOG_NOTICE("SIGHUP received, config will be ordered from PelinD");
    pelind_tie->request_config();
    wait_sighup();
}

void vx_inventory_t::wait_sigterm()
{
    sigterm_set.async_wait(
        [this](const boost::system::error_code& ec, int signal) { handle_sigterm(ec, signal); });
}

void vx_inventory_t::handle_sigterm(const boost::system::error_code& ec, int /*signal*/)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "SIGTERM");
    QX_LOG_NOTICE("Termination signal received, exiting...");
    emit_once(stop_signal);
    throw kz::EC_APP_TERMINATED;
}
