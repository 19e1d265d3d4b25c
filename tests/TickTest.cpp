// The periodic tick as the host sees it: opening the port, closing it on a configuration
// change, the send and receive cycle, and the status reports that go with them.
#include <climits>

#include "LineFixture.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

constexpr int32_t kPoint = 5;  // a string point of kind 40
// An idle timeout that the tests' clocks never reach, so no value report interferes.
const Param kNoIdleReport{PARAM_IDLE, 60000};

// Copies the bytes instead of casting the pointer, because the block is a plain byte vector and a
// cast would break aliasing rules. The word is read in the machine's own byte order. The caller
// must make sure that offset + 4 lies within the block; nothing is checked here.
uint32_t WordAt(const std::vector<uint8_t>& block, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, block.data() + offset, sizeof word);
    return word;
}

// The cast lets a test pass a plain int such as 0 and still compare it with an unsigned handle.
MATCHER_P(ForPort, handle, "for port handle " + ::testing::PrintToString(handle))
{
    return arg.handle == (uint32_t)handle;
}

class TickTest : public LineFixture {
protected:
    // A network at level with a string point of kind 40 and no idle reports.
    void StartWithPoint(int level, Description d = WithParams({kNoIdleReport}))
    {
        // The network has to exist before points can be added to it, and the list is cleared last
        // so that tests see only the requests they cause themselves.
        Start(level, d);
        driver.AddPoints(net, {Point{kPoint}});
        host.Clear();
    }
    // Reads every received byte back through command 54, as text.
    std::string ReadBack()
    {
        // Clearing before and after means that expectations on earlier traces or requests must be
        // checked before this helper is called. Reading also takes the bytes out of the ring, so a
        // second call would not return them again.
        host.Clear();
        // One record carries only a limited piece of the ring, so the point is asked for nine
        // times in one command. To bring back a full ring of 1023 bytes, a record must hold at
        // least 114, since 9 * 113 is only 1017.
        driver.Read(net, std::vector<Point>(9, Point{kPoint}));
        std::string text;
        for (const std::string& part : ReportedTexts(host)) text += part;
        host.Clear();
        return text;
    }
};

// ---- Opening the port -----------------------------------------------------------------------

TEST_F(TickTest, SuccessfulOpenAtLevelZeroMakesOpenTimeoutFlushThenOnline)
{
    Start(0);
    EXPECT_EQ(Tick(), 0);
    EXPECT_THAT(host.requests,
                ElementsAre(AllOf(Code(SD_REQ_PORT_OPEN), Field(&Request::size, 60)),
                            AllOf(Code(SD_REQ_PORT_TIMEOUT), ForPort(kFirstPortHandle),
                                  Field(&Request::timeout, 10), Field(&Request::size, 8)),
                            AllOf(Code(SD_REQ_PORT_FLUSH), ForPort(kFirstPortHandle),
                                  Field(&Request::flushFirst, 1), Field(&Request::flushSecond, 1),
                                  Field(&Request::size, 8)),
                            StatusReport(kNetworkHandle, 1)));
    // The handle and the two flags leave the last two bytes of the eight-byte block without a
    // field; they must go out as zero and not as whatever the memory held.
    const std::vector<uint8_t> flush = host.Of(SD_REQ_PORT_FLUSH)[0].block;
    EXPECT_EQ(flush[6], 0);
    EXPECT_EQ(flush[7], 0);
    host.Clear();
    Tick();
    EXPECT_THAT(host.requests, ElementsAre(ReceiveOn(kFirstPortHandle)))
        << "the next tick runs the cycle on the opened port";
}

TEST_F(TickTest, SuccessfulOpenTracesInTheOrderOfItsSteps)
{
    Start(3);
    Tick();
    // Seen puts traces and requests into one list, with a request shown as # and its code. This
    // pins down traces relative to requests: the online trace, for instance, comes after report
    // #1002, not before it.
    EXPECT_THAT(Seen(host),
                ElementsAre("Master: Open port", "Open Serial port",
                            "Open Serial port with port id 3", "#1030", "Serial port opened",
                            "Setting timeout to 10", "#1033", "Flush buffer", "Send flush buffer",
                            "#1032", "#1002", "Set online status 1"));
}

