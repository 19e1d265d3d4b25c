// Custom parameters: clamps and their unconditional texts, the confirmation after every
// application, the tick request and the change-set commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <tuple>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The byte-level checks further down spell this handle out in little-endian order as 0x01, 0x10,
// 0, 0, so a new value here means new vectors there.
const uint32_t kHandle = 0x1001;

// The initial values double as the expected defaults: a network added with an empty list must
// compare equal to a plain Fields{}. A changed default therefore shifts the expectation of every
// case that leaves the field alone.
struct Fields {
    int packetMode = 1;
    int32_t idleTimeout = 100;
    int32_t periodicInterval = 100;
    // -1 lies outside the range 0 to 1 that an entry can produce, since an entry of -1 is clamped
    // to 0. Seeing -1 in a network thus means that no string format entry has been applied to it.
    int32_t stringFormat = -1;
    bool operator==(const Fields& o) const
    {
        return packetMode == o.packetMode && idleTimeout == o.idleTimeout &&
               periodicInterval == o.periodicInterval && stringFormat == o.stringFormat;
    }
};

// GoogleTest picks this operator up when a comparison fails and prints the four values by name
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Fields& f)
{
    return out << "{packetMode " << f.packetMode << ", idleTimeout " << f.idleTimeout
               << ", periodicInterval " << f.periodicInterval << ", stringFormat " << f.stringFormat
               << "}";
}

// Takes a copy of the four values, so a later update of the network does not alter what was
// compared. The order of the initialisers has to follow the order of the members in Fields.
Fields FieldsOf(const SerialNetwork* n)
{
    return {n->packetMode, n->idleTimeout, n->periodicInterval, n->stringFormat};
}

// Builds an expectation from the defaults and lets the caller change just the fields that should
// differ. A case then states its own effect, and the untouched fields still take part in the
// comparison.
Fields With(std::function<void(Fields&)> change)
{
    Fields f;
    change(f);
    return f;
}

// Takes the list by value and moves it into the description, so a test can reuse its own vector
// for a second call.
Description WithParams(std::vector<Param> params)
{
    Description d;
    d.networkHandle = kHandle;
    d.params = std::move(params);
    return d;
}

// Prefix by which the add test tells the level 3 lines from the clamp texts, which are expected at
// both levels. A reworded trace has to be changed here as well as in the table.
const char kIdleSet[] = "Idle timeout is set to ";

// One list of entries with the state and texts it must leave behind. An entry reads {id, value} or
// {id, value, isSet}, where ids 0 to 3 are packet mode, idle timeout, periodic interval and string
// format. The name becomes part of the test name, so it has to be unique and made of letters and
// digits.
struct ParamCase {
    const char* name;
    std::vector<Param> params;
    Fields expected;
    std::vector<std::string> traces;  // at level 3; the idle timeout lines are level 3 only
};

