// sd_time: wall-clock times of the same cases with Google Benchmark, for information
// beside the instruction counts. Names match sd_cost's keys.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchHost.h"
#include "Cases.h"
#include "SerialDriverInternal.h"

using namespace bench;

namespace {

void RunCase(benchmark::State& state, const CaseSpec* item, int32_t level)
{
    sd_logLevel = 0;
    auto measured = item->make();
    sd_logLevel = level;
    for (int i = 0; i < 2; ++i) {
        measured->Prepare();
        measured->Run();
    }
    bool prepare = measured->NeedsPrepare();
    for (auto _ : state) {
        if (prepare) {
            state.PauseTiming();
            measured->Prepare();
            state.ResumeTiming();
        }
        measured->Run();
    }
    sd_logLevel = 0;
}

}  // namespace

int main(int argc, char** argv)
{
    InitialiseDriver(0);
    for (const CaseSpec& item : ReferenceCases()) {
        benchmark::RegisterBenchmark((std::string("ref/") + item.key).c_str(), RunCase, &item, 0);
    }
    for (int32_t level : kLevels) {
        for (const CaseSpec& item : DriverCases()) {
            std::string name = "L" + std::to_string(level) + "/" + item.key;
            benchmark::RegisterBenchmark(name.c_str(), RunCase, &item, level);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
