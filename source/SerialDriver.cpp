// The serial-line driver: entry point, network instances, points and values, the serial
// link and tracing. Everything runs inside one host call of SD_DriverEntryPoint at a time;
// the driver has no thread, timer or lock of its own.
#include "SerialDriver.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "SerialDriverInternal.h"
#include "SerialLib.h"

// ======== Globals and tracing ===============================================================

SD_HostCallback plugInEntryPoint = NULL;
int32_t sd_logLevel = 0;
uint32_t sd_traceObject = 0;

int32_t rxLen = 0;

// Records created by command 10 and not yet freed by command 12. A handful of networks at
// most, so a linear walk of the list is cheaper than anything cleverer.
static SerialNetwork* liveNetworks = NULL;

// Before command 1 there is no callback: no request is ever made.
static int32_t HostRequest(int32_t request, void* block, int32_t size)
{
    if (plugInEntryPoint == NULL) return -1;
    return plugInEntryPoint(request, block, size);
}

int TraceEnabled(int level)
{
    return sd_logLevel >= level;
}

// Set while a trace request is out, so that a call refused from inside one sends no trace
// of its own (the host would be asked to trace from inside its trace).
static bool traceRequestOut = false;

static void SendTrace(const char* sourceFile, const char* message)
{
    TraceRecord record;
    record.sourceFile = sourceFile;
    record.message = message;
    record.traceObject = sd_traceObject;
    bool outer = traceRequestOut;
    traceRequestOut = true;
    HostRequest(SD_REQ_TRACE, &record, (int32_t)sizeof record);
    traceRequestOut = outer;
}

// Composes into the 512-byte buffer; a longer text is cut to fit.
static void SendFormatted(const char* sourceFile, const char* format, va_list args)
{
    if (plugInEntryPoint == NULL) return;
    char message[SD_TRACE_BUFFER];
    vsnprintf(message, sizeof message, format, args);
    SendTrace(sourceFile, message);
}

void TraceFrom(const char* sourceFile, int level, const char* format, ...)
{
    if (!TraceEnabled(level)) return;
    va_list args;
    va_start(args, format);
    SendFormatted(sourceFile, format, args);
    va_end(args);
}

void TraceAlwaysFrom(const char* sourceFile, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SendFormatted(sourceFile, format, args);
    va_end(args);
}

// ======== Allocation seam ===================================================================

void* SerialDefaultAllocate(size_t count, size_t size, int zeroed)
{
    if (zeroed) return calloc(count, size);
    if (size != 0 && count > (size_t)-1 / size) return NULL;
    return malloc(count * size);
}

void SerialDefaultRelease(void* block)
{
    free(block);
}

SerialAllocateFn serialAllocate = SerialDefaultAllocate;
SerialReleaseFn serialRelease = SerialDefaultRelease;

// ======== Byte dump =========================================================================

enum { DUMP_LINE_BYTES = 16 };

static void TraceDumpLine(char* hex, int hexLength, const char* printable)
{
    // A short last line is filled out to the width of a full one; the printable column
    // is not.
    while (hexLength < DUMP_LINE_BYTES * 3) hex[hexLength++] = ' ';
    hex[hexLength] = 0;
    Trace(SD_LEVEL_DUMP, "%s  %s", hex, printable);
}

// Hex dump lines of 16 bytes at level 2. count bytes must be readable at bytes.
void DumpBytes(const uint8_t* bytes, int count)
{
    if (!TraceEnabled(SD_LEVEL_DUMP) || count <= 0) return;
    char hex[DUMP_LINE_BYTES * 3 + 1];
    char printable[DUMP_LINE_BYTES + 1];
    static const char lowerDigits[] = "0123456789abcdef";
    int inLine = 0;
    for (int i = 0; i < count; ++i) {
        unsigned b = bytes[i];
        // "%02x " by table: the line is terminated when it is traced.
        hex[inLine * 3] = lowerDigits[b >> 4];
        hex[inLine * 3 + 1] = lowerDigits[b & 15];
        hex[inLine * 3 + 2] = ' ';
        printable[inLine] = (isprint((int)b) && b != '\t') ? (char)b : '.';
        ++inLine;
        if (inLine == DUMP_LINE_BYTES) {
            printable[inLine] = 0;
            TraceDumpLine(hex, inLine * 3, printable);
            inLine = 0;
        }
    }
    if (inLine > 0) {
        printable[inLine] = 0;
        TraceDumpLine(hex, inLine * 3, printable);
    }
}

// ======== Byte rings ========================================================================

void InitRing(ByteRing* ring)
{
    memset(ring->storage, 0, sizeof ring->storage);
    ring->readPtr = ring->storage;
    ring->writePtr = ring->storage;
    ring->lastPtr = ring->storage + SD_RING_CAPACITY;
}

int GetRingCount(const ByteRing* ring)
{
    int count = (int)(ring->writePtr - ring->readPtr);
    if (count < 0) count += SD_RING_SIZE;
    return count;
}

bool IsRingEmpty(const ByteRing* ring)
{
    return ring->readPtr == ring->writePtr;
}

// Stores length bytes that the caller has checked will fit, in at most two copies.
static void StoreInRing(ByteRing* ring, const uint8_t* bytes, int length)
{
    int first = (int)(ring->lastPtr - ring->writePtr) + 1;
    if (length < first) {
        memcpy(ring->writePtr, bytes, (size_t)length);
        ring->writePtr += length;
    } else {
        memcpy(ring->writePtr, bytes, (size_t)first);
        memcpy(ring->storage, bytes + first, (size_t)(length - first));
        ring->writePtr = ring->storage + (length - first);
    }
}

// All or nothing; the refusal is traced at every level.
int Transmit(ByteRing* ring, const uint8_t* bytes, int length)
{
    if (length == 0) return 0;
    int freeSpace = SD_RING_CAPACITY - GetRingCount(ring);
    if (freeSpace < length) {
        TraceAlways("Can't transmit - no space");
        return 0;
    }
    if (length < 0) return 0;  // never store a negative count
    StoreInRing(ring, bytes, length);
    return length;
}

