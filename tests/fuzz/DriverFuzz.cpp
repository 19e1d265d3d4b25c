// libFuzzer target: each input is a script of host commands played against a lean fake
// host, with every block allocated at exactly the size the command declares.
//
// The host keeps the guarantees the driver is entitled to (valid addresses inside
// descriptions and lists, list counts that match the items given, a block of at least the
// network word for commands 60 and 61); everything else comes from the input: command
// codes and sizes, network words (live, 0, stale, garbage), any parameter ids and values,
// any point values, tick times in any order, failing opens, receives of any length and
// bytes, level changes between calls and allocations that fail.
//
// Beyond the sanitizers the target checks, after every call, what must always hold: the
// result codes, the request blocks the host sees, the record's own invariants, and that no
// allocation of the driver outlives its call except the network records.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "SerialDriver.h"
#include "SerialDriverInternal.h"

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__,   \
                         __LINE__);                                                    \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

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
    static const int32_t kEdges[] = {0,    1,    -1,    2,     3,    4,      39,      40,
                                     41,   99,   100,   101,   127,  128,    255,     256,
                                     999,  1000, 1001,  1023,  1024, 1025,   59999,   60000,
                                     60001, -2,  -100,  INT_MIN, INT_MAX, 0x7FFF, 0x10000,
                                     8,     20,  48,    272};  // the command block sizes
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

// ---- The host ------------------------------------------------------------------------------

// The live network of the command being made, if it names one; its reports are checked
// against its table.
const SerialNetwork* callNetwork = nullptr;

// What the host does at the requests of the tick being made.
struct TickScript {
    int32_t openResult = 0;
    uint32_t portHandle = 7;
    int32_t reported = 0;               // the length written at offset 12 of the receive
    std::vector<uint8_t> bytes;         // placed at the start of rxBuffer, at most 1024
};

TickScript script;
uint32_t hostTraceObject = 0;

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

