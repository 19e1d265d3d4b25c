/*
 * Plays the host to the driver under test, recording what it asks and answering from a script.
 * Driver builds exact-size blocks and sends commands to the entry point; the driver's requests
 * come back through FakeHost::Callback, which records them before it writes an answer. FakeHost
 * and AllocationProbe are reached through static current pointers, because the driver calls plain
 * functions that carry no context, so one of each is in effect at a time. A FakeHost must exist
 * and Initialise must have run before commands that make requests, and the host must outlive the
 * Driver, whose destructor still sends commands.
 */
#include "FakeHost.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "SerialDriverInternal.h"

// The host that Callback serves: the one constructed last, or null once that one is gone.
FakeHost* FakeHost::current = nullptr;

FakeHost::FakeHost()
{
    current = this;
}

FakeHost::~FakeHost()
{
    // An older host that dies after a newer one was made must not unhook the newer one. Destroying
    // the newer one leaves null and does not bring the older one back.
    if (current == this) current = nullptr;
}

// Copies the word out with memcpy, so the offset need not be aligned and no pointer of another
// type is read through.
static uint32_t Word(const uint8_t* block, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, block + offset, sizeof word);
    return word;
}

// The function Driver::Initialise hands to the driver. It checks the request, records it, writes
// the scripted answer into the block, and calls onRequest last.
int32_t FakeHost::Callback(int32_t request, void* block, int32_t size)
{
    // Fails the test and returns an error in place of dereferencing null, for example when a
    // network is removed after its host was destroyed.
    if (current == nullptr) {
        ADD_FAILURE() << "request " << request << " with no fake host";
        return -1;
    }
    FakeHost& host = *current;
    // Every request the driver makes carries its block at the contract's size.
    EXPECT_EQ(size, SD_RequestBlockSize(request)) << "request " << request;
    // Every trace names one of the driver's two source files.
    if (request == SD_REQ_TRACE && block != nullptr) {
        const char* source = static_cast<const TraceRecord*>(block)->sourceFile;
        EXPECT_TRUE(source != nullptr && (std::strcmp(source, SD_DRIVER_SOURCE) == 0 ||
                                          std::strcmp(source, SD_LIB_SOURCE) == 0))
            << "trace from " << (source ? source : "(null)");
    }
    // Recording comes before the switch, so the stored copy shows the block as the driver passed
    // it, without the answer. The receive case also relies on it, as it takes requests.back() to
    // be this request.
    host.Record(request, block, size);
    int32_t result = 0;
    switch (request) {
    case SD_REQ_PORT_OPEN: {
        // Queued results are used up first, then openResult applies. With {-1, 0} queued and a
        // fresh host, the first open fails, the second gets handle 7, and a later successful one
        // gets 8.
        if (!host.openResults.empty()) {
            result = host.openResults.front();
            host.openResults.pop_front();
        } else {
            result = host.openResult;
        }
        // A failed open leaves the block alone and uses up no handle number.
        if (result == 0) {
            uint32_t handle = host.nextPortHandle++;
            std::memcpy(block, &handle, sizeof handle);
        }
        break;
    }
    case SD_REQ_PORT_RECEIVE: {
        auto* receive = static_cast<ReceiveBlock*>(block);
        Request& seen = host.requests.back();
        // With nothing queued the block keeps whatever received value the driver put there, and
        // the request still counts as successful.
        if (!host.deliveries.empty()) {
            Delivery delivery = host.deliveries.front();
            host.deliveries.pop_front();
            // A negative capacity is raised to 0 before the cast, since as a size_t it would
            // become huge. A 10-byte delivery into a capacity of 4 copies 4 bytes; the other 6 are
            // dropped, not kept for the next receive.
            size_t n = std::min(delivery.bytes.size(), (size_t)std::max(receive->capacity, 0));
            if (n > 0) std::memcpy(receive->buffer, delivery.bytes.data(), n);
            // The reported length is passed on unclipped, so it can exceed both the capacity and
            // the bytes copied. The record keeps the two apart: bytes holds what was copied,
            // length what was claimed.
            receive->received = delivery.reported;
            seen.bytes.assign(delivery.bytes.begin(), delivery.bytes.begin() + n);
            seen.length = delivery.reported;
        }
        break;
    }
    default: break;
    }
    // Runs after the standard answer is written, so a test can overwrite it in the block. The
    // return value is already settled and cannot be changed from here.
    if (host.onRequest) host.onRequest(request, block, size);
    return result;
}