// After the failed #1030 there is no timeout or flush request, since there is no port to apply
// them to; the tick goes straight on to the offline report.
TEST_F(TickTest, FailedOpenTracesInTheOrderOfItsSteps)
{
    Start(3);
    host.openResult = -1;
    Tick();
    EXPECT_THAT(Seen(host),
                ElementsAre("Master: Open port", "Open Serial port",
                            "Open Serial port with port id 3", "#1030",
                            "Failed to open serial port", "#1002", "Set online status 0"));
    EXPECT_THAT(host.Of(SD_REQ_ONLINE_STATUS), ElementsAre(StatusReport(kNetworkHandle, 0)));
}

TEST_F(TickTest, FailedOpenReportsOfflineOnceAndRetries)
{
    StartWithPoint(0);
    // One result for each of the first three opens; the fourth finds the list used up and
    // succeeds. The 5 shows that a positive result is a failure too, so only zero means opened.
    host.openResults = {-1, 5, -1};
    driver.Write(net, StringValue(kPoint, "queued"));
    host.Deliver("never asked for");
    for (int tick = 0; tick < 3; ++tick) {
        host.Clear();
        EXPECT_EQ(Tick(), 0);
        // The failure text appears although the level is 0, unlike the other open traces, and it
        // is repeated on each failed attempt.
        std::vector<::testing::Matcher<const Request&>> expected = {
            Code(SD_REQ_PORT_OPEN), TraceText("Failed to open serial port")};
        // The status stays 0 over the retries, so only the first failure is news to the network.
        if (tick == 0) expected.push_back(StatusReport(kNetworkHandle, 0));
        EXPECT_THAT(host.requests, ElementsAreArray(expected)) << "tick " << tick;
        EXPECT_EQ(host.requests[1].source, SD_DRIVER_SOURCE);
        EXPECT_EQ(net->portOpen, 0);
        EXPECT_EQ(net->portHandle, 0u);
    }
    host.Clear();
    Tick();
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_OPEN, SD_REQ_PORT_TIMEOUT, SD_REQ_PORT_FLUSH,
                                          SD_REQ_ONLINE_STATUS));
    EXPECT_THAT(host.requests.back(), StatusReport(kNetworkHandle, 1));
    host.Clear();
    Tick();
    // The text written before the three failed opens is still queued and leaves on the first tick
    // after the successful one.
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_SEND, SD_REQ_PORT_RECEIVE));
    EXPECT_EQ(host.SentBytes(), Bytes("queued"));
}

// The open block after the adjustments: block offsets 40 to 59 stand for PortSettings
// offsets 36 to 55; the configured option bytes are 0xA0 + (offset - 36).
struct OpenCase {
    const char* name;
    int32_t packetMode;
    uint32_t framingWord;
    // In the case without packet mode, block offset 42 holds settings offset 38 and so keeps 0xA2,
    // while the first two and last two bytes are forced to zero. In the packet case the only
    // option byte that survives is 0xB1 at block offset 57, and the last two become the ASCII
    // codes of STX and ETX.
    uint8_t tail[20];  // block offsets 40 to 59
};

const OpenCase kOpenCases[] = {
    {"PacketModeWithStxEtxFraming", 1, 2, {0x00, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01,
                                           0x00, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0xB1, 0x02, 0x03}},
    {"NoPacketModeNoFraming", 0, 1, {0x00, 0x00, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                                     0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0x00, 0x00}},
};

