// sd_cost: instruction counts of the driver's operations and of their bounds.
//   sd_cost keys               every measured key, one a line
//   sd_cost measure            under callgrind (--collect-atstart=no): one dump per key,
//                              each the total of kRuns runs
//   sd_cost run KEY N          N runs of one key after the warm-up runs, for an outside
//                              counter: the count of 2N runs less that of N is N runs
//   sd_cost memory fresh|churn in a fresh process: the memory figures
//   sd_cost table I686 ARMHF NS MEM
//                              the table: I686 holds callgrind totals of kRuns runs,
//                              ARMHF counts per run, NS Google Benchmark times, MEM the
//                              memory figures as "ISA/fresh|churn/resident|virtual N"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "Cases.h"

#if defined(SD_HAVE_CALLGRIND)
#include <valgrind/callgrind.h>
#else
// Without valgrind's header (the armhf build) the measure mode is not used.
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
// The other two macros expand to nothing, so Measure still compiles and runs its cases in such a
// build, but produces no dumps.
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

using namespace bench;

namespace {

// Every callgrind figure is the total over this many runs divided by it.
constexpr int kRuns = 16;

// Runs the case twice through WarmUp before any counting. On false the callers stop with status 1,
// so no figure is produced for a case that did other work than its key says. The complaint goes to
// stderr and leaves standard output alone.
bool Checked(Case& measured, const char* key)
{
    const char* wrong = WarmUp(measured);
    if (wrong != nullptr) std::fprintf(stderr, "sd_cost: %s: %s\n", key, wrong);
    return wrong == nullptr;
}

// Lists the references first, then the driver cases once for each level: "ref/host-call" and its
// neighbours, then "L0/idle-0" and so on, then "L3/idle-0" and so on. Measure, PrintKeys and the
// lookups in Table rely on the same spelling from ReferenceKey and LevelKey.
std::vector<std::string> Keys()
{
    std::vector<std::string> keys;
    for (const CaseEntry& entry : ReferenceCases()) keys.push_back(ReferenceKey(entry.key));
    for (int32_t level : kLevels) {
        for (const CaseEntry& entry : DriverCases()) keys.push_back(LevelKey(level, entry.key));
    }
    return keys;
}

int PrintKeys()
{
    for (const std::string& key : Keys()) std::printf("%s\n", key.c_str());
    return 0;
}

int Measure()
{
    InitialiseDriver(0);
    for (const std::string& key : Keys()) {
        // Not tested for null: Keys builds its names from the same lists that MakeCase searches.
        auto measured = MakeCase(key);
        if (!Checked(*measured, key.c_str())) return 1;
        // Collection starts switched off, and the two toggles enclose nothing but the counted
        // runs, so building, warming up and removing a case stay out of the figures. The toggles
        // must stay paired: a single extra one would swap on and off for the keys that follow. The
        // dump takes the key as its name, which ties the total to its row later.
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        for (int i = 0; i < kRuns; ++i) measured->Run();
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(key.c_str());
        // Destroyed explicitly, before the level goes back to 0. Left to the end of the loop body,
        // the case would remove its networks at a level other than the one it ran at.
        measured.reset();
        SetTraceLevel(0);
    }
    return 0;
}

// Returns 2 for arguments it cannot use, 1 when the case fails its check and 0 after the runs. The
// warm-up runs are the same for any N, which is why they cancel when two counts are subtracted.
int RunOne(const char* key, const char* runsText)
{
    char* end = nullptr;
    long runs = std::strtol(runsText, &end, 10);
    // An empty text has to be caught on its own, since strtol then leaves end at its terminating
    // zero, just as after a good number. "12x" stops at the x and is refused, "-1" is refused as
    // negative, and "0" is allowed and does the warm-up alone.
    if (*runsText == 0 || *end != 0 || runs < 0) {
        std::fprintf(stderr, "sd_cost: run count %s is not a number of runs\n", runsText);
        return 2;
    }
    InitialiseDriver(0);
    // Built after InitialiseDriver, because the constructors of driver cases already send commands
    // and expect the callback to be in place.
    auto measured = MakeCase(key);
    if (measured == nullptr) {
        std::fprintf(stderr, "sd_cost: no case %s (sd_cost keys lists them)\n", key);
        return 2;
    }
    if (!Checked(*measured, key)) return 1;
    for (long i = 0; i < runs; ++i) measured->Run();
    return 0;
}

int Memory(const char* kind)
{
    bool churned = std::strcmp(kind, "churn") == 0;
    if (!churned && std::strcmp(kind, "fresh") != 0) {
        std::fprintf(stderr, "sd_cost: memory fresh or memory churn, not %s\n", kind);
        return 2;
    }
    InitialiseDriver(0);
    MemoryFigures figures = MeasureMemory(churned);
    // The names printed here carry no prefix, while PrintMemory looks up names such as
    // "i686/fresh/resident"; the ISA and the kind have to be put in front before the figures go
    // into the MEM file.
    std::printf("resident %ld\nvirtual %ld\n", figures.residentPerNetwork,
                figures.virtualPerNetwork);
    return 0;
}

// ---- The table

std::map<std::string, double> ReadPairs(const char* path, double divisor)
{
    // Reads name and number pairs separated by any white space, and stops at the first pair that
    // does not parse. A name that comes twice keeps its last value, and a file that cannot be
    // opened gives an empty map, which shows up later as missing counts. The divisor turns totals
    // into figures per run: a total of 3200 with divisor 16 is stored as 200.
    std::map<std::string, double> pairs;
    std::ifstream in(path);
    std::string name;
    double value;
    while (in >> name >> value) pairs[name] = value / divisor;
    return pairs;
}

// What a row compares with its goal.
enum Metric {
    RATIO,     // figure / bound
    BEYOND,    // figure - bound, per unit
    PER_UNIT,  // the figure itself, per unit
    ABSOLUTE,  // the figure itself, per operation
};

// One line of the table, as a recipe that Table::Of evaluates for each ISA and level. Keys are
// written without their level, which KeyAt and LevelKey add.
struct Row {
    const char* label;
    const char* key;      // a driver case, at the row's level
    // Subtracting the same operation at size zero takes out its fixed cost, so that dividing by
    // count leaves the cost of one unit.
    const char* zeroKey;  // a driver case subtracted from it, or nullptr
    double count;         // the difference is divided by it: bytes, points, networks
    const char* bound;    // a reference key ("ref/..."), or a driver case at the same level
    const char* boundLabel;
    bool boundPerCount;  // the bound is divided by count too
    Metric metric;
    const char* unit;  // for BEYOND and PER_UNIT
    double goal;       // the metric's most at level 0; 0 for none
};

// The keys must match those in Cases.cpp exactly, and count must match the size the case was built
// with. For the hex cases count is bytes on the line, not digits: "send-hex-64" writes a text of
// 128 digits and is divided by 64. In PER_UNIT and ABSOLUTE rows the bound is shown for comparison
// but has no part in the metric.
const Row kRows[] = {
    {"idle tick, 0 points", "idle-0", nullptr, 1, "ref/host-call", "one host call", false, RATIO,
     nullptr, 0},
    {"idle tick, 100 points", "idle-100", nullptr, 1, "idle-0", "idle tick, 0 pts", false, RATIO,
     nullptr, 1.1},
    {"idle tick, 1000 points", "idle-1000", nullptr, 1, "idle-0", "idle tick, 0 pts", false, RATIO,
     nullptr, 1.1},
    {"tick per network, 100 networks", "tick-100-networks", nullptr, 100, "idle-0",
     "idle tick, 1 net", false, RATIO, nullptr, 1.1},
    {"due tick, 1000 strings, all written", "due-written-1000", nullptr, 1, "ref/memcpy-272000",
     "memcpy 272,000 B", false, RATIO, nullptr, 1.25},
    {"due tick, 1000 strings, none written", "due-string-1000", nullptr, 1, "ref/memcpy-272000",
     "memcpy 272,000 B", false, RATIO, nullptr, 1.2},
    {"due tick, 1000 integer points", "due-integer-1000", nullptr, 1000, "ref/host-call",
     "one host call", false, PER_UNIT, "/pt", 10},
    {"write + send, plain, per byte", "send-plain-255", "send-plain-0", 255, "ref/memcpy-255",
     "memcpy per byte", true, BEYOND, "/B", 2},
    {"receive + report, plain, per byte", "receive-plain-1023", "receive-plain-0", 1023,
     "ref/memcpy-1023", "memcpy per byte", true, BEYOND, "/B", 2},
    {"write + send, hex, per byte", "send-hex-64", "send-hex-0", 64, "ref/memcpy-64",
     "memcpy per byte", true, PER_UNIT, "/B", 12},
    {"receive + report, hex, per byte", "receive-hex-1023", "receive-hex-0", 1023,
     "ref/memcpy-1023", "memcpy per byte", true, PER_UNIT, "/B", 12},
    {"command 52, last of 1000 points", "write-last-of-1000", nullptr, 1, "write-first-of-1000",
     "same, first point", false, RATIO, nullptr, 1.1},
    {"command 50, adding 1000 points", "add-points-1000", "add-remove-network", 1,
     "ref/memcpy-48000", "memcpy 48,000 B", false, RATIO, nullptr, 8},
    {"command 54, all 1000 points", "read-1000-of-1000", nullptr, 1, "ref/memcpy-272000",
     "memcpy 272,000 B", false, RATIO, nullptr, 4},
    {"command 54, 10 of 1000 points", "read-10-of-1000", nullptr, 1, "ref/linear-read-10",
     "linear reading", false, RATIO, nullptr, 1},
    {"command 54, 100 of 1000 points", "read-100-of-1000", nullptr, 1, "ref/linear-read-100",
     "linear reading", false, RATIO, nullptr, 1},
    {"command 54, 1000 of 1000 points", "read-1000-of-1000", nullptr, 1, "ref/linear-read-1000",
     "linear reading", false, RATIO, nullptr, 1},
    {"command 55, all 1000 points", "set-1000-of-1000", nullptr, 1, "ref/memcpy-272000",
     "memcpy 272,000 B", false, RATIO, nullptr, 0},
    {"add + remove a network", "add-remove-network", nullptr, 1, "ref/host-call", "one host call",
     false, ABSOLUTE, nullptr, 2000},
};

// Rounds to a whole number and puts a comma wherever the digits still to come are a multiple of
// three: 1234567 becomes 1,234,567. Starting after the sign keeps -123456 from turning into
// "-,123,456".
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

// Two decimals below 100 in size, where ratios and costs per byte need them, and grouped whole
// numbers from there on: 7.5 gives 7.50 and 1234.6 gives 1,235.
std::string Figure(double value)
{
    if (value < 100 && value > -100) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }
    return Grouped(value);
}