int32_t HostCallback(int32_t request, void* block, int32_t size)
{
    FUZZ_CHECK(block != nullptr);
    FUZZ_CHECK(size == SD_RequestBlockSize(request));
    Touch(block, (size_t)size);
    switch (request) {
    case SD_REQ_TRACE: {
        const auto* trace = static_cast<const TraceRecord*>(block);
        FUZZ_CHECK(std::strcmp(trace->sourceFile, SD_DRIVER_SOURCE) == 0 ||
                   std::strcmp(trace->sourceFile, SD_LIB_SOURCE) == 0);
        FUZZ_CHECK(trace->message != nullptr);
        FUZZ_CHECK(strnlen(trace->message, SD_TRACE_BUFFER) < SD_TRACE_BUFFER);
        FUZZ_CHECK(trace->traceObject == hostTraceObject);
        return 0;
    }
    case SD_REQ_PERIODIC: {
        const auto* periodic = static_cast<const PeriodicBlock*>(block);
        FUZZ_CHECK(periodic->intervalMs >= 100 && periodic->intervalMs <= 1000);
        return 0;
    }
    case SD_REQ_ONLINE_STATUS:
        FUZZ_CHECK(static_cast<const OnlineStatusBlock*>(block)->status <= 1);
        return 0;
    case SD_REQ_VALUE_REPORT: {
        const auto* report = static_cast<const ValueReportBlock*>(block);
        FUZZ_CHECK(report->reserved == 0);
        FUZZ_CHECK(report->count >= 1 && report->count <= SD_MAX_POINTS + 1100);
        FUZZ_CHECK(report->records != nullptr);
        Touch(report->records, (size_t)report->count * sizeof(PointValue));
        for (int32_t i = 0; i < report->count; ++i) {
            const PointValue& record = report->records[i];
            FUZZ_CHECK(record.valueStatus == 1);
            FUZZ_CHECK(record.dataType == SD_TYPE_STRING);
            FUZZ_CHECK(std::memchr(record.data, 0, sizeof record.data) != nullptr);
            if (callNetwork == nullptr) continue;
            // The word the driver passes through: the stored value's, or 0 for a point
            // the table does not hold (or one never written).
            int index = FindPointInList(callNetwork, record.pointId);
            int32_t reserved = index >= 0 ? callNetwork->values[index].reserved : 0;
            FUZZ_CHECK(record.reserved == reserved);
        }
        return 0;
    }
    case SD_REQ_SET_VALUE_DONE:
        FUZZ_CHECK(static_cast<const SetValueDoneBlock*>(block)->done == 1);
        return 0;
    case SD_REQ_PORT_OPEN: {
        auto* open = static_cast<PortOpenBlock*>(block);
        FUZZ_CHECK(open->portHandle == 0);
        FUZZ_CHECK(open->portId > 0);
        if (script.openResult == 0) open->portHandle = script.portHandle;
        return script.openResult;
    }
    case SD_REQ_PORT_SEND: {
        const auto* send = static_cast<const SendBlock*>(block);
        FUZZ_CHECK(send->length >= 1 && send->length <= SD_RING_CAPACITY);
        FUZZ_CHECK(send->reserved == 0);
        Touch(send->data, (size_t)send->length);
        return 0;
    }
    case SD_REQ_PORT_RECEIVE: {
        auto* receive = static_cast<ReceiveBlock*>(block);
        FUZZ_CHECK(receive->capacity == SD_LINE_BUFFER);
        FUZZ_CHECK(receive->received == 0);
        size_t n = script.bytes.size() < SD_LINE_BUFFER ? script.bytes.size() : SD_LINE_BUFFER;
        std::memset(receive->buffer, 0xEE, SD_LINE_BUFFER);  // the whole capacity is writable
        if (n) std::memcpy(receive->buffer, script.bytes.data(), n);
        receive->received = script.reported;
        return 0;
    }
    case SD_REQ_PARAMS_APPLIED:
        FUZZ_CHECK(static_cast<const ParamsAppliedBlock*>(block)->applied == 1);
        return 0;
    default: return 0;
    }
}

// ---- The session ---------------------------------------------------------------------------

struct Session {
    std::vector<SerialNetwork*> live;
    std::vector<SerialNetwork*> removed;  // addresses freed by command 12: stale words
    int32_t* levelAddress = nullptr;
    uint64_t clock = 0;  // wraps like the host's counter would, never overflows
    std::deque<std::string> texts;  // address texts alive during one call; never move
    bool swept = false;
};

bool IsLive(const Session& session, const void* network)
{
    for (SerialNetwork* known : session.live) {
        if (known == network) return true;
    }
    return false;
}

void* PickNetwork(Session& session, Input& in)
{
    uint8_t selector = in.Byte();
    if (selector < 200 && !session.live.empty()) return session.live[selector % session.live.size()];
    switch (selector % 4) {
    case 0: return nullptr;
    case 1:
        if (!session.removed.empty()) return session.removed[selector % session.removed.size()];
        return nullptr;
    case 2: return reinterpret_cast<void*>((uintptr_t)in.Word());
    default: return &session;  // host memory that is no record
    }
}

void CheckRing(const ByteRing& ring)
{
    FUZZ_CHECK(ring.lastPtr == ring.storage + SD_RING_CAPACITY);
    FUZZ_CHECK(ring.readPtr >= ring.storage && ring.readPtr <= ring.lastPtr);
    FUZZ_CHECK(ring.writePtr >= ring.storage && ring.writePtr <= ring.lastPtr);
    FUZZ_CHECK(GetRingCount(&ring) >= 0 && GetRingCount(&ring) <= SD_RING_CAPACITY);
}