class OpenBlock : public TickTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenBlock, HoldsTheSettingsWithTheOpenAdjustments)
{
    const OpenCase& c = GetParam();
    Description d = WithParams({{PARAM_PACKET, c.packetMode}});
    d.portId = 3;
    // The eighth word selects the framing, so it comes from the case. It must reach the host
    // unchanged at block offset 8 + 4 * 7 = 36, even though the driver also acts on it.
    uint32_t line[8] = {19200, 7, 2, 1, 0x11223344, 5, 6, c.framingWord};
    std::memcpy(d.lineSettings, line, sizeof line);
    // Every option byte gets a different value, so a copy shifted by one byte would show. The
    // values run from 0xA0 to 0xB7, but the block has room only up to 0xB3.
    for (int i = 0; i < 24; ++i) d.options[i] = (uint8_t)(0xA0 + i);
    Start(0, d);
    Tick();
    ASSERT_EQ(host.Of(SD_REQ_PORT_OPEN).size(), 1u);
    const std::vector<uint8_t> block = host.Of(SD_REQ_PORT_OPEN)[0].block;
    ASSERT_EQ(block.size(), 60u);
    EXPECT_EQ(WordAt(block, 0), 0u) << "handle on the way in";
    EXPECT_EQ(WordAt(block, 4), 3u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(WordAt(block, 8 + 4 * i), line[i]) << "line word " << i;
    EXPECT_THAT(std::vector<uint8_t>(block.begin() + 40, block.end()), ElementsAreArray(c.tail));
}

INSTANTIATE_TEST_SUITE_P(Table, OpenBlock, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The two networks differ only in options 20 to 23, which are settings offsets 56 to 59. The open
// block ends with settings offset 55, so both blocks must be identical.
TEST_F(TickTest, LastFourBytesOfPortSettingsNeverReachTheHost)
{
    driver.Initialise(0);
    std::vector<std::vector<uint8_t>> blocks;
    for (uint8_t marker : {0x00, 0xD7}) {
        Description d;
        // The first round stores 20 to 23 and the second 0xEB to 0xEE, so the rounds differ in all
        // four bytes.
        for (int i = 20; i < 24; ++i) d.options[i] = (uint8_t)(marker + i);
        SerialNetwork* network = driver.Add(d);
        host.Clear();
        driver.Tick(network, 1);
        ASSERT_EQ(host.Of(SD_REQ_PORT_OPEN).size(), 1u);
        blocks.push_back(host.Of(SD_REQ_PORT_OPEN)[0].block);
        // Each network is removed before the next is added, and the list is cleared after the add,
        // so the size check sees one open per round.
        driver.Remove(network);
    }
    EXPECT_EQ(blocks[0], blocks[1]);
}

// ---- Closing on a configuration change ------------------------------------------------------

TEST_F(TickTest, ConfigurationChangeWhileOpenClosesAndReopensAtTheNextTick)
{
    StartWithPoint(3);
    OpenPort();
    // One text waiting to be sent and one waiting at the host, to show further down that closing
    // and reopening loses neither.
    driver.Write(net, StringValue(kPoint, "Hi"));
    host.Deliver("xyz");
    Description changed = WithParams({kNoIdleReport});
    changed.lineSettings[0] = 19200;
    driver.Update(net, changed);
    host.Clear();

    EXPECT_EQ(Tick(), 0);
    EXPECT_THAT(Seen(host), ElementsAre("Master: port configuration changed. Close port", "#1040",
                                        "#1002", "Set online status 0"));
    // The requests list includes traces, so index 0 is the trace about the changed configuration,
    // 1 the close and 2 the status report.
    EXPECT_THAT(host.requests[1], Closes(kFirstPortHandle));
    EXPECT_THAT(host.requests[2], Online(0));
    EXPECT_EQ(host.deliveries.size(), 1u) << "no receive on the tick of the close";

    // The change was carried out once: the next tick opens, it does not close again.
    host.Clear();
    Tick();
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_OPEN, SD_REQ_PORT_TIMEOUT, SD_REQ_PORT_FLUSH,
                                          SD_REQ_ONLINE_STATUS));
    EXPECT_THAT(host.Of(SD_REQ_PORT_OPEN), ElementsAre(Open(3)));
    // Block offset 8 is the first line setting; the reopened port must already use the changed
    // value.
    EXPECT_EQ(WordAt(host.Of(SD_REQ_PORT_OPEN)[0].block, 8), 19200u);

    host.Clear();
    Tick();
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_SEND, SD_REQ_PORT_RECEIVE));
    EXPECT_THAT(host.Of(SD_REQ_PORT_SEND), ElementsAre(SendOn(kFirstPortHandle + 1)))
        << "the new port's handle";
    EXPECT_THAT(host.Of(SD_REQ_PORT_RECEIVE), ElementsAre(ReceiveOn(kFirstPortHandle + 1)));
    EXPECT_EQ(host.SentBytes(), Bytes("Hi"));
    EXPECT_EQ(ReadBack(), "xyz");
}

