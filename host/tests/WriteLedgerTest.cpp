// The no-loss ledger against a model that keeps the state of every line byte: random
// writes, settles and kernel losses, and after each step the same counts, the same first
// loss and the same resume offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "WriteLedger.h"

namespace {

enum class State { Unsettled, Delivered, Lost };

struct Byte {
    State state = State::Unsettled;
    int64_t input = -1;  // its input offset; -1 for a set message's byte
    int32_t point = 0;   // a set message's point
};

// Bytes in the order written, which is the order they settle in; settleOrder lists them
// by settling, so that a kernel loss can take the last delivered ones.
struct Model {
    std::vector<Byte> bytes;
    size_t settled = 0;
    uint64_t nextInput = 0;

    void Write(size_t count, bool fromSet, int32_t point = 0)
    {
        for (size_t i = 0; i < count; ++i) {
            bytes.push_back({State::Unsettled, fromSet ? -1 : (int64_t)nextInput++, point});
        }
    }
    void Settle(size_t count, bool delivered)
    {
        for (size_t i = 0; i < count && settled < bytes.size(); ++i) {
            bytes[settled++].state = delivered ? State::Delivered : State::Lost;
        }
    }
    void LoseKernelOutput(size_t count)
    {
        for (size_t i = settled; i > 0 && count > 0; --i) {
            if (bytes[i - 1].state == State::Delivered) {
                bytes[i - 1].state = State::Lost;
                --count;
            }
        }
    }
    uint64_t Count(State state) const
    {
        uint64_t n = 0;
        for (const Byte& b : bytes) n += b.state == state;
        return n;
    }
    uint64_t FirstLoss() const
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i].state == State::Lost) return i;
        }
        return UINT64_MAX;
    }
    // The first input byte that did not reach the line: lost or still unsettled.
    uint64_t FirstUnsent() const
    {
        for (const Byte& b : bytes) {
            if (b.input >= 0 && b.state != State::Delivered) return (uint64_t)b.input;
        }
        return nextInput;
    }
    // Set-message bytes that did not reach the line, by point.
    std::map<int32_t, uint64_t> SetsNotSent() const
    {
        std::map<int32_t, uint64_t> notSent;
        for (const Byte& b : bytes) {
            if (b.input < 0 && b.state != State::Delivered) ++notSent[b.point];
        }
        return notSent;
    }
    uint64_t LostSet() const
    {
        uint64_t n = 0;
        for (const Byte& b : bytes) n += b.input < 0 && b.state == State::Lost;
        return n;
    }
};

// A plain-text chunk of count line bytes at input offset stream, as InputQueue cuts them.
InputChunk PlainChunk(size_t count, uint64_t stream)
{
    InputChunk chunk;
    chunk.text = std::string(count, 'x');
    chunk.lineBytes = count;
    chunk.consumed = count;
    chunk.stream = stream;
    chunk.raw = chunk.text;
    return chunk;
}

void ExpectSame(const WriteLedger& ledger, const Model& model, int step)
{
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_TRUE(ledger.Consistent());
    EXPECT_EQ(ledger.written(), model.bytes.size());
    EXPECT_EQ(ledger.settled(), model.settled);
    EXPECT_EQ(ledger.delivered(), model.Count(State::Delivered));
    EXPECT_EQ(ledger.lost(), model.Count(State::Lost));
    EXPECT_EQ(ledger.firstLoss(), model.FirstLoss());
    EXPECT_EQ(ledger.FirstUnsentOffset(false, model.nextInput), model.FirstUnsent());
    EXPECT_EQ(ledger.overSettled(), 0u);
    EXPECT_EQ(ledger.SetBytesNotSent(), model.SetsNotSent());
    EXPECT_EQ(ledger.lostSet(), model.LostSet());
    uint64_t setsNotSent = 0;
    for (const auto& [point, count] : model.SetsNotSent()) setsNotSent += count;
    EXPECT_EQ(ledger.unsettledSet(), setsNotSent - model.LostSet());
}

