// The driver's own records and operations, shared by its source files and reachable by
// the tests through the static library. None of these is exported from the shared object,
// and the host sees none of the records: it holds a network's address only.
#ifndef SERIAL_DRIVER_INTERNAL_H
#define SERIAL_DRIVER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "SerialDriver.h"
#include "SerialTrace.h"

enum {
    ASCII_STX = 2,
    ASCII_ETX = 3,
    SD_RING_SIZE = SD_RING_CAPACITY + 1,  // storage; full would look empty
    SD_POINT_SLOTS = 2048,                // point index: a power of two, over twice the points
};

// ---- Records ------------------------------------------------------------------------------

// One entry of a network's point table; its stored value is kept apart, at the same index
// of SerialNetwork.values. Type comes before kind here, unlike PointItem.
struct PointEntry {
    int32_t pointId;  // 0: removed
    int32_t dataType;
    int32_t pointKind;
};
static_assert(sizeof(PointEntry) == 12, "PointEntry");
static_assert(offsetof(PointEntry, pointId) == 0, "PointEntry.pointId");
static_assert(offsetof(PointEntry, dataType) == 4, "PointEntry.dataType");
static_assert(offsetof(PointEntry, pointKind) == 8, "PointEntry.pointKind");

// A byte queue of 1024 bytes of storage that holds at most 1023 (full would look empty).
struct ByteRing {
    uint8_t storage[SD_RING_SIZE];
    uint8_t* readPtr;   // oldest queued byte
    uint8_t* writePtr;  // where the next byte goes
    uint8_t* lastPtr;   // storage + 1023, set by InitRing
};
static_assert(sizeof(ByteRing) == SD_RING_SIZE + 3 * sizeof(void*), "ByteRing");
static_assert(offsetof(ByteRing, readPtr) == SD_RING_SIZE, "ByteRing.readPtr");

// Everything the driver knows about one network, in one zero-filled block of pages from
// command 10 to command 12. The fields a network of a few points uses come first, so that
// it touches only the first pages of each part: the state, the entries in use, the slots
// its identifiers hash to, and the values written.
struct SerialNetwork {
    uint32_t networkHandle;
    uint32_t statusHandle;           // second status target; 0 = none
    int32_t lastNetworkStatus;       // -1 = none reported yet
    int32_t lastStatusHandleStatus;  // -1 = none reported yet
    PortSettings portConfig;
    int32_t pointCount;      // entries in use, 0 to SD_MAX_POINTS; never lowered
    int32_t firstRemoved;    // the lowest entry with identifier 0; -1 = none
    int32_t reportedPoints;  // entries a due tick reports: identifier not 0, string
    uint32_t portHandle;
    uint8_t periodicStarted;
    uint8_t portConfigChanged;
    uint8_t portOpen;
    uint8_t newDataToSend;
    uint8_t dataReceived;
    uint8_t packetMode;
    alignas(8) int64_t lastReceiveTime;  // aligned alike on i686 and armhf
    int32_t idleTimeout;
    int32_t periodicInterval;
    int32_t stringFormat;  // 0 hex text; -1 (default) or 1 plain text
    uint8_t rxBuffer[SD_LINE_BUFFER];
    ByteRing rxRing;
    uint8_t txBuffer[SD_LINE_BUFFER];
    ByteRing txRing;
    PointEntry points[SD_MAX_POINTS];
    // Open addressing with linear probing: entry index + 1 of each non-zero identifier in
    // the table, 0 for a free slot. One page of its own, which a small network touches once.
    alignas(4096) int16_t pointIndex[SD_POINT_SLOTS];
    // The last record the host wrote to each entry; zero until then. Aligned as the heap
    // aligns a report array, so that the copy of a run moves whole aligned words.
    alignas(16) PointValue values[SD_MAX_POINTS];
};
static_assert(offsetof(SerialNetwork, networkHandle) == 0, "SerialNetwork.networkHandle");
static_assert(offsetof(SerialNetwork, portConfig) % 4 == 0, "SerialNetwork.portConfig");
static_assert(offsetof(SerialNetwork, lastReceiveTime) % 8 == 0, "SerialNetwork.lastReceiveTime");
static_assert(offsetof(SerialNetwork, rxRing) < 4096 && offsetof(SerialNetwork, txRing) < 8192,
              "the state and the rings fill the first two pages");
