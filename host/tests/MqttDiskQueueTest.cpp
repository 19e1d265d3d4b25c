// The queue on disk against the memory queue as its model: the same contents, bound and
// drops after any mix of adds, acknowledgements and commits; a crash (the object dropped
// without Close) keeps exactly what was committed; the sequence numbers go on from where
// the last commit left them; a file that is not a queue is moved aside and a new one
// started; a second process cannot share the queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "MqttDiskQueue.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Runs the record stores through adds, removals, pins, commits and reopens and compares what they
// hold. The helpers take a RecordStore, so the same code fills and reads both the memory store and
// the disk queue. A record gets its sequence number from NextSeq before Add, and its id from Add;
// Pin and Remove then go by that id. TempDir gives each disk test a directory of its own and
// deletes it at the end, so it has to be declared before the queue, which is then destroyed first.
class TempDir {
public:
    TempDir()
    {
        // In memory where there is a tmpfs: the commits' syncs cost nothing there.
        char pattern[] = "/dev/shm/mqtt-disk-queue.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the patterns are writable arrays and not
        // pointers to literals.
        char fallback[] = "/tmp/mqtt-disk-queue.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            path_ = mkdtemp(fallback);
            return;
        }
        path_ = pattern;
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::unique_ptr<MqttDiskQueue> OpenQueue(const std::string& dir, uint64_t limit,
                                         std::string* note = nullptr)
{
    auto queue = std::make_unique<MqttDiskQueue>();
    std::string error, ignored;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller still gets the queue, unopened.
    EXPECT_TRUE(queue->Open(dir, limit, note != nullptr ? note : &ignored, &error)) << error;
    return queue;
}

// Takes a sequence number from the store even if the record is never added. The time is derived
// from that number (3 gives 1700000000003), so records made alike in two stores compare equal.
QueuedRecord Make(RecordStore& store, const std::string& network, const std::string& payload)
{
    QueuedRecord record;
    record.network = network;
    record.point = 1;
    record.seq = store.NextSeq(network);
    record.timeMs = 1700000000000 + (int64_t)record.seq;
    record.payload = payload;
    return record;
}

using Row = std::tuple<std::string, uint64_t, int64_t, std::string>;
// Leaves out the ids, which two stores may give differently. Ids start above 0 here and the count
// is far beyond any test's, so this reads the whole store, oldest first.
std::vector<Row> Rows(RecordStore& store)
{
    std::vector<Row> rows;
    for (const QueuedRecord& r : store.After(0, 1u << 30)) {
        rows.emplace_back(r.network, r.seq, r.timeMs, r.payload);
    }
    return rows;
}

std::vector<std::string> Payloads(RecordStore& store)
{
    std::vector<std::string> out;
    for (const QueuedRecord& r : store.After(0, 1u << 30)) out.push_back(r.payload);
    return out;
}

TEST(MemoryRecordStore, DropsTheOldestWhenFullButNeverOneInFlight)
{
    MemoryRecordStore store(3, 1u << 20);
    std::vector<int64_t> ids;
    for (const char* payload : {"1", "2", "3"}) {
        QueuedRecord r = Make(store, "a", payload);
        ASSERT_TRUE(store.Add(&r));
        ids.push_back(r.id);
    }
    // "1" is the oldest but now in flight, so the add below has to drop "2" instead.
    store.Pin(ids[0]);
    QueuedRecord four = Make(store, "b", "four");
    ASSERT_TRUE(store.Add(&four));
    EXPECT_THAT(Payloads(store), ElementsAre("1", "3", "four"));
    // The drop is charged to "a", whose record was lost, and not to "b", whose record pushed it
    // out. The byte count is the payload's alone, 1 for "2".
    EXPECT_EQ(store.drops().at("a").records, 1u);
    EXPECT_EQ(store.drops().at("a").bytes, 1u);
    // The broker takes "1": it leaves, and the order of the rest holds.
    store.Remove(ids[0]);
    // Removing the same id twice must change nothing: the counts below still show two records.
    store.Remove(ids[0]);
    EXPECT_THAT(Payloads(store), ElementsAre("3", "four"));
    EXPECT_EQ(store.records(), 2u);
    // The cost of a new record with the same network and payload stands in for the stored one's;
    // the extra sequence number this uses does not matter here.
    EXPECT_EQ(store.bytes(), RecordCost(Make(store, "a", "3")) + RecordCost(four));
}

TEST(MemoryRecordStore, ANewRecordThatCannotFitIsCountedAgainstItsNetwork)
{
    MemoryRecordStore store(1, 1u << 20);
    QueuedRecord first = Make(store, "a", "x");
    ASSERT_TRUE(store.Add(&first));
    store.Pin(first.id);
    QueuedRecord second = Make(store, "b", "yy");
    // The only place is taken by a pinned record, so nothing can make room: the new record is
    // refused and counted as a drop of "b", with its 2 payload bytes.
    EXPECT_FALSE(store.Add(&second));
    EXPECT_THAT(Payloads(store), ElementsAre("x"));
    EXPECT_EQ(store.drops().at("b").records, 1u);
    EXPECT_EQ(store.drops().at("b").bytes, 2u);
}

// Random adds, acknowledgements, commits, crashes and clean reopens; after each step the
// disk queue holds what the model holds (a crash takes the model back to its last commit).
TEST(MqttDiskQueue, MatchesTheMemoryModelThroughCrashesAndReopens)
{
    TempDir dir;
    const uint64_t limit = 40 * 1024;
    std::mt19937 random(23);
    auto disk = OpenQueue(dir.path(), limit);
    // The record bound is out of reach, so only the byte limit works, as in the disk queue, and
    // both must drop the same records.
    MemoryRecordStore model(1u << 30, limit);
    // A full copy of the model, sequence numbers included, standing for what the disk holds after
    // its last commit.
    MemoryRecordStore committed = model;
    const std::vector<std::string> networks = {"north", "south", "line-3"};
    for (int step = 0; step < 800; ++step) {
        int what = (int)(random() % 100);
        // Of 100 steps about 60 add, 25 remove, 10 commit, 3 crash and 2 close cleanly. Adds
        // outnumber removals so that the store fills up.
        if (what < 60) {
            const std::string& network = networks[random() % networks.size()];
            std::string payload(1 + random() % 900, (char)('a' + random() % 26));
            QueuedRecord onDisk = Make(*disk, network, payload);
            QueuedRecord inModel = Make(model, network, payload);
            ASSERT_EQ(onDisk.seq, inModel.seq);
            EXPECT_EQ(disk->Add(&onDisk), model.Add(&inModel));
        } else if (what < 85) {
            std::vector<QueuedRecord> a = disk->After(0, 1u << 30);
            std::vector<QueuedRecord> b = model.After(0, 1u << 30);
            ASSERT_EQ(a.size(), b.size());
            if (a.empty()) continue;
            size_t k = random() % a.size();
            // Each store is given its own id for the record at the same position, as the ids need
            // not agree.
            disk->Remove(a[k].id);
            model.Remove(b[k].id);
        } else if (what < 95) {
            std::string error;
            ASSERT_TRUE(disk->Commit(&error)) << error;
            committed = model;
        } else if (what < 98) {
            disk.reset();  // a crash: no Close
            disk = OpenQueue(dir.path(), limit);
            // This also takes the model's sequence numbers back, without which the next add would
            // fail the comparison of numbers.
            model = committed;
        } else {
            std::string error;
            ASSERT_TRUE(disk->Close(&error)) << error;
            // A clean Close keeps uncommitted changes too, so the model becomes the new committed
            // state.
            committed = model;
            // The new queue opens before the assignment destroys the old one, so this also needs
            // Close to have let go of the file.
            disk = OpenQueue(dir.path(), limit);
        }
        ASSERT_EQ(Rows(*disk), Rows(model)) << "step " << step;
        ASSERT_EQ(disk->records(), model.records());
        ASSERT_EQ(disk->bytes(), model.bytes());
        ASSERT_LE(disk->bytes(), limit);
    }
    EXPECT_GT(model.dropped(), 0u);  // the bound was reached on the way
}

TEST(MqttDiskQueue, SequenceNumbersGoOnAfterARestartAndACrashRepeatsNoneCommitted)
{
    TempDir dir;
    {
        // The inner scope drops this queue without Close before the next one opens. No record is
        // added, so the numbers must be stored by the commit on their own account.
        auto queue = OpenQueue(dir.path(), 1u << 20);
        EXPECT_EQ(queue->NextSeq("a"), 1u);
        EXPECT_EQ(queue->NextSeq("a"), 2u);
        EXPECT_EQ(queue->NextSeq("b"), 1u);
        std::string error;
        ASSERT_TRUE(queue->Commit(&error)) << error;
        EXPECT_EQ(queue->NextSeq("a"), 3u);  // not committed: a crash follows
    }
    auto queue = OpenQueue(dir.path(), 1u << 20);
    // The 3 handed out after the commit was lost in the crash and is given again, while 1 and 2
    // are not.
    EXPECT_EQ(queue->NextSeq("a"), 3u);
    EXPECT_EQ(queue->NextSeq("b"), 2u);
    EXPECT_EQ(queue->NextSeq("c"), 1u);
}

TEST(MqttDiskQueue, InFlightRecordsAreNotDroppedAndRecordsAreReadInPages)
{
    TempDir dir;
    // Room for exactly three records: each costs 64 plus one byte of network and one of payload,
    // so the limit is 198 and a fourth needs one dropped.
    auto queue = OpenQueue(dir.path(), 3 * (64 + 1 + 1));
    std::vector<int64_t> ids;
    for (const char* payload : {"1", "2", "3"}) {
        QueuedRecord r = Make(*queue, "a", payload);
        ASSERT_TRUE(queue->Add(&r));
        ids.push_back(r.id);
    }
    queue->Pin(ids[0]);
    QueuedRecord four = Make(*queue, "a", "4");
    ASSERT_TRUE(queue->Add(&four));
    EXPECT_THAT(Payloads(*queue), ElementsAre("1", "3", "4"));
    // The first argument is an id to start after and the second a count. "2" was dropped, so the
    // record after "1" is "3".
    std::vector<QueuedRecord> page = queue->After(ids[0], 1);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].payload, "3");
    EXPECT_EQ(queue->drops().at("a").records, 1u);
}

