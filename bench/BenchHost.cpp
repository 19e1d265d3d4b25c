/*
 * Plays the host's side of the driver's interface for the benchmarks. The command functions pack
 * their arguments into blocks and pass them to SD_DriverEntryPoint, and HostCallback answers the
 * requests that come back. The two directions share unlocked file-level state: one pending
 * receive, the counters of the observed run and the address of the driver's log level.
 * InitialiseDriver has to come first, because it hands over the callback and fetches the address
 * that SetTraceLevel writes through.
 */
#include "BenchHost.h"

#include <cstring>

namespace bench {

namespace {

// Command blocks of these commands are 48 bytes long; the driver reads the first two
// words.
constexpr int32_t kNetworkBlock = 48;

uint32_t nextPortHandle = 7;
// DeliverNext keeps just this pointer and copies nothing, so the caller's bytes must stay alive
// and unchanged until a receive request takes them.
const uint8_t* pendingBytes = nullptr;
int32_t pendingLength = 0;
// Null until InitialiseDriver has run; SetTraceLevel dereferences it without a test.
int32_t* levelAddress = nullptr;
bool observing = false;
Observed observed;

void Observe(int32_t request, const void* block)
{
    switch (request) {
    case SD_REQ_PORT_RECEIVE: ++observed.receives; break;
    case SD_REQ_PORT_SEND:
        observed.sentBytes += static_cast<const SendBlock*>(block)->length;
        break;
    case SD_REQ_VALUE_REPORT: {
        const auto* report = static_cast<const ValueReportBlock*>(block);
        ++observed.reports;
        observed.records += report->count;
        for (int32_t i = 0; i < report->count; ++i) {
            const uint8_t* text = report->records[i].data;
            // The search is bounded by the field, so a text without a zero byte is not overrun; it
            // counts as 256. A text "1" followed by zero counts as 1, an emptied one as 0.
            const void* end = std::memchr(text, 0, sizeof report->records[i].data);
            observed.textBytes += end ? (int32_t)((const uint8_t*)end - text) : 256;
        }
        break;
    }
    case SD_REQ_SET_VALUE_DONE: ++observed.setDone; break;
    default: break;
    }
}

int32_t Command(uint32_t command, Network network, void* argument, int32_t size)
{
    CommandBlock words{network, argument};
    // The block carries just the network and the argument's address; the size tells the two shapes
    // apart. For the larger shape the value itself is still reached through the address, and the
    // copied words only head a zeroed block.
    if (size == (int32_t)sizeof words) return SD_DriverEntryPoint(command, &words, size);
    // Command 52 wants a block of the value record's size; the rest stays zero.
    alignas(8) uint8_t block[sizeof(PointValue)] = {};
    std::memcpy(block, &words, sizeof words);
    return SD_DriverEntryPoint(command, block, size);
}

}  // namespace

int32_t HostCallback(int32_t request, void* block, int32_t)
{
    if (observing) Observe(request, block);
    switch (request) {
    case SD_REQ_PORT_OPEN: {
        uint32_t handle = nextPortHandle++;
        std::memcpy(block, &handle, sizeof handle);
        return 0;
    }
    case SD_REQ_PORT_RECEIVE: {
        auto* receive = static_cast<ReceiveBlock*>(block);
        if (pendingLength > 0) {
            // Copied whole with no look at the buffer's size: whoever calls DeliverNext must keep
            // the length within what the driver's receive buffer takes.
            std::memcpy(receive->buffer, pendingBytes, (size_t)pendingLength);
            receive->received = pendingLength;
            // Clearing the length makes the delivery happen once. Later receive requests leave the
            // block untouched until DeliverNext is called again.
            pendingLength = 0;
        }
        return 0;
    }
    default: return 0;
    }
}

void StartObserving()
{
    observed = Observed{};
    observing = true;
}

Observed StopObserving()
{
    observing = false;
    return observed;
}

// There is one slot, not a queue: a second call before a receive request replaces the first bytes,
// and a length of 0 leaves nothing to deliver.
void DeliverNext(const uint8_t* bytes, int32_t length)
{
    pendingBytes = bytes;
    pendingLength = length;
}

void InitialiseDriver(int32_t level)
{
    InitBlock block{};
    block.hostCallback = HostCallback;
    block.logLevel = level;
    block.traceObject = 0xBE7C;
    SD_DriverEntryPoint(SD_CMD_INITIALISE, &block, (int32_t)sizeof block);
    // Read only after the command has returned, since the driver fills this field in during the
    // call.
    levelAddress = block.logLevelAddress;
}

void SetTraceLevel(int32_t level)
{
    *levelAddress = level;
}

Network AddNetwork(int32_t idleTimeout, int32_t stringFormat)
{
    PortSettings settings{};
    settings.portId = 3;
    const uint32_t line[8] = {9600, 8, 0, 1, 0, 0, 0, 1};
    std::memcpy(settings.lineSettings, line, sizeof line);
    CustomParam params[2] = {{1, 1, idleTimeout, 0}, {3, 1, stringFormat, 0}};
    NetworkDescription description{};
    description.networkHandle = 0x1001;
    description.paramCount = 2;
    description.customParams = params;
    description.portSettings = &settings;
    uint8_t block[kNetworkBlock] = {};
    CommandBlock words{nullptr, &description};
    std::memcpy(block, &words, sizeof words);
    SD_DriverEntryPoint(SD_CMD_ADD_NETWORK, block, kNetworkBlock);
    Network network;
    // The handle is read back from block, the copy the driver was given; words still holds the
    // null it started with.
    std::memcpy(&network, block + offsetof(CommandBlock, network), sizeof network);
    return network;
}

void RemoveNetwork(Network network)
{
    uint8_t block[kNetworkBlock] = {};
    std::memcpy(block + offsetof(CommandBlock, network), &network, sizeof network);
    SD_DriverEntryPoint(SD_CMD_REMOVE_NETWORK, block, kNetworkBlock);
}

PointItem MakeItem(int32_t pointId, int32_t dataType, int32_t pointKind)
{
    PointItem item{};
    item.pointId = pointId;
    item.pointKind = pointKind;
    item.dataType = dataType;
    item.addressText = "FA";
    return item;
}

std::vector<PointItem> MakeItems(int32_t firstId, int32_t count, int32_t dataType,
                                 int32_t pointKind)
{
    std::vector<PointItem> items;
    for (int32_t i = 0; i < count; ++i) items.push_back(MakeItem(firstId + i, dataType, pointKind));
    return items;
}

void AddPoints(Network network, std::vector<PointItem>& items)
{
    PointList list{(int32_t)items.size(), items.data()};
    Command(SD_CMD_ADD_POINTS, network, &list, (int32_t)sizeof(CommandBlock));
}

void Tick(Network network, int64_t now)
{
    Command(SD_CMD_TICK, network, &now, (int32_t)sizeof(CommandBlock));
}

void Write(Network network, PointValue& value)
{
    Command(SD_CMD_WRITE_VALUE, network, &value, (int32_t)sizeof(PointValue));
}

void Read(Network network, std::vector<PointItem>& items)
{
    PointList list{(int32_t)items.size(), items.data()};
    Command(SD_CMD_READ_VALUES, network, &list, (int32_t)sizeof(CommandBlock));
}

void SetValues(Network network, std::vector<SetValueItem>& items)
{
    SetValueList list{(int32_t)items.size(), items.data()};
    Command(SD_CMD_SET_VALUES, network, &list, (int32_t)sizeof(CommandBlock));
}

// The length must fit the data field. The record starts zeroed, so a shorter text is ended by a
// zero byte and a length of 0 gives an empty one.
PointValue StringValue(int32_t pointId, const char* text, int32_t length)
{
    PointValue value{};
    value.pointId = pointId;
    value.dataType = SD_TYPE_STRING;
    std::memcpy(value.data, text, (size_t)length);
    return value;
}

PointValue IntegerValue(int32_t pointId, int64_t number)
{
    PointValue value{};
    value.pointId = pointId;
    value.dataType = SD_TYPE_INTEGER;
    std::memcpy(value.data, &number, sizeof number);
    return value;
}

}  // namespace bench