// buffer must hold 1024 bytes. The ring is left as it was.
int CopyRingToBuffer(const ByteRing* ring, uint8_t* buffer)
{
    int count = GetRingCount(ring);
    if (count == 0) return 0;
    int first = (int)(ring->lastPtr - ring->readPtr) + 1;
    if (count <= first) {
        memcpy(buffer, ring->readPtr, (size_t)count);
    } else {
        memcpy(buffer, ring->readPtr, (size_t)first);
        memcpy(buffer + first, ring->storage, (size_t)(count - first));
    }
    return count;
}

int GetRingContiguousSpace(const ByteRing* ring)
{
    int freeSpace = SD_RING_CAPACITY - GetRingCount(ring);
    int toEnd = (int)(ring->lastPtr - ring->writePtr) + 1;
    return toEnd < freeSpace ? toEnd : freeSpace;
}

void CommitToRing(ByteRing* ring, int length)
{
    ring->writePtr += length;
    if (ring->writePtr > ring->lastPtr) ring->writePtr = ring->storage;
}

void ResetRing(ByteRing* ring)
{
    ring->readPtr = ring->storage;
    ring->writePtr = ring->storage;
}

// Keeps what fits and drops the rest without a trace.
int AppendToRing(ByteRing* ring, const uint8_t* bytes, int length)
{
    int freeSpace = SD_RING_CAPACITY - GetRingCount(ring);
    int kept = length < freeSpace ? length : freeSpace;
    if (kept <= 0) return 0;
    StoreInRing(ring, bytes, kept);
    return kept;
}

// Takes the oldest bytes and writes a zero behind them: destination needs maxCount + 1.
int TakeFromRing(ByteRing* ring, uint8_t* destination, int maxCount)
{
    if (IsRingEmpty(ring)) return 0;
    int n = GetRingCount(ring);
    if (maxCount < n) n = maxCount;
    if (n < 0) n = 0;
    int first = (int)(ring->lastPtr - ring->readPtr) + 1;
    if (n <= first) {
        memcpy(destination, ring->readPtr, (size_t)n);
        ring->readPtr += n;
        if (ring->readPtr > ring->lastPtr) ring->readPtr = ring->storage;
    } else {
        memcpy(destination, ring->readPtr, (size_t)first);
        memcpy(destination + first, ring->storage, (size_t)(n - first));
        ring->readPtr = ring->storage + (n - first);
    }
    destination[n] = 0;
    return n;
}

// ======== Command block words ===============================================================

// The two words of a CommandBlock, read and written at their offsets: commands 60 and 61
// examine no size, so the block may be no longer than the network word.
static SerialNetwork* NetworkOf(const void* params)
{
    SerialNetwork* network;
    memcpy(&network, (const uint8_t*)params + offsetof(CommandBlock, network), sizeof network);
    return network;
}

static void SetNetworkWord(void* params, SerialNetwork* network)
{
    memcpy((uint8_t*)params + offsetof(CommandBlock, network), &network, sizeof network);
}

static void* ArgumentOf(const void* params)
{
    void* argument;
    memcpy(&argument, (const uint8_t*)params + offsetof(CommandBlock, argument), sizeof argument);
    return argument;
}

// ======== Network records ===================================================================

bool IsLiveNetwork(const SerialNetwork* network)
{
    if (network == NULL) return false;
    for (const SerialNetwork* live = liveNetworks; live != NULL; live = live->nextLive) {
        if (live == network) return true;
    }
    return false;
}

static void LinkNetwork(SerialNetwork* network)
{
    network->nextLive = liveNetworks;
    liveNetworks = network;
}

static void UnlinkNetwork(SerialNetwork* network)
{
    for (SerialNetwork** link = &liveNetworks; *link != NULL; link = &(*link)->nextLive) {
        if (*link == network) {
            *link = network->nextLive;
            return;
        }
    }
}

// ======== Online status and close ===========================================================

static void ReportStatus(OnlineStatusBlock* block, int32_t* lastStatus, int status)
{
    if (*lastStatus != -1 && *lastStatus == status) return;
    HostRequest(SD_REQ_ONLINE_STATUS, block, (int32_t)sizeof *block);
    *lastStatus = status;
}

// Reports to each target only a status that differs from the one last reported there.
void SetOnlineStatus(SerialNetwork* network, int status)
{
    OnlineStatusBlock block;
    memset(&block, 0, sizeof block);
    block.networkHandle = network->networkHandle;
    block.targetHandle = network->networkHandle;
    block.status = (uint8_t)status;
    ReportStatus(&block, &network->lastNetworkStatus, status);
    if (network->statusHandle != 0) {
        block.targetHandle = network->statusHandle;
        ReportStatus(&block, &network->lastStatusHandleStatus, status);
    }
    Trace(SD_LEVEL_INFO, "Set online status %d", status);
}

// Sends the close whatever portOpen holds; callers decide when to call it.
void Close(SerialNetwork* network)
{
    CloseBlock block;
    block.portHandle = network->portHandle;
    HostRequest(SD_REQ_PORT_CLOSE, &block, (int32_t)sizeof block);
    network->portOpen = 0;
    SetOnlineStatus(network, 0);
}

// ======== Custom parameters and commit ======================================================

enum {
    PARAM_PACKET_MODE = 0,
    PARAM_IDLE_TIMEOUT = 1,
    PARAM_PERIODIC_INTERVAL = 2,
    PARAM_STRING_FORMAT = 3,
    IDLE_TIMEOUT_MAX = 60000,
    INTERVAL_MIN = 100,
    INTERVAL_MAX = 1000,
};

void RequestPeriodicProcessing(SerialNetwork* network)
{
    Trace(SD_LEVEL_INFO, "Setting periodic processing to %d", network->periodicInterval);
    PeriodicBlock block;
    block.networkHandle = network->networkHandle;
    block.intervalMs = network->periodicInterval;
    HostRequest(SD_REQ_PERIODIC, &block, (int32_t)sizeof block);
}

