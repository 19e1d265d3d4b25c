// The host contract of the serial-line driver: every block the host and the driver
// exchange, field by field at its offset, the codes, and the limits a host must respect.
// The network record is the driver's own: the host holds only its address.
//
// Host blocks are little-endian and laid out as on the 32-bit target: 4-byte words and
// 4-byte addresses. Every layout fact is pinned by a static_assert below, so a reader can
// check the whole ABI in this one file.
#ifndef SERIAL_DRIVER_H
#define SERIAL_DRIVER_H

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void*) == 4,
              "host blocks carry 4-byte addresses: build the driver for a 32-bit target "
              "(the armhf or i686 preset), never for a 64-bit one");

#ifdef __cplusplus
extern "C" {
#endif

// ---- Result codes of SD_DriverEntryPoint ------------------------------------------------
enum {
    SD_OK = 0,
    SD_NO_MEMORY = -1,        // command 10: the network record could not be allocated
    SD_UNKNOWN_NETWORK = -2,  // the network word names no live record
    SD_BAD_SIZE = -4,         // the block size is not the one the command requires
    SD_NESTED_CALL = -5,      // called from inside one of the driver's requests; not done
    SD_BAD_COMMAND = -10,     // the command code is not in the table
};

// ---- Command codes ------------------------------------------------------------------------
enum {
    SD_CMD_INITIALISE = 1,
    SD_CMD_ADD_NETWORK = 10,
    SD_CMD_UPDATE_NETWORK = 11,
    SD_CMD_REMOVE_NETWORK = 12,
    SD_CMD_STATUS_TARGET = 20,
    SD_CMD_NOP_21 = 21,
    SD_CMD_NOP_22 = 22,
    SD_CMD_TICK = 40,
    SD_CMD_ADD_POINTS = 50,
    SD_CMD_REMOVE_POINTS = 51,
    SD_CMD_WRITE_VALUE = 52,
    SD_CMD_NOP_53 = 53,
    SD_CMD_READ_VALUES = 54,
    SD_CMD_SET_VALUES = 55,
    SD_CMD_CHANGE_SET_START = 60,
    SD_CMD_CHANGE_SET_COMMIT = 61,
};

// ---- Host request codes -------------------------------------------------------------------
enum {
    SD_REQ_PERIODIC = 1000,
    SD_REQ_PARAMS_APPLIED = 1001,
    SD_REQ_ONLINE_STATUS = 1002,
    SD_REQ_VALUE_REPORT = 1010,
    SD_REQ_SET_VALUE_DONE = 1011,
    SD_REQ_PORT_OPEN = 1030,
    SD_REQ_PORT_FLUSH = 1032,
    SD_REQ_PORT_TIMEOUT = 1033,
    SD_REQ_PORT_CLOSE = 1040,
    SD_REQ_PORT_SEND = 1041,
    SD_REQ_PORT_RECEIVE = 1042,
    SD_REQ_TRACE = 2000,
};

// ---- Limits a host must respect -----------------------------------------------------------
enum {
    SD_MAX_POINTS = 1000,     // points per network; an add beyond them is refused
    SD_CHUNK = 127,           // received bytes in one reported record, at most
    SD_RING_CAPACITY = 1023,  // bytes the transmit and the receive queue each hold
    SD_LINE_BUFFER = 1024,    // the receive request's capacity; a send carries at most 1023
    SD_HEX_WRITE_MAX = 128,   // hex digits of one string write that are read; more are ignored
    SD_TEXT_FIELD = 256,      // the data field of a value record, text and terminator
};

// Custom parameter ids (CustomParam.paramId); any other id is ignored.
enum {
    SD_PARAM_PACKET_MODE = 0,        // 0 or 1; 1 by default
    SD_PARAM_IDLE_TIMEOUT = 1,       // ms, 0 to 60000; 100 by default
    SD_PARAM_PERIODIC_INTERVAL = 2,  // ms, 100 to 1000; 100 by default
    SD_PARAM_STRING_FORMAT = 3,      // 0 hex text, 1 plain text (the default)
};

// Trace levels (sd_logLevel): 2 byte dumps and "Driver has started", 3 the ordinary
// traces, 4 per-tick detail; a few traces are sent at every level.

// The host's request function: request code, block, block size in bytes.
typedef int32_t (*SD_HostCallback)(int32_t request, void* block, int32_t size);

// The driver's one way in.
typedef int32_t (*SD_EntryPoint)(uint32_t command, void* params, int32_t size);

// ---- Command blocks -----------------------------------------------------------------------

// Command 1.
struct InitBlock {
    uint32_t reserved;             // not read
    SD_HostCallback hostCallback;  // stored in plugInEntryPoint
    int32_t logLevel;              // stored in sd_logLevel
    int32_t* logLevelAddress;      // out: the address of sd_logLevel
    uint32_t traceObject;          // stored in sd_traceObject
};
static_assert(sizeof(InitBlock) == 20, "InitBlock");
static_assert(offsetof(InitBlock, hostCallback) == 4, "InitBlock.hostCallback");
static_assert(offsetof(InitBlock, logLevel) == 8, "InitBlock.logLevel");
static_assert(offsetof(InitBlock, logLevelAddress) == 12, "InitBlock.logLevelAddress");
static_assert(offsetof(InitBlock, traceObject) == 16, "InitBlock.traceObject");

// Every other command: the driver reads at most these two words, whatever the size.
struct CommandBlock {
    void* network;   // the SerialNetwork record, as command 10 returned it
    void* argument;  // the command's argument record
};
static_assert(sizeof(CommandBlock) == 8, "CommandBlock");
static_assert(offsetof(CommandBlock, network) == 0, "CommandBlock.network");
static_assert(offsetof(CommandBlock, argument) == 4, "CommandBlock.argument");

// ---- Request blocks -----------------------------------------------------------------------

// Request 2000.
struct TraceRecord {
    const char* sourceFile;  // "source/SerialDriver.cpp" or "source/SerialLib.cpp"
    const char* message;
    uint32_t traceObject;  // sd_traceObject
};
static_assert(sizeof(TraceRecord) == 12, "TraceRecord");
static_assert(offsetof(TraceRecord, sourceFile) == 0, "TraceRecord.sourceFile");
static_assert(offsetof(TraceRecord, message) == 4, "TraceRecord.message");
static_assert(offsetof(TraceRecord, traceObject) == 8, "TraceRecord.traceObject");

// Request 1000.
struct PeriodicBlock {
    uint32_t networkHandle;
    int32_t intervalMs;
};
static_assert(sizeof(PeriodicBlock) == 8, "PeriodicBlock");
static_assert(offsetof(PeriodicBlock, networkHandle) == 0, "PeriodicBlock.networkHandle");
static_assert(offsetof(PeriodicBlock, intervalMs) == 4, "PeriodicBlock.intervalMs");

// Request 1001.
struct ParamsAppliedBlock {
    uint32_t networkHandle;
    uint8_t applied;  // always 1
    uint8_t reserved[3];
};
static_assert(sizeof(ParamsAppliedBlock) == 8, "ParamsAppliedBlock");
static_assert(offsetof(ParamsAppliedBlock, networkHandle) == 0, "ParamsAppliedBlock.networkHandle");
static_assert(offsetof(ParamsAppliedBlock, applied) == 4, "ParamsAppliedBlock.applied");

// Request 1002.
struct OnlineStatusBlock {
    uint32_t networkHandle;
    uint32_t targetHandle;  // networkHandle, or statusHandle for the second target
    uint8_t status;         // 1 online, 0 offline
    uint8_t reserved[3];
};
static_assert(sizeof(OnlineStatusBlock) == 12, "OnlineStatusBlock");
static_assert(offsetof(OnlineStatusBlock, networkHandle) == 0, "OnlineStatusBlock.networkHandle");
static_assert(offsetof(OnlineStatusBlock, targetHandle) == 4, "OnlineStatusBlock.targetHandle");
static_assert(offsetof(OnlineStatusBlock, status) == 8, "OnlineStatusBlock.status");

struct PointValue;

// Request 1010.
struct ValueReportBlock {
    uint32_t networkHandle;
    uint32_t reserved;    // always 0
    int32_t count;        // records, at least 1
    PointValue* records;  // valid only during the request
};
static_assert(sizeof(ValueReportBlock) == 16, "ValueReportBlock");
static_assert(offsetof(ValueReportBlock, networkHandle) == 0, "ValueReportBlock.networkHandle");
static_assert(offsetof(ValueReportBlock, reserved) == 4, "ValueReportBlock.reserved");
static_assert(offsetof(ValueReportBlock, count) == 8, "ValueReportBlock.count");
static_assert(offsetof(ValueReportBlock, records) == 12, "ValueReportBlock.records");

// Request 1011.
struct SetValueDoneBlock {
    uint32_t networkHandle;
    int32_t pointId;  // of the item's PointItem
    int32_t done;     // always 1
};
static_assert(sizeof(SetValueDoneBlock) == 12, "SetValueDoneBlock");
static_assert(offsetof(SetValueDoneBlock, networkHandle) == 0, "SetValueDoneBlock.networkHandle");
static_assert(offsetof(SetValueDoneBlock, pointId) == 4, "SetValueDoneBlock.pointId");
static_assert(offsetof(SetValueDoneBlock, done) == 8, "SetValueDoneBlock.done");

// Request 1030: PortSettings offset k stands at block offset k + 4, up to offset 55.
struct PortOpenBlock {
    uint32_t portHandle;   // 0 on the way in; the host writes the opened port's handle
    int32_t portId;        // PortSettings bytes 0 to 3
    uint8_t settings[52];  // PortSettings bytes 4 to 55
};
static_assert(sizeof(PortOpenBlock) == 60, "PortOpenBlock");
static_assert(offsetof(PortOpenBlock, portHandle) == 0, "PortOpenBlock.portHandle");
static_assert(offsetof(PortOpenBlock, portId) == 4, "PortOpenBlock.portId");
static_assert(offsetof(PortOpenBlock, settings) == 8, "PortOpenBlock.settings");

// Request 1032.
struct PortFlushBlock {
    uint32_t portHandle;
    uint8_t firstFlag;   // always 1; the host gives both flags their meaning
    uint8_t secondFlag;  // always 1
    uint8_t reserved[2];
};
static_assert(sizeof(PortFlushBlock) == 8, "PortFlushBlock");
static_assert(offsetof(PortFlushBlock, portHandle) == 0, "PortFlushBlock.portHandle");
static_assert(offsetof(PortFlushBlock, firstFlag) == 4, "PortFlushBlock.firstFlag");
static_assert(offsetof(PortFlushBlock, secondFlag) == 5, "PortFlushBlock.secondFlag");

// Request 1033.
struct PortTimeoutBlock {
    uint32_t portHandle;
    int32_t timeout;  // always 10, in the host's unit
};
static_assert(sizeof(PortTimeoutBlock) == 8, "PortTimeoutBlock");
static_assert(offsetof(PortTimeoutBlock, portHandle) == 0, "PortTimeoutBlock.portHandle");
static_assert(offsetof(PortTimeoutBlock, timeout) == 4, "PortTimeoutBlock.timeout");

// Request 1040.
struct CloseBlock {
    uint32_t portHandle;
};
static_assert(sizeof(CloseBlock) == 4, "CloseBlock");

// Request 1041.
struct SendBlock {
    uint32_t portHandle;
    uint8_t* data;     // txBuffer
    int32_t length;    // 1 to 1023
    int32_t reserved;  // 0
};
static_assert(sizeof(SendBlock) == 16, "SendBlock");
static_assert(offsetof(SendBlock, portHandle) == 0, "SendBlock.portHandle");
static_assert(offsetof(SendBlock, data) == 4, "SendBlock.data");
static_assert(offsetof(SendBlock, length) == 8, "SendBlock.length");
static_assert(offsetof(SendBlock, reserved) == 12, "SendBlock.reserved");

// Request 1042.
struct ReceiveBlock {
    uint32_t portHandle;
    uint8_t* buffer;   // rxBuffer
    int32_t capacity;  // 1024
    int32_t received;  // 0 on the way in; the host writes the bytes it placed, 0 to 1024
};
static_assert(sizeof(ReceiveBlock) == 16, "ReceiveBlock");
static_assert(offsetof(ReceiveBlock, portHandle) == 0, "ReceiveBlock.portHandle");
static_assert(offsetof(ReceiveBlock, buffer) == 4, "ReceiveBlock.buffer");
static_assert(offsetof(ReceiveBlock, capacity) == 8, "ReceiveBlock.capacity");
static_assert(offsetof(ReceiveBlock, received) == 12, "ReceiveBlock.received");

// Traces a host may act on, exactly as the driver sends them: a write dropped whole for
// want of room in the transmit ring, and a point refused because the table is full (the
// message goes on with " Point N is not added").
#define SD_TRACE_NO_SPACE "Can't transmit - no space"
#define SD_TRACE_POINT_TABLE_FULL "Point table is full."

// The size of every request's block, as the driver sends it; -1 for a code it never sends.
static inline int32_t SD_RequestBlockSize(int32_t request)
{
    switch (request) {
    case SD_REQ_TRACE: return (int32_t)sizeof(TraceRecord);
    case SD_REQ_PERIODIC: return (int32_t)sizeof(PeriodicBlock);
    case SD_REQ_PARAMS_APPLIED: return (int32_t)sizeof(ParamsAppliedBlock);
    case SD_REQ_ONLINE_STATUS: return (int32_t)sizeof(OnlineStatusBlock);
    case SD_REQ_VALUE_REPORT: return (int32_t)sizeof(ValueReportBlock);
    case SD_REQ_SET_VALUE_DONE: return (int32_t)sizeof(SetValueDoneBlock);
    case SD_REQ_PORT_OPEN: return (int32_t)sizeof(PortOpenBlock);
    case SD_REQ_PORT_FLUSH: return (int32_t)sizeof(PortFlushBlock);
    case SD_REQ_PORT_TIMEOUT: return (int32_t)sizeof(PortTimeoutBlock);
    case SD_REQ_PORT_CLOSE: return (int32_t)sizeof(CloseBlock);
    case SD_REQ_PORT_SEND: return (int32_t)sizeof(SendBlock);
    case SD_REQ_PORT_RECEIVE: return (int32_t)sizeof(ReceiveBlock);
    default: return -1;
    }
}

// ---- The host's description of a network --------------------------------------------------

// One custom network parameter.
struct CustomParam {
    int32_t paramId;  // 0 packetMode, 1 idleTimeout, 2 periodicInterval, 3 stringFormat
    int32_t isSet;    // applied only when exactly 1
    int32_t paramValue;
    int32_t reserved;  // not read
};
static_assert(sizeof(CustomParam) == 16, "CustomParam");
static_assert(offsetof(CustomParam, paramId) == 0, "CustomParam.paramId");
static_assert(offsetof(CustomParam, isSet) == 4, "CustomParam.isSet");
static_assert(offsetof(CustomParam, paramValue) == 8, "CustomParam.paramValue");

// Offsets within PortSettings of the option bytes that an open adjusts.
enum {
    SD_OPT_RESERVED_BYTE = 36,  // set to 0
    SD_OPT_PACKET_MODE = 37,    // 1 in packet mode, else 0
    SD_OPT_PACKET_SIZE = 38,    // 16-bit, 1024 in packet mode
    SD_OPT_PACKET_WORD_A = 40,  // 16-bit, 1 in packet mode
    SD_OPT_PACKET_WORD_B = 42,  // 16-bit, 1 in packet mode
    SD_OPT_PACKET_BYTES = 44,   // 9 bytes, 0 in packet mode
    SD_OPT_PACKET_BYTES_END = 53,
    SD_OPT_START_CHAR = 54,  // ASCII_STX when framing word is 2, else 0
    SD_OPT_END_CHAR = 55,    // ASCII_ETX when framing word is 2, else 0
    SD_OPT_SENT_END = 56,    // bytes from here on never reach the host
    SD_FRAMING_WORD = 32,    // the eighth line settings word
};

// The serial port settings (60 bytes).
struct PortSettings {
    int32_t portId;            // 0 or less: no port
    uint32_t lineSettings[8];  // passed on at open; compared to detect a change
    uint8_t portOptions[24];   // offsets 36 to 59, see the SD_OPT_ offsets
};
static_assert(sizeof(PortSettings) == 60, "PortSettings");
static_assert(offsetof(PortSettings, portId) == 0, "PortSettings.portId");
static_assert(offsetof(PortSettings, lineSettings) == 4, "PortSettings.lineSettings");
static_assert(offsetof(PortSettings, lineSettings) + 7 * 4 == SD_FRAMING_WORD,
              "PortSettings framing word");
static_assert(offsetof(PortSettings, portOptions) == 36, "PortSettings.portOptions");

// The description that commands 10 and 11 point to; the driver reads these words only.
struct NetworkDescription {
    uint32_t networkHandle;
    uint8_t reserved[24];  // not read
    int32_t paramCount;    // 0 or less: none
    CustomParam* customParams;
    PortSettings* portSettings;
};
static_assert(sizeof(NetworkDescription) == 40, "NetworkDescription");
static_assert(offsetof(NetworkDescription, networkHandle) == 0, "NetworkDescription.networkHandle");
static_assert(offsetof(NetworkDescription, paramCount) == 28, "NetworkDescription.paramCount");
static_assert(offsetof(NetworkDescription, customParams) == 32, "NetworkDescription.customParams");
static_assert(offsetof(NetworkDescription, portSettings) == 36, "NetworkDescription.portSettings");

// ---- Point records ------------------------------------------------------------------------

enum {
    SD_TYPE_INTEGER = 1,
    SD_TYPE_REAL = 2,
    SD_TYPE_STRING = 3,
    SD_KIND_LINE_DATA = 40,  // string points that carry the bytes read from the line
};

// The host's description of one point. Kind comes before type here, unlike PointEntry.
struct PointItem {
    int32_t pointId;
    int32_t reserved1;
    int32_t pointKind;
    int32_t dataType;
    int32_t reserved2;
    const char* addressText;  // shown in traces only
    uint8_t reserved3[24];
};
static_assert(sizeof(PointItem) == 48, "PointItem");
static_assert(offsetof(PointItem, pointId) == 0, "PointItem.pointId");
static_assert(offsetof(PointItem, pointKind) == 8, "PointItem.pointKind");
static_assert(offsetof(PointItem, dataType) == 12, "PointItem.dataType");
static_assert(offsetof(PointItem, addressText) == 20, "PointItem.addressText");

// The value record, both directions. data holds an int64 or a double in its first 8
// bytes, or a zero-terminated text; words the driver does not use pass through.
struct PointValue {
    int32_t pointId;
    int32_t valueStatus;  // 1 in every record the driver reports
    int32_t dataType;
    int32_t reserved;  // passed through
    uint8_t data[SD_TEXT_FIELD];
};
static_assert(sizeof(PointValue) == 272, "PointValue");
static_assert(offsetof(PointValue, pointId) == 0, "PointValue.pointId");
static_assert(offsetof(PointValue, valueStatus) == 4, "PointValue.valueStatus");
static_assert(offsetof(PointValue, dataType) == 8, "PointValue.dataType");
static_assert(offsetof(PointValue, reserved) == 12, "PointValue.reserved");
static_assert(offsetof(PointValue, data) == 16, "PointValue.data");

// Commands 50 and 54.
struct PointList {
    int32_t count;
    PointItem* items;
};
static_assert(sizeof(PointList) == 8, "PointList");
static_assert(offsetof(PointList, count) == 0, "PointList.count");
static_assert(offsetof(PointList, items) == 4, "PointList.items");

// Command 51.
struct PointIdList {
    int32_t count;
    int32_t* ids;
};
static_assert(sizeof(PointIdList) == 8, "PointIdList");
static_assert(offsetof(PointIdList, count) == 0, "PointIdList.count");
static_assert(offsetof(PointIdList, ids) == 4, "PointIdList.ids");

// One item of command 55.
struct SetValueItem {
    PointItem item;
    PointValue value;
};
static_assert(sizeof(SetValueItem) == 320, "SetValueItem");
static_assert(offsetof(SetValueItem, item) == 0, "SetValueItem.item");
static_assert(offsetof(SetValueItem, value) == 48, "SetValueItem.value");

// Command 55.
struct SetValueList {
    int32_t count;
    SetValueItem* items;
};
static_assert(sizeof(SetValueList) == 8, "SetValueList");
static_assert(offsetof(SetValueList, count) == 0, "SetValueList.count");
static_assert(offsetof(SetValueList, items) == 4, "SetValueList.items");

// ---- The network record ----------------------------------------------------------------

// The driver's record of one network: command 10 writes its address into the block's
// network word, every later command for the network carries it back, command 12 frees it.
// Its layout is not part of this contract.
struct SerialNetwork;

// ---- Command block sizes ------------------------------------------------------------------

enum {
    SD_SIZE_ANY = -1,            // commands 60 and 61 examine no size
    SD_NETWORK_BLOCK_SIZE = 48,  // commands 10, 11, 12, 20, 21, 22
};

// The size every command's block must have, SD_SIZE_ANY when any size will do, or -10
// (SD_BAD_COMMAND) for a code that is not in the table.
static inline int32_t SD_CommandBlockSize(uint32_t command)
{
    switch (command) {
    case SD_CMD_INITIALISE: return (int32_t)sizeof(InitBlock);
    case SD_CMD_ADD_NETWORK:
    case SD_CMD_UPDATE_NETWORK:
    case SD_CMD_REMOVE_NETWORK:
    case SD_CMD_STATUS_TARGET:
    case SD_CMD_NOP_21:
    case SD_CMD_NOP_22: return SD_NETWORK_BLOCK_SIZE;
    case SD_CMD_TICK:
    case SD_CMD_ADD_POINTS:
    case SD_CMD_REMOVE_POINTS:
    case SD_CMD_NOP_53:
    case SD_CMD_READ_VALUES:
    case SD_CMD_SET_VALUES: return (int32_t)sizeof(CommandBlock);
    case SD_CMD_WRITE_VALUE: return (int32_t)sizeof(PointValue);  // not the block's own size
    case SD_CMD_CHANGE_SET_START:
    case SD_CMD_CHANGE_SET_COMMIT: return SD_SIZE_ANY;
    default: return SD_BAD_COMMAND;
    }
}
static_assert(SD_NETWORK_BLOCK_SIZE >= (int)sizeof(CommandBlock), "network commands' blocks");

// ---- The four exported symbols ------------------------------------------------------------

#if defined(__GNUC__)
#define SD_EXPORT __attribute__((visibility("default")))
#else
#define SD_EXPORT
#endif

SD_EXPORT int32_t SD_DriverEntryPoint(uint32_t command, void* params, int32_t size);
SD_EXPORT extern SD_HostCallback plugInEntryPoint;
SD_EXPORT extern int32_t sd_logLevel;
SD_EXPORT extern uint32_t sd_traceObject;

#ifdef __cplusplus
}
#endif

#endif  // SERIAL_DRIVER_H
