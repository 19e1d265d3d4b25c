// The reactor's turn. A handler may add or remove timers and sources (a reload adds and
// removes networks): the lists are walked by id, never by a held iterator.
#include "Reactor.h"

#include <algorithm>
#include <cerrno>

int Reactor::AddSource(Watch watch, Serve serve)
{
    sources_.push_back({nextId_, std::move(watch), std::move(serve)});
    return nextId_++;
}

void Reactor::RemoveSource(int id)
{
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                  [id](const Source& s) { return s.id == id; }),
                   sources_.end());
}

int Reactor::AddTimer(int64_t when, Fire fire)
{
    timers_.emplace(nextId_, Timer{when, std::move(fire)});
    return nextId_++;
}

void Reactor::RemoveTimer(int id)
{
    timers_.erase(id);
}

void Reactor::SetTimer(int id, int64_t when)
{
    auto t = timers_.find(id);
    if (t != timers_.end()) t->second.when = when;
}

Reactor::Turn Reactor::RunOnce(int64_t now, int64_t wakeAt)
{
    // Due timers, by id so that one removed by an earlier one is skipped.
    // Kept from turn to turn: a turn allocates nothing once they have grown. (A turn is
    // never run from inside a handler, so they are not in use when it starts.)
    std::vector<int>& due = due_;
    due.clear();
    lastWaitMs_ = 0;
    for (const auto& [id, t] : timers_) {
        if (now >= t.when) due.push_back(id);
    }
    for (int id : due) {
        if (Stopping()) return Turn::Timers;
        auto t = timers_.find(id);
        if (t == timers_.end()) continue;
        Fire fire = t->second.fire;  // the timer may be removed while it runs
        int64_t next = fire(now);
        t = timers_.find(id);
        if (t == timers_.end()) continue;
        if (next < 0) timers_.erase(t);
        else t->second.when = next;
    }
    if (!due.empty()) return Turn::Timers;

    int64_t until = now + 1000;
    for (const auto& entry : timers_) until = std::min(until, entry.second.when);
    if (wakeAt >= 0) until = std::min(until, wakeAt);
    std::vector<pollfd>& fds = fds_;
    std::vector<std::pair<int, size_t>>& spans = spans_;  // source id, its first descriptor
    fds.clear();
    spans.clear();
    for (const Source& s : sources_) {
        spans.push_back({s.id, fds.size()});
        s.watch(&fds);
    }
    lastWaitMs_ = std::max<int64_t>(until - now, 0);
    int ready = poll(fds.data(), fds.size(), (int)lastWaitMs_);
    if (ready < 0 && errno != EINTR) return Turn::Failed;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (Stopping()) break;
        size_t first = spans[i].second;
        size_t end = i + 1 < spans.size() ? spans[i + 1].second : fds.size();
        int id = spans[i].first;
        auto s = std::find_if(sources_.begin(), sources_.end(),
                              [id](const Source& source) { return source.id == id; });
        if (s == sources_.end()) continue;
        Serve serve = s->serve;
        serve(fds.data() + first, end - first);
    }
    return Turn::Polled;
}
