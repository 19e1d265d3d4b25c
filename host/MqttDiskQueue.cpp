/*
 * Keeps records in an SQLite table inside a write transaction that stays open from a successful
 * Open until Close, so that Add, Remove and NextSeq do not each cost a sync; Commit ends the
 * transaction and begins the next. Sequence numbers go through the same transaction as the records
 * they belong to. Running totals of the rows are held in memory, so the bound is checked without a
 * query. When it is exceeded, the oldest rows that are not pinned make room.
 */
#include "MqttDiskQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// TryOpen writes this number as a literal in its CREATE batch, so the two change together. A file
// with another version, save 0, is moved aside and not converted.
const int kSchemaVersion = 1;

// Tells damage, which a new file cures, from trouble such as a full disk or a lock, where the file
// must stay. The mask reduces an extended code to its primary one: SQLITE_CORRUPT_INDEX is 779,
// and 779 & 0xff is 11, SQLITE_CORRUPT.
bool IsBroken(int code)
{
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_FORMAT ||
           code == SQLITE_SCHEMA || code == SQLITE_MISMATCH;
}

std::string UtcStamp()
{
    time_t now = time(nullptr);
    tm parts;
    gmtime_r(&now, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace

MqttDiskQueue::~MqttDiskQueue()
{
    CloseDb();
}

std::string MqttDiskQueue::DbError() const
{
    // sqlite3_open_v2 leaves the handle null only when it could not allocate it.
    return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
}

bool MqttDiskQueue::Exec(const char* sql, std::string* error)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = message != nullptr ? message : DbError();
    sqlite3_free(message);
    return false;
}

bool MqttDiskQueue::Prepare(const char* sql, sqlite3_stmt** statement, std::string* error)
{
    if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK) return true;
    *error = DbError();
    return false;
}