// What holds between any two calls, for every live record.
void CheckInvariants(const Session& session)
{
    for (const SerialNetwork* network : session.live) {
        FUZZ_CHECK(network->pointCount >= 0 && network->pointCount <= SD_MAX_POINTS);
        CheckRing(network->rxRing);
        CheckRing(network->txRing);
        FUZZ_CHECK(network->txRing.readPtr == network->txRing.storage);
        // Bytes wait in the receive ring only while the flag says so, or a read would
        // report whatever the stored value holds instead of them.
        FUZZ_CHECK(IsRingEmpty(&network->rxRing) || network->dataReceived == 1);
        FUZZ_CHECK(network->packetMode <= 1);
        FUZZ_CHECK(network->idleTimeout >= 0 && network->idleTimeout <= 60000);
        FUZZ_CHECK(network->periodicInterval >= 100 && network->periodicInterval <= 1000);
        FUZZ_CHECK(network->stringFormat >= -1 && network->stringFormat <= 1);
        FUZZ_CHECK(network->lastNetworkStatus >= -1 && network->lastNetworkStatus <= 1);
        FUZZ_CHECK(network->lastStatusHandleStatus >= -1 && network->lastStatusHandleStatus <= 1);
        FUZZ_CHECK(network->portOpen <= 1 && network->portConfigChanged <= 1);
        FUZZ_CHECK(network->newDataToSend <= 1 && network->dataReceived <= 1);
        FUZZ_CHECK(network->periodicStarted <= 1);
    }
    // Report arrays live only within their call: what is left are the network records.
    FUZZ_CHECK(liveAllocations.size() == session.live.size());
    for (const SerialNetwork* network : session.live) {
        FUZZ_CHECK(liveAllocations.count(const_cast<SerialNetwork*>(network)) == 1);
    }
}

// The result a command with a valid block must give for its network word.
void CheckNetworkResult(const Session& session, const void* network, int32_t result)
{
    if (IsLive(session, network)) {
        FUZZ_CHECK(result == SD_OK);
    } else {
        FUZZ_CHECK(result == SD_UNKNOWN_NETWORK);
    }
}

int32_t CallNetwork(Session& session, uint32_t command, void* network, void* argument,
                    int32_t size)
{
    Block block((size_t)size);
    block.as<CommandBlock>()->network = network;
    block.as<CommandBlock>()->argument = argument;
    callNetwork = IsLive(session, network) ? static_cast<const SerialNetwork*>(network) : nullptr;
    int32_t result = SD_DriverEntryPoint(command, block.data(), block.size());
    callNetwork = nullptr;
    CheckNetworkResult(session, network, result);
    return result;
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
        const uint32_t base[8] = {9600, 8, 0, 1, 0, 0, 0, (uint32_t)(lineChoice % 4)};  // framing 0..2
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
        for (size_t i = 0; i < length; ++i) data[i] = (uint8_t)kMixed[in.Byte() % (sizeof kMixed - 1)];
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
    hostTraceObject = init->traceObject;
    FUZZ_CHECK(SD_DriverEntryPoint(SD_CMD_INITIALISE, block.data(), block.size()) == SD_OK);
    FUZZ_CHECK(init->logLevelAddress == &sd_logLevel);
    session.levelAddress = init->logLevelAddress;
}

void AddNetwork(Session& session, Input& in)
{
    DescriptionBlocks blocks;
    BuildDescription(in, blocks);
    Block block(48);
    block.as<CommandBlock>()->network = in.Byte() % 2 ? &session : nullptr;  // out only
    block.as<CommandBlock>()->argument = blocks.description.data();
    size_t before = liveAllocations.size();
    int32_t result = SD_DriverEntryPoint(SD_CMD_ADD_NETWORK, block.data(), block.size());
    auto* network = static_cast<SerialNetwork*>(block.as<CommandBlock>()->network);
    if (liveAllocations.size() == before) {
        FUZZ_CHECK(result == SD_NO_MEMORY);
        FUZZ_CHECK(network == nullptr);
        return;
    }
    FUZZ_CHECK(result == SD_OK);
    FUZZ_CHECK(network != nullptr && !IsLive(session, network));
    session.live.push_back(network);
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
    CallNetwork(session, SD_CMD_UPDATE_NETWORK, network, blocks.description.data(), 48);
}