// Picks the unit by size, so 2500 gives "2.50 us". A negative time, possible when TimeOf subtracts
// a zero case, falls through to nanoseconds.
std::string Time(double ns)
{
    char text[32];
    if (ns >= 1e6) std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3) std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    else std::snprintf(text, sizeof text, "%.1f ns", ns);
    return text;
}

// Prints a formatted table line without the blanks that empty last columns leave.
__attribute__((format(printf, 1, 2))) void PrintLine(const char* format, ...)
{
    // A line longer than 511 characters is cut here. Trailing newlines are trimmed along with the
    // blanks and one is added back when printing, so formats passed in need none.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\n')) --length;
    std::printf("%.*s\n", (int)length, line);
}

// Formats a metric or its goal the same way, so both columns can be compared by eye: 1.1 as a
// RATIO is "1.10x" and 2 as BEYOND with "/B" is "+2.00/B". The unit is appended for BEYOND and
// PER_UNIT and must not be null there; the other two never touch it.
std::string Shown(Metric metric, const char* unit, double value)
{
    switch (metric) {
    case RATIO: return Figure(value) + "x";
    case BEYOND: return (value >= 0 ? "+" : "") + Figure(value) + unit;
    case PER_UNIT: return Figure(value) + unit;
    case ABSOLUTE: return Grouped(value);
    }
    return "";
}

