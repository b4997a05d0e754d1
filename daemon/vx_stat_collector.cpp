/*
 * Keeps three connection counts and sends them from a one-second timer that re-arms itself.
 * Connections change the counts, the timer handler turns them into a message for the pelind tie,
 * and an aborted wait ends the cycle.
 */
#include "daemon/vx_stat_collector.hpp"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/vx_inventory.hpp"
#include "daemon/vx_pelind_tie.hpp"

#include "vexad_appstat.pb.h"

std::shared_ptr<vx_stat_collector_t> vx_stat_collector_t::create(vx_inventory_t* owner)
{
    std::shared_ptr<vx_stat_collector_t> collector(new vx_stat_collector_t(owner));
    // Runs after construction, since start() calls shared_from_this() and needs a shared pointer
    // that already owns the object.
    collector->start();
    return collector;
}

vx_stat_collector_t::vx_stat_collector_t(vx_inventory_t* owner)
    : owner(owner), timer(owner->get_io_service())
{
}

void vx_stat_collector_t::start()
{
    // The connection is not kept; the weak pointer keeps a late emission
    // from reaching a collector that is gone.
    std::weak_ptr<vx_stat_collector_t> weak = shared_from_this();
    owner->stop_signal.connect([weak] {
        if (std::shared_ptr<vx_stat_collector_t> self = weak.lock())
            self->on_shutdown();
    });
    schedule();
}

void vx_stat_collector_t::on_connection_opened()
{
    ++active;
    ++opened;
}

void vx_stat_collector_t::on_connection_closed()
{
    --active;
    ++closed;
}

void vx_stat_collector_t::schedule()
{
    timer.expires_after(std::chrono::seconds(1));
    std::shared_ptr<vx_stat_collector_t> self = shared_from_this();
    // The pending wait holds the collector, so it stays alive while the timer is armed.
    timer.async_wait([self](const boost::system::error_code& ec) { self->handle_stat_timer(ec); });
}

void vx_stat_collector_t::handle_stat_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "stat timer");
    // Silent while idle; one report still goes out after the last close.
    if (active || opened || closed) {
        kz::VexadAppStat stat;
        kz::VexadConnectionsStat* connections = stat.mutable_connections();
        connections->set_base(active);
        connections->set_in(opened);
        connections->set_out(closed);
        owner->get_pelind_tie()->notify_stat(stat);
        // Only the per-interval counts restart. From idle, two opens and one close report 1, 2, 1,
        // and the next second reports 1, 0, 0.
        opened = 0;
        closed = 0;
    }
    schedule();
}

void vx_stat_collector_t::on_shutdown()
{
    timer.cancel();
}
