#include "daemon/vx_walk_scheduler.hpp"

#include <utility>

#include <boost/asio/post.hpp>

// A fresh connection's PING waits behind a few turns at most.
const std::chrono::microseconds vx_walk_scheduler_t::turn_budget(1000);

vx_walk_scheduler_t::vx_walk_scheduler_t(qx_io_service_t& io_service) : io_service(io_service) {}

void vx_walk_scheduler_t::schedule(slice_t slice)
{
    queue.push_back(std::move(slice));
    post_turn();
}

void vx_walk_scheduler_t::post_turn()
{
    if (turn_posted)
        return;
    turn_posted = true;
    // Posted behind what the loop holds already: every other handler runs
    // between two turns.
    boost::asio::post(io_service, [this]() { handle_turn(); });
}

void vx_walk_scheduler_t::handle_turn()
{
    turn_posted = false;
    const clock_type::time_point deadline = clock_type::now() + turn_budget;
    // Only the slices queued when the turn began: one that queues itself
    // again waits for the next turn, behind the others.
    for (std::size_t due = queue.size(); due != 0 && !queue.empty(); --due) {
        slice_t slice = std::move(queue.front());
        queue.pop_front();
        slice(deadline);
        if (clock_type::now() >= deadline)
            break;
    }
    if (!queue.empty())
        post_turn();
}
