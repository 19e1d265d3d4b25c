// Soak: several networks in hex mode, random traffic both ways at random trace levels,
// with failing opens and reopens on configuration changes. The host keeps a model of each
// network's two queues and checks throughout that every received byte that fitted into
// the receive ring reaches the host exactly once and in order, that every string write
// that fitted leaves on the line exactly once and in order, and that no allocation of the
// driver outlives its call except the network records.
//
// The test command runs a short soak; SD_SOAK_TICKS=1000000 makes it a million ticks, and
// SD_SOAK_SEED picks another random sequence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

namespace {

long long EnvNumber(const char* name, long long fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::atoll(text) : fallback;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct PointModel {
    int32_t kind;
    int32_t type;
};

// What the host knows of one network: the bytes it expects from the driver in each
// direction, oldest first.
struct NetworkModel {
    SerialNetwork* network = nullptr;
    uint32_t handle = 0;
    int32_t portId = 0;
    int32_t idleTimeout = 0;
    int deliveryPercent = 0;  // share of receives that bring bytes
    int64_t clock = 0;
    uint32_t lineSpeed = 9600;
    std::vector<Point> points;
    std::map<int32_t, PointModel> kinds;  // table points and ids that are only ever read
    std::deque<uint8_t> received;         // kept by the driver's receive ring, not yet reported
    std::deque<uint8_t> queued;           // queued by writes, not yet sent
};

struct Totals {
    long long ticks = 0;
    long long delivered = 0;  // bytes the host delivered
    long long kept = 0;       // of those, the ones that fitted into a receive ring
    long long reported = 0;   // bytes handed back in value reports
    long long written = 0;    // bytes of writes that fitted into a transmit ring
    long long dropped = 0;    // bytes of writes refused for want of space
    long long sent = 0;       // bytes sent on the line
    long long reopens = 0;
    long long failedOpens = 0;
};

class Soak {
public:
    Soak(unsigned seed) : random_(seed)
    {
        host_.onRequest = [this](int32_t code, void* block, int32_t) { OnRequest(code, block); };
        driver_.Initialise(0);
    }

    void AddNetworks()
    {
        // Idle timeouts from "at once" to "longer than many ticks"; one network has no port
        // and so only ever reports empty texts.
        const int32_t ports[] = {3, 4, 5, 0};
        const int32_t idle[] = {0, 100, 350, 100};
        const int percent[] = {30, 60, 15, 0};
        for (int i = 0; i < 4; ++i) {
            models_.emplace_back();
            NetworkModel& m = models_.back();
            m.handle = 0x1000u + (uint32_t)i;
            m.portId = ports[i];
            m.idleTimeout = idle[i];
            m.deliveryPercent = percent[i];
            m.points = {{10, SD_KIND_LINE_DATA, SD_TYPE_STRING},
                        {11, 7, SD_TYPE_STRING},
                        {12, SD_KIND_LINE_DATA, SD_TYPE_STRING},
                        {13, SD_KIND_LINE_DATA, SD_TYPE_INTEGER},
                        {14, 7, SD_TYPE_REAL}};
            for (const Point& p : m.points) m.kinds[p.id] = {p.kind, p.type};
            m.kinds[90] = {SD_KIND_LINE_DATA, SD_TYPE_STRING};  // read only, never added
            current_ = &m;
            m.network = driver_.Add(DescriptionOf(m));
            ASSERT_NE(m.network, nullptr);
            Checked(driver_.AddPoints(m.network, m.points));
            Checked(driver_.Commit(m.network));
        }
    }

    void Run(long long ticks)
    {
        while (totals_.ticks < ticks && !::testing::Test::HasFailure()) Step();
    }

    // No new traffic, every open succeeds: ticks until each model has nothing pending. A
    // network without a port never sends, so its queue stays as the model has it.
    void Drain()
    {
        draining_ = true;
        for (NetworkModel& m : models_) {
            auto pending = [&m] {
                return !m.received.empty() || (m.portId > 0 && !m.queued.empty());
            };
            for (int i = 0; i < 100 && pending(); ++i) Tick(m);
            EXPECT_TRUE(m.received.empty()) << "network " << m.handle << ": received bytes left";
            EXPECT_EQ(GetRingCount(&m.network->rxRing), 0);
            if (m.portId > 0) {
                EXPECT_TRUE(m.queued.empty()) << "network " << m.handle << ": queued bytes left";
                EXPECT_EQ(GetRingCount(&m.network->txRing), 0);
            }
        }
    }

    void RemoveNetworks()
    {
        for (const NetworkModel& m : models_) {
            if (m.portId <= 0) unsendable_ += (long long)m.queued.size();
        }
        while (!models_.empty()) {
            current_ = &models_.back();
            EXPECT_EQ(driver_.Remove(models_.back().network), SD_OK);
            models_.pop_back();
            EXPECT_EQ(probe_.live, (int)models_.size());
        }
    }

    const Totals& totals() const { return totals_; }
    long long unsendable() const { return unsendable_; }
    const AllocationProbe& probe() const { return probe_; }

private:
    Description DescriptionOf(const NetworkModel& m) const
    {
        Description d;
        d.networkHandle = m.handle;
        d.portId = m.portId;
        d.lineSettings[0] = m.lineSpeed;
        d.params = {{3, 0}, {1, m.idleTimeout}, {2, 100}};
        return d;
    }

    int Percent() { return (int)(random_() % 100); }

    void Step()
    {
        NetworkModel& m = models_[random_() % models_.size()];
        int action = Percent();
        if (action < 70) return Tick(m);
        if (action < 82) return Write(m);
        if (action < 86) return SetValues(m);
        if (action < 92) return Read(m);
        if (action < 97) {
            *driver_.levelAddress = (int32_t)(random_() % 5);
            return;
        }
        if (action < 99) {
            Checked(driver_.Write(m.network, IntegerValue(13, (int64_t)random_())));
            return;
        }
        Update(m);
    }

    void Tick(NetworkModel& m)
    {
        current_ = &m;
        host_.openResult = !draining_ && Percent() < 25 ? -1 : 0;  // matters only for opens
        int jitter = (int)(random_() % 80) - 20;
        m.clock += 100 + jitter;
        if (!draining_ && Percent() == 0) m.clock -= 1000;  // the host's clock stepped back
        Checked(driver_.Tick(m.network, m.clock));
        ++totals_.ticks;
    }

    // Hex text of random bytes, now and then odd in length, past the 128 characters that
    // count, or with lower-case digits. Returns the bytes that the driver must queue.
    std::vector<uint8_t> HexText(std::string& text)
    {
        int characters = (int)(random_() % 140);
        static const char kDigits[] = "0123456789ABCDEFabcdef";
        text.clear();
        for (int i = 0; i < characters; ++i) text += kDigits[random_() % 22];
        std::vector<uint8_t> bytes;
        int counted = characters < 128 ? characters : 128;
        for (int i = 0; i + 1 < counted; i += 2) {
            bytes.push_back((uint8_t)(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
        }
        return bytes;
    }

    // The model's side of one string write to a point of the table.
    void Expect(NetworkModel& m, const std::vector<uint8_t>& bytes, bool& refused)
    {
        refused = false;
        if (bytes.empty()) return;
        if (m.queued.size() + bytes.size() <= SD_RING_CAPACITY) {
            m.queued.insert(m.queued.end(), bytes.begin(), bytes.end());
            totals_.written += (long long)bytes.size();
        } else {
            refused = true;
            totals_.dropped += (long long)bytes.size();
        }
    }

    void ExpectRefusals(int refusals)
    {
        int traced = 0;
        for (const Request& r : host_.requests) {
            traced += r.code == SD_REQ_TRACE && r.message == "Can't transmit - no space";
        }
        EXPECT_EQ(traced, refusals);
    }

    void Write(NetworkModel& m)
    {
        current_ = &m;
        std::string text;
        std::vector<uint8_t> bytes = HexText(text);
        int32_t point = random_() % 2 ? 10 : 11;  // either kind: both are string points
        bool refused;
        Expect(m, bytes, refused);
        Checked(driver_.Write(m.network, StringValue(point, text)), refused ? 1 : 0);
    }

    void SetValues(NetworkModel& m)
    {
        current_ = &m;
        std::vector<std::pair<Point, PointValue>> items;
        int refusals = 0;
        for (int i = 0, n = 1 + (int)(random_() % 3); i < n; ++i) {
            std::string text;
            std::vector<uint8_t> bytes = HexText(text);
            bool refused;
            Expect(m, bytes, refused);
            refusals += refused;
            items.push_back({m.points[2], StringValue(12, text)});
        }
        Checked(driver_.SetValues(m.network, items), refusals);
    }

    void Read(NetworkModel& m)
    {
        current_ = &m;
        std::vector<Point> list;
        for (int i = 0, n = 1 + (int)(random_() % 5); i < n; ++i) {
            if (Percent() < 15) {
                list.push_back({90, SD_KIND_LINE_DATA, SD_TYPE_STRING});
            } else {
                list.push_back(m.points[random_() % m.points.size()]);
            }
        }
        Checked(driver_.Read(m.network, list));
    }

    // A new line speed closes the port at the next tick and opens it again after.
    void Update(NetworkModel& m)
    {
        current_ = &m;
        if (Percent() < 70) {
            m.lineSpeed = m.lineSpeed == 9600 ? 19200 : 9600;
            if (m.portId > 0) ++totals_.reopens;
        }
        Checked(driver_.Update(m.network, DescriptionOf(m)));
    }

    // After every call: the result, the refusals traced, the rings against the model, and
    // no allocation left but the network records.
    void Checked(int32_t result, int refusals = 0)
    {
        EXPECT_EQ(result, SD_OK);
        ExpectRefusals(refusals);
        host_.Clear();
        EXPECT_EQ(probe_.live, (int)models_.size());
        for (const NetworkModel& m : models_) {
            if (m.network == nullptr) continue;
            ASSERT_EQ(GetRingCount(&m.network->rxRing), (int)m.received.size()) << m.handle;
            ASSERT_EQ(GetRingCount(&m.network->txRing), (int)m.queued.size()) << m.handle;
        }
    }

    void OnRequest(int32_t code, void* block)
    {
        NetworkModel& m = *current_;
        switch (code) {
        case SD_REQ_PORT_OPEN:
            if (host_.openResult != 0) ++totals_.failedOpens;
            break;
        case SD_REQ_PORT_RECEIVE: Deliver(m, static_cast<ReceiveBlock*>(block)); break;
        case SD_REQ_PORT_SEND: {
            const auto* send = static_cast<const SendBlock*>(block);
            std::vector<uint8_t> sent(send->data, send->data + send->length);
            std::vector<uint8_t> expected(m.queued.begin(), m.queued.end());
            EXPECT_EQ(sent, expected) << "network " << m.handle << ": bytes on the line";
            m.queued.clear();
            totals_.sent += send->length;
            break;
        }
        case SD_REQ_VALUE_REPORT: Reported(m, *static_cast<const ValueReportBlock*>(block)); break;
        default: break;
        }
    }

    void Deliver(NetworkModel& m, ReceiveBlock* receive)
    {
        if (draining_ || Percent() >= m.deliveryPercent) return;
        int sizes = Percent();
        int32_t n = sizes < 70   ? 1 + (int32_t)(random_() % 32)
                    : sizes < 95 ? 1 + (int32_t)(random_() % 400)
                                 : 1 + (int32_t)(random_() % 1024);
        for (int32_t i = 0; i < n; ++i) receive->buffer[i] = (uint8_t)random_();
        receive->received = n;
        size_t kept = std::min((size_t)n, SD_RING_CAPACITY - m.received.size());
        m.received.insert(m.received.end(), receive->buffer, receive->buffer + kept);
        totals_.delivered += n;
        totals_.kept += (long long)kept;
    }

    // Each kind-40 record carries the next bytes as upper-case hex text; every other
    // string record an empty text.
    void Reported(NetworkModel& m, const ValueReportBlock& report)
    {
        EXPECT_EQ(report.networkHandle, m.handle);
        for (int32_t i = 0; i < report.count; ++i) {
            const PointValue& record = report.records[i];
            auto known = m.kinds.find(record.pointId);
            ASSERT_NE(known, m.kinds.end()) << "record for unknown point " << record.pointId;
            ASSERT_EQ(known->second.type, SD_TYPE_STRING) << record.pointId;
            std::string text = TextOf(record);
            if (known->second.kind != SD_KIND_LINE_DATA) {
                EXPECT_EQ(text, "") << record.pointId;
                continue;
            }
            ASSERT_EQ(text.size() % 2, 0u) << text;
            ASSERT_LE(text.size(), 2u * SD_CHUNK);
            for (size_t k = 0; k < text.size(); k += 2) {
                int high = HexDigit(text[k]), low = HexDigit(text[k + 1]);
                ASSERT_TRUE(high >= 0 && low >= 0 && !std::islower(text[k]) &&
                            !std::islower(text[k + 1]))
                    << text;
                ASSERT_FALSE(m.received.empty()) << "network " << m.handle << ": a byte too many";
                EXPECT_EQ(high * 16 + low, m.received.front())
                    << "network " << m.handle << ": byte out of order";
                m.received.pop_front();
                ++totals_.reported;
            }
        }
    }

    FakeHost host_;
    AllocationProbe probe_;
    Driver driver_{host_};
    std::mt19937 random_;
    std::deque<NetworkModel> models_;  // records stay put while the host points at them
    NetworkModel* current_ = nullptr;
    Totals totals_;
    bool draining_ = false;
    long long unsendable_ = 0;  // queued on a network without a port at the end
};

TEST(SoakTest, RandomTrafficDeliversEveryFittingByteOnceInOrderAndKeepsNoAllocation)
{
    long long ticks = EnvNumber("SD_SOAK_TICKS", 20000);
    unsigned seed = (unsigned)EnvNumber("SD_SOAK_SEED", 20261218);
    Soak soak(seed);
    soak.AddNetworks();
    soak.Run(ticks);
    soak.Drain();
    soak.RemoveNetworks();
    EXPECT_EQ(soak.probe().live, 0);

    const Totals& t = soak.totals();
    // The traffic must have reached every path the checks are about.
    EXPECT_GT(t.kept, 0);
    EXPECT_LT(t.kept, t.delivered) << "no receive ever overflowed the ring";
    EXPECT_GT(t.dropped, 0) << "no write was ever refused";
    EXPECT_GT(t.failedOpens, 0);
    EXPECT_GT(t.reopens, 0);
    EXPECT_EQ(t.reported, t.kept);
    EXPECT_EQ(t.sent + soak.unsendable(), t.written);
    std::printf("soak: seed %u, %lld ticks; received %lld bytes, %lld fitted and reported; "
                "written %lld bytes, sent %lld, %lld refused; %lld reopens, %lld failed opens; "
                "%d allocations\n",
                seed, t.ticks, t.delivered, t.kept, t.written, t.sent, t.dropped, t.reopens,
                t.failedOpens, soak.probe().calls);
}

}  // namespace