void MqttDiskQueue::CloseDb()
{
    // Statements go first: sqlite3_close_v2 would otherwise put off the real close, and the
    // release of the lock, until the last one was finalized. Those never prepared are null, which
    // sqlite3_finalize accepts, so a half-finished TryOpen is cleaned up here too.
    for (sqlite3_stmt** s : {&insert_, &delete_, &cost_, &after_, &oldest_, &seq_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    // The open transaction is rolled back: only what was committed stays.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool MqttDiskQueue::Open(const std::string& dir, uint64_t limitBytes, std::string* note,
                         std::string* error)
{
    limitBytes_ = limitBytes;
    struct stat info;
    if (stat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0) {
            *error = dir + ": " + strerror(errno);
            return false;
        }
    } else if (!S_ISDIR(info.st_mode)) {
        *error = dir + ": not a directory";
        return false;
    }
    path_ = dir + "/mqtt-queue.sqlite3";
    OpenResult result = TryOpen(error);
    // Only Broken earns the one retry; Failed leaves the file where it is, since its records may
    // be readable next time.
    if (result == OpenResult::Broken) {
        // Kept for whoever wants to look; the gateway goes on with an empty queue.
        std::string aside = path_ + ".broken-" + UtcStamp();
        std::string why = *error;
        // Comes before the second TryOpen, which overwrites db_ and would leak this connection
        // with its lock on the old file.
        CloseDb();
        if (rename(path_.c_str(), aside.c_str()) != 0) {
            *error = path_ + " is unreadable (" + why +
                     ") and cannot be moved aside: " + strerror(errno);
            return false;
        }
        for (const char* suffix : {"-wal", "-shm"}) {
            std::string from = path_ + suffix;
            if (rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno == ENOENT) continue;
        }
        *note = path_ + " could not be read (" + why + "): moved aside to " + aside +
                ", a new queue is started";
        result = TryOpen(error);
    }
    if (result != OpenResult::Ok) {
        *error = path_ + ": " + *error;
        CloseDb();
        return false;
    }
    return true;
}

MqttDiskQueue::OpenResult MqttDiskQueue::TryOpen(std::string* error)
{
    records_ = bytes_ = 0;
    nextSeq_.clear();
    nextId_ = 1;
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc != SQLITE_OK) {
        *error = DbError();
        return IsBroken(rc) ? OpenResult::Broken : OpenResult::Failed;
    }
    sqlite3_extended_result_codes(db_, 1);
    // One process owns the queue; WAL with a full sync at each commit, so that a commit
    // survives a power cut.
    if (!Exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; "
              "PRAGMA synchronous=FULL;",
              error)) {
        rc = sqlite3_errcode(db_);
        return IsBroken(rc) ? OpenResult::Broken : OpenResult::Failed;
    }
    sqlite3_stmt* check = nullptr;
    if (!Prepare("PRAGMA quick_check", &check, error)) {
        return IsBroken(sqlite3_errcode(db_)) ? OpenResult::Broken : OpenResult::Failed;
    }
    rc = sqlite3_step(check);
    // Copied before the finalize, which ends the life of the column's text. The first row is
    // enough: a sound file gives the single row "ok".
    std::string verdict = rc == SQLITE_ROW && sqlite3_column_text(check, 0) != nullptr
                              ? (const char*)sqlite3_column_text(check, 0)
                              : std::string();
    sqlite3_finalize(check);
    if (rc != SQLITE_ROW) {
        *error = DbError();
        return IsBroken(rc) ? OpenResult::Broken : OpenResult::Failed;
    }
    if (verdict != "ok") {
        *error = "integrity check: " + verdict;
        return OpenResult::Broken;
    }
    // Stays -1 when it cannot be read, which counts as a foreign version. A new file has 0 and
    // gets its number below.
    int version = -1;
    sqlite3_stmt* pragma = nullptr;
    if (Prepare("PRAGMA user_version", &pragma, error) && sqlite3_step(pragma) == SQLITE_ROW) {
        version = sqlite3_column_int(pragma, 0);
    }
    sqlite3_finalize(pragma);
    if (version != 0 && version != kSchemaVersion) {
        *error = "not a queue of this version (" + std::to_string(version) + ")";
        return OpenResult::Broken;
    }
    // One transaction, so a crash leaves the file either without tables and version or with both.
    if (!Exec("BEGIN IMMEDIATE;"
              "CREATE TABLE IF NOT EXISTS record(id INTEGER PRIMARY KEY, network TEXT NOT NULL,"
              " point INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL,"
              " payload BLOB NOT NULL);"
              "CREATE TABLE IF NOT EXISTS network(name TEXT PRIMARY KEY,"
              " next_seq INTEGER NOT NULL);"
              "PRAGMA user_version=1; COMMIT;",
              error)) {
        rc = sqlite3_errcode(db_);
        return IsBroken(rc) ? OpenResult::Broken : OpenResult::Failed;
    }
    rc = LoadTotals(error);
    if (rc != SQLITE_OK) return IsBroken(rc) ? OpenResult::Broken : OpenResult::Failed;
    sqlite3_stmt* seqs = nullptr;
    if (!Prepare("SELECT name, next_seq FROM network", &seqs, error)) return OpenResult::Failed;
    while ((rc = sqlite3_step(seqs)) == SQLITE_ROW) {
        const char* name = (const char*)sqlite3_column_text(seqs, 0);
        nextSeq_[name != nullptr ? name : ""] = (uint64_t)sqlite3_column_int64(seqs, 1);
    }
    sqlite3_finalize(seqs);
    if (rc != SQLITE_DONE) {
        *error = DbError();
        return IsBroken(rc) ? OpenResult::Broken : OpenResult::Failed;
    }
    // Prepared only now because SQLite resolves table names at prepare time. The closing BEGIN
    // IMMEDIATE takes the write lock and opens the first batch, which Commit expects to find.
    if (!Prepare("INSERT INTO record(id, network, point, seq, time, payload)"
                 " VALUES(?, ?, ?, ?, ?, ?)",
                 &insert_, error) ||
        !Prepare("DELETE FROM record WHERE id = ?", &delete_, error) ||
        !Prepare("SELECT length(payload) + length(network) FROM record WHERE id = ?", &cost_,
                 error) ||
        !Prepare("SELECT id, network, point, seq, time, payload FROM record WHERE id > ?"
                 " ORDER BY id LIMIT ?",
                 &after_, error) ||
        !Prepare("SELECT id, network, length(payload) FROM record ORDER BY id LIMIT 64", &oldest_,
                 error) ||
        !Prepare("INSERT INTO network(name, next_seq) VALUES(?, ?)"
                 " ON CONFLICT(name) DO UPDATE SET next_seq = excluded.next_seq",
                 &seq_, error) ||
        !Exec("BEGIN IMMEDIATE", error)) {
        return OpenResult::Failed;
    }
    return OpenResult::Ok;
}

