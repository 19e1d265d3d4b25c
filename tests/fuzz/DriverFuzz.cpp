// libFuzzer target: each input is a script of host commands played against a lean fake
// host, with every block allocated at exactly the size the command declares.
//
// The host keeps the guarantees the driver is entitled to (valid addresses inside
// descriptions and lists, list counts that match the items given, a block of at least the
// network word for commands 60 and 61); everything else comes from the input: command
// codes and sizes, network words (live, 0, stale, garbage), any parameter ids and values,
// any point values, tick times in any order, failing opens, receives of any length and
// bytes, level changes between calls, allocations that fail, and calls made from inside
// the driver's requests (remove, retype, write, tick, read, update, the two commands that
// do nothing, a level change).
//
// The host keeps a model of every network, built from what it asked for and what it
// answered, and knows before each call every request (traces aside) that the call must
// make, block by block: the bytes each send carries (every string write that fitted the
// transmit ring, in order, hex writes decoded pair by pair as the C library's base-16
// conversion reads each pair), every record of every value report (each received byte
// that fitted the receive ring, once and in order, plain or as upper-case hex text as the
// network's string format says), the opens, closes and status reports. It aborts at the
// first difference, as round-trip fuzzers do. The driver is seen only through its entry
// point, its requests and its allocation seam, never through its records.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "SerialDriver.h"
#include "SerialDriverInternal.h"

#include "FuzzCheck.h"

namespace {

// ---- Reading the input ---------------------------------------------------------------------

// Reads the input front to back; past its end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t Word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= (uint32_t)Byte() << (8 * i);
        return value;
    }
    int32_t Int() { return (int32_t)Word(); }
    int64_t Long() { return (int64_t)((uint64_t)Word() | ((uint64_t)Word() << 32)); }
    // n bytes: what the input still has, then a pattern so long runs cost no input.
    void Fill(uint8_t* to, size_t n)
    {
        size_t have = size_ - pos_ < n ? size_ - pos_ : n;
        if (have) std::memcpy(to, data_ + pos_, have);
        pos_ += have;
        for (size_t i = have; i < n; ++i) to[i] = (uint8_t)(i * 37 + 11);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A 32-bit value: mostly one at or beside a limit the driver knows, sometimes any.
int32_t PickInt(Input& in)
{
    static const int32_t kEdges[] = {0,     1,    -1,   2,       3,       4,      39,      40,
                                     41,    99,   100,  101,     127,     128,    255,     256,
                                     999,   1000, 1001, 1023,    1024,    1025,   59999,   60000,
                                     60001, -2,   -100, INT_MIN, INT_MAX, 0x7FFF, 0x10000, 8,
                                     20,    48,   272};  // the command block sizes
    uint8_t selector = in.Byte();
    if (selector < 200) return kEdges[selector % (sizeof kEdges / sizeof kEdges[0])];
    return in.Int();
}

// A block of exactly size bytes (size 0 gives a valid pointer to nothing), zero-filled.
class Block {
public:
    explicit Block(size_t size) : size_(size), bytes_(new uint8_t[size]()) {}
    uint8_t* data() { return bytes_.get(); }
    int32_t size() const { return (int32_t)size_; }
    template <typename T> T* as() { return reinterpret_cast<T*>(bytes_.get()); }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};

// ---- The allocation seam -------------------------------------------------------------------

std::set<void*> liveAllocations;
int failCountdown = 0;  // the n-th allocation from now fails; 0 never

void* FuzzAllocate(size_t count, size_t size, int kind)
{
    if (failCountdown > 0 && --failCountdown == 0) return nullptr;
    void* block = SerialDefaultAllocate(count, size, kind);
    if (block == nullptr) return nullptr;
    liveAllocations.insert(block);
    // Memory other than a record comes filled, so that nothing can rely on it.
    if (kind != SD_MEMORY_RECORD) std::memset(block, 0xA5, count * size);
    return block;
}

void FuzzRelease(void* block, size_t bytes, int kind)
{
    if (block != nullptr) FUZZ_CHECK(liveAllocations.erase(block) == 1);
    SerialDefaultRelease(block, bytes, kind);
}

// Whether the next allocation will fail; the model asks before each one it expects.
bool NextAllocationFails(int& countdown)
{
    return countdown > 0 && --countdown == 0;
}

// ---- What the host answers ------------------------------------------------------------------

// What the host does at the requests of the tick being made.
struct TickScript {
    int32_t openResult = 0;
    uint32_t portHandle = 7;
    int32_t reported = 0;        // the length written at offset 12 of the receive
    std::vector<uint8_t> bytes;  // placed at the start of rxBuffer, at most 1024
};

TickScript script;
bool hostConnected = false;  // command 1 gave a callback: requests reach the host
uint32_t hostTraceObject = 0;

enum { RX_FILL = 0xEE };

// The receive buffer as the host leaves it: the script's bytes, then the fill.
void FillReceiveBuffer(uint8_t* buffer)
{
    std::memset(buffer, RX_FILL, SD_LINE_BUFFER);
    size_t n = script.bytes.size() < SD_LINE_BUFFER ? script.bytes.size() : SD_LINE_BUFFER;
    if (n) std::memcpy(buffer, script.bytes.data(), n);
}

// ---- The model -------------------------------------------------------------------------------

// One request the call must make, with what its block must hold.
struct Expected {
    int32_t code = 0;
    uint32_t handle = 0;         // the block's first word
    uint32_t target = 0;         // 1002
    uint8_t status = 0;          // 1002
    int32_t value = 0;           // 1000 interval, 1011 point id, 1030 port id
    std::vector<uint8_t> bytes;  // 1041 the bytes sent; 1010 the records; 1030 settings
};

struct ModelPoint {
    int32_t id;
    int32_t type;
    int32_t kind;
    PointValue value;  // the last record written, all zero until then
    bool written;
};

struct ModelNetwork {
    uint32_t networkHandle = 0;
    uint32_t statusHandle = 0;
    int lastStatus = -1;
    int lastTargetStatus = -1;
    uint8_t settings[sizeof(PortSettings)] = {};
    bool configChanged = false;
    bool portOpen = false;
    uint32_t portHandle = 0;
    bool started = false;
    int32_t packetMode = 1;
    int32_t idleTimeout = 100;
    int32_t interval = 100;
    int32_t stringFormat = -1;
    bool newData = false;
    bool dataReceived = false;
    int64_t lastReceive = 0;
    std::deque<uint8_t> tx;
    std::deque<uint8_t> rx;
    std::vector<ModelPoint> points;

    int32_t PortId() const
    {
        int32_t id;
        std::memcpy(&id, settings, sizeof id);
        return id;
    }
};

// What one call must make: requests in order, and the unconditional traces it must send.
struct Plan {
    std::deque<Expected> requests;
    int noSpace = 0;      // "Can't transmit - no space"
    int failedOpens = 0;  // "Failed to open serial port"
    int noMemory = 0;     // "No memory for a value report of %d points"
    int countdown = 0;    // failCountdown as the call must leave it
};

Plan plan;

void Emit(const Expected& request)
{
    if (hostConnected) plan.requests.push_back(request);
}

void ModelStatus(ModelNetwork& m, int status)
{
    Expected e;
    e.code = SD_REQ_ONLINE_STATUS;
    e.handle = m.networkHandle;
    e.status = (uint8_t)status;
    if (!(m.lastStatus != -1 && m.lastStatus == status)) {
        e.target = m.networkHandle;
        Emit(e);
        m.lastStatus = status;
    }
    if (m.statusHandle != 0 && !(m.lastTargetStatus != -1 && m.lastTargetStatus == status)) {
        e.target = m.statusHandle;
        Emit(e);
        m.lastTargetStatus = status;
    }
}

void ModelClose(ModelNetwork& m)
{
    Expected e;
    e.code = SD_REQ_PORT_CLOSE;
    e.handle = m.portHandle;
    Emit(e);
    m.portOpen = false;
    ModelStatus(m, 0);
}

void ModelPeriodic(ModelNetwork& m)
{
    Expected e;
    e.code = SD_REQ_PERIODIC;
    e.handle = m.networkHandle;
    e.value = m.interval;
    Emit(e);
}

int32_t Clamp(int32_t value, int32_t low, int32_t high)
{
    return value < low ? low : (value > high ? high : value);
}

void ModelParams(ModelNetwork& m, const NetworkDescription& d, bool* changed)
{
    int32_t entryInterval = m.interval;
    for (int32_t i = 0; i < d.paramCount; ++i) {
        const CustomParam& p = d.customParams[i];
        if (p.isSet != 1) continue;
        switch (p.paramId) {
        case 0:
            if (p.paramValue == m.packetMode) break;
            m.packetMode = p.paramValue == 0 ? 0 : 1;
            if (changed) *changed = true;
            break;
        case 1: m.idleTimeout = Clamp(p.paramValue, 0, 60000); break;
        case 2:
            m.interval = Clamp(p.paramValue, 100, 1000);
            if (m.started && m.interval != entryInterval) ModelPeriodic(m);
            break;
        case 3: m.stringFormat = Clamp(p.paramValue, 0, 1); break;
        default: break;
        }
    }
    Expected e;
    e.code = SD_REQ_PARAMS_APPLIED;
    e.handle = m.networkHandle;
    Emit(e);
}

int FindModelPoint(const ModelNetwork& m, int32_t id)
{
    for (size_t i = 0; i < m.points.size(); ++i) {
        if (m.points[i].id == id) return (int)i;
    }
    return -1;
}

void ModelAddPoint(ModelNetwork& m, const PointItem& item)
{
    int index = FindModelPoint(m, item.pointId);
    if (index < 0) {
        if (m.points.size() >= SD_MAX_POINTS) return;
        ModelPoint fresh;
        std::memset(&fresh, 0, sizeof fresh);
        m.points.push_back(fresh);
        index = (int)m.points.size() - 1;
    }
    ModelPoint& p = m.points[(size_t)index];
    p.id = item.pointId;
    p.type = item.dataType;
    p.kind = item.pointKind;
}

void ModelTransmit(ModelNetwork& m, const uint8_t* bytes, size_t length)
{
    if (length == 0) return;
    if (SD_RING_CAPACITY - m.tx.size() < length) {
        ++plan.noSpace;
        return;
    }
    m.tx.insert(m.tx.end(), bytes, bytes + length);
}

// A pair of characters as the C library's base-16 conversion reads it, low 8 bits.
uint8_t ReadPair(uint8_t first, uint8_t second)
{
    char pair[3] = {(char)first, (char)second, 0};
    return (uint8_t)std::strtol(pair, nullptr, 16);
}

void ModelWrite(ModelNetwork& m, const PointValue& record)
{
    int index = FindModelPoint(m, record.pointId);
    if (index < 0) return;
    if (record.dataType == SD_TYPE_STRING) {
        if (m.stringFormat == 0) {
            // The text ends at its first zero byte or after 128 characters; pairs of it.
            size_t length = strnlen(reinterpret_cast<const char*>(record.data), 128);
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i + 1 < length; i += 2) {
                bytes.push_back(ReadPair(record.data[i], record.data[i + 1]));
            }
            ModelTransmit(m, bytes.data(), bytes.size());
        } else {
            size_t length = strnlen(reinterpret_cast<const char*>(record.data), 256);
            ModelTransmit(m, record.data, length);
        }
        m.newData = true;
    }
    m.points[(size_t)index].value = record;
    m.points[(size_t)index].written = true;
}

