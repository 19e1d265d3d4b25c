/*
 * Decides which occurrences of a text are shown at once and which are folded into one summary per
 * window. Offer opens an entry at a first showing and counts later ones in it, Due reports and
 * restarts windows that have ended, and Finish empties the table. Every time passed in must come
 * from the same clock, since windows are measured by subtracting one from another.
 */
#include "NoteLimiter.h"

#include <algorithm>

NoteLimiter::NoteLimiter(int64_t windowMs, size_t capacity)
    : windowMs_(windowMs > 0 ? windowMs : 1), capacity_(capacity)
{
}

std::string NoteLimiter::Summary(const Key& key, uint64_t repeats, int64_t spanMs)
{
    // Rounds up to whole seconds and never says 0: 10000 ms gives 10, 10001 gives 11, and 0 gives
    // 1.
    int64_t seconds = std::max<int64_t>(1, (spanMs + 999) / 1000);
    std::string line = key.first.empty() ? "" : key.first + ": ";
    return line + "'" + key.second + "' repeated " + std::to_string(repeats) +
           (repeats == 1 ? " time" : " times") + " in " + std::to_string(seconds) + " s";
}

bool NoteLimiter::Offer(const std::string& network, const std::string& text, int64_t now)
{
    Key key(network, text);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        ++found->second.repeats;
        return false;
    }
    if (entries_.size() >= capacity_) return true;
    Entry entry;
    entry.start = now;
    entry.order = nextOrder_++;
    entries_.emplace(std::move(key), entry);
    return true;
}

// O(followed texts) per call; the loop calls it when WaitMs says one is due.
std::vector<std::string> NoteLimiter::Due(int64_t now)
{
    // The order number leads each pair, so the sort follows first showings instead of the map's
    // key order.
    std::vector<std::pair<uint64_t, std::string>> due;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        if (now - entry.start < windowMs_) {
            ++it;
            continue;
        }
        if (entry.repeats == 0) {
            it = entries_.erase(it);
            continue;
        }
        due.emplace_back(entry.order, Summary(it->first, entry.repeats, windowMs_));
        // The next window follows on, so lines stay one per window however late we are.
        entry.start += ((now - entry.start) / windowMs_) * windowMs_;
        entry.repeats = 0;
        ++it;
    }
    std::sort(due.begin(), due.end());
    std::vector<std::string> lines;
    for (auto& item : due) lines.push_back(std::move(item.second));
    return lines;
}

std::vector<std::string> NoteLimiter::Finish(int64_t now)
{
    // Due resets the counts it reports, so the loop below adds only repeats from windows still
    // open.
    std::vector<std::string> lines = Due(now);
    std::vector<std::pair<uint64_t, std::string>> rest;
    for (const auto& item : entries_) {
        if (item.second.repeats == 0) continue;
        rest.emplace_back(item.second.order,
                          Summary(item.first, item.second.repeats, now - item.second.start));
    }
    std::sort(rest.begin(), rest.end());
    for (auto& item : rest) lines.push_back(std::move(item.second));
    entries_.clear();
    return lines;
}

int64_t NoteLimiter::WaitMs(int64_t now) const
{
    int64_t wait = INT64_MAX;
    for (const auto& item : entries_) {
        // Entries without repeats count too, because Due must run to erase them and free their
        // place.
        wait = std::min(wait, std::max<int64_t>(0, item.second.start + windowMs_ - now));
    }
    return wait;
}
