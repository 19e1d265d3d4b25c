// The idle-time report that ends every tick: once the line has been quiet for the idle
// timeout, the string points are reported on the driver's own initiative.
#include <cstring>

#include "LineFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

constexpr int64_t kStart = 10000;  // the host clock when the tests begin
// Three string points for the table. Only the two of the line-data kind take received bytes;
// kOther is reported with an empty text.
const Point kLine{5, SD_KIND_LINE_DATA, SD_TYPE_STRING};
const Point kOther{6, 41, SD_TYPE_STRING};
const Point kSecondLine{9, SD_KIND_LINE_DATA, SD_TYPE_STRING};

class IdleReportTest : public LineFixture {
protected:
    // An open port with the given points and idle timeout, the clock at kStart.
    void Begin(int level, int32_t idleTimeout, std::vector<Point> points = {kLine, kOther})
    {
        // Set before the network is started, so that all that follows in the setup runs at this
        // clock.
        now = kStart;
        Start(level, WithParams({{PARAM_IDLE, idleTimeout}}));
        if (!points.empty()) driver.AddPoints(net, points);
        OpenPort();
    }
    // Moves the fixture's clock as well, so a later "now + 100" counts from this tick.
    int32_t TickAt(int64_t time)
    {
        now = time;
        return driver.Tick(net, now);
    }
    size_t Reports() const { return host.Of(SD_REQ_VALUE_REPORT).size(); }
    // One entry per trace, not per tick: the driver traces the elapsed time once for each live
    // table entry.
    std::vector<std::string> ElapsedTraces() const
    {
        std::vector<std::string> found;
        for (const std::string& trace : host.Traces()) {
            // rfind with position 0 matches only at the start of the trace, so this is a prefix
            // test.
            if (trace.rfind("Elapsed time since last data received", 0) == 0)
                found.push_back(trace);
        }
        return found;
    }
};

TEST_F(IdleReportTest, BytesAreReportedAtTheFirstTickAnIdleTimeoutLater)
{
    Begin(0, 100);
    const int64_t arrival = kStart + 1000;
    host.Deliver("abc");
    TickAt(arrival);
    EXPECT_EQ(Reports(), 0u) << "elapsed 0 at the tick of the arrival";
    // With a timeout of 100 and bytes arriving at 11000, the ticks at 11050 and 11099 must stay
    // quiet.
    for (int64_t later : {50, 99}) {
        host.Clear();
        TickAt(arrival + later);
        EXPECT_EQ(Reports(), 0u) << later << " ms later";
    }
    host.Clear();
    // The limit is inclusive: an elapsed time of exactly 100 is due.
    EXPECT_EQ(TickAt(arrival + 100), 0);
    // The port is read before the idle check, so bytes arriving in this tick would restart the
    // wait rather than be missed.
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_RECEIVE, SD_REQ_VALUE_REPORT));
    EXPECT_THAT(ReportedTexts(host), ElementsAre("abc", ""));
    std::vector<PointValue> records = host.ReportedRecords();
    EXPECT_EQ(records[0].pointId, 5);
    EXPECT_EQ(records[1].pointId, 6);
    EXPECT_EQ(host.Of(SD_REQ_VALUE_REPORT)[0].handle, kNetworkHandle);
}

TEST_F(IdleReportTest, EachArrivalStartsTheWaitAgain)
{
    Begin(0, 100);
    const int64_t arrival = kStart + 1000;
    host.Deliver("abc");
    TickAt(arrival);
    host.Deliver("de");
    // The second arrival moves the due time from 100 to 160 after the first one.
    TickAt(arrival + 60);
    host.Clear();
    TickAt(arrival + 100);
    // 159 after the first arrival is only 99 after the second.
    TickAt(arrival + 159);
    EXPECT_EQ(Reports(), 0u);
    TickAt(arrival + 160);
    // Bytes of both arrivals wait in one sequence and come out as a single text.
    EXPECT_THAT(ReportedTexts(host), ElementsAre("abcde", ""));
}

TEST_F(IdleReportTest, IdleTimeoutZeroReportsAtTheSameTickAndAtEveryQuietTick)
{
    // With a timeout of 0 an elapsed time of 0 is already due, so the tick that receives the bytes
    // also reports them.
    Begin(3, 0);
    host.Deliver("abc");
    Tick();
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_RECEIVE, SD_REQ_VALUE_REPORT));
    EXPECT_THAT(ReportedTexts(host), ElementsAre("abc", ""));
    for (int tick = 0; tick < 3; ++tick) {
        host.Clear();
        Tick();
        // Each point traces that it had nothing to take, yet both are still reported, with empty
        // texts.
        EXPECT_THAT(Seen(host),
                    ElementsAre("#1042", "No data to return [5]", "No data to return [6]", "#1010"))
            << "quiet tick " << tick;
        EXPECT_THAT(ReportedTexts(host), ElementsAre("", ""));
    }
}

