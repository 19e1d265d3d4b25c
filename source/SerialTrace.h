// Tracing, the one part of the driver that every source file uses: request 2000 with the
// emitting file's name and a message. Includes nothing of the driver, so a file that only
// traces (the hex conversions) sees nothing else.
#ifndef SERIAL_TRACE_H
#define SERIAL_TRACE_H

#include <stdint.h>

// The names the two source files give in their traces. Each file passes its own constant,
// so a file that is moved or renamed still names itself as the host knows it.
#define SD_DRIVER_SOURCE "source/SerialDriver.cpp"
#define SD_LIB_SOURCE "source/SerialLib.cpp"

enum {
    SD_LEVEL_DUMP = 2,      // byte dumps and "Driver has started"
    SD_LEVEL_INFO = 3,      // ordinary traces
    SD_LEVEL_DETAIL = 4,    // per-tick detail
    SD_TRACE_BUFFER = 512,  // a longer message is cut to fit
};

// The host writes it at any time through the address it was given; read at every trace.
extern "C" int32_t sd_logLevel;

// A trace at level N is sent only while sd_logLevel >= N.
int TraceEnabled(int level);
void TraceFrom(const char* sourceFile, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Sent whatever the level; used for the few traces the host must always see.
void TraceAlwaysFrom(const char* sourceFile, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Each source file defines traceSource, its own name, before it traces. The level is
// tested before the call, so a trace that is not sent costs a load and a compare (several
// sit in loops over up to 1000 points) and its arguments are not evaluated.
#define Trace(level, ...) \
    (sd_logLevel >= (level) ? TraceFrom(traceSource, (level), __VA_ARGS__) : (void)0)
#define TraceAlways(...) TraceAlwaysFrom(traceSource, __VA_ARGS__)

// Debug-build checks of what the code relies on but cannot show in a type: compiled in
// when SD_DEBUG_CHECKS is defined (the test builds), out of the plain library.
#ifdef SD_DEBUG_CHECKS
[[noreturn]] void SerialAssertFailed(const char* sourceFile, int line, const char* condition);
#define SD_ASSERT(condition) \
    ((condition) ? (void)0 : SerialAssertFailed(traceSource, __LINE__, #condition))
#else
#define SD_ASSERT(condition) ((void)0)
#endif

#endif  // SERIAL_TRACE_H
