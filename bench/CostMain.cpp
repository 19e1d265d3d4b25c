// sd_cost: instruction counts of the driver's operations and of their bounds.
//   sd_cost measure            under callgrind (--collect-atstart=no): one dump per case
//   sd_cost memory             natively, in a fresh process: the memory rows
//   sd_cost table IR NS MEM    the table, from the dumps' totals (and KEY:lookups, the
//                              instructions on the lines of FindPointInList), the times
//                              and the memory rows
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "BenchHost.h"
#include "Cases.h"
#include "SerialDriverInternal.h"

using namespace bench;

namespace {

// Every figure is the total over this many runs divided by it; counts repeat exactly.
constexpr int kRuns = 16;
constexpr int kWarmups = 2;

std::string LevelKey(int32_t level, const char* key)
{
    return "L" + std::to_string(level) + "/" + key;
}

void MeasureOne(Case& measured, const std::string& name)
{
    // Warm-up runs bind the library's symbols and settle the allocator.
    for (int i = 0; i < kWarmups; ++i) {
        measured.Prepare();
        measured.Run();
    }
    CALLGRIND_ZERO_STATS;
    if (measured.NeedsPrepare()) {
        for (int i = 0; i < kRuns; ++i) {
            measured.Prepare();
            CALLGRIND_TOGGLE_COLLECT;
            measured.Run();
            CALLGRIND_TOGGLE_COLLECT;
        }
    } else {
        CALLGRIND_TOGGLE_COLLECT;
        for (int i = 0; i < kRuns; ++i) measured.Run();
        CALLGRIND_TOGGLE_COLLECT;
    }
    CALLGRIND_DUMP_STATS_AT(name.c_str());
}

int Measure()
{
    InitialiseDriver(0);
    for (const CaseSpec& item : ReferenceCases()) {
        auto measured = item.make();
        MeasureOne(*measured, std::string("ref/") + item.key);
    }
    for (int32_t level : kLevels) {
        for (const CaseSpec& item : DriverCases()) {
            sd_logLevel = 0;
            auto measured = item.make();
            sd_logLevel = level;
            MeasureOne(*measured, LevelKey(level, item.key));
            sd_logLevel = 0;
        }
    }
    return 0;
}

int Memory()
{
    InitialiseDriver(0);
    MemoryFigures figures = MeasureMemory();
    std::printf("record %ld\nresident %ld\nvirtual %ld\n", figures.recordBytes,
                figures.residentPerNetwork, figures.virtualPerNetwork);
    return 0;
}

// ---- The table

std::map<std::string, double> ReadPairs(const char* path)
{
    std::map<std::string, double> pairs;
    std::ifstream in(path);
    std::string name;
    double value;
    while (in >> name >> value) pairs[name] = value;
    return pairs;
}

enum RowKind { PER_OP, PER_BYTE, PER_POINT };

struct Row {
    const char* label;
    const char* key;
    RowKind kind;
    const char* bound;       // a reference key
    const char* boundLabel;
    int count;               // bytes for PER_BYTE, points for PER_POINT
    const char* zeroKey;     // PER_BYTE: the same operation with no bytes
    bool lookups;            // show the share of the point table lookups
    bool copyFloor = false;  // show the cost of copying the records one by one
    const char* halfKey = nullptr;  // PER_BYTE: the same with half the bytes, if measured
};

const Row kRows[] = {
    {"1 idle tick, 0 points", "idle-0", PER_OP, "host-call", "one host call", 0, nullptr, false},
    {"1 idle tick, 100 points", "idle-100", PER_OP, "host-call", "one host call", 0, nullptr, false},
    {"1 idle tick, 1000 points", "idle-1000", PER_OP, "host-call", "one host call", 0, nullptr, false},
    {"2 due tick, 1000 string points", "due-string-1000", PER_OP, "memcpy-272000",
     "memcpy 1000 x 272", 0, nullptr, false, true},
    {"3 due tick, 1000 integer points", "due-integer-1000", PER_POINT, "host-call",
     "one host call", 1000, nullptr, false},
    {"4 write + send, plain, per byte", "send-plain-255", PER_BYTE, "memcpy-255",
     "memcpy / byte", 255, "send-plain-0", false},
    {"4 write + send, hex, per byte", "send-hex-64", PER_BYTE, "memcpy-64", "memcpy / byte", 64,
     "send-hex-0", false, false, "send-hex-32"},
    {"5 receive + report, plain, per byte", "receive-plain-1024", PER_BYTE, "memcpy-1024",
     "memcpy / byte", 1024, "receive-plain-0", false},
    {"5 receive + report, hex, per byte", "receive-hex-1024", PER_BYTE, "memcpy-1024",
     "memcpy / byte", 1024, "receive-hex-0", false},
    {"6 command 50, 1000 points", "add-points-1000", PER_OP, "memcpy-48000", "memcpy 1000 x 48",
     0, nullptr, true},
    {"6 command 54, 100 of 1000", "read-100-of-1000", PER_OP, "memcpy-27200", "memcpy 100 x 272",
     0, nullptr, true},
};

std::string Grouped(double value)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.0f", value);
    std::string text = digits, out;
    int start = text[0] == '-' ? 1 : 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i > (size_t)start && (text.size() - i) % 3 == 0) out += ',';
        out += text[i];
    }
    return out;
}