void RemoveNetwork(Session& session, Input& in)
{
    void* network = PickNetwork(session, in);
    Block block(48);
    block.as<CommandBlock>()->network = network;
    int32_t result = SD_DriverEntryPoint(SD_CMD_REMOVE_NETWORK, block.data(), block.size());
    if (network == nullptr || IsLive(session, network)) {
        FUZZ_CHECK(result == SD_OK);
        FUZZ_CHECK(block.as<CommandBlock>()->network == nullptr);
    } else {
        FUZZ_CHECK(result == SD_UNKNOWN_NETWORK);
    }
    for (size_t i = 0; network != nullptr && i < session.live.size(); ++i) {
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
    CallNetwork(session, SD_CMD_STATUS_TARGET, network, record.data(), 48);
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
    CallNetwork(session, SD_CMD_TICK, network, time.data(), 8);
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
    CallNetwork(session, command, network, list.data(), 8);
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
    CallNetwork(session, SD_CMD_REMOVE_POINTS, network, list.data(), 8);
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
    int32_t result = SD_DriverEntryPoint(SD_CMD_WRITE_VALUE, block.data(), block.size());
    CheckNetworkResult(session, network, result);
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
    CallNetwork(session, SD_CMD_SET_VALUES, network, list.data(), 8);
}

// Commands 60 and 61 examine no size: the block holds at least the network word.
void ChangeSet(Session& session, Input& in, uint32_t command)
{
    void* network = PickNetwork(session, in);
    int32_t declared = PickInt(in);
    size_t allocated = declared >= 4 && declared <= 64 ? (size_t)declared : 4;
    Block block(allocated);
    std::memcpy(block.data(), &network, sizeof network);
    int32_t result = SD_DriverEntryPoint(command, block.data(), declared);
    if (command == SD_CMD_CHANGE_SET_COMMIT) {
        CheckNetworkResult(session, network, result);
    } else {
        FUZZ_CHECK(result == SD_OK);
    }
}

bool IsKnownCommand(uint32_t code)
{
    switch (code) {
    case 1: case 10: case 11: case 12: case 20: case 21: case 22: case 40:
    case 50: case 51: case 52: case 53: case 54: case 55: case 60: case 61: return true;
    default: return false;
    }
}

int32_t SizeOf(uint32_t code)
{
    switch (code) {
    case 1: return 20;
    case 10: case 11: case 12: case 20: case 21: case 22: return 48;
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
    int32_t result = SD_DriverEntryPoint(code, block.data(), size);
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

void RemoveAll(Session& session)
{
    failCountdown = 0;
    while (!session.live.empty()) {
        Block block(48);
        block.as<CommandBlock>()->network = session.live.back();
        FUZZ_CHECK(SD_DriverEntryPoint(SD_CMD_REMOVE_NETWORK, block.data(), block.size()) == SD_OK);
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
        case 5: case 6: Tick(session, in); break;
        case 7: AddPoints(session, in); break;
        case 8: RemovePoints(session, in); break;
        case 9: WriteValue(session, in); break;
        case 10: ReadValues(session, in); break;
        case 11: SetValues(session, in); break;
        case 12: ChangeSet(session, in, op & 0x80 ? SD_CMD_CHANGE_SET_START
                                                  : SD_CMD_CHANGE_SET_COMMIT); break;
        case 13: RawCommand(session, in); break;
        case 14: SetLevel(session, in); break;
        default: failCountdown = in.Byte() % 4 + 1; break;
        }
        CheckInvariants(session);
    }
    // Every record goes, so LeakSanitizer judges the driver and not the script.
    if (plugInEntryPoint == nullptr) Initialise(session, in);
    RemoveAll(session);
    return 0;
}
