// The queue on disk: records that wait for the broker, kept in one SQLite file in WAL
// mode so that a restart, a crash or a power cut loses at most the last batch. One write
// transaction stays open and Commit ends it (the caller commits at most every 100 ms, so
// a flash card is written in batches, never once per record). The per-network sequence
// numbers live in the same file, so they go on increasing across restarts.
#ifndef PLUGIN_HOST_MQTT_DISK_QUEUE_H
#define PLUGIN_HOST_MQTT_DISK_QUEUE_H

#include <string>
#include <vector>

#include "MqttStore.h"

struct sqlite3;
struct sqlite3_stmt;

class MqttDiskQueue : public RecordStore {
public:
    MqttDiskQueue() = default;
    // Dropping the object without Close keeps only what was committed, as a crash would.
    ~MqttDiskQueue() override;
    MqttDiskQueue(const MqttDiskQueue&) = delete;
    MqttDiskQueue& operator=(const MqttDiskQueue&) = delete;

    // Opens or makes DIR/mqtt-queue.sqlite3 (DIR is made if missing), bound to limitBytes
    // of RecordCost. A file that is corrupt or not a queue is moved aside (*note says
    // where) and a new one is started. false with the reason when none can be had.
    bool Open(const std::string& dir, uint64_t limitBytes, std::string* note, std::string* error);
    // Commits and closes.
    bool Close(std::string* error);
    const std::string& path() const { return path_; }

    uint64_t NextSeq(const std::string& network) override;
    bool Add(QueuedRecord* record) override;
    void Remove(int64_t id) override;
    std::vector<QueuedRecord> After(int64_t after, size_t n) override;
    bool Commit(std::string* error) override;
    bool dirty() const override { return dirty_; }
    bool durable() const override { return true; }
    uint64_t commits() const { return commits_; }

private:
    enum class OpenResult { Ok, Broken, Failed };
    OpenResult TryOpen(std::string* error);
    void CloseDb();
    bool Exec(const char* sql, std::string* error);
    bool Prepare(const char* sql, sqlite3_stmt** statement, std::string* error);
    void DropOldest(int64_t keep);
    int LoadTotals(std::string* error);
    std::string DbError() const;

    std::string path_;
    uint64_t limitBytes_ = 0;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* cost_ = nullptr;
    sqlite3_stmt* after_ = nullptr;
    sqlite3_stmt* oldest_ = nullptr;
    sqlite3_stmt* seq_ = nullptr;
    std::map<std::string, uint64_t> nextSeq_;
    int64_t nextId_ = 1;
    bool dirty_ = false;
    uint64_t commits_ = 0;
    // What was added since the last commit, counted as dropped if the commit fails.
    std::vector<std::pair<std::string, uint64_t>> uncommitted_;
};

#endif  // PLUGIN_HOST_MQTT_DISK_QUEUE_H