// The record a string point's entry gives, taking the next chunk when it carries line data.
void ModelFill(ModelNetwork& m, const ModelPoint& p, std::vector<uint8_t>& out)
{
    PointValue record;
    if (p.written) {
        record = p.value;
    } else {
        std::memset(&record, 0, sizeof record);
    }
    if (m.dataReceived && p.kind == SD_KIND_LINE_DATA) {
        size_t n = m.rx.size() < SD_CHUNK ? m.rx.size() : SD_CHUNK;
        std::vector<uint8_t> chunk(m.rx.begin(), m.rx.begin() + (long)n);
        m.rx.erase(m.rx.begin(), m.rx.begin() + (long)n);
        if (m.stringFormat == 0) {
            static const char kDigits[] = "0123456789ABCDEF";
            std::memset(record.data, 0, sizeof record.data);
            for (size_t i = 0; i < n; ++i) {
                record.data[2 * i] = (uint8_t)kDigits[chunk[i] >> 4];
                record.data[2 * i + 1] = (uint8_t)kDigits[chunk[i] & 15];
            }
        } else if (n > 0) {
            std::memcpy(record.data, chunk.data(), n);
            record.data[n] = 0;
        }
        if (m.rx.empty()) m.dataReceived = false;
    } else {
        record.data[0] = 0;
    }
    record.pointId = p.id;
    record.valueStatus = 1;
    record.dataType = p.type;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    out.insert(out.end(), bytes, bytes + sizeof record);
}

// A report of the string points among entries; nothing when there are none, and nothing
// taken when its array cannot be had.
void ModelReport(ModelNetwork& m, const std::vector<ModelPoint>& entries)
{
    size_t strings = 0;
    for (const ModelPoint& p : entries) strings += p.type == SD_TYPE_STRING;
    if (strings == 0) return;
    if (NextAllocationFails(plan.countdown)) {
        ++plan.noMemory;
        return;
    }
    Expected e;
    e.code = SD_REQ_VALUE_REPORT;
    e.handle = m.networkHandle;
    e.value = (int32_t)strings;
    for (const ModelPoint& p : entries) {
        if (p.type == SD_TYPE_STRING) ModelFill(m, p, e.bytes);
    }
    Emit(e);
}

