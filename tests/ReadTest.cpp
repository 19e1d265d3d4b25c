// Command 54: received bytes handed back as the texts of string points, in chunks of at
// most 127 bytes, as they are or as hex text.
#include "LineFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Runs the read command against a network with an open port: a test lets bytes arrive, reads a
// list of points and checks the traces and the reported records. Reading a line-data string point
// consumes pending bytes, so many tests read that point a second time to see what the first read
// left. The host keeps collecting requests until it is cleared, which is why it is cleared between
// two reads whose results are checked apart. The tables vary the text form, the value stored
// before the read and points the network does not know.
constexpr int32_t kLine = 5, kOther = 6, kInteger = 7, kReal = 8;
// Of these four points, this is the one whose reads draw on the received bytes.
const Point kLinePoint{kLine, SD_KIND_LINE_DATA, SD_TYPE_STRING, "L5"};
// A string point like the one above but of another kind, which shows that the string type alone
// does not entitle a point to received bytes.
const Point kOtherPoint{kOther, 41, SD_TYPE_STRING, "S6"};
const Point kIntegerPoint{kInteger, 0, SD_TYPE_INTEGER, "I7"};
const Point kRealPoint{kReal, 0, SD_TYPE_REAL, "R8"};

// The 256-byte data field: text, then zeros.
std::vector<uint8_t> Field256(const std::vector<uint8_t>& start)
{
    // Works on a copy and pads it, so "410A" becomes 4 characters followed by 252 zeros. A start
    // longer than 256 bytes would be cut.
    std::vector<uint8_t> field(start);
    field.resize(256, 0);
    return field;
}

class ReadTest : public LineFixture {
protected:
    // An open port and the four points; no idle reports; stringFormat as given (-1 keeps
    // the default).
    void Begin(int level, int32_t stringFormat = -1)
    {
        std::vector<Param> params = {{PARAM_IDLE, 60000}};
        // With -1 the parameter is left out altogether, so the driver's own default is tested and
        // not a value passed in.
        if (stringFormat != -1) params.push_back({PARAM_FORMAT, stringFormat});
        Start(level, WithParams(params));
        driver.AddPoints(net, {kLinePoint, kOtherPoint, kIntegerPoint, kRealPoint});
        OpenPort();
    }
    // Builds the command block by hand, because the vector taken by driver.Read cannot express a
    // negative count.
    int32_t ReadWithCount(int32_t count)
    {
        Block list(8);
        // The count fills the first four bytes of the list. No items are supplied behind it, so
        // this helper suits only counts for which the driver reads none.
        std::memcpy(list.data(), &count, sizeof count);
        Block block(8);
        block.as<CommandBlock>()->network = net;
        block.as<CommandBlock>()->argument = list.data();
        return driver.Call(SD_CMD_READ_VALUES, block.data(), block.size());
    }
};