// Decodes a request into values that outlive the call. Whatever the block points to is copied
// here, since tests look at it after the driver has returned and may have reused or released the
// memory.
void FakeHost::Record(int32_t code, void* block, int32_t size)
{
    Request r;
    r.code = code;
    r.size = size;
    const auto* bytes = static_cast<const uint8_t*>(block);
    if (block != nullptr && size > 0) r.block.assign(bytes, bytes + size);
    if (size >= 4) r.handle = Word(bytes, 0);
    switch (code) {
    case SD_REQ_TRACE: {
        const auto* trace = static_cast<const TraceRecord*>(block);
        // A std::string cannot be built from a null pointer, so null texts are recorded as empty.
        r.source = trace->sourceFile ? trace->sourceFile : "";
        r.message = trace->message ? trace->message : "";
        r.traceObject = trace->traceObject;
        // The word read above is not a handle in a trace block, so it is reset to keep traces from
        // matching by handle.
        r.handle = 0;
        break;
    }
    case SD_REQ_ONLINE_STATUS: {
        const auto* status = static_cast<const OnlineStatusBlock*>(block);
        r.target = status->targetHandle;
        r.status = status->status;
        break;
    }
    case SD_REQ_PERIODIC: r.interval = static_cast<const PeriodicBlock*>(block)->intervalMs; break;
    case SD_REQ_PARAMS_APPLIED:
        r.applied = static_cast<const ParamsAppliedBlock*>(block)->applied;
        break;
    case SD_REQ_VALUE_REPORT: {
        const auto* report = static_cast<const ValueReportBlock*>(block);
        // Copies the records themselves, not the pointer to them; a count of zero or less copies
        // none.
        for (int32_t i = 0; i < report->count; ++i) r.records.push_back(report->records[i]);
        break;
    }
    case SD_REQ_SET_VALUE_DONE: {
        const auto* done = static_cast<const SetValueDoneBlock*>(block);
        r.pointId = done->pointId;
        r.done = done->done;
        break;
    }
    case SD_REQ_PORT_TIMEOUT:
        r.timeout = static_cast<const PortTimeoutBlock*>(block)->timeout;
        break;
    case SD_REQ_PORT_FLUSH: {
        const auto* flush = static_cast<const PortFlushBlock*>(block);
        r.flushFirst = flush->firstFlag;
        r.flushSecond = flush->secondFlag;
        break;
    }
    case SD_REQ_PORT_SEND: {
        const auto* send = static_cast<const SendBlock*>(block);
        r.length = send->length;
        // The length is recorded as given, even when zero or negative, while bytes are copied for
        // a positive length alone.
        if (send->length > 0) r.bytes.assign(send->data, send->data + send->length);
        break;
    }
    case SD_REQ_PORT_RECEIVE: r.capacity = static_cast<const ReceiveBlock*>(block)->capacity; break;
    default: break;
    }
    requests.push_back(std::move(r));
}

// Queues one answer for one receive request, with the reported length equal to the number of
// bytes.
void FakeHost::Deliver(const std::vector<uint8_t>& bytes)
{
    deliveries.push_back({bytes, (int32_t)bytes.size()});
}

void FakeHost::Deliver(const std::string& text)
{
    Deliver(std::vector<uint8_t>(text.begin(), text.end()));
}

// Lets the claim differ from the content: two bytes reported as 5 put two bytes in the buffer and
// 5 in the received field.
void FakeHost::DeliverReported(const std::vector<uint8_t>& bytes, int32_t reported)
{
    deliveries.push_back({bytes, reported});
}

