// Values the host writes: stored in the point's entry, and for strings queued (as text or
// decoded from hex text) and sent on the line at the next tick.
#include "LineFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Begin adds these ids in this order to a new list, so they take slots 0 to 2 and points added
// later start at slot 3.
constexpr int32_t kText = 5, kInteger = 6, kReal = 7;
const Param kNoIdleReport{PARAM_IDLE, 60000};

// Cuts the bytes into runs of 16 and formats each run as one dump line; 64 bytes give four lines,
// and an empty input gives none.
std::vector<std::string> DumpLines(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < bytes.size(); at += 16) {
        // The last run may be short: with 20 bytes the second one covers 16 to 20, and without the
        // clamp the iterators would pass the end.
        size_t end = std::min(bytes.size(), at + 16);
        lines.push_back(DumpLine(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + end)));
    }
    return lines;
}

// Two upper-case digits per byte with the leading zero kept, so 0x0D becomes "0D" and the text is
// always twice as long as the input.
std::string HexOf(const std::vector<uint8_t>& bytes)
{
    std::string hex;
    for (uint8_t b : bytes) {
        // Two digits and the closing zero that snprintf writes.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    return hex;
}

// The tests share one pattern: Begin, clear the host so that start-up requests don't count, write,
// look at the requests made, then tick and look at what was sent.
class WriteTest : public LineFixture {
protected:
    // An open port with a string, an integer and a real point; stringFormat as given
    // (-1 leaves the default).
    void Begin(int level, int32_t stringFormat = -1)
    {
        std::vector<Param> params = {kNoIdleReport};
        // Since -1 means that no format parameter is passed, a test can't use Begin to pass -1 as
        // a real format value.
        if (stringFormat != -1) params.push_back({PARAM_FORMAT, stringFormat});
        Start(level, WithParams(params));
        // The slot order matters to other tests: SetValues expects its new points at 3 and 4, and
        // the missing-point test snapshots exactly these three entries.
        driver.AddPoints(net, {Point{kText, SD_KIND_LINE_DATA, SD_TYPE_STRING},
                               Point{kInteger, 0, SD_TYPE_INTEGER}, Point{kReal, 0, SD_TYPE_REAL}});
        OpenPort();
    }
    // True only if the point is in the list and its entry equals the record byte for byte, header
    // fields and unused text bytes included. An unknown id gives false, which the mismatch test
    // relies on.
    bool Stored(int32_t pointId, const PointValue& record) const
    {
        int index = FindPointInList(net, pointId);
        // The index check must come first, as a negative index would read before the values array.
        return index >= 0 && std::memcmp(&net->values[index], &record, sizeof record) == 0;
    }
    // The bytes the next tick sends.
    std::vector<uint8_t> NextSend()
    {
        // Clearing first limits the result to this one tick; clearing again afterwards lets the
        // caller's next check start from an empty record.
        host.Clear();
        Tick();
        std::vector<uint8_t> sent = host.SentBytes();
        host.Clear();
        return sent;
    }
    // Sends the command with a list that holds a count but has no room for even one item, so a
    // count of 0 or -1 has to be turned down before any item is read.
    int32_t SetValuesWithCount(int32_t count)
    {
        Block list(8);
        std::memcpy(list.data(), &count, sizeof count);
        Block block(8);
        block.as<CommandBlock>()->network = net;
        // The command block only points at the list, so the list has to live until the call
        // returns.
        block.as<CommandBlock>()->argument = list.data();
        return driver.Call(SD_CMD_SET_VALUES, block.data(), block.size());
    }
};

// ---- String writes --------------------------------------------------------------------------

struct StringCase {
    std::string name;
    // -1 leaves the default, which queues the text as it is, as 1 does; 0 has the text decoded as
    // hex digits.
    int32_t stringFormat;
    std::string text;
    // Both the expected queue length and the exact bytes on the line after the tick; for hex cases
    // these are the decoded bytes, not the text.
    std::vector<uint8_t> queued;
    std::vector<std::string> traces;  // after "Serial driver SDA_UpdateValue for 5"
};

// The hex rows pin down the odd lengths: seven digits are traced as 7 but decode to 3 bytes, and
// one digit decodes to none and gives no dump line. An empty hex text skips even the conversion
// trace and reports only length 0.
std::vector<StringCase> StringCases()
{
    std::vector<uint8_t> hundred;
    // The step of 7 wraps at 256 without repeating a value within 100 bytes, so a shifted or
    // misplaced byte shows up in the comparison.
    for (int i = 0; i < 100; ++i) hundred.push_back((uint8_t)(i * 7 + 1));
    std::vector<uint8_t> first64(hundred.begin(), hundred.begin() + 64);
    std::vector<StringCase> cases = {
        {"PlainFiveCharacters",
         -1,
         "Hello",
         Bytes("Hello"),
         {"New String data received. Length = 5"}},
        {"PlainWithFormatOne",
         1,
         "a b\tc",
         Bytes("a b\tc"),
         {"New String data received. Length = 5"}},
        {"PlainLongest",
         -1,
         std::string(255, 'x'),
         Bytes(std::string(255, 'x')),
         {"New String data received. Length = 255"}},
        {"PlainEmpty", -1, "", {}, {"New String data received. Length = 0"}},
        {"HexFiveBytes",
         0,
         "48656C6C6F",
         {0x48, 0x65, 0x6C, 0x6C, 0x6F},
         {"Hex Char Conv iArrSourceSizeIn Len 10", "New String Byte data received. Length = 5",
          DumpLine(Bytes("Hello"))}},
        {"HexLowerCaseAndZeroByte",
         0,
         "0d0aff00",
         {0x0D, 0x0A, 0xFF, 0x00},
         {"Hex Char Conv iArrSourceSizeIn Len 8", "New String Byte data received. Length = 4",
          DumpLine({0x0D, 0x0A, 0xFF, 0x00})}},
        {"HexSevenDigitsLoseTheLast",
         0,
         "4142434",
         Bytes("ABC"),
         {"Hex Char Conv iArrSourceSizeIn Len 7", "New String Byte data received. Length = 3",
          DumpLine(Bytes("ABC"))}},
        {"HexOneDigit",
         0,
         "4",
         {},
         {"Hex Char Conv iArrSourceSizeIn Len 1", "New String Byte data received. Length = 0"}},
        {"HexEmpty", 0, "", {}, {"New String Byte data received. Length = 0"}},
    };
    // 100 bytes make 200 digits, but only 128 are converted, so 64 bytes are queued and the
    // conversion trace says 128, not 200.
    StringCase longHex{"HexTwoHundredDigitsKeepTheFirst128",
                       0,
                       HexOf(hundred),
                       first64,
                       {"Hex Char Conv iArrSourceSizeIn Len 128",
                        "New String Byte data received. Length = 64"}};
    // 64 decoded bytes fill four dump lines, which follow the length trace in order.
    for (const std::string& line : DumpLines(first64)) longHex.traces.push_back(line);
    cases.push_back(longHex);
    return cases;
}

class StringWrite : public WriteTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringWrite, StoresQueuesAndSendsAtTheNextTick)
{
    const StringCase& c = GetParam();
    Begin(3, c.stringFormat);
    PointValue record = StringValue(kText, c.text);
    // Unusual values in fields the write has no other use for in this test: Stored compares them
    // too, so a write that copied only the text would fail.
    record.valueStatus = 0x77;
    record.reserved = 0x1234;
    host.Clear();
    EXPECT_EQ(driver.Write(net, record), 0);