TEST_F(ReadTest, ThreeHundredPendingBytesGoToThreeItemsInArrivalOrder)
{
    // Level 3 is needed here because the traces are compared as well as the report.
    Begin(3);
    std::vector<uint8_t> bytes = Pattern(300, 'A');
    Receive(bytes);
    EXPECT_EQ(driver.Read(net, {kLinePoint, kLinePoint, kLinePoint}), 0);

    const size_t sizes[] = {127, 127, 46};
    // Each item takes at most 127 bytes: 300 - 127 = 173, 173 - 127 = 46, and the last item takes
    // the final 46.
    const int remaining[] = {173, 46, 0};
    std::vector<std::string> expected;
    size_t at = 0;
    // Each item contributes three traces in a fixed order: the point's address, the text taken,
    // and what is left after the take.
    for (int i = 0; i < 3; ++i) {
        expected.push_back("Have GetPointValue for FA = L5");
        expected.push_back("Updated string point [5]= " +
                           std::string(bytes.begin() + at, bytes.begin() + at + sizes[i]));
        expected.push_back("Bytes remaining to transfer = " + std::to_string(remaining[i]));
        at += sizes[i];
    }
    // This entry comes once and last, since the three items share a single report.
    expected.push_back("#1010");
    EXPECT_THAT(Seen(host), ElementsAreArray(expected));

    std::vector<Request> reports = host.Of(SD_REQ_VALUE_REPORT);
    ASSERT_EQ(reports.size(), 1u);
    // Three records, each with a data field of at least 256 bytes, cannot lie inside a 16-byte
    // request, so they are held apart from it.
    EXPECT_EQ(reports[0].size, 16);
    EXPECT_EQ(reports[0].handle, kNetworkHandle);
    uint32_t reserved;
    std::memcpy(&reserved, reports[0].block.data() + 4, sizeof reserved);
    EXPECT_EQ(reserved, 0u);
    ASSERT_EQ(reports[0].records.size(), 3u);
    at = 0;
    for (int i = 0; i < 3; ++i) {
        const PointValue& record = reports[0].records[i];
        EXPECT_EQ(record.pointId, kLine);
        EXPECT_EQ(record.valueStatus, 1);
        EXPECT_EQ(record.dataType, SD_TYPE_STRING);
        std::vector<uint8_t> chunk(bytes.begin() + at, bytes.begin() + at + sizes[i]);
        // The terminating zero is compared too. A full chunk of 127 bytes therefore occupies 128
        // bytes of the data field.
        chunk.push_back(0);
        EXPECT_EQ(DataOf(record, chunk.size()), chunk) << "record " << i;
        at += sizes[i];
    }

    // All 300 bytes are gone by now. Reading a line-data point with nothing pending still produces
    // a record, with an empty text.
    host.Clear();
    driver.Read(net, {kLinePoint});
    EXPECT_THAT(host.Traces(), Contains("No data to return [5]"));
    EXPECT_THAT(ReportedTexts(host), ElementsAre(""));
}

// ---- The text of a reported record ---------------------------------------------------------

struct FormCase {
    const char* name;
    // Here 0 selects hex text, 1 plain text, and -1 leaves the parameter out.
    int32_t stringFormat;
    std::vector<uint8_t> received;
    std::string text;  // the data field is this text, then zeros
};

std::vector<FormCase> FormCases()
{
    // Hex text doubles the length: the longest chunk of 127 bytes becomes 254 digits, which still
    // leaves two zeros in the 256-byte field. The last two rows expect the same text, so plain is
    // the default.
    return {
        {"HexTwoBytes", 0, {0x41, 0x0A}, "410A"},
        // A chunk that begins with a zero byte is still data in hex mode.
        {"HexFirstByteZero", 0, {0x00, 0x41}, "0041"},
        {"HexOnlyZeroBytes", 0, {0x00, 0x00, 0x00}, "000000"},
        {"HexHighBytes", 0, {0x80, 0xFE, 0x7F}, "80FE7F"},
        {"HexLongestChunk", 0, std::vector<uint8_t>(127, 0xFF), std::string(254, 'F')},
        {"PlainTwoBytes", 1, {0x41, 0x0A}, "A\n"},
        {"PlainByDefault", -1, {0x41, 0x0A}, "A\n"},
    };
}

class ReportedForm : public ReadTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ReportedForm, FillsTheDataField)
{
    const FormCase& c = GetParam();
    Begin(0, c.stringFormat);
    Receive(c.received);
    driver.Read(net, {kLinePoint});
    std::vector<PointValue> records = host.ReportedRecords();
    ASSERT_EQ(records.size(), 1u);
    // Comparing all 256 bytes also catches anything left behind the text, which a string
    // comparison would stop short of.
    EXPECT_EQ(DataOf(records[0], 256), Field256(Bytes(c.text)));
    EXPECT_FALSE(HoldsReceivedBytes(kLine)) << "the take emptied the ring";
}

// The case names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReportedForm, ::testing::ValuesIn(FormCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadTest, HexFormOfAChunkStartingWithZeroKeepsItsBytes)
{
    Begin(3, 0);
    Receive({0x00, 0x41});
    driver.Read(net, {kLinePoint});
    // The trace shows no text after the equals sign because the raw chunk begins with a zero,
    // which ends it as a string. The remaining count of 0 proves that both bytes were taken, and
    // the record below holds them as "0041".
    EXPECT_THAT(Seen(host),
                ElementsAre("Have GetPointValue for FA = L5", "Updated string point [5]= ",
                            "Bytes remaining to transfer = 0", "#1010"));
    EXPECT_THAT(ReportedTexts(host), ElementsAre("0041"));
}

