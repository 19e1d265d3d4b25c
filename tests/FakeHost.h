// A recording, scriptable stand-in for the host framework, shared by every test.
//
// A test says what the host does (commands through Driver, scripted answers to the
// driver's requests), then what the host saw: every request in order, with its code, its
// size and a decoded copy of what its block holds and points to. Every block the host
// hands the driver is allocated at exactly its declared size, so AddressSanitizer catches
// a driver that reads past one.
#ifndef TESTS_FAKE_HOST_H
#define TESTS_FAKE_HOST_H

#include <gmock/gmock.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SerialDriver.h"

// One request as the host saw it.
struct Request {
    int32_t code = 0;
    int32_t size = 0;
    std::vector<uint8_t> block;  // a copy of the block as the driver handed it over

    // 2000
    std::string source;
    std::string message;
    uint32_t traceObject = 0;
    // first word of every other block: networkHandle, or portHandle for port requests
    uint32_t handle = 0;
    // 1002
    uint32_t target = 0;
    int status = -1;
    // 1000
    int32_t interval = 0;
    // 1001
    int applied = 0;
    // 1010
    std::vector<PointValue> records;
    // 1011
    int32_t pointId = 0;
    int32_t done = 0;
    // 1033
    int32_t timeout = 0;
    // 1032
    int flushFirst = 0, flushSecond = 0;
    // 1041: the bytes sent; 1042: the bytes delivered
    std::vector<uint8_t> bytes;
    int32_t length = 0;    // 1041 length; 1042 the length the host reported
    int32_t capacity = 0;  // 1042
};

std::ostream& operator<<(std::ostream& out, const Request& request);

// What one receive request delivers: bytes copied into the driver's buffer (at most its
// capacity) and the length reported at offset 12, which may differ to test bad hosts.
struct Delivery {
    std::vector<uint8_t> bytes;
    int32_t reported = 0;
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    static int32_t Callback(int32_t request, void* block, int32_t size);

    // ---- scripting
    int32_t openResult = 0;           // result of every open request unless queued below
    std::deque<int32_t> openResults;  // results of the next open requests, in order
    uint32_t nextPortHandle = 7;      // handle written by a successful open; then + 1
    std::deque<Delivery> deliveries;  // one per receive request; none: nothing arrives
    // Called for every request after it is recorded; may change the block's answer.
    std::function<void(int32_t code, void* block, int32_t size)> onRequest;

    void Deliver(const std::vector<uint8_t>& bytes);
    void Deliver(const std::string& text);
    void DeliverReported(const std::vector<uint8_t>& bytes, int32_t reported);

    // ---- what the host saw
    std::vector<Request> requests;
    void Clear() { requests.clear(); }
    std::vector<int32_t> Codes(bool withTraces = false) const;
    std::vector<std::string> Traces() const;
    std::vector<Request> Of(int32_t code) const;
    // Concatenated texts of every value report's records, in order.
    std::vector<PointValue> ReportedRecords() const;
    std::vector<uint8_t> SentBytes() const;

private:
    void Record(int32_t code, void* block, int32_t size);
    static FakeHost* current;
};

// ---- Building host blocks ------------------------------------------------------------------

// A block of exactly size bytes, zero-filled, that owns its memory.
class Block {
public:
    explicit Block(size_t size) : size_(size), bytes_(new uint8_t[size ? size : 1]()) {}
    uint8_t* data() { return bytes_.get(); }
    int32_t size() const { return (int32_t)size_; }
    template <typename T> T* as() { return reinterpret_cast<T*>(bytes_.get()); }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};

struct Param {
    int32_t id;
    int32_t value;
    int32_t isSet = 1;
};

// The host's description of a network, built field by field.
struct Description {
    uint32_t networkHandle = 0x1001;
    int32_t portId = 3;
    uint32_t lineSettings[8] = {9600, 8, 0, 1, 0, 0, 0, 1};
    uint8_t options[24] = {};
    std::vector<Param> params;
};

// A PointItem with its address text kept alive beside it.
struct Point {
    int32_t id;
    int32_t kind = SD_KIND_LINE_DATA;
    int32_t type = SD_TYPE_STRING;
    std::string address = "FA";
};

PointValue StringValue(int32_t pointId, const std::string& text);
PointValue IntegerValue(int32_t pointId, int64_t value);
PointValue RealValue(int32_t pointId, double value);
std::string TextOf(const PointValue& record);  // the data field up to its zero byte

