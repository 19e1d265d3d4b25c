// The guard on the network word: a command for no live record is refused with -2 and
// touches nothing, so a double remove or a command for a removed network never reaches
// freed memory (AddressSanitizer would report it). And a failed add.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Valid argument records for every command that reads a network word, so that a command
// the guard wrongly let through would show in what the host saw.
struct Arguments {
    // These blocks point at one another once the constructor has linked them: the description at
    // the settings, the two lists at their entries. They must outlive the call they are passed to,
    // which is why the fixture holds them as one member.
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
    const char* address = "FA";

    Arguments()
    {
        settings.as<PortSettings>()->portId = 9;
        description.as<NetworkDescription>()->networkHandle = 0x9999;
        description.as<NetworkDescription>()->portSettings = settings.as<PortSettings>();
        // Four equal bytes, so the handle reads 0x44444444 in either byte order.
        std::memset(handle.data(), 0x44, 4);
        int64_t now = 5000;
        std::memcpy(time.data(), &now, sizeof now);
        auto* point = item.as<PointItem>();
        point->pointId = 1;
        point->pointKind = SD_KIND_LINE_DATA;
        point->dataType = SD_TYPE_STRING;
        point->addressText = address;
        points.as<PointList>()->count = 1;
        points.as<PointList>()->items = point;
        int32_t one = 1;
        std::memcpy(id.data(), &one, 4);
        ids.as<PointIdList>()->count = 1;
        ids.as<PointIdList>()->ids = id.as<int32_t>();
        *value.as<PointValue>() = StringValue(1, "abc");
        // The point is copied here, not referenced, so its fields have to be filled in before this
        // line.
        setItem.as<SetValueItem>()->item = *point;
        setItem.as<SetValueItem>()->value = StringValue(1, "abc");
        setList.as<SetValueList>()->count = 1;
        setList.as<SetValueList>()->items = setItem.as<SetValueItem>();
    }
};

// One row of the command table. The name becomes part of a test name, so it may hold only
// characters allowed in an identifier. The size is that of the command block, and the function
// picks the record whose address goes in after the network word.
struct CommandCase {
    const char* name;
    uint32_t code;
    int32_t size;
    void* (*argument)(Arguments&);
};

// The order matters: tests below take rows 0, 1 and 3 by index as update, remove and tick.
// Commit's block is the network word alone, 4 bytes, so its argument function is not called.
const CommandCase kCommands[] = {
    {"Update", SD_CMD_UPDATE_NETWORK, 48,
     [](Arguments& a) -> void* { return a.description.data(); }},
    {"Remove", SD_CMD_REMOVE_NETWORK, 48, [](Arguments&) -> void* { return nullptr; }},
    {"StatusTarget", SD_CMD_STATUS_TARGET, 48,
     [](Arguments& a) -> void* { return a.handle.data(); }},
    {"Tick", SD_CMD_TICK, 8, [](Arguments& a) -> void* { return a.time.data(); }},
    {"AddPoints", SD_CMD_ADD_POINTS, 8, [](Arguments& a) -> void* { return a.points.data(); }},
    {"RemovePoints", SD_CMD_REMOVE_POINTS, 8, [](Arguments& a) -> void* { return a.ids.data(); }},
    {"WriteValue", SD_CMD_WRITE_VALUE, 272, [](Arguments& a) -> void* { return a.value.data(); }},
    {"ReadValues", SD_CMD_READ_VALUES, 8, [](Arguments& a) -> void* { return a.points.data(); }},
    {"SetValues", SD_CMD_SET_VALUES, 8, [](Arguments& a) -> void* { return a.setList.data(); }},
    {"Commit", SD_CMD_CHANGE_SET_COMMIT, 4, [](Arguments&) -> void* { return nullptr; }},
};

// The ways a network word can fail to name a live record. The last one points 4 bytes past the
// start of a live record, so a guard that merely checked for an address within a record's memory
// would let it through.
enum class Word { Zero, Removed, NeverCreated, InsideALiveRecord };

// Gives the second half of a test name. The return after the switch is reached only by a value
// outside the enumeration.
const char* NameOf(Word word)
{
    switch (word) {
    case Word::Zero: return "Zero";
    case Word::Removed: return "Removed";
    case Word::NeverCreated: return "NeverCreated";
    case Word::InsideALiveRecord: return "InsideALiveRecord";
    }
    return "?";
}