// The rows sit on both sides of each limit: 0 to 60000 for the idle timeout, 100 to 1000 for the
// interval, 0 to 1 for the string format. Packet mode takes 0 or 1 and turns anything else into 1.
// The value 257 is there because its low byte is 1: a comparison of that byte alone would accept
// it without a trace. Entries of one list are applied in order, so of {1, 500}, {1, 700} the
// second stays, though both are traced.
const ParamCase kParamCases[] = {
    {"EmptyListKeepsTheDefaults", {}, Fields{}, {}},
    // packet mode
    {"PacketModeOneStays", {{0, 1}}, Fields{}, {}},
    {"PacketModeZeroIsTakenSilently", {{0, 0}}, With([](Fields& f) { f.packetMode = 0; }), {}},
    {"PacketModeSevenBecomesOne", {{0, 7}}, Fields{}, {"Packet mode has been changed to 1. Was 7"}},
    {"PacketModeMinusOneFromZeroBecomesOne",
     {{0, 0}, {0, -1}},
     Fields{},
     {"Packet mode has been changed to 1. Was -1"}},
    {"PacketMode257IsComparedAsAWholeWord",
     {{0, 257}},
     Fields{},
     {"Packet mode has been changed to 1. Was 257"}},
    {"PacketModeLowestValue",
     {{0, INT_MIN}},
     Fields{},
     {"Packet mode has been changed to 1. Was -2147483648"}},
    // idle timeout, with the texts it shares with the interval
    {"IdleMinusFiveBecomesZero",
     {{1, -5}},
     With([](Fields& f) { f.idleTimeout = 0; }),
     {"Periodic processing setting of -5 is too low. Setting to 0", "Idle timeout is set to 0"}},
    {"IdleMinusOneBecomesZero",
     {{1, -1}},
     With([](Fields& f) { f.idleTimeout = 0; }),
     {"Periodic processing setting of -1 is too low. Setting to 0", "Idle timeout is set to 0"}},
    {"IdleZeroStays",
     {{1, 0}},
     With([](Fields& f) { f.idleTimeout = 0; }),
     {"Idle timeout is set to 0"}},
    {"Idle60000Stays",
     {{1, 60000}},
     With([](Fields& f) { f.idleTimeout = 60000; }),
     {"Idle timeout is set to 60000"}},
    {"Idle60001Becomes60000",
     {{1, 60001}},
     With([](Fields& f) { f.idleTimeout = 60000; }),
     {"Periodic processing setting of 60001 is too high. Setting to 60000",
      "Idle timeout is set to 60000"}},
    {"IdleHighestValue",
     {{1, INT_MAX}},
     With([](Fields& f) { f.idleTimeout = 60000; }),
     {"Periodic processing setting of 2147483647 is too high. Setting to 60000",
      "Idle timeout is set to 60000"}},
    {"IdleLowestValue",
     {{1, INT_MIN}},
     With([](Fields& f) { f.idleTimeout = 0; }),
     {"Periodic processing setting of -2147483648 is too low. Setting to 0",
      "Idle timeout is set to 0"}},
    {"LaterIdleEntryWins",
     {{1, 500}, {1, 700}},
     With([](Fields& f) { f.idleTimeout = 700; }),
     {"Idle timeout is set to 500", "Idle timeout is set to 700"}},
    // periodic interval
    {"Interval99Becomes100",
     {{2, 99}},
     Fields{},
     {"Periodic processing setting of 99 is too low. Setting to 100"}},
    {"IntervalZeroBecomes100",
     {{2, 0}},
     Fields{},
     {"Periodic processing setting of 0 is too low. Setting to 100"}},
    {"Interval100Stays", {{2, 100}}, Fields{}, {}},
    {"Interval1000Stays", {{2, 1000}}, With([](Fields& f) { f.periodicInterval = 1000; }), {}},
    {"Interval1001Becomes1000",
     {{2, 1001}},
     With([](Fields& f) { f.periodicInterval = 1000; }),
     {"Periodic processing setting of 1001 is too high. Setting to 1000"}},
    {"IntervalHighestValue",
     {{2, INT_MAX}},
     With([](Fields& f) { f.periodicInterval = 1000; }),
     {"Periodic processing setting of 2147483647 is too high. Setting to 1000"}},
    // string format, with its odd "Maximum ... too low" text
    {"StringFormatMinusOneBecomesZero",
     {{3, -1}},
     With([](Fields& f) { f.stringFormat = 0; }),
     {"Minimum setting of -1 is too low. Setting to 0"}},
    {"StringFormatZeroStays", {{3, 0}}, With([](Fields& f) { f.stringFormat = 0; }), {}},
    {"StringFormatOneStays", {{3, 1}}, With([](Fields& f) { f.stringFormat = 1; }), {}},
    {"StringFormatTwoBecomesOne",
     {{3, 2}},
     With([](Fields& f) { f.stringFormat = 1; }),
     {"Maximum setting of 2 is too low. Setting to 1"}},
    {"StringFormatLowestValue",
     {{3, INT_MIN}},
     With([](Fields& f) { f.stringFormat = 0; }),
     {"Minimum setting of -2147483648 is too low. Setting to 0"}},
    {"StringFormatHighestValue",
     {{3, INT_MAX}},
     With([](Fields& f) { f.stringFormat = 1; }),
     {"Maximum setting of 2147483647 is too low. Setting to 1"}},
    // entries passed over in silence
    {"IsSetZeroIsIgnored", {{1, -5, 0}, {0, 0, 0}}, Fields{}, {}},
    {"IsSetTwoIsIgnored", {{2, 5000, 2}, {3, 0, 2}}, Fields{}, {}},
    {"IsSetMinusOneIsIgnored", {{3, 7, -1}, {1, 9, -1}}, Fields{}, {}},
    {"IdMinusOneIsIgnored", {{-1, 0}}, Fields{}, {}},
    {"IdFourIsIgnored", {{4, 0}}, Fields{}, {}},
    {"IdFiveIsIgnored", {{5, -5}}, Fields{}, {}},
    {"LowestIdIsIgnored", {{INT_MIN, 0}}, Fields{}, {}},
    {"AllFourInOneListInOrder",
     {{0, 0}, {1, -5}, {2, 1001}, {3, 2}},
     Fields{0, 0, 1000, 1},
     {"Periodic processing setting of -5 is too low. Setting to 0", "Idle timeout is set to 0",
      "Periodic processing setting of 1001 is too high. Setting to 1000",
      "Maximum setting of 2 is too low. Setting to 1"}},
};

