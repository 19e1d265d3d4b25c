// Network records: a fresh record's state, updates and their change flag, the reopen a
// change leads to, and removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The two receivers of an online status: kHandle comes with the description, kTarget is set by
// StatusTarget. Where both are set, the tests expect the report for kHandle first.
const uint32_t kHandle = 0x1001;
const uint32_t kTarget = 0x5005;

// The 24 option bytes run from 0xC0 to 0xD7, all different and none zero, so a copy that is
// shifted, cut short or left out shows in a comparison with StoredSettings.
Description Base(int32_t portId = 3)
{
    Description d;
    d.networkHandle = kHandle;
    d.portId = portId;
    for (int i = 0; i < 24; ++i) d.options[i] = (uint8_t)(0xC0 + i);
    return d;
}

// The 60 bytes of PortSettings a description carries.
std::vector<uint8_t> SettingsOf(const Description& d)
{
    // Left uninitialised because the three fields below fill it completely: 4 bytes of port id, 32
    // of line settings and 24 of options make the 60. A field added to PortSettings must be set
    // here too, or the comparisons read indeterminate bytes.
    PortSettings settings;
    settings.portId = d.portId;
    std::memcpy(settings.lineSettings, d.lineSettings, sizeof settings.lineSettings);
    std::memcpy(settings.portOptions, d.options, sizeof settings.portOptions);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&settings);
    return std::vector<uint8_t>(bytes, bytes + sizeof settings);
}

// The result is a copy in the same layout as SettingsOf gives, so the two vectors compare directly
// and a mismatch prints the differing bytes.
std::vector<uint8_t> StoredSettings(const SerialNetwork* network)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&network->portConfig);
    return std::vector<uint8_t>(bytes, bytes + sizeof network->portConfig);
}

bool AllZero(const void* at, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(at);
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

class NetworkTest : public ::testing::Test {
protected:
    // Level 0 keeps traces out of host.requests, which matters to the tests that match the whole
    // request list. Tests that want traces raise the level themselves.
    void SetUp() override
    {
        driver.Initialise(0);
        host.Clear();
    }
    // Writes the driver's level word in place, with no command call, so it can be changed between
    // any two steps of a test.
    void Level(int32_t level) { *driver.levelAddress = level; }
    FakeHost host;
    // Must stay below host: members are built in order and destroyed in reverse, so the host
    // exists before the driver is built from it and outlives it.
    Driver driver{host};
};

// ---- A fresh record ------------------------------------------------------------------------

TEST_F(NetworkTest, FreshRecordHoldsTheDefaultsAndOnlyConfirmsItsParameters)
{
    Level(3);
    Description d = Base();
    // A handle whose two low bytes differ, so the byte order in the confirmation block checked at
    // the end is visible.
    d.networkHandle = 0xABCD;
    SerialNetwork* network = driver.Add(d);
    ASSERT_NE(network, nullptr);

    EXPECT_EQ(network->networkHandle, 0xABCDu);
    EXPECT_EQ(network->statusHandle, 0u);
    // Both last statuses start at -1, which equals neither 0 nor 1, so the first report counts as
    // a change whether it says offline or online. The update case from port id -1 to 0 relies on
    // this.
    EXPECT_EQ(network->lastNetworkStatus, -1);
    EXPECT_EQ(network->lastStatusHandleStatus, -1);
    EXPECT_EQ(StoredSettings(network), SettingsOf(d));
    EXPECT_TRUE(AllZero(network->points, sizeof network->points));
    EXPECT_EQ(network->pointCount, 0);
    EXPECT_EQ(network->periodicStarted, 0);
    EXPECT_EQ(network->portHandle, 0u);
    EXPECT_EQ(network->portConfigChanged, 0);
    EXPECT_EQ(network->portOpen, 0);
    EXPECT_EQ(network->newDataToSend, 0);
    EXPECT_EQ(network->dataReceived, 0);
    EXPECT_TRUE(AllZero(network->rxBuffer, sizeof network->rxBuffer));
    EXPECT_TRUE(AllZero(network->txBuffer, sizeof network->txBuffer));
    // An empty ring has its read and write pointers on the same byte, here the start of the
    // storage. lastPtr stands on byte 1023 itself, not one past it, so wrapping code has to treat
    // it as inclusive.
    for (const ByteRing* ring : {&network->rxRing, &network->txRing}) {
        EXPECT_TRUE(AllZero(ring->storage, sizeof ring->storage));
        EXPECT_EQ(ring->readPtr, ring->storage);
        EXPECT_EQ(ring->writePtr, ring->storage);
        EXPECT_EQ(ring->lastPtr, ring->storage + 1023);
    }
    EXPECT_EQ(network->lastReceiveTime, 0);
    // These four values apply when the description brings no parameters. The update table builds
    // on packet mode 1: setting parameter 0 to 1 is no change there, setting it to 0 is.
    EXPECT_EQ(network->packetMode, 1);
    EXPECT_EQ(network->idleTimeout, 100);
    EXPECT_EQ(network->periodicInterval, 100);
    EXPECT_EQ(network->stringFormat, -1);

    // No status, no port, no ticks: only the confirmation of an empty parameter list.
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PARAMS_APPLIED));
    EXPECT_THAT(host.Traces(), ElementsAre("Add network"));
    Request applied = host.Of(SD_REQ_PARAMS_APPLIED).at(0);
    EXPECT_EQ(applied.handle, 0xABCDu);
    // The handle 0xABCD low byte first, CD AB 00 00, followed by a 32-bit word of 1.
    EXPECT_EQ(applied.block, (std::vector<uint8_t>{0xCD, 0xAB, 0, 0, 1, 0, 0, 0}));
}

