// Fault injection through the allocation seam: one scripted session, played once to count
// the driver's allocations and then once more for each of them with exactly that one
// failing. Whatever fails, nothing crashes, the failing step gives its documented result
// and does nothing else, every received byte still reaches the host once and in order,
// every queued write still leaves, and no allocation outlives its call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::ElementsAre;

namespace {

std::string NoMemoryText(size_t bytes)
{
    char text[80];
    std::snprintf(text, sizeof text, "No memory for a value report of %d points",
                  (int)(bytes / sizeof(PointValue)));
    return text;
}

bool IsReportTrace(const std::string& message)
{
    for (const char* start : {"Elapsed time since", "Copied user set value", "No data to return",
                              "Updated string point", "Bytes remaining", "Have GetPointValue"}) {
        if (message.rfind(start, 0) == 0) return true;
    }
    return false;
}

// What the host got out of one session.
struct Outcome {
    std::string received;  // texts of the kind-40 point, in report order
    std::string sent;      // bytes on the line
    int allocations = 0;
    int networkFailures = 0;
    int reportFailures = 0;
};

const std::string kFirst = "first bytes off the line, fifty of them: 0123456789";
const std::string kSecond = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += (char)('A' + i % 26);
    return text;
}();

class Session {
public:
    explicit Session(int failAt)
    {
        probe_.failAt = failAt;
        driver_.Initialise(SD_LEVEL_DETAIL);
        host_.Clear();
    }

    Outcome Play()
    {
        Description a;
        a.params = {{3, 1}, {1, 100}};
        Description b;
        b.networkHandle = 0x2002;
        b.portId = 4;
        AddNetwork(a, a_);
        AddNetwork(b, b_);  // a network without points
        Step([&] { return driver_.AddPoints(a_, {{10}, {11, 7}, {12, 7, SD_TYPE_INTEGER}}); });
        Step([&] { return driver_.Commit(a_); });
        Step([&] { return driver_.Commit(b_); });
        Step([&] { return driver_.Tick(a_, 100); });  // opens
        Step([&] { return driver_.Tick(b_, 100); });
        Step([&] { return driver_.Write(a_, StringValue(10, "hello ")); });
        Step([&] { return driver_.SetValues(a_, {{{11, 7}, StringValue(11, "world")}}); });
        host_.Deliver(kFirst);
        Step([&] { return driver_.Tick(a_, 200); });  // sends and receives, not yet due
        Step([&] { return driver_.Tick(b_, 200); });
        Step([&] { return driver_.Tick(a_, 300); });  // due: reports the first bytes
        host_.Deliver(kSecond);
        Step([&] { return driver_.Tick(a_, 400); });
        Step([&] { return driver_.Read(a_, {{10}, {11, 7}, {12, 7, SD_TYPE_INTEGER}, {10}}); });
        for (int64_t t = 500; t <= 1500; t += 100) {
            Step([&] { return driver_.Tick(a_, t); });
            Step([&] { return driver_.Tick(b_, t); });
        }
        Step([&] { return Remove(b_); });
        Step([&] { return Remove(a_); });
        EXPECT_EQ(probe_.live, 0);
        outcome_.allocations = probe_.calls;
        return outcome_;
    }

private:
    int32_t Remove(SerialNetwork*& network)
    {
        int32_t result = driver_.Remove(network);
        network = nullptr;
        return result;
    }

    int LiveNetworks() const { return (a_ != nullptr) + (b_ != nullptr); }

    // The size asked for by the allocation that failed in the last step, or -1 if none did.
    long FailedSize(int callsBefore) const
    {
        int k = probe_.failAt;
        if (k <= callsBefore || k > probe_.calls) return -1;
        return (long)probe_.sizes[(size_t)k - 1];
    }

    void AddNetwork(const Description& description, SerialNetwork*& network)
    {
        int before = probe_.calls;
        host_.Clear();
        int32_t result = SD_OK;
        network = driver_.Add(description, &result);
        if (FailedSize(before) == (long)sizeof(SerialNetwork)) {
            // No record: -1, a network word of 0, and not one request to the host.
            EXPECT_EQ(result, SD_NO_MEMORY);
            EXPECT_EQ(network, nullptr);
            EXPECT_THAT(host_.requests, ::testing::IsEmpty());
            EXPECT_EQ(probe_.live, LiveNetworks());
            ++outcome_.networkFailures;
            host_.Clear();
            network = driver_.Add(description, &result);  // the host tries again
        }
        EXPECT_EQ(result, SD_OK);
        ASSERT_NE(network, nullptr);
        Collect();
    }