void ModelRead(ModelNetwork& m, const PointList& list)
{
    std::vector<ModelPoint> entries;
    for (int32_t i = 0; i < list.count; ++i) {
        const PointItem& item = list.items[i];
        int index = FindModelPoint(m, item.pointId);
        if (index >= 0) {
            entries.push_back(m.points[(size_t)index]);
        } else {
            ModelPoint temporary;
            std::memset(&temporary, 0, sizeof temporary);
            temporary.id = item.pointId;
            temporary.type = item.dataType;
            temporary.kind = item.pointKind;
            entries.push_back(temporary);
        }
    }
    ModelReport(m, entries);
}

void ModelOpen(ModelNetwork& m)
{
    uint8_t* s = m.settings;
    s[SD_OPT_RESERVED_BYTE] = 0;
    if (m.packetMode == 1) {
        s[SD_OPT_PACKET_MODE] = 1;
        const uint8_t words[6] = {0x00, 0x04, 1, 0, 1, 0};  // 1024, 1, 1, little-endian
        std::memcpy(s + SD_OPT_PACKET_SIZE, words, sizeof words);
        std::memset(s + SD_OPT_PACKET_BYTES, 0, SD_OPT_PACKET_BYTES_END - SD_OPT_PACKET_BYTES);
    } else {
        s[SD_OPT_PACKET_MODE] = 0;
    }
    int32_t framing;
    std::memcpy(&framing, s + SD_FRAMING_WORD, sizeof framing);
    s[SD_OPT_START_CHAR] = framing == 2 ? 2 : 0;
    s[SD_OPT_END_CHAR] = framing == 2 ? 3 : 0;
    Expected open;
    open.code = SD_REQ_PORT_OPEN;
    open.value = m.PortId();
    open.bytes.assign(s + 4, s + 4 + sizeof(PortOpenBlock::settings));
    Emit(open);
    int32_t result = hostConnected ? script.openResult : -1;
    if (result != 0) {
        ++plan.failedOpens;
        ModelStatus(m, 0);
        return;
    }
    m.portHandle = script.portHandle;
    m.portOpen = true;
    Expected timeout;
    timeout.code = SD_REQ_PORT_TIMEOUT;
    timeout.handle = m.portHandle;
    Emit(timeout);
    Expected flush;
    flush.code = SD_REQ_PORT_FLUSH;
    flush.handle = m.portHandle;
    Emit(flush);
    ModelStatus(m, 1);
}

void ModelSendAndReceive(ModelNetwork& m, int64_t now)
{
    if (m.newData) {
        if (!m.tx.empty()) {
            Expected send;
            send.code = SD_REQ_PORT_SEND;
            send.handle = m.portHandle;
            send.bytes.assign(m.tx.begin(), m.tx.end());
            Emit(send);
            m.tx.clear();
        }
        m.newData = false;
    }
    Expected receive;
    receive.code = SD_REQ_PORT_RECEIVE;
    receive.handle = m.portHandle;
    Emit(receive);
    int32_t received = hostConnected ? Clamp(script.reported, 0, SD_LINE_BUFFER) : 0;
    if (received == 0) return;
    uint8_t buffer[SD_LINE_BUFFER];
    FillReceiveBuffer(buffer);
    m.lastReceive = now;
    size_t room = SD_RING_CAPACITY - m.rx.size();
    size_t kept = (size_t)received < room ? (size_t)received : room;
    m.rx.insert(m.rx.end(), buffer, buffer + kept);
    m.dataReceived = true;
}

void ModelTick(ModelNetwork& m, int64_t now)
{
    if (m.PortId() > 0) {
        if (m.configChanged) {
            ModelClose(m);
            m.configChanged = false;
        } else if (m.portOpen) {
            ModelSendAndReceive(m, now);
        } else {
            ModelOpen(m);
        }
    }
    uint64_t elapsed = (uint64_t)now - (uint64_t)m.lastReceive;
    if (elapsed < (uint64_t)(int64_t)m.idleTimeout) return;
    std::vector<ModelPoint> entries;
    for (const ModelPoint& p : m.points) {
        if (p.id != 0) entries.push_back(p);
    }
    ModelReport(m, entries);
}

void ModelUpdate(ModelNetwork& m, const NetworkDescription& d)
{
    PortSettings settings;
    std::memcpy(&settings, d.portSettings, sizeof settings);
    if (settings.portId == 0 && m.PortId() != 0) ModelStatus(m, 0);
    m.networkHandle = d.networkHandle;
    bool changed = settings.portId > 0 && settings.portId != m.PortId();
    if (std::memcmp(settings.lineSettings, m.settings + 4, sizeof settings.lineSettings) != 0) {
        changed = true;
    }
    ModelParams(m, d, &changed);
    std::memcpy(m.settings, &settings, sizeof settings);
    if (changed) m.configChanged = true;
}

void ModelRemove(ModelNetwork& m)
{
    if (m.portOpen) ModelClose(m);
}

// ---- Calls from inside a request -----------------------------------------------------------

enum NestedAction {
    NESTED_REMOVE,
    NESTED_RETYPE,
    NESTED_WRITE,
    NESTED_TICK,
    NESTED_READ,
    NESTED_UPDATE,
    NESTED_NOP_21,
    NESTED_NOP_53,
    NESTED_LEVEL,
    NESTED_ACTIONS
};

// A call the host makes once, from inside the at-th request (traces counted) of the next
// command, for the network of that command.
struct NestedPlan {
    bool armed = false;
    int at = 0;
    NestedAction action = NESTED_REMOVE;
    int32_t pointId = 0;
    int32_t level = 0;
};

NestedPlan nested;
void* callNetworkWord = nullptr;  // the network word of the command being made
int32_t* levelWord = nullptr;     // as command 1 returned it
int requestsInCall = 0;
int tracesInCall = 0;
std::string lastTrace;  // the text of the last trace the host saw