TEST_F(NetworkTest, EachNetworkGetsItsOwnRecord)
{
    Description a = Base(), b = Base(4);
    b.networkHandle = 0x2002;
    SerialNetwork* first = driver.Add(a);
    SerialNetwork* second = driver.Add(b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Only the first network gets a new line setting. If the two shared any state, the flag,
    // handle or port id of the second would move with it.
    driver.Update(first, [] {
        Description d = Base();
        d.lineSettings[0] = 1200;
        return d;
    }());
    EXPECT_EQ(first->portConfigChanged, 1);
    EXPECT_EQ(second->portConfigChanged, 0);
    EXPECT_EQ(second->networkHandle, 0x2002u);
    EXPECT_EQ(second->portConfig.portId, 4);
}

// Kind and type stand in opposite orders in the item and the entry; a written value is kept
// byte for byte, the words the driver does not read included.
TEST_F(NetworkTest, PointRecordsKeepTheirFieldsAtTheirOffsets)
{
    SerialNetwork* network = driver.Add(Base());
    driver.AddPoints(network,
                     {{1, 7, SD_TYPE_INTEGER}, {2, 8, SD_TYPE_REAL}, {3, 40, SD_TYPE_STRING}});
    ASSERT_EQ(network->pointCount, 3);
    EXPECT_EQ(network->points[2].dataType, SD_TYPE_STRING);
    EXPECT_EQ(network->points[2].pointKind, 40);

    // Values whose bytes are easy to tell apart in memory: -2 as a 64-bit integer is FE followed
    // by seven FF, 1.5 as a double ends in F8 3F after six zero bytes, and "abc" is 61 62 63 with
    // its terminator.
    PointValue integer = IntegerValue(1, -2), real = RealValue(2, 1.5),
               text = StringValue(3, "abc");
    // Fills the parts that the value itself does not use. data[255] is the last byte of the
    // record, at offset 16 + 255 = 271, so a copy that stopped at the end of the number or text
    // would lose it.
    for (PointValue* v : {&integer, &real, &text}) {
        v->valueStatus = 0x11223344;
        v->reserved = 0x5A5A5A5A;
        v->data[255] = 0x77;
        ASSERT_EQ(driver.Write(network, *v), SD_OK);
    }
    const uint8_t* stored[3];
    // Looks at the stored records in place through raw bytes, so the checks below pin offsets and
    // not just field names. The value of a point has the same index as its entry in points.
    for (int i = 0; i < 3; ++i) stored[i] = reinterpret_cast<const uint8_t*>(&network->values[i]);
    EXPECT_EQ(std::vector<uint8_t>(stored[0] + 16, stored[0] + 24),
              (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(stored[1] + 16, stored[1] + 24),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
    EXPECT_EQ(std::vector<uint8_t>(stored[2] + 16, stored[2] + 20),
              (std::vector<uint8_t>{0x61, 0x62, 0x63, 0x00}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stored[i][4], 0x44) << i;   // valueStatus as the host wrote it
        EXPECT_EQ(stored[i][12], 0x5A) << i;  // the unread word
        EXPECT_EQ(stored[i][16 + 255], 0x77) << i;
    }
}

// ---- Updates and the change flag -----------------------------------------------------------

struct UpdateCase {
    const char* name;
    // The port id the network is added with. The update starts from the same description, so
    // whatever `change` edits is the only difference.
    int32_t storedPortId;
    std::function<void(Description&)> change;
    // The portConfigChanged expected right after the update, before any tick acts on it.
    int flag;
    // Whether the update sends an offline status ahead of its parameter confirmation.
    bool reportsOffline;
};

// Read together, the cases give the rule: any differing line settings byte raises the flag, and so
// does a new port id above 0 or a new packet mode. A move to port id 0 or -1 does not raise it by
// itself; the move to 0 reports offline instead, unless that was the last status sent. Option
// bytes and the network handle never count.
const UpdateCase kUpdateCases[] = {
    {"SameDescription", 3, [](Description&) {}, 0, false},
    {"OnlyOptionBytesDiffer", 3,
     [](Description& d) {
         for (uint8_t& b : d.options) b = (uint8_t)~b;
     },
     0, false},
    {"NewNetworkHandleAlone", 3, [](Description& d) { d.networkHandle = 0x7777; }, 0, false},
    {"FirstLineSettingsWord", 3, [](Description& d) { d.lineSettings[0] = 19200; }, 1, false},
    {"LastLineSettingsWord", 3, [](Description& d) { d.lineSettings[7] = 2; }, 1, false},
    {"LastByteOfLineSettings", 3, [](Description& d) { d.lineSettings[7] ^= 0x80000000u; }, 1,
     false},
    {"PortIdThreeToFive", 3, [](Description& d) { d.portId = 5; }, 1, false},
    {"PortIdThreeToZeroReportsOffline", 3, [](Description& d) { d.portId = 0; }, 0, true},
    {"PortIdThreeToZeroWithNewLineSettings", 3,
     [](Description& d) {
         // Both effects at once: the move to 0 reports offline, and the line settings still raise
         // the flag although the new port id alone would not.
         d.portId = 0;
         d.lineSettings[2] = 1;
     },
     1, true},
    {"PortIdThreeToMinusOne", 3, [](Description& d) { d.portId = -1; }, 0, false},
    {"PortIdThreeToMinusOneWithNewLineSettings", 3,
     [](Description& d) {
         d.portId = -1;
         d.lineSettings[1] = 7;
     },
     1, false},
    {"PortIdZeroToZero", 0, [](Description&) {}, 0, false},
    {"PortIdZeroToFour", 0, [](Description& d) { d.portId = 4; }, 1, false},
    {"PortIdMinusOneToZeroReportsOffline", -1, [](Description& d) { d.portId = 0; }, 0, true},
    {"PacketModeChangeRaisesTheFlag", 3,
     [](Description& d) {
         // Parameter 0 goes from its default of 1 to 0.
         d.params = {{0, 0}};
     },
     1, false},
    {"OtherParametersDoNotRaiseIt", 3,
     [](Description& d) {
         // Parameters 1 to 3 get new values, while parameter 0 is sent again with the 1 it already
         // holds, so merely naming it must not raise the flag.
         d.params = {{1, 5}, {2, 500}, {3, 0}, {0, 1}};
     },
     0, false},
};

class UpdateFlag : public NetworkTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateFlag, IsRaisedExactlyByAChangeAndTheNewSettingsAreStored)
{
    const UpdateCase& c = GetParam();
    SerialNetwork* network = driver.Add(Base(c.storedPortId));
    ASSERT_NE(network, nullptr);
    Description next = Base(c.storedPortId);
    c.change(next);
    // Drops the confirmation made by Add, so that the exact lists below hold the update's requests
    // alone.
    host.Clear();
    EXPECT_EQ(driver.Update(network, next), SD_OK);

    EXPECT_EQ(network->portConfigChanged, c.flag);
    // Checked in every case, including those with flag 0: the settings are stored whether or not
    // they lead to a reopen.
    EXPECT_EQ(StoredSettings(network), SettingsOf(next));
    EXPECT_EQ(network->networkHandle, next.networkHandle);
    // The update itself opens and closes nothing.
    if (c.reportsOffline) {
        EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_ONLINE_STATUS, SD_REQ_PARAMS_APPLIED));
        EXPECT_THAT(host.Of(SD_REQ_ONLINE_STATUS), ElementsAre(StatusReport(kHandle, 0)));
    } else {
        EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PARAMS_APPLIED));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateFlag, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkTest, UpdateTracesTheNewPortIdAtLevelThree)
{
    SerialNetwork* network = driver.Add(Base());
    Level(3);
    host.Clear();
    driver.Update(network, Base(-4));
    EXPECT_THAT(host.Traces(), ElementsAre("Update network. Port id -4"));
    // One level lower the same update is silent, which fixes 3 as the lowest level that shows this
    // trace.
    Level(2);
    host.Clear();
    driver.Update(network, Base(6));
    EXPECT_THAT(host.Traces(), IsEmpty());
}

