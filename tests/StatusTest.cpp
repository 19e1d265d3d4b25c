// Online status: each of the two targets hears a status only when it differs from the one
// last reported there; Close always asks the host to close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

const uint32_t kNet = 0x1001;
const uint32_t kA = 0xA00A;
const uint32_t kB = 0xB00B;

// Each test gets a fresh network that has not yet had a status reported and has no second target,
// with port handling left out unless the test calls Tick or Close. That matters because the driver
// remembers the last status for each target, so a status left by an earlier step changes what the
// next one reports.
class StatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver.Initialise(0);
        Description d;
        d.networkHandle = kNet;
        network = driver.Add(d);
        ASSERT_NE(network, nullptr);
        // Empties the request list, so that nothing recorded during setup can enter a test's
        // expectations.
        host.Clear();
    }
    // Reduces the recorded requests to target and status pairs in the order they were made. Other
    // kinds of request are dropped here, so a test that must rule them out has to check Codes() or
    // requests as well.
    std::vector<std::pair<uint32_t, int>> Reports() const
    {
        std::vector<std::pair<uint32_t, int>> reports;
        for (const Request& r : host.Of(SD_REQ_ONLINE_STATUS))
            reports.push_back({r.target, r.status});
        return reports;
    }
    FakeHost host;
    Driver driver{host};
    SerialNetwork* network = nullptr;
};

// A step is a status report (0 or 1) or, with target set, command 20 naming a handle.
struct Step {
    int status;
    bool target = false;
    uint32_t handle = 0;
};
Step S(int status)
{
    return {status};
}
Step Target(uint32_t handle)
{
    return {0, true, handle};
}

// The steps run in order on one new network, and reports is the complete list expected, not a
// subset. When one step reaches both targets, the network's pair comes before the second target's.
struct DedupCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<uint32_t, int>> reports;
};

// For example, in TargetsAreDeduplicatedIndependently the first S(0) reaches the network. After kA
// is named, the second S(0) reaches kA alone, because the network already has 0. S(1) is new to
// both and gives two reports.
const DedupCase kDedupCases[] = {
    {"FirstOfflineOnANewNetworkIsReported", {S(0)}, {{kNet, 0}}},
    {"RepeatedOnlineIsReportedOncePerTarget", {Target(kA), S(1), S(1)}, {{kNet, 1}, {kA, 1}}},
    {"WithoutASecondTargetOnlyTheNetworkHears",
     {S(1), S(0), S(0), S(1)},
     {{kNet, 1}, {kNet, 0}, {kNet, 1}}},
    {"ALateSecondTargetHearsWhatTheNetworkAlreadyHad",
     {S(1), Target(kA), S(1)},
     {{kNet, 1}, {kA, 1}}},
    {"TargetsAreDeduplicatedIndependently",
     {S(0), Target(kA), S(0), S(1)},
     {{kNet, 0}, {kA, 0}, {kNet, 1}, {kA, 1}}},
    {"HandleZeroStopsSecondTargetReports",
     {Target(kA), S(1), Target(0), S(0), S(1)},
     {{kNet, 1}, {kA, 1}, {kNet, 0}, {kNet, 1}}},
    // The status last sent to a second target is kept when command 20 names another.
    {"ANewHandleAfterOnlineHearsNothingUntilOffline",
     {Target(kA), S(1), Target(kB), S(1), S(0)},
     {{kNet, 1}, {kA, 1}, {kNet, 0}, {kB, 0}}},
    {"TheLastSecondTargetStatusOutlastsAPauseWithoutOne",
     {Target(kA), S(1), Target(0), S(0), S(1), Target(kB), S(1), S(0)},
     {{kNet, 1}, {kA, 1}, {kNet, 0}, {kNet, 1}, {kNet, 0}, {kB, 0}}},
};

class Dedup : public StatusTest, public ::testing::WithParamInterface<DedupCase> {};

TEST_P(Dedup, EachTargetHearsOnlyAChange)
{
    for (const Step& step : GetParam().steps) {
        if (step.target) {
            ASSERT_EQ(driver.StatusTarget(network, step.handle), SD_OK);
        } else {
            SetOnlineStatus(network, step.status);
        }
    }
    EXPECT_THAT(Reports(), ElementsAreArray(GetParam().reports));
    // Neither naming a target nor reporting a status may lead to a different kind of request.
    EXPECT_THAT(host.Codes(), ::testing::Each(SD_REQ_ONLINE_STATUS));
}

