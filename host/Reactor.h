// A small single-threaded event loop: descriptors to handlers, and timers. It knows
// nothing of what they do. Each turn either fires the timers that are due or waits in one
// poll for the descriptors, never both, so that a timer's work is always done before the
// descriptors are looked at again.
#ifndef PLUGIN_HOST_REACTOR_H
#define PLUGIN_HOST_REACTOR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <poll.h>
#include <utility>
#include <vector>

class Reactor {
public:
    // A source adds its descriptors with the events it wants now (fd -1: none this turn),
    // and serves them once poll has filled in their revents.
    using Watch = std::function<void(std::vector<pollfd>* fds)>;
    using Serve = std::function<void(const pollfd* fds, size_t count)>;
    // A timer runs at its time and returns the next one, or -1 when it is done.
    using Fire = std::function<int64_t(int64_t now)>;

    enum class Turn { Timers, Polled, Failed };

    // Sources are watched and served in the order they were added.
    int AddSource(Watch watch, Serve serve);
    void RemoveSource(int id);
    int AddTimer(int64_t when, Fire fire);
    void RemoveTimer(int id);
    // Moves a timer to when: work that came up between two of its runs. O(log timers).
    void SetTimer(int id, int64_t when);
    // Checked between two handlers: once it says stop, the turn ends.
    void SetStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }

    // One turn at now: the due timers in the order they were added, or else one poll
    // that waits at most until the first timer, until wakeAt (-1: none) and 1 s. Costs
    // O(timers + descriptors).
    Turn RunOnce(int64_t now, int64_t wakeAt);
    // How long the last turn's poll was asked to wait at most (0 for a turn of timers).
    int64_t lastWaitMs() const { return lastWaitMs_; }

private:
    struct Source {
        int id;
        Watch watch;
        Serve serve;
    };
    struct Timer {
        int64_t when;
        Fire fire;
    };
    bool Stopping() const { return stop_ && stop_(); }

    std::vector<Source> sources_;
    std::map<int, Timer> timers_;  // by id, the order they were added: O(log n) to move one
    int nextId_ = 1;
    std::function<bool()> stop_;
    int64_t lastWaitMs_ = 0;
    std::vector<int> due_;
    std::vector<pollfd> fds_;
    std::vector<std::pair<int, size_t>> spans_;
};

#endif  // PLUGIN_HOST_REACTOR_H