// A pending change takes precedence over opening, even with no port open. The first tick therefore
// spends itself on a close with handle 0 and an offline report, and the new port id 4 is used only
// at the next tick.
TEST_F(TickTest, ConfigurationChangeBeforeAnyOpenStillClosesWithHandleZero)
{
    Start(0);
    Description changed;
    changed.portId = 4;
    driver.Update(net, changed);
    host.Clear();
    Tick();
    EXPECT_THAT(host.requests, ElementsAre(AllOf(Code(SD_REQ_PORT_CLOSE), ForPort(0)),
                                           StatusReport(kNetworkHandle, 0)));
    host.Clear();
    Tick();
    EXPECT_EQ(WordAt(host.Of(SD_REQ_PORT_OPEN).at(0).block, 4), 4u);
}

// Any port id that is not above zero counts as no port, including the smallest int32_t.
struct NoPortCase {
    const char* name;
    int32_t portId;
};

class NoPort : public TickTest, public ::testing::WithParamInterface<NoPortCase> {};

// The port stays open and untouched while the network names no port; the pending change
// is carried out at the first tick that has a port again.
TEST_P(NoPort, TickDoesNoPortWorkEvenWithAChangePending)
{
    StartWithPoint(0);
    OpenPort();
    // Both a queued text and a waiting delivery are set up, so a send or receive step that wrongly
    // ran would show as a request.
    driver.Write(net, StringValue(kPoint, "held"));
    host.Deliver("unread");
    Description noPort = WithParams({kNoIdleReport});
    noPort.portId = GetParam().portId;
    noPort.lineSettings[0] = 1200;
    driver.Update(net, noPort);
    for (int tick = 0; tick < 3; ++tick) {
        host.Clear();
        EXPECT_EQ(Tick(), 0);
        EXPECT_THAT(host.requests, IsEmpty()) << "tick " << tick;
    }
    // Below, the first tick with a port closes the port still open: the change was kept.

    Description back = noPort;
    // Only the port id is put back. The line setting stays at 1200, so it still differs from the
    // one the port was opened with.
    back.portId = 3;
    driver.Update(net, back);
    host.Clear();
    Tick();
    // Offline was already reported by the update that took the port id to 0.
    std::vector<int32_t> expected = {SD_REQ_PORT_CLOSE};
    // With port id 0 the network already has status 0, and the close adds no report. With the
    // negative ids nothing was reported earlier, so the close itself brings the offline report.
    if (GetParam().portId != 0) expected.push_back(SD_REQ_ONLINE_STATUS);
    EXPECT_THAT(host.Codes(), ElementsAreArray(expected));
    EXPECT_THAT(host.requests[0], Closes(kFirstPortHandle));
}

INSTANTIATE_TEST_SUITE_P(Table, NoPort,
                         ::testing::Values(NoPortCase{"Zero", 0}, NoPortCase{"Negative", -1},
                                           NoPortCase{"MostNegative", INT_MIN}),
                         [](const auto& info) { return std::string(info.param.name); });

// Level 4 shows every trace the tick can make, so an empty list means that the tick ends before
// its first trace as well as before any port request.
TEST_F(TickTest, NetworkWithoutPortNeverTouchesThePort)
{
    Description d;
    d.portId = 0;
    Start(4, d);
    for (int tick = 0; tick < 3; ++tick) Tick();
    EXPECT_THAT(host.requests, IsEmpty());
}

// ---- Send and receive -----------------------------------------------------------------------

TEST_F(TickTest, BytesQueuedBeforeTheOpeningTickAreSentAtTheTickAfter)
{
    StartWithPoint(0);
    driver.Write(net, StringValue(kPoint, "early"));
    host.Clear();
    Tick();
    // Opening takes up the whole tick, and the flush it requests does not empty the driver's own
    // queue: the text leaves one tick later.
    EXPECT_THAT(host.Codes(), Not(Contains(SD_REQ_PORT_SEND)));
    host.Clear();
    Tick();
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_SEND, SD_REQ_PORT_RECEIVE));
    EXPECT_EQ(host.SentBytes(), Bytes("early"));
}