// Blocks of the right size for the nested command, so that one let through would act.
int32_t CallNested(bool insideTrace)
{
    PortSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.portId = 5;
    NetworkDescription description;
    std::memset(&description, 0, sizeof description);
    description.portSettings = &settings;
    PointItem item;
    std::memset(&item, 0, sizeof item);
    item.pointId = nested.pointId;
    item.pointKind = SD_KIND_LINE_DATA;
    item.dataType = SD_TYPE_STRING;
    item.addressText = "FA";
    PointList list = {1, &item};
    PointValue value;
    std::memset(&value, 0, sizeof value);
    value.pointId = nested.pointId;
    value.dataType = SD_TYPE_STRING;
    std::memcpy(value.data, "4E", 3);
    int64_t now = 0;
    uint8_t block[sizeof(PointValue)] = {};
    std::memcpy(block, &callNetworkWord, sizeof callNetworkWord);
    void* argument = nullptr;
    uint32_t code = 0;
    int32_t size = 8;
    switch (nested.action) {
    case NESTED_REMOVE:
        code = SD_CMD_REMOVE_NETWORK;
        size = 48;
        break;
    case NESTED_RETYPE:
        code = SD_CMD_ADD_POINTS;
        argument = &list;
        break;
    case NESTED_WRITE:
        code = SD_CMD_WRITE_VALUE;
        argument = &value;
        size = sizeof value;
        break;
    case NESTED_TICK:
        code = SD_CMD_TICK;
        argument = &now;
        break;
    case NESTED_READ:
        code = SD_CMD_READ_VALUES;
        argument = &list;
        break;
    case NESTED_UPDATE:
        code = SD_CMD_UPDATE_NETWORK;
        argument = &description;
        size = 48;
        break;
    case NESTED_NOP_21:
        code = SD_CMD_NOP_21;
        size = 48;
        break;
    case NESTED_NOP_53: code = SD_CMD_NOP_53; break;
    default:
        if (levelWord != nullptr) *levelWord = nested.level;
        return SD_OK;
    }
    std::memcpy(block + sizeof(void*), &argument, sizeof argument);
    int tracesBefore = tracesInCall;
    int32_t result = SD_DriverEntryPoint(code, block, size);
    if (code == SD_CMD_NOP_21 || code == SD_CMD_NOP_53) {
        FUZZ_CHECK(result == SD_OK);
        FUZZ_CHECK(tracesInCall == tracesBefore);
    } else {
        FUZZ_CHECK(result == SD_NESTED_CALL);
        // The refusal's own trace, unless the call came from inside a trace.
        FUZZ_CHECK(tracesInCall == tracesBefore + (insideTrace ? 0 : 1));
        char refusal[80];
        std::snprintf(refusal, sizeof refusal, "Command %u refused: called from inside a request",
                      code);
        if (!insideTrace) FUZZ_CHECK(lastTrace == refusal);
    }
    return result;
}

// ---- The host ------------------------------------------------------------------------------

// A block shorter than the driver claims, or already freed, is a finding. The coverage
// build has no AddressSanitizer: there each byte is read instead.
#if defined(__has_feature) && __has_feature(address_sanitizer)
void Touch(const void* bytes, size_t n)
{
    FUZZ_CHECK(__asan_region_is_poisoned(const_cast<void*>(bytes), n) == nullptr);
}
#else
volatile uint8_t sink;

void Touch(const void* bytes, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) sink = p[i];
}
#endif

uint32_t FirstWord(const void* block)
{
    uint32_t word;
    std::memcpy(&word, block, sizeof word);
    return word;
}

int noSpaceTraces = 0, failedOpenTraces = 0, noMemoryTraces = 0;

void SeeTrace(const TraceRecord* trace)
{
    FUZZ_CHECK(std::strcmp(trace->sourceFile, SD_DRIVER_SOURCE) == 0 ||
               std::strcmp(trace->sourceFile, SD_LIB_SOURCE) == 0);
    FUZZ_CHECK(trace->message != nullptr);
    FUZZ_CHECK(trace->traceObject == hostTraceObject);
    const char* message = trace->message;
    lastTrace = message;
    if (std::strcmp(message, "Can't transmit - no space") == 0) ++noSpaceTraces;
    if (std::strcmp(message, "Failed to open serial port") == 0) ++failedOpenTraces;
    if (std::strncmp(message, "No memory for a value report", 28) == 0) ++noMemoryTraces;
}

// The request against the first one the model expects.
void CheckExpected(int32_t request, void* block)
{
    FUZZ_CHECK(!plan.requests.empty());
    Expected e = plan.requests.front();
    plan.requests.pop_front();
    FUZZ_CHECK(request == e.code);
    if (request != SD_REQ_PORT_OPEN) FUZZ_CHECK(FirstWord(block) == e.handle);
    switch (request) {
    case SD_REQ_PERIODIC:
        FUZZ_CHECK(static_cast<const PeriodicBlock*>(block)->intervalMs == e.value);
        break;
    case SD_REQ_PARAMS_APPLIED:
        FUZZ_CHECK(static_cast<const ParamsAppliedBlock*>(block)->applied == 1);
        break;
    case SD_REQ_ONLINE_STATUS: {
        const auto* status = static_cast<const OnlineStatusBlock*>(block);
        FUZZ_CHECK(status->targetHandle == e.target);
        FUZZ_CHECK(status->status == e.status);
        break;
    }
    case SD_REQ_VALUE_REPORT: {
        const auto* report = static_cast<const ValueReportBlock*>(block);
        FUZZ_CHECK(report->reserved == 0);
        FUZZ_CHECK(report->count == e.value);
        Touch(report->records, (size_t)report->count * sizeof(PointValue));
        FUZZ_CHECK(std::memcmp(report->records, e.bytes.data(), e.bytes.size()) == 0);
        break;
    }
    case SD_REQ_PORT_OPEN: {
        const auto* open = static_cast<const PortOpenBlock*>(block);
        FUZZ_CHECK(open->portHandle == 0);
        FUZZ_CHECK(open->portId == e.value);
        FUZZ_CHECK(std::memcmp(open->settings, e.bytes.data(), sizeof open->settings) == 0);
        break;
    }
    case SD_REQ_PORT_FLUSH: {
        const auto* flush = static_cast<const PortFlushBlock*>(block);
        FUZZ_CHECK(flush->firstFlag == 1 && flush->secondFlag == 1);
        break;
    }
    case SD_REQ_PORT_TIMEOUT:
        FUZZ_CHECK(static_cast<const PortTimeoutBlock*>(block)->timeout == 10);
        break;
    case SD_REQ_SET_VALUE_DONE: {
        const auto* done = static_cast<const SetValueDoneBlock*>(block);
        FUZZ_CHECK(done->pointId == e.value && done->done == 1);
        break;
    }
    case SD_REQ_PORT_SEND: {
        const auto* send = static_cast<const SendBlock*>(block);
        FUZZ_CHECK(send->reserved == 0);
        FUZZ_CHECK(send->length == (int32_t)e.bytes.size());
        Touch(send->data, (size_t)send->length);
        FUZZ_CHECK(std::memcmp(send->data, e.bytes.data(), e.bytes.size()) == 0);
        break;
    }
    case SD_REQ_PORT_RECEIVE: {
        const auto* receive = static_cast<const ReceiveBlock*>(block);
        FUZZ_CHECK(receive->capacity == SD_LINE_BUFFER);
        FUZZ_CHECK(receive->received == 0);
        Touch(receive->buffer, SD_LINE_BUFFER);  // the whole capacity is writable
        break;
    }
    default: break;
    }
}

