// sd_time: wall-clock times of the same cases with Google Benchmark, for information
// beside the instruction counts. Names match sd_cost's keys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchHost.h"
#include "Cases.h"

using namespace bench;

namespace {

// The case is built and warmed up before the timed loop starts, so neither step counts in the
// reported time.
void RunCase(benchmark::State& state, const std::string* key)
{
    auto measured = MakeCase(*key);
    if (const char* wrong = WarmUp(*measured)) {
        state.SkipWithError(wrong);
        return;
    }
    for (auto _ : state) measured->Run();
    // The case is destroyed first, so its destructor runs before the trace level goes to 0.
    measured.reset();
    SetTraceLevel(0);
}

}  // namespace

int main(int argc, char** argv)
{
    InitialiseDriver(0);
    static std::vector<std::string> keys;
    for (const CaseEntry& entry : ReferenceCases()) keys.push_back(ReferenceKey(entry.key));
    for (int32_t level : kLevels) {
        for (const CaseEntry& entry : DriverCases()) keys.push_back(LevelKey(level, entry.key));
    }
    // Each benchmark keeps the address of its string, so keys must be complete by now: a later
    // push_back could move the strings and leave those pointers dangling.
    for (const std::string& key : keys) benchmark::RegisterBenchmark(key.c_str(), RunCase, &key);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
