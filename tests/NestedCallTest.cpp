// Calls made from inside one of the driver's requests: refused with -5 and the trace
// "Command %u refused: called from inside a request" (none from inside a trace request),
// nothing done. Each case is one a host could make, and one that without the refusal
// corrupts memory (AddressSanitizer would report it) or loses bytes. Commands 21 and 53,
// which do nothing, and changes of the level word stay allowed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

enum { PARAM_IDLE = 1 };
constexpr int32_t kLine = 1, kNumber = 2;

std::string Refusal(uint32_t code)
{
    return "Command " + std::to_string(code) + " refused: called from inside a request";
}

// Everything the host saw, in order: a trace as its text, any other request as "#code".
std::vector<std::string> Seen(const FakeHost& host)
{
    std::vector<std::string> seen;
    for (const Request& r : host.requests) {
        seen.push_back(r.code == SD_REQ_TRACE ? r.message : "#" + std::to_string(r.code));
    }
    return seen;
}

std::vector<std::string> TextsReported(const FakeHost& host)
{
    std::vector<std::string> texts;
    for (const PointValue& record : host.ReportedRecords()) texts.push_back(TextOf(record));
    return texts;
}

const char* MessageOf(int32_t code, void* block)
{
    return code == SD_REQ_TRACE ? static_cast<TraceRecord*>(block)->message : nullptr;
}

// One network with a line-data string point and an integer point, committed; the host
// calls `nested` once, from inside the first request that `when` picks.
class NestedCallTest : public ::testing::Test {
protected:
    void Start(int level)
    {
        driver.Initialise(level);
        Description description;
        description.params = {{PARAM_IDLE, 100}};
        net = driver.Add(description);
        ASSERT_NE(net, nullptr);
        driver.AddPoints(net, {{kLine}, {kNumber, 0, SD_TYPE_INTEGER, "N2"}});
        driver.Commit(net);
        host.Clear();
    }
    void Inside(std::function<bool(int32_t code, void* block)> when,
                std::function<int32_t()> nested)
    {
        host.onRequest = [this, when, nested](int32_t code, void* block, int32_t) {
            if (calledIn || !when(code, block)) return;
            calledIn = true;
            nestedResult = nested();
        };
    }
    static std::function<bool(int32_t, void*)> AtRequest(int32_t wanted)
    {
        return [wanted](int32_t code, void*) { return code == wanted; };
    }
    static std::function<bool(int32_t, void*)> TraceOf(const std::string& text)
    {
        return [text](int32_t code, void* block) {
            const char* message = MessageOf(code, block);
            return message != nullptr && text == message;
        };
    }
    int32_t Tick(int64_t advance = 10)
    {
        now += advance;
        return driver.Tick(net, now);
    }

    FakeHost host;
    Driver driver{host};
    SerialNetwork* net = nullptr;
    int64_t now = 0;
    bool calledIn = false;
    int32_t nestedResult = 1234;
};

TEST_F(NestedCallTest, RemoveInsideTheOpenIsRefusedAndTheOpenCompletes)
{
    Start(0);
    Inside(AtRequest(SD_REQ_PORT_OPEN), [this] { return driver.Remove(net); });
    EXPECT_EQ(Tick(), SD_OK);
    EXPECT_EQ(nestedResult, SD_NESTED_CALL);
    EXPECT_THAT(Seen(host),
                ElementsAre("#1030", Refusal(SD_CMD_REMOVE_NETWORK), "#1033", "#1032", "#1002"));
    // The network is still there, open: the next tick sends and receives on its port.
    host.Clear();
    EXPECT_EQ(Tick(), SD_OK);
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_RECEIVE));
    EXPECT_EQ(driver.Remove(net), SD_OK);
    EXPECT_THAT(host.Codes(),
                ElementsAre(SD_REQ_PORT_RECEIVE, SD_REQ_PORT_CLOSE, SD_REQ_ONLINE_STATUS));
}

TEST_F(NestedCallTest, RemoveInsideATraceOfTheIdleReportIsRefusedWithoutATrace)
{
    Start(SD_LEVEL_INFO);
    Tick();  // opens
    host.Clear();
    Inside(TraceOf("No data to return [1]"), [this] { return driver.Remove(net); });
    EXPECT_EQ(Tick(200), SD_OK);  // due
    EXPECT_EQ(nestedResult, SD_NESTED_CALL);
    EXPECT_THAT(Seen(host), Not(Contains(Refusal(SD_CMD_REMOVE_NETWORK))));
    ASSERT_EQ(host.Of(SD_REQ_VALUE_REPORT).size(), 1u);
    EXPECT_THAT(TextsReported(host), ElementsAre(""));
    EXPECT_EQ(host.ReportedRecords()[0].pointId, kLine);
    EXPECT_EQ(driver.Remove(net), SD_OK);
}