    std::vector<std::string> traces = {"Serial driver SDA_UpdateValue for 5"};
    traces.insert(traces.end(), c.traces.begin(), c.traces.end());
    // The match is exact and in order, and Seen also lists requests that aren't traces, so this
    // shows too that nothing goes to the port before the tick.
    EXPECT_THAT(Seen(host), ElementsAreArray(traces));
    for (const Request& r : host.requests) {
        // rfind with position 0 is a prefix test. The conversion trace carries the library's
        // source, and the other traces here carry the driver's.
        bool fromLib = r.message.rfind("Hex Char Conv", 0) == 0;
        EXPECT_EQ(r.source, fromLib ? SD_LIB_SOURCE : SD_DRIVER_SOURCE) << r.message;
    }
    EXPECT_TRUE(Stored(kText, record)) << "stored as written, hex text included";

    host.Clear();
    Tick();
    // The write raised the flag: the send step runs, also when nothing was queued.
    EXPECT_THAT(host.Traces(),
                Contains("SendToPort is called. length = " + std::to_string(c.queued.size())));
    EXPECT_EQ(host.SentBytes(), c.queued);
    // With nothing queued the send step still traces length 0 but makes no port request.
    EXPECT_EQ(host.Of(SD_REQ_PORT_SEND).size(), c.queued.empty() ? 0u : 1u);
    // A second tick must not repeat the bytes.
    EXPECT_THAT(NextSend(), IsEmpty()) << "a sent ring is empty";
}

