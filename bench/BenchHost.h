// A minimal host for the benchmarks: it answers the requests a tick needs and records
// nothing, so what is measured is the driver and not the bookkeeping of a test host.
#ifndef BENCH_BENCH_HOST_H
#define BENCH_BENCH_HOST_H

#include <cstdint>
#include <vector>

#include "SerialDriver.h"

namespace bench {

// The host's answer to the next receive request: these bytes, once.
void DeliverNext(const uint8_t* bytes, int32_t length);
// Value reports seen so far and the record count of the last one.
int32_t ReportsSeen();
int32_t LastReportCount();

// Command 1 with the bench host as the callback.
void InitialiseDriver(int32_t level);

// Command 10: a network on port 3 with the given idle timeout and string format.
SerialNetwork* AddNetwork(int32_t idleTimeout, int32_t stringFormat);
void RemoveNetwork(SerialNetwork* network);

// Point items whose address texts live as long as the program.
PointItem MakeItem(int32_t pointId, int32_t dataType, int32_t pointKind);
std::vector<PointItem> MakeItems(int32_t firstId, int32_t count, int32_t dataType,
                                 int32_t pointKind);

void AddPoints(SerialNetwork* network, std::vector<PointItem>& items);  // command 50
void Tick(SerialNetwork* network, int64_t now);                          // command 40
void Write(SerialNetwork* network, PointValue& value);                   // command 52
void Read(SerialNetwork* network, std::vector<PointItem>& items);        // command 54

PointValue StringValue(int32_t pointId, const char* text, int32_t length);

}  // namespace bench

#endif  // BENCH_BENCH_HOST_H