// Traces are left out unless asked for, so a test of the request order holds at any trace level.
std::vector<int32_t> FakeHost::Codes(bool withTraces) const
{
    std::vector<int32_t> codes;
    for (const Request& r : requests) {
        if (withTraces || r.code != SD_REQ_TRACE) codes.push_back(r.code);
    }
    return codes;
}

std::vector<std::string> FakeHost::Traces() const
{
    std::vector<std::string> traces;
    for (const Request& r : requests) {
        if (r.code == SD_REQ_TRACE) traces.push_back(r.message);
    }
    return traces;
}

// Returns copies, so the result stays usable after Clear or further requests.
std::vector<Request> FakeHost::Of(int32_t code) const
{
    std::vector<Request> found;
    for (const Request& r : requests) {
        if (r.code == code) found.push_back(r);
    }
    return found;
}

// Joins the records of all value reports in order; how they were split between reports is lost.
// Use Of when the split matters.
std::vector<PointValue> FakeHost::ReportedRecords() const
{
    std::vector<PointValue> records;
    for (const Request& r : requests) {
        if (r.code == SD_REQ_VALUE_REPORT)
            records.insert(records.end(), r.records.begin(), r.records.end());
    }
    return records;
}

// Joins the bytes of all sends, so a message sent in two parts reads the same as one sent whole.
std::vector<uint8_t> FakeHost::SentBytes() const
{
    std::vector<uint8_t> bytes;
    for (const Request& r : requests) {
        if (r.code == SD_REQ_PORT_SEND) bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
    }
    return bytes;
}

// Gives the test framework readable text for a request in failure messages. For a receive, the
// length shown is the one reported by the script, or 0 when nothing was delivered.
std::ostream& operator<<(std::ostream& out, const Request& r)
{
    out << "{" << r.code << " size " << r.size;
    if (r.code == SD_REQ_TRACE) out << " \"" << r.message << "\"";
    if (r.code == SD_REQ_ONLINE_STATUS) out << " target " << r.target << " status " << r.status;
    if (r.code == SD_REQ_PERIODIC) out << " interval " << r.interval;
    if (r.code == SD_REQ_VALUE_REPORT) out << " records " << r.records.size();
    if (r.code == SD_REQ_PORT_SEND || r.code == SD_REQ_PORT_RECEIVE) out << " length " << r.length;
    return out << "}";
}

// ---- Values ----------------------------------------------------------------------------------

static PointValue EmptyValue(int32_t pointId, int32_t type)
{
    PointValue value;
    // Clears padding and the unused part of data as well as the named fields, so the bytes after a
    // short text or a number are zero.
    std::memset(&value, 0, sizeof value);
    value.pointId = pointId;
    value.dataType = type;
    return value;
}

// Text longer than the data field is cut to fit and then has no closing zero byte. Shorter text is
// ended by the zero fill.
PointValue StringValue(int32_t pointId, const std::string& text)
{
    PointValue value = EmptyValue(pointId, SD_TYPE_STRING);
    std::memcpy(value.data, text.data(), std::min(text.size(), sizeof value.data));
    return value;
}

// The number goes into the first bytes of data in the machine's own byte order, with no conversion
// to text.
PointValue IntegerValue(int32_t pointId, int64_t number)
{
    PointValue value = EmptyValue(pointId, SD_TYPE_INTEGER);
    std::memcpy(value.data, &number, sizeof number);
    return value;
}

PointValue RealValue(int32_t pointId, double number)
{
    PointValue value = EmptyValue(pointId, SD_TYPE_REAL);
    std::memcpy(value.data, &number, sizeof number);
    return value;
}

// Stops at the first zero byte, or takes the whole field when there is none, so a value that fills
// the field is never read past its end.
std::string TextOf(const PointValue& record)
{
    const void* end = std::memchr(record.data, 0, sizeof record.data);
    size_t n = end ? (size_t)(static_cast<const uint8_t*>(end) - record.data) : sizeof record.data;
    return std::string(reinterpret_cast<const char*>(record.data), n);
}