TEST_F(TickTest, SendBlockCarriesTheQueuedBytesAndReceiveBlockTheBuffer)
{
    StartWithPoint(0);
    OpenPort();
    driver.Write(net, StringValue(kPoint, "one,"));
    // Two writes before one tick are joined into a single send of 4 + 3 = 7 bytes, in the order
    // written.
    driver.Write(net, StringValue(kPoint, "two"));
    host.Clear();
    Tick();
    ASSERT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_SEND, SD_REQ_PORT_RECEIVE));
    const Request& send = host.requests[0];
    EXPECT_EQ(send.size, 16);
    EXPECT_EQ(send.handle, kFirstPortHandle);
    // The block has a four-byte word for the buffer address, so the expectation is cut to the low
    // 32 bits in the same way.
    EXPECT_EQ(WordAt(send.block, 4), (uint32_t)(uintptr_t)net->txBuffer);
    EXPECT_EQ(send.length, 7);
    EXPECT_EQ(WordAt(send.block, 12), 0u);
    EXPECT_EQ(send.bytes, Bytes("one,two"));
    const Request& receive = host.requests[1];
    EXPECT_EQ(receive.size, 16);
    EXPECT_EQ(receive.handle, kFirstPortHandle);
    EXPECT_EQ(WordAt(receive.block, 4), (uint32_t)(uintptr_t)net->rxBuffer);
    EXPECT_EQ(receive.capacity, 1024);
    EXPECT_EQ(WordAt(receive.block, 12), 0u) << "received length on the way in";

    host.Clear();
    Tick();
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_RECEIVE)) << "sent bytes are not sent again";
}

TEST_F(TickTest, SendWithAnEmptyRingTracesZeroAndClearsTheFlag)
{
    StartWithPoint(3);
    OpenPort();
    // Writing an empty string queues no bytes but still raises the send flag. The next tick enters
    // the send step and traces length 0, yet makes no send request (#1041).
    driver.Write(net, StringValue(kPoint, ""));
    host.Clear();
    Tick();
    // The send step runs (the write raised the flag) and clears the flag: once only.
    EXPECT_THAT(Seen(host), ElementsAre("SendToPort is called. length = 0", "#1042"));
    host.Clear();
    Tick();
    EXPECT_THAT(Seen(host), ElementsAre("#1042"));
}

// The ring holds 1023 bytes, one less than the receive buffer of 1024. With 1000 already in it, 23
// of the new 100 fit and the last 77 are dropped; bytes already stored are never overwritten.
TEST_F(TickTest, HundredBytesIntoARingHolding1000KeepsTheFirst23)
{
    StartWithPoint(4);
    OpenPort();
    std::vector<uint8_t> first = Pattern(1000, 'A'), second = Pattern(100, 0x80);
    Receive(first);
    host.Deliver(second);
    Tick();
    EXPECT_THAT(host.Traces(), Contains("Data received. Length = 100"));
    EXPECT_THAT(host.Traces(), Contains("ReceiveFromPort returns 100"));
    // The length is what the receive brought, not the 23 bytes that were kept.
    EXPECT_EQ(rxLen, 100);
    EXPECT_THAT(host.Traces(), Contains("Elapsed time since last data received is 0 ms"))
        << "the time of arrival is this tick's";
    std::string expected(first.begin(), first.end());
    expected.append(second.begin(), second.begin() + 23);
    EXPECT_EQ(ReadBack(), expected);
}

TEST_F(TickTest, ArrivalIntoAFullRingKeepsNothingButNotesTheTime)
{
    StartWithPoint(3);
    OpenPort();
    std::vector<uint8_t> full = Pattern(1023, 'a');
    Receive(full);
    host.Deliver("late");
    Tick(50);
    EXPECT_THAT(host.Traces(), Contains("Data received. Length = 4"));
    EXPECT_EQ(rxLen, 4);
    // The elapsed time is traced only at level 4. It must count from the late bytes, giving 5 ms;
    // counted from the arrival that filled the ring it would be 50 + 5 = 55.
    Level(4);
    host.Clear();
    Tick(5);
    EXPECT_THAT(host.Traces(), Contains("Elapsed time since last data received is 5 ms"))
        << "the arrival of bytes that did not fit still counts";
    EXPECT_EQ(ReadBack(), std::string(full.begin(), full.end()));
}