struct StoredCase {
    const char* name;
    int32_t stringFormat;
    // The expected start of the data field. Field256 supplies the zeros behind it.
    std::vector<uint8_t> data;
};

class StoredValueInReport : public ReadTest, public ::testing::WithParamInterface<StoredCase> {};

// Beyond its text, a record carries what the host last wrote to the point.
TEST_P(StoredValueInReport, FillsTheRestOfTheRecord)
{
    const StoredCase& c = GetParam();
    Begin(0, c.stringFormat);
    PointValue written = StringValue(kLine, "");
    // Ten marker bytes go into the stored value, longer than the two-byte text read later, so it
    // shows which of them the read overwrites.
    std::memset(written.data, 'z', 10);
    // A status other than the 1 expected in the report, so a status merely copied from the table
    // would fail the test.
    written.valueStatus = 0x99;
    written.reserved = 0x1234;
    driver.Write(net, written);
    // Position 0 is the line point, because Begin adds it first. The copy is taken after the write
    // and before the read.
    PointValue stored = net->values[0];
    Receive(Bytes("ab"));
    driver.Read(net, {kLinePoint});
    std::vector<PointValue> records = host.ReportedRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pointId, kLine);
    EXPECT_EQ(records[0].valueStatus, 1);
    EXPECT_EQ(records[0].dataType, SD_TYPE_STRING);
    EXPECT_EQ(records[0].reserved, 0x1234);
    EXPECT_EQ(DataOf(records[0], 256), Field256(c.data));
    EXPECT_EQ(std::memcmp(&net->values[0], &stored, sizeof stored), 0)
        << "a read leaves the table alone";
}

// Plain text "ab" and its zero replace three of the ten 'z' bytes, leaving seven. In hex form
// "6162" is followed by zeros to the end of the field, so no 'z' survives.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredValueInReport,
    ::testing::Values(StoredCase{"PlainKeepsTheBytesBehindTheText",
                                 -1,
                                 {'a', 'b', 0, 'z', 'z', 'z', 'z', 'z', 'z', 'z'}},
                      StoredCase{"HexReplacesTheWholeField", 0, {'6', '1', '6', '2'}}),
    [](const auto& info) { return std::string(info.param.name); });

// The record-filling step on its own: the next record of the array for a string point,
// nothing at all for another; the whole stored value is carried over.
TEST_F(ReadTest, AddUpdatedValueFillsTheNextRecordForStringPointsOnly)
{
    Begin(0);
    PointValue written = StringValue(kOther, "w");
    // The markers start behind "w" and its terminating zero, so the stored text is still "w".
    std::memset(written.data + 2, 'z', 100);
    written.reserved = 0x4321;
    driver.Write(net, written);
    Receive(Bytes("abc"));
    std::vector<PointValue> records(3);
    // The 0xEE fill makes a write to the wrong record visible.
    std::memset(records.data(), 0xEE, records.size() * sizeof(PointValue));
    int32_t count = 0;
    // The null array can be passed because a point that is not a string leaves both the array and
    // the count alone.
    AddUpdatedValue(net, &net->points[2], &net->values[2], &count,
                    nullptr);  // an integer point needs none
    EXPECT_EQ(count, 0);
    AddUpdatedValue(net, &net->points[1], &net->values[1], &count, records.data());
    // The real point sits between two string points and must not leave a gap: the count stays at
    // 1, and the line point then lands in records[1].
    AddUpdatedValue(net, &net->points[3], &net->values[3], &count, records.data());
    AddUpdatedValue(net, &net->points[0], &net->values[0], &count, records.data());
    ASSERT_EQ(count, 2);
    // The expected record is the stored value with status 1 and an empty text. Only the first byte
    // is zeroed, so 'w' disappears while the 'z' bytes behind it stay.
    PointValue other = written;
    other.valueStatus = 1;
    other.data[0] = 0;
    EXPECT_EQ(std::memcmp(&records[0], &other, sizeof other), 0);
    EXPECT_EQ(records[1].pointId, kLine);
    EXPECT_EQ(TextOf(records[1]), "abc");
    EXPECT_EQ(records[2].pointId, (int32_t)0xEEEEEEEE) << "past the count nothing is written";
    EXPECT_FALSE(HoldsReceivedBytes(kLine)) << "the take emptied the ring";
}

