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
    nextInterval_ += interval;
    if (nextInterval_ <= now) nextInterval_ = now + interval;
}

int64_t TickPlan::DueAt(int64_t workAt, int32_t minGap) const
{
    int64_t due = std::min(nextInterval_, workAt);
    if (lastTick_ == INT64_MIN) return due;
    return std::max(due, lastTick_ + std::max(minGap, 0));
}