// ---- Driver ----------------------------------------------------------------------------------

Driver::~Driver()
{
    // Remove sets the matching entry to null without erasing it, so the vector keeps its size and
    // this loop stays valid while Remove changes it.
    for (SerialNetwork* network : added_) {
        if (network != nullptr) Remove(network);
    }
}

int32_t Driver::Call(uint32_t command, void* params, int32_t size)
{
    return SD_DriverEntryPoint(command, params, size);
}

// Must run before a test writes through levelAddress, which is null until then. The block itself
// is gone on return; the address read out of it belongs to the driver.
int32_t Driver::Initialise(int32_t level, uint32_t traceObject)
{
    Block block(sizeof(InitBlock));
    InitBlock* init = block.as<InitBlock>();
    init->hostCallback = &FakeHost::Callback;
    init->logLevel = level;
    init->traceObject = traceObject;
    int32_t result = Call(SD_CMD_INITIALISE, block.data(), block.size());
    levelAddress = init->logLevelAddress;
    return result;
}

// Builds the description, its parameter array and its settings at their exact sizes.
struct DescriptionBlocks {
    Block description{sizeof(NetworkDescription)};
    Block settings{sizeof(PortSettings)};
    Block params;
    explicit DescriptionBlocks(const Description& d) : params(d.params.size() * sizeof(CustomParam))
    {
        // The pieces point at one another, so the object must live until the command that uses it
        // returns.
        auto* settingsRecord = settings.as<PortSettings>();
        settingsRecord->portId = d.portId;
        std::memcpy(settingsRecord->lineSettings, d.lineSettings, sizeof d.lineSettings);
        std::memcpy(settingsRecord->portOptions, d.options, sizeof d.options);
        auto* list = params.as<CustomParam>();
        for (size_t i = 0; i < d.params.size(); ++i) {
            list[i].paramId = d.params[i].id;
            list[i].isSet = d.params[i].isSet;
            list[i].paramValue = d.params[i].value;
        }
        auto* record = description.as<NetworkDescription>();
        record->networkHandle = d.networkHandle;
        record->paramCount = (int32_t)d.params.size();
        // An empty list is passed as null, because the zero-size Block still owns a byte and would
        // give a non-null address.
        record->customParams = d.params.empty() ? nullptr : list;
        record->portSettings = settingsRecord;
    }
};

// Sends a command that takes a network and one argument. size sets both the allocation and the
// claimed length, so the two always agree; it must be large enough for the two pointers written
// here.
int32_t Driver::Network(uint32_t command, void* network, void* argument, int32_t size)
{
    Block block((size_t)size);
    CommandBlock* command_block = block.as<CommandBlock>();
    command_block->network = network;
    command_block->argument = argument;
    return Call(command, block.data(), block.size());
}

SerialNetwork* Driver::Add(const Description& description, int32_t* result)
{
    // The description lives for this call alone. A driver that kept a pointer into it would later
    // read freed memory, which AddressSanitizer reports.
    DescriptionBlocks blocks(description);
    Block block(48);
    block.as<CommandBlock>()->argument = blocks.description.data();
    int32_t r = Call(SD_CMD_ADD_NETWORK, block.data(), block.size());
    if (result) *result = r;
    // The new network comes back in the block, which is why Network, whose block is gone on
    // return, is not used here. The word starts as null, and a null is not tracked for removal.
    auto* network = static_cast<SerialNetwork*>(block.as<CommandBlock>()->network);
    if (network) added_.push_back(network);
    return network;
}

int32_t Driver::Update(SerialNetwork* network, const Description& description)
{
    DescriptionBlocks blocks(description);
    return Network(SD_CMD_UPDATE_NETWORK, network, blocks.description.data(), 48);
}