static void ApplyPacketMode(SerialNetwork* network, int32_t value, uint8_t* changeFlag)
{
    if (value == (int32_t)network->packetMode) return;
    if (value == 0 || value == 1) {
        network->packetMode = (uint8_t)value;
    } else {
        TraceAlways("Packet mode has been changed to 1. Was %ld", (long)value);
        network->packetMode = 1;
    }
    if (changeFlag != NULL) *changeFlag = 1;
}

static void ApplyIdleTimeout(SerialNetwork* network, int32_t value)
{
    network->idleTimeout = value;
    if (value < 0) {
        TraceAlways("Periodic processing setting of %d is too low. Setting to %d", value, 0);
        network->idleTimeout = 0;
    }
    if (value > IDLE_TIMEOUT_MAX) {
        TraceAlways("Periodic processing setting of %d is too high. Setting to %d", value,
                    IDLE_TIMEOUT_MAX);
        network->idleTimeout = IDLE_TIMEOUT_MAX;
    }
    Trace(SD_LEVEL_INFO, "Idle timeout is set to %d", network->idleTimeout);
}

static void ApplyPeriodicInterval(SerialNetwork* network, int32_t value, int32_t entryInterval)
{
    network->periodicInterval = value;
    if (value < INTERVAL_MIN) {
        TraceAlways("Periodic processing setting of %d is too low. Setting to %d", value,
                    INTERVAL_MIN);
        network->periodicInterval = INTERVAL_MIN;
    }
    if (value > INTERVAL_MAX) {
        TraceAlways("Periodic processing setting of %d is too high. Setting to %d", value,
                    INTERVAL_MAX);
        network->periodicInterval = INTERVAL_MAX;
    }
    if (network->periodicStarted == 1 && network->periodicInterval != entryInterval) {
        RequestPeriodicProcessing(network);
    }
}

static void ApplyStringFormat(SerialNetwork* network, int32_t value)
{
    network->stringFormat = value;
    if (value < 0) {
        TraceAlways("Minimum setting of %d is too low. Setting to %d", value, 0);
        network->stringFormat = 0;
    }
    if (value > 1) {
        TraceAlways("Maximum setting of %d is too low. Setting to %d", value, 1);
        network->stringFormat = 1;
    }
}

// Applies the list on top of the current values, forcing each into range, then confirms
// with request 1001. changeFlag, when given, is raised by a change of packet mode.
void CheckNetworkCustomParams(SerialNetwork* network, int32_t paramCount,
                              const CustomParam* customParams, uint8_t* changeFlag)
{
    int32_t entryInterval = network->periodicInterval;
    for (int32_t i = 0; i < paramCount; ++i) {
        CustomParam param;
        memcpy(&param, &customParams[i], sizeof param);
        if (param.isSet != 1) continue;
        switch (param.paramId) {
        case PARAM_PACKET_MODE: ApplyPacketMode(network, param.paramValue, changeFlag); break;
        case PARAM_IDLE_TIMEOUT: ApplyIdleTimeout(network, param.paramValue); break;
        case PARAM_PERIODIC_INTERVAL:
            ApplyPeriodicInterval(network, param.paramValue, entryInterval);
            break;
        case PARAM_STRING_FORMAT: ApplyStringFormat(network, param.paramValue); break;
        default: break;
        }
    }
    ParamsAppliedBlock block;
    memset(&block, 0, sizeof block);
    block.networkHandle = network->networkHandle;
    block.applied = 1;
    HostRequest(SD_REQ_PARAMS_APPLIED, &block, (int32_t)sizeof block);
}

// Command 61: a network asks for its ticks at its first commit only.
static int32_t CommitChangeSet(SerialNetwork* network)
{
    if (network->periodicStarted == 0) {
        network->periodicStarted = 1;
        Trace(SD_LEVEL_INFO, "Starting periodic processing");
        RequestPeriodicProcessing(network);
    }
    Trace(SD_LEVEL_INFO, "Serial driver has a change set operation - Commit");
    return SD_OK;
}

// ======== Network lifecycle =================================================================

// Command 10. Writes the new record's address into the block at once, 0 on failure.
static int32_t AddNetwork(void* block)
{
    SerialNetwork* network = (SerialNetwork*)serialAllocate(1, sizeof(SerialNetwork), 1);
    SetNetworkWord(block, network);
    if (network == NULL) return SD_NO_MEMORY;
    LinkNetwork(network);
    Trace(SD_LEVEL_INFO, "Add network");
    const NetworkDescription* description = (const NetworkDescription*)ArgumentOf(block);
    network->networkHandle = description->networkHandle;
    memcpy(&network->portConfig, description->portSettings, sizeof network->portConfig);
    network->lastStatusHandleStatus = -1;
    network->lastNetworkStatus = -1;
    network->idleTimeout = 100;
    network->periodicInterval = 100;
    network->packetMode = 1;
    network->stringFormat = -1;
    InitRing(&network->rxRing);
    InitRing(&network->txRing);
    CheckNetworkCustomParams(network, description->paramCount, description->customParams,
                             NULL);
    return SD_OK;
}

// Command 11. A change raises portConfigChanged; an update that finds none leaves it as it
// was, so a repeated update cannot cancel a reopen that no tick has carried out yet.
void UpdateNetwork(SerialNetwork* network, const NetworkDescription* description)
{
    PortSettings settings;
    memcpy(&settings, description->portSettings, sizeof settings);
    Trace(SD_LEVEL_INFO, "Update network. Port id %d", settings.portId);
    if (settings.portId == 0 && network->portConfig.portId != 0) {
        SetOnlineStatus(network, 0);
    }
    network->networkHandle = description->networkHandle;
    uint8_t changed = 0;
    if (settings.portId > 0 && settings.portId != network->portConfig.portId) changed = 1;
    if (memcmp(settings.lineSettings, network->portConfig.lineSettings,
               sizeof settings.lineSettings) != 0) {
        changed = 1;
    }
    CheckNetworkCustomParams(network, description->paramCount, description->customParams,
                             &changed);
    memcpy(&network->portConfig, &settings, sizeof settings);
    if (changed) network->portConfigChanged = 1;
}

