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

class walk_scheduler : public ::testing::Test {
protected:
    // Two walkers queued, a before b.
    void queue_two(int slices, std::chrono::microseconds spend)
    {
        a.reset(new walker_t{scheduler, trace, 'a', slices, spend});
        b.reset(new walker_t{scheduler, trace, 'b', slices, spend});
        a->schedule();
        b->schedule();
    }

    qx_io_service_t io;
    vx_walk_scheduler_t scheduler{io};
    std::string trace;
    std::unique_ptr<walker_t> a, b;
};

TEST_F(walk_scheduler, slices_that_end_early_share_a_turn_in_turn)
{
    queue_two(3, std::chrono::microseconds(0));
    // One turn runs each queued slice once; one queued again waits for the
    // next turn.
    EXPECT_EQ(io.poll_one(), 1u);
    EXPECT_EQ(trace, "ab");
    io.poll();
    EXPECT_EQ(trace, "ababab");
    EXPECT_EQ(scheduler.waiting(), 0u);
}

TEST_F(walk_scheduler, a_turn_ends_at_its_budget_and_others_run_between_turns)
{
    // Each walks to the deadline: one slice a turn.
    queue_two(2, std::chrono::hours(1));
    const clock_type::time_point start = clock_type::now();
    EXPECT_EQ(io.poll_one(), 1u);
    EXPECT_EQ(trace, "a");
    // One budget, with a loaded machine's noise.
    EXPECT_LT(clock_type::now() - start, vx_walk_scheduler_t::turn_budget * 20);
    boost::asio::post(io, [this]() { trace += '.'; });
    io.poll();
    EXPECT_EQ(trace, "ab.ab");
}

TEST_F(walk_scheduler, a_slice_of_a_walker_gone_is_dropped_by_its_turn)
{
    {
        auto gone = std::make_shared<int>(0);
        std::weak_ptr<int> weak(gone);
        scheduler.schedule([this, weak](clock_type::time_point) {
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
