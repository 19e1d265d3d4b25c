// Whole-path properties over random traffic: what the line delivers comes out of the
// value reports in order, and what the host writes goes out in the send requests in order,
// against a model that only knows the rings' limit of 1023 bytes.
#include <random>

#include "LineFixture.h"

namespace {

// The seed is fixed so that a failure can be repeated. Each trial adds its number to it and gets
// its own generator, so one trial's data do not depend on how many draws the trials before it
// made.
constexpr unsigned kSeed = 4242;
constexpr int kTrials = 40;

// What a test remembers of a point it added, so that a reported record, looked up by its id here,
// can be checked against the kind.
struct PointShape {
    int32_t id;
    int32_t kind;
};

// Returns 0 to 15 for a digit, for example 12 for 'C', and -1 otherwise. Callers check the sign
// before they combine two digits.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case or anything else is not what the driver writes
}

class PathPropertyTest : public LineFixture {
protected:
    // Both ends are included, so an index needs size - 1 as its upper bound. The generator is
    // passed by reference; a copy would repeat the same draws.
    size_t Uniform(std::mt19937& random, size_t low, size_t high)
    {
        return std::uniform_int_distribution<size_t>(low, high)(random);
    }
    bool Chance(std::mt19937& random, double p) { return std::bernoulli_distribution(p)(random); }
};

// ---- Line to host ---------------------------------------------------------------------------

class ReceivePath : public PathPropertyTest {
protected:
    // Appends the bytes of every record of the kind-40 points that the host has seen
    // since the last call, checking the form of each record's text.
    void Collect(const std::vector<PointShape>& points, std::vector<uint8_t>& output)
    {
        for (const PointValue& record : host.ReportedRecords()) {
            // -1 marks an id that matches none of the points, which the assertion after the search
            // turns into a failure.
            int32_t kind = -1;
            for (const PointShape& p : points) {
                if (p.id == record.pointId) kind = p.kind;
            }
            ASSERT_NE(kind, -1) << "a record for an unknown point " << record.pointId;
            std::string text = TextOf(record);
            if (kind != SD_KIND_LINE_DATA) {
                // Received bytes belong to the line data points alone, so a record of another kind
                // must have an empty text.
                EXPECT_EQ(text, "") << "point " << record.pointId;
                continue;
            }
            ASSERT_EQ(text.size() % 2, 0u) << text;
            // Two digits stand for a byte, so 254 digits bring at most 127 bytes in one record.
            ASSERT_LE(text.size(), 254u);
            for (size_t i = 0; i < text.size(); i += 2) {
                int high = HexValue(text[i]), low = HexValue(text[i + 1]);
                ASSERT_TRUE(high >= 0 && low >= 0) << "not upper-case hex: " << text;
                // "3F", for example, gives 3 * 16 + 15 = 63.
                output.push_back((uint8_t)(high * 16 + low));
            }
        }
        // Without the clear, the next call would append the same records again.
        host.Clear();
    }
};

