// The byte rings: 1024 bytes of storage holding at most 1023, checked against a model of
// the queue and of where each byte lands in storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Checks the byte ring functions, first with chosen cases at the edges of storage and then with
// 20000 random steps compared with a simple model. One byte of storage stays unused, so equal read
// and write positions mean empty and a full ring stays distinct from that. Two ways of adding
// differ in what they do when space is short: Transmit queues everything or nothing and traces the
// refusal, while AppendToRing silently keeps the part that fits. Tests usually place the start of
// the queue with MoveTo, fill the ring, run one operation and compare the content through Queued,
// which consumes nothing.
const char kNoSpace[] = "Can't transmit - no space";

// Exactly count bytes on the heap, so a read or write past them is caught.
std::vector<uint8_t> Pattern(int count, uint8_t seed)
{
    std::vector<uint8_t> bytes((size_t)count);
    // Values advance by 7 modulo 256. As 7 is odd, all 256 values occur before one repeats, so
    // shifted or swapped bytes show up. Seed 0x30 gives 0x30, 0x37, 0x3E and so on.
    for (int i = 0; i < count; ++i) bytes[(size_t)i] = (uint8_t)(seed + i * 7);
    return bytes;
}

// Gives each test a fresh ring and a silent driver at level 0. The host is cleared after
// initialisation, so the requests a test finds come from its own calls.
class RingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver.Initialise(0);
        host.Clear();
        InitRing(ring.get());
    }
    // Positions are expressed as offsets into storage, from 0 to 1023, because the ring itself
    // keeps pointers.
    int ReadIndex() const { return (int)(ring->readPtr - ring->storage); }
    int WriteIndex() const { return (int)(ring->writePtr - ring->storage); }
    // Leaves the ring empty with both positions at offset.
    void MoveTo(int offset)
    {
        // Appending and then taking the same number of bytes moves both positions forward
        // together. It assumes a ring just initialised, and 1023 is the largest offset that fits
        // in one append.
        std::vector<uint8_t> filler = Pattern(offset, 0xA0);
        // One byte more than is taken, for the zero that TakeFromRing writes behind the data.
        std::vector<uint8_t> sink((size_t)offset + 1);
        ASSERT_EQ(AppendToRing(ring.get(), filler.data(), offset), offset);
        ASSERT_EQ(TakeFromRing(ring.get(), sink.data(), offset), offset);
        ASSERT_EQ(ReadIndex(), offset % 1024);
    }
    std::vector<uint8_t> Queued() const
    {
        // The ring holds at most 1023 bytes, so 1024 is enough for any content. The buffer is then
        // cut to the number copied.
        std::vector<uint8_t> buffer(1024);
        int n = CopyRingToBuffer(ring.get(), buffer.data());
        buffer.resize((size_t)n);
        return buffer;
    }
    // Declared before the driver, which is constructed with it. Members are destroyed in reverse
    // order, so the host also outlives the driver.
    FakeHost host;
    Driver driver{host};
    std::unique_ptr<ByteRing> ring = std::make_unique<ByteRing>();
};