TEST_F(NestedCallTest, RetypeInsideATraceOfADueTickIsRefusedAndTheReportKeepsItsSize)
{
    Start(SD_LEVEL_INFO);
    Tick();
    host.Clear();
    // Point 2 made a string point after the report was sized would fill a record past
    // the array's end.
    Inside(TraceOf("No data to return [1]"), [this] {
        return driver.AddPoints(net, {{kNumber, SD_KIND_LINE_DATA, SD_TYPE_STRING}});
    });
    EXPECT_EQ(Tick(200), SD_OK);
    EXPECT_EQ(nestedResult, SD_NESTED_CALL);
    EXPECT_THAT(Seen(host), Not(Contains(Refusal(SD_CMD_ADD_POINTS))));
    ASSERT_EQ(host.ReportedRecords().size(), 1u);
    EXPECT_EQ(host.ReportedRecords()[0].pointId, kLine);
    // Point 2 is still an integer point: a due tick still reports point 1 alone.
    host.Clear();
    host.onRequest = nullptr;
    Tick(200);
    ASSERT_EQ(host.ReportedRecords().size(), 1u);
    EXPECT_EQ(host.ReportedRecords()[0].pointId, kLine);
}

TEST_F(NestedCallTest, WriteInsideTheSendIsRefusedSoTheHostKnowsItWasNotTaken)
{
    Start(0);
    Tick();
    driver.Write(net, StringValue(kLine, "first"));
    host.Clear();
    Inside(AtRequest(SD_REQ_PORT_SEND),
           [this] { return driver.Write(net, StringValue(kLine, "second")); });
    EXPECT_EQ(Tick(), SD_OK);
    EXPECT_EQ(nestedResult, SD_NESTED_CALL);
    EXPECT_THAT(Seen(host), ElementsAre("#1041", Refusal(SD_CMD_WRITE_VALUE), "#1042"));
    EXPECT_EQ(host.SentBytes(), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
    // Nothing of the refused write waits in the ring; written again, it goes out whole.
    host.Clear();
    Tick();
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_RECEIVE));
    EXPECT_EQ(driver.Write(net, StringValue(kLine, "second")), SD_OK);
    Tick();
    EXPECT_EQ(host.SentBytes(), std::vector<uint8_t>({'s', 'e', 'c', 'o', 'n', 'd'}));
}

TEST_F(NestedCallTest, TickInsideTheReceiveIsRefusedAndEveryByteIsReportedOnce)
{
    Start(0);
    Tick();
    host.Clear();
    host.Deliver(std::string("ABC"));
    // The host means its nested tick to deliver "123"; refused, those bytes wait for
    // the next receive.
    Inside(AtRequest(SD_REQ_PORT_RECEIVE), [this] {
        host.Deliver(std::string("123"));
        return driver.Tick(net, now);
    });
    EXPECT_EQ(Tick(), SD_OK);
    EXPECT_EQ(nestedResult, SD_NESTED_CALL);
    EXPECT_THAT(Seen(host), ElementsAre("#1042", Refusal(SD_CMD_TICK)));
    Tick(200);  // receives "123"
    Tick(200);  // due
    EXPECT_THAT(TextsReported(host), ElementsAre("ABC123"));
}

TEST_F(NestedCallTest, ARefusalInsideTheRefusalsTraceSendsNoSecondTrace)
{
    Start(0);
    int refusals = 0;
    int32_t innerResult = 1234;
    host.onRequest = [&](int32_t code, void* block, int32_t) {
        if (code == SD_REQ_PORT_OPEN) nestedResult = driver.Tick(net, now);
        const char* message = MessageOf(code, block);
        if (message == nullptr || Refusal(SD_CMD_TICK) != message) return;
        if (++refusals == 1) innerResult = driver.Tick(net, now);
    };
    EXPECT_EQ(Tick(), SD_OK);
    EXPECT_EQ(nestedResult, SD_NESTED_CALL);
    EXPECT_EQ(innerResult, SD_NESTED_CALL);
    EXPECT_EQ(refusals, 1);
    EXPECT_THAT(host.Traces(), ElementsAre(Refusal(SD_CMD_TICK)));
}