TEST(WriteLedger, AgreesWithAModelOfEveryByteUnderRandomTraffic)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        WriteLedger ledger;
        Model model;
        for (int step = 0; step < 400; ++step) {
            uint32_t op = random() % 10;
            uint64_t unsettled = model.bytes.size() - model.settled;
            if (op < 4) {
                size_t count = 1 + random() % 300;
                bool fromSet = random() % 4 == 0;
                int32_t point = 1 + (int32_t)(random() % 3);
                if (fromSet) {
                    ledger.WriteSet(point, count);
                } else {
                    ledger.Write(PlainChunk(count, model.nextInput));
                }
                model.Write(count, fromSet, point);
            } else if (op < 8) {
                uint64_t count = unsettled == 0 ? 0 : random() % (unsettled + 1);
                bool delivered = random() % 5 != 0;
                ledger.Settle(count, delivered);
                model.Settle((size_t)count, delivered);
            } else if (op == 8) {
                size_t count = random() % 200;
                ledger.LoseKernelOutput(count);
                model.LoseKernelOutput(count);
            } else {
                ledger.Settle(unsettled, true);
                model.Settle((size_t)unsettled, true);
            }
            ExpectSame(ledger, model, step);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(WriteLedger, AKernelLossBehindLostBytesFindsTheDeliveredOnes)
{
    // 8 taken, then 2 lost at a close, then the kernel says the last 3 it took never left.
    WriteLedger ledger;
    ledger.Write(PlainChunk(10, 100));
    ledger.Settle(8, true);
    ledger.Settle(2, false);
    ledger.LoseKernelOutput(3);
    EXPECT_EQ(ledger.delivered(), 5u);
    EXPECT_EQ(ledger.lost(), 5u);
    EXPECT_EQ(ledger.firstLoss(), 5u);
    EXPECT_EQ(ledger.FirstUnsentOffset(false, 110), 105u);
}

TEST(WriteLedger, SettlingMoreThanWasWrittenIsCountedApartAndChangesNothing)
{
    WriteLedger ledger;
    ledger.Write(PlainChunk(4, 0));
    ledger.Settle(6, true);
    EXPECT_TRUE(ledger.Consistent());
    EXPECT_EQ(ledger.settled(), 4u);
    EXPECT_EQ(ledger.delivered(), 4u);
    EXPECT_EQ(ledger.overSettled(), 2u);
}

TEST(WriteLedger, SetMessageBytesNameNoInputOffset)
{
    WriteLedger ledger;
    ledger.WriteSet(3, 5);
    ledger.Write(PlainChunk(5, 20));
    ledger.Settle(7, false);
    // The first lost byte is a set message's: the first unsent input byte is 20.
    EXPECT_EQ(ledger.FirstUnsentOffset(false, 25), 20u);
}

TEST(WriteLedger, SetMessageBytesLeftAreCountedByPointApartFromInput)
{
    // Input delivered whole; point 4's bytes lost at a close, point 9's still unsettled,
    // and the kernel's loss of the last 2 taken falls on point 4's first write.
    WriteLedger ledger;
    ledger.Write(PlainChunk(6, 0));
    ledger.WriteSet(4, 3);
    ledger.WriteSet(4, 2);
    ledger.WriteSet(9, 7);
    ledger.Settle(8, true);  // the input and 2 of point 4's first write
    ledger.Settle(3, false);
    ledger.LoseKernelOutput(2);
    EXPECT_EQ(ledger.lost(), 5u);
    EXPECT_EQ(ledger.lostSet(), 5u);
    EXPECT_EQ(ledger.unsettledSet(), 7u);
    EXPECT_EQ(ledger.SetBytesNotSent(), (std::map<int32_t, uint64_t>{{4, 5}, {9, 7}}));
    // No input byte is among them: resume where the input queue stands.
    EXPECT_EQ(ledger.FirstUnsentOffset(false, 6), 6u);
}

TEST(WriteLedger, ChunksAreForgottenAKeepPastTheSettledPoint)
{
    WriteLedger ledger(100);
    for (int i = 0; i < 50; ++i) ledger.Write(PlainChunk(10, (uint64_t)i * 10));
    ledger.Settle(500, true);
    EXPECT_LE(ledger.inFlight(), 11u);
    EXPECT_EQ(ledger.FirstUnsentOffset(false, 500), 500u);
}

}  // namespace