// The count, cost and last id of what the file holds. An SQLite result code.
int MqttDiskQueue::LoadTotals(std::string* error)
{
    sqlite3_stmt* totals = nullptr;
    if (!Prepare("SELECT count(*), coalesce(sum(length(payload) + length(network)), 0),"
                 " coalesce(max(id), 0) FROM record",
                 &totals, error)) {
        return sqlite3_errcode(db_);
    }
    int rc = sqlite3_step(totals);
    if (rc == SQLITE_ROW) {
        records_ = (uint64_t)sqlite3_column_int64(totals, 0);
        // 64 a record is the fixed share of RecordCost: 10 records with 1000 bytes of payloads and
        // names make 1640.
        bytes_ = (uint64_t)sqlite3_column_int64(totals, 1) + records_ * 64;
        // Does not go back while the queue is open: if a rollback loses ids 8 to 10 and the file
        // ends at 7, the next is still 11, so an id in flight cannot come to name another record.
        nextId_ = std::max(nextId_, (int64_t)sqlite3_column_int64(totals, 2) + 1);
        rc = SQLITE_OK;
    } else {
        *error = DbError();
    }
    sqlite3_finalize(totals);
    return rc;
}

bool MqttDiskQueue::Close(std::string* error)
{
    bool ok = db_ == nullptr || Commit(error);
    // Commit leaves a fresh, empty transaction open; this ends it, and its outcome does not change
    // the result.
    if (db_ != nullptr) Exec("COMMIT", error);
    CloseDb();
    return ok;
}