TEST_F(NetworkTest, PortIdToZeroReportsOfflineWithTheHandlesBeforeTheUpdate)
{
    SerialNetwork* network = driver.Add(Base());
    driver.StatusTarget(network, kTarget);
    Description next = Base(0);
    // The handle changes in the same update as the port id, so the requests reveal which handle
    // was in force when each was sent.
    next.networkHandle = 0x2002;
    host.Clear();
    driver.Update(network, next);
    ASSERT_THAT(host.Codes(),
                ElementsAre(SD_REQ_ONLINE_STATUS, SD_REQ_ONLINE_STATUS, SD_REQ_PARAMS_APPLIED));
    EXPECT_THAT(host.Of(SD_REQ_ONLINE_STATUS),
                ElementsAre(StatusReport(kHandle, 0), StatusReport(kTarget, 0)));
    // Even the report for kTarget is sent under the network's old handle. The confirmation that
    // follows carries the new one, so the offline reports have to go out before the new handle is
    // stored.
    for (const Request& r : host.Of(SD_REQ_ONLINE_STATUS)) EXPECT_EQ(r.handle, kHandle);
    EXPECT_EQ(host.Of(SD_REQ_PARAMS_APPLIED).at(0).handle, 0x2002u);
}

TEST_F(NetworkTest, PortIdToZeroSendsNothingWhenOfflineWasTheLastReport)
{
    // Makes the open fail, so the tick leaves 0 as the last status. The update to port id 0 would
    // report that same value and therefore sends no status.
    host.openResult = -1;
    SerialNetwork* network = driver.Add(Base());
    driver.Tick(network, 1000);  // the failed open reports offline
    ASSERT_THAT(host.Of(SD_REQ_ONLINE_STATUS), ElementsAre(StatusReport(kHandle, 0)));
    host.Clear();
    driver.Update(network, Base(0));
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PARAMS_APPLIED));
}