// Initialises the driver and then clears the host's record, so the exact lists in the tests hold
// only what the test itself caused. The host is declared before the driver because the driver is
// constructed with it, and members are destroyed in reverse order.
class ParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver.Initialise(0);
        host.Clear();
    }
    // Writes through the address the driver holds for its trace level, so the new level counts
    // from the next call on and can change in the middle of a test.
    void Level(int32_t level) { *driver.levelAddress = level; }
    FakeHost host;
    Driver driver{host};
};

// Pairs each table row with a trace level, so one expectation per row serves the quiet and the
// tracing run.
class ParamsAtAdd : public ParamsTest,
                    public ::testing::WithParamInterface<std::tuple<ParamCase, int32_t>> {};

// The clamp texts are unconditional: the same at level 0 as at level 3.
TEST_P(ParamsAtAdd, AreClampedWithTheirTextsAndConfirmedOnce)
{
    const auto& [c, level] = GetParam();
    // The level has to be set before the add, since the add itself is what traces.
    Level(level);
    SerialNetwork* network = driver.Add(WithParams(c.params));
    // Fatal on purpose: the lines below read through the pointer.
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(FieldsOf(network), c.expected);
    EXPECT_EQ(network->portConfigChanged, 0);  // an add has no change flag to raise
    std::vector<std::string> expected;
    // At level 3 an add announces itself before it applies any entry, so this text leads the list.
    if (level >= 3) expected.push_back("Add network");
    for (const std::string& text : c.traces) {
        // At level 0 just the idle timeout lines are left out. For the entry {1, -5} the list is
        // the "too low" text alone at level 0, and "Add network", the "too low" text and "Idle
        // timeout is set to 0" at level 3.
        if (level >= 3 || text.rfind(kIdleSet, 0) != 0) expected.push_back(text);
    }
    EXPECT_THAT(host.Traces(), ElementsAreArray(expected));
    // An exact match, so it also shows that an add with an interval entry asks for no ticks.
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PARAMS_APPLIED));
}