// Uses its own block so that the network word can be checked afterwards: a successful removal must
// have set it to null.
int32_t Driver::Remove(SerialNetwork* network)
{
    Block block(48);
    block.as<CommandBlock>()->network = network;
    int32_t result = Call(SD_CMD_REMOVE_NETWORK, block.data(), block.size());
    if (result == 0 && block.as<CommandBlock>()->network != nullptr) {
        ADD_FAILURE() << "command 12 left the network word set";
    }
    for (SerialNetwork*& known : added_) {
        // The entry is forgotten after a successful removal, so the destructor does not remove the
        // network twice. After a failed one it stays, and the destructor tries again.
        if (known == network && result == 0) known = nullptr;
    }
    return result;
}

int32_t Driver::StatusTarget(SerialNetwork* network, uint32_t handle)
{
    Block record(sizeof handle);
    std::memcpy(record.data(), &handle, sizeof handle);
    return Network(SD_CMD_STATUS_TARGET, network, record.data(), 48);
}

int32_t Driver::Tick(SerialNetwork* network, int64_t now)
{
    // The time is passed by address as a 64-bit value, in a block of just those eight bytes.
    Block time(sizeof now);
    std::memcpy(time.data(), &now, sizeof now);
    return Network(SD_CMD_TICK, network, time.data());
}

// Items at exactly count * 48 bytes, with their address texts alive during the call.
static Block PointItems(const std::vector<Point>& points, std::vector<std::string>& texts)
{
    Block items(points.size() * sizeof(PointItem));
    // Without this reserve, push_back could move the strings while items already point into them.
    // A short string keeps its characters inside the object, so a move would leave the earlier
    // addressText pointers dangling.
    texts.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        texts.push_back(points[i].address);
        PointItem* item = items.as<PointItem>() + i;
        item->pointId = points[i].id;
        item->pointKind = points[i].kind;
        item->dataType = points[i].type;
        item->addressText = texts.back().c_str();
    }
    return items;
}

int32_t Driver::AddPoints(SerialNetwork* network, const std::vector<Point>& points)
{
    // The texts belong to this function and not to PointItems, because the items point into them
    // until the command returns.
    std::vector<std::string> texts;
    Block items = PointItems(points, texts);
    Block list(sizeof(PointList));
    list.as<PointList>()->count = (int32_t)points.size();
    // An empty list goes out as count 0 with a null pointer, not as the address of the placeholder
    // byte.
    list.as<PointList>()->items = points.empty() ? nullptr : items.as<PointItem>();
    return Network(SD_CMD_ADD_POINTS, network, list.data());
}

// Passes a count and an array of bare ids; no address texts are involved.
int32_t Driver::RemovePoints(SerialNetwork* network, const std::vector<int32_t>& ids)
{
    Block idBlock(ids.size() * sizeof(int32_t));
    if (!ids.empty()) std::memcpy(idBlock.data(), ids.data(), ids.size() * sizeof(int32_t));
    Block list(sizeof(PointIdList));
    list.as<PointIdList>()->count = (int32_t)ids.size();
    list.as<PointIdList>()->ids = ids.empty() ? nullptr : idBlock.as<int32_t>();
    return Network(SD_CMD_REMOVE_POINTS, network, list.data());
}

int32_t Driver::Write(SerialNetwork* network, const PointValue& value)
{
    Block record(sizeof(PointValue));
    std::memcpy(record.data(), &value, sizeof value);
    // The command block is made as large as a PointValue although it holds two pointers; the value
    // itself is in the separate record. The default size of 8 is rejected for this command.
    return Network(SD_CMD_WRITE_VALUE, network, record.data(), (int32_t)sizeof(PointValue));
}

// Takes the same list as AddPoints under another command. The values come back as requests, so a
// test finds them in the host's records and not in the result.
int32_t Driver::Read(SerialNetwork* network, const std::vector<Point>& points)
{
    std::vector<std::string> texts;
    Block items = PointItems(points, texts);
    Block list(sizeof(PointList));
    list.as<PointList>()->count = (int32_t)points.size();
    list.as<PointList>()->items = points.empty() ? nullptr : items.as<PointItem>();
    return Network(SD_CMD_READ_VALUES, network, list.data());
}

