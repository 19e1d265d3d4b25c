// When one network ticks next: at the driver's interval, the pace of an idle line, and
// sooner when there is work (bytes to read or to send, a report or a partial line due),
// but never twice within the minimum gap between two ticks.
#ifndef PLUGIN_HOST_TICK_PLAN_H
#define PLUGIN_HOST_TICK_PLAN_H

#include <cstdint>

class TickPlan {
public:
    // The first tick is due at now.
    void Start(int64_t now);
    // A tick ran at now. An interval tick moves the interval's schedule on to the next
    // multiple of the interval on the clock, the grid that all networks of that interval
    // share; a tick for work leaves it where it was.
    void Ticked(int64_t now, int32_t interval);
    // The next tick: the interval's, or workAt when that is sooner (INT64_MAX: no work),
    // never less than minGap after the last tick.
    int64_t DueAt(int64_t workAt, int32_t minGap) const;
    int64_t nextInterval() const { return nextInterval_; }
    int64_t lastTick() const { return lastTick_; }

private:
    int64_t nextInterval_ = 0;
    int64_t lastTick_ = INT64_MIN;
};

#endif  // PLUGIN_HOST_TICK_PLAN_H
