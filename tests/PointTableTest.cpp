// The point table: adds and refreshes, removals that keep their slot, lookups by
// identifier (0 included) and the limit of 1000 entries.
#include <map>
#include <random>

#include "LineFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Runs at level 3, where an append traces its index. Several tests use this as a probe: they add
// one more point, and the traced index shows how many entries were in use. Tests that look at
// stored fields read the network's arrays directly.
class PointTableTest : public LineFixture {
protected:
    void SetUp() override { Start(3); }
    const PointEntry& Entry(int index) const { return net->points[index]; }
    // Command 50 or 51 with a count the Driver helpers cannot express.
    int32_t WithCount(uint32_t command, int32_t count)
    {
        // The list has no room for entries behind the count, so this helper is fit for counts of 0
        // or less only. A positive count would send the driver past the end of the block.
        Block list(8);
        std::memcpy(list.data(), &count, sizeof count);
        Block block(8);
        block.as<CommandBlock>()->network = net;
        block.as<CommandBlock>()->argument = list.data();
        return driver.Call(command, block.data(), block.size());
    }
};

TEST_F(PointTableTest, FirstPointGetsIndexZeroAndIsTracedAtLevelThreeOnly)
{
    Level(2);
    // At level 2 the append happens without a trace, which the index 1 of the next point confirms.
    driver.AddPoints(net, {Point{41}});
    EXPECT_THAT(host.requests, IsEmpty());
    Level(3);
    driver.AddPoints(net, {Point{42}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 1 identifier = 42"));
    EXPECT_EQ(FindPointInList(net, 41), 0);
    EXPECT_EQ(FindPointInList(net, 42), 1);
}

TEST_F(PointTableTest, EntryTakesTypeAndKindEachIntoItsOwnField)
{
    // Kind and type sit next to each other in Point and are both plain numbers, so the test checks
    // each field by itself to catch a swap.
    driver.AddPoints(net, {Point{5, SD_KIND_LINE_DATA, SD_TYPE_STRING}});
    EXPECT_EQ(Entry(0).pointId, 5);
    EXPECT_EQ(Entry(0).dataType, SD_TYPE_STRING);
    EXPECT_EQ(Entry(0).pointKind, SD_KIND_LINE_DATA);
}

TEST_F(PointTableTest, SameIdentifierTwiceInOneListAppendsOnceThenRefreshes)
{
    // Type and kind both differ between the two, so the checks at the end show that the second
    // entry overwrote the first one's fields in the same slot.
    driver.AddPoints(net, {Point{5, 40, SD_TYPE_STRING}, Point{5, 7, SD_TYPE_INTEGER}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 0 identifier = 5"));
    host.Clear();
    driver.AddPoints(net, {Point{6}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 1 identifier = 6"))
        << "one entry in use";
    EXPECT_EQ(Entry(0).dataType, SD_TYPE_INTEGER);
    EXPECT_EQ(Entry(0).pointKind, 7);
}

TEST_F(PointTableTest, RefreshKeepsTheValueTheHostLastWrote)
{
    driver.AddPoints(net, {Point{5, 41, SD_TYPE_STRING}});
    PointValue written = StringValue(5, "kept");
    // A mark outside the text: it shows that the whole record was kept and later copied into the
    // report, not just the string.
    written.reserved = 0x5A5A;
    driver.Write(net, written);
    host.Clear();
    driver.AddPoints(net, {Point{5, 42, SD_TYPE_STRING}});
    EXPECT_THAT(host.requests, IsEmpty()) << "a refresh is not traced";
    EXPECT_EQ(Entry(0).pointKind, 42);
    // Compares the complete record, so a refresh that touched any part of the value would fail
    // here.
    EXPECT_EQ(std::memcmp(&net->values[0], &written, sizeof written), 0);
    // The host sees the kept value in the words a report copies from it.
    driver.Read(net, {Point{5, 42, SD_TYPE_STRING}});
    ASSERT_EQ(host.ReportedRecords().size(), 1u);
    EXPECT_EQ(host.ReportedRecords()[0].reserved, 0x5A5A);
}

TEST_F(PointTableTest, RemovedPointIsNotFoundAndComesBackAsANewEntry)
{
    driver.AddPoints(net, {Point{1}, Point{2}, Point{3}});
    driver.Write(net, StringValue(2, "before removal"));
    host.Clear();
    EXPECT_EQ(driver.RemovePoints(net, {2}), 0);
    EXPECT_THAT(host.requests, IsEmpty());
    EXPECT_EQ(FindPointInList(net, 2), -1);
    // A removal leaves a gap instead of closing up: point 3 stays at index 2, and its value stays
    // at the same index of the values array.
    EXPECT_EQ(FindPointInList(net, 3), 2) << "entries never move";
    EXPECT_EQ(TextOf(net->values[1]), "before removal") << "the slot keeps its value";

    // A write to the removed identifier finds no entry, so neither the old slot's value nor the
    // flag may change.
    PointValue lost = StringValue(2, "lost");
    driver.Write(net, lost);
    EXPECT_EQ(net->newDataToSend, 1) << "from the write before the removal";
    EXPECT_EQ(TextOf(net->values[1]), "before removal");

    host.Clear();
    driver.AddPoints(net, {Point{2}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 3 identifier = 2"))
        << "the removal kept the count of entries in use";
    // The returning point takes a fresh slot at index 3, and slot 1 is not used again for it.
    EXPECT_EQ(FindPointInList(net, 2), 3);
    PointValue zero;
    // The new slot has to start with an all-zero value; neither "before removal" nor "lost" may
    // turn up in it.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&net->values[3], &zero, sizeof zero), 0);
}

TEST_F(PointTableTest, RemovingTwiceOrAnUnknownIdentifierChangesNothing)
{
    driver.AddPoints(net, {Point{1}, Point{2}});
    driver.RemovePoints(net, {1});
    // Copies three entries, the two in use and the next unused one, so a stray write just behind
    // the used part would show as well.
    std::vector<uint8_t> before((uint8_t*)net->points, (uint8_t*)(net->points + 3));
    host.Clear();
    // A point already removed, one that was never added and a negative identifier.
    driver.RemovePoints(net, {1, 99, -4});
    EXPECT_THAT(host.requests, IsEmpty());
    EXPECT_EQ(std::vector<uint8_t>((uint8_t*)net->points, (uint8_t*)(net->points + 3)), before);
    EXPECT_EQ(FindPointInList(net, 2), 1);
    driver.AddPoints(net, {Point{3}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 2 identifier = 3"))
        << "still two entries in use";
}

TEST_F(PointTableTest, IdentifierZeroFindsTheFirstRemovedEntry)
{
    EXPECT_EQ(FindPointInList(net, 0), -1) << "an empty table";
    driver.AddPoints(net, {Point{1}, Point{2}, Point{3}});
    driver.Write(net, StringValue(2, "old value"));
    // The higher index is removed first. Looking up 0 still gives index 1, so the search goes by
    // position in the table and not by the order of removal.
    driver.RemovePoints(net, {3, 2});
    EXPECT_EQ(FindPointInList(net, 0), 1);

    host.Clear();
    // A removed entry is found under identifier 0, so this add refreshes the slot of the former
    // point 2: type and kind are new, and the old value remains.
    driver.AddPoints(net, {Point{0, 9, SD_TYPE_INTEGER}});
    EXPECT_THAT(host.requests, IsEmpty()) << "a refresh, not an add";
    EXPECT_EQ(Entry(1).dataType, SD_TYPE_INTEGER);
    EXPECT_EQ(Entry(1).pointKind, 9);
    EXPECT_EQ(TextOf(net->values[1]), "old value");
    driver.AddPoints(net, {Point{4}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 3 identifier = 4"))
        << "still three entries in use";
}

TEST_F(PointTableTest, IdentifierZeroInATableWithoutRemovalsAppendsAnEntryTheIdleReportSkips)
{
    driver.AddPoints(net, {Point{0}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 0 identifier = 0"));
    // Level 4 is where the "Elapsed time" lines would appear, so their absence shows that the idle
    // check passed the entry over and did not merely find nothing to report.
    Level(4);
    host.Clear();
    Tick(1000);  // long past the idle timeout: the report is due
    std::vector<std::string> idle;
    for (const std::string& trace : host.Traces()) {
        if (trace.rfind("Elapsed time", 0) == 0) idle.push_back(trace);
    }
    EXPECT_THAT(idle, IsEmpty());
    EXPECT_THAT(host.Of(SD_REQ_VALUE_REPORT), IsEmpty());
    host.Clear();
    driver.AddPoints(net, {Point{1}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 1 identifier = 1"))
        << "one entry in use";
}

TEST_F(PointTableTest, EmptyOrNegativeCountsChangeNothing)
{
    driver.AddPoints(net, {Point{1}});
    host.Clear();
    // INT32_MIN is included because negating it overflows, and because as an unsigned number it
    // would be a huge count.
    for (int32_t count : {0, -1, INT32_MIN}) {
        EXPECT_EQ(WithCount(SD_CMD_ADD_POINTS, count), 0);
        EXPECT_EQ(WithCount(SD_CMD_REMOVE_POINTS, count), 0);
    }
    EXPECT_THAT(host.requests, IsEmpty());
    EXPECT_EQ(FindPointInList(net, 1), 0);
    driver.AddPoints(net, {Point{2}});
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 1 identifier = 2"))
        << "one entry in use";
}

class FullTable : public PointTableTest {
protected:
    void SetUp() override
    {
        // Starts at level 0, so filling the table leaves no thousand append traces, and the
        // refusal texts seen later are known not to depend on the level.
        Start(0);
        std::vector<Point> points;
        // Identifiers run from 1, so point n sits at index n - 1, which is why the refresh test
        // looks for point 500 at index 499.
        for (int32_t id = 1; id <= SD_MAX_POINTS; ++id) points.push_back(Point{id});
        driver.AddPoints(net, points);
        ASSERT_EQ(net->pointCount, SD_MAX_POINTS);
        host.Clear();
    }
};

TEST_F(FullTable, NewPointIsRefusedWithATraceAtEveryLevel)
{
    // Keeps the bytes of the last slot, the one a refused add would hit if it wrote at the limit.
    std::vector<uint8_t> last((uint8_t*)&net->points[999], (uint8_t*)&net->points[1000]);
    driver.AddPoints(net, {Point{1001}});
    ASSERT_THAT(host.requests,
                ElementsAre(TraceText("Point table is full. Point 1001 is not added")));
    EXPECT_EQ(host.requests[0].source, SD_DRIVER_SOURCE);
    EXPECT_EQ(net->pointCount, SD_MAX_POINTS);
    EXPECT_EQ(FindPointInList(net, 1001), -1);
    EXPECT_EQ(std::vector<uint8_t>((uint8_t*)&net->points[999], (uint8_t*)&net->points[1000]),
              last);
}

TEST_F(FullTable, KnownPointIsStillRefreshed)
{
    // The limit concerns appends alone, so a known identifier is looked up and refreshed as in a
    // table with room.
    driver.AddPoints(net, {Point{500, 12, SD_TYPE_REAL}});
    EXPECT_THAT(host.requests, IsEmpty());
    EXPECT_EQ(net->points[499].dataType, SD_TYPE_REAL);
    EXPECT_EQ(net->points[499].pointKind, 12);
}

TEST_F(FullTable, RemovalDoesNotFreeASlot)
{
    driver.RemovePoints(net, {7});
    driver.AddPoints(net, {Point{1001}});
    EXPECT_THAT(host.Traces(), ElementsAre("Point table is full. Point 1001 is not added"));
    // The count stands for slots ever used, not for points present: after the removal 999 points
    // are left, yet the table remains full.
    EXPECT_EQ(net->pointCount, SD_MAX_POINTS);
}

TEST_F(FullTable, SetValueForARefusedPointWritesNothingYetConfirms)
{
    driver.SetValues(net, {{Point{1001}, StringValue(1001, "nowhere")}});
    // The refusal comes first and the confirmation after it. The host gets its answer for point
    // 1001 although no value was stored.
    EXPECT_THAT(host.requests,
                ElementsAre(TraceText("Point table is full. Point 1001 is not added"),
                            Code(SD_REQ_SET_VALUE_DONE)));
    EXPECT_EQ(host.requests[1].pointId, 1001);
    // Nothing was queued: once the port is open, a tick has nothing to send, and the next
    // write is sent alone.
    OpenPort();
    // At level 4 the tick traces the state of the send flag, so the zero can be seen as well as
    // the missing send request.
    Level(4);
    Tick();
    EXPECT_THAT(host.requests, Contains(TraceText("newDataToSend is set to 0")));
    EXPECT_THAT(host.Of(SD_REQ_PORT_SEND), IsEmpty());
    driver.Write(net, StringValue(1, "next"));
    host.Clear();
    Tick();
    // Exactly "next" must go out. Had the refused text been queued, it would stand in front of it.
    EXPECT_THAT(host.requests, Contains(Send(Bytes("next"))));
    EXPECT_EQ(host.Of(SD_REQ_PORT_SEND).size(), 1u);
}

// Adds and removals of identifiers drawn from a small pool, many of which share a slot of
// the index, against a model of the table: every add is an append (traced with the model's
// index) exactly when the model does not hold the identifier, whatever removals came
// before, up to the full table.
TEST_F(PointTableTest, AddsAndRemovalsAgreeWithAModelOfTheTable)
{
    std::mt19937 random(20261218u);
    std::vector<int32_t> pool;
    // 0 is kept out of the pool, because looking it up finds a removed entry and the model would
    // no longer match. A number drawn twice does no harm; it is just chosen more often.
    while (pool.size() < 700) {
        int32_t id = (int32_t)random();
        if (id != 0) pool.push_back(id);
    }
    std::map<int32_t, int> model;  // identifier -> entry index
    int count = 0;
    int appends = 0, refreshes = 0, removals = 0, refusals = 0;
    for (int step = 0; step < 4000; ++step) {
        int32_t id = pool[random() % pool.size()];
        host.Clear();
        // Three of five steps are adds, about 2400 of 4000, which is enough to fill the table and
        // then meet refusals.
        if (random() % 5 < 3) {
            driver.AddPoints(net, {Point{id}});
            std::vector<std::string> expected;
            if (model.count(id)) {
                ++refreshes;
            } else if (count < SD_MAX_POINTS) {
                expected.push_back("New point added at " + std::to_string(count) +
                                   " identifier = " + std::to_string(id));
                // The model's count grows with each append and does not shrink on a removal. A
                // point removed from index 5 and added again when 40 slots are used is expected at
                // index 40.
                model[id] = count++;
                ++appends;
            } else {
                expected.push_back("Point table is full. Point " + std::to_string(id) +
                                   " is not added");
                ++refusals;
            }
            ASSERT_EQ(host.Traces(), expected) << "step " << step;
        } else {
            driver.RemovePoints(net, {id});
            // erase returns 0 for an identifier the model does not hold, so removals counts only
            // those that took something out. Either way the driver must stay silent.
            removals += (int)model.erase(id);
            ASSERT_THAT(host.requests, IsEmpty()) << "step " << step;
        }
    }
    // What the model holds, the driver finds at the model's index.
    for (const auto& [id, index] : model) EXPECT_EQ(FindPointInList(net, id), index) << id;
    // The run has to use up the whole table, and the limits below make sure that refreshes,
    // removals and refusals each occurred often enough for the agreement to mean something.
    EXPECT_EQ(appends, SD_MAX_POINTS);
    EXPECT_GT(refreshes, 500);
    EXPECT_GT(removals, 500);
    EXPECT_GT(refusals, 100);
}

}  // namespace