TEST_F(ReceivePath, DeliveredBytesComeOutOfTheReportsInOrder)
{
    int whole = 0, overflowed = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " trial " + std::to_string(trial));
        std::mt19937 random(kSeed + trial);
        const int32_t idle[] = {0, 30, 100, 250};
        now = 0;
        // String format 0 makes the reports carry the bytes as hex digits, which Collect relies
        // on. The idle timeouts lie below or within the range of the tick steps, or above it, so
        // reports fall due at varying moments.
        Start(0, WithParams({{PARAM_FORMAT, 0}, {PARAM_IDLE, idle[Uniform(random, 0, 3)]}}));
        std::vector<PointShape> points;
        size_t lines = Uniform(random, 1, 3);
        for (size_t i = 0; i < lines; ++i) points.push_back({(int32_t)(10 + i), SD_KIND_LINE_DATA});
        points.push_back({20, 41});
        // The order of the points in the table varies, so the result must not depend on a line
        // data point coming first.
        std::shuffle(points.begin(), points.end(), random);
        std::vector<Point> items;
        for (const PointShape& p : points) items.push_back(Point{p.id, p.kind, SD_TYPE_STRING});
        driver.AddPoints(net, items);
        OpenPort();

        // Light trials rarely fill the ring; heavy ones usually do.
        bool heavy = trial % 2 == 1;
        // delivered holds all the bytes from the line, kept those the ring had room for, and
        // output those read back from the reports. As long as the driver is right, output is a
        // prefix of kept, and the difference is what the ring still holds.
        std::vector<uint8_t> delivered, kept, output;
        size_t steps = Uniform(random, 20, 60);
        for (size_t step = 0; step < steps; ++step) {
            if (Chance(random, 0.6)) {
                // A chunk of 1024 bytes is one more than the ring can hold, so it overflows even
                // an empty ring.
                size_t size = heavy && Chance(random, 0.1) ? 1024
                                                           : Uniform(random, 1, heavy ? 400 : 60);
                std::vector<uint8_t> chunk(size);
                for (uint8_t& b : chunk) b = (uint8_t)random();
                // What the ring holds now is what was kept and not yet reported.
                size_t free = 1023 - (kept.size() - output.size());
                // A chunk that does not fit is cut, not refused. With 800 bytes in the ring, 223
                // are free, so of a chunk of 400 the first 223 are kept and 177 are lost.
                size_t fits = std::min(free, size);
                delivered.insert(delivered.end(), chunk.begin(), chunk.end());
                kept.insert(kept.end(), chunk.begin(), chunk.begin() + fits);
                host.Deliver(chunk);
            }
            Tick((int64_t)Uniform(random, 10, 150));
            // An ASSERT inside Collect ends that function only. The wrapper carries the failure
            // over, so the trial does not go on with an incomplete output.
            ASSERT_NO_FATAL_FAILURE(Collect(points, output));
            if (Chance(random, 0.2)) {
                std::vector<Point> read;
                // Points may repeat within one list and may be of the other kind. The bytes must
                // still come out once and in order, wherever reads fall between ticks.
                for (size_t n = Uniform(random, 1, 5); n > 0; --n) {
                    read.push_back(items[Uniform(random, 0, items.size() - 1)]);
                }
                driver.Read(net, read);
                ASSERT_NO_FATAL_FAILURE(Collect(points, output));
            }
        }
        // Drain what is still queued.
        std::vector<Point> drain;
        // Nine reads are enough for a full ring: at 127 bytes a record, eight carry 1016 and nine
        // 1143, against a limit of 1023.
        for (const Point& item : items) {
            if (item.kind == SD_KIND_LINE_DATA) drain.push_back(item);
        }
        while (drain.size() < 9) drain.push_back(drain[0]);
        driver.Read(net, drain);
        ASSERT_NO_FATAL_FAILURE(Collect(points, output));

        EXPECT_EQ(output, kept);
        // Equal sizes mean that no chunk was cut, so the output must then match the line byte for
        // byte.
        if (kept.size() == delivered.size()) {
            ++whole;
            EXPECT_EQ(output, delivered);
        } else {
            ++overflowed;
        }
        EXPECT_FALSE(HoldsReceivedBytes(drain[0].id)) << "the drain emptied the ring";
        driver.Remove(net);
        host.Clear();
    }
    // These two limits watch the random data, not the driver: at least 10 of the 40 trials must
    // run without a loss and at least one with a loss, or the test would no longer cover both.
    EXPECT_GE(whole, kTrials / 4) << "too few trials without an overflow";
    EXPECT_GE(overflowed, 1) << "no trial overflowed the ring";
}

// ---- Host to line ---------------------------------------------------------------------------

