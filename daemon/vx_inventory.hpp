#pragma once
// The application object: owns the event loop and every process-wide
// service, applies each configuration the monitor link publishes, and turns
// SIGHUP into a reload request and SIGTERM (or SIGINT) into an orderly stop.
#include <memory>

#include <boost/asio/signal_set.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/vx_descriptor_budget.hpp"
#include "daemon/vx_event_loop.hpp"
#include "daemon/vx_services.hpp"
#include "framework/qx_io_service.hpp"

namespace kz { class VexadConfig; }

class vx_vexad_server_set_t;
class vx_walk_scheduler_t;

class vx_inventory_t : private boost::noncopyable {
public:
    // Throws what creating a member throws (the monitor link's "assign").
    explicit vx_inventory_t(int monitor_fd);
    ~vx_inventory_t();

    // The services; they exist from the end of construction to the start of
    // destruction and these accessors never fail.
    qx_io_service_t& get_io_service() { return io_service; }
    vx_config_t* get_config() { return config.get(); }
    vx_pelind_tie_t* get_pelind_tie() { return pelind_tie.get(); }
    vx_stat_collector_t* get_stat_collector() { return stat_collector.get(); }
    vx_descriptor_budget_t* get_descriptor_budget() { return &descriptor_budget; }
    // The one walk budget of a loop turn, shared by every link that walks.
    vx_walk_scheduler_t* get_walk_scheduler() { return walk_scheduler.get(); }

    vx_stop_signal_t stop_signal;

    // Blocks SIGHUP, SIGINT and SIGTERM. main does so on its first line and
    // the constructor unblocks them once its handlers exist, taking what
    // came meanwhile; the destructor blocks them again for good, so that no
    // signal finds the default action while the process winds down.
    static void block_signals();

    // The configuration slot: applies a new configuration synchronously; a
    // failure ends the process with EC_BAD_CONFIG.
    void on_config(const kz::VexadConfig& new_config);

private:
    void wait_sighup();
    void handle_sighup(const boost::system::error_code& ec, int signal);
    void wait_sigterm();
    void handle_sigterm(const boost::system::error_code& ec, int signal);
    // First: what the event loop's handlers hold when it goes counts here.
    vx_descriptor_budget_t descriptor_budget;
    vx_event_loop_t io_service;
    std::unique_ptr<vx_walk_scheduler_t> walk_scheduler;
    std::shared_ptr<vx_config_t> config;
    std::shared_ptr<vx_pelind_tie_t> pelind_tie;
    std::shared_ptr<vx_vexad_server_set_t> server_set;
    std::shared_ptr<vx_stat_collector_t> stat_collector;
    boost::asio::signal_set sighup_set;
    boost::asio::signal_set sigterm_set;
};
