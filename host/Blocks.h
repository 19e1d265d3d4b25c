// Small helpers of the session: words and addresses in host blocks, the sizes of the
// request blocks, the clock, and counts in messages.
#ifndef PLUGIN_HOST_BLOCKS_H
#define PLUGIN_HOST_BLOCKS_H

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "SerialDriver.h"

inline int64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

inline uint32_t Word(const uint8_t* at)
{
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

inline void PutWord(uint8_t* at, uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

inline void* Address(const uint8_t* at)
{
    void* value;
    memcpy(&value, at, sizeof value);
    return value;
}

// Sizes of the request blocks; a request of another size is not read.
inline int32_t RequestSize(int32_t request)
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

inline std::string Plural(uint64_t count, const char* what)
{
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

#endif  // PLUGIN_HOST_BLOCKS_H