std::string HexText(const std::vector<uint8_t>& bytes, std::mt19937& random)
{
    const char* upper = "0123456789ABCDEF";
    const char* lower = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        // The case is drawn once per byte, so both digits of a byte share it while one text can
        // mix cases. The driver has to accept both.
        const char* digits = random() % 2 ? upper : lower;
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST_F(PathPropertyTest, WrittenStringsLeaveInTheSendRequestsInOrder)
{
    int whole = 0, dropped = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " trial " + std::to_string(trial));
        // The offset of 1000 keeps these seeds apart from those of the receive test, which end at
        // kSeed + 39.
        std::mt19937 random(kSeed + 1000 + trial);
        bool hex = Chance(random, 0.5);
        now = 0;
        Start(0, WithParams({{PARAM_FORMAT, hex ? 0 : 1}, {PARAM_IDLE, 60000}}));
        driver.AddPoints(net, {Point{5}});
        OpenPort();

        // Light trials always fit the ring; heavy ones usually overfill it.
        bool heavy = trial % 2 == 1;
        std::vector<uint8_t> written, accepted, pending;
        size_t refusals = 0;  // writes the model found no room for
        size_t steps = Uniform(random, 10, 40);
        for (size_t step = 0; step < steps; ++step) {
            // A light step writes at most 3 * 60 = 180 bytes. A heavy one can reach 20 * 64 = 1280
            // in hex or 8 * 255 = 2040 as text, both beyond 1023.
            for (size_t n = Uniform(random, 0, heavy ? (hex ? 20 : 8) : 3); n > 0; --n) {
                size_t longest = hex ? 64 : 255;
                size_t size = Uniform(random, 0, heavy ? longest : 60);
                std::vector<uint8_t> bytes(size);
                // Text bytes run from 1 to 255, leaving out 0, which would end a C string early.
                // Hex can express 0, so there the full range is used.
                for (uint8_t& b : bytes)
                    b = hex ? (uint8_t)random() : (uint8_t)(1 + random() % 255);
                std::string text;
                if (hex) {
                    text = HexText(bytes, random);
                    // The extra digit is not added to bytes, so the model expects the driver to
                    // send the whole pairs and nothing for it.
                    if (size < 64 && Chance(random, 0.2)) text += "7";  // an odd digit is lost
                } else {
                    text.assign(bytes.begin(), bytes.end());
                }
                EXPECT_EQ(driver.Write(net, StringValue(5, text)), 0);
                written.insert(written.end(), bytes.begin(), bytes.end());
                if (size == 0) continue;
                // Unlike a received chunk, a write goes in whole or not at all. With 1000 bytes
                // pending, a write of 30 is refused, and a later one of 23 still fits.
                if (pending.size() + size <= 1023) {
                    pending.insert(pending.end(), bytes.begin(), bytes.end());
                    accepted.insert(accepted.end(), bytes.begin(), bytes.end());
                } else {
                    ++refusals;
                }
            }
            // The host is cleared at the end of a trial only, so both this count and refusals run
            // over all steps so far.
            size_t refusalsSeen = 0;
            for (const std::string& trace : host.Traces()) {
                if (trace == "Can't transmit - no space") ++refusalsSeen;
            }
            EXPECT_EQ(refusalsSeen, refusals);
            // Earlier sends stay in the record, so the number before the tick marks where the new
            // ones begin.
            size_t before = host.Of(SD_REQ_PORT_SEND).size();
            Tick((int64_t)Uniform(random, 10, 150));
            std::vector<Request> sends = host.Of(SD_REQ_PORT_SEND);
            sends.erase(sends.begin(), sends.begin() + before);
            if (pending.empty()) {
                EXPECT_TRUE(sends.empty());
            } else {
                // One tick sends the whole content of the ring in a single request, however many
                // writes filled it. That is why the model starts the next step with nothing
                // pending.
                ASSERT_EQ(sends.size(), 1u);
                EXPECT_EQ(sends[0].bytes, pending);
            }
            pending.clear();
        }
        std::vector<uint8_t> sent = host.SentBytes();
        EXPECT_EQ(sent, accepted);
        if (refusals == 0) {
            ++whole;
            EXPECT_EQ(sent, written);
        } else {
            ++dropped;
        }
        driver.Remove(net);
        host.Clear();
    }
    EXPECT_GE(whole, kTrials / 4) << "too few trials in which every write fitted";
    EXPECT_GE(dropped, 1) << "no trial filled the transmit ring";
}

}  // namespace
