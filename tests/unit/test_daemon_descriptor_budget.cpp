// The daemon-wide count of passed descriptors: its share of a descriptor
// limit, and when sessions that wait for room are woken.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "daemon/vx_descriptor_budget.hpp"

namespace {

TEST(descriptor_budget, share_of_a_limit)
{
    const struct {
        rlim_t nofile;
        std::size_t share;
    } rows[] = {
        {0, 0}, {32, 0}, {34, 1}, {256, 112}, {1024, 496}, {RLIM_INFINITY, ((1u << 20) - 32) / 2},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vx_descriptor_budget_t::share_of(row.nofile), row.share) << row.nofile;
}

class low_limit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved); }

    rlimit saved;
};

TEST_F(low_limit, freed_fires_once_the_count_is_within_its_share)
{
    vx_descriptor_budget_t budget;
    int freed = 0;
    budget.freed.connect([&freed]() { ++freed; });
    EXPECT_EQ(budget.limit_count(), vx_descriptor_budget_t::share_of(64));
    for (std::size_t i = 0; i < budget.limit_count() + 2; ++i) {
        EXPECT_EQ(budget.exhausted(), i >= budget.limit_count()) << i;
        budget.take();
    }
    EXPECT_TRUE(budget.exhausted());
    // Past the share by two: the first two closes leave it spent.
    budget.give();
    budget.give();
    EXPECT_TRUE(budget.exhausted());
    EXPECT_EQ(freed, 0);
    budget.give();
    EXPECT_FALSE(budget.exhausted());
    EXPECT_EQ(freed, 1);
    budget.give();
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(budget.held_count(), budget.limit_count() - 2);
}

TEST_F(low_limit, the_limit_is_read_again_at_each_take_and_give)
{
    vx_descriptor_budget_t budget;
    rlimit changed = saved;
    changed.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &changed), 0);
    EXPECT_EQ(budget.limit_count(), vx_descriptor_budget_t::share_of(64));
    budget.take();
    EXPECT_EQ(budget.limit_count(), vx_descriptor_budget_t::share_of(256));
    changed.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &changed), 0);
    budget.give();
    EXPECT_EQ(budget.limit_count(), vx_descriptor_budget_t::share_of(128));
}

} // namespace
