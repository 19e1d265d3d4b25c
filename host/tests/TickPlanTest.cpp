// The tick schedule: the interval's grid for an idle line, work sooner, and the minimum
// gap between two ticks whatever asks.
#include <gtest/gtest.h>

#include <cstdint>

#include "TickPlan.h"

namespace {

struct DueCase {
    const char* name;
    int64_t lastTick;  // a tick ran at this time, 100 ms interval, started at 0
    int64_t workAt;
    int32_t minGap;
    int64_t due;
};

TEST(TickPlan, WorkComesSoonerThanTheIntervalButNeverWithinTheMinimumGap)
{
    const DueCase cases[] = {
        {"an idle line ticks at its interval", 0, INT64_MAX, 1, 100},
        {"work waiting now waits out the gap", 0, 0, 1, 1},
        {"a longer gap holds work back", 0, 0, 5, 5},
        {"a deadline before the interval", 0, 40, 1, 40},
        {"a deadline after the interval", 0, 140, 1, 100},
        {"a gap above the interval holds the interval back", 0, INT64_MAX, 250, 250},
        {"a work tick leaves the interval's grid", 37, INT64_MAX, 1, 100},
        {"work right after a work tick", 37, 37, 1, 38},
    };
    for (const DueCase& c : cases) {
        TickPlan plan;
        plan.Start(0);
        plan.Ticked(0, 100);
        if (c.lastTick != 0) plan.Ticked(c.lastTick, 100);
        EXPECT_EQ(plan.DueAt(c.workAt, c.minGap), c.due) << c.name;
    }
}

TEST(TickPlan, TheFirstTickIsDueAtTheStartWhateverTheGap)
{
    TickPlan plan;
    plan.Start(500);
    EXPECT_EQ(plan.DueAt(INT64_MAX, 1000), 500);
    EXPECT_EQ(plan.DueAt(400, 1000), 400);
}

TEST(TickPlan, IntervalTicksKeepTheClocksGridWhateverIsLate)
{
    TickPlan plan;
    plan.Start(0);
    plan.Ticked(0, 100);
    EXPECT_EQ(plan.nextInterval(), 100);
    plan.Ticked(103, 100);  // a little late: the grid holds
    EXPECT_EQ(plan.nextInterval(), 200);
    plan.Ticked(450, 100);  // whole intervals missed: the grid's next point
    EXPECT_EQ(plan.nextInterval(), 500);
    plan.Ticked(460, 100);  // a tick for work
    EXPECT_EQ(plan.nextInterval(), 500);
    EXPECT_EQ(plan.lastTick(), 460);
}

TEST(TickPlan, NetworksStartedApartShareOneGrid)
{
    // Idle lines started at different times tick together after their first tick, so
    // the loop wakes once an interval for all of them.
    const int64_t starts[] = {1000, 1037, 1099, 1100, 1263};
    for (int64_t start : starts) {
        TickPlan plan;
        plan.Start(start);
        EXPECT_EQ(plan.DueAt(INT64_MAX, 1), start);
        plan.Ticked(start, 100);
        int64_t next = plan.nextInterval();
        EXPECT_EQ(next % 100, 0) << start;
        EXPECT_GT(next, start);
        EXPECT_LE(next, start + 100);
    }
    TickPlan zero;  // no interval: due again at once, the gap paces it
    zero.Start(5);
    zero.Ticked(5, 0);
    EXPECT_EQ(zero.DueAt(INT64_MAX, 3), 8);
}

}  // namespace