// ---- The reopen an update leads to ---------------------------------------------------------

class OpenNetworkTest : public NetworkTest {
protected:
    void SetUp() override
    {
        // The base SetUp has to be called by hand, since this override replaces it. Without it the
        // driver is not initialised before Add.
        NetworkTest::SetUp();
        network = driver.Add(Base());
        ASSERT_NE(network, nullptr);
        driver.StatusTarget(network, kTarget);
        // A single tick opens the port, and no commit is needed first. The status target is set
        // before it, so the online report reaches both receivers.
        driver.Tick(network, now);
        ASSERT_THAT(host.Of(SD_REQ_PORT_OPEN), ElementsAre(Open(3)));
        ASSERT_THAT(host.Of(SD_REQ_ONLINE_STATUS),
                    ElementsAre(StatusReport(kHandle, 1), StatusReport(kTarget, 1)));
        host.Clear();
    }
    void Tick() { driver.Tick(network, now += 100); }
    SerialNetwork* network = nullptr;
    int64_t now = 1000;
};

// A host that reloads twice within one tick interval must not lose the change: the second,
// identical update finds nothing new and leaves the pending reopen in place.
TEST_F(OpenNetworkTest, TwoUpdatesBeforeATickStillCloseAndReopenWithTheNewSettings)
{
    Description faster = Base();
    faster.lineSettings[0] = 115200;
    driver.Update(network, faster);
    driver.Update(network, faster);
    host.Clear();

    // Closing and reopening take two ticks. This one only closes and reports offline; the open
    // waits for the next.
    Tick();
    EXPECT_THAT(host.Codes(),
                ElementsAre(SD_REQ_PORT_CLOSE, SD_REQ_ONLINE_STATUS, SD_REQ_ONLINE_STATUS));
    EXPECT_EQ(host.Of(SD_REQ_PORT_CLOSE).at(0).handle, 7u);
    host.Clear();

    Tick();
    ASSERT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_OPEN, SD_REQ_PORT_TIMEOUT, SD_REQ_PORT_FLUSH,
                                          SD_REQ_ONLINE_STATUS, SD_REQ_ONLINE_STATUS));
    const Request open = host.Of(SD_REQ_PORT_OPEN).at(0);
    uint32_t firstWord;
    // The line settings start at byte 8 of the open block. They are copied out because a byte
    // vector is no proper object to read a uint32_t from directly.
    std::memcpy(&firstWord, open.block.data() + 8, sizeof firstWord);
    EXPECT_EQ(firstWord, 115200u);
    EXPECT_EQ(std::memcmp(open.block.data() + 8, faster.lineSettings, sizeof faster.lineSettings),
              0);
    host.Clear();

    Tick();  // the close cleared the flag: the port now stays open
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_RECEIVE));
}

