// The entry point: the command table's codes and sizes, initialise, and the level rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Three of the driver's globals copied by value. A copy taken before a command is compared with
// one taken after it, so a rejected command that stored even one of the fields shows up.
struct Globals {
    SD_HostCallback callback;
    int32_t level;
    uint32_t traceObject;
    bool operator==(const Globals& o) const
    {
        return callback == o.callback && level == o.level && traceObject == o.traceObject;
    }
};

Globals Snapshot()
{
    return {plugInEntryPoint, sd_logLevel, sd_traceObject};
}

class DispatchTest : public ::testing::Test {
protected:
    // Leaves each test with the callback installed, level 0 and an empty request list. Without
    // Clear, a trace made during initialisation would count against the tests that expect no
    // requests.
    void SetUp() override
    {
        driver.Initialise(0);
        host.Clear();
    }
    // host has to be declared before driver. Members are destroyed in reverse order, and Driver's
    // destructor still removes networks, so the requests this makes need a live FakeHost.
    FakeHost host;
    Driver driver{host};
};

// size is the byte count claimed in the call, with no block behind it, so zero and negative values
// are possible here.
struct CodeCase {
    const char* name;
    uint32_t code;
    int32_t size;
    int32_t expected;
};

// Commands that never read their block: -10 and -4 must come before anything is read,
// so every case passes a null block.
const CodeCase kCodeCases[] = {
    {"Zero", 0, 8, SD_BAD_COMMAND},
    {"Two", 2, 20, SD_BAD_COMMAND},
    {"Nine", 9, 48, SD_BAD_COMMAND},
    {"Thirteen", 13, 48, SD_BAD_COMMAND},
    {"Nineteen", 19, 48, SD_BAD_COMMAND},
    {"TwentyThree", 23, 48, SD_BAD_COMMAND},
    {"ThirtyNine", 39, 8, SD_BAD_COMMAND},
    {"FortyOne", 41, 8, SD_BAD_COMMAND},
    {"FortyNine", 49, 8, SD_BAD_COMMAND},
    {"FiftySix", 56, 8, SD_BAD_COMMAND},
    {"FiftyNine", 59, 8, SD_BAD_COMMAND},
    {"SixtyTwo", 62, 8, SD_BAD_COMMAND},
    {"LargestCode", 0xFFFFFFFFu, 8, SD_BAD_COMMAND},
    {"InitialiseSize19", 1, 19, SD_BAD_SIZE},
    {"InitialiseSize21", 1, 21, SD_BAD_SIZE},
    {"AddNetworkSize8", 10, 8, SD_BAD_SIZE},
    {"UpdateNetworkSize47", 11, 47, SD_BAD_SIZE},
    {"RemoveNetworkSize49", 12, 49, SD_BAD_SIZE},
    {"StatusTargetSize0", 20, 0, SD_BAD_SIZE},
    {"Nop21Size8", 21, 8, SD_BAD_SIZE},
    {"Nop22SizeNegative", 22, -48, SD_BAD_SIZE},
    {"TickSize48", 40, 48, SD_BAD_SIZE},
    {"AddPointsSize9", 50, 9, SD_BAD_SIZE},
    {"RemovePointsSize4", 51, 4, SD_BAD_SIZE},
    {"WriteValueSize8", 52, 8, SD_BAD_SIZE},
    {"Nop53Size48", 53, 48, SD_BAD_SIZE},
    {"ReadValuesSize272", 54, 272, SD_BAD_SIZE},
    {"SetValuesSize320", 55, 320, SD_BAD_SIZE},
    {"Nop21Size48", 21, 48, SD_OK},
    {"Nop22Size48", 22, 48, SD_OK},
    {"Nop53Size8", 53, 8, SD_OK},
    {"ChangeSetStartSize0", 60, 0, SD_OK},
    {"ChangeSetStartSizeNegative", 60, -1, SD_OK},
    {"ChangeSetStartSize1000", 60, 1000, SD_OK},
};