TEST(MqttDiskQueue, AFileThatIsNotAQueueIsMovedAsideAndANewOneStarted)
{
    TempDir dir;
    // The temporary stream is closed at the end of the statement, so the 5000 bytes are in the
    // file before the queue opens it.
    std::ofstream(dir.path() + "/mqtt-queue.sqlite3") << std::string(5000, 'x');
    std::string note;
    auto queue = OpenQueue(dir.path(), 1u << 20, &note);
    EXPECT_THAT(note, HasSubstr("moved aside to " + dir.path() + "/mqtt-queue.sqlite3.broken-"));
    EXPECT_THAT(Rows(*queue), IsEmpty());
    QueuedRecord r = Make(*queue, "a", "after");
    EXPECT_TRUE(queue->Add(&r));
    // The old file is kept where the note says.
    size_t at = note.find("moved aside to ");
    ASSERT_NE(at, std::string::npos);
    // "moved aside to " is 15 characters long; the path starts after it and runs up to ", a new".
    // A change in the note's wording has to be followed here.
    std::string aside = note.substr(at + 15, note.find(", a new") - at - 15);
    EXPECT_EQ(access(aside.c_str(), F_OK), 0) << aside;
}

TEST(MqttDiskQueue, RefusesAPathThatIsNotADirectoryAndASecondUser)
{
    TempDir dir;
    std::ofstream(dir.path() + "/file") << "x";
    MqttDiskQueue notDir;
    std::string note, error;
    EXPECT_FALSE(notDir.Open(dir.path() + "/file", 1u << 20, &note, &error));
    EXPECT_THAT(error, HasSubstr("not a directory"));
    // Must stay open while the second one tries: the lock is held between two queue objects even
    // within one process.
    auto first = OpenQueue(dir.path(), 1u << 20);
    MqttDiskQueue second;
    EXPECT_FALSE(second.Open(dir.path(), 1u << 20, &note, &error));
    EXPECT_THAT(error, HasSubstr("locked"));
}

}  // namespace