uint64_t MqttDiskQueue::NextSeq(const std::string& network)
{
    uint64_t& next = nextSeq_[network];
    // 0 marks a network not met before. The row holds the number to give next: the first call
    // returns 1 and stores 2, so a restart goes on with 2.
    if (next == 0) next = 1;
    uint64_t seq = next++;
    if (db_ != nullptr) {
        sqlite3_bind_text(seq_, 1, network.data(), (int)network.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(seq_, 2, (sqlite3_int64)next);
        sqlite3_step(seq_);
        sqlite3_reset(seq_);
        dirty_ = true;
    }
    return seq;
}

bool MqttDiskQueue::Add(QueuedRecord* record)
{
    record->id = nextId_++;
    int rc = SQLITE_MISUSE;
    if (db_ != nullptr) {
        sqlite3_bind_int64(insert_, 1, record->id);
        sqlite3_bind_text(insert_, 2, record->network.data(), (int)record->network.size(),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int(insert_, 3, record->point);
        sqlite3_bind_int64(insert_, 4, (sqlite3_int64)record->seq);
        sqlite3_bind_int64(insert_, 5, record->timeMs);
        sqlite3_bind_blob(insert_, 6, record->payload.data(), (int)record->payload.size(),
                          SQLITE_TRANSIENT);
        rc = sqlite3_step(insert_);
        sqlite3_reset(insert_);
    }
    if (rc != SQLITE_DONE) {
        CountDrop(record->network, record->payload.size());
        return false;
    }
    dirty_ = true;
    ++records_;
    bytes_ += RecordCost(*record);
    uncommitted_.push_back({record->network, record->payload.size()});
    if (bytes_ > limitBytes_) DropOldest(record->id);
    if (bytes_ > limitBytes_) {
        // Everything older is in flight: the new record is the one that cannot stay.
        Remove(record->id);
        // Counted right below, so a failed commit must not count it a second time; it is still the
        // last entry, as DropOldest leaves uncommitted_ alone.
        uncommitted_.pop_back();
        CountDrop(record->network, record->payload.size());
        return false;
    }
    return true;
}

// The oldest records that are not in flight go until the bound holds again; a page of 64
// at a time, O(64) per page.
void MqttDiskQueue::DropOldest(int64_t keep)
{
    // The query starts at the oldest row each time, so a page from which nothing could go would
    // come back unchanged; the loop ends there.
    bool progress = true;
    while (bytes_ > limitBytes_ && progress) {
        progress = false;
        std::vector<std::pair<int64_t, std::pair<std::string, uint64_t>>> page;
        while (sqlite3_step(oldest_) == SQLITE_ROW) {
            const char* name = (const char*)sqlite3_column_text(oldest_, 1);
            page.push_back(
                {sqlite3_column_int64(oldest_, 0),
                 {name != nullptr ? name : "", (uint64_t)sqlite3_column_int64(oldest_, 2)}});
        }
        sqlite3_reset(oldest_);
        for (const auto& row : page) {
            // With a limit of 1000, a total of 1150 and rows costing 100, two go: 1050, then 950.
            if (bytes_ <= limitBytes_) break;
            if (row.first == keep || pinned_.count(row.first) != 0) continue;
            Remove(row.first);
            CountDrop(row.second.first, row.second.second);
            progress = true;
        }
    }
}

// Serves both acknowledged and dropped records, so it counts no drop; callers that drop a record
// call CountDrop themselves.
void MqttDiskQueue::Remove(int64_t id)
{
    pinned_.erase(id);
    if (db_ == nullptr) return;
    // The size comes from the row itself, so that an unknown id changes nothing.
    sqlite3_bind_int64(cost_, 1, id);
    bool found = sqlite3_step(cost_) == SQLITE_ROW;
    uint64_t cost = found ? (uint64_t)sqlite3_column_int64(cost_, 0) + 64 : 0;
    sqlite3_reset(cost_);
    if (!found) return;
    sqlite3_bind_int64(delete_, 1, id);
    int rc = sqlite3_step(delete_);
    sqlite3_reset(delete_);
    // The totals move only once the row is gone. A payload of 200 under a name of 10 gives back
    // 274.
    if (rc != SQLITE_DONE) return;
    dirty_ = true;
    --records_;
    bytes_ -= cost;
}

// Reads through the writing connection, so records not yet committed are seen too. Passing the
// last id returned gives the next page.
std::vector<QueuedRecord> MqttDiskQueue::After(int64_t after, size_t n)
{
    std::vector<QueuedRecord> out;
    if (db_ == nullptr) return out;
    sqlite3_bind_int64(after_, 1, after);
    sqlite3_bind_int64(after_, 2, (sqlite3_int64)n);
    while (sqlite3_step(after_) == SQLITE_ROW) {
        QueuedRecord record;
        record.id = sqlite3_column_int64(after_, 0);
        const char* name = (const char*)sqlite3_column_text(after_, 1);
        record.network = name != nullptr ? name : "";
        record.point = sqlite3_column_int(after_, 2);
        record.seq = (uint64_t)sqlite3_column_int64(after_, 3);
        record.timeMs = sqlite3_column_int64(after_, 4);
        const void* blob = sqlite3_column_blob(after_, 5);
        int size = sqlite3_column_bytes(after_, 5);
        if (blob != nullptr && size > 0) record.payload.assign((const char*)blob, (size_t)size);
        out.push_back(record);
    }
    sqlite3_reset(after_);
    return out;
}

bool MqttDiskQueue::Commit(std::string* error)
{
    if (db_ == nullptr) return *error = "the queue is closed", false;
    if (!dirty_) return true;
    bool ok = Exec("COMMIT", error);
    if (!ok) {
        // The batch is gone with the failed transaction: what it added is counted.
        Exec("ROLLBACK", error);
        for (const auto& added : uncommitted_) CountDrop(added.first, added.second);
        std::string ignored;
        // Rows removed since the last commit are back as well. With 5 committed, 1 removed and 2
        // added, records_ falls from 6 to 5.
        LoadTotals(&ignored);
    } else {
        ++commits_;
    }
    uncommitted_.clear();
    dirty_ = false;
    std::string ignored;
    // Needed after a failure too: outside a transaction SQLite would commit and sync each write by
    // itself. Its reason is reported only when COMMIT went well.
    if (!Exec("BEGIN IMMEDIATE", ok ? error : &ignored)) ok = false;
    return ok;
}