// Command 12. The block's network word is cleared; 0 there is nothing to free.
static int32_t RemoveNetwork(void* block)
{
    SerialNetwork* network = NetworkOf(block);
    if (network != NULL) {
        if (network->portOpen == 1) Close(network);
        UnlinkNetwork(network);
        serialRelease(network);
    }
    SetNetworkWord(block, NULL);
    return SD_OK;
}

// Command 20. The status last sent to a second target is kept.
static int32_t RegisterStatusTarget(SerialNetwork* network, const void* record)
{
    memcpy(&network->statusHandle, record, sizeof network->statusHandle);
    return SD_OK;
}

// ======== Serial port connection ============================================================

enum { PORT_TIMEOUT = 10, PACKET_SIZE = 1024 };

static void PutLittle16(uint8_t* at, uint16_t value)
{
    at[0] = (uint8_t)(value & 0xFF);
    at[1] = (uint8_t)(value >> 8);
}

// Writes the option bytes that every open adjusts into the stored settings.
static void AdjustPortOptions(SerialNetwork* network)
{
    uint8_t* settings = (uint8_t*)&network->portConfig;
    settings[SD_OPT_RESERVED_BYTE] = 0;
    if (network->packetMode == 1) {
        settings[SD_OPT_PACKET_MODE] = 1;
        PutLittle16(settings + SD_OPT_PACKET_SIZE, PACKET_SIZE);
        PutLittle16(settings + SD_OPT_PACKET_WORD_A, 1);
        PutLittle16(settings + SD_OPT_PACKET_WORD_B, 1);
        memset(settings + SD_OPT_PACKET_BYTES, 0, SD_OPT_PACKET_BYTES_END - SD_OPT_PACKET_BYTES);
    } else {
        settings[SD_OPT_PACKET_MODE] = 0;
    }
    int32_t framing;
    memcpy(&framing, settings + SD_FRAMING_WORD, sizeof framing);
    settings[SD_OPT_START_CHAR] = framing == 2 ? ASCII_STX : 0;
    settings[SD_OPT_END_CHAR] = framing == 2 ? ASCII_ETX : 0;
}

static void OpenPort(SerialNetwork* network)
{
    Trace(SD_LEVEL_INFO, "Master: Open port");
    PortOpenBlock block;
    memset(&block, 0, sizeof block);
    Trace(SD_LEVEL_INFO, "Open Serial port");
    AdjustPortOptions(network);
    block.portId = network->portConfig.portId;
    memcpy(block.settings, (const uint8_t*)&network->portConfig + 4, sizeof block.settings);
    Trace(SD_LEVEL_INFO, "Open Serial port with port id %d", block.portId);
    if (HostRequest(SD_REQ_PORT_OPEN, &block, (int32_t)sizeof block) != 0) {
        TraceAlways("Failed to open serial port");
        SetOnlineStatus(network, 0);
        return;
    }
    network->portHandle = block.portHandle;
    network->portOpen = 1;
    Trace(SD_LEVEL_INFO, "Serial port opened");
    if (network->portOpen) {
        Trace(SD_LEVEL_INFO, "Setting timeout to %d", PORT_TIMEOUT);
        PortTimeoutBlock timeout;
        timeout.portHandle = network->portHandle;
        timeout.timeout = PORT_TIMEOUT;
        HostRequest(SD_REQ_PORT_TIMEOUT, &timeout, (int32_t)sizeof timeout);
    }
    Trace(SD_LEVEL_INFO, "Flush buffer");
    if (network->portOpen) {
        Trace(SD_LEVEL_INFO, "Send flush buffer");
        PortFlushBlock flush;
        memset(&flush, 0, sizeof flush);
        flush.portHandle = network->portHandle;
        flush.firstFlag = 1;
        flush.secondFlag = 1;
        HostRequest(SD_REQ_PORT_FLUSH, &flush, (int32_t)sizeof flush);
    }
    SetOnlineStatus(network, 1);
}

// ======== Send and receive ==================================================================

static void SendStep(SerialNetwork* network)
{
    int length = CopyRingToBuffer(&network->txRing, network->txBuffer);
    Trace(SD_LEVEL_INFO, "SendToPort is called. length = %d", length);
    if (length > 0) {
        SendBlock block;
        block.portHandle = network->portHandle;
        block.data = network->txBuffer;
        block.length = length;
        block.reserved = 0;
        TraceDump(network->txBuffer, length);
        HostRequest(SD_REQ_PORT_SEND, &block, (int32_t)sizeof block);
        ResetRing(&network->txRing);
    }
    network->newDataToSend = 0;
}

// A length outside 0..1024 is taken as the nearest bound, so nothing past rxBuffer is read.
static void ReceiveStep(SerialNetwork* network, int64_t now)
{
    ReceiveBlock block;
    block.portHandle = network->portHandle;
    block.buffer = network->rxBuffer;
    block.capacity = SD_LINE_BUFFER;
    block.received = 0;
    HostRequest(SD_REQ_PORT_RECEIVE, &block, (int32_t)sizeof block);
    int32_t received = block.received;
    if (received < 0) received = 0;
    if (received > SD_LINE_BUFFER) received = SD_LINE_BUFFER;
    if (received != 0) {
        Trace(SD_LEVEL_INFO, "Data received. Length = %zd", (ssize_t)received);
        TraceDump(network->rxBuffer, received);
        network->lastReceiveTime = now;
        AppendToRing(&network->rxRing, network->rxBuffer, received);
    }
    rxLen = received;
    Trace(SD_LEVEL_DETAIL, "ReceiveFromPort returns %d", rxLen);
    if (rxLen > 0) network->dataReceived = 1;
}

static void SendAndReceive(SerialNetwork* network, int64_t now)
{
    Trace(SD_LEVEL_DETAIL, "newDataToSend is set to %d", network->newDataToSend);
    if (network->newDataToSend == 1) SendStep(network);
    ReceiveStep(network, now);
}

static void ReportIdleValues(SerialNetwork* network, int64_t now);