int32_t Driver::SetValues(SerialNetwork* network,
                          const std::vector<std::pair<Point, PointValue>>& values)
{
    std::vector<std::string> texts;
    // Reserved for the same reason as in PointItems: the items keep pointers into these strings
    // while more are added.
    texts.reserve(values.size());
    Block items(values.size() * sizeof(SetValueItem));
    for (size_t i = 0; i < values.size(); ++i) {
        const Point& point = values[i].first;
        texts.push_back(point.address);
        SetValueItem* item = items.as<SetValueItem>() + i;
        item->item.pointId = point.id;
        item->item.pointKind = point.kind;
        item->item.dataType = point.type;
        item->item.addressText = texts.back().c_str();
        // The point and its value are stored side by side in one item, with the value copied in
        // whole. The ids of the two come from the caller and are not made to match.
        item->value = values[i].second;
    }
    Block list(sizeof(SetValueList));
    list.as<SetValueList>()->count = (int32_t)values.size();
    list.as<SetValueList>()->items = values.empty() ? nullptr : items.as<SetValueItem>();
    return Network(SD_CMD_SET_VALUES, network, list.data());
}

int32_t Driver::Commit(SerialNetwork* network)
{
    // Command 61 examines no size; the host gives at least the network word.
    Block block(sizeof(void*));
    // Copies the pointer itself into the block, whose first word is the network, not the record it
    // points to.
    std::memcpy(block.data(), &network, sizeof network);
    return Call(SD_CMD_CHANGE_SET_COMMIT, block.data(), block.size());
}

int32_t Driver::StartChangeSet()
{
    return Call(SD_CMD_CHANGE_SET_START, nullptr, 0);
}

// ---- AllocationProbe -------------------------------------------------------------------------

AllocationProbe* AllocationProbe::current = nullptr;
// Filled by Allocate and checked by Release. Blocks that were handed out with no probe in place
// are not found here and pass unchecked.
static std::map<void*, std::pair<size_t, int>> probed;  // size and kind of each block

// Takes over both of the driver's memory functions, so allocations made before this point are not
// counted.
AllocationProbe::AllocationProbe()
{
    current = this;
    serialAllocate = &AllocationProbe::Allocate;
    serialRelease = &AllocationProbe::Release;
}

// Puts the default functions back first, so the driver no longer reaches the probe once current is
// null.
AllocationProbe::~AllocationProbe()
{
    serialAllocate = SerialDefaultAllocate;
    serialRelease = SerialDefaultRelease;
    current = nullptr;
}

// Counts the call and its size even when it is made to fail; live rises only for a block really
// handed out.
void* AllocationProbe::Allocate(size_t count, size_t size, int kind)
{
    AllocationProbe& probe = *current;
    ++probe.calls;
    probe.sizes.push_back(count * size);
    // The call is counted before this test, so failAt = 2 lets the first through, fails the second
    // and lets the third through again. The count runs from when calls was last zero.
    if (probe.failAt != 0 && probe.calls == probe.failAt) return nullptr;
    void* block = SerialDefaultAllocate(count, size, kind);
    if (block != nullptr) {
        ++probe.live;
        probed[block] = {count * size, kind};
        // Memory that is not a record is not cleared: it comes filled, so that nothing can
        // rely on it.
        if (kind != SD_MEMORY_RECORD) std::memset(block, kAllocationFill, count * size);
    }
    return block;
}

// Checks a known block against its record, then passes it on whatever the outcome, so a mismatch
// fails the test without leaking the memory.
void AllocationProbe::Release(void* block, size_t bytes, int kind)
{
    auto found = probed.find(block);
    if (block != nullptr && found != probed.end()) {
        // A block goes back as what it was handed out as: munmap needs its length.
        EXPECT_EQ(found->second.first, bytes);
        EXPECT_EQ(found->second.second, kind);
        // The address can be handed out again, so its entry must go before the block is released.
        probed.erase(found);
        if (current != nullptr) --current->live;
    }
    SerialDefaultRelease(block, bytes, kind);
}