// A report does not restart the wait; only an arrival does. Once the timeout has passed, each tick
// is therefore due again until new bytes come in.
TEST_F(IdleReportTest, QuietLineRepeatsTheReportOfEmptyTextsAtEveryTick)
{
    Begin(0, 100);
    Receive(Bytes("abc"));
    TickAt(now + 100);
    ASSERT_THAT(ReportedTexts(host), ElementsAre("abc", ""));
    for (int tick = 0; tick < 3; ++tick) {
        host.Clear();
        Tick();
        EXPECT_THAT(ReportedTexts(host), ElementsAre("", "")) << "tick " << tick;
    }
}

// The level and the string format of a report that takes received bytes: below level 3
// nothing is traced, at level 3 every take is.
struct ShareCase {
    int level;
    int32_t stringFormat;  // 0 hex text, 1 plain
};

class SharedBytes : public IdleReportTest, public ::testing::WithParamInterface<ShareCase> {
protected:
    // The text a chunk of received bytes becomes.
    std::string Text(const std::string& chunk) const
    {
        // In the plain format the chunk is the text itself; otherwise each byte becomes two
        // upper-case digits, so 'A' (0x41) gives "41".
        if (GetParam().stringFormat != 0) return chunk;
        std::string hex;
        // unsigned char keeps bytes from 0x80 up positive, so the shift below gives a valid index
        // from 0 to 15.
        for (unsigned char b : chunk) {
            hex += "0123456789ABCDEF"[b >> 4];
            hex += "0123456789ABCDEF"[b & 15];
        }
        return hex;
    }
};

// The line-data points take the chunks in table order while the point between them gets
// an empty text; the bytes left wait for the next report.
TEST_P(SharedBytes, TwoLineDataPointsShare300BytesInTableOrder)
{
    const ShareCase& c = GetParam();
    now = kStart;
    Start(c.level, WithParams({{PARAM_IDLE, 100}, {PARAM_FORMAT, c.stringFormat}}));
    driver.AddPoints(net, {kLine, kOther, kSecondLine});
    OpenPort();
    // 300 bytes are more than two points can take at 127 each, so 46 must be left over.
    std::vector<uint8_t> bytes = Pattern(300, 'A');
    Receive(bytes);
    TickAt(now + 100);
    std::string all(bytes.begin(), bytes.end());
    std::vector<PointValue> records = host.ReportedRecords();
    ASSERT_EQ(records.size(), 3u);
    // The limit of 127 counts received bytes, not characters: as hex they become 254 characters,
    // which still fit the 256-byte field with zeros behind them.
    const std::string texts[] = {Text(all.substr(0, 127)), "", Text(all.substr(127, 127))};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> field = Bytes(texts[i]);
        // Comparing the full field checks that nothing is left behind the text.
        field.resize(256, 0);
        EXPECT_EQ(DataOf(records[i], 256), field) << "record " << i;
    }
    std::vector<std::string> remaining;
    for (const std::string& trace : host.Traces()) {
        if (trace.rfind("Bytes remaining", 0) == 0) remaining.push_back(trace);
    }
    if (c.level >= SD_LEVEL_INFO) {
        // 300 - 127 = 173 after the first line-data point and 173 - 127 = 46 after the second; the
        // point between them takes nothing.
        EXPECT_THAT(remaining, ElementsAre("Bytes remaining to transfer = 173",
                                           "Bytes remaining to transfer = 46"));
        EXPECT_THAT(host.Traces(), Contains("No data to return [6]"));
    } else {
        EXPECT_THAT(host.Traces(), IsEmpty());
    }

    host.Clear();
    Tick();
    // The remaining 46 bytes start at offset 254 and go to the first line-data point again: each
    // report starts at the top of the table.
    EXPECT_THAT(ReportedTexts(host), ElementsAre(Text(all.substr(254)), "", ""))
        << "the bytes left were still pending";
    EXPECT_FALSE(HoldsReceivedBytes(kLine.id)) << "the last take emptied the ring";
}