    void Step(const std::function<int32_t()>& command)
    {
        int before = probe_.calls;
        host_.Clear();
        EXPECT_EQ(command(), SD_OK);
        long failed = FailedSize(before);
        if (failed > 0) {
            // A report array: its one trace, and nothing more of the report after it.
            EXPECT_EQ(failed % (long)sizeof(PointValue), 0);
            std::string text = NoMemoryText((size_t)failed);
            auto at = std::find_if(host_.requests.begin(), host_.requests.end(),
                                   [&](const Request& r) { return r.message == text; });
            EXPECT_NE(at, host_.requests.end()) << "no trace \"" << text << "\"";
            if (at != host_.requests.end()) {
                EXPECT_EQ(host_.requests.end() - at, 1) << "the failed report went on";
            }
            for (const Request& r : host_.requests) {
                EXPECT_NE(r.code, SD_REQ_VALUE_REPORT);
                EXPECT_FALSE(IsReportTrace(r.message)) << r.message;
            }
            ++outcome_.reportFailures;
        } else {
            for (const Request& r : host_.requests) {
                EXPECT_EQ(r.message.rfind("No memory", 0), std::string::npos) << r.message;
            }
        }
        EXPECT_EQ(probe_.live, LiveNetworks()) << "an allocation outlived its call";
        Collect();
    }

    void Collect()
    {
        for (const Request& r : host_.requests) {
            for (const PointValue& record : r.records) {
                if (record.pointId == 10) outcome_.received += TextOf(record);
                if (record.pointId == 11) {
                    EXPECT_EQ(TextOf(record), "");
                }
            }
            if (r.code == SD_REQ_PORT_SEND) outcome_.sent.append(r.bytes.begin(), r.bytes.end());
        }
    }

    FakeHost host_;
    AllocationProbe probe_;
    Driver driver_{host_};
    SerialNetwork* a_ = nullptr;
    SerialNetwork* b_ = nullptr;
    Outcome outcome_;
};

TEST(FaultInjectionTest, EveryAllocationFailingInTurnLosesNoByteAndGivesItsDocumentedResult)
{
    Outcome clean = Session(0).Play();
    ASSERT_EQ(clean.received, kFirst + kSecond);
    ASSERT_EQ(clean.sent, "hello world");
    ASSERT_GE(clean.allocations, 4) << "two network records and at least two reports";

    int networkFailures = 0, reportFailures = 0;
    for (int k = 1; k <= clean.allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " +
                     std::to_string(clean.allocations) + " fails");
        Outcome outcome = Session(k).Play();
        EXPECT_EQ(outcome.received, kFirst + kSecond);
        EXPECT_EQ(outcome.sent, "hello world");
        networkFailures += outcome.networkFailures;
        reportFailures += outcome.reportFailures;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(networkFailures, 2) << "each network record failed once";
    EXPECT_GE(reportFailures, 2) << "the tick's report and command 54's report";
}

// Command 54 whose report cannot be had: its trace is all the host hears, and the bytes
// wait for the next report.
TEST(FaultInjectionTest, FailedReadReportTracesOnlyAndLeavesTheBytesQueued)
{
    FakeHost host;
    Driver driver(host);
    driver.Initialise(SD_LEVEL_DETAIL);
    Description d;
    d.params = {{3, 1}, {1, 60000}};
    SerialNetwork* network = driver.Add(d);
    ASSERT_NE(network, nullptr);
    driver.AddPoints(network, {{10}});
    driver.Tick(network, 100);
    host.Deliver("pending");
    driver.Tick(network, 200);
    AllocationProbe probe;
    probe.failAt = 1;
    host.Clear();
    EXPECT_EQ(driver.Read(network, {{10}, {10}}), SD_OK);
    EXPECT_THAT(host.requests, ElementsAre(TraceText(NoMemoryText(probe.sizes.at(0)))));
    EXPECT_EQ(probe.live, 0);
    host.Clear();
    EXPECT_EQ(driver.Read(network, {{10}}), SD_OK);
    ASSERT_EQ(host.ReportedRecords().size(), 1u);
    EXPECT_EQ(TextOf(host.ReportedRecords()[0]), "pending");
    EXPECT_EQ(probe.live, 0);
}

}  // namespace