// A receive that brings nothing sets the length to 0 but leaves the arrival time and the stored
// bytes alone. No report comes either, because 10 ms is far below the idle timeout of 60000.
TEST_F(TickTest, QuietTickLeavesTimeAndFlagAndTracesZeroAtLevelFour)
{
    StartWithPoint(4);
    OpenPort();
    Receive(Bytes("abc"));
    Tick();
    // The elapsed time counts from the arrival ten milliseconds ago.
    EXPECT_THAT(Seen(host),
                ElementsAre("newDataToSend is set to 0", "#1042", "ReceiveFromPort returns 0",
                            "Elapsed time since last data received is 10 ms"));
    EXPECT_EQ(rxLen, 0);
    EXPECT_EQ(ReadBack(), "abc") << "the bytes are still pending";
}

// A received length outside 0..1024 is taken as the nearest bound in every respect.
struct LengthCase {
    const char* name;
    size_t delivered;  // bytes the host places in the buffer
    int32_t reported;  // the length it writes at offset 12
    int32_t taken;
};

// The cases sit on and just past the upper bound and at the extremes of int32_t. With -1 the three
// bytes in the buffer are ignored altogether, while 1025 is treated just like 1024.
const LengthCase kLengthCases[] = {
    {"MinusOne", 3, -1, 0},
    {"MostNegative", 3, INT32_MIN, 0},
    {"ExactlyCapacity", 1024, 1024, 1024},
    {"OneAboveCapacity", 1024, 1025, 1024},
    {"FarAboveCapacity", 1024, INT32_MAX, 1024},
};

class ReceivedLength : public TickTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReceivedLength, IsTakenAsTheNearestBound)
{
    const LengthCase& c = GetParam();
    StartWithPoint(4);
    OpenPort();
    // A value no case expects, so the check on rxLen also shows that taking nothing overwrites the
    // old length with 0.
    rxLen = 77;  // left by an earlier receive
    std::vector<uint8_t> bytes = Pattern(c.delivered, 'A');
    host.DeliverReported(bytes, c.reported);
    Tick();

    std::vector<std::string> expected = {"newDataToSend is set to 0", "#1042"};
    if (c.taken > 0) {
        expected.push_back("Data received. Length = " + std::to_string(c.taken));
        // One dump line is traced per 16 bytes, so 1024 bytes give 64 lines. The slice assumes
        // that the taken length is a multiple of 16, which 0 and 1024 are; a case with another
        // length would run past the end of the vector.
        for (int32_t at = 0; at < c.taken; at += 16) {
            expected.push_back(
                DumpLine(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 16)));
        }
    }
    expected.push_back("ReceiveFromPort returns " + std::to_string(c.taken));
    // When nothing is taken, no arrival has ever been noted and the time is still 0, so the
    // elapsed time equals the clock itself.
    int64_t arrival = c.taken > 0 ? now : 0;
    expected.push_back("Elapsed time since last data received is " + std::to_string(now - arrival) +
                       " ms");
    EXPECT_THAT(Seen(host), ElementsAreArray(expected));
    EXPECT_EQ(rxLen, c.taken);
    // What was taken is pending and read back whole; nothing taken, nothing pending.
    if (c.taken == 0) {
        EXPECT_FALSE(HoldsReceivedBytes(kPoint));
    }
    // Even a full buffer of 1024 bytes loses its last byte, because the ring keeps 1023.
    std::string kept(bytes.begin(), bytes.begin() + std::min(c.taken, 1023));
    EXPECT_EQ(ReadBack(), kept);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceivedLength, ::testing::ValuesIn(kLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One tick with bytes to send, bytes arriving and a due report: what each level shows.
struct Step {
    int level;  // shown from this level on; 0 for requests
    std::string seen;
};

class TickOrder : public TickTest, public ::testing::WithParamInterface<int> {};

TEST_P(TickOrder, RequestsAndTracesComeInTheOrderOfTheSteps)
{
    // With an idle timeout of 0 the report is due in the same tick that receives the bytes, which
    // brings sending, receiving and reporting into one tick.
    StartWithPoint(0, WithParams({{PARAM_IDLE, 0}}));
    OpenPort();
    driver.Write(net, StringValue(kPoint, "Hello"));
    host.Deliver("abc");
    // The level is raised only after the setup, and the list is then cleared, so just the traces
    // of the one tick are compared.
    Level(GetParam());
    host.Clear();
    Tick();
    const std::vector<Step> steps = {
        {4, "newDataToSend is set to 1"},
        {3, "SendToPort is called. length = 5"},
        {2, DumpLine(Bytes("Hello"))},
        {0, "#1041"},
        {0, "#1042"},
        {3, "Data received. Length = 3"},
        {2, DumpLine(Bytes("abc"))},
        {4, "ReceiveFromPort returns 3"},
        {4, "Elapsed time since last data received is 0 ms"},
        {3, "Updated string point [5]= abc"},
        {3, "Bytes remaining to transfer = 0"},
        {4, "Copied user set value"},
        {0, "#1010"},
    };
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        // Levels add up. Level 0 shows the three requests, and level 1 adds nothing to them; level
        // 2 adds the two dumps, and levels 3 and 4 add four traces each, up to all 13 entries.
        if (step.level <= GetParam()) expected.push_back(step.seen);
    }
    EXPECT_THAT(Seen(host), ElementsAreArray(expected));
    EXPECT_EQ(host.SentBytes(), Bytes("Hello"));
    EXPECT_THAT(ReportedTexts(host), ElementsAre("abc"));
}