INSTANTIATE_TEST_SUITE_P(Table, SharedBytes,
                         ::testing::Values(ShareCase{0, 1}, ShareCase{0, 0}, ShareCase{3, 1},
                                           ShareCase{3, 0}),
                         [](const auto& info) {
                             return "Level" + std::to_string(info.param.level) +
                                    (info.param.stringFormat == 0 ? "Hex" : "Plain");
                         });

// A host may change the level at any time, inside a trace request too: each trace of a
// report is sent only while the level allows it at that moment.
TEST_F(IdleReportTest, LevelLoweredDuringAReportStopsTheTracesThatFollow)
{
    // Three points and 300 bytes would give several traces at level 3, so a level read only once
    // at the start of the report would show up here.
    Begin(3, 100, {kLine, kOther, kSecondLine});
    Receive(Pattern(300, 'A'));
    host.onRequest = [this](int32_t code, void*, int32_t) {
        // Runs inside the first trace request, while the driver is still building the report.
        if (code == SD_REQ_TRACE) Level(0);
    };
    TickAt(now + 100);
    // Removes the hook so that it does not act on later requests.
    host.onRequest = nullptr;
    std::vector<std::string> traces = host.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].rfind("Updated string point [5]= ABC", 0), 0u) << traces[0];
    std::string all = TextOf(host.ReportedRecords().at(0));
    EXPECT_EQ(all.size(), 127u);
    // Lowering the level affects only the traces: the third record still gets its 127 bytes.
    EXPECT_THAT(ReportedTexts(host), ElementsAre(all, "", ::testing::SizeIs(127)));
}

// The clock goes back from 11000 to 10500, giving an elapsed time of -500. That is below the
// timeout of 100 yet counts as due, so a clock set back does not hold the bytes until it has
// caught up.
TEST_F(IdleReportTest, TickEarlierThanTheLastArrivalIsDueWithNegativeElapsed)
{
    Begin(4, 100);
    host.Deliver("abc");
    TickAt(kStart + 1000);
    host.Clear();
    TickAt(kStart + 500);
    EXPECT_THAT(ElapsedTraces(), ElementsAre("Elapsed time since last data received is -500 ms",
                                             "Elapsed time since last data received is -500 ms"));
    EXPECT_THAT(ReportedTexts(host), ElementsAre("abc", ""));
}

TEST_F(IdleReportTest, ElapsedTimeIsTracedOncePerLiveEntry)
{
    Begin(4, 100, {kLine, kOther, kSecondLine});
    // Removes the middle entry, so the walk over the table must pass over it without a trace or a
    // record.
    driver.RemovePoints(net, {kOther.id});
    Receive(Bytes("xy"));
    TickAt(now + 250);
    EXPECT_THAT(ElapsedTraces(), ElementsAre("Elapsed time since last data received is 250 ms",
                                             "Elapsed time since last data received is 250 ms"));
    // The two remaining records keep the table order, and the first line-data point takes both
    // bytes.
    std::vector<PointValue> records = host.ReportedRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].pointId, kLine.id);
    EXPECT_EQ(TextOf(records[0]), "xy");
    EXPECT_EQ(records[1].pointId, kSecondLine.id);
}

