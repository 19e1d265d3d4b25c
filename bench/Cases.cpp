#include "Cases.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BenchHost.h"

namespace bench {

namespace {

enum {
    IDLE_TIMEOUT = 60000,
    PLAIN = 1,
    HEX = 0,
    QUIET = 1000,    // a tick time that is never due: nothing has arrived yet
    DUE = 100000,    // a tick time that is always due for a network that never received
    POINTS = 1000,   // the large table of the cases, a full one
    NETWORKS = 100,  // networks ticking side by side
};

// Opens the port: the first tick of a network only opens it.
Network OpenNetwork(int32_t stringFormat)
{
    Network network = AddNetwork(IDLE_TIMEOUT, stringFormat);
    Tick(network, QUIET);
    return network;
}

// The text every written string point holds: one byte, so that a whole table of writes
// fits the transmit ring.
const char kWrittenText[] = "1";

// Writes every string point of items once with command 52, as a host does after adding
// them; a quiet tick after every 100 writes sends their bytes, so none is refused.
void WriteEveryPoint(Network network, const std::vector<PointItem>& items)
{
    int32_t written = 0;
    for (const PointItem& item : items) {
        PointValue value = StringValue(item.pointId, kWrittenText, 1);
        Write(network, value);
        if (++written % 100 == 0) Tick(network, QUIET);
    }
    Tick(network, QUIET);
}

class NetworkCase : public Case {
public:
    ~NetworkCase() override
    {
        if (network_ != nullptr) RemoveNetwork(network_);
    }

protected:
    Network network_ = nullptr;
};

// Port open, nothing to send or receive, not due.
class IdleTick : public NetworkCase {
public:
    explicit IdleTick(int32_t points)
    {
        network_ = OpenNetwork(PLAIN);
        auto items = MakeItems(1, points, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network_, items);
    }
    void Run() override { Tick(network_, QUIET); }
    const char* Check(const Observed& seen) const override
    {
        return seen.receives == 1 && seen.reports == 0 ? nullptr : "not one quiet receive";
    }
};

// Port open, nothing received, every point due; string values written once by the host
// when written is true, never written otherwise.
class DueTick : public NetworkCase {
public:
    DueTick(int32_t points, int32_t dataType, bool written)
        : points_(dataType == SD_TYPE_STRING ? points : 0)
    {
        network_ = OpenNetwork(PLAIN);
        auto items = MakeItems(1, points, dataType, SD_KIND_LINE_DATA);
        AddPoints(network_, items);
        if (written) WriteEveryPoint(network_, items);
    }
    void Run() override { Tick(network_, DUE); }
    const char* Check(const Observed& seen) const override
    {
        if (points_ == 0) return seen.reports == 0 ? nullptr : "a report of no string point";
        bool whole = seen.reports == 1 && seen.records == points_ && seen.textBytes == 0;
        return whole ? nullptr : "not one report of every string point, all empty";
    }

private:
    int32_t points_;  // string points, each a record of the report
};

// The same idle tick on each of count open networks, one after the other.
class ManyNetworksTick : public Case {
public:
    explicit ManyNetworksTick(int32_t count)
    {
        for (int32_t i = 0; i < count; ++i) networks_.push_back(OpenNetwork(PLAIN));
    }
    ~ManyNetworksTick() override
    {
        for (Network network : networks_) RemoveNetwork(network);
    }
    void Run() override
    {
        for (Network network : networks_) Tick(network, QUIET);
    }
    const char* Check(const Observed& seen) const override
    {
        return seen.receives == (int32_t)networks_.size() ? nullptr : "not one receive a network";
    }

private:
    std::vector<Network> networks_;
};

// A string write of count bytes on the line and the tick that sends them.
class SendWrite : public NetworkCase {
public:
    SendWrite(int32_t stringFormat, int32_t count) : count_(count)
    {
        network_ = OpenNetwork(stringFormat);
        auto items = MakeItems(1, 1, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network_, items);
        std::string text;
        static const char digits[] = "0123456789ABCDEF";
        for (int32_t i = 0; i < count; ++i) {
            unsigned byte = (unsigned)(i * 37 + 65) & 0xFF;
            if (stringFormat == HEX) {
                text += digits[byte >> 4];
                text += digits[byte & 15];
            } else {
                text += (char)('A' + i % 26);
            }
        }
        value_ = StringValue(1, text.data(), (int32_t)text.size());
    }
    void Run() override
    {
        Write(network_, value_);
        Tick(network_, QUIET);
    }
    const char* Check(const Observed& seen) const override
    {
        return seen.sentBytes == count_ ? nullptr : "not every byte sent";
    }

private:
    int32_t count_;
    PointValue value_;
};

// A tick receiving count bytes, then the due tick reporting them from nine kind-40
// points (nine chunks of 127 take a full receive ring). At most 1023 bytes, what the
// ring holds: a host serves no more than its free space.
class ReceiveReport : public NetworkCase {
public:
    ReceiveReport(int32_t stringFormat, int32_t count)
        : bytes_((size_t)count), textBytes_(stringFormat == HEX ? 2 * count : count)
    {
        network_ = OpenNetwork(stringFormat);
        auto items = MakeItems(1, 9, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network_, items);
        // A zero byte would end a plain text record early: plain bytes are letters.
        for (int32_t i = 0; i < count; ++i) {
            bytes_[(size_t)i] = stringFormat == HEX ? (uint8_t)(i * 31 + 7)
                                                    : (uint8_t)('A' + i % 26);
        }
        // One byte received at the quiet time and reported: from here on the receiving
        // tick is never due and the next one always is, with or without bytes.
        static const uint8_t one = 'x';
        DeliverNext(&one, 1);
        Tick(network_, QUIET);
        Tick(network_, QUIET + IDLE_TIMEOUT);
    }
    void Run() override
    {
        DeliverNext(bytes_.data(), (int32_t)bytes_.size());
        Tick(network_, QUIET);
        Tick(network_, QUIET + IDLE_TIMEOUT);
    }
    const char* Check(const Observed& seen) const override
    {
        bool whole = seen.reports == 1 && seen.records == 9 && seen.textBytes == textBytes_;
        return whole ? nullptr : "not one report of nine records holding every byte";
    }

private:
    std::vector<uint8_t> bytes_;
    int32_t textBytes_;
};

// Command 52 of a one-byte string to one point of a full table. Each run queues one byte
// for the line and no tick sends it: the ring holds far more than any count of runs.
class WriteOne : public NetworkCase {
public:
    explicit WriteOne(int32_t pointId) : value_(StringValue(pointId, kWrittenText, 1))
    {
        network_ = OpenNetwork(PLAIN);
        auto items = MakeItems(1, POINTS, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network_, items);
    }
    void Run() override { Write(network_, value_); }

private:
    PointValue value_;
};

// Command 10 and command 12 of a network.
class AddRemove : public Case {
public:
    void Run() override { RemoveNetwork(AddNetwork(IDLE_TIMEOUT, PLAIN)); }
};

// Command 50 with one list of 1000 points into the empty table of a new network, between
// the commands of AddRemove; the table subtracts those.
class AddThousandPoints : public Case {
public:
    AddThousandPoints() : items_(MakeItems(1, POINTS, SD_TYPE_STRING, SD_KIND_LINE_DATA)) {}
    void Run() override
    {
        Network network = AddNetwork(IDLE_TIMEOUT, PLAIN);
        AddPoints(network, items_);
        RemoveNetwork(network);
    }

private:
    std::vector<PointItem> items_;
};

// The count points a read asks for, spread evenly over the table: all of them for 1000,
// every tenth for 100, every hundredth for 10, so a scan meets each in table order.
std::vector<PointItem> SpreadItems(int32_t count)
{
    int32_t step = POINTS / count;
    std::vector<PointItem> items;
    for (int32_t id = step / 2 + 1; id <= POINTS; id += step) {
        items.push_back(MakeItem(id, SD_TYPE_STRING, SD_KIND_LINE_DATA));
    }
    return items;
}

// Command 54 for count string points of a full table whose values were all written.
class ReadPoints : public NetworkCase {
public:
    explicit ReadPoints(int32_t count) : items_(SpreadItems(count))
    {
        network_ = OpenNetwork(PLAIN);
        auto all = MakeItems(1, POINTS, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network_, all);
        WriteEveryPoint(network_, all);
    }
    void Run() override { Read(network_, items_); }
    const char* Check(const Observed& seen) const override
    {
        bool whole = seen.reports == 1 && seen.records == (int32_t)items_.size() &&
                     seen.textBytes == 0;
        return whole ? nullptr : "not one report of every item, all empty";
    }

private:
    std::vector<PointItem> items_;
};

// Command 55 setting every point of a full table of integer points.
class SetAllPoints : public NetworkCase {
public:
    SetAllPoints()
    {
        network_ = OpenNetwork(PLAIN);
        auto all = MakeItems(1, POINTS, SD_TYPE_INTEGER, SD_KIND_LINE_DATA);
        AddPoints(network_, all);
        for (const PointItem& item : all) {
            SetValueItem set{};
            set.item = item;
            set.value = IntegerValue(item.pointId, 1000 + item.pointId);
            items_.push_back(set);
        }
    }
    void Run() override { SetValues(network_, items_); }
    const char* Check(const Observed& seen) const override
    {
        return seen.setDone == (int32_t)items_.size() ? nullptr : "not every set confirmed";
    }

private:
    std::vector<SetValueItem> items_;
};

// ---- References

// The least an open idle tick must do: one receive request through the host.
class HostCall : public Case {
public:
    void Run() override
    {
        ReceiveBlock block{7, buffer_, SD_LINE_BUFFER, 0};
        HostCallback(SD_REQ_PORT_RECEIVE, &block, (int32_t)sizeof block);
    }

private:
    uint8_t buffer_[SD_LINE_BUFFER];
};

__attribute__((noinline)) void CopyBytes(void* destination, const void* source, size_t count)
{
    std::memcpy(destination, source, count);
    asm volatile("" : : "r"(destination) : "memory");
}

class PlainCopy : public Case {
public:
    explicit PlainCopy(size_t count) : from_(count, 0x5A), to_(count) {}
    void Run() override { CopyBytes(to_.data(), from_.data(), from_.size()); }

private:
    std::vector<uint8_t> from_, to_;
};

// A plain linear reading of the same items from a table of the same entries: each item
// found by a scan from the start, its stored value copied into a report array allocated
// for the read, the record's words set, its text emptied (nothing received), the report
// handed to the host, the array freed. What command 54 does, written the obvious way.
class LinearReading : public Case {
public:
    explicit LinearReading(int32_t count) : items_(SpreadItems(count)), table_(POINTS)
    {
        for (int32_t i = 0; i < POINTS; ++i) {
            Entry& entry = table_[(size_t)i];
            entry.pointId = i + 1;
            entry.dataType = SD_TYPE_STRING;
            entry.pointKind = SD_KIND_LINE_DATA;
            entry.value = StringValue(i + 1, kWrittenText, 1);
        }
    }
    void Run() override
    {
        size_t n = items_.size();
        auto* records = static_cast<PointValue*>(std::malloc(n * sizeof(PointValue)));
        PointValue* next = records;
        for (const PointItem& item : items_) {
            const Entry* found = Find(item.pointId);
            if (found == nullptr || found->dataType != SD_TYPE_STRING) continue;
            std::memcpy(next, &found->value, sizeof *next);
            next->pointId = found->pointId;
            next->valueStatus = 1;
            next->dataType = found->dataType;
            next->data[0] = 0;
            ++next;
        }
        ValueReportBlock block{0x1001, 0, (int32_t)(next - records), records};
        HostCallback(SD_REQ_VALUE_REPORT, &block, (int32_t)sizeof block);
        std::free(records);
    }

private:
    struct Entry {
        int32_t pointId;
        int32_t dataType;
        int32_t pointKind;
        PointValue value;
    };
    __attribute__((noinline)) const Entry* Find(int32_t pointId) const
    {
        for (const Entry& entry : table_) {
            if (entry.pointId == pointId) return &entry;
        }
        return nullptr;
    }
    std::vector<PointItem> items_;
    std::vector<Entry> table_;
};

template <typename T, auto... args> std::unique_ptr<Case> Make()
{
    return std::make_unique<T>(args...);
}

// Pages of /proc/self/statm: field 0 the address space, field 1 the resident set.
long StatmBytes(int field)
{
    long pages[2] = {-1, -1};
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    if (std::fscanf(statm, "%ld %ld", &pages[0], &pages[1]) != 2) pages[field] = -1;
    std::fclose(statm);
    return pages[field] * sysconf(_SC_PAGESIZE);
}

}  // namespace

const std::vector<CaseEntry>& DriverCases()
{
    static const std::vector<CaseEntry> cases = {
        {"idle-0", Make<IdleTick, 0>},
        {"idle-100", Make<IdleTick, 100>},
        {"idle-1000", Make<IdleTick, 1000>},
        {"due-string-1000", Make<DueTick, 1000, (int32_t)SD_TYPE_STRING, false>},
        {"due-written-1000", Make<DueTick, 1000, (int32_t)SD_TYPE_STRING, true>},
        {"due-integer-1000", Make<DueTick, 1000, (int32_t)SD_TYPE_INTEGER, false>},
        {"tick-100-networks", Make<ManyNetworksTick, (int32_t)NETWORKS>},
        {"send-plain-255", Make<SendWrite, (int32_t)PLAIN, 255>},
        {"send-plain-0", Make<SendWrite, (int32_t)PLAIN, 0>},
        {"send-hex-64", Make<SendWrite, (int32_t)HEX, 64>},
        {"send-hex-0", Make<SendWrite, (int32_t)HEX, 0>},
        {"receive-plain-1023", Make<ReceiveReport, (int32_t)PLAIN, 1023>},
        {"receive-plain-0", Make<ReceiveReport, (int32_t)PLAIN, 0>},
        {"receive-hex-1023", Make<ReceiveReport, (int32_t)HEX, 1023>},
        {"receive-hex-0", Make<ReceiveReport, (int32_t)HEX, 0>},
        {"write-first-of-1000", Make<WriteOne, 1>},
        {"write-last-of-1000", Make<WriteOne, (int32_t)POINTS>},
        {"add-remove-network", Make<AddRemove>},
        {"add-points-1000", Make<AddThousandPoints>},
        {"read-10-of-1000", Make<ReadPoints, 10>},
        {"read-100-of-1000", Make<ReadPoints, 100>},
        {"read-1000-of-1000", Make<ReadPoints, 1000>},
        {"set-1000-of-1000", Make<SetAllPoints>},
    };
    return cases;
}

const std::vector<CaseEntry>& ReferenceCases()
{
    static const std::vector<CaseEntry> cases = {
        {"host-call", Make<HostCall>},
        {"memcpy-272000", Make<PlainCopy, (size_t)272000>},
        {"memcpy-48000", Make<PlainCopy, (size_t)48000>},
        {"memcpy-255", Make<PlainCopy, (size_t)255>},
        {"memcpy-64", Make<PlainCopy, (size_t)64>},
        {"memcpy-1023", Make<PlainCopy, (size_t)1023>},
        {"linear-read-10", Make<LinearReading, 10>},
        {"linear-read-100", Make<LinearReading, 100>},
        {"linear-read-1000", Make<LinearReading, 1000>},
    };
    return cases;
}

const char* WarmUp(Case& measured)
{
    measured.Run();
    StartObserving();
    measured.Run();
    return measured.Check(StopObserving());
}

std::string ReferenceKey(const char* key)
{
    return std::string("ref/") + key;
}

std::string LevelKey(int32_t level, const char* key)
{
    return "L" + std::to_string(level) + "/" + key;
}

std::unique_ptr<Case> MakeCase(const std::string& measuredKey)
{
    for (const CaseEntry& entry : ReferenceCases()) {
        if (measuredKey == ReferenceKey(entry.key)) return entry.make();
    }
    for (int32_t level : kLevels) {
        for (const CaseEntry& entry : DriverCases()) {
            if (measuredKey != LevelKey(level, entry.key)) continue;
            SetTraceLevel(0);
            auto made = entry.make();
            SetTraceLevel(level);
            return made;
        }
    }
    return nullptr;
}

// Adds networks of 10 points and sees how much of each record becomes resident. A
// network added and removed first shows what a host that replaces a network meets: the
// allocator may then serve the next records from memory it keeps.
MemoryFigures MeasureMemory(bool churned)
{
    enum { COUNT = 64 };
    if (churned) RemoveNetwork(AddNetwork(IDLE_TIMEOUT, PLAIN));
    std::vector<Network> networks;
    networks.reserve(COUNT);
    auto items = MakeItems(1, 10, SD_TYPE_STRING, SD_KIND_LINE_DATA);
    long residentBefore = StatmBytes(1);
    long virtualBefore = StatmBytes(0);
    for (int i = 0; i < COUNT; ++i) {
        Network network = AddNetwork(IDLE_TIMEOUT, PLAIN);
        AddPoints(network, items);
        networks.push_back(network);
    }
    MemoryFigures figures;
    figures.residentPerNetwork = (StatmBytes(1) - residentBefore) / COUNT;
    figures.virtualPerNetwork = (StatmBytes(0) - virtualBefore) / COUNT;
    for (Network network : networks) RemoveNetwork(network);
    return figures;
}

}  // namespace bench