TEST_F(NestedCallTest, TheLevelWordChangedInsideARequestTakesEffectAtOnce)
{
    Start(0);
    Inside(AtRequest(SD_REQ_PORT_OPEN), [this] {
        *driver.levelAddress = SD_LEVEL_INFO;
        return 0;
    });
    Tick();
    EXPECT_THAT(host.Traces(),
                ElementsAre("Serial port opened", "Setting timeout to 10", "Flush buffer",
                            "Send flush buffer", "Set online status 1"));
}

struct NoEffectCase {
    const char* name;
    uint32_t code;
    int32_t size;
    int32_t result;
};

const NoEffectCase kNoEffect[] = {
    {"Nop21", SD_CMD_NOP_21, 48, SD_OK},
    {"Nop53", SD_CMD_NOP_53, 8, SD_OK},
    {"Nop21WrongSize", SD_CMD_NOP_21, 8, SD_BAD_SIZE},
    {"Nop53WrongSize", SD_CMD_NOP_53, 48, SD_BAD_SIZE},
};

TEST_F(NestedCallTest, CommandsThatDoNothingAreTakenInsideARequest)
{
    Start(0);
    for (const NoEffectCase& c : kNoEffect) {
        SCOPED_TRACE(c.name);
        // Each case from inside the periodic request of a new network's first commit.
        SerialNetwork* other = driver.Add(Description{});
        ASSERT_NE(other, nullptr);
        host.Clear();
        calledIn = false;
        Block block((size_t)c.size);
        Inside(AtRequest(SD_REQ_PERIODIC),
               [&] { return driver.Call(c.code, block.data(), c.size); });
        EXPECT_EQ(driver.Commit(other), SD_OK);
        EXPECT_TRUE(calledIn);
        EXPECT_EQ(nestedResult, c.result);
        EXPECT_THAT(host.Traces(), IsEmpty());
        EXPECT_EQ(driver.Remove(other), SD_OK);
    }
}

// ---- Every other command, from inside the value report of a due tick ----------------------

// Blocks for each command, valid and of the size the command requires, so that a command
// let through would act.
struct NestedBlocks {
    Block init{sizeof(InitBlock)};
    Block settings{sizeof(PortSettings)};
    Block description{sizeof(NetworkDescription)};
    Block handle{4};
    Block time{8};
    Block item{sizeof(PointItem)};
    Block points{sizeof(PointList)};
    Block id{4};
    Block ids{sizeof(PointIdList)};
    Block value{sizeof(PointValue)};
    Block setItem{sizeof(SetValueItem)};
    Block setList{sizeof(SetValueList)};

    NestedBlocks()
    {
        init.as<InitBlock>()->hostCallback = &FakeHost::Callback;
        init.as<InitBlock>()->logLevel = 0;
        settings.as<PortSettings>()->portId = 9;
        description.as<NetworkDescription>()->networkHandle = 0x9999;
        description.as<NetworkDescription>()->portSettings = settings.as<PortSettings>();
        std::memset(handle.data(), 0x44, 4);
        int64_t later = 1000000;
        std::memcpy(time.data(), &later, sizeof later);
        auto* point = item.as<PointItem>();
        point->pointId = kNumber;
        point->pointKind = SD_KIND_LINE_DATA;
        point->dataType = SD_TYPE_STRING;
        point->addressText = "FA";
        points.as<PointList>()->count = 1;
        points.as<PointList>()->items = point;
        std::memcpy(id.data(), &kLine, 4);
        ids.as<PointIdList>()->count = 1;
        ids.as<PointIdList>()->ids = id.as<int32_t>();
        *value.as<PointValue>() = StringValue(kLine, "nested");
        setItem.as<SetValueItem>()->item = *point;
        setItem.as<SetValueItem>()->value = StringValue(kNumber, "nested");
        setList.as<SetValueList>()->count = 1;
        setList.as<SetValueList>()->items = setItem.as<SetValueItem>();
    }
};

struct CommandCase {
    const char* name;
    uint32_t code;
    int32_t size;
    void* (*argument)(NestedBlocks&);  // nullptr: the block is command 1's own
};

void* None(NestedBlocks&)
{
    return nullptr;
}

