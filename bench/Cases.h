// The operations the benchmarks measure and the least-work references beside them. Each
// case builds its own networks and removes them again; one case lives at a time. A case
// must cost the same on every run, so that a count over N runs is N times one run.
#ifndef BENCH_CASES_H
#define BENCH_CASES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct Observed;

class Case {
public:
    virtual ~Case() = default;
    virtual void Run() = 0;
    // What one observed run shows wrong, or nullptr when it did what the case says.
    virtual const char* Check(const Observed&) const { return nullptr; }
};

// The warm-up before counting: two runs, which bind the library's symbols and settle the
// allocator, the second observed and checked. Returns the check's complaint or nullptr.
const char* WarmUp(Case& measured);

struct CaseEntry {
    const char* key;
    std::unique_ptr<Case> (*make)();
};

// Driver operations, each measured at every level of kLevels.
const std::vector<CaseEntry>& DriverCases();
// The bounds, measured once per run.
const std::vector<CaseEntry>& ReferenceCases();

constexpr int32_t kLevels[] = {0, 3};

// A measured key: "ref/KEY" for a reference, "L<level>/KEY" for a driver case.
std::string ReferenceKey(const char* key);
std::string LevelKey(int32_t level, const char* key);
// The case a measured key names, built at level 0 with the level then set; nullptr for
// a key that names none.
std::unique_ptr<Case> MakeCase(const std::string& measuredKey);

// Resident and address-space growth per 10-point network, measured in this process:
// after one network was added and removed first when churned is true.
struct MemoryFigures {
    long residentPerNetwork;
    long virtualPerNetwork;
};
MemoryFigures MeasureMemory(bool churned);

}  // namespace bench

#endif  // BENCH_CASES_H