INSTANTIATE_TEST_SUITE_P(Table, StringWrite, ::testing::ValuesIn(StringCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(WriteTest, HexWriteIsDumpedFromLevelTwoOn)
{
    // Format 0 makes the write decode "414243" to the three bytes of "ABC".
    Begin(1, 0);
    host.Clear();
    driver.Write(net, StringValue(kText, "414243"));
    EXPECT_THAT(host.requests, IsEmpty());
    Level(2);
    // The host isn't cleared between the writes, since the first one left no requests. At level 2
    // the dump line comes alone, without the length texts seen at level 3.
    driver.Write(net, StringValue(kText, "414243"));
    EXPECT_THAT(host.Traces(), ElementsAre(DumpLine(Bytes("ABC"))));
}

TEST_F(WriteTest, StringToAnIntegerPointIsSentAllTheSame)
{
    // The record's own type decides whether the text is queued; the type the point was added with
    // doesn't hold it back.
    Begin(0);
    driver.Write(net, StringValue(kInteger, "by type of record"));
    EXPECT_EQ(NextSend(), Bytes("by type of record"));
}

// A text field with no zero byte counts as its 256 characters; the record the host
// passes is exactly 272 bytes, so a read past it is caught by AddressSanitizer.
TEST_F(WriteTest, PlainTextWithNoZeroByteCountsAs256Characters)
{
    Begin(3);
    PointValue record = StringValue(kText, "");
    // Overwrites all 256 bytes, including the zero that ended the empty text, so that only the
    // field's size can stop the length count.
    for (int i = 0; i < 256; ++i) record.data[i] = (uint8_t)('A' + i % 26);
    host.Clear();
    driver.Write(net, record);
    EXPECT_THAT(host.Traces(), Contains("New String data received. Length = 256"));
    EXPECT_EQ(NextSend(), std::vector<uint8_t>(record.data, record.data + 256));
}

TEST_F(WriteTest, HexTextWithNoZeroByteReadsItsFirst128Characters)
{
    Begin(3, 0);
    PointValue record = StringValue(kText, "");
    const char digits[] = "0123456789ABCDEF";
    // The 16 digits repeat 16 times. The first 128 characters are eight repeats of 8 bytes each,
    // which gives the 64 bytes expected below.
    for (int i = 0; i < 256; ++i) record.data[i] = (uint8_t)digits[i % 16];
    host.Clear();
    driver.Write(net, record);
    EXPECT_THAT(host.Traces(), Contains("Hex Char Conv iArrSourceSizeIn Len 128"));
    std::vector<uint8_t> expected;
    for (int i = 0; i < 8; ++i) {
        for (uint8_t b : {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}) expected.push_back(b);
    }
    EXPECT_EQ(NextSend(), expected);
}

// ---- Integer, real and other writes ---------------------------------------------------------

struct ValueCase {
    const char* name;
    PointValue record;
    const char* trace;  // nullptr: none after the first
};

class NumberWrite : public WriteTest, public ::testing::WithParamInterface<ValueCase> {};

// Numbers are stored and traced like strings, but they neither enter the ring nor raise the send
// flag.
TEST_P(NumberWrite, IsStoredAndTracedButNeverQueued)
{
    const ValueCase& c = GetParam();
    Begin(3);
    host.Clear();
    EXPECT_EQ(driver.Write(net, c.record), 0);
    std::vector<std::string> traces = {"Serial driver SDA_UpdateValue for " +
                                       std::to_string(c.record.pointId)};
    if (c.trace) traces.push_back(c.trace);
    EXPECT_THAT(host.Traces(), ElementsAreArray(traces));
    EXPECT_TRUE(Stored(c.record.pointId, c.record));
    host.Clear();
    Tick();
    // The flag stays down: no send step at all.
    EXPECT_THAT(host.Traces(), Not(Contains("SendToPort is called. length = 0")));
    EXPECT_THAT(host.Of(SD_REQ_PORT_SEND), IsEmpty());
}

// A record with a filled text but a type value that the write neither traces nor queues; it is
// still stored whole.
PointValue OtherType()
{
    PointValue record = StringValue(kText, "not a string");
    record.dataType = 9;
    return record;
}

// The smallest integer checks that the trace prints the full 64-bit range, and the real written to
// the string point checks that the record's type picks the trace.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberWrite,
    ::testing::Values(
        ValueCase{"IntegerMinusTwo", IntegerValue(kInteger, -2), "New Integer data received = -2"},
        ValueCase{"IntegerSmallest", IntegerValue(kInteger, INT64_MIN),
                  "New Integer data received = -9223372036854775808"},
        ValueCase{"RealOneAndAHalf", RealValue(kReal, 1.5), "New Real data received = 1.500000"},
        ValueCase{"RealToTheStringPoint", RealValue(kText, -0.25),
                  "New Real data received = -0.250000"},
        ValueCase{"OtherType", OtherType(), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteTest, NumberWriteLeavesAPendingSendPending)
{
    Begin(0);
    driver.Write(net, StringValue(kText, "pending"));
    // The number comes after the string and before the tick, so a write that reset the flag
    // instead of leaving it alone would lose "pending".
    driver.Write(net, IntegerValue(kInteger, 3));
    EXPECT_EQ(NextSend(), Bytes("pending"));
}

struct MissingCase {
    const char* name;
    int32_t pointId;
    // Removes the point through the driver before the write, so that an id which was once valid is
    // tried as well as one that never was.
    bool removeFirst;
};

class MissingPointWrite : public WriteTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingPointWrite, ChangesNothing)
{
    const MissingCase& c = GetParam();
    Begin(3);
    if (c.removeFirst) driver.RemovePoints(net, {c.pointId});
    // Raw bytes of the three point entries, copied after any removal, so the later comparison sees
    // only what the write itself changed.
    std::vector<uint8_t> table((uint8_t*)net->points, (uint8_t*)(net->points + 3));
    host.Clear();
    // The command returns 0 although the value is dropped; the caller can't tell an unknown point
    // from the result.
    EXPECT_EQ(driver.Write(net, StringValue(c.pointId, "dropped")), 0);
    EXPECT_THAT(host.Traces(),
                ElementsAre("Serial driver SDA_UpdateValue for " + std::to_string(c.pointId)));
    EXPECT_EQ(std::vector<uint8_t>((uint8_t*)net->points, (uint8_t*)(net->points + 3)), table);
    host.Clear();
    Tick();
    EXPECT_THAT(host.Traces(), Not(Contains("SendToPort is called. length = 0")))
        << "the flag stays down";
    EXPECT_THAT(host.Of(SD_REQ_PORT_SEND), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, MissingPointWrite,
                         ::testing::Values(MissingCase{"NeverAdded", 99, false},
                                           MissingCase{"Removed", kText, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The transmit ring's limit --------------------------------------------------------------

struct FillCase {
    const char* name;
    // Characters written on top of the 1000 already queued; 23 reach the ring's limit of 1023 and
    // 24 go past it.
    size_t extra;
    bool fits;
};

class FullRingWrite : public WriteTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FullRingWrite, WithThousandQueuedIsAllOrNothing)
{
    const FillCase& c = GetParam();
    Begin(0);
    std::string queued;
    // Four writes of 250 are needed because one text field holds at most 256 characters; a
    // different letter for each shows whether their order is kept.
    for (char fill : {'a', 'b', 'c', 'd'}) {
        driver.Write(net, StringValue(kText, std::string(250, fill)));
        queued += std::string(250, fill);
    }
    host.Clear();
    PointValue extra = StringValue(kText, std::string(c.extra, 'z'));
    EXPECT_EQ(driver.Write(net, extra), 0);
    if (c.fits) {
        EXPECT_THAT(host.requests, IsEmpty());
        queued += std::string(c.extra, 'z');
    } else {
        // The refusal is traced even at level 0, where the write that fits makes no request at
        // all.
        EXPECT_THAT(host.requests, ElementsAre(TraceText("Can't transmit - no space")));
    }
    // Storing doesn't depend on the queue: the entry takes the new value even when the ring
    // refuses its bytes.
    EXPECT_TRUE(Stored(kText, extra));
    // After a refusal the earlier 1000 bytes must go out unchanged, with no part of the refused
    // text behind them.
    EXPECT_EQ(NextSend(), Bytes(queued));
}

INSTANTIATE_TEST_SUITE_P(Table, FullRingWrite,
                         ::testing::Values(FillCase{"TwentyThreeMoreFit", 23, true},
                                           FillCase{"TwentyFourMoreAreDropped", 24, false},
                                           FillCase{"ThirtyMoreAreDropped", 30, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hex writes decode to at most 64 bytes; below level 2 they are decoded straight into
// the ring when it has 64 free bytes in one piece, and otherwise go the way of a traced
// write. Either way the ring takes all or nothing.
struct HexFillCase {
    const char* name;
    int level;
    // Bytes put into the ring before the write under test, themselves queued by hex writes.
    int queued;
    int extra;
    bool fits;
};

class FullRingHexWrite : public WriteTest, public ::testing::WithParamInterface<HexFillCase> {};

TEST_P(FullRingHexWrite, IsAllOrNothing)
{
    const HexFillCase& c = GetParam();
    Begin(c.level, 0);
    std::vector<uint8_t> queued;
    // One hex write queues at most 64 bytes, so the fill goes in pieces: 1000 is fifteen pieces of
    // 64 and one of 40, and 959 is fourteen of 64 and one of 63.
    for (int left = c.queued; left > 0; left -= 64) {
        std::vector<uint8_t> bytes = Pattern((size_t)std::min(left, 64), (uint8_t)left);
        driver.Write(net, StringValue(kText, HexOf(bytes)));
        queued.insert(queued.end(), bytes.begin(), bytes.end());
    }
    // Stops here if the fill isn't exact, since one byte more or less would move the case to the
    // other side of the limit.
    ASSERT_EQ(GetRingCount(&net->txRing), c.queued);
    host.Clear();
    std::vector<uint8_t> extra = Pattern((size_t)c.extra, 0xC0);
    EXPECT_EQ(driver.Write(net, StringValue(kText, HexOf(extra))), 0);
    bool refused = false;
    // Searches the traces instead of matching them all, because the level 3 cases also produce the
    // ordinary write traces.
    for (const std::string& trace : host.Traces()) refused |= trace == "Can't transmit - no space";
    EXPECT_EQ(refused, !c.fits);
    if (c.fits) queued.insert(queued.end(), extra.begin(), extra.end());
    EXPECT_EQ(NextSend(), queued);
}

// Both limits meet at 1023: 959 + 64 just fits while 960 + 64 = 1024 is refused. The level 3 rows
// repeat the check on the traced way, which must give the same result.
INSTANTIATE_TEST_SUITE_P(
    Table, FullRingHexWrite,
    ::testing::Values(HexFillCase{"TwentyThreeMoreFit", 0, 1000, 23, true},
                      HexFillCase{"TwentyFourMoreAreDropped", 0, 1000, 24, false},
                      HexFillCase{"SixtyFourFillTheLastSixtyFour", 0, 959, 64, true},
                      HexFillCase{"SixtyFourIntoSixtyThreeAreDropped", 0, 960, 64, false},
                      HexFillCase{"TracedSixtyFourFillTheLastSixtyFour", 3, 959, 64, true},
                      HexFillCase{"TracedTwentyFourMoreAreDropped", 3, 1000, 24, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteTest, EmptyStringIntoAFullRingTracesNothing)
{
    Begin(0);
    for (int i = 0; i < 4; ++i) driver.Write(net, StringValue(kText, std::string(250, 'q')));
    // 4 * 250 + 23 = 1023 fills the ring to its last usable byte.
    driver.Write(net, StringValue(kText, std::string(23, 'q')));
    ASSERT_EQ(GetRingCount(&net->txRing), 1023);
    host.Clear();
    // An empty text needs no space, so even a full ring must not report a refusal.
    driver.Write(net, StringValue(kText, ""));
    EXPECT_THAT(host.requests, IsEmpty());
}

// ---- Command 55 -----------------------------------------------------------------------------

TEST_F(WriteTest, SetValuesAddsEveryPointBeforeWritingThenConfirmsEachInTurn)
{
    Begin(3);
    host.Clear();
    // Both points are added in a first pass, at slots 3 and 4. A second pass then handles each
    // item: its address trace, the write, and its confirmation, which Seen shows as #1011.
    EXPECT_EQ(driver.SetValues(net, {{Point{20, SD_KIND_LINE_DATA, SD_TYPE_STRING, "A1"},
                                      StringValue(20, "x")},
                                     {Point{21, 0, SD_TYPE_INTEGER, "A2"}, IntegerValue(21, 9)}}),
              0);
    EXPECT_THAT(Seen(host), ElementsAre("New point added at 3 identifier = 20",
                                        "New point added at 4 identifier = 21",
                                        "Have SetPointValue for FA = A1",
                                        "Serial driver SDA_UpdateValue for 20",
                                        "New String data received. Length = 1", "#1011",
                                        "Have SetPointValue for FA = A2",
                                        "Serial driver SDA_UpdateValue for 21",
                                        "New Integer data received = 9", "#1011"));
    std::vector<Request> done = host.Of(SD_REQ_SET_VALUE_DONE);
    // An assertion that ends the test, because the loop below indexes both entries.
    ASSERT_EQ(done.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(done[i].size, 12);
        EXPECT_EQ(done[i].handle, kNetworkHandle);
        EXPECT_EQ(done[i].pointId, 20 + (int32_t)i);
        EXPECT_EQ(done[i].done, 1);
    }
    EXPECT_TRUE(Stored(20, StringValue(20, "x")));
    EXPECT_TRUE(Stored(21, IntegerValue(21, 9)));
    // Only the string reaches the line; the integer 9 was stored but not queued.
    EXPECT_EQ(NextSend(), Bytes("x"));
}

TEST_F(WriteTest, SetValuesWithNoItemsDoesNothing)
{
    // A high trace level, so that an empty match also rules out traces and not just port requests.
    Begin(4);
    host.Clear();
    // -1 checks that the count is read as signed; taken as unsigned it would be a huge number of
    // items.
    for (int32_t count : {0, -1}) EXPECT_EQ(SetValuesWithCount(count), 0);
    EXPECT_EQ(driver.SetValues(net, {}), 0);
    EXPECT_THAT(host.requests, IsEmpty());
}

struct MismatchCase {
    const char* name;
    // The id inside the value, which differs from the id of the item's point, 30.
    int32_t valuePointId;
    bool known;
};

class MismatchedSetValue : public WriteTest, public ::testing::WithParamInterface<MismatchCase> {};

// An item carries two ids: its point's id decides what is added and confirmed, while the value's
// id decides where the value is written.
TEST_P(MismatchedSetValue, AddsTheItemsPointAndWritesToTheValuesPoint)
{
    const MismatchCase& c = GetParam();
    Begin(0);
    host.Clear();
    PointValue value = StringValue(c.valuePointId, "aimed");
    driver.SetValues(net, {{Point{30}, value}});
    int added = FindPointInList(net, 30);
    ASSERT_GE(added, 0);
    PointValue zero;
    // Clears the padding too, as memcmp compares every byte. Point 30 must keep an all-zero entry
    // because the value went elsewhere.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&net->values[added], &zero, sizeof zero), 0);
    EXPECT_THAT(host.Of(SD_REQ_SET_VALUE_DONE), ElementsAre(Code(SD_REQ_SET_VALUE_DONE)));
    // The confirmation names the item's point, not the value's, and comes even when the value
    // found no point to go to.
    EXPECT_EQ(host.Of(SD_REQ_SET_VALUE_DONE)[0].pointId, 30);
    EXPECT_EQ(Stored(c.valuePointId, value), c.known);
    EXPECT_EQ(NextSend(), c.known ? Bytes("aimed") : std::vector<uint8_t>());
}

INSTANTIATE_TEST_SUITE_P(Table, MismatchedSetValue,
                         ::testing::Values(MismatchCase{"ValueForAKnownPoint", kText, true},
                                           MismatchCase{"ValueForAnUnknownPoint", 99, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteTest, LongAddressTextIsCutToTheTraceBuffer)
{
    Begin(3);
    host.Clear();
    std::string address(600, 'w');
    driver.SetValues(net, {{Point{kText, SD_KIND_LINE_DATA, SD_TYPE_STRING, address},
                            StringValue(kText, "")}});
    std::string prefix = "Have SetPointValue for FA = ";
    // The whole trace stops at 511 characters: the prefix takes 28, so 483 of the 600 letters
    // remain.
    EXPECT_THAT(host.Traces(), Contains(prefix + std::string(511 - prefix.size(), 'w')));
}

}  // namespace