// The answers the host gives.
int32_t Answer(int32_t request, void* block)
{
    switch (request) {
    case SD_REQ_PORT_OPEN:
        if (script.openResult == 0)
            static_cast<PortOpenBlock*>(block)->portHandle = script.portHandle;
        return script.openResult;
    case SD_REQ_PORT_RECEIVE: {
        auto* receive = static_cast<ReceiveBlock*>(block);
        FillReceiveBuffer(receive->buffer);
        receive->received = script.reported;
        return 0;
    }
    default: return 0;
    }
}

int32_t HostCallback(int32_t request, void* block, int32_t size)
{
    FUZZ_CHECK(block != nullptr);
    FUZZ_CHECK(size == SD_RequestBlockSize(request));
    Touch(block, (size_t)size);
    ++requestsInCall;
    bool trace = request == SD_REQ_TRACE;
    if (trace) {
        ++tracesInCall;
        SeeTrace(static_cast<const TraceRecord*>(block));
    } else {
        CheckExpected(request, block);
    }
    int32_t result = Answer(request, block);
    if (nested.armed && requestsInCall >= nested.at) {
        nested.armed = false;
        CallNested(trace);
    }
    return result;
}

// ---- The session ---------------------------------------------------------------------------

struct Session {
    std::vector<SerialNetwork*> live;
    std::vector<SerialNetwork*> removed;  // addresses freed by command 12: stale words
    std::map<const void*, ModelNetwork> models;
    int32_t* levelAddress = nullptr;
    uint64_t clock = 0;             // wraps like the host's counter would, never overflows
    std::deque<std::string> texts;  // address texts alive during one call; never move
    bool swept = false;
    NestedPlan pendingNested;  // armed for the next call
};

bool IsLive(const Session& session, const void* network)
{
    for (SerialNetwork* known : session.live) {
        if (known == network) return true;
    }
    return false;
}

ModelNetwork* ModelOf(Session& session, const void* network)
{
    if (!IsLive(session, network)) return nullptr;
    return &session.models[network];
}

void* PickNetwork(Session& session, Input& in)
{
    uint8_t selector = in.Byte();
    if (selector < 200 && !session.live.empty())
        return session.live[selector % session.live.size()];
    switch (selector % 4) {
    case 0: return nullptr;
    case 1:
        if (!session.removed.empty()) return session.removed[selector % session.removed.size()];
        return nullptr;
    case 2: return reinterpret_cast<void*>((uintptr_t)in.Word());
    default: return &session;  // host memory that is no record
    }
}

// Before a call: the plan starts empty, and the nested call waiting for it is armed.
void BeginCall(Session& session, void* network)
{
    plan = Plan();
    plan.countdown = failCountdown;
    nested = session.pendingNested;
    session.pendingNested.armed = false;
    callNetworkWord = network;
    requestsInCall = tracesInCall = 0;
    noSpaceTraces = failedOpenTraces = noMemoryTraces = 0;
}

// After a call: every request the model expected came, and the unconditional traces too.
void EndCall()
{
    nested.armed = false;
    FUZZ_CHECK(plan.requests.empty());
    FUZZ_CHECK(failCountdown == plan.countdown);
    if (!hostConnected) return;
    FUZZ_CHECK(noSpaceTraces == plan.noSpace);
    FUZZ_CHECK(failedOpenTraces == plan.failedOpens);
    FUZZ_CHECK(noMemoryTraces == plan.noMemory);
}

// Report arrays live only within their call: what is left are the network records.
void CheckAllocations(const Session& session)
{
    FUZZ_CHECK(liveAllocations.size() == session.live.size());
    for (const SerialNetwork* network : session.live) {
        FUZZ_CHECK(liveAllocations.count(const_cast<SerialNetwork*>(network)) == 1);
    }
}

// A command for a network word: the model acts first when the word names a live network,
// then the driver, whose result must be 0 for a live network and -2 for any other word.
template <typename ModelStep>
int32_t CallNetwork(Session& session, uint32_t command, void* network, void* block, int32_t size,
                    ModelStep step)
{
    BeginCall(session, network);
    ModelNetwork* model = ModelOf(session, network);
    if (model != nullptr) step(*model);
    int32_t result = SD_DriverEntryPoint(command, block, size);
    EndCall();
    FUZZ_CHECK(result == (model != nullptr ? SD_OK : SD_UNKNOWN_NETWORK));
    return result;
}

template <typename ModelStep>
int32_t CallWithBlock(Session& session, uint32_t command, void* network, void* argument,
                      int32_t size, ModelStep step)
{
    Block block((size_t)size);
    block.as<CommandBlock>()->network = network;
    block.as<CommandBlock>()->argument = argument;
    return CallNetwork(session, command, network, block.data(), block.size(), step);
}

// ---- Building host records -----------------------------------------------------------------

const char* AddressText(Session& session, Input& in)
{
    switch (in.Byte() % 6) {
    case 0: return "FA";
    case 1: return "";
    case 2: return "%s%n%d%x%%";  // a text that only ever goes in as an argument
    case 3: session.texts.push_back(std::string(700, 'A')); break;  // longer than a trace
    default: {
        std::string text(in.Byte() % 40, ' ');
        for (char& c : text) c = (char)(in.Byte() | 1);  // no zero byte inside
        session.texts.push_back(text);
        break;
    }
    }
    return session.texts.back().c_str();
}

struct DescriptionBlocks {
    Block description{sizeof(NetworkDescription)};
    Block settings{sizeof(PortSettings)};
    std::unique_ptr<Block> params;
};