class CodeAndSize : public DispatchTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(CodeAndSize, ReturnsTheTableResultAndTouchesNothing)
{
    const CodeCase& c = GetParam();
    Globals before = Snapshot();
    EXPECT_EQ(driver.Call(c.code, nullptr, c.size), c.expected);
    EXPECT_TRUE(Snapshot() == before);
    // Command 60 makes a request of its own when it traces, from level 3 up, so the no-request
    // check is kept to the other codes.
    if (c.code != SD_CMD_CHANGE_SET_START) {
        EXPECT_THAT(host.requests, IsEmpty());
    }
}

// The case names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, CodeAndSize, ::testing::ValuesIn(kCodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, NopCommandsLeaveTheirBlockUntouched)
{
    // The first pair fixes the element type of the list, which lets the later ones be bare braces.
    // The 0xA5 fill shows up a command that clears its block; a zero-filled block would hide it.
    for (auto [code, size] : {std::pair{21u, 48}, {22u, 48}, {53u, 8}}) {
        Block block((size_t)size);
        std::memset(block.data(), 0xA5, (size_t)size);
        EXPECT_EQ(driver.Call(code, block.data(), size), SD_OK);
        for (int i = 0; i < size; ++i) ASSERT_EQ(block.data()[i], 0xA5) << code << " byte " << i;
    }
    EXPECT_THAT(host.requests, IsEmpty());
}

TEST_F(DispatchTest, ChangeSetStartTracesAtLevelThreeOnly)
{
    *driver.levelAddress = 2;
    // levelAddress points at the driver's own sd_logLevel, so the assignment above takes effect
    // without a command. Level 2 is one below the first level that traces here.
    EXPECT_EQ(driver.StartChangeSet(), SD_OK);
    EXPECT_THAT(host.requests, IsEmpty());
    *driver.levelAddress = 3;
    EXPECT_EQ(driver.StartChangeSet(), SD_OK);
    EXPECT_THAT(host.Traces(), ElementsAre("Serial driver has a change set started"));
}

TEST_F(DispatchTest, WrongSizeInitialiseKeepsTheGlobals)
{
    // The block has its full size and only the size passed in the call is wrong. The callback,
    // level and trace object all differ from what SetUp stored, so accepting any of them would
    // change the snapshot.
    Block block(sizeof(InitBlock));
    auto* init = block.as<InitBlock>();
    init->hostCallback = nullptr;
    init->logLevel = 4;
    init->traceObject = 99;
    Globals before = Snapshot();
    EXPECT_EQ(driver.Call(SD_CMD_INITIALISE, block.data(), 19), SD_BAD_SIZE);
    EXPECT_EQ(driver.Call(SD_CMD_INITIALISE, block.data(), 21), SD_BAD_SIZE);
    EXPECT_TRUE(Snapshot() == before);
    // The block started zero-filled, so a null here means the rejected command wrote nothing back
    // to this field.
    EXPECT_EQ(init->logLevelAddress, nullptr);
}

// Levels 1 and 2 stand on either side of the start trace's threshold: 1 is silent, 2 traces.
struct InitCase {
    int32_t level;
    bool traces;
};

class InitialiseAtLevel : public DispatchTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitialiseAtLevel, StoresTheGlobalsAndWritesTheLevelAddress)
{
    // 0xCAFE differs from the trace object SetUp used, so a value left from the first initialise
    // would fail the checks. The start trace must carry it too, which means the globals are stored
    // before the trace is made.
    EXPECT_EQ(driver.Initialise(GetParam().level, 0xCAFE), SD_OK);
    EXPECT_EQ(sd_logLevel, GetParam().level);
    EXPECT_EQ(sd_traceObject, 0xCAFEu);
    EXPECT_EQ(plugInEntryPoint, &FakeHost::Callback);
    EXPECT_EQ(driver.levelAddress, &sd_logLevel);
    if (GetParam().traces) {
        // ASSERT stops the test when the trace is absent, because the lines after it index
        // requests[0].
        ASSERT_THAT(host.Traces(), ElementsAre("Driver has started"));
        EXPECT_EQ(host.requests[0].source, "source/SerialDriver.cpp");
        EXPECT_EQ(host.requests[0].traceObject, 0xCAFEu);
        EXPECT_EQ(host.requests[0].size, 12);
    } else {
        EXPECT_THAT(host.requests, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, InitialiseAtLevel,
                         ::testing::Values(InitCase{0, false}, InitCase{1, false},
                                           InitCase{2, true}, InitCase{4, true}));

// The network is added at level 0 under the old trace object, then used under the new one. Clear
// drops what the second initialise traced, so what remains comes from Commit.
TEST_F(DispatchTest, SecondInitialiseReplacesTheGlobalsAndKeepsNetworks)
{
    SerialNetwork* network = driver.Add(Description{});
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(driver.Initialise(3, 42), SD_OK);
    EXPECT_EQ(sd_traceObject, 42u);
    host.Clear();
    EXPECT_EQ(driver.Commit(network), SD_OK);  // the network still answers
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PERIODIC));
    // Codes leaves traces out, so requests[0] need not be the periodic request. It has to be a
    // trace that Commit made at level 3, since Record fills traceObject for traces alone.
    EXPECT_EQ(host.requests[0].traceObject, 42u);
}