// One ISA's figures for a row: the operation, its bound and the metric.
struct Measured {
    double figure, bound, metric;
};

class Table {
public:
    // Only the i686 counts are totals, so only they are divided by kRuns. The dumps must therefore
    // come from a build with the same kRuns as the one printing the table.
    Table(const char* i686, const char* armhf, const char* ns, const char* mem)
        : i686_(ReadPairs(i686, kRuns)), armhf_(ReadPairs(armhf, 1)), ns_(ReadPairs(ns, 1)),
          mem_(ReadPairs(mem, 1))
    {
    }

    // Prints the whole table even when counts are missing, and returns 1 in that case so that a
    // calling script notices.
    int Print()
    {
        std::printf("%-38s  %-32s  %-32s  %-18s %-11s %-8s %9s\n", "",
                    "---------- i686 Ir -----------", "--------- armhf insns ---------", "", "", "",
                    "i686");
        std::printf("%-38s  %11s %11s %8s  %11s %11s %8s  %-18s %-11s %-8s %9s\n", "case", "op",
                    "bound", "vs bound", "op", "bound", "vs bound", "bound is", "goal", "met",
                    "time");
        for (int32_t level : kLevels) {
            std::printf("level %d%s\n", level, level == 0 ? "" : " (goals are for level 0)");
            for (const Row& row : kRows) PrintRow(level, row);
        }
        PrintMemory();
        return missing_ ? 1 : 0;
    }

private:
    // A missing key counts as 0 and is reported on stderr at each lookup; missing_ stays set from
    // then on and decides the exit status.
    double Count(const std::map<std::string, double>& counts, const std::string& key)
    {
        auto found = counts.find(key);
        if (found != counts.end()) return found->second;
        std::fprintf(stderr, "sd_cost: no count for %s\n", key.c_str());
        missing_ = true;
        return 0;
    }