void BuildDescription(Input& in, DescriptionBlocks& blocks)
{
    auto* settings = blocks.settings.as<PortSettings>();
    uint8_t portChoice = in.Byte();
    static const int32_t kPorts[] = {1, 2, 3, 0, -1};
    settings->portId = portChoice < 250 ? kPorts[portChoice % 5] : in.Int();
    uint8_t lineChoice = in.Byte();
    if (lineChoice % 4 == 3) {
        in.Fill(reinterpret_cast<uint8_t*>(settings->lineSettings), sizeof settings->lineSettings);
    } else {
        const uint32_t base[8] = {9600, 8, 0, 1,
                                  0,    0, 0, (uint32_t)(lineChoice % 4)};  // framing 0..2
        std::memcpy(settings->lineSettings, base, sizeof base);
    }
    if (in.Byte() % 2) in.Fill(settings->portOptions, sizeof settings->portOptions);

    int count = in.Byte() % 9;
    blocks.params.reset(new Block((size_t)count * sizeof(CustomParam)));
    auto* params = blocks.params->as<CustomParam>();
    for (int i = 0; i < count; ++i) {
        uint8_t id = in.Byte();
        params[i].paramId = id < 240 ? id % 6 - 1 : in.Int();  // -1 .. 4, or any
        uint8_t set = in.Byte();
        params[i].isSet = set < 200 ? 1 : (set < 220 ? 0 : (set < 240 ? 2 : -1));
        params[i].paramValue = PickInt(in);
        params[i].reserved = (int32_t)in.Word();
    }
    auto* description = blocks.description.as<NetworkDescription>();
    description->networkHandle = in.Word();
    description->paramCount = count;
    description->customParams = count ? params : nullptr;
    if (count == 0 && in.Byte() % 4 == 0) description->paramCount = -(in.Byte() + 1);
    description->portSettings = settings;
}

void FillPointItem(Session& session, Input& in, PointItem* item)
{
    uint8_t id = in.Byte();
    item->pointId = id < 240 ? id % 17 - 1 : in.Int();  // -1 .. 15, or any
    uint8_t kind = in.Byte();
    item->pointKind = kind < 160 ? SD_KIND_LINE_DATA : PickInt(in);
    uint8_t type = in.Byte();
    item->dataType = type < 240 ? type % 3 + 1 : PickInt(in);
    item->addressText = AddressText(session, in);
}

// Items at exactly count * 48 bytes; the declared count may also be 0 or negative.
struct PointItems {
    std::unique_ptr<Block> items;
    int32_t declared = 0;
};

void BuildPointItems(Session& session, Input& in, PointItems& out)
{
    uint8_t choice = in.Byte();
    int count = choice % 12;
    // Enough new points to fill the table, once per input: every lookup scans the table,
    // so more would only slow the fuzzer down.
    bool sweep = choice >= 250 && !session.swept;
    session.swept = session.swept || sweep;
    if (sweep) count = 1000 + in.Byte();
    out.items.reset(new Block((size_t)count * sizeof(PointItem)));
    auto* items = out.items->as<PointItem>();
    int32_t base = in.Int();
    for (int i = 0; i < count; ++i) {
        if (sweep) {
            items[i].pointId = (int32_t)((uint32_t)base + (uint32_t)i);
            items[i].pointKind = SD_KIND_LINE_DATA;
            items[i].dataType = SD_TYPE_STRING;
            items[i].addressText = "FA";
        } else {
            FillPointItem(session, in, &items[i]);
        }
    }
    out.declared = count;
    if (count == 0 && in.Byte() % 2) out.declared = -(int32_t)in.Byte() - 1;
}

void FillPointValue(Input& in, PointValue* value)
{
    uint8_t id = in.Byte();
    value->pointId = id < 240 ? id % 17 - 1 : in.Int();
    value->valueStatus = (int32_t)in.Word();
    uint8_t type = in.Byte();
    value->dataType = type < 230 ? type % 3 + 1 : PickInt(in);
    value->reserved = (int32_t)in.Word();
    uint8_t* data = value->data;
    uint8_t form = in.Byte();
    size_t length = in.Byte() + (form & 0x80 ? 1 : 0);  // 0 .. 256: 256 leaves no zero byte
    switch (form % 5) {
    case 0: {  // hex digits, odd lengths included
        static const char kHex[] = "0123456789abcdefABCDEF";
        for (size_t i = 0; i < length; ++i) data[i] = (uint8_t)kHex[in.Byte() % (sizeof kHex - 1)];
        break;
    }
    case 1: {  // hex digits mixed with what is not one: signs, spaces, letters, controls
        static const char kMixed[] = "0123456789abcdefABCDEF+- \tgGzZ\x01\x7f\xff";
        for (size_t i = 0; i < length; ++i)
            data[i] = (uint8_t)kMixed[in.Byte() % (sizeof kMixed - 1)];
        break;
    }
    case 2:  // any bytes
        in.Fill(data, length);
        break;
    case 3: {  // an integer or a double, any bit pattern
        int64_t bits = in.Long();
        std::memcpy(data, &bits, sizeof bits);
        length = 8;
        break;
    }
    default:  // the whole field from the input, zero bytes wherever they fall
        in.Fill(data, sizeof value->data);
        return;
    }
    if (length < sizeof value->data) {
        data[length] = 0;
        // Whatever lies behind the terminator belongs to the host and passes through.
        in.Fill(data + length + 1, (sizeof value->data - length - 1) % 17);
    }
}

// ---- Commands ------------------------------------------------------------------------------

void Initialise(Session& session, Input& in)
{
    Block block(sizeof(InitBlock));
    auto* init = block.as<InitBlock>();
    init->hostCallback = in.Byte() == 0xFF ? nullptr : &HostCallback;
    uint8_t level = in.Byte();
    init->logLevel = level < 240 ? level % 6 - 1 : in.Int();
    init->traceObject = in.Word();
    BeginCall(session, nullptr);
    hostConnected = init->hostCallback != nullptr;
    hostTraceObject = init->traceObject;
    int32_t result = SD_DriverEntryPoint(SD_CMD_INITIALISE, block.data(), block.size());
    EndCall();
    FUZZ_CHECK(result == SD_OK);
    FUZZ_CHECK(init->logLevelAddress == &sd_logLevel);
    session.levelAddress = init->logLevelAddress;
    levelWord = session.levelAddress;
}

void AddNetwork(Session& session, Input& in)
{
    DescriptionBlocks blocks;
    BuildDescription(in, blocks);
    Block block(48);
    block.as<CommandBlock>()->network = in.Byte() % 2 ? &session : nullptr;  // out only
    block.as<CommandBlock>()->argument = blocks.description.data();
    BeginCall(session, nullptr);
    const auto* description = blocks.description.as<NetworkDescription>();
    ModelNetwork model;
    bool fails = NextAllocationFails(plan.countdown);
    if (!fails) {
        model.networkHandle = description->networkHandle;
        std::memcpy(model.settings, description->portSettings, sizeof model.settings);
        ModelParams(model, *description, nullptr);
    }
    int32_t result = SD_DriverEntryPoint(SD_CMD_ADD_NETWORK, block.data(), block.size());
    auto* network = static_cast<SerialNetwork*>(block.as<CommandBlock>()->network);
    EndCall();
    if (fails) {
        FUZZ_CHECK(result == SD_NO_MEMORY);
        FUZZ_CHECK(network == nullptr);
        return;
    }
    FUZZ_CHECK(result == SD_OK);
    FUZZ_CHECK(network != nullptr && !IsLive(session, network));
    session.live.push_back(network);
    session.models[network] = model;
    for (size_t i = 0; i < session.removed.size(); ++i) {
        if (session.removed[i] == network) {
            session.removed.erase(session.removed.begin() + (long)i);
            break;
        }
    }
}