const CommandCase kRefused[] = {
    {"Initialise", SD_CMD_INITIALISE, 20, nullptr},
    {"AddNetwork", SD_CMD_ADD_NETWORK, 48,
     [](NestedBlocks& b) -> void* { return b.description.data(); }},
    {"Update", SD_CMD_UPDATE_NETWORK, 48,
     [](NestedBlocks& b) -> void* { return b.description.data(); }},
    {"Remove", SD_CMD_REMOVE_NETWORK, 48, None},
    {"StatusTarget", SD_CMD_STATUS_TARGET, 48,
     [](NestedBlocks& b) -> void* { return b.handle.data(); }},
    {"Nop22", SD_CMD_NOP_22, 48, None},
    {"Tick", SD_CMD_TICK, 8, [](NestedBlocks& b) -> void* { return b.time.data(); }},
    {"AddPoints", SD_CMD_ADD_POINTS, 8, [](NestedBlocks& b) -> void* { return b.points.data(); }},
    {"RemovePoints", SD_CMD_REMOVE_POINTS, 8,
     [](NestedBlocks& b) -> void* { return b.ids.data(); }},
    {"WriteValue", SD_CMD_WRITE_VALUE, 272,
     [](NestedBlocks& b) -> void* { return b.value.data(); }},
    {"ReadValues", SD_CMD_READ_VALUES, 8, [](NestedBlocks& b) -> void* { return b.points.data(); }},
    {"SetValues", SD_CMD_SET_VALUES, 8, [](NestedBlocks& b) -> void* { return b.setList.data(); }},
    {"ChangeSetStart", SD_CMD_CHANGE_SET_START, 8, None},
    {"Commit", SD_CMD_CHANGE_SET_COMMIT, 8, None},
    {"UnknownCode", 99, 8, None},
    {"WrongSize", SD_CMD_TICK, 48, [](NestedBlocks& b) -> void* { return b.time.data(); }},
};

// A session at level 3: a write goes out, bytes come in and are reported at a due tick,
// then a read, a tick and the remove. With a case, the host calls that command (for the
// network) from inside the value report; returns what the host saw.
std::vector<std::string> Session(const CommandCase* nested, int32_t* nestedResult)
{
    FakeHost host;
    Driver driver(host);
    driver.Initialise(SD_LEVEL_INFO);
    Description description;
    description.params = {{PARAM_IDLE, 100}};
    SerialNetwork* net = driver.Add(description);
    driver.AddPoints(net, {{kLine}, {kNumber, 0, SD_TYPE_INTEGER, "N2"}});
    driver.Commit(net);
    driver.Tick(net, 10);
    driver.Write(net, StringValue(kLine, "out"));
    host.Deliver(std::string("in"));
    driver.Tick(net, 20);
    NestedBlocks blocks;
    bool called = false;
    host.onRequest = [&](int32_t code, void*, int32_t) {
        if (nested == nullptr || called || code != SD_REQ_VALUE_REPORT) return;
        called = true;
        Block block((size_t)nested->size);
        if (nested->argument == nullptr) {
            std::memcpy(block.data(), blocks.init.data(), (size_t)nested->size);
        } else {
            std::memcpy(block.data(), &net, sizeof net);
            void* argument = nested->argument(blocks);
            if (nested->size >= 8) std::memcpy(block.data() + 4, &argument, sizeof argument);
        }
        *nestedResult = driver.Call(nested->code, block.data(), block.size());
    };
    driver.Tick(net, 300);  // due: reports "in"
    host.onRequest = nullptr;
    driver.Read(net, {{kLine}, {kNumber}});
    driver.Tick(net, 400);
    EXPECT_EQ(driver.Remove(net), SD_OK);
    EXPECT_EQ(nested == nullptr || called, true);
    return Seen(host);
}

TEST(NestedCallRefused, EveryOtherCommandInsideAReportDoesNothingButTrace)
{
    int32_t unused = 0;
    const std::vector<std::string> plain = Session(nullptr, &unused);
    ASSERT_THAT(plain, Contains("#1010"));
    for (const CommandCase& c : kRefused) {
        SCOPED_TRACE(c.name);
        int32_t result = 1234;
        std::vector<std::string> seen = Session(&c, &result);
        EXPECT_EQ(result, SD_NESTED_CALL);
        // The same session, with the refusal's trace right behind the report.
        std::vector<std::string> expected = plain;
        auto report = std::find(expected.begin(), expected.end(), "#1010");
        expected.insert(report + 1, Refusal(c.code));
        EXPECT_EQ(seen, expected);
    }
}

}  // namespace