// Command 40: port connection, then send and receive, then the idle-time report.
int PeriodicProcessing(SerialNetwork* network, const int64_t* timeValue)
{
    int64_t now;
    memcpy(&now, timeValue, sizeof now);
    if (network->portConfig.portId > 0) {
        if (network->portConfigChanged == 1) {
            Trace(SD_LEVEL_INFO, "Master: port configuration changed. Close port");
            Close(network);
            network->portConfigChanged = 0;
        } else if (network->portOpen != 0) {
            SendAndReceive(network, now);
        } else {
            OpenPort(network);
        }
    }
    ReportIdleValues(network, now);
    return SD_OK;
}

// ======== Point table =======================================================================

// A linear scan over the entries in use: O(pointCount) per lookup. The scan walks a
// pointer to an end, which leaves one compare per entry beside the identifier's.
int FindPointInList(const SerialNetwork* network, int32_t pointId)
{
    const PointEntry* first = network->points;
    const PointEntry* end = first + (network->pointCount > 0 ? network->pointCount : 0);
    for (const PointEntry* entry = first; entry != end; ++entry) {
        if (entry->pointId == pointId) return (int)(entry - first);
    }
    return -1;
}

// Refreshes a known point (its value kept) or appends a new one.
int AddPointToList(SerialNetwork* network, const PointItem* item)
{
    PointItem copy;
    memcpy(&copy, item, sizeof copy);
    int index = FindPointInList(network, copy.pointId);
    int appended = 0;
    if (index < 0) {
        if (network->pointCount >= SD_MAX_POINTS) {
            TraceAlways("Point table is full. Point %d is not added", copy.pointId);
            return 0;
        }
        index = network->pointCount++;
        appended = 1;
        Trace(SD_LEVEL_INFO, "New point added at %d identifier = %d", index, copy.pointId);
    }
    PointEntry* entry = &network->points[index];
    entry->pointId = copy.pointId;
    entry->dataType = copy.dataType;
    entry->pointKind = copy.pointKind;
    return appended;
}

// Command 50.
static int32_t AddPoints(SerialNetwork* network, const PointList* list)
{
    for (int32_t i = 0; i < list->count; ++i) AddPointToList(network, &list->items[i]);
    return SD_OK;
}

// Command 51. Removed entries keep their slot, with identifier 0.
static int32_t RemovePoints(SerialNetwork* network, const PointIdList* list)
{
    for (int32_t i = 0; i < list->count; ++i) {
        int32_t id;
        memcpy(&id, &list->ids[i], sizeof id);
        int index = FindPointInList(network, id);
        if (index >= 0) network->points[index].pointId = 0;
    }
    return SD_OK;
}

// ======== Value writes ======================================================================

enum { HEX_WRITE_MAX = 128, TEXT_FIELD = 256 };

static void WritePlainText(SerialNetwork* network, const PointValue* record)
{
    // A text with no zero byte in its field counts as the whole 256-byte field, so the
    // driver never reads past the record.
    const void* end = memchr(record->data, 0, TEXT_FIELD);
    int length = end ? (int)((const uint8_t*)end - record->data) : TEXT_FIELD;
    Trace(SD_LEVEL_INFO, "New String data received. Length = %d", length);
    Transmit(&network->txRing, record->data, length);
}

static void WriteHexText(SerialNetwork* network, const PointValue* record)
{
    ByteRing* ring = &network->txRing;
    // Below level 2 nothing is traced, so no host call comes between the decode and the
    // store: with room for the longest result in one piece, the bytes are decoded
    // straight into the ring, where Transmit would have copied them.
    if (sd_logLevel < SD_LEVEL_DUMP && GetRingContiguousSpace(ring) >= HEX_WRITE_MAX / 2) {
        CommitToRing(ring, DecodeHexWrite((const char*)record->data, HEX_WRITE_MAX,
                                          ring->writePtr));
        return;
    }
    uint8_t buffer[TEXT_FIELD];
    int count = DecodeHexWrite((const char*)record->data, HEX_WRITE_MAX, buffer);
    Trace(SD_LEVEL_INFO, "New String Byte data received. Length = %d", count);
    TraceDump(buffer, count);
    Transmit(ring, buffer, count);
}

// Command 52: stores the record in the point's entry; a string also goes to the line.
int UpdateValue(SerialNetwork* network, const PointValue* record)
{
    Trace(SD_LEVEL_INFO, "Serial driver SDA_UpdateValue for %d", record->pointId);
    int index = FindPointInList(network, record->pointId);
    if (index < 0) return SD_OK;
    switch (record->dataType) {
    case SD_TYPE_INTEGER: {
        long long value;
        memcpy(&value, record->data, sizeof value);
        Trace(SD_LEVEL_INFO, "New Integer data received = %lld", value);
        break;
    }
    case SD_TYPE_REAL: {
        double value;
        memcpy(&value, record->data, sizeof value);
        Trace(SD_LEVEL_INFO, "New Real data received = %f", value);
        break;
    }
    case SD_TYPE_STRING:
        if (network->stringFormat == 0) {
            WriteHexText(network, record);
        } else {
            WritePlainText(network, record);
        }
        network->newDataToSend = 1;
        break;
    default: break;
    }
    memcpy(&network->points[index].value, record, sizeof(PointValue));
    network->valueWritten[index] = 1;
    return SD_OK;
}

// Command 55: every point is added first, then each value is written and confirmed.
int SetPointValue(SerialNetwork* network, const SetValueList* list)
{
    if (list->count <= 0) return SD_OK;
    for (int32_t i = 0; i < list->count; ++i) AddPointToList(network, &list->items[i].item);
    for (int32_t i = 0; i < list->count; ++i) {
        const SetValueItem* item = &list->items[i];
        Trace(SD_LEVEL_INFO, "Have SetPointValue for FA = %s", item->item.addressText);
        UpdateValue(network, &item->value);
        SetValueDoneBlock done;
        done.networkHandle = network->networkHandle;
        done.pointId = item->item.pointId;
        done.done = 1;
        HostRequest(SD_REQ_SET_VALUE_DONE, &done, (int32_t)sizeof done);
    }
    return SD_OK;
}