INSTANTIATE_TEST_SUITE_P(Table, ParamsAtAdd,
                         ::testing::Combine(::testing::ValuesIn(kParamCases),
                                            ::testing::Values(0, 3)),
                         [](const auto& info) {
                             // Gives names such as Idle60000StaysAtLevel3. The level is needed in
                             // the name because each row runs twice and test names must not
                             // repeat.
                             return std::string(std::get<0>(info.param).name) + "AtLevel" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A count of 0 or less means no entries: the array is never read.
TEST_F(ParamsTest, NegativeCountReadsNoEntry)
{
    // The records are laid out by hand because a vector of entries cannot have a size of -1.
    Block settings(sizeof(PortSettings));
    settings.as<PortSettings>()->portId = 3;
    Block description(sizeof(NetworkDescription));
    auto* record = description.as<NetworkDescription>();
    record->networkHandle = kHandle;
    record->paramCount = -1;
    // With a null array, a driver that took the count for a positive one would read through null
    // instead of passing unnoticed.
    record->customParams = nullptr;
    record->portSettings = settings.as<PortSettings>();
    Block block(48);
    block.as<CommandBlock>()->argument = description.data();
    ASSERT_EQ(driver.Call(SD_CMD_ADD_NETWORK, block.data(), 48), SD_OK);
    auto* network = static_cast<SerialNetwork*>(block.as<CommandBlock>()->network);
    EXPECT_EQ(FieldsOf(network), Fields{});
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PARAMS_APPLIED));
    driver.Remove(network);
}

