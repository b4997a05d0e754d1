#pragma once
// The loop's one budget for walking trees: every link that has walk work
// queues a slice here, and each turn of the event loop runs the queued
// slices in turn, oldest first, until the turn's budget is spent. However
// many clients walk, a turn holds the loop for about turn_budget, and each
// walker gets the budget in its turn.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include <boost/noncopyable.hpp>

#include "framework/qx_io_service.hpp"

class vx_walk_scheduler_t : private boost::noncopyable {
public:
    typedef std::chrono::steady_clock clock_type;
    // Walks until the deadline at the latest (reading the clock at every
    // step); queues itself again when work is left.
    typedef std::function<void(clock_type::time_point deadline)> slice_t;

    // What all walks together take of one turn of the loop.
    static const std::chrono::microseconds turn_budget;

    explicit vx_walk_scheduler_t(qx_io_service_t& io_service);

    // Queues one slice behind those waiting. The slice must hold its
    // walker weakly: a client that has gone leaves only this entry, until
    // the next turn drops it.
    void schedule(slice_t slice);
    std::size_t waiting() const { return queue.size(); }

private:
    void post_turn();
    void handle_turn();

    qx_io_service_t& io_service;
    std::deque<slice_t> queue;
    bool turn_posted = false;
};
