#include "Cases.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BenchHost.h"
#include "SerialDriverInternal.h"

namespace bench {

namespace {

enum {
    IDLE_TIMEOUT = 60000,
    PLAIN = 1,
    HEX = 0,
    QUIET = 1000,         // a tick time that is never due: nothing has arrived yet
    DUE = 100000,         // a tick time that is always due for a network that never received
};

// Opens the port: the first tick of a network only opens it.
SerialNetwork* OpenNetwork(int32_t stringFormat)
{
    SerialNetwork* network = AddNetwork(IDLE_TIMEOUT, stringFormat);
    Tick(network, QUIET);
    return network;
}

class NetworkCase : public Case {
public:
    ~NetworkCase() override
    {
        if (network_ != nullptr) RemoveNetwork(network_);
    }

protected:
    SerialNetwork* network_ = nullptr;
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
};

// Port open, nothing received, every point due.
class DueTick : public NetworkCase {
public:
    DueTick(int32_t points, int32_t dataType)
    {
        network_ = OpenNetwork(PLAIN);
        auto items = MakeItems(1, points, dataType, SD_KIND_LINE_DATA);
        AddPoints(network_, items);
    }
    void Run() override { Tick(network_, DUE); }
};

// A string write of count bytes on the line and the tick that sends them.
class SendWrite : public NetworkCase {
public:
    SendWrite(int32_t stringFormat, int32_t count)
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

private:
    PointValue value_;
};

// A tick receiving count bytes, then the due tick reporting them from nine kind-40
// points (nine chunks of 127 take a full receive ring).
class ReceiveReport : public NetworkCase {
public:
    ReceiveReport(int32_t stringFormat, int32_t count) : bytes_((size_t)count)
    {
        network_ = OpenNetwork(stringFormat);
        auto items = MakeItems(1, 9, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network_, items);
        for (int32_t i = 0; i < count; ++i) bytes_[(size_t)i] = (uint8_t)(i * 31 + 7);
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

private:
    std::vector<uint8_t> bytes_;
};

// Command 50 with one list of 1000 points into an empty table.
class AddThousandPoints : public Case {
public:
    AddThousandPoints() : items_(MakeItems(1, SD_MAX_POINTS, SD_TYPE_STRING, SD_KIND_LINE_DATA)) {}
    ~AddThousandPoints() override
    {
        if (network_ != nullptr) RemoveNetwork(network_);
    }
    bool NeedsPrepare() const override { return true; }
    void Prepare() override
    {
        if (network_ != nullptr) RemoveNetwork(network_);
        network_ = AddNetwork(IDLE_TIMEOUT, PLAIN);
    }
    void Run() override { AddPoints(network_, items_); }

private:
    std::vector<PointItem> items_;
    SerialNetwork* network_ = nullptr;
};

// The 100 points that command 54 reads: every tenth of the table, so that a lookup
// scans half the table on average.
std::vector<PointItem> EveryTenthPoint()
{
    std::vector<PointItem> items;
    for (int32_t index = 5; index < SD_MAX_POINTS; index += 10) {
        items.push_back(MakeItem(index + 1, SD_TYPE_STRING, SD_KIND_LINE_DATA));
    }
    return items;
}

// Command 54 for 100 string points of a table of 1000, nothing received.
class ReadHundred : public NetworkCase {
public:
    ReadHundred() : items_(EveryTenthPoint())
    {
        network_ = OpenNetwork(PLAIN);
        auto all = MakeItems(1, SD_MAX_POINTS, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network_, all);
    }
    void Run() override { Read(network_, items_); }

private:
    std::vector<PointItem> items_;
};

// ---- References

// The least an open idle tick must do: one receive request through the host.
class HostCall : public Case {
public:
    void Run() override
    {
        ReceiveBlock block{7, buffer_, SD_LINE_BUFFER, 0};
        plugInEntryPoint(SD_REQ_PORT_RECEIVE, &block, (int32_t)sizeof block);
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

// The same records copied one by one from the entries of a table, as a due tick must:
// the floor that a copy per record sets, beside the bound of one long copy.
class EntryCopies : public NetworkCase {
public:
    EntryCopies() : records_(SD_MAX_POINTS)
    {
        network_ = AddNetwork(IDLE_TIMEOUT, PLAIN);
        auto all = MakeItems(1, SD_MAX_POINTS, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network_, all);
    }
    void Run() override
    {
        for (int32_t i = 0; i < SD_MAX_POINTS; ++i) {
            std::memcpy(&records_[(size_t)i], &network_->values[i], sizeof(PointValue));
        }
        asm volatile("" : : "r"(records_.data()) : "memory");
    }

private:
    std::vector<PointValue> records_;
};

template <typename T, auto... args> std::unique_ptr<Case> Make()
{
    return std::make_unique<T>(args...);
}

long ResidentBytes()
{
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

long VirtualBytes()
{
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = -1;
    std::fclose(statm);
    return pages * sysconf(_SC_PAGESIZE);
}

}  // namespace

const std::vector<CaseSpec>& DriverCases()
{
    static const std::vector<CaseSpec> cases = {
        {"idle-0", Make<IdleTick, 0>},
        {"idle-100", Make<IdleTick, 100>},
        {"idle-1000", Make<IdleTick, 1000>},
        {"due-string-1000", Make<DueTick, 1000, (int32_t)SD_TYPE_STRING>},
        {"due-integer-1000", Make<DueTick, 1000, (int32_t)SD_TYPE_INTEGER>},
        {"send-plain-255", Make<SendWrite, (int32_t)PLAIN, 255>},
        {"send-plain-0", Make<SendWrite, (int32_t)PLAIN, 0>},
        {"send-hex-64", Make<SendWrite, (int32_t)HEX, 64>},
        {"send-hex-32", Make<SendWrite, (int32_t)HEX, 32>},
        {"send-hex-0", Make<SendWrite, (int32_t)HEX, 0>},
        {"receive-plain-1024", Make<ReceiveReport, (int32_t)PLAIN, 1024>},
        {"receive-plain-0", Make<ReceiveReport, (int32_t)PLAIN, 0>},
        {"receive-hex-1024", Make<ReceiveReport, (int32_t)HEX, 1024>},
        {"receive-hex-0", Make<ReceiveReport, (int32_t)HEX, 0>},
        {"add-points-1000", Make<AddThousandPoints>},
        {"read-100-of-1000", Make<ReadHundred>},
    };
    return cases;
}

const std::vector<CaseSpec>& ReferenceCases()
{
    static const std::vector<CaseSpec> cases = {
        {"host-call", Make<HostCall>},
        {"memcpy-272000", Make<PlainCopy, (size_t)272000>},
        {"record-copies-1000", Make<EntryCopies>},
        {"memcpy-27200", Make<PlainCopy, (size_t)27200>},
        {"memcpy-48000", Make<PlainCopy, (size_t)48000>},
        {"memcpy-255", Make<PlainCopy, (size_t)255>},
        {"memcpy-64", Make<PlainCopy, (size_t)64>},
        {"memcpy-1024", Make<PlainCopy, (size_t)1024>},
    };
    return cases;
}

// Adds networks of 10 points and sees how much of each record becomes resident: the
// record is allocated zero-filled, and most of its point table is never touched.
MemoryFigures MeasureMemory()
{
    enum { NETWORKS = 64 };
    std::vector<SerialNetwork*> networks;
    long residentBefore = ResidentBytes();
    long virtualBefore = VirtualBytes();
    for (int i = 0; i < NETWORKS; ++i) {
        SerialNetwork* network = AddNetwork(IDLE_TIMEOUT, PLAIN);
        auto items = MakeItems(1, 10, SD_TYPE_STRING, SD_KIND_LINE_DATA);
        AddPoints(network, items);
        networks.push_back(network);
    }
    MemoryFigures figures;
    figures.recordBytes = (long)sizeof(SerialNetwork);
    figures.residentPerNetwork = (ResidentBytes() - residentBefore) / NETWORKS;
    figures.virtualPerNetwork = (VirtualBytes() - virtualBefore) / NETWORKS;
    for (SerialNetwork* network : networks) RemoveNetwork(network);
    return figures;
}

}  // namespace bench