INSTANTIATE_TEST_SUITE_P(Table, Dedup, ::testing::ValuesIn(kDedupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusTest, ReportBlockNamesTheNetworkTheTargetAndTheStatus)
{
    driver.StatusTarget(network, kA);
    SetOnlineStatus(network, 1);
    std::vector<Request> reports = host.Of(SD_REQ_ONLINE_STATUS);
    ASSERT_EQ(reports.size(), 2u);
    // Three four-byte words, low byte first: the network 0x1001 as 01 10 00 00, the target, then
    // the status. For the network's own report the target repeats its handle; the second block
    // differs only there, with 0xA00A as 0A A0 00 00.
    EXPECT_EQ(reports[0].block,
              (std::vector<uint8_t>{0x01, 0x10, 0, 0, 0x01, 0x10, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(reports[1].block,
              (std::vector<uint8_t>{0x01, 0x10, 0, 0, 0x0A, 0xA0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(StatusTest, EveryCallTracesAtLevelThreeWhetherOrNotAReportWentOut)
{
    *driver.levelAddress = 3;
    driver.StatusTarget(network, kA);
    SetOnlineStatus(network, 1);
    SetOnlineStatus(network, 1);
    // Two calls give two traces but one report per target, so the trace is made even when
    // deduplication suppresses both reports.
    EXPECT_THAT(host.Traces(), ElementsAre("Set online status 1", "Set online status 1"));
    EXPECT_THAT(Reports(), ElementsAre(std::pair{kNet, 1}, std::pair{kA, 1}));
}

TEST_F(StatusTest, StatusTargetTouchesNothingButTheHandle)
{
    SetOnlineStatus(network, 1);
    host.Clear();
    EXPECT_EQ(driver.StatusTarget(network, kA), SD_OK);
    EXPECT_THAT(host.requests, IsEmpty());
    // The network's own last status stays 1; the new target has had none yet.
    SetOnlineStatus(network, 1);
    EXPECT_THAT(Reports(), ElementsAre(std::pair{kA, 1}));
}

// ---- Close ---------------------------------------------------------------------------------

TEST_F(StatusTest, CloseOfAPortNeverOpenedStillAsksTheHostAndReportsOfflineOnce)
{
    *driver.levelAddress = 3;
    // The port handle is still zero here, and Close passes it on as it is instead of skipping the
    // request. The host hears the close before the offline status.
    Close(network);
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_CLOSE, SD_REQ_ONLINE_STATUS));
    EXPECT_EQ(host.Of(SD_REQ_PORT_CLOSE).at(0).block, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_THAT(host.Traces(), ElementsAre("Set online status 0"));  // none of its own
    host.Clear();
    // The second Close repeats the close request, but both calls report status 0, so deduplication
    // leaves no second status report.
    Close(network);
    EXPECT_THAT(host.Codes(), ElementsAre(SD_REQ_PORT_CLOSE));
}

TEST_F(StatusTest, CloseKeepsThePortHandleAndTheNextOpenReportsOnlineToBothTargets)
{
    driver.StatusTarget(network, kA);
    driver.Tick(network, 1000);  // opens with handle 7
    ASSERT_THAT(host.requests, Contains(Online(1)));
    host.Clear();
    Close(network);
    EXPECT_THAT(host.Of(SD_REQ_PORT_CLOSE), ElementsAre(Closes(7u)));
    EXPECT_THAT(Reports(), ElementsAre(std::pair{kNet, 0}, std::pair{kA, 0}));
    host.Clear();
    Close(network);
    EXPECT_THAT(host.requests, ElementsAre(Closes(7u))) << "the handle is kept";
    host.Clear();
    driver.Tick(network, 1100);  // the port is closed: this tick opens it again
    EXPECT_THAT(host.Of(SD_REQ_PORT_OPEN), ElementsAre(Open(3)));
    EXPECT_THAT(Reports(), ElementsAre(std::pair{kNet, 1}, std::pair{kA, 1}));
    host.Clear();
    // The second open was given handle 8, which replaces the kept 7; receiving on 8 shows that the
    // stale handle is no longer used.
    driver.Tick(network, 1200);
    EXPECT_THAT(host.Of(SD_REQ_PORT_RECEIVE), ElementsAre(ReceiveOn(8u)));
}

TEST_F(StatusTest, ARetriedFailingOpenReportsOfflineOnlyOnce)
{
    host.openResult = -1;
    driver.StatusTarget(network, kA);
    // A failed open leaves the port closed, so each of the three ticks tries again. Each failure
    // sets status 0, but only the first differs from what the targets last heard.
    for (int64_t now : {1000, 1100, 1200}) driver.Tick(network, now);
    EXPECT_THAT(Reports(), ElementsAre(std::pair{kNet, 0}, std::pair{kA, 0}));
    EXPECT_EQ(host.Of(SD_REQ_PORT_OPEN).size(), 3u);
}

}  // namespace
