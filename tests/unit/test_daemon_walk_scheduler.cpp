// The loop's one walk budget: slices run in turn, oldest first, one turn of
// the loop at a time; a turn ends once its budget is spent, and what is left
// waits for the next turn, behind the handlers queued meanwhile.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "daemon/vx_walk_scheduler.hpp"

namespace {

typedef vx_walk_scheduler_t::clock_type clock_type;

// A walker that notes its name at each slice, walks for `spend` (or to the
// deadline, whichever is first) and queues itself again until `slices` ran.
struct walker_t {
    vx_walk_scheduler_t& scheduler;
    std::string& trace;
    char name;
    int slices;
    std::chrono::microseconds spend;

    void schedule()
    {
        scheduler.schedule([this](clock_type::time_point deadline) { slice(deadline); });
    }

    void slice(clock_type::time_point deadline)
    {
        trace += name;
        const clock_type::time_point until = std::min(deadline, clock_type::now() + spend);
        while (clock_type::now() < until) {
        }
        if (--slices > 0)
            schedule();
    }
};

TEST(walk_scheduler, slices_that_end_early_share_a_turn_in_turn)
{
    qx_io_service_t io;
    vx_walk_scheduler_t scheduler(io);
    std::string trace;
    walker_t a{scheduler, trace, 'a', 3, std::chrono::microseconds(0)};
    walker_t b{scheduler, trace, 'b', 3, std::chrono::microseconds(0)};
    a.schedule();
    b.schedule();
    // One turn runs each queued slice once; one queued again waits for the
    // next turn.
    EXPECT_EQ(io.poll_one(), 1u);
    EXPECT_EQ(trace, "ab");
    io.poll();
    EXPECT_EQ(trace, "ababab");
    EXPECT_EQ(scheduler.waiting(), 0u);
}

TEST(walk_scheduler, a_turn_ends_at_its_budget_and_others_run_between_turns)
{
    qx_io_service_t io;
    vx_walk_scheduler_t scheduler(io);
    std::string trace;
    // Each walks to the deadline: one slice a turn.
    walker_t a{scheduler, trace, 'a', 2, std::chrono::hours(1)};
    walker_t b{scheduler, trace, 'b', 2, std::chrono::hours(1)};
    a.schedule();
    b.schedule();
    const clock_type::time_point start = clock_type::now();
    EXPECT_EQ(io.poll_one(), 1u);
    EXPECT_EQ(trace, "a");
    // Well within a loaded machine's noise, far below two budgets.
    EXPECT_LT(clock_type::now() - start, vx_walk_scheduler_t::turn_budget * 20);
    boost::asio::post(io, [&trace]() { trace += '.'; });
    io.poll();
    EXPECT_EQ(trace, "ab.ab");
}

TEST(walk_scheduler, a_slice_of_a_walker_gone_is_dropped_by_its_turn)
{
    qx_io_service_t io;
    vx_walk_scheduler_t scheduler(io);
    std::string trace;
    {
        auto gone = std::make_shared<int>(0);
        std::weak_ptr<int> weak(gone);
        scheduler.schedule([weak, &trace](clock_type::time_point) {
            if (weak.lock())
                trace += 'x';
        });
    }
    EXPECT_EQ(scheduler.waiting(), 1u);
    io.poll();
    EXPECT_EQ(trace, "");
    EXPECT_EQ(scheduler.waiting(), 0u);
}

} // namespace
