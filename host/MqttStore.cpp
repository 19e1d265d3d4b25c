/*
 * Counts drops per network for any store and implements the one in memory, where Add inserts first
 * and then evicts the oldest unpinned records until both bounds hold.
 */
#include "MqttStore.h"

uint64_t RecordStore::dropped() const
{
    uint64_t total = 0;
    for (const auto& entry : drops_) total += entry.second.records;
    return total;
}

void RecordStore::CountDrop(const std::string& network, uint64_t payloadBytes)
{
    DropCount& count = drops_[network];
    ++count.records;
    count.bytes += payloadBytes;
}

bool MemoryRecordStore::Add(QueuedRecord* record)
{
    record->id = nextId_++;
    bytes_ += RecordCost(*record);
    ++records_;
    byId_[record->id] = *record;
    // The newest data is what is wanted after an outage: the oldest make room.
    auto it = byId_.begin();
    while ((records_ > limitRecords_ || bytes_ > limitBytes_) && it != byId_.end()) {
        // Passing over pinned records lets younger ones go instead; the new record is judged only
        // after the loop.
        if (pinned_.count(it->first) != 0 || it->first == record->id) {
            ++it;
            continue;
        }
        CountDrop(it->second.network, it->second.payload.size());
        bytes_ -= RecordCost(it->second);
        --records_;
        it = byId_.erase(it);
    }
    if (records_ > limitRecords_ || bytes_ > limitBytes_) {
        // Nothing older may go (all in flight): the new one does not fit.
        Remove(record->id);
        // The caller's record is still whole here, because the map held a copy of it.
        CountDrop(record->network, record->payload.size());
        return false;
    }
    return true;
}

void MemoryRecordStore::Remove(int64_t id)
{
    auto found = byId_.find(id);
    if (found == byId_.end()) return;
    bytes_ -= RecordCost(found->second);
    --records_;
    byId_.erase(found);
    pinned_.erase(id);
}

std::vector<QueuedRecord> MemoryRecordStore::After(int64_t after, size_t n)
{
    std::vector<QueuedRecord> out;
    // upper_bound leaves out the id given: with ids 3, 5 and 8, After(3, 1) returns 5.
    for (auto it = byId_.upper_bound(after); it != byId_.end() && out.size() < n; ++it) {
        out.push_back(it->second);
    }
    return out;
}