    // References are measured once and have no level, so their keys pass through unchanged. A
    // driver case used as a bound is taken at the row's own level: "idle-0" at level 3 becomes
    // "L3/idle-0".
    std::string KeyAt(int32_t level, const char* key)
    {
        return std::strncmp(key, "ref/", 4) == 0 ? std::string(key) : LevelKey(level, key);
    }

    // Takes the zero case off, divides by count, then applies the metric. With 5000 for
    // "send-plain-255", 2960 for "send-plain-0" and 510 for the reference, the figure is 2040 /
    // 255 = 8, the bound is 510 / 255 = 2, and BEYOND gives 6 per byte.
    Measured Of(const std::map<std::string, double>& counts, int32_t level, const Row& row)
    {
        Measured m;
        m.figure = Count(counts, LevelKey(level, row.key));
        if (row.zeroKey != nullptr) m.figure -= Count(counts, LevelKey(level, row.zeroKey));
        m.figure /= row.count;
        m.bound = Count(counts, KeyAt(level, row.bound));
        if (row.boundPerCount) m.bound /= row.count;
        switch (row.metric) {
        // A bound of 0, as Count returns for a missing key, gives 0 instead of a division by zero.
        case RATIO: m.metric = m.bound != 0 ? m.figure / m.bound : 0; break;
        case BEYOND: m.metric = m.figure - m.bound; break;
        case PER_UNIT:
        case ABSOLUTE: m.metric = m.figure; break;
        }
        return m;
    }

    // Reduces the time the way Of reduces a count: less the zero case, then per unit. Times are
    // optional, so a key without one gives "-" and leaves missing_ alone.
    std::string TimeOf(int32_t level, const Row& row)
    {
        auto time = [&](const char* key) -> double {
            auto found = ns_.find(LevelKey(level, key));
            // Marks an absent time; the tests for t < 0 and t0 < 0 look for it before any
            // subtraction could make a real result negative.
            return found == ns_.end() ? -1 : found->second;
        };
        double t = time(row.key);
        if (t < 0) return "-";
        if (row.zeroKey != nullptr) {
            double t0 = time(row.zeroKey);
            if (t0 < 0) return "-";
            t -= t0;
        }
        return Time(t / row.count);
    }