// ======== Value reads =======================================================================

// After a take: the flag follows the ring, and the take is traced with its text.
static inline void EndTake(SerialNetwork* network, const PointEntry* entry, const uint8_t* text)
{
    if (IsRingEmpty(&network->rxRing)) network->dataReceived = 0;
    Trace(SD_LEVEL_INFO, "Updated string point [%d]= %s", entry->pointId, (const char*)text);
    Trace(SD_LEVEL_INFO, "Bytes remaining to transfer = %d", GetRingCount(&network->rxRing));
}

// The next chunk of received bytes, encoded as upper-case hex text into the record's
// text. Out of line, so that its chunk buffer stays off the common paths.
__attribute__((noinline)) static void TakeReceivedHexChunk(SerialNetwork* network,
                                                           const PointEntry* entry,
                                                           PointValue* record)
{
    uint8_t chunk[SD_CHUNK + 1];
    chunk[0] = 0;
    int n = TakeFromRing(&network->rxRing, chunk, SD_CHUNK);
    EndTake(network, entry, chunk);
    // The source is never null, so all 256 bytes of the text are written.
    SetByteArrayCharToHexString(chunk, n, (char*)record->data);
}

// The next chunk of received bytes becomes the record's text, as upper-case hex text when
// stringFormat is 0; plain text is taken straight into the record.
static inline __attribute__((always_inline)) void TakeReceivedChunk(SerialNetwork* network,
                                                                    const PointEntry* entry,
                                                                    PointValue* record)
{
    if (network->stringFormat == 0) {
        TakeReceivedHexChunk(network, entry, record);
        return;
    }
    TakeFromRing(&network->rxRing, record->data, SD_CHUNK);
    EndTake(network, entry, record->data);
}

// Traced is false only in a loop that runs below level 3, where none of the record's
// traces can be sent; such a loop makes no host request, so the level cannot change
// while it runs, and it is compiled without the level tests. Receiving is false only in
// a loop that started with nothing received, which nothing in it can change: it is
// compiled without the taking of chunks.
template <bool Traced, bool Receiving>
static inline __attribute__((always_inline)) void FillStringText(SerialNetwork* network,
                                                                 const PointEntry* entry,
                                                                 PointValue* record)
{
    if (!Receiving || network->dataReceived == 0 || entry->pointKind != SD_KIND_LINE_DATA) {
        if (Traced) Trace(SD_LEVEL_INFO, "No data to return [%d]", entry->pointId);
        record->data[0] = 0;
        return;
    }
    TakeReceivedChunk(network, entry, record);
}

// Fills the record at *next from the entry and moves *next on, for a string point only.
// Only a reported point touches the array, so *next may be NULL when no string point
// comes. The stored value is copied only when written is 1; otherwise it is all zero and
// the slot must already be zero-filled. Inlined into the due tick's loop, where a call
// per point would cost more than the rest of the record's work. Traced and Receiving as
// for FillStringText.
template <bool Traced, bool Receiving = true>
static inline __attribute__((always_inline)) void FillReportRecord(SerialNetwork* network,
                                                                   const PointEntry* entry,
                                                                   bool written,
                                                                   PointValue** next)
{
    PointValue* record = NULL;
    int reported = 0;
    if (entry->dataType == SD_TYPE_REAL) {
        if (Traced) {
            double value;
            memcpy(&value, entry->value.data, sizeof value);
            Trace(SD_LEVEL_INFO, "Updated Real point value [%d]= %f", entry->pointId, value);
        }
    } else if (entry->dataType == SD_TYPE_STRING) {
        reported = 1;
        record = *next;
        if (written) memcpy(record, &entry->value, sizeof *record);
        FillStringText<Traced, Receiving>(network, entry, record);
    }
    if (Traced) Trace(SD_LEVEL_DETAIL, "Copied user set value");
    if (!reported) return;
    record->pointId = entry->pointId;
    record->valueStatus = 1;
    record->dataType = entry->dataType;
    *next = record + 1;
}

void AddUpdatedValue(SerialNetwork* network, const PointEntry* entry, int32_t* count,
                     PointValue* records)
{
    PointValue* slot = records != NULL ? records + *count : NULL;
    PointValue* next = slot;
    FillReportRecord<true>(network, entry, true, &next);
    if (next != slot) ++*count;
}

static void SendValueReport(SerialNetwork* network, int32_t count, PointValue* records)
{
    if (count <= 0) return;
    ValueReportBlock block;
    block.networkHandle = network->networkHandle;
    block.reserved = 0;
    block.count = count;
    block.records = records;
    HostRequest(SD_REQ_VALUE_REPORT, &block, (int32_t)sizeof block);
}

// A report array of count records, zero-filled when some record starts from a value that
// was never written; NULL only when a non-empty one cannot be had, which is traced. An
// array of 0 records is not a failure.
static PointValue* AllocateReport(int32_t count, bool zeroed, bool* failed)
{
    *failed = false;
    PointValue* records = (PointValue*)serialAllocate((size_t)count, sizeof(PointValue), 0);
    if (records == NULL && count > 0) {
        TraceAlways("No memory for a value report of %d points", count);
        *failed = true;
    }
    // Cleared here rather than by the allocator: glibc's calloc clears without the
    // vector stores that memset uses, at four times the cost.
    if (records != NULL && zeroed) memset(records, 0, (size_t)count * sizeof(PointValue));
    return records;
}

static void BuildTemporaryEntry(const PointItem* item, PointEntry* entry)
{
    memset(entry, 0, sizeof *entry);
    entry->pointId = item->pointId;
    entry->dataType = item->dataType;
    entry->pointKind = item->pointKind;
}

enum { KEPT_LOOKUPS = 256 };  // 512 bytes of table indices, all below SD_MAX_POINTS