TEST_F(OpenNetworkTest, AfterACloseTheNextOpenReportsOnlineToBothTargetsAgain)
{
    Description next = Base(5);
    // Moves the port id from 3 to 5, which raises the flag. The first tick below closes the old
    // port and the second opens the new one.
    driver.Update(network, next);
    Tick();
    EXPECT_THAT(host.Of(SD_REQ_ONLINE_STATUS),
                ElementsAre(StatusReport(kHandle, 0), StatusReport(kTarget, 0)));
    host.Clear();
    Tick();
    // Online is reported again because the close made 0 the last status of both receivers. Had the
    // close not recorded it, the 1 would look like a repeat and be dropped.
    EXPECT_THAT(host.Of(SD_REQ_ONLINE_STATUS),
                ElementsAre(StatusReport(kHandle, 1), StatusReport(kTarget, 1)));
    EXPECT_THAT(host.Of(SD_REQ_PORT_OPEN), ElementsAre(Open(5)));  // the new port id
    host.Clear();
    Tick();
    // The fake host numbers ports from 7, so the second open got 8. A receive on 7 would mean the
    // old handle was kept.
    EXPECT_THAT(host.requests, ElementsAre(ReceiveOn(8u))) << "the new port's handle";
}

// The open writes option bytes into the stored settings; they are not compared.
TEST_F(OpenNetworkTest, TheSameDescriptionAfterAnOpenIsNoChange)
{
    // Guards the premise: if the open left the options as they were, the update below would
    // compare equal for the wrong reason and the test would prove nothing.
    ASSERT_NE(StoredSettings(network), SettingsOf(Base()));  // the open adjusted options
    driver.Update(network, Base());
    host.Clear();
    Tick();
    EXPECT_THAT(host.requests, ElementsAre(ReceiveOn(7u))) << "no close, no reopen";
}

// ---- Removal -------------------------------------------------------------------------------

TEST_F(NetworkTest, RemoveWithThePortClosedSendsNothingAtAll)
{
    host.openResult = -1;
    SerialNetwork* network = driver.Add(Base());
    driver.StatusTarget(network, kTarget);
    driver.Tick(network, 1000);  // a failed open: still closed
    // A second closed network, never ticked, for which no status was ever reported. Its removal
    // must be silent too.
    SerialNetwork* never = driver.Add(Base());
    // Raised only now, so that a trace from the removal would land in host.requests and fail the
    // check for an empty list.
    Level(4);
    host.Clear();
    EXPECT_EQ(driver.Remove(network), SD_OK);
    EXPECT_EQ(driver.Remove(never), SD_OK);
    EXPECT_THAT(host.requests, IsEmpty());
}

TEST_F(OpenNetworkTest, RemoveWithThePortOpenClosesItAndReportsOffline)
{
    EXPECT_EQ(driver.Remove(network), SD_OK);
    // The port is closed before the offline status goes out, the same order as when a tick closes
    // it for a reopen.
    ASSERT_THAT(host.Codes(),
                ElementsAre(SD_REQ_PORT_CLOSE, SD_REQ_ONLINE_STATUS, SD_REQ_ONLINE_STATUS));
    EXPECT_EQ(host.Of(SD_REQ_PORT_CLOSE).at(0).handle, 7u);
    EXPECT_THAT(host.Of(SD_REQ_ONLINE_STATUS),
                ElementsAre(StatusReport(kHandle, 0), StatusReport(kTarget, 0)));
}

}  // namespace