TEST_F(ParamsTest, ConfirmationCarriesTheHandleAndApplied)
{
    SerialNetwork* network = driver.Add(WithParams({{1, 5}}));
    // The update brings a handle other than the one given at the add, which shows that each
    // confirmation carries the handle of its own call.
    Description next = WithParams({});
    next.networkHandle = 0x2002;
    driver.Update(network, next);
    std::vector<Request> applied = host.Of(SD_REQ_PARAMS_APPLIED);
    ASSERT_EQ(applied.size(), 2u);
    // Two little-endian words: the handle 0x1001 as 01 10 00 00, then the value 1 as 01 00 00 00.
    EXPECT_EQ(applied[0].block, (std::vector<uint8_t>{0x01, 0x10, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(applied[1].block, (std::vector<uint8_t>{0x02, 0x20, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(applied[1].size, 8);
}

TEST_F(ParamsTest, EveryUpdateEndsWithExactlyOneConfirmation)
{
    SerialNetwork* network = driver.Add(WithParams({}));
    // The three lists are an empty one, one with all four parameters, and one whose entries are
    // both ignored: an unknown id 9 and an entry with isSet 0. The number of confirmations must
    // not depend on how many entries took effect.
    for (const std::vector<Param>& params :
         {std::vector<Param>{}, {{0, 0}, {1, 5}, {2, 300}, {3, 1}}, {{9, 1}, {1, 4, 0}}}) {
        host.Clear();
        driver.Update(network, WithParams(params));
        EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PARAMS_APPLIED)) << params.size();
    }
}

TEST_F(ParamsTest, AnUpdateAppliesOnTopOfTheCurrentValuesNotTheDefaults)
{
    // All four values differ from the defaults, so a reset by any of the later updates would show
    // in the comparison.
    SerialNetwork* network = driver.Add(WithParams({{0, 0}, {1, 500}, {2, 300}, {3, 0}}));
    driver.Update(network, WithParams({}));
    EXPECT_EQ(FieldsOf(network), (Fields{0, 500, 300, 0}));
    // Each of these entries is passed over for its own reason: isSet 0, isSet 2 and the unknown id
    // 7.
    driver.Update(network, WithParams({{1, 9, 0}, {2, 900, 2}, {7, 1}}));
    EXPECT_EQ(FieldsOf(network), (Fields{0, 500, 300, 0}));
    driver.Update(network, WithParams({{1, 42}}));
    EXPECT_EQ(FieldsOf(network), (Fields{0, 42, 300, 0}));
}

// The network is added with the start mode and then updated with the value. The flag is the
// expected portConfigChanged after that update.
struct PacketCase {
    const char* name;
    int32_t start;
    int32_t value;
    int expectedMode;
    int flag;
    std::vector<std::string> traces;
};

// The flag follows the value in the entry, not the mode that results. An entry of 7 on mode 1 ends
// as 1 again and still raises the flag, while an entry of 1 on mode 1 does not.
const PacketCase kPacketCases[] = {
    {"OneStaysOneWithNoFlag", 1, 1, 1, 0, {}},
    {"OneToZeroRaisesTheFlagSilently", 1, 0, 0, 1, {}},
    {"SevenTracesStaysOneAndRaisesTheFlag",
     1,
     7,
     1,
     1,
     {"Packet mode has been changed to 1. Was 7"}},
    {"ZeroToMinusOneTracesAndRaisesTheFlag",
     0,
     -1,
     1,
     1,
     {"Packet mode has been changed to 1. Was -1"}},
    {"ZeroStaysZeroWithNoFlag", 0, 0, 0, 0, {}},
    {"ZeroToOneRaisesTheFlag", 0, 1, 1, 1, {}},
};

class PacketModeInUpdate : public ParamsTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketModeInUpdate, RaisesTheChangeFlagOnlyWhenItChanges)
{
    const PacketCase& c = GetParam();
    SerialNetwork* network = driver.Add(WithParams({{0, c.start}}));
    // Guards the precondition of each row: a start value other than 0 or 1 would be clamped by the
    // add, and the update would begin from another mode than the row says.
    ASSERT_EQ(network->packetMode, c.start);
    // Drops the add's own traces, as an add with a start value may trace too.
    host.Clear();
    driver.Update(network, WithParams({{0, c.value}}));
    EXPECT_EQ(network->packetMode, c.expectedMode);
    EXPECT_EQ(network->portConfigChanged, c.flag);
    EXPECT_THAT(host.Traces(), ElementsAreArray(c.traces));
}

INSTANTIATE_TEST_SUITE_P(Table, PacketModeInUpdate, ::testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Tick requests and the commit ----------------------------------------------------------

TEST_F(ParamsTest, BeforeTheFirstCommitAnIntervalChangeRequestsNoTicks)
{
    SerialNetwork* network = driver.Add(WithParams({{2, 500}}));
    driver.Update(network, WithParams({{2, 700}}));
    // Checked before the clear, so it covers both the add with 500 and the update to 700.
    EXPECT_THAT(host.Of(SD_REQ_PERIODIC), IsEmpty());
    host.Clear();
    driver.Commit(network);  // asks for whatever the interval now holds
    ASSERT_THAT(host.Codes(), ElementsAre(SD_REQ_PERIODIC));
    // The handle comes first, then the interval: 700 is 0x2BC, stored as BC 02 00 00. The 500 from
    // the add has been replaced and is never asked for.
    EXPECT_EQ(host.requests[0].block, (std::vector<uint8_t>{0x01, 0x10, 0, 0, 0xBC, 0x02, 0, 0}));
}

TEST_F(ParamsTest, AfterTheFirstCommitAChangedIntervalIsRequestedOnce)
{
    SerialNetwork* network = driver.Add(WithParams({}));
    driver.Commit(network);
    // The level goes up after the commit, so the traces checked below belong to the update alone.
    Level(3);
    host.Clear();
    driver.Update(network, WithParams({{2, 500}}));
    // The order matters here: the tick request goes out while the entries are being applied, and
    // the confirmation closes the update.
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PERIODIC, SD_REQ_PARAMS_APPLIED));
    EXPECT_EQ(host.Of(SD_REQ_PERIODIC).at(0).interval, 500);
    EXPECT_THAT(host.Traces(),
                ElementsAre("Update network. Port id 3", "Setting periodic processing to 500"));
    host.Clear();
    // The same interval again is no change, so just the confirmation is left.
    driver.Update(network, WithParams({{2, 500}}));
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PARAMS_APPLIED));
}

// The entry field is the interval in force when the update begins, and requested holds the
// intervals asked for during it, in order.
struct IntervalCase {
    const char* name;
    int32_t entry;
    std::vector<Param> params;
    std::vector<int32_t> requested;
};

