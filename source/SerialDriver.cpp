// The serial-line driver: entry point, network instances, points and values, the serial
// link and tracing. Everything runs inside one host call of SD_DriverEntryPoint at a time;
// the driver has no thread, timer or lock of its own.
#include "SerialDriver.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>

#include "SerialDriverInternal.h"
#include "SerialLib.h"

static const char traceSource[] = SD_DRIVER_SOURCE;

// ======== Globals and tracing ===============================================================

SD_HostCallback plugInEntryPoint = NULL;
int32_t sd_logLevel = 0;
uint32_t sd_traceObject = 0;

int32_t rxLen = 0;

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

#ifdef SD_DEBUG_CHECKS
void SerialAssertFailed(const char* sourceFile, int line, const char* condition)
{
    fprintf(stderr, "%s:%d: driver check failed: %s\n", sourceFile, line, condition);
    abort();
}
#endif

// ======== Allocation seam ===================================================================

// A record comes from mmap: a new network costs only the pages it touches, and a removed
// one gives all of them back, where the heap would keep (and clear) reused memory.
void* SerialDefaultAllocate(size_t count, size_t size, int kind)
{
    if (size != 0 && count > (size_t)-1 / size) return NULL;
    if (kind == SD_MEMORY_RECORD) {
        void* pages = mmap(NULL, count * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        return pages == MAP_FAILED ? NULL : pages;
    }
    return malloc(count * size);
}

void SerialDefaultRelease(void* block, size_t bytes, int kind)
{
    if (block == NULL) return;
    if (kind == SD_MEMORY_RECORD) {
        munmap(block, bytes);
    } else {
        free(block);
    }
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

// The positions stay inside the storage: every operation below relies on it.
static inline void CheckRing(const ByteRing* ring)
{
    SD_ASSERT(ring->lastPtr == ring->storage + SD_RING_CAPACITY);
    SD_ASSERT(ring->readPtr >= ring->storage && ring->readPtr <= ring->lastPtr);
    SD_ASSERT(ring->writePtr >= ring->storage && ring->writePtr <= ring->lastPtr);
    (void)ring;
}

int GetRingCount(const ByteRing* ring)
{
    CheckRing(ring);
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
    SD_ASSERT(length >= 0 && length <= SD_RING_CAPACITY - GetRingCount(ring));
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
    SD_ASSERT(length >= 0);
    if (length <= 0) return 0;
    int freeSpace = SD_RING_CAPACITY - GetRingCount(ring);
    if (freeSpace < length) {
        TraceAlways(SD_TRACE_NO_SPACE);
        return 0;
    }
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

// The free bytes that follow the write position in one piece.
int GetRingContiguousSpace(const ByteRing* ring)
{
    int freeSpace = SD_RING_CAPACITY - GetRingCount(ring);
    int toEnd = (int)(ring->lastPtr - ring->writePtr) + 1;
    return toEnd < freeSpace ? toEnd : freeSpace;
}

// Queues length bytes already written at the write position.
void CommitToRing(ByteRing* ring, int length)
{
    SD_ASSERT(length >= 0 && length <= GetRingContiguousSpace(ring));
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
    SD_ASSERT(maxCount >= 0);
    if (IsRingEmpty(ring)) return 0;
    int n = GetRingCount(ring);
    if (maxCount < n) n = maxCount;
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

// The addresses of the records created by command 10 and not yet freed by command 12:
// open addressing with linear probing, at most three quarters full, so that the check every
// command makes costs the same however many networks there are.
enum { LIVE_SLOTS = 4096, LIVE_MAX = LIVE_SLOTS / 4 * 3 };
static SerialNetwork* liveNetworks[LIVE_SLOTS];
static int liveCount = 0;

static uint32_t LiveSlotOf(const SerialNetwork* network)
{
    // Records are whole pages: the page number, spread over the slots.
    uint32_t page = (uint32_t)((uintptr_t)network >> 12);
    return (page * 0x9E3779B1u) >> 20;
}
static_assert(LIVE_SLOTS == 1 << 12, "LiveSlotOf keeps 12 bits");

static uint32_t NextLiveSlot(uint32_t slot)
{
    return (slot + 1) & (LIVE_SLOTS - 1);
}

bool IsLiveNetwork(const SerialNetwork* network)
{
    if (network == NULL) return false;
    for (uint32_t slot = LiveSlotOf(network); liveNetworks[slot] != NULL;
         slot = NextLiveSlot(slot)) {
        if (liveNetworks[slot] == network) return true;
    }
    return false;
}

static bool LinkNetwork(SerialNetwork* network)
{
    if (liveCount >= LIVE_MAX) return false;
    uint32_t slot = LiveSlotOf(network);
    while (liveNetworks[slot] != NULL) slot = NextLiveSlot(slot);
    liveNetworks[slot] = network;
    ++liveCount;
    return true;
}

// Empties the network's slot and moves back each later one of its run that may stand
// there, so that no search stops short of an address.
static void UnlinkNetwork(SerialNetwork* network)
{
    uint32_t hole = LiveSlotOf(network);
    while (liveNetworks[hole] != network) {
        SD_ASSERT(liveNetworks[hole] != NULL);
        hole = NextLiveSlot(hole);
    }
    for (uint32_t next = NextLiveSlot(hole); liveNetworks[next] != NULL;
         next = NextLiveSlot(next)) {
        uint32_t home = LiveSlotOf(liveNetworks[next]);
        if (((next - home) & (LIVE_SLOTS - 1)) >= ((next - hole) & (LIVE_SLOTS - 1))) {
            liveNetworks[hole] = liveNetworks[next];
            hole = next;
        }
    }
    liveNetworks[hole] = NULL;
    --liveCount;
}

// A zero-filled record, linked as live; NULL when it cannot be had.
static SerialNetwork* CreateNetwork()
{
    SerialNetwork* network = (SerialNetwork*)serialAllocate(1, sizeof(SerialNetwork),
                                                            SD_MEMORY_RECORD);
    if (network == NULL) return NULL;
    if (!LinkNetwork(network)) {
        TraceAlways("No room for another network: %d are live", liveCount);
        serialRelease(network, sizeof(SerialNetwork), SD_MEMORY_RECORD);
        return NULL;
    }
    return network;
}

// ======== Online status and close ===========================================================

static void ReportStatus(OnlineStatusBlock* block, int32_t* lastStatus, int status)
{
    SD_ASSERT(*lastStatus >= -1 && *lastStatus <= 1);
    if (*lastStatus != -1 && *lastStatus == status) return;
    HostRequest(SD_REQ_ONLINE_STATUS, block, (int32_t)sizeof *block);
    *lastStatus = status;
}

// Reports to each target only a status that differs from the one last reported there.
void SetOnlineStatus(SerialNetwork* network, int status)
{
    SD_ASSERT(status == 0 || status == 1);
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
        case SD_PARAM_PACKET_MODE: ApplyPacketMode(network, param.paramValue, changeFlag); break;
        case SD_PARAM_IDLE_TIMEOUT: ApplyIdleTimeout(network, param.paramValue); break;
        case SD_PARAM_PERIODIC_INTERVAL:
            ApplyPeriodicInterval(network, param.paramValue, entryInterval);
            break;
        case SD_PARAM_STRING_FORMAT: ApplyStringFormat(network, param.paramValue); break;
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
static int32_t CommitChangeSet(SerialNetwork* network, void*)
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

// Command 10, on the record the dispatch has just created and named in the block.
static int32_t AddNetwork(SerialNetwork* network, void* argument)
{
    Trace(SD_LEVEL_INFO, "Add network");
    const NetworkDescription* description = (const NetworkDescription*)argument;
    network->networkHandle = description->networkHandle;
    memcpy(&network->portConfig, description->portSettings, sizeof network->portConfig);
    network->lastStatusHandleStatus = -1;
    network->lastNetworkStatus = -1;
    network->firstRemoved = -1;
    network->idleTimeout = 100;
    network->periodicInterval = 100;
    network->packetMode = 1;
    network->stringFormat = -1;
    InitRing(&network->rxRing);
    InitRing(&network->txRing);
    CheckNetworkCustomParams(network, description->paramCount, description->customParams, NULL);
    return SD_OK;
}

// Command 11. A change raises portConfigChanged; an update that finds none leaves it as it
// was, so a repeated update cannot cancel a reopen that no tick has carried out yet.
static int32_t UpdateNetwork(SerialNetwork* network, void* argument)
{
    const NetworkDescription* description = (const NetworkDescription*)argument;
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
    CheckNetworkCustomParams(network, description->paramCount, description->customParams, &changed);
    memcpy(&network->portConfig, &settings, sizeof settings);
    if (changed) network->portConfigChanged = 1;
    return SD_OK;
}

// Command 12; the dispatch clears the block's network word after it.
static int32_t RemoveNetwork(SerialNetwork* network, void*)
{
    if (network->portOpen == 1) Close(network);
    UnlinkNetwork(network);
    serialRelease(network, sizeof(SerialNetwork), SD_MEMORY_RECORD);
    return SD_OK;
}

// Command 20. The status last sent to a second target is kept.
static int32_t RegisterStatusTarget(SerialNetwork* network, void* record)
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
static int32_t PeriodicProcessing(SerialNetwork* network, void* argument)
{
    int64_t now;
    memcpy(&now, argument, sizeof now);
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

// Whether a due tick reports the entry.
static inline bool IsReported(const PointEntry* entry)
{
    return entry->pointId != 0 && entry->dataType == SD_TYPE_STRING;
}

// The home slot of an identifier: Fibonacci hashing, which spreads identifiers that count
// up, or that step by any power of two, evenly over the slots.
static inline uint32_t PointSlotOf(int32_t pointId)
{
    return ((uint32_t)pointId * 0x9E3779B1u) >> 21;
}
static_assert(SD_POINT_SLOTS == 1 << 11, "PointSlotOf keeps 11 bits");

static inline uint32_t NextPointSlot(uint32_t slot)
{
    return (slot + 1) & (SD_POINT_SLOTS - 1);
}

// The entry of a non-zero identifier, or -1; *slot is then the free slot where its search
// ended, the one an append takes. The index is never full, so every search ends.
static int FindIndexedPoint(const SerialNetwork* network, int32_t pointId, uint32_t* slot)
{
    SD_ASSERT(pointId != 0);
    for (uint32_t s = PointSlotOf(pointId);; s = NextPointSlot(s)) {
        int index = network->pointIndex[s] - 1;
        if (index < 0) {
            *slot = s;
            return -1;
        }
        SD_ASSERT(index < network->pointCount);
        if (network->points[index].pointId == pointId) return index;
    }
}

// The index of the first entry with this identifier, or -1. A non-zero identifier is in
// at most one entry and is found through the index; 0 is the identifier of every removed
// entry (and of an entry added with it), of which the first is kept. O(1) on average.
int FindPointInList(const SerialNetwork* network, int32_t pointId)
{
    SD_ASSERT(network->pointCount >= 0 && network->pointCount <= SD_MAX_POINTS);
    if (pointId == 0) return network->firstRemoved;
    uint32_t slot;
    return FindIndexedPoint(network, pointId, &slot);
}

// Takes an entry's identifier out of the index, and moves back each later slot of its run
// that may stand in the freed one, so that no search stops short of its identifier.
static void UnindexPoint(SerialNetwork* network, int index)
{
    uint32_t hole = PointSlotOf(network->points[index].pointId);
    while (network->pointIndex[hole] != index + 1) {
        SD_ASSERT(network->pointIndex[hole] != 0);
        hole = NextPointSlot(hole);
    }
    for (uint32_t next = NextPointSlot(hole); network->pointIndex[next] != 0;
         next = NextPointSlot(next)) {
        uint32_t home = PointSlotOf(network->points[network->pointIndex[next] - 1].pointId);
        if (((next - home) & (SD_POINT_SLOTS - 1)) >= ((next - hole) & (SD_POINT_SLOTS - 1))) {
            network->pointIndex[hole] = network->pointIndex[next];
            hole = next;
        }
    }
    network->pointIndex[hole] = 0;
}

// Refreshes a known point (its value kept) or appends a new one.
int AddPointToList(SerialNetwork* network, const PointItem* item)
{
    int32_t pointId = item->pointId;
    uint32_t slot = 0;
    int index = pointId == 0 ? network->firstRemoved : FindIndexedPoint(network, pointId, &slot);
    if (index >= 0) {
        PointEntry* entry = &network->points[index];
        network->reportedPoints -= IsReported(entry);
        entry->dataType = item->dataType;
        entry->pointKind = item->pointKind;
        network->reportedPoints += IsReported(entry);
        return 0;
    }
    if (network->pointCount >= SD_MAX_POINTS) {
        TraceAlways(SD_TRACE_POINT_TABLE_FULL " Point %d is not added", pointId);
        return 0;
    }
    index = network->pointCount++;
    Trace(SD_LEVEL_INFO, "New point added at %d identifier = %d", index, pointId);
    PointEntry* entry = &network->points[index];
    entry->pointId = pointId;
    entry->dataType = item->dataType;
    entry->pointKind = item->pointKind;
    network->reportedPoints += IsReported(entry);
    if (pointId != 0) {
        network->pointIndex[slot] = (int16_t)(index + 1);
    } else {
        network->firstRemoved = index;  // none came before, or the find had found it
    }
    return 1;
}

// Command 50.
static int32_t AddPoints(SerialNetwork* network, void* argument)
{
    const PointList* list = (const PointList*)argument;
    for (int32_t i = 0; i < list->count; ++i) AddPointToList(network, &list->items[i]);
    return SD_OK;
}

// Command 51. Removed entries keep their slot, with identifier 0.
static int32_t RemovePoints(SerialNetwork* network, void* argument)
{
    const PointIdList* list = (const PointIdList*)argument;
    for (int32_t i = 0; i < list->count; ++i) {
        int32_t id;
        memcpy(&id, &list->ids[i], sizeof id);
        int index = FindPointInList(network, id);
        if (index < 0 || id == 0) continue;
        network->reportedPoints -= IsReported(&network->points[index]);
        UnindexPoint(network, index);
        network->points[index].pointId = 0;
        if (network->firstRemoved < 0 || index < network->firstRemoved) {
            network->firstRemoved = index;
        }
    }
    return SD_OK;
}

// ======== Value writes ======================================================================

static void WritePlainText(SerialNetwork* network, const PointValue* record)
{
    // A text with no zero byte in its field counts as the whole 256-byte field, so the
    // driver never reads past the record.
    const void* end = memchr(record->data, 0, SD_TEXT_FIELD);
    int length = end ? (int)((const uint8_t*)end - record->data) : SD_TEXT_FIELD;
    Trace(SD_LEVEL_INFO, "New String data received. Length = %d", length);
    Transmit(&network->txRing, record->data, length);
}

static void WriteHexText(SerialNetwork* network, const PointValue* record)
{
    ByteRing* ring = &network->txRing;
    // With room for the longest result in one piece behind the queue, the bytes are decoded
    // there and then queued where they are: a send saves a copy of every byte, and as only
    // the queue's end moves, the host sees the same as after a decode into a buffer and a
    // Transmit (which could not have refused them).
    uint8_t buffer[SD_TEXT_FIELD];
    bool inPlace = GetRingContiguousSpace(ring) >= SD_HEX_WRITE_MAX / 2;
    uint8_t* bytes = inPlace ? ring->writePtr : buffer;
    int count = DecodeHexWrite((const char*)record->data, SD_HEX_WRITE_MAX, bytes);
    Trace(SD_LEVEL_INFO, "New String Byte data received. Length = %d", count);
    TraceDump(bytes, count);
    if (inPlace) {
        CommitToRing(ring, count);
    } else {
        Transmit(ring, buffer, count);
    }
}

// Command 52: stores the record in the point's entry; a string also goes to the line.
static int32_t UpdateValue(SerialNetwork* network, const PointValue* record)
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
    memcpy(&network->values[index], record, sizeof(PointValue));
    return SD_OK;
}

static int32_t WriteValue(SerialNetwork* network, void* argument)
{
    return UpdateValue(network, (const PointValue*)argument);
}

// Command 55: every point is added first, then each value is written and confirmed.
static int32_t SetPointValue(SerialNetwork* network, void* argument)
{
    const SetValueList* list = (const SetValueList*)argument;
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

// The next chunk of received bytes becomes the record's text, as upper-case hex text when
// stringFormat is 0; the flag follows the ring, and the take is traced with its text
// unless traced is false (see FinishStringRecord).
static inline void TakeReceivedChunk(SerialNetwork* network, const PointEntry* entry,
                                     PointValue* record, bool traced)
{
    uint8_t chunk[SD_CHUNK + 1];
    uint8_t* text = network->stringFormat == 0 ? chunk : record->data;
    int n = TakeFromRing(&network->rxRing, text, SD_CHUNK);
    if (IsRingEmpty(&network->rxRing)) network->dataReceived = 0;
    if (traced) {
        Trace(SD_LEVEL_INFO, "Updated string point [%d]= %s", entry->pointId, (const char*)text);
        Trace(SD_LEVEL_INFO, "Bytes remaining to transfer = %d", GetRingCount(&network->rxRing));
    }
    // The source is never null, so all 256 bytes of the text are written.
    if (text == chunk) SetByteArrayCharToHexString(chunk, n, (char*)record->data);
}

// Completes a string point's record, which holds a copy of the stored value: a kind-40
// point takes the next chunk of received bytes, any other gets an empty text. traced is
// false only where the level was found below 3 for a whole loop that makes no host call,
// so that it cannot have changed: none of the traces here could be sent.
static inline void FinishStringRecord(SerialNetwork* network, const PointEntry* entry,
                                      PointValue* record, bool traced)
{
    SD_ASSERT(traced || !TraceEnabled(SD_LEVEL_INFO));
    if (network->dataReceived != 0 && entry->pointKind == SD_KIND_LINE_DATA) {
        TakeReceivedChunk(network, entry, record, traced);
    } else {
        if (traced) Trace(SD_LEVEL_INFO, "No data to return [%d]", entry->pointId);
        record->data[0] = 0;
    }
    record->pointId = entry->pointId;
    record->valueStatus = 1;
    record->dataType = entry->dataType;
}

// value is the entry's stored value, or NULL for one that is all zero.
void AddUpdatedValue(SerialNetwork* network, const PointEntry* entry, const PointValue* value,
                     int32_t* count, PointValue* records)
{
    if (entry->dataType == SD_TYPE_REAL) {
        double number = 0;
        if (value != NULL) memcpy(&number, value->data, sizeof number);
        Trace(SD_LEVEL_INFO, "Updated Real point value [%d]= %f", entry->pointId, number);
    } else if (entry->dataType == SD_TYPE_STRING) {
        PointValue* record = &records[*count];
        if (value != NULL) {
            memcpy(record, value, sizeof *record);
        } else {
            memset(record, 0, sizeof *record);
        }
        FinishStringRecord(network, entry, record, true);
        ++*count;
    }
    Trace(SD_LEVEL_DETAIL, "Copied user set value");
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

// A report array of count records, not cleared: every record is filled whole before it is
// sent. NULL when it cannot be had, which is traced.
static PointValue* AllocateReport(int32_t count)
{
    SD_ASSERT(count > 0);
    PointValue* records = (PointValue*)serialAllocate((size_t)count, sizeof(PointValue),
                                                      SD_MEMORY_REPORT);
    if (records == NULL) TraceAlways("No memory for a value report of %d points", count);
    return records;
}

static void ReleaseReport(PointValue* records, int32_t count)
{
    if (records != NULL) {
        serialRelease(records, (size_t)count * sizeof(PointValue), SD_MEMORY_REPORT);
    }
}

// The entry an item reads: the table's, with its index, or a temporary one built from the
// item as a new entry would be, with index -1 and no stored value.
static const PointEntry* EntryToRead(const SerialNetwork* network, const PointItem* item,
                                     PointEntry* temporary, int* index)
{
    *index = FindPointInList(network, item->pointId);
    if (*index >= 0) return &network->points[*index];
    temporary->pointId = item->pointId;
    temporary->dataType = item->dataType;
    temporary->pointKind = item->pointKind;
    return temporary;
}

// The items from first on that read a run of table entries from index on, all string
// points; returns the item after them. O(1) a lookup.
static int32_t EndOfReadRun(const SerialNetwork* network, const PointItem* items, int32_t first,
                            int32_t n, int index)
{
    int32_t end = first + 1;
    for (int next = index + 1; end < n && next < network->pointCount; ++end, ++next) {
        if (FindPointInList(network, items[end].pointId) != next) break;
        if (network->points[next].dataType != SD_TYPE_STRING) break;
    }
    return end;
}

// Command 54: at most one value report, in list order. The items are looked up once to
// size the report and again to fill it; items that read consecutive entries have their
// stored values copied in one piece. O(n).
static int32_t GetPointValue(SerialNetwork* network, void* argument)
{
    const PointList* list = (const PointList*)argument;
    int32_t n = list->count;
    if (n <= 0) return SD_OK;
    const PointItem* items = list->items;
    int32_t reported = 0;
    for (int32_t i = 0; i < n; ++i) {
        PointEntry temporary;
        int index;
        reported += EntryToRead(network, &items[i], &temporary, &index)->dataType == SD_TYPE_STRING;
    }
    // Below level 3 an item that fills no record sends nothing either.
    if (reported == 0 && !TraceEnabled(SD_LEVEL_INFO)) return SD_OK;
    PointValue* records = NULL;
    if (reported > 0) {
        records = AllocateReport(reported);
        if (records == NULL) return SD_OK;
    }
    int32_t count = 0;
    int32_t i = 0;
    while (i < n) {
        PointEntry temporary;
        int index;
        const PointEntry* entry = EntryToRead(network, &items[i], &temporary, &index);
        if (index < 0 || entry->dataType != SD_TYPE_STRING) {
            Trace(SD_LEVEL_INFO, "Have GetPointValue for FA = %s", items[i].addressText);
            AddUpdatedValue(network, entry, index >= 0 ? &network->values[index] : NULL, &count,
                            records);
            ++i;
            continue;
        }
        int32_t end = EndOfReadRun(network, items, i, n, index);
        SD_ASSERT(count + (end - i) <= reported);
        memcpy(&records[count], &network->values[index], (size_t)(end - i) * sizeof *records);
        for (; i < end; ++i, ++entry) {
            Trace(SD_LEVEL_INFO, "Have GetPointValue for FA = %s", items[i].addressText);
            FinishStringRecord(network, entry, &records[count++], true);
            Trace(SD_LEVEL_DETAIL, "Copied user set value");
        }
    }
    SD_ASSERT(count == reported);
    SendValueReport(network, count, records);
    ReleaseReport(records, reported);
    return SD_OK;
}

// ======== Idle-time report ==================================================================

#ifdef SD_DEBUG_CHECKS
static int32_t CountReportedPoints(const SerialNetwork* network)
{
    int32_t reported = 0;
    for (int32_t i = 0; i < network->pointCount; ++i) reported += IsReported(&network->points[i]);
    return reported;
}
#endif

// Fills the records of the reported entries from start on, up to the first entry that is
// not reported, into records; returns the index after the run. Their stored values are
// copied in one piece, then each record is completed. Below level 3 nothing in the run
// can trace, so no host call is made and the level cannot change: it is tested once, and
// the records are completed without a trace test each. Received bytes only drain here, so
// once the flag is clear the rest are completed with plain stores.
static int32_t FillReportedRun(SerialNetwork* network, int32_t start, int32_t entries,
                               int64_t elapsed, PointValue* records)
{
    int32_t end = start;
    // Every entry in use is reported: the run is the whole table, with no need to look.
    if (start == 0 && network->reportedPoints == entries) end = entries;
    while (end < entries && IsReported(&network->points[end])) ++end;
    memcpy(records, &network->values[start], (size_t)(end - start) * sizeof *records);
    const PointEntry* entry = &network->points[start];
    PointValue* last = records + (end - start);
    if (!TraceEnabled(SD_LEVEL_INFO)) {
        PointValue* record = records;
        for (; record != last && network->dataReceived != 0; ++record, ++entry) {
            FinishStringRecord(network, entry, record, false);
        }
        for (; record != last; ++record, ++entry) {
            record->pointId = entry->pointId;
            record->valueStatus = 1;
            record->dataType = SD_TYPE_STRING;
            record->data[0] = 0;
        }
        SD_ASSERT(!TraceEnabled(SD_LEVEL_INFO));
        return end;
    }
    for (PointValue* record = records; record != last; ++record, ++entry) {
        Trace(SD_LEVEL_DETAIL, "Elapsed time since last data received is %lli ms",
              (long long)elapsed);
        FinishStringRecord(network, entry, record, true);
        Trace(SD_LEVEL_DETAIL, "Copied user set value");
    }
    return end;
}

// Every live entry of a due tick, in table order; returns the records filled.
// O(pointCount), with one copy per run of reported entries.
static int32_t FillDueRecords(SerialNetwork* network, int64_t elapsed, PointValue* records)
{
    int32_t count = 0;
    int32_t entries = network->pointCount;
    int32_t i = 0;
    while (i < entries) {
        const PointEntry* entry = &network->points[i];
        if (IsReported(entry)) {
            int32_t end = FillReportedRun(network, i, entries, elapsed, records + count);
            count += end - i;
            SD_ASSERT(count <= network->reportedPoints);
            i = end;
            continue;
        }
        if (entry->pointId != 0) {
            Trace(SD_LEVEL_DETAIL, "Elapsed time since last data received is %lli ms",
                  (long long)elapsed);
            AddUpdatedValue(network, entry, &network->values[i], &count, NULL);
        }
        ++i;
    }
    return count;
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
    int32_t reported = network->reportedPoints;
    SD_ASSERT(reported == CountReportedPoints(network));
    // Below level 3 an entry that fills no record sends nothing either.
    if (reported == 0 && !TraceEnabled(SD_LEVEL_INFO)) return;
    PointValue* records = NULL;
    if (reported > 0) {
        records = AllocateReport(reported);
        if (records == NULL) return;
    }
    int32_t count = FillDueRecords(network, elapsed, records);
    SD_ASSERT(count == reported);
    SendValueReport(network, count, records);
    ReleaseReport(records, reported);
}

// ======== Dispatch ==========================================================================

// Command 1; block is the whole InitBlock.
static int32_t Initialise(SerialNetwork*, void* block)
{
    InitBlock init;
    memcpy(&init, block, sizeof init);
    sd_logLevel = init.logLevel;
    plugInEntryPoint = init.hostCallback;
    sd_traceObject = init.traceObject;
    Trace(SD_LEVEL_DUMP, "Driver has started");
    int32_t* address = &sd_logLevel;
    memcpy((uint8_t*)block + offsetof(InitBlock, logLevelAddress), &address, sizeof address);
    return SD_OK;
}

static int32_t NoEffect(SerialNetwork*, void*)
{
    return SD_OK;
}

static int32_t StartChangeSet(SerialNetwork*, void*)
{
    Trace(SD_LEVEL_INFO, "Serial driver has a change set started");
    return SD_OK;
}

// What the dispatch reads of a command's block before it calls the operation.
enum BlockUse {
    BLOCK_NOT_READ,  // (NULL, NULL)
    BLOCK_WHOLE,     // (NULL, the block): command 1
    BLOCK_NETWORK,   // (a live network, argument)
    NETWORK_WORD,    // (a live network, NULL): command 61 reads no more than that word
    NEW_NETWORK,     // (a new record, argument); its address, or 0, goes into the block
    FREES_NETWORK,   // (a live network, NULL); the network word is cleared after it; 0 is
                     // nothing to free
};

struct CommandEntry {
    uint32_t code;
    BlockUse use;
    int32_t (*operation)(SerialNetwork* network, void* argument);
};

// The sizes each command requires are the contract's, SD_CommandBlockSize.
static const CommandEntry commandTable[] = {
    {SD_CMD_INITIALISE, BLOCK_WHOLE, Initialise},
    {SD_CMD_ADD_NETWORK, NEW_NETWORK, AddNetwork},
    {SD_CMD_UPDATE_NETWORK, BLOCK_NETWORK, UpdateNetwork},
    {SD_CMD_REMOVE_NETWORK, FREES_NETWORK, RemoveNetwork},
    {SD_CMD_STATUS_TARGET, BLOCK_NETWORK, RegisterStatusTarget},
    {SD_CMD_NOP_21, BLOCK_NOT_READ, NoEffect},
    {SD_CMD_NOP_22, BLOCK_NOT_READ, NoEffect},
    {SD_CMD_TICK, BLOCK_NETWORK, PeriodicProcessing},
    {SD_CMD_ADD_POINTS, BLOCK_NETWORK, AddPoints},
    {SD_CMD_REMOVE_POINTS, BLOCK_NETWORK, RemovePoints},
    {SD_CMD_WRITE_VALUE, BLOCK_NETWORK, WriteValue},
    {SD_CMD_NOP_53, BLOCK_NOT_READ, NoEffect},
    {SD_CMD_READ_VALUES, BLOCK_NETWORK, GetPointValue},
    {SD_CMD_SET_VALUES, BLOCK_NETWORK, SetPointValue},
    {SD_CMD_CHANGE_SET_START, BLOCK_NOT_READ, StartChangeSet},
    {SD_CMD_CHANGE_SET_COMMIT, NETWORK_WORD, CommitChangeSet},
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
static bool RefuseUnknownNetwork(const CommandEntry* entry, const SerialNetwork* network)
{
    if (IsLiveNetwork(network)) return false;
    TraceAlways("Command %u refused: the network is not known", entry->code);
    return true;
}

static int32_t Dispatch(uint32_t command, void* params, int32_t size)
{
    const CommandEntry* entry = FindCommand(command);
    if (entry == NULL) return SD_BAD_COMMAND;
    int32_t required = SD_CommandBlockSize(command);
    if (required != SD_SIZE_ANY && size != required) return SD_BAD_SIZE;
    switch (entry->use) {
    case BLOCK_NOT_READ: return entry->operation(NULL, NULL);
    case BLOCK_WHOLE: return entry->operation(NULL, params);
    case NEW_NETWORK: {
        SerialNetwork* network = CreateNetwork();
        SetNetworkWord(params, network);
        if (network == NULL) return SD_NO_MEMORY;
        return entry->operation(network, ArgumentOf(params));
    }
    case FREES_NETWORK: {
        SerialNetwork* network = NetworkOf(params);
        if (network != NULL) {
            if (RefuseUnknownNetwork(entry, network)) return SD_UNKNOWN_NETWORK;
            entry->operation(network, NULL);
        }
        SetNetworkWord(params, NULL);
        return SD_OK;
    }
    case BLOCK_NETWORK:
    case NETWORK_WORD: break;
    }
    SerialNetwork* network = NetworkOf(params);
    if (RefuseUnknownNetwork(entry, network)) return SD_UNKNOWN_NETWORK;
    return entry->operation(network, entry->use == BLOCK_NETWORK ? ArgumentOf(params) : NULL);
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