// ---- Points that take no received bytes -----------------------------------------------------

TEST_F(ReadTest, OtherKindGetsAnEmptyTextAndLeavesTheBytesPending)
{
    Begin(3);
    Receive(Bytes("abc"));
    driver.Read(net, {kOtherPoint});
    EXPECT_THAT(Seen(host),
                ElementsAre("Have GetPointValue for FA = S6", "No data to return [6]", "#1010"));
    std::vector<PointValue> records = host.ReportedRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pointId, kOther);
    EXPECT_EQ(records[0].valueStatus, 1);
    EXPECT_EQ(TextOf(records[0]), "");
    host.Clear();
    // The second read gets the whole "abc", so the read of the other string point consumed
    // nothing.
    driver.Read(net, {kLinePoint});
    EXPECT_THAT(ReportedTexts(host), ElementsAre("abc"));
}

TEST_F(ReadTest, IntegerAndRealPointsAreTracedButNeverReported)
{
    Begin(4);
    driver.Write(net, IntegerValue(kInteger, 3));
    driver.Write(net, RealValue(kReal, 1.5));
    Receive(Bytes("abc"));
    driver.Read(net, {kIntegerPoint, kRealPoint});
    // The list is exact and lacks the "#1010" that ends the lists of reads with a report, so a
    // read without string points sends none.
    EXPECT_THAT(Seen(host),
                ElementsAre("Have GetPointValue for FA = I7", "Copied user set value",
                            "Have GetPointValue for FA = R8",
                            "Updated Real point value [8]= 1.500000", "Copied user set value"));
    host.Clear();
    driver.Read(net, {kLinePoint});
    EXPECT_THAT(ReportedTexts(host), ElementsAre("abc")) << "the bytes are still pending";
}

struct UnknownCase {
    const char* name;
    Point item;
    std::string text;  // the reported text, when the point is reported
    bool reported;
    // True when the first read should use up the pending bytes, which leaves an empty text for the
    // read that follows.
    bool takesBytes;
};

class UnknownPointRead : public ReadTest, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownPointRead, IsAnsweredFromATemporaryEntry)
{
    const UnknownCase& c = GetParam();
    Begin(0);
    Receive(Bytes("abc"));
    driver.Read(net, {c.item});
    // The unknown point was answered without being added to the network's list.
    EXPECT_EQ(FindPointInList(net, c.item.id), -1);
    std::vector<PointValue> records = host.ReportedRecords();
    if (!c.reported) {
        EXPECT_THAT(host.requests, IsEmpty());
    } else {
        ASSERT_EQ(records.size(), 1u);
        PointValue expected;
        // An unknown point has no stored value to carry over, so every byte other than the id,
        // status, type and text must be zero.
        std::memset(&expected, 0, sizeof expected);
        expected.pointId = c.item.id;
        expected.valueStatus = 1;
        expected.dataType = SD_TYPE_STRING;
        std::memcpy(expected.data, c.text.data(), c.text.size());
        EXPECT_EQ(std::memcmp(&records[0], &expected, sizeof expected), 0);
    }
    // What is left is the next read's text; an add shows the table kept its four entries.
    host.Clear();
    driver.Read(net, {kLinePoint});
    EXPECT_THAT(ReportedTexts(host), ElementsAre(c.takesBytes ? "" : "abc"));
    // The level is raised only now, because the add below is checked by its trace and level 0
    // would suppress it.
    Level(3);
    host.Clear();
    driver.AddPoints(net, {Point{99}});
    // Positions count from 0, so a new point at 4 means that the table still held just the four
    // from Begin.
    EXPECT_THAT(host.Traces(), ElementsAre("New point added at 4 identifier = 99"));
}