class GuardTest : public ::testing::Test {
protected:
    // Leaves one live network with a point, committed, and an empty request list, so whatever a
    // test finds in the host came from its own commands. A failed assertion here keeps the test
    // body from running.
    void SetUp() override
    {
        driver.Initialise(0);
        live = driver.Add(Description{});
        ASSERT_NE(live, nullptr);
        driver.AddPoints(live, {{1}});
        driver.Commit(live);
        host.Clear();
    }
    // Issues the command with the given network word and returns the word afterwards.
    int32_t Issue(const CommandCase& c, void* word, void** wordAfter)
    {
        // The block has exactly the size the case names, with no spare room behind it. It is new
        // for each call, so a word cleared by one command does not carry over to the next.
        Block block((size_t)c.size);
        std::memcpy(block.data(), &word, sizeof word);
        // Word and argument take 4 bytes each, so a block needs 8 to hold both. Writing the
        // argument into Commit's 4-byte block would run past its end.
        if (c.size >= 8) {
            void* argument = c.argument(arguments);
            std::memcpy(block.data() + 4, &argument, sizeof argument);
        }
        int32_t result = driver.Call(c.code, block.data(), block.size());
        std::memcpy(wordAfter, block.data(), sizeof *wordAfter);
        return result;
    }
    // Copies the record's raw bytes, so a comparison notices a change in any field without knowing
    // the layout. It reads the memory, so pass it live records only.
    std::vector<uint8_t> Snapshot(const SerialNetwork* network) const
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(network);
        return std::vector<uint8_t>(bytes, bytes + sizeof *network);
    }
    FakeHost host;
    Driver driver{host};
    Arguments arguments;
    SerialNetwork* live = nullptr;
};

class RefusedCommand : public GuardTest,
                       public ::testing::WithParamInterface<std::tuple<CommandCase, Word>> {};

// Builds the word for the case, issues the command, then checks four things: the word in the
// block, the live record's bytes, the never-added buffer and what the host was told.
TEST_P(RefusedCommand, ReturnsMinusTwoTracesTheCodeAndChangesNothing)
{
    const auto& [c, kind] = GetParam();
    // A zero-filled stand-in the size of a record, never given out by command 10.
    std::vector<uint8_t> stranger(sizeof(SerialNetwork), 0);
    void* word = nullptr;
    switch (kind) {
    case Word::Zero: break;
    case Word::Removed: {
        // Freed memory: the driver must not even read it. Nothing is added after this, so
        // the address cannot have been handed out again.
        SerialNetwork* gone = driver.Add(Description{});
        ASSERT_EQ(driver.Remove(gone), SD_OK);
        word = gone;
        break;
    }
    case Word::NeverCreated: word = stranger.data(); break;
    case Word::InsideALiveRecord: word = reinterpret_cast<uint8_t*>(live) + 4; break;
    }
    // Taken after the switch, because the Removed case adds and removes a network of its own. A
    // difference found later can then come only from the command under test. The host is cleared
    // here for the same reason.
    std::vector<uint8_t> liveBefore = Snapshot(live);
    host.Clear();

    void* after = nullptr;
    int32_t result = Issue(c, word, &after);

    EXPECT_EQ(after, word) << "the network word was changed";
    EXPECT_EQ(Snapshot(live), liveBefore) << "the live record was changed";
    EXPECT_TRUE(std::all_of(stranger.begin(), stranger.end(), [](uint8_t b) { return b == 0; }));
    // Of the 40 combinations (10 commands, 4 words) only this one succeeds: removing a zero word
    // is a silent no-op. The other nine commands refuse a zero word like any unknown one.
    if (kind == Word::Zero && c.code == SD_CMD_REMOVE_NETWORK) {
        EXPECT_EQ(result, SD_OK);  // nothing to free
        EXPECT_THAT(host.requests, IsEmpty());
    } else {
        EXPECT_EQ(result, SD_UNKNOWN_NETWORK);
        std::string text = "Command " + std::to_string(c.code) +
                           " refused: the network is not known";
        // Asserted rather than expected, since the next line reads the first request and needs it
        // to exist.
        ASSERT_THAT(host.requests, ElementsAre(TraceText(text)));
        EXPECT_EQ(host.requests[0].source, "source/SerialDriver.cpp");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCommand,
                         ::testing::Combine(::testing::ValuesIn(kCommands),
                                            ::testing::Values(Word::Zero, Word::Removed,
                                                              Word::NeverCreated,
                                                              Word::InsideALiveRecord)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "With" +
                                    NameOf(std::get<1>(info.param));
                         });

// The code and size checks come first, and say nothing.
TEST_F(GuardTest, WrongCodeOrSizeIsAnsweredBeforeTheNetworkWordIsLookedAt)
{
    void* after = nullptr;
    // The word passed is zero, which would bring a refusal and a trace if it were looked up.
    // Getting the size error instead, with the host silent, shows which check runs first. Update
    // takes 48 bytes and is given 8 here.
    EXPECT_EQ(Issue({"UpdateSize8", SD_CMD_UPDATE_NETWORK, 8, kCommands[0].argument}, nullptr,
                    &after),
              SD_BAD_SIZE);
    EXPECT_EQ(Issue({"TickSize48", SD_CMD_TICK, 48, kCommands[3].argument}, nullptr, &after),
              SD_BAD_SIZE);
    // The size of 8 and the argument are a tick's, so the code is all that is wrong.
    EXPECT_EQ(Issue({"Code62", 62, 8, kCommands[3].argument}, nullptr, &after), SD_BAD_COMMAND);
    EXPECT_THAT(host.requests, IsEmpty());
}

TEST_F(GuardTest, TheSameRecordCanBeRemovedOnce)
{
    SerialNetwork* network = driver.Add(Description{});
    host.Clear();
    // Starts as the network's address, so a null afterwards must have been read back from the
    // block.
    void* after = network;
    EXPECT_EQ(Issue(kCommands[1], network, &after), SD_OK);
    EXPECT_EQ(after, nullptr);
    // Passes the old address again in a fresh block, as a host would that kept its own copy of the
    // word. This time the word has to come back unchanged.
    EXPECT_EQ(Issue(kCommands[1], network, &after), SD_UNKNOWN_NETWORK);
    EXPECT_EQ(after, network);
    EXPECT_EQ(Issue(kCommands[3], network, &after), SD_UNKNOWN_NETWORK);  // and no tick either
    EXPECT_THAT(host.Traces(), ElementsAre("Command 12 refused: the network is not known",
                                           "Command 40 refused: the network is not known"));
    EXPECT_THAT(host.Codes(), IsEmpty());
    // The other network still answers.
    EXPECT_EQ(driver.Tick(live, 1000), SD_OK);
    EXPECT_THAT(host.Codes(), ::testing::Contains(SD_REQ_PORT_OPEN));
}

TEST_F(GuardTest, FailedAllocationReturnsMinusOneWithAZeroWordAndSaysNothing)
{
    *driver.levelAddress = 4;
    // Declared outside the inner scope so that its address can still be looked up once the probe
    // is gone.
    SerialNetwork* added = nullptr;
    {
        AllocationProbe probe;
        probe.failAt = 1;
        Block description(sizeof(NetworkDescription));
        Block settings(sizeof(PortSettings));
        description.as<NetworkDescription>()->portSettings = settings.as<PortSettings>();
        Block block(48);
        uint32_t stale = 0xDEADBEE0;  // whatever the host left there is overwritten
        std::memcpy(block.data(), &stale, sizeof stale);
        block.as<CommandBlock>()->argument = description.data();

        EXPECT_EQ(driver.Call(SD_CMD_ADD_NETWORK, block.data(), 48), SD_NO_MEMORY);
        EXPECT_EQ(block.as<CommandBlock>()->network, nullptr);
        EXPECT_THAT(host.requests, IsEmpty());
        // The blocks above were also made while the probe existed, yet the count must be 1: the
        // single allocation tried by the failed add.
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.live, 0);

        // The next add is served and its record is live.
        EXPECT_EQ(driver.Call(SD_CMD_ADD_NETWORK, block.data(), 48), SD_OK);
        // The same block served both calls. The second add makes allocation number 2, which the
        // probe lets through because it fails number 1 only.
        added = static_cast<SerialNetwork*>(block.as<CommandBlock>()->network);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(probe.live, 1);
        EXPECT_TRUE(IsLiveNetwork(added));
        EXPECT_EQ(driver.Remove(added), SD_OK);
        EXPECT_EQ(probe.live, 0);
    }
    EXPECT_FALSE(IsLiveNetwork(added));
}