// The records that the n items of a read fill (one per string point), looked up once;
// the first KEPT_LOOKUPS indices are kept for the pass that fills them. *unwritten counts
// the records that start from a value never written (an unknown point's included). Out
// of line, so that the scan of each lookup keeps its registers. O(n * pointCount).
__attribute__((noinline)) static int32_t CountReadRecords(const SerialNetwork* network,
                                                          const PointItem* items, int32_t n,
                                                          int16_t* kept, int32_t* unwritten)
{
    int32_t reported = 0;
    *unwritten = 0;
    for (int32_t i = 0; i < n; ++i) {
        PointItem item;
        memcpy(&item, &items[i], sizeof item);
        int index = FindPointInList(network, item.pointId);
        if (i < KEPT_LOOKUPS) kept[i] = (int16_t)index;
        int32_t dataType = index >= 0 ? network->points[index].dataType : item.dataType;
        bool string = dataType == SD_TYPE_STRING;
        reported += string;
        *unwritten += string && (index < 0 || network->valueWritten[index] == 0);
    }
    return reported;
}

// Command 54: at most one value report, in list order. The items are looked up first to
// size the report; items past the first 256 are looked up again when filled.
int GetPointValue(SerialNetwork* network, const PointList* list)
{
    int32_t n = list->count;
    if (n <= 0) return SD_OK;
    int16_t kept[KEPT_LOOKUPS];
    int32_t unwritten;
    int32_t reported = CountReadRecords(network, list->items, n, kept, &unwritten);
    // Below level 3 an item that fills no record sends nothing either.
    if (reported == 0 && !TraceEnabled(SD_LEVEL_INFO)) return SD_OK;
    PointValue* records = NULL;
    if (reported > 0) {
        bool failed;
        records = AllocateReport(reported, unwritten > 0, &failed);
        if (failed) return SD_OK;
    }
    PointValue* next = records;
    for (int32_t i = 0; i < n; ++i) {
        PointItem item;
        memcpy(&item, &list->items[i], sizeof item);
        int index = i < KEPT_LOOKUPS ? kept[i] : FindPointInList(network, item.pointId);
        Trace(SD_LEVEL_INFO, "Have GetPointValue for FA = %s", item.addressText);
        if (index >= 0) {
            FillReportRecord<true>(network, &network->points[index],
                                   network->valueWritten[index] != 0, &next);
        } else {
            PointEntry temporary;
            BuildTemporaryEntry(&item, &temporary);
            FillReportRecord<true>(network, &temporary, false, &next);
        }
    }
    SendValueReport(network, records != NULL ? (int32_t)(next - records) : 0, records);
    if (records != NULL) serialRelease(records);
    return SD_OK;
}

// ======== Idle-time report ==================================================================

// String points among the live entries: the records a due tick fills. *unwritten counts
// those whose value was never written. O(pointCount).
static int32_t CountReportedPoints(const SerialNetwork* network, int32_t* unwritten)
{
    int32_t reported = 0;
    int32_t neverWritten = 0;
    for (int32_t i = 0; i < network->pointCount; ++i) {
        const PointEntry* entry = &network->points[i];
        if (entry->pointId == 0 || entry->dataType != SD_TYPE_STRING) continue;
        ++reported;
        neverWritten += network->valueWritten[i] == 0;
    }
    *unwritten = neverWritten;
    return reported;
}

// Every live entry of a due tick, in table order; returns the records filled. Traced and
// Receiving as for FillStringText.
template <bool Traced, bool Receiving = true>
static int32_t FillDueRecords(SerialNetwork* network, int64_t elapsed, PointValue* records)
{
    PointValue* next = records;
    int32_t entries = network->pointCount;  // not reread after each record's stores
    for (int32_t i = 0; i < entries; ++i) {
        const PointEntry* entry = &network->points[i];
        if (entry->pointId == 0) continue;
        if (Traced) {
            Trace(SD_LEVEL_DETAIL, "Elapsed time since last data received is %lli ms",
                  (long long)elapsed);
        }
        FillReportRecord<Traced, Receiving>(network, entry, network->valueWritten[i] != 0,
                                            &next);
    }
    return records != NULL ? (int32_t)(next - records) : 0;
}

// The last step of every tick. Elapsed time is the same for every entry, so the due test
// is made once. A tick that is not due visits the entries only at level 4, for the
// elapsed-time trace; a due tick costs O(pointCount) and allocates a report only when it
// has string points to fill, for exactly those.
static void ReportIdleValues(SerialNetwork* network, int64_t now)
{
    int64_t elapsed = (int64_t)((uint64_t)now - (uint64_t)network->lastReceiveTime);
    if ((uint64_t)elapsed < (uint64_t)(int64_t)network->idleTimeout) {
        if (!TraceEnabled(SD_LEVEL_DETAIL)) return;
        for (int32_t i = 0; i < network->pointCount; ++i) {
            if (network->points[i].pointId == 0) continue;
            Trace(SD_LEVEL_DETAIL, "Elapsed time since last data received is %lli ms",
                  (long long)elapsed);
        }
        return;
    }
    int32_t unwritten;
    int32_t reported = CountReportedPoints(network, &unwritten);
    // Below level 3 an entry that fills no record sends nothing either.
    if (reported == 0 && !TraceEnabled(SD_LEVEL_INFO)) return;
    PointValue* records = NULL;
    if (reported > 0) {
        bool failed;
        records = AllocateReport(reported, unwritten > 0, &failed);
        if (failed) return;
    }
    int32_t count;
    if (TraceEnabled(SD_LEVEL_INFO)) {
        count = FillDueRecords<true>(network, elapsed, records);
    } else if (network->dataReceived != 0) {
        count = FillDueRecords<false, true>(network, elapsed, records);
    } else {
        count = FillDueRecords<false, false>(network, elapsed, records);
    }
    SendValueReport(network, count, records);
    if (records != NULL) serialRelease(records);
}

// ======== Dispatch ==========================================================================

enum { SIZE_ANY = -1 };

// Command 1.
static int32_t Initialise(void* params)
{
    InitBlock block;
    memcpy(&block, params, sizeof block);
    sd_logLevel = block.logLevel;
    plugInEntryPoint = block.hostCallback;
    sd_traceObject = block.traceObject;
    Trace(SD_LEVEL_DUMP, "Driver has started");
    int32_t* address = &sd_logLevel;
    memcpy((uint8_t*)params + offsetof(InitBlock, logLevelAddress), &address, sizeof address);
    return SD_OK;
}

