// Repeated notes and driver traces, limited per network and per text: the first is shown,
// then at most one line per window, "NAME: 'TEXT' repeated N times in 10 s".
#ifndef PLUGIN_HOST_NOTE_LIMITER_H
#define PLUGIN_HOST_NOTE_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class NoteLimiter {
public:
    // windowMs: the span of one summary; capacity: texts followed at once (more are shown
    // every time rather than forgotten, so a flood of distinct texts still costs O(log
    // capacity) per note and bounded memory).
    explicit NoteLimiter(int64_t windowMs = 10000, size_t capacity = 1024);

    // A note of network (may be "") with text at now (ms, monotonic): true when it is to
    // be shown now, false when it is counted for the summary.
    bool Offer(const std::string& network, const std::string& text, int64_t now);
    // The summaries whose window has ended by now, in the order of their texts' first
    // showing. A text with no repeat in its window is forgotten: its next one is shown.
    std::vector<std::string> Due(int64_t now);
    // Every count still held, at the stop, each over the time it covers.
    std::vector<std::string> Finish(int64_t now);
    // ms until the next summary may be due, INT64_MAX when none is held.
    int64_t WaitMs(int64_t now) const;

    size_t followed() const { return entries_.size(); }

private:
    struct Entry {
        int64_t start = 0;  // the window's beginning
        uint64_t repeats = 0;
        uint64_t order = 0;  // when the text was first shown
    };
    using Key = std::pair<std::string, std::string>;
    static std::string Summary(const Key& key, uint64_t repeats, int64_t spanMs);

    int64_t windowMs_;
    size_t capacity_;
    uint64_t nextOrder_ = 0;
    std::map<Key, Entry> entries_;
};

#endif  // PLUGIN_HOST_NOTE_LIMITER_H
