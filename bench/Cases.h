// The operations the benchmarks measure and the least-work references beside them. Each
// case builds its own networks and removes them again; one case lives at a time.
#ifndef BENCH_CASES_H
#define BENCH_CASES_H

#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

class Case {
public:
    virtual ~Case() = default;
    // Work that must come before every run and is not part of what is measured.
    virtual bool NeedsPrepare() const { return false; }
    virtual void Prepare() {}
    virtual void Run() = 0;
};

struct CaseSpec {
    const char* key;
    std::unique_ptr<Case> (*make)();
};

// Driver operations, each measured at every level of kLevels.
const std::vector<CaseSpec>& DriverCases();
// The bounds, measured once per run.
const std::vector<CaseSpec>& ReferenceCases();

constexpr int32_t kLevels[] = {0, 3};

// What the memory rows report, measured natively in a fresh process.
struct MemoryFigures {
    long recordBytes;
    long residentPerNetwork;
    long virtualPerNetwork;
};
MemoryFigures MeasureMemory();

}  // namespace bench

#endif  // BENCH_CASES_H
