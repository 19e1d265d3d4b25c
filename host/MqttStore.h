// Where records wait for the broker: in memory for one run, or on disk (MqttDiskQueue)
// across restarts. Both keep records oldest first under a bound, drop the oldest when it
// is full (counted per network), hand out the per-network sequence numbers and hold a
// record until the broker has acknowledged it.
#ifndef PLUGIN_HOST_MQTT_STORE_H
#define PLUGIN_HOST_MQTT_STORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct QueuedRecord {
    int64_t id = 0;  // the store's order, increasing; 0 until stored
    std::string network;
    int32_t point = 0;
    uint64_t seq = 0;    // per network, strictly increasing
    int64_t timeMs = 0;  // wall clock when it was read, ms since 1970
    std::string payload;
};

// What a record costs against the bound: its payload, its network's name and a fixed
// share for the row and index.
inline uint64_t RecordCost(const QueuedRecord& record)
{
    return record.payload.size() + record.network.size() + 64;
}

struct DropCount {
    uint64_t records = 0;
    uint64_t bytes = 0;  // payload bytes
};

class RecordStore {
public:
    RecordStore() = default;
    RecordStore(const RecordStore&) = default;
    RecordStore& operator=(const RecordStore&) = default;
    virtual ~RecordStore() = default;
    // The next sequence number of network; it is kept by the next Commit.
    virtual uint64_t NextSeq(const std::string& network) = 0;
    // Stores a record at the end (its id is set) and drops the oldest unpinned records
    // while the bound is exceeded. false when it could not be stored (counted as a drop).
    virtual bool Add(QueuedRecord* record) = 0;
    // The broker took it: it leaves the store. Unknown ids are ignored.
    virtual void Remove(int64_t id) = 0;
    // At most n records with an id above after, oldest first.
    virtual std::vector<QueuedRecord> After(int64_t after, size_t n) = 0;
    // Makes what changed since the last Commit durable; false with the reason.
    virtual bool Commit(std::string* error) = 0;
    // True when Commit has something to do.
    virtual bool dirty() const = 0;
    // Durable on disk (a record seen is one kept) or in memory only.
    virtual bool durable() const = 0;

    // Records handed to the broker are not dropped while they are in flight.
    void Pin(int64_t id) { pinned_.insert(id); }
    void Unpin(int64_t id) { pinned_.erase(id); }
    void UnpinAll() { pinned_.clear(); }

    uint64_t records() const { return records_; }
    uint64_t bytes() const { return bytes_; }
    const std::map<std::string, DropCount>& drops() const { return drops_; }
    uint64_t dropped() const;

protected:
    void CountDrop(const std::string& network, uint64_t payloadBytes);
    std::set<int64_t> pinned_;
    uint64_t records_ = 0;
    uint64_t bytes_ = 0;  // RecordCost of what is stored
    std::map<std::string, DropCount> drops_;
};

// The queue of one run, at most limitRecords records and limitBytes of RecordCost. Each
// operation costs O(log n).
class MemoryRecordStore : public RecordStore {
public:
    MemoryRecordStore(uint64_t limitRecords, uint64_t limitBytes)
        : limitRecords_(limitRecords), limitBytes_(limitBytes)
    {
    }
    uint64_t NextSeq(const std::string& network) override { return ++seq_[network]; }
    bool Add(QueuedRecord* record) override;
    void Remove(int64_t id) override;
    std::vector<QueuedRecord> After(int64_t after, size_t n) override;
    bool Commit(std::string*) override { return true; }
    bool dirty() const override { return false; }
    bool durable() const override { return false; }

private:
    uint64_t limitRecords_;
    uint64_t limitBytes_;
    int64_t nextId_ = 1;
    std::map<int64_t, QueuedRecord> byId_;
    std::map<std::string, uint64_t> seq_;
};

#endif  // PLUGIN_HOST_MQTT_STORE_H