    void PrintRow(int32_t level, const Row& row)
    {
        Measured x86 = Of(i686_, level, row);
        Measured arm = Of(armhf_, level, row);
        // Goals bind at level 0 only, and a goal of 0 means none; in both cases the goal and met
        // columns stay empty and PrintLine trims what it can.
        bool hasGoal = level == 0 && row.goal > 0;
        std::string goal = hasGoal ? "<= " + Shown(row.metric, row.unit, row.goal) : "";
        // The i686 verdict stands before the slash and the armhf one after it. Meeting the goal
        // exactly counts as met.
        std::string met = hasGoal ? std::string(x86.metric <= row.goal ? "yes" : "NO") + "/" +
                                        (arm.metric <= row.goal ? "yes" : "NO")
                                  : "";
        PrintLine("  %-36s  %11s %11s %8s  %11s %11s %8s  %-18s %-11s %-8s %9s", row.label,
                  Figure(x86.figure).c_str(), Figure(x86.bound).c_str(),
                  Shown(row.metric, row.unit, x86.metric).c_str(), Figure(arm.figure).c_str(),
                  Figure(arm.bound).c_str(), Shown(row.metric, row.unit, arm.metric).c_str(),
                  row.boundLabel, goal.c_str(), met.c_str(), TimeOf(level, row).c_str());
    }

    void PrintMemory()
    {
        // 20 KB is 20,480 bytes.
        const double goal = 20480;
        // Under qemu-arm the guest's address space is reserved up front: only i686 shows
        // its growth.
        std::printf("memory per 10-point network, bytes (i686 address space in brackets)\n");
        const char* kinds[] = {"fresh", "churn"};
        const char* labels[] = {"resident growth, fresh process", "resident growth after churn"};
        for (int k = 0; k < 2; ++k) {
            std::string kind = kinds[k];
            double x86 = Count(mem_, "i686/" + kind + "/resident");
            double arm = Count(mem_, "armhf/" + kind + "/resident");
            // Only the i686 address space is looked up, so the MEM file may leave out the armhf
            // one without the table counting as incomplete.
            std::string x86Space = "(" + Grouped(Count(mem_, "i686/" + kind + "/virtual")) + ")";
            // The figure after churn is the one held against the goal; the fresh one is printed
            // for comparison.
            bool hasGoal = kind == "churn";
            std::string met = hasGoal ? std::string(x86 <= goal ? "yes" : "NO") + "/" +
                                            (arm <= goal ? "yes" : "NO")
                                      : "";
            PrintLine("  %-36s  %11s %20s  %11s %20s  %-18s %-11s %s", labels[k],
                      Grouped(x86).c_str(), x86Space.c_str(), Grouped(arm).c_str(), "",
                      kind == "churn" ? "one added, removed" : "", hasGoal ? "<= 20 KB" : "",
                      met.c_str());
        }
    }

    std::map<std::string, double> i686_, armhf_, ns_, mem_;
    bool missing_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // A mode is taken only with its exact number of arguments; "run" without a count, for
    // instance, ends in the usage text below.
    if (argc == 2 && std::strcmp(argv[1], "keys") == 0) return PrintKeys();
    if (argc == 2 && std::strcmp(argv[1], "measure") == 0) return Measure();
    if (argc == 4 && std::strcmp(argv[1], "run") == 0) return RunOne(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "memory") == 0) return Memory(argv[2]);
    if (argc == 6 && std::strcmp(argv[1], "table") == 0) {
        return Table(argv[2], argv[3], argv[4], argv[5]).Print();
    }
    bool help = argc == 2 &&
                (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    // Help that was asked for goes to standard output with status 0; a wrong call gets the same
    // text on stderr with status 2.
    std::fprintf(help ? stdout : stderr,
                 "usage: sd_cost keys | measure | run KEY N | memory fresh|churn\n"
                 "       sd_cost table I686 ARMHF NS MEM\n"
                 "Instruction counts of the serial driver's operations; bench/run drives it.\n");
    return help ? 0 : 2;
}