// Drives the driver as the host would, with exact-size blocks.
class Driver {
public:
    explicit Driver(FakeHost& host) : host_(host) { (void)host_; }
    ~Driver();  // removes every network this driver added and did not remove

    int32_t Call(uint32_t command, void* params, int32_t size);
    int32_t Initialise(int32_t level, uint32_t traceObject = 0x7E57);
    // Adds a network, returns its record (nullptr when the add failed); result in *result.
    SerialNetwork* Add(const Description& description, int32_t* result = nullptr);
    int32_t Update(SerialNetwork* network, const Description& description);
    int32_t Remove(SerialNetwork* network);
    int32_t StatusTarget(SerialNetwork* network, uint32_t handle);
    int32_t Tick(SerialNetwork* network, int64_t now);
    int32_t AddPoints(SerialNetwork* network, const std::vector<Point>& points);
    int32_t RemovePoints(SerialNetwork* network, const std::vector<int32_t>& ids);
    int32_t Write(SerialNetwork* network, const PointValue& value);
    int32_t Read(SerialNetwork* network, const std::vector<Point>& points);
    int32_t SetValues(SerialNetwork* network,
                      const std::vector<std::pair<Point, PointValue>>& items);
    int32_t Commit(SerialNetwork* network);
    int32_t StartChangeSet();

    int32_t* levelAddress = nullptr;  // as written back by command 1

private:
    int32_t Network(uint32_t command, void* network, void* argument, int32_t size = 8);
    FakeHost& host_;
    std::vector<SerialNetwork*> added_;
};

// ---- Matchers for what the host saw ----------------------------------------------------------

MATCHER_P(Code, code, "request " + ::testing::PrintToString(code))
{
    return arg.code == code;
}
MATCHER_P(TraceText, text, "trace \"" + std::string(text) + "\"")
{
    return arg.code == SD_REQ_TRACE && arg.message == text;
}
MATCHER_P2(StatusReport, target, status,
           "status " + ::testing::PrintToString(status) + " to " + ::testing::PrintToString(target))
{
    return arg.code == SD_REQ_ONLINE_STATUS && arg.target == (uint32_t)target &&
           arg.status == status;
}

// The host's view of the port and the status, one matcher per request: what a test would
// otherwise read out of the network record.
MATCHER_P(Open, portId, "open of port id " + ::testing::PrintToString(portId))
{
    int32_t id = 0;
    if (arg.block.size() >= 8) std::memcpy(&id, arg.block.data() + 4, sizeof id);
    return arg.code == SD_REQ_PORT_OPEN && id == (int32_t)portId;
}
MATCHER_P(Send, bytes, "send of " + ::testing::PrintToString(bytes))
{
    return arg.code == SD_REQ_PORT_SEND &&
           arg.bytes == std::vector<uint8_t>(std::begin(bytes), std::end(bytes));
}
MATCHER_P(SendOn, handle, "send on port handle " + ::testing::PrintToString(handle))
{
    return arg.code == SD_REQ_PORT_SEND && arg.handle == (uint32_t)handle;
}
MATCHER_P(ReceiveOn, handle, "receive on port handle " + ::testing::PrintToString(handle))
{
    return arg.code == SD_REQ_PORT_RECEIVE && arg.handle == (uint32_t)handle;
}
MATCHER_P(Closes, handle, "close of port handle " + ::testing::PrintToString(handle))
{
    return arg.code == SD_REQ_PORT_CLOSE && arg.handle == (uint32_t)handle;
}
// A status report to the network's own handle.
MATCHER_P(Online, status, "status " + ::testing::PrintToString(status) + " to the network")
{
    return arg.code == SD_REQ_ONLINE_STATUS && arg.target == arg.handle && arg.status == status;
}

// Installs a counting allocator through the driver's seam; failAt makes the n-th
// allocation (1-based) from now fail, 0 never. Blocks other than records come filled
// with kAllocationFill.
constexpr uint8_t kAllocationFill = 0xA5;
class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    int calls = 0;
    int live = 0;
    int failAt = 0;
    std::vector<size_t> sizes;  // bytes asked for by each call

private:
    static void* Allocate(size_t count, size_t size, int kind);
    static void Release(void* block, size_t bytes, int kind);
    static AllocationProbe* current;
};

#endif  // TESTS_FAKE_HOST_H
