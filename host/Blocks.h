// Small helpers of the session: words and addresses in host blocks, the clock, and counts
// in messages.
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

inline std::string Plural(uint64_t count, const char* what)
{
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// A word that has no plain plural, or the verb that agrees with a count.
inline std::string Plural(uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

inline const char* Agree(uint64_t count, const char* one, const char* many)
{
    return count == 1 ? one : many;
}

#endif  // PLUGIN_HOST_BLOCKS_H