class NoLiveEntries : public IdleReportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoLiveEntries, TraceNothingAndReportNothing)
{
    bool addThenRemove = GetParam();
    // With a timeout of 0 each tick would be due, so silence can only come from having no live
    // entries. Both an empty table and one whose entries were all removed are tried.
    Begin(4, 0, addThenRemove ? std::vector<Point>{kLine, kOther} : std::vector<Point>{});
    if (addThenRemove) driver.RemovePoints(net, {kLine.id, kOther.id});
    Receive(Bytes("abc"));
    for (int tick = 0; tick < 3; ++tick) Tick();
    EXPECT_THAT(ElapsedTraces(), IsEmpty());
    EXPECT_EQ(Reports(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, NoLiveEntries, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AllRemoved" : "NoPoints"; });

TEST_F(IdleReportTest, IntegerAndRealPointsAreVisitedButNeverReported)
{
    Begin(4, 100, {Point{7, 0, SD_TYPE_INTEGER}, Point{8, 0, SD_TYPE_REAL}});
    // Gives the real point a stored value, so the walk has something to copy and trace for it.
    driver.Write(net, RealValue(8, 1.5));
    host.Clear();
    TickAt(now + 100);
    // No byte has arrived, so the elapsed time counts from clock zero and equals the clock at this
    // tick. Both entries are visited in table order, but the list ends without a report request.
    EXPECT_THAT(Seen(host),
                ElementsAre("newDataToSend is set to 0", "#1042", "ReceiveFromPort returns 0",
                            "Elapsed time since last data received is 10110 ms",
                            "Copied user set value",
                            "Elapsed time since last data received is 10110 ms",
                            "Updated Real point value [8]= 1.500000", "Copied user set value"));
}

TEST_F(IdleReportTest, NetworkWithoutPortReportsEmptyTextsOnceTheClockReachesTheTimeout)
{
    Description d = WithParams({{PARAM_IDLE, 100}});
    // Without a port nothing can arrive, so the idle time runs from clock zero: 99 is too early,
    // 100 is due.
    d.portId = 0;
    Start(0, d);
    driver.AddPoints(net, {kLine, kOther});
    host.Clear();
    TickAt(99);
    EXPECT_THAT(host.requests, IsEmpty());
    // The second time shows that the report repeats, as no arrival ever restarts the wait.
    for (int64_t time : {100, 200}) {
        host.Clear();
        TickAt(time);
        EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_VALUE_REPORT)) << "at " << time;
        EXPECT_THAT(ReportedTexts(host), ElementsAre("", ""));
    }
}

TEST_F(IdleReportTest, BytesPendingAtAConfigurationChangeAreReportedWhileThePortIsClosed)
{
    Begin(0, 100);
    // 200 bytes split into a report of 127 and a second one of 73, on either side of the port
    // being reopened.
    std::vector<uint8_t> bytes = Pattern(200, 'A');
    Receive(bytes);
    Description changed = WithParams({{PARAM_IDLE, 100}});
    // One changed line setting is enough to make the next tick close the port.
    changed.lineSettings[0] = 4800;
    driver.Update(net, changed);
    host.Clear();
    TickAt(now + 100);
    // The tick that closes the port still ends with the idle report, so bytes already received are
    // not held back.
    EXPECT_THAT(host.Codes(),
                ElementsAre(SD_REQ_PORT_CLOSE, SD_REQ_ONLINE_STATUS, SD_REQ_VALUE_REPORT));
    std::string all(bytes.begin(), bytes.end());
    EXPECT_THAT(ReportedTexts(host), ElementsAre(all.substr(0, 127), ""));
    host.Clear();
    Tick();
    // The flush concerns the port only: the 73 bytes the driver already holds survive it and are
    // reported in this same tick.
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_OPEN, SD_REQ_PORT_TIMEOUT, SD_REQ_PORT_FLUSH,
                                          SD_REQ_ONLINE_STATUS, SD_REQ_VALUE_REPORT));
    EXPECT_THAT(ReportedTexts(host), ElementsAre(all.substr(127), ""));
}

// ---- What the records carry beyond their text ----------------------------------------------

// Which of the three table points the host has written before the report (bit 0 the
// first); the others were never written. Reported by a due tick or by a read, which also
// asks for a point the table does not hold.
struct RecordCase {
    bool viaRead;
    int level;
    int writtenMask;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RecordCase; it makes failure messages readable.
void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << (c.viaRead ? "read" : "due tick") << " at level " << c.level << ", written mask "
        << c.writtenMask;
}

class RecordBytes : public IdleReportTest, public ::testing::WithParamInterface<RecordCase> {};