INSTANTIATE_TEST_SUITE_P(Levels, TickOrder, ::testing::Values(0, 1, 2, 3, 4),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

// ---- Removal and status targets with an open port --------------------------------------------

TEST_F(TickTest, RemoveWithThePortClosedSendsNothing)
{
    Start(0);
    // A second target is registered to show that removal with a closed port sends no offline
    // report to either handle.
    driver.StatusTarget(net, 0x2002);
    host.Clear();
    driver.Remove(net);
    EXPECT_THAT(host.requests, IsEmpty());
}

TEST_F(TickTest, RemoveWithThePortOpenClosesItThenReportsOffline)
{
    Start(0);
    driver.StatusTarget(net, 0x2002);
    OpenPort();
    EXPECT_EQ(driver.Remove(net), 0);
    // The close comes first, while the network still has its handle, and then offline goes to the
    // network before the second target.
    EXPECT_THAT(host.requests,
                ElementsAre(AllOf(Code(SD_REQ_PORT_CLOSE), ForPort(kFirstPortHandle),
                                  Field(&Request::size, 4)),
                            StatusReport(kNetworkHandle, 0), StatusReport(0x2002, 0)));
}

TEST_F(TickTest, ReportsAfterACloseAndAReopenReachBothTargets)
{
    Start(0);
    driver.StatusTarget(net, 0x2002);
    host.Clear();
    Tick();
    Description changed;
    changed.lineSettings[1] = 7;
    // The three ticks around this change open, close and open again. Each one alters the status,
    // so deduplication holds nothing back and each target gets 1, 0, 1.
    driver.Update(net, changed);
    Tick();
    Tick();
    EXPECT_THAT(host.Of(SD_REQ_ONLINE_STATUS),
                ElementsAre(StatusReport(kNetworkHandle, 1), StatusReport(0x2002, 1),
                            StatusReport(kNetworkHandle, 0), StatusReport(0x2002, 0),
                            StatusReport(kNetworkHandle, 1), StatusReport(0x2002, 1)));
}

TEST_F(TickTest, ReplacementTargetHearsNothingUntilTheStatusBecomesZero)
{
    Start(0);
    driver.StatusTarget(net, 0x2002);
    OpenPort();
    driver.StatusTarget(net, 0x3003);
    // The driver keeps one last status for the second target, not one per handle. The 1 sent to
    // 0x2002 still counts after 0x3003 takes its place, so nothing goes out until the close brings
    // a 0.
    SetOnlineStatus(net, 1);
    EXPECT_THAT(host.requests, IsEmpty());
    Description changed;
    changed.lineSettings[1] = 7;
    driver.Update(net, changed);
    host.Clear();
    Tick();
    EXPECT_THAT(host.Of(SD_REQ_ONLINE_STATUS),
                ElementsAre(StatusReport(kNetworkHandle, 0), StatusReport(0x3003, 0)));
}

// Unlike a replacement, a first second target has no earlier status to be compared with. The next
// report of 1 therefore reaches it, while the network, which already has 1, hears nothing.
TEST_F(TickTest, FirstSecondTargetRegisteredWhileOnlineIsToldOneAtTheNextReport)
{
    Start(0);
    OpenPort();
    driver.StatusTarget(net, 0x2002);
    SetOnlineStatus(net, 1);
    EXPECT_THAT(host.requests, ElementsAre(StatusReport(0x2002, 1)));
}

}  // namespace