// The third row has the line-data kind but an integer type: it is neither reported nor takes
// bytes, so kind and type must both match.
INSTANTIATE_TEST_SUITE_P(
    Table, UnknownPointRead,
    ::testing::Values(UnknownCase{"LineDataTakesAChunk",
                                  Point{50, SD_KIND_LINE_DATA, SD_TYPE_STRING}, "abc", true, true},
                      UnknownCase{"OtherKindIsEmpty", Point{51, 41, SD_TYPE_STRING}, "", true,
                                  false},
                      UnknownCase{"IntegerIsNotReported",
                                  Point{52, SD_KIND_LINE_DATA, SD_TYPE_INTEGER}, "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadTest, EmptyListDoesNothing)
{
    Begin(4);
    Receive(Bytes("abc"));
    // INT32_MIN is included because negating it, or multiplying it by an item size in 32 bits,
    // would overflow.
    for (int32_t count : {0, -1, INT32_MIN}) EXPECT_EQ(ReadWithCount(count), 0);
    EXPECT_EQ(driver.Read(net, {}), 0);
    EXPECT_THAT(host.requests, IsEmpty());
    driver.Read(net, {kLinePoint});
    EXPECT_THAT(ReportedTexts(host), ElementsAre("abc")) << "every received byte still pending";
}

TEST_F(ReadTest, LevelChangesOnlyTheTraces)
{
    std::vector<std::vector<PointValue>> seen;
    driver.Initialise(0);
    for (int level : {2, 4}) {
        // Silences the setup in both passes, since the second would otherwise start at the level
        // left by the first.
        Level(0);
        net = driver.Add(WithParams({{PARAM_IDLE, 60000}}));
        driver.AddPoints(net, {kLinePoint, kOtherPoint, kRealPoint});
        driver.Write(net, RealValue(kReal, 2.5));
        Tick();
        Receive(Pattern(200));
        Level(level);
        // The 200 bytes are split 127 and 73 over the first two line items, and the third gets an
        // empty text. The real point is not reported, so five items give four records.
        driver.Read(net, {kLinePoint, kOtherPoint, kRealPoint, kLinePoint, kLinePoint});
        if (level == 2) {
            EXPECT_THAT(host.Codes(true), ElementsAre(SD_REQ_VALUE_REPORT));
        }
        seen.push_back(host.ReportedRecords());
        host.Clear();
        // Each pass uses a network of its own, so no bytes or stored values pass from one level to
        // the next.
        driver.Remove(net);
    }
    ASSERT_EQ(seen[0].size(), 4u);
    ASSERT_EQ(seen[1].size(), seen[0].size());
    for (size_t i = 0; i < seen[0].size(); ++i) {
        EXPECT_EQ(std::memcmp(&seen[0][i], &seen[1][i], sizeof(PointValue)), 0) << "record " << i;
    }
}

TEST_F(ReadTest, LongAddressTextIsCutToTheTraceBuffer)
{
    Begin(3);
    Point point = kOtherPoint;
    // The table holds "S6" for this point, yet the trace shows the long text, so the address
    // traced is the one passed with the read.
    point.address = std::string(700, 'r');
    driver.Read(net, {point});
    std::string prefix = "Have GetPointValue for FA = ";
    // The prefix has 28 characters, so 483 of the 700 letters fit in a trace of 511.
    EXPECT_THAT(host.Traces(), Contains(prefix + std::string(511 - prefix.size(), 'r')));
}

// ---- A report array that cannot be had ------------------------------------------------------

TEST_F(ReadTest, NoMemoryForTheReportLosesNoReceivedByte)
{
    Begin(3);
    Receive(Bytes("hello"));
    {
        AllocationProbe probe;
        // Makes the first allocation fail. Setting it to 0 further down lets allocations succeed
        // again.
        probe.failAt = 1;
        EXPECT_EQ(driver.Read(net, {kLinePoint, kOtherPoint}), 0);
        // This is the only request: no "Have GetPointValue" trace precedes it. The read gives up
        // before handling any item, which is why no byte is taken from the ring.
        EXPECT_THAT(host.requests,
                    ElementsAre(TraceText("No memory for a value report of 2 points")));
        EXPECT_EQ(host.requests[0].source, SD_DRIVER_SOURCE);
        // Below, the next read still reports all five bytes.

        Level(0);
        host.Clear();
        probe.failAt = 0;
        driver.Read(net, {kLinePoint, kOtherPoint});
        EXPECT_THAT(ReportedTexts(host), ElementsAre("hello", ""));
        EXPECT_EQ(probe.live, 0) << "the report array is freed";
    }
}

}  // namespace