static_assert(offsetof(SerialNetwork, values) % 16 == 0, "SerialNetwork.values");
static_assert(sizeof(SerialNetwork::pointIndex) == 4096, "the point index fills one page");
static_assert((SD_POINT_SLOTS & (SD_POINT_SLOTS - 1)) == 0 && SD_POINT_SLOTS >= 2 * SD_MAX_POINTS,
              "the point index is a power of two, at most half full");
static_assert(SD_MAX_POINTS < 32767, "entry indices + 1 fit the index's slots");

// ---- Allocation seam ----------------------------------------------------------------------
// Every allocation of the driver goes through these; tests replace them to count
// allocations or to make one fail. A network record comes as whole zero-filled pages
// (kind SD_MEMORY_RECORD), which are given back to the system when it is released; a
// value report (SD_MEMORY_REPORT) comes from the heap, not cleared.
enum { SD_MEMORY_REPORT = 0, SD_MEMORY_RECORD = 1 };
typedef void* (*SerialAllocateFn)(size_t count, size_t size, int kind);
typedef void (*SerialReleaseFn)(void* block, size_t bytes, int kind);
extern SerialAllocateFn serialAllocate;
extern SerialReleaseFn serialRelease;
void* SerialDefaultAllocate(size_t count, size_t size, int kind);
void SerialDefaultRelease(void* block, size_t bytes, int kind);

// ---- Tracing ------------------------------------------------------------------------------

// count bytes must be readable at bytes.
void DumpBytes(const uint8_t* bytes, int count);
// The same, with the level tested before the call, as for Trace.
#define TraceDump(bytes, count) \
    (sd_logLevel >= SD_LEVEL_DUMP ? DumpBytes((bytes), (count)) : (void)0)

// ---- Rings --------------------------------------------------------------------------------
void InitRing(ByteRing* ring);
int GetRingCount(const ByteRing* ring);
bool IsRingEmpty(const ByteRing* ring);
int Transmit(ByteRing* ring, const uint8_t* bytes, int length);
int CopyRingToBuffer(const ByteRing* ring, uint8_t* buffer);
// The free bytes that follow the write position in one piece, where a producer may write
// before CommitToRing queues length of them (at most that many).
int GetRingContiguousSpace(const ByteRing* ring);
void CommitToRing(ByteRing* ring, int length);
void ResetRing(ByteRing* ring);
int AppendToRing(ByteRing* ring, const uint8_t* bytes, int length);
// destination needs maxCount + 1 bytes.
int TakeFromRing(ByteRing* ring, uint8_t* destination, int maxCount);

// ---- Networks -----------------------------------------------------------------------------
bool IsLiveNetwork(const SerialNetwork* network);
void SetOnlineStatus(SerialNetwork* network, int status);
void Close(SerialNetwork* network);
void CheckNetworkCustomParams(SerialNetwork* network, int32_t paramCount,
                              const CustomParam* customParams, uint8_t* changeFlag);
void RequestPeriodicProcessing(SerialNetwork* network);

// ---- Points and values --------------------------------------------------------------------
int FindPointInList(const SerialNetwork* network, int32_t pointId);
int AddPointToList(SerialNetwork* network, const PointItem* item);
// Fills the record at records + *count from entry and its stored value, and counts it,
// for a string point; records may be NULL when entry is not one.
void AddUpdatedValue(SerialNetwork* network, const PointEntry* entry, const PointValue* value,
                     int32_t* count, PointValue* records);

// The driver-wide length of the last receive.
extern int32_t rxLen;

#endif  // SERIAL_DRIVER_INTERNAL_H
