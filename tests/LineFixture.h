// A network with its port opened through the fake host, the clock the host would keep,
// and small readers of what the host saw. Shared by the tick, point and value suites.
#ifndef TESTS_LINE_FIXTURE_H
#define TESTS_LINE_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

// Custom parameter ids.
enum { PARAM_PACKET = 0, PARAM_IDLE = 1, PARAM_INTERVAL = 2, PARAM_FORMAT = 3 };

// Handles the fake host hands out and the fixture's description uses.
constexpr uint32_t kNetworkHandle = 0x1001;
constexpr uint32_t kFirstPortHandle = 7;

inline std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// n bytes counting up from first, skipping 0 so that the bytes also read as one text.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> bytes;
    uint8_t b = first;
    for (size_t i = 0; i < n; ++i) {
        if (b == 0) b = 1;
        bytes.push_back(b++);
    }
    return bytes;
}

// The first n bytes of a record's data field.
inline std::vector<uint8_t> DataOf(const PointValue& record, size_t n)
{
    return std::vector<uint8_t>(record.data, record.data + n);
}

// A hex dump line of at most 16 bytes as the host must see it.
inline std::string DumpLine(const std::vector<uint8_t>& bytes)
{
    std::string hex, printable;
    for (uint8_t b : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x ", b);
        hex += digits;
        printable += (b >= 32 && b <= 126) ? (char)b : '.';
    }
    hex.resize(48, ' ');
    return hex + "  " + printable;
}

// Everything the host saw, in order: a trace as its text, any other request as "#code".
inline std::vector<std::string> Seen(const FakeHost& host)
{
    std::vector<std::string> seen;
    for (const Request& r : host.requests) {
        seen.push_back(r.code == SD_REQ_TRACE ? r.message : "#" + std::to_string(r.code));
    }
    return seen;
}

// The texts of every reported record, in report order.
inline std::vector<std::string> ReportedTexts(const FakeHost& host)
{
    std::vector<std::string> texts;
    for (const PointValue& record : host.ReportedRecords()) texts.push_back(TextOf(record));
    return texts;
}

class LineFixture : public ::testing::Test {
protected:
    // Initialises at level, adds the network and commits it; nothing is opened yet.
    void Start(int level, const Description& description = Description())
    {
        driver.Initialise(level);
        net = driver.Add(description);
        ASSERT_NE(net, nullptr);
        driver.Commit(net);
        host.Clear();
    }
    // The tick that opens the port; what it made is forgotten.
    void OpenPort()
    {
        Tick();
        ASSERT_THAT(host.requests, ::testing::Contains(Online(1))) << "the port did not open";
        host.Clear();
    }
    int32_t Tick(int64_t advance = 10)
    {
        now += advance;
        return driver.Tick(net, now);
    }
    // A tick at which the host delivers bytes; what it made is forgotten.
    void Receive(const std::vector<uint8_t>& bytes, int64_t advance = 10)
    {
        host.Deliver(bytes);
        Tick(advance);
        host.Clear();
    }
    void Level(int level) { *driver.levelAddress = level; }

    // Whether the network still counts received bytes as pending, as a read of one of its
    // kind-40 points shows it at level 3: "No data to return" when nothing is. The read
    // takes a chunk when something is; what it made is forgotten.
    bool HoldsReceivedBytes(int32_t linePoint)
    {
        int level = *driver.levelAddress;
        Level(3);
        host.Clear();
        driver.Read(net, {Point{linePoint}});
        std::vector<std::string> traces = host.Traces();
        bool none = std::find(traces.begin(), traces.end(),
                              "No data to return [" + std::to_string(linePoint) + "]") !=
                    traces.end();
        Level(level);
        host.Clear();
        return !none;
    }

    static Description WithParams(std::vector<Param> params)
    {
        Description d;
        d.params = std::move(params);
        return d;
    }

    FakeHost host;
    Driver driver{host};
    SerialNetwork* net = nullptr;
    int64_t now = 0;
};

#endif  // TESTS_LINE_FIXTURE_H