static int32_t NoEffect(void*)
{
    return SD_OK;
}

static int32_t StartChangeSet(void*)
{
    Trace(SD_LEVEL_INFO, "Serial driver has a change set started");
    return SD_OK;
}

static int32_t HandleAddNetwork(void* params)
{
    return AddNetwork(params);
}

static int32_t HandleRemoveNetwork(void* params)
{
    return RemoveNetwork(params);
}


static int32_t HandleUpdateNetwork(void* params)
{
    UpdateNetwork(NetworkOf(params), (const NetworkDescription*)ArgumentOf(params));
    return SD_OK;
}

static int32_t HandleStatusTarget(void* params)
{
    return RegisterStatusTarget(NetworkOf(params), ArgumentOf(params));
}

static int32_t HandleTick(void* params)
{
    return PeriodicProcessing(NetworkOf(params), (const int64_t*)ArgumentOf(params));
}

static int32_t HandleAddPoints(void* params)
{
    return AddPoints(NetworkOf(params), (const PointList*)ArgumentOf(params));
}

static int32_t HandleRemovePoints(void* params)
{
    return RemovePoints(NetworkOf(params), (const PointIdList*)ArgumentOf(params));
}

static int32_t HandleWriteValue(void* params)
{
    return UpdateValue(NetworkOf(params), (const PointValue*)ArgumentOf(params));
}

static int32_t HandleReadValues(void* params)
{
    return GetPointValue(NetworkOf(params), (const PointList*)ArgumentOf(params));
}

static int32_t HandleSetValues(void* params)
{
    return SetPointValue(NetworkOf(params), (const SetValueList*)ArgumentOf(params));
}

static int32_t HandleCommit(void* params)
{
    return CommitChangeSet(NetworkOf(params));
}

enum NetworkWord { NO_NETWORK = 0, NEEDS_NETWORK = 1, FREES_NETWORK = 2 };

struct CommandEntry {
    uint32_t code;
    int32_t size;          // the exact size required, or SIZE_ANY
    NetworkWord network;   // whether the block's network word must name a live record
    int32_t (*handler)(void* params);
};

static const CommandEntry commandTable[] = {
    {SD_CMD_INITIALISE, (int32_t)sizeof(InitBlock), NO_NETWORK, Initialise},
    {SD_CMD_ADD_NETWORK, 48, NO_NETWORK, HandleAddNetwork},
    {SD_CMD_UPDATE_NETWORK, 48, NEEDS_NETWORK, HandleUpdateNetwork},
    {SD_CMD_REMOVE_NETWORK, 48, FREES_NETWORK, HandleRemoveNetwork},
    {SD_CMD_STATUS_TARGET, 48, NEEDS_NETWORK, HandleStatusTarget},
    {SD_CMD_NOP_21, 48, NO_NETWORK, NoEffect},
    {SD_CMD_NOP_22, 48, NO_NETWORK, NoEffect},
    {SD_CMD_TICK, 8, NEEDS_NETWORK, HandleTick},
    {SD_CMD_ADD_POINTS, 8, NEEDS_NETWORK, HandleAddPoints},
    {SD_CMD_REMOVE_POINTS, 8, NEEDS_NETWORK, HandleRemovePoints},
    {SD_CMD_WRITE_VALUE, (int32_t)sizeof(PointValue), NEEDS_NETWORK, HandleWriteValue},
    {SD_CMD_NOP_53, 8, NO_NETWORK, NoEffect},
    {SD_CMD_READ_VALUES, 8, NEEDS_NETWORK, HandleReadValues},
    {SD_CMD_SET_VALUES, 8, NEEDS_NETWORK, HandleSetValues},
    {SD_CMD_CHANGE_SET_START, SIZE_ANY, NO_NETWORK, StartChangeSet},
    {SD_CMD_CHANGE_SET_COMMIT, SIZE_ANY, NEEDS_NETWORK, HandleCommit},
};

static const CommandEntry* FindCommand(uint32_t code)
{
    for (const CommandEntry& entry : commandTable) {
        if (entry.code == code) return &entry;
    }
    return NULL;
}

// A command that names no live record touches nothing: a double remove or a tick for a
// removed network can never reach freed memory.
static bool RefuseUnknownNetwork(const CommandEntry* entry, void* params)
{
    if (entry->network == NO_NETWORK) return false;
    SerialNetwork* network = NetworkOf(params);
    if (entry->network == FREES_NETWORK && network == NULL) return false;
    if (IsLiveNetwork(network)) return false;
    TraceAlways("Command %u refused: the network is not known", entry->code);
    return true;
}

static int32_t Dispatch(uint32_t command, void* params, int32_t size)
{
    const CommandEntry* entry = FindCommand(command);
    if (entry == NULL) return SD_BAD_COMMAND;
    if (entry->size != SIZE_ANY && size != entry->size) return SD_BAD_SIZE;
    if (RefuseUnknownNetwork(entry, params)) return SD_UNKNOWN_NETWORK;
    return entry->handler(params);
}

// Calls of the entry point still running: 1 inside a command, more only for the two
// commands that may come from inside a request.
static int32_t callsRunning = 0;

// A command that comes from inside one of the driver's requests would act on records the
// running command holds (a network freed under its open, a report array sized before a
// point changed type, a receive buffer reused). Only the two that do nothing may.
static bool AllowedInsideRequest(uint32_t command)
{
    return command == SD_CMD_NOP_21 || command == SD_CMD_NOP_53;
}

extern "C" int32_t SD_DriverEntryPoint(uint32_t command, void* params, int32_t size)
{
    if (callsRunning > 0 && !AllowedInsideRequest(command)) {
        // From inside a trace request, the refusal's own trace would nest once more.
        if (!traceRequestOut) {
            TraceAlways("Command %u refused: called from inside a request", command);
        }
        return SD_NESTED_CALL;
    }
    ++callsRunning;
    int32_t result = Dispatch(command, params, size);
    --callsRunning;
    return result;
}