void UpdateNetwork(Session& session, Input& in)
{
    void* network = PickNetwork(session, in);
    DescriptionBlocks blocks;
    BuildDescription(in, blocks);
    const auto* description = blocks.description.as<NetworkDescription>();
    CallWithBlock(session, SD_CMD_UPDATE_NETWORK, network, blocks.description.data(), 48,
                  [&](ModelNetwork& m) { ModelUpdate(m, *description); });
}

void RemoveNetwork(Session& session, Input& in)
{
    void* network = PickNetwork(session, in);
    Block block(48);
    block.as<CommandBlock>()->network = network;
    BeginCall(session, network);
    ModelNetwork* model = ModelOf(session, network);
    if (model != nullptr) ModelRemove(*model);
    int32_t result = SD_DriverEntryPoint(SD_CMD_REMOVE_NETWORK, block.data(), block.size());
    EndCall();
    if (network == nullptr || model != nullptr) {
        FUZZ_CHECK(result == SD_OK);
        FUZZ_CHECK(block.as<CommandBlock>()->network == nullptr);
    } else {
        FUZZ_CHECK(result == SD_UNKNOWN_NETWORK);
    }
    if (model == nullptr) return;
    session.models.erase(network);
    for (size_t i = 0; i < session.live.size(); ++i) {
        if (session.live[i] == network) {
            session.live.erase(session.live.begin() + (long)i);
            if (session.removed.size() < 16) session.removed.push_back((SerialNetwork*)network);
            break;
        }
    }
}

void StatusTarget(Session& session, Input& in)
{
    void* network = PickNetwork(session, in);
    Block record(4);
    uint32_t handle = in.Byte() % 3 == 0 ? 0 : in.Word();
    std::memcpy(record.data(), &handle, sizeof handle);
    CallWithBlock(session, SD_CMD_STATUS_TARGET, network, record.data(), 48,
                  [&](ModelNetwork& m) { m.statusHandle = handle; });
}

void Tick(Session& session, Input& in)
{
    void* network = PickNetwork(session, in);
    uint8_t open = in.Byte();
    script.openResult = open < 200 ? 0 : (open < 230 ? -1 : in.Int() | 1);
    script.portHandle = in.Word();
    uint8_t mode = in.Byte();
    int32_t reported;
    switch (mode % 10) {
    case 0: reported = 0; break;
    case 1: reported = -(int32_t)(in.Byte() + 1); break;
    case 2: reported = 1024; break;
    case 3: reported = 1025 + in.Byte(); break;
    case 4: reported = in.Byte() % 2 ? INT_MAX : INT_MIN; break;
    case 5: reported = (int32_t)(in.Word() % 1024) + 1; break;
    case 6: reported = 1023; break;
    default: reported = in.Byte() % 16 + 1; break;
    }
    script.reported = reported;
    // The host fills at most its capacity, and sometimes fewer bytes than it reports.
    size_t filled = reported <= 0 ? 0 : (reported > 1024 ? 1024 : (size_t)reported);
    if (mode >= 200) filled = filled / 2;
    script.bytes.resize(filled);
    in.Fill(script.bytes.data(), filled);

    uint8_t step = in.Byte();
    switch (step % 8) {
    case 0: session.clock += step; break;
    case 1: session.clock += 100u * (step % 5); break;
    case 2: session.clock -= step; break;  // backwards
    case 3: session.clock = (uint64_t)in.Long(); break;
    case 4: session.clock = step % 2 ? (uint64_t)INT64_MAX : (uint64_t)INT64_MIN; break;
    case 5: session.clock += 60000; break;
    default: session.clock += 100; break;
    }
    int64_t now = (int64_t)session.clock;
    Block time(sizeof now);
    std::memcpy(time.data(), &now, sizeof now);
    CallWithBlock(session, SD_CMD_TICK, network, time.data(), 8,
                  [&](ModelNetwork& m) { ModelTick(m, now); });
}

// Commands 50 and 54 take the same PointList.
void SendPointList(Session& session, Input& in, uint32_t command)
{
    void* network = PickNetwork(session, in);
    PointItems items;
    BuildPointItems(session, in, items);
    Block list(sizeof(PointList));
    list.as<PointList>()->count = items.declared;
    list.as<PointList>()->items = items.items->as<PointItem>();
    const PointList& points = *list.as<PointList>();
    CallWithBlock(session, command, network, list.data(), 8, [&](ModelNetwork& m) {
        if (command == SD_CMD_READ_VALUES) return ModelRead(m, points);
        for (int32_t i = 0; i < points.count; ++i) ModelAddPoint(m, points.items[i]);
    });
}

void AddPoints(Session& session, Input& in)
{
    SendPointList(session, in, SD_CMD_ADD_POINTS);
}

void RemovePoints(Session& session, Input& in)
{
    void* network = PickNetwork(session, in);
    int count = in.Byte() % 8;
    Block ids((size_t)count * sizeof(int32_t));
    for (int i = 0; i < count; ++i) {
        uint8_t id = in.Byte();
        int32_t value = id < 240 ? id % 17 - 1 : in.Int();
        std::memcpy(ids.data() + i * 4, &value, sizeof value);
    }
    Block list(sizeof(PointIdList));
    list.as<PointIdList>()->count = count ? count : -(int32_t)(in.Byte() % 3);
    list.as<PointIdList>()->ids = ids.as<int32_t>();
    CallWithBlock(session, SD_CMD_REMOVE_POINTS, network, list.data(), 8, [&](ModelNetwork& m) {
        for (int i = 0; i < count; ++i) {
            int32_t id;
            std::memcpy(&id, ids.data() + i * 4, sizeof id);
            int index = FindModelPoint(m, id);
            if (index >= 0) m.points[(size_t)index].id = 0;
        }
    });
}

void WriteValue(Session& session, Input& in)
{
    void* network = PickNetwork(session, in);
    Block record(sizeof(PointValue));
    FillPointValue(in, record.as<PointValue>());
    // Command 52's size is that of the value record, not of the command block.
    Block block(sizeof(PointValue));
    block.as<CommandBlock>()->network = network;
    block.as<CommandBlock>()->argument = record.data();
    in.Fill(block.data() + sizeof(CommandBlock), in.Byte() % 8);  // bytes the driver ignores
    const PointValue& value = *record.as<PointValue>();
    CallNetwork(session, SD_CMD_WRITE_VALUE, network, block.data(), block.size(),
                [&](ModelNetwork& m) { ModelWrite(m, value); });
}