// Every record is its point's stored value (all zero if never written) with the reported
// header and its text, whether or not the report array had to start zero-filled; the
// probe fills any array that was not asked to be zeroed.
TEST_P(RecordBytes, AreTheStoredValuesWithTheReportedHeaderAndText)
{
    const RecordCase& c = GetParam();
    const std::vector<Point> table = {kLine, kOther, kSecondLine};
    const Point unknown{77, SD_KIND_LINE_DATA, SD_TYPE_STRING};
    // For a read the timeout is 60000, so the tick that receives the bytes leaves them for the
    // read; with 0 that tick reports them itself.
    Begin(c.level, c.viaRead ? 60000 : 0, table);
    std::vector<PointValue> written(table.size(), PointValue{});  // all zero if never written
    for (size_t i = 0; i < table.size(); ++i) {
        if (!(c.writtenMask & (1 << i))) continue;
        PointValue value = StringValue(table[i].id, "w");
        // Fills offsets 2 to 201, behind "w" and its terminator, with a different letter for each
        // point. These bytes must reappear in the record, although a reader of the text never sees
        // them.
        std::memset(value.data + 2, 'q' + (int)i, 200);  // bytes behind the text
        // A status other than the reported 1, so the test can see that the header's status is
        // replaced while reserved is kept.
        value.valueStatus = 7;
        value.reserved = 0x5150 + (int32_t)i;
        driver.Write(net, value);
        written[i] = value;
    }
    // Created after the writes, so it covers the allocations of the tick and the read.
    AllocationProbe probe;
    host.Deliver("abc");
    Tick();
    if (c.viaRead) {
        // Confirms that the tick did not take the bytes before the read asks for them.
        ASSERT_EQ(host.Of(SD_REQ_VALUE_REPORT).size(), 0u);
        host.Clear();
        std::vector<Point> asked = table;
        // A point missing from the table still gets a record, with a zero value and the reported
        // header.
        asked.push_back(unknown);
        driver.Read(net, asked);
    }
    std::vector<PointValue> records = host.ReportedRecords();
    ASSERT_EQ(records.size(), c.viaRead ? 4u : 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        PointValue expected{};
        if (i < table.size()) expected = written[i];
        expected.pointId = i < table.size() ? table[i].id : unknown.id;
        expected.valueStatus = 1;
        expected.dataType = SD_TYPE_STRING;
        // An empty text replaces only the first byte; what the host stored behind it stays as
        // written.
        expected.data[0] = 0;
        // Four bytes include the terminator, so the stored filler shows again from offset 4 on.
        if (i == 0) std::memcpy(expected.data, "abc", 4);  // the first line-data point
        // Compares the whole structure, so an unset field of an array that was not zero-filled
        // would be seen.
        EXPECT_EQ(std::memcmp(&records[i], &expected, sizeof expected), 0)
            << "record " << i << ": " << ::testing::PrintToString(DataOf(records[i], 8))
            << " reserved " << records[i].reserved;
    }
    // Each array allocated for the report must have been released by now.
    EXPECT_EQ(probe.live, 0);
}

std::vector<RecordCase> RecordCases()
{
    std::vector<RecordCase> cases;
    for (bool viaRead : {false, true}) {
        for (int level : {0, 3}) {
            // The masks stand for no point written, the first only, the last two, and all three;
            // with two levels and two ways of reporting that makes 16 cases.
            for (int mask : {0, 1, 6, 7}) cases.push_back({viaRead, level, mask});
        }
    }
    return cases;
}

std::string RecordCaseName(const ::testing::TestParamInfo<RecordCase>& info)
{
    // Indexed by the mask. The empty entries belong to masks 2 to 5, which RecordCases does not
    // use; using two of them would give duplicate test names, which GoogleTest rejects.
    static const char* const kWritten[] = {"NoneWritten",    "FirstWritten", "", "", "", "",
                                           "LastTwoWritten", "AllWritten"};
    return std::string(info.param.viaRead ? "Read" : "DueTick") + "AtLevel" +
           std::to_string(info.param.level) + kWritten[info.param.writtenMask];
}

INSTANTIATE_TEST_SUITE_P(Table, RecordBytes, ::testing::ValuesIn(RecordCases()), RecordCaseName);

// ---- A report array that cannot be had ------------------------------------------------------

TEST_F(IdleReportTest, NoMemoryForTheReportSkipsOnlyTheReport)
{
    Begin(4, 0);
    AllocationProbe probe;
    // Makes the first allocation from here on fail, which is the one for the report array.
    probe.failAt = 1;
    host.Deliver("hello");
    EXPECT_EQ(Tick(), 0);
    // Receiving is finished and traced before the array is asked for, so the failure comes last
    // and no point has taken any bytes.
    EXPECT_THAT(Seen(host),
                ElementsAre("newDataToSend is set to 0", "#1042", "Data received. Length = 5",
                            DumpLine(Bytes("hello")), "ReceiveFromPort returns 5",
                            "No memory for a value report of 2 points"));

    // Nothing was taken: the next report holds every byte.
    probe.failAt = 0;
    // Clears the requests of the failed tick, so the texts checked below come from the next report
    // alone.
    host.Clear();
    Tick();
    EXPECT_THAT(ReportedTexts(host), ElementsAre("hello", ""));
    EXPECT_EQ(probe.live, 0);
}

TEST_F(IdleReportTest, EmptyTableNeedsNoReportArray)
{
    Begin(4, 0, {});
    AllocationProbe probe;
    // If an array were asked for with no points in the table, this would make it fail and leave a
    // "No memory" trace.
    probe.failAt = 1;
    for (int tick = 0; tick < 2; ++tick) Tick();
    EXPECT_THAT(host.Traces(), Not(Contains(::testing::HasSubstr("No memory"))));
}

}  // namespace