TEST_F(DispatchTest, LevelIsReadAfreshAtEveryTrace)
{
    // The level moves up and down between calls, giving 1, 0, 1, 0 and 1 traces. A driver that
    // cached the level at initialise, or at its first trace, would fail at one of the steps.
    for (int32_t level : {3, 0, 4, 2, 3}) {
        *driver.levelAddress = level;
        host.Clear();
        driver.StartChangeSet();
        EXPECT_EQ(host.Traces().size(), level >= 3 ? 1u : 0u) << "level " << level;
    }
}

TEST_F(DispatchTest, LongTracesAreCutToTheBuffer)
{
    *driver.levelAddress = 3;
    // The fixed text is 28 characters, so length 400 gives 428 and passes whole, while 496 gives
    // 524 and is cut to 511, keeping 483 of the x's. Contains is used because other traces may
    // appear at level 3.
    for (size_t length : {400u, 496u, 497u, 510u, 600u, 5000u}) {
        host.Clear();
        std::string address(length, 'x');
        Description description;
        SerialNetwork* network = driver.Add(description);
        driver.Read(network, {{1, 40, SD_TYPE_INTEGER, address}});
        std::string expected = "Have GetPointValue for FA = " + address;
        if (expected.size() > 511) expected.resize(511);
        EXPECT_THAT(host.Traces(), ::testing::Contains(expected)) << length;
        driver.Remove(network);
    }
}

// The tracing macros name the file that traces; here, as the driver's own code would.
const char traceSource[] = SD_DRIVER_SOURCE;

// Runs without the fixture, so there may be no FakeHost alive. The callback and the level are
// process-wide and must be put back before the test ends, or later tests would inherit them.
TEST(NoCallback, TracesBeforeInitialiseMakeNoRequest)
{
    SD_HostCallback saved = plugInEntryPoint;
    plugInEntryPoint = nullptr;
    sd_logLevel = 4;
    TraceAlways("nobody hears this");
    Trace(SD_LEVEL_INFO, "nor this %d", 1);
    DumpBytes(reinterpret_cast<const uint8_t*>("abc"), 3);
    // A whole network life with no host: nothing may crash.
    Block description(sizeof(NetworkDescription));
    // Blocks are zero-filled, so the description has no parameters and a null parameter list
    // without either being set. Both blocks must stay alive until the add command returns.
    Block settings(sizeof(PortSettings));
    settings.as<PortSettings>()->portId = 1;
    description.as<NetworkDescription>()->portSettings = settings.as<PortSettings>();
    Block block(48);
    block.as<CommandBlock>()->argument = description.data();
    EXPECT_EQ(SD_DriverEntryPoint(SD_CMD_ADD_NETWORK, block.data(), 48), SD_OK);
    // The add command writes the new network into the block it was given. The same block is passed
    // to the remove command below, which takes the network from that word.
    void* network = block.as<CommandBlock>()->network;
    int64_t now = 1000;
    CommandBlock tick{network, &now};
    EXPECT_EQ(SD_DriverEntryPoint(SD_CMD_TICK, &tick, 8), SD_OK);
    // The removal must come before the callback is restored: a saved FakeHost::Callback with no
    // live host would record a failure for any request.
    EXPECT_EQ(SD_DriverEntryPoint(SD_CMD_REMOVE_NETWORK, block.data(), 48), SD_OK);
    sd_logLevel = 0;
    plugInEntryPoint = saved;
}

}  // namespace