void ReadValues(Session& session, Input& in)
{
    SendPointList(session, in, SD_CMD_READ_VALUES);
}

void SetValues(Session& session, Input& in)
{
    void* network = PickNetwork(session, in);
    int count = in.Byte() % 6;
    Block items((size_t)count * sizeof(SetValueItem));
    auto* item = items.as<SetValueItem>();
    for (int i = 0; i < count; ++i) {
        FillPointItem(session, in, &item[i].item);
        FillPointValue(in, &item[i].value);
        if (in.Byte() % 2) item[i].value.pointId = item[i].item.pointId;
    }
    Block list(sizeof(SetValueList));
    list.as<SetValueList>()->count = count ? count : -(int32_t)(in.Byte() % 3);
    list.as<SetValueList>()->items = item;
    CallWithBlock(session, SD_CMD_SET_VALUES, network, list.data(), 8, [&](ModelNetwork& m) {
        for (int i = 0; i < count; ++i) ModelAddPoint(m, item[i].item);
        for (int i = 0; i < count; ++i) {
            ModelWrite(m, item[i].value);
            Expected done;
            done.code = SD_REQ_SET_VALUE_DONE;
            done.handle = m.networkHandle;
            done.value = item[i].item.pointId;
            Emit(done);
        }
    });
}

// Commands 60 and 61 examine no size: the block holds at least the network word.
void ChangeSet(Session& session, Input& in, uint32_t command)
{
    void* network = PickNetwork(session, in);
    int32_t declared = PickInt(in);
    size_t allocated = declared >= 4 && declared <= 64 ? (size_t)declared : 4;
    Block block(allocated);
    std::memcpy(block.data(), &network, sizeof network);
    if (command == SD_CMD_CHANGE_SET_COMMIT) {
        CallNetwork(session, command, network, block.data(), declared, [&](ModelNetwork& m) {
            if (m.started) return;
            m.started = true;
            ModelPeriodic(m);
        });
        return;
    }
    BeginCall(session, network);
    FUZZ_CHECK(SD_DriverEntryPoint(command, block.data(), declared) == SD_OK);
    EndCall();
}

bool IsKnownCommand(uint32_t code)
{
    switch (code) {
    case 1:
    case 10:
    case 11:
    case 12:
    case 20:
    case 21:
    case 22:
    case 40:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
    case 55:
    case 60:
    case 61: return true;
    default: return false;
    }
}

int32_t SizeOf(uint32_t code)
{
    switch (code) {
    case 1: return 20;
    case 10:
    case 11:
    case 12:
    case 20:
    case 21:
    case 22: return 48;
    case 52: return 272;
    default: return 8;
    }
}

// Any code with any size. What the driver must take apart gets a proper block through the
// other commands; here only the blocks that it must refuse or leave unread.
void RawCommand(Session& session, Input& in)
{
    uint8_t choice = in.Byte();
    uint32_t code = choice < 200 ? choice % 70 : in.Word();
    int32_t size = PickInt(in);
    if (code == 60 || code == 61) return ChangeSet(session, in, code);
    bool accepted = IsKnownCommand(code) && size == SizeOf(code);
    bool unread = code == 21 || code == 22 || code == 53;
    if (accepted && !unread) return;
    size_t allocated = size > 0 ? (size <= 4096 ? (size_t)size : 4096) : 0;
    Block block(allocated);
    in.Fill(block.data(), allocated);
    std::vector<uint8_t> before(block.data(), block.data() + allocated);
    BeginCall(session, nullptr);
    int32_t result = SD_DriverEntryPoint(code, block.data(), size);
    EndCall();
    if (!IsKnownCommand(code)) {
        FUZZ_CHECK(result == SD_BAD_COMMAND);
    } else if (!accepted) {
        FUZZ_CHECK(result == SD_BAD_SIZE);
    } else {
        FUZZ_CHECK(result == SD_OK);
    }
    FUZZ_CHECK(allocated == 0 || std::memcmp(before.data(), block.data(), allocated) == 0);
}

void SetLevel(Session& session, Input& in)
{
    if (session.levelAddress == nullptr) return;
    uint8_t level = in.Byte();
    *session.levelAddress = level < 240 ? level % 6 - 1 : in.Int();
}

// A call for the next command to make from inside one of its requests.
void ArmNested(Session& session, Input& in)
{
    NestedPlan& next = session.pendingNested;
    next.armed = true;
    next.at = in.Byte() % 24 + 1;
    next.action = (NestedAction)(in.Byte() % NESTED_ACTIONS);
    next.pointId = in.Byte() % 17 - 1;
    next.level = in.Byte() % 6 - 1;
}

void RemoveAll(Session& session)
{
    failCountdown = 0;
    while (!session.live.empty()) {
        Block block(48);
        block.as<CommandBlock>()->network = session.live.back();
        BeginCall(session, session.live.back());
        ModelRemove(session.models[session.live.back()]);
        FUZZ_CHECK(SD_DriverEntryPoint(SD_CMD_REMOVE_NETWORK, block.data(), block.size()) == SD_OK);
        EndCall();
        session.models.erase(session.live.back());
        session.live.pop_back();
    }
    FUZZ_CHECK(liveAllocations.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    serialAllocate = FuzzAllocate;
    serialRelease = FuzzRelease;
    failCountdown = 0;
    Input in(data, size);
    Session session;
    Initialise(session, in);
    while (!in.Done()) {
        session.texts.clear();
        uint8_t op = in.Byte();
        switch (op % 16) {
        case 0: Initialise(session, in); break;
        case 1: AddNetwork(session, in); break;
        case 2: UpdateNetwork(session, in); break;
        case 3: RemoveNetwork(session, in); break;
        case 4: StatusTarget(session, in); break;
        case 5:
        case 6: Tick(session, in); break;
        case 7: AddPoints(session, in); break;
        case 8: RemovePoints(session, in); break;
        case 9: WriteValue(session, in); break;
        case 10: ReadValues(session, in); break;
        case 11: SetValues(session, in); break;
        case 12:
            ChangeSet(session, in, op & 0x80 ? SD_CMD_CHANGE_SET_START : SD_CMD_CHANGE_SET_COMMIT);
            break;
        case 13: RawCommand(session, in); break;
        case 14: SetLevel(session, in); break;
        default:
            if (op & 0x80) {
                ArmNested(session, in);
            } else {
                failCountdown = in.Byte() % 4 + 1;
            }
            break;
        }
        CheckAllocations(session);
    }
    // Every record goes, so LeakSanitizer judges the driver and not the script.
    if (!hostConnected) Initialise(session, in);
    RemoveAll(session);
    return 0;
}