// Many networks added and removed in a mixed order: every live one is served, every removed
// one refused, however the records' addresses fall.
TEST_F(GuardTest, ManyNetworksAddedAndRemovedAreEachKnownExactlyWhileLive)
{
    driver.Initialise(0);
    // This list hides the fixture's member of the same name; the network made in SetUp is not in
    // it.
    std::vector<SerialNetwork*> live, removed;
    for (int i = 0; i < 120; ++i) {
        SerialNetwork* network = driver.Add(Description());
        ASSERT_NE(network, nullptr);
        live.push_back(network);
        // True for i = 2, 5, ... 119, which is 40 removals and leaves 80 networks. At i = 2 the
        // list holds three and the middle one, index 1, goes.
        if (i % 3 == 2) {  // remove an older one, not always the newest
            SerialNetwork* gone = live[live.size() / 2];
            live.erase(live.begin() + (long)(live.size() / 2));
            EXPECT_EQ(driver.Remove(gone), SD_OK);
            removed.push_back(gone);
        }
    }
    host.Clear();
    for (SerialNetwork* network : live) EXPECT_EQ(driver.Commit(network), SD_OK);
    EXPECT_THAT(host.Traces(), IsEmpty());
    for (SerialNetwork* network : removed) {
        // The allocator may give a freed address to a later network. Such an address stands in
        // both lists and is rightly known again, so a refusal is expected only for addresses no
        // live network has.
        bool reused = std::find(live.begin(), live.end(), network) != live.end();
        if (!reused) {
            EXPECT_EQ(driver.Commit(network), SD_UNKNOWN_NETWORK);
        }
    }
}

}  // namespace
