// The driver's internal operations, shared by its two source files and reachable by the
// tests through the static library. None of these is exported from the shared object.
#ifndef SERIAL_DRIVER_INTERNAL_H
#define SERIAL_DRIVER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "SerialDriver.h"

#define SD_DRIVER_SOURCE "source/SerialDriver.cpp"
#define SD_LIB_SOURCE "source/SerialLib.cpp"

enum { SD_TRACE_BUFFER = 512, ASCII_STX = 2, ASCII_ETX = 3 };

// ---- Tracing ------------------------------------------------------------------------------
// A trace at level N is sent only while sd_logLevel >= N; the level is read at every call.
int TraceEnabled(int level);
void TraceFrom(const char* sourceFile, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Sent whatever the level; used for the few traces the host must always see.
void TraceAlwaysFrom(const char* sourceFile, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The level is tested before the call, so a trace that is not sent costs a load and a
// compare: several sit in loops over up to 1000 points. Arguments are then not evaluated.
#define Trace(level, ...)                                                                  \
    (sd_logLevel >= (level) ? TraceFrom(SD_DRIVER_SOURCE, (level), __VA_ARGS__) : (void)0)
#define TraceAlways(...) TraceAlwaysFrom(SD_DRIVER_SOURCE, __VA_ARGS__)

// count bytes must be readable at bytes.
void DumpBytes(const uint8_t* bytes, int count);
// The same, with the level tested before the call, as for Trace.
#define TraceDump(bytes, count) \
    (sd_logLevel >= SD_LEVEL_DUMP ? DumpBytes((bytes), (count)) : (void)0)

// ---- Allocation seam ----------------------------------------------------------------------
// Every allocation of the driver goes through these; tests replace them to count
// allocations or to make one fail. allocate returns zero-filled memory when zeroed is 1.
typedef void* (*SerialAllocateFn)(size_t count, size_t size, int zeroed);
typedef void (*SerialReleaseFn)(void* block);
extern SerialAllocateFn serialAllocate;
extern SerialReleaseFn serialRelease;
void* SerialDefaultAllocate(size_t count, size_t size, int zeroed);
void SerialDefaultRelease(void* block);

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
void UpdateNetwork(SerialNetwork* network, const NetworkDescription* description);
int PeriodicProcessing(SerialNetwork* network, const int64_t* timeValue);

// ---- Points and values --------------------------------------------------------------------
int FindPointInList(const SerialNetwork* network, int32_t pointId);
int AddPointToList(SerialNetwork* network, const PointItem* item);
int UpdateValue(SerialNetwork* network, const PointValue* record);
int SetPointValue(SerialNetwork* network, const SetValueList* list);
int GetPointValue(SerialNetwork* network, const PointList* list);
void AddUpdatedValue(SerialNetwork* network, const PointEntry* entry, int32_t* count,
                     PointValue* records);

// The driver-wide length of the last receive.
extern int32_t rxLen;

#endif  // SERIAL_DRIVER_INTERNAL_H
