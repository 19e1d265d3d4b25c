// A minimal host for the benchmarks: it answers the requests a tick needs and records
// nothing, so what is measured is the driver and not the bookkeeping of a test host. It
// reaches the driver only as a real host does, through SD_DriverEntryPoint and the
// callback it hands over with command 1; a network is the address command 10 returned.
#ifndef BENCH_BENCH_HOST_H
#define BENCH_BENCH_HOST_H

#include <cstdint>
#include <vector>

#include "SerialDriver.h"

namespace bench {

// The handle command 10 writes into its block; never looked into.
using Network = void*;

// The host's answer to the next receive request: these bytes, once.
void DeliverNext(const uint8_t* bytes, int32_t length);

// The bench host's request function, as the driver calls it.
int32_t HostCallback(int32_t request, void* block, int32_t size);

// What the host saw while observing: a case checks it after one run of its own, so that a
// count is never of an operation that did less than the case says. Measured runs observe
// nothing, so the counting costs them nothing.
struct Observed {
    int32_t receives;   // receive requests
    int32_t sentBytes;  // bytes of send requests
    int32_t reports;    // value reports
    int32_t records;    // records in them
    int32_t textBytes;  // bytes of the records' texts
    int32_t setDone;    // set-value confirmations
};
void StartObserving();
Observed StopObserving();

// Command 1 with the bench host as the callback; the level is then changed through the
// address the driver returned, as a host changes it.
void InitialiseDriver(int32_t level);
void SetTraceLevel(int32_t level);

// Command 10: a network on port 3 with the given idle timeout and string format.
Network AddNetwork(int32_t idleTimeout, int32_t stringFormat);
void RemoveNetwork(Network network);  // command 12

// Point items whose address texts live as long as the program.
PointItem MakeItem(int32_t pointId, int32_t dataType, int32_t pointKind);
std::vector<PointItem> MakeItems(int32_t firstId, int32_t count, int32_t dataType,
                                 int32_t pointKind);

void AddPoints(Network network, std::vector<PointItem>& items);     // command 50
void Tick(Network network, int64_t now);                            // command 40
void Write(Network network, PointValue& value);                     // command 52
void Read(Network network, std::vector<PointItem>& items);          // command 54
void SetValues(Network network, std::vector<SetValueItem>& items);  // command 55

PointValue StringValue(int32_t pointId, const char* text, int32_t length);
PointValue IntegerValue(int32_t pointId, int64_t number);

}  // namespace bench

#endif  // BENCH_BENCH_HOST_H