std::string Figure(double value)
{
    if (value < 100 && value > -100) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }
    return Grouped(value);
}

std::string Time(double ns)
{
    char text[32];
    if (ns >= 1e6) std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3) std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    else std::snprintf(text, sizeof text, "%.1f ns", ns);
    return text;
}

int Table(const char* irPath, const char* nsPath, const char* memPath)
{
    auto ir = ReadPairs(irPath);
    auto ns = ReadPairs(nsPath);
    auto mem = ReadPairs(memPath);
    auto per = [&](const std::string& key) -> double {
        auto found = ir.find(key);
        if (found == ir.end()) {
            std::fprintf(stderr, "sd_cost: no count for %s\n", key.c_str());
            std::exit(1);
        }
        return found->second / kRuns;
    };
    auto time = [&](const std::string& key) -> double {
        auto found = ns.find(key);
        return found == ns.end() ? -1 : found->second;
    };
    std::printf("%-5s %-36s %12s %12s %-18s %8s %10s  %s\n", "level", "case", "Ir", "bound", "",
                "ratio", "time", "note");
    for (int32_t level : kLevels) {
        for (const Row& row : kRows) {
            std::string key = LevelKey(level, row.key);
            double figure = per(key);
            double bound = per(std::string("ref/") + row.bound);
            double t = time(key);
            std::string note;
            if (row.kind == PER_BYTE) {
                std::string zero = LevelKey(level, row.zeroKey);
                figure = (figure - per(zero)) / row.count;
                bound /= row.count;
                double t0 = time(zero);
                t = (t >= 0 && t0 >= 0) ? (t - t0) / row.count : -1;
                note = Figure(figure - bound) + " Ir/byte beyond the bound; " +
                       std::to_string(row.count) + " bytes";
                if (row.halfKey != nullptr) {
                    double half = per(LevelKey(level, row.halfKey));
                    note += "; from " + std::to_string(row.count / 2) + " to " +
                            std::to_string(row.count) + " bytes " +
                            Figure((per(key) - half) / (row.count / 2)) + " Ir/byte";
                }
            }
            if (row.kind == PER_POINT) note = Figure(figure / row.count) + " Ir/point";
            if (row.copyFloor) {
                double floor = per("ref/record-copies-1000");
                note = "1000 separate memcpy of a record: " + Grouped(floor) +
                       " Ir, ratio " + Figure(figure / floor);
            }
            if (row.lookups) {
                double lookups = per(key + ":lookups");
                note = "lookups " + Grouped(lookups) + " Ir, " +
                       Figure(100.0 * lookups / figure) + "% of it";
            }
            std::printf("%-5d %-36s %12s %12s %-18s %8.2f %10s  %s\n", level, row.label,
                        Figure(figure).c_str(), Figure(bound).c_str(), row.boundLabel,
                        figure / bound, t >= 0 ? Time(t).c_str() : "-", note.c_str());
        }
    }
    std::printf("%-5s %-36s %12s bytes\n", "-", "7 sizeof(SerialNetwork)",
                Grouped(mem["record"]).c_str());
    std::printf("%-5s %-36s %12s bytes   (address space %s bytes)\n", "-",
                "7 resident growth per network, 10 pts", Grouped(mem["resident"]).c_str(),
                Grouped(mem["virtual"]).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "measure") == 0) return Measure();
    if (argc == 2 && std::strcmp(argv[1], "memory") == 0) return Memory();
    if (argc == 5 && std::strcmp(argv[1], "table") == 0) return Table(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: sd_cost measure | memory | table IR NS MEM\n");
    return 2;
}