// Clamping comes before the comparison. From 100, an entry of 99 becomes 100 and asks for nothing;
// from 500, an entry of 20 becomes 100 and asks for 100. With 500 and 700 in one list both are
// requested, so requests are not merged into one for the final value.
const IntervalCase kIntervalCases[] = {
    {"ClampedToTheSameIntervalRequestsNothing", 100, {{2, 99}}, {}},
    {"ClampedFromAboveToTheSameIntervalRequestsNothing", 1000, {{2, 5000}}, {}},
    {"ClampedToANewIntervalRequestsTheClampedOne", 500, {{2, 20}}, {100}},
    {"EachEntryDifferingFromTheEntryIntervalRequests", 100, {{2, 500}, {2, 700}}, {500, 700}},
    {"AnIgnoredEntryRequestsNothing", 100, {{2, 500, 0}}, {}},
};

class IntervalAfterCommit : public ParamsTest,
                            public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(IntervalAfterCommit, IsComparedWithTheIntervalOnEntry)
{
    const IntervalCase& c = GetParam();
    // The start interval has to lie within 100 to 1000, or the add would clamp it and the row
    // would test another start.
    SerialNetwork* network = driver.Add(WithParams({{2, c.entry}}));
    // Without this commit no interval change asks for ticks, and each expected list would have to
    // be empty.
    driver.Commit(network);
    host.Clear();
    driver.Update(network, WithParams(c.params));
    std::vector<int32_t> requested;
    for (const Request& r : host.Of(SD_REQ_PERIODIC)) requested.push_back(r.interval);
    EXPECT_THAT(requested, ElementsAreArray(c.requested));
}

INSTANTIATE_TEST_SUITE_P(Table, IntervalAfterCommit, ::testing::ValuesIn(kIntervalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParamsTest, TwoCommitsRequestTicksOnceAndTraceEachCommit)
{
    SerialNetwork* network = driver.Add(WithParams({}));
    Level(3);
    host.Clear();
    EXPECT_EQ(driver.Commit(network), SD_OK);
    // Set by the first commit; the second one then asks for no ticks but still leaves its own
    // trace.
    EXPECT_EQ(network->periodicStarted, 1);
    EXPECT_THAT(host.Traces(),
                ElementsAre("Starting periodic processing", "Setting periodic processing to 100",
                            "Serial driver has a change set operation - Commit"));
    EXPECT_EQ(host.Of(SD_REQ_PERIODIC).at(0).interval, 100);
    host.Clear();
    EXPECT_EQ(driver.Commit(network), SD_OK);
    EXPECT_THAT(host.Codes(), IsEmpty());
    EXPECT_THAT(host.Traces(), ElementsAre("Serial driver has a change set operation - Commit"));
}

TEST_F(ParamsTest, ACommitAtLevelTwoRequestsTicksWithoutATrace)
{
    SerialNetwork* network = driver.Add(WithParams({}));
    Level(2);
    host.Clear();
    driver.Commit(network);
    // Matches the whole record of requests, traces included, so a single trace at level 2 would
    // fail it.
    EXPECT_THAT(host.requests, ElementsAre(Code(SD_REQ_PERIODIC)));
}

TEST_F(ParamsTest, EachNetworkAsksForItsOwnTicksAtItsOwnFirstCommit)
{
    SerialNetwork* first = driver.Add(WithParams({{2, 200}}));
    Description other = WithParams({{2, 300}});
    other.networkHandle = 0x2002;
    SerialNetwork* second = driver.Add(other);
    host.Clear();
    driver.Commit(first);
    // The repeated commit of the first network must neither ask again nor use up the first commit
    // of the second network. The state is kept per network, not in the driver as a whole.
    driver.Commit(first);
    driver.Commit(second);
    std::vector<Request> periodic = host.Of(SD_REQ_PERIODIC);
    ASSERT_EQ(periodic.size(), 2u);
    EXPECT_EQ(periodic[0].handle, kHandle);
    EXPECT_EQ(periodic[0].interval, 200);
    EXPECT_EQ(periodic[1].handle, 0x2002u);
    EXPECT_EQ(periodic[1].interval, 300);
}

}  // namespace