TEST_F(RingTest, InitRingClearsStorageAndPointsAtItsStart)
{
    // Fills the ring with junk first, because make_unique has already zeroed it and clearing could
    // not be told from doing nothing.
    std::memset(ring.get(), 0x5A, sizeof(ByteRing));
    InitRing(ring.get());
    EXPECT_EQ(ring->readPtr, ring->storage);
    EXPECT_EQ(ring->writePtr, ring->storage);
    // lastPtr points at the last usable byte, not one past it.
    EXPECT_EQ(ring->lastPtr, ring->storage + 1023);
    EXPECT_TRUE(std::all_of(ring->storage, ring->storage + 1024, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(GetRingCount(ring.get()), 0);
    EXPECT_TRUE(IsRingEmpty(ring.get()));
}

struct TransmitCase {
    const char* name;
    int offset;  // where the queue starts in storage
    int queued;
    int length;
    // Either the full length or 0, as Transmit never queues a part.
    int result;
};

// Free space is 1023 minus the bytes queued, so 1000 queued leaves 23. A queue of 500 starting at
// 900 wraps and ends before 376. The gap from 376 to 899 has 524 bytes, of which one must stay
// unused, so 523 fit.
const TransmitCase kTransmitCases[] = {
    {"EmptyRingAccepts1023", 0, 0, 1023, 1023},
    {"EmptyRingRefuses1024", 0, 0, 1024, 0},
    {"With1000QueuedAccepts23", 0, 1000, 23, 23},
    {"With1000QueuedRefuses24AsAWhole", 0, 1000, 24, 0},
    {"FullRingRefusesOne", 0, 1023, 1, 0},
    {"WrappedQueueAcceptsExactlyItsFreeSpace", 900, 500, 523, 523},
    {"WrappedQueueRefusesOneMore", 900, 500, 524, 0},
    {"StartingAtLastByteAcceptsAndWraps", 1023, 0, 1023, 1023},
};

class TransmitAllOrNothing : public RingTest, public ::testing::WithParamInterface<TransmitCase> {};

TEST_P(TransmitAllOrNothing, QueuesEveryByteOrNoneAndTracesARefusalAtLevelZero)
{
    const TransmitCase& c = GetParam();
    MoveTo(c.offset);
    std::vector<uint8_t> before = Pattern(c.queued, 0x11);
    ASSERT_EQ(AppendToRing(ring.get(), before.data(), c.queued), c.queued);
    ByteRing snapshot;
    // Copies the pointers as well as the storage. They still point into the original ring, so the
    // later comparison shows whether a refusal moved a position or changed a byte.
    std::memcpy(&snapshot, ring.get(), sizeof snapshot);
    host.Clear();

    std::vector<uint8_t> bytes = Pattern(c.length, 0x80);
    EXPECT_EQ(Transmit(ring.get(), bytes.data(), c.length), c.result);
    if (c.result == 0) {
        EXPECT_EQ(std::memcmp(&snapshot, ring.get(), sizeof snapshot), 0) << "ring changed";
        // A refusal is traced even at level 0, where the fixture has left the driver.
        ASSERT_THAT(host.requests, ElementsAre(TraceText(kNoSpace)));
        EXPECT_EQ(host.requests[0].source, "source/SerialDriver.cpp");
    } else {
        std::vector<uint8_t> expected = before;
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        EXPECT_EQ(Queued(), expected);
        EXPECT_THAT(host.requests, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TransmitAllOrNothing, ::testing::ValuesIn(kTransmitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTest, TransmitOfNothingReturnsZeroWithoutATraceEvenWhenFull)
{
    *driver.levelAddress = 4;
    std::vector<uint8_t> bytes = Pattern(1023, 1);
    uint8_t spare = 0;
    // A length of 0 also returns 0, the same value as a refusal. The return value alone does not
    // tell them apart, but no trace is sent here.
    EXPECT_EQ(Transmit(ring.get(), &spare, 0), 0);
    ASSERT_EQ(Transmit(ring.get(), bytes.data(), 1023), 1023);
    // Repeated on a full ring, where sending one byte would be refused and traced.
    EXPECT_EQ(Transmit(ring.get(), &spare, 0), 0);
    EXPECT_EQ(GetRingCount(ring.get()), 1023);
    EXPECT_THAT(host.requests, IsEmpty());
}

struct AppendCase {
    const char* name;
    int queued;
    int length;
    // How many of the bytes offered are stored, counted from the first.
    int kept;
};

// With 1000 bytes queued and 50 offered, the first 23 are kept and the other 27 are lost. The
// bytes already queued are not overwritten to make room.
const AppendCase kAppendCases[] = {
    {"EmptyRingKeepsTheFirst1023Of1024", 0, 1024, 1023},
    {"FullRingKeepsNone", 1023, 10, 0},
    {"KeepsWhatFitsAndDropsTheRest", 1000, 50, 23},
    {"NothingAppendsNothing", 5, 0, 0},
};

class AppendKeepsWhatFits : public RingTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendKeepsWhatFits, InOrderAndSilently)
{
    const AppendCase& c = GetParam();
    std::vector<uint8_t> before = Pattern(c.queued, 0x21);
    ASSERT_EQ(AppendToRing(ring.get(), before.data(), c.queued), c.queued);
    std::vector<uint8_t> bytes = Pattern(c.length, 0x90);
    EXPECT_EQ(AppendToRing(ring.get(), bytes.data(), c.length), c.kept);
    std::vector<uint8_t> expected = before;
    expected.insert(expected.end(), bytes.begin(), bytes.begin() + c.kept);
    EXPECT_EQ(Queued(), expected);
    // Dropped bytes leave no trace, so the return value is the caller's only sign of the loss.
    EXPECT_THAT(host.requests, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, AppendKeepsWhatFits, ::testing::ValuesIn(kAppendCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTest, AByteStoredAtLastPtrIsFollowedAtTheStartOfStorage)
{
    MoveTo(1023);
    // The queue starts at the last byte of storage, so these two bytes are split: one at 1023, the
    // next at 0. The write position ends up behind the read position, and the count must still
    // come out as 2.
    EXPECT_EQ(Transmit(ring.get(), (const uint8_t*)"AB", 2), 2);
    EXPECT_EQ(ring->storage[1023], 'A');
    EXPECT_EQ(ring->storage[0], 'B');
    EXPECT_EQ(WriteIndex(), 1);
    EXPECT_EQ(GetRingCount(ring.get()), 2);
    EXPECT_EQ(Queued(), (std::vector<uint8_t>{'A', 'B'}));
}

TEST_F(RingTest, TakesComeInChunksWithATerminatingZero)
{
    std::vector<uint8_t> bytes = Pattern(200, 0x30);
    ASSERT_EQ(AppendToRing(ring.get(), bytes.data(), 200), 200);
    // Room for a chunk of 127 bytes and its terminating zero.
    std::vector<uint8_t> chunk(128, 0xEE);
    EXPECT_EQ(TakeFromRing(ring.get(), chunk.data(), 127), 127);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 127, chunk.begin()));
    EXPECT_EQ(chunk[127], 0);
    EXPECT_EQ(GetRingCount(ring.get()), 73);

    std::fill(chunk.begin(), chunk.end(), 0xEE);
    // The limit is again 127, but only 200 - 127 = 73 bytes are left, so the take is short.
    EXPECT_EQ(TakeFromRing(ring.get(), chunk.data(), 127), 73);
    EXPECT_TRUE(std::equal(bytes.begin() + 127, bytes.end(), chunk.begin()));
    EXPECT_EQ(chunk[73], 0);
    // Exactly one zero is written. The rest of the destination keeps its old content.
    EXPECT_EQ(chunk[74], 0xEE);
    EXPECT_TRUE(IsRingEmpty(ring.get()));
}

TEST_F(RingTest, TakeFromAnEmptyRingLeavesTheDestinationUntouched)
{
    MoveTo(300);
    std::vector<uint8_t> chunk(128, 0xEE);
    // With nothing queued not even the terminating zero is written, so a caller must look at the
    // result before treating the destination as text.
    EXPECT_EQ(TakeFromRing(ring.get(), chunk.data(), 127), 0);
    EXPECT_TRUE(std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(ReadIndex(), 300);
}

TEST_F(RingTest, ATakeEndingAtLastPtrLeavesReadPtrAtTheStartAndTheRingEmpty)
{
    MoveTo(900);
    std::vector<uint8_t> bytes = Pattern(124, 0x40);
    ASSERT_EQ(AppendToRing(ring.get(), bytes.data(), 124), 124);
    // 900 + 124 = 1024, so the queue ends on the last byte of storage and the write position has
    // already returned to 0.
    ASSERT_EQ(WriteIndex(), 0);
    std::vector<uint8_t> chunk(128);
    EXPECT_EQ(TakeFromRing(ring.get(), chunk.data(), 127), 124);
    // The read position must wrap at once. If it stayed one past the last byte, it would differ
    // from the write position and the empty ring would seem to hold data.
    EXPECT_EQ(ring->readPtr, ring->storage);
    EXPECT_TRUE(IsRingEmpty(ring.get()));
    EXPECT_EQ(GetRingCount(ring.get()), 0);
}

TEST_F(RingTest, WrappedBytesAreCopiedAndTakenInQueueOrder)
{
    MoveTo(1000);
    std::vector<uint8_t> bytes = Pattern(100, 0x50);
    // From position 1000, 24 bytes fit before the end of storage and the other 76 continue at its
    // start.
    ASSERT_EQ(AppendToRing(ring.get(), bytes.data(), 100), 100);
    EXPECT_EQ(Queued(), bytes);
    EXPECT_EQ(GetRingCount(ring.get()), 100);  // copying consumes nothing
    std::vector<uint8_t> chunk(61);
    ASSERT_EQ(TakeFromRing(ring.get(), chunk.data(), 60), 60);  // crosses lastPtr
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 60, chunk.begin()));
    // The take used the 24 bytes at the end and 36 from the start.
    EXPECT_EQ(ReadIndex(), 36);
    EXPECT_EQ(Queued(), std::vector<uint8_t>(bytes.begin() + 60, bytes.end()));
}

TEST_F(RingTest, ResetEmptiesTheRingButKeepsTheStoredBytes)
{
    std::vector<uint8_t> bytes = Pattern(10, 0x61);
    ASSERT_EQ(Transmit(ring.get(), bytes.data(), 10), 10);
    ResetRing(ring.get());
    EXPECT_TRUE(IsRingEmpty(ring.get()));
    EXPECT_EQ(ring->readPtr, ring->storage);
    EXPECT_EQ(ring->writePtr, ring->storage);
    // Reset only moves the positions. The old bytes stay in storage but no longer count as queued,
    // as the copy below confirms.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), ring->storage));
    EXPECT_EQ(CopyRingToBuffer(ring.get(), std::vector<uint8_t>(1024).data()), 0);
}

// ---- Writing in place -------------------------------------------------------------------

struct ContiguousCase {
    const char* name;
    int offset;  // where the queue starts in storage
    int queued;
    // How many bytes may be written at writePtr in one piece, which can be less than the total
    // free space.
    int space;
};

// A queue of 100 starting at 500 ends at 600, so 1024 - 600 = 424 bytes can be written in one
// piece although 923 are free. An empty ring at the start offers 1023 and not 1024, because
// filling the last byte would make both positions equal and the ring would look empty.
const ContiguousCase kContiguousCases[] = {
    {"EmptyAtTheStartHasAllButOneByte", 0, 0, 1023},
    {"QueueFromTheStartLeavesTheRestButOne", 0, 1000, 23},
    {"FullRingHasNone", 0, 1023, 0},
    {"QueueInTheMiddleEndsTheSpaceAtLastPtr", 500, 100, 424},
    {"WrappedQueueLeavesTheGapBeforeItsFirstByte", 900, 500, 523},
    {"EmptyAtLastPtrHasOneByte", 1023, 0, 1},
};

class ContiguousSpace : public RingTest, public ::testing::WithParamInterface<ContiguousCase> {};

// The space ends where the free bytes stop being one piece, and what is written there
// and committed follows the queue.
TEST_P(ContiguousSpace, EndsWhereTheFreeBytesStopBeingOnePiece)
{
    const ContiguousCase& c = GetParam();
    MoveTo(c.offset);
    std::vector<uint8_t> before = Pattern(c.queued, 0x31);
    ASSERT_EQ(AppendToRing(ring.get(), before.data(), c.queued), c.queued);
    ASSERT_EQ(GetRingContiguousSpace(ring.get()), c.space);
    std::vector<uint8_t> bytes = Pattern(c.space, 0x72);
    // The bytes go straight into storage and are not part of the queue until CommitToRing moves
    // the write position over them.
    std::copy(bytes.begin(), bytes.end(), ring->writePtr);
    CommitToRing(ring.get(), c.space);
    std::vector<uint8_t> expected = before;
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(Queued(), expected);
    // The modulo covers space that runs to the end of storage: 500 + 100 + 424 = 1024 gives
    // position 0.
    EXPECT_EQ(WriteIndex(), (c.offset + c.queued + c.space) % 1024);
    EXPECT_THAT(host.requests, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, ContiguousSpace, ::testing::ValuesIn(kContiguousCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The ring against a model, over a long random sequence of every operation ----------

struct RingModel {
    std::deque<uint8_t> queue;
    // Starts zeroed, as InitRing leaves the real storage, since the two arrays are compared in
    // full after each step.
    uint8_t storage[1024] = {};
    int read = 0;
    int write = 0;

    int Free() const { return 1023 - (int)queue.size(); }
    void Store(uint8_t b)
    {
        storage[write] = b;
        write = write == 1023 ? 0 : write + 1;
        queue.push_back(b);
    }
    // The caller must not ask for more than is queued. Taken bytes stay in the storage array, just
    // as they do in the ring.
    void Take(int n)
    {
        for (int i = 0; i < n; ++i) queue.pop_front();
        read = (read + n) % 1024;
    }
};

// Counts how often the random sequence reaches each edge case, so that a run which misses one
// fails and does not pass unnoticed.
struct Coverage {
    int refusals = 0, fullRing = 0, exactFits = 0, writeWraps = 0, splitCopies = 0, splitTakes = 0,
        takesEndingAtLast = 0, emptyTakes = 0, partialAppends = 0, inPlaceWraps = 0, spaceSplit = 0;
};

class RingAgainstModel : public RingTest {
protected:
    void ExpectSameAsModel(int step)
    {
        ASSERT_EQ(GetRingCount(ring.get()), (int)model.queue.size()) << "step " << step;
        ASSERT_EQ(IsRingEmpty(ring.get()), model.queue.empty()) << "step " << step;
        ASSERT_EQ(ReadIndex(), model.read) << "step " << step;
        ASSERT_EQ(WriteIndex(), model.write) << "step " << step;
        ASSERT_EQ(ring->lastPtr, ring->storage + 1023) << "step " << step;
        // All 1024 bytes are compared, including those no longer queued, so a stray write outside
        // the queue is found at the step that made it.
        ASSERT_EQ(std::memcmp(ring->storage, model.storage, 1024), 0) << "step " << step;
    }
    // A length near the boundaries more often than chance would give.
    int PickLength(int freeSpace)
    {
        // Half the draws fall on the free space or one byte either side of it. Case 3 can exceed
        // the whole capacity, and the two values left over give lengths from 1 to 200. On a full
        // ring the first three cases give 0, 1 and 0.
        switch (random() % 6) {
        case 0: return freeSpace;
        case 1: return freeSpace + 1;
        case 2: return std::max(freeSpace - 1, 0);
        case 3: return (int)(random() % 1100);
        default: return 1 + (int)(random() % 200);
        }
    }
    RingModel model;
    // The seed is fixed and this generator's output is set by the C++ standard, so a failing step
    // number can be reproduced.
    std::mt19937 random{20240611u};
    Coverage seen;
};

TEST_F(RingAgainstModel, EveryOperationAgreesOverALongRandomSequence)
{
    const int kSteps = 20000;
    for (int step = 0; step < kSteps; ++step) {
        // Cleared at each step, so the request check at the end of the loop covers this step
        // alone.
        host.Clear();
        int freeSpace = model.Free();
        // Out of 100 values, 25 choose Transmit, 25 AppendToRing, 10 writing in place, 27 a take,
        // 12 a copy and 1 a reset. A reset empties the ring, so frequent ones would keep it from
        // filling up.
        int op = (int)(random() % 100);
        bool refused = false;
        if (op < 25) {
            int length = PickLength(freeSpace);
            std::vector<uint8_t> bytes = Pattern(length, (uint8_t)step);
            int result = Transmit(ring.get(), bytes.data(), length);
            // Length 0 is left out, because sending nothing is not a refusal even when no space is
            // left.
            if (length != 0 && length > freeSpace) {
                ASSERT_EQ(result, 0) << "step " << step;
                refused = true;
                ++seen.refusals;
            } else {
                ASSERT_EQ(result, length) << "step " << step;
                int before = model.write;
                for (uint8_t b : bytes) model.Store(b);
                // At most 1023 bytes are added, so the write position can end at or below its old
                // value only by wrapping: from 1000, 30 bytes lead to 6. Stopping exactly at the
                // end of storage counts too, as the position becomes 0.
                if (length > 0 && model.write <= before) ++seen.writeWraps;
                if (length > 0 && length == freeSpace) ++seen.exactFits;
            }
        } else if (op < 50) {
            int length = PickLength(freeSpace);
            std::vector<uint8_t> bytes = Pattern(length, (uint8_t)(step * 3));
            int kept = std::min(length, freeSpace);
            ASSERT_EQ(AppendToRing(ring.get(), bytes.data(), length), kept) << "step " << step;
            int before = model.write;
            for (int i = 0; i < kept; ++i) model.Store(bytes[(size_t)i]);
            if (kept > 0 && model.write <= before) ++seen.writeWraps;
            if (kept < length) ++seen.partialAppends;
        } else if (op < 60) {
            // Written in place: never over a queued byte, and committed in queue order.
            int space = GetRingContiguousSpace(ring.get());
            // Two limits apply: the free bytes in total, and the distance from the write position
            // to the end of storage.
            ASSERT_EQ(space, std::min(freeSpace, 1024 - model.write)) << "step " << step;
            if (space < freeSpace) ++seen.spaceSplit;
            // A third of the time the whole piece is used. Otherwise the length lies between 0 and
            // space, and the added 1 keeps the divisor from being 0 on a full ring.
            int length = random() % 3 == 0 ? space : (int)(random() % (space + 1));
            std::vector<uint8_t> bytes = Pattern(length, (uint8_t)(step * 5));
            std::copy(bytes.begin(), bytes.end(), ring->writePtr);
            CommitToRing(ring.get(), length);
            int before = model.write;
            for (uint8_t b : bytes) model.Store(b);
            if (length > 0 && model.write <= before) ++seen.inPlaceWraps;
        } else if (op < 87) {
            // The number of bytes from the read position to the end of storage, which decides
            // below whether a take crosses the end or stops exactly on it.
            int toEnd = 1024 - model.read;
            int maxCount;
            switch (random() % 5) {
            case 0: maxCount = 127; break;
            case 1: maxCount = toEnd; break;
            case 2: maxCount = (int)model.queue.size(); break;
            case 3: maxCount = 1023; break;
            default: maxCount = (int)(random() % 300); break;
            }
            // One byte beyond the limit for the terminating zero, so even a limit of 0 gives the
            // take a place to write.
            std::vector<uint8_t> destination((size_t)maxCount + 1, 0xEE);
            int result = TakeFromRing(ring.get(), destination.data(), maxCount);
            if (model.queue.empty()) {
                ASSERT_EQ(result, 0) << "step " << step;
                ASSERT_TRUE(std::all_of(destination.begin(), destination.end(),
                                        [](uint8_t b) { return b == 0xEE; }))
                    << "step " << step;
                ++seen.emptyTakes;
            } else {
                int n = std::min((int)model.queue.size(), maxCount);
                ASSERT_EQ(result, n) << "step " << step;
                ASSERT_TRUE(
                    std::equal(model.queue.begin(), model.queue.begin() + n, destination.begin()))
                    << "step " << step;
                // This also holds for n = 0: when bytes are queued but the limit is 0, the zero
                // goes to the first byte. Only an empty ring leaves the destination untouched.
                ASSERT_EQ(destination[(size_t)n], 0) << "step " << step;
                if (n > toEnd) ++seen.splitTakes;
                if (n > 0 && n == toEnd) ++seen.takesEndingAtLast;
                model.Take(n);
            }
        } else if (op < 99) {
            std::vector<uint8_t> buffer(1024, 0xEE);
            int count = (int)model.queue.size();
            ASSERT_EQ(CopyRingToBuffer(ring.get(), buffer.data()), count) << "step " << step;
            ASSERT_TRUE(std::equal(model.queue.begin(), model.queue.end(), buffer.begin()))
                << "step " << step;
            // Unlike a take, a copy adds no terminating zero, so everything past the count must
            // keep its fill.
            ASSERT_TRUE(std::all_of(buffer.begin() + count, buffer.end(),
                                    [](uint8_t b) { return b == 0xEE; }))
                << "step " << step;
            if (count > 1024 - model.read) ++seen.splitCopies;
        } else {
            ResetRing(ring.get());
            // The model's storage array is left as it is, because ResetRing does not clear the
            // stored bytes either.
            model.queue.clear();
            model.read = model.write = 0;
        }
        if (model.queue.size() == 1023) ++seen.fullRing;
        // A refused Transmit sends exactly one trace, and every other operation must stay silent.
        ASSERT_EQ(host.requests.size(), refused ? 1u : 0u) << "step " << step;
        if (refused) {
            ASSERT_EQ(host.requests[0].message, kNoSpace) << "step " << step;
        }
        ExpectSameAsModel(step);
    }
    // The sequence must actually have reached every edge it is meant to exercise.
    EXPECT_GT(seen.refusals, 100);
    EXPECT_GT(seen.fullRing, 100);
    EXPECT_GT(seen.exactFits, 100);
    EXPECT_GT(seen.writeWraps, 100);
    EXPECT_GT(seen.splitCopies, 100);
    EXPECT_GT(seen.splitTakes, 100);
    EXPECT_GT(seen.takesEndingAtLast, 100);
    EXPECT_GT(seen.emptyTakes, 100);
    EXPECT_GT(seen.partialAppends, 100);
    EXPECT_GT(seen.inPlaceWraps, 50);
    EXPECT_GT(seen.spaceSplit, 100);
}

}  // namespace
