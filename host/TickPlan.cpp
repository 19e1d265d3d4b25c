// The tick schedule of one network: plain arithmetic on milliseconds of the monotonic clock.
#include "TickPlan.h"

#include <algorithm>

void TickPlan::Start(int64_t now)
{
    nextInterval_ = now;
    lastTick_ = INT64_MIN;
}

void TickPlan::Ticked(int64_t now, int32_t interval)
{
    lastTick_ = now;
    if (now < nextInterval_) return;
    if (interval <= 0) {
        nextInterval_ = now;
        return;
    }
    // One grid of the clock for every network of that interval, whenever each started or
    // fell behind: idle lines tick in the same turn of the loop, not each in its own.
    nextInterval_ = (now / interval + 1) * interval;
}

int64_t TickPlan::DueAt(int64_t workAt, int32_t minGap) const
{
    int64_t due = std::min(nextInterval_, workAt);
    if (lastTick_ == INT64_MIN) return due;
    return std::max(due, lastTick_ + std::max(minGap, 0));
}
