// One network's no-loss ledger of the line bytes written to the driver: each is settled
// in order, taken by the device or counted as lost, exactly once. It knows no descriptor;
// the network tells it what happened.
#ifndef PLUGIN_HOST_WRITE_LEDGER_H
#define PLUGIN_HOST_WRITE_LEDGER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "InputQueue.h"

class WriteLedger {
public:
    // keep is how far past the settled point written chunks are remembered: bytes the
    // kernel took can still be flushed, and so lost, that far back.
    explicit WriteLedger(uint64_t keep = 65536) : keep_(keep) {}

    // A write the driver took: chunk.lineBytes line bytes of input, which the chunk traces
    // to input offsets.
    void Write(const InputChunk& chunk);
    // A write of lineBytes line bytes of a set message for point.
    void WriteSet(int32_t point, uint64_t lineBytes);
    // Settles the next count unsettled bytes: taken by the device, or lost. More than are
    // unsettled is a fault of the caller: the excess is not counted but kept in overSettled.
    void Settle(uint64_t count, bool delivered);
    // The device had taken count bytes that were discarded before they left it (a flush,
    // a lost device): they were the last ones it took, and never reached the line.
    void LoseKernelOutput(uint64_t count);
    // The input offset of the first input byte that did not reach the line (lost, or on
    // its way; a lost byte of a set message does not count); queueOffset, that of the
    // input still queued, when every written one did.
    uint64_t FirstUnsentOffset(bool hex, uint64_t queueOffset) const;

    uint64_t written() const { return written_; }
    uint64_t settled() const { return settled_; }
    uint64_t unsettled() const { return written_ - settled_; }
    uint64_t delivered() const { return delivered_; }
    uint64_t lost() const { return lost_; }
    uint64_t firstLoss() const { return firstLoss_; }  // UINT64_MAX: none lost
    size_t inFlight() const { return inFlight_.size(); }
    uint64_t overSettled() const { return overSettled_; }
    // Of the lost and the unsettled bytes, those of set messages; the rest are input's.
    uint64_t lostSet() const { return lostSet_; }
    uint64_t unsettledSet() const;
    // Bytes of set messages lost or not settled yet, by point.
    std::map<int32_t, uint64_t> SetBytesNotSent() const;
    // settled <= written, and each settled byte is delivered or lost, not both.
    bool Consistent() const;

private:
    struct Chunk {
        uint64_t end = 0;  // line bytes written up to and including this one
        InputChunk chunk;
        bool fromSet = false;
        int32_t point = 0;  // a set message's
    };
    void Trim();
    uint64_t FirstInputByteIn(uint64_t from, uint64_t to) const;
    void NoteLoss(uint64_t from, uint64_t to);
    void NoteInputLoss(uint64_t from, uint64_t to);
    size_t FirstChunkAfter(uint64_t position) const;

    uint64_t keep_;
    uint64_t written_ = 0;
    uint64_t settled_ = 0;
    uint64_t delivered_ = 0;
    uint64_t lost_ = 0;
    uint64_t firstLoss_ = UINT64_MAX;
    uint64_t firstInputLoss_ = UINT64_MAX;  // the first lost byte that came from input
    uint64_t overSettled_ = 0;
    uint64_t lostSet_ = 0;
    std::map<int32_t, uint64_t> setLostByPoint_;
    std::deque<Chunk> inFlight_;
    // Where, in settle order, the delivered bytes of the last keep_ lie, as [start, end)
    // runs: a kernel loss takes the last delivered ones, wherever lost ones came between.
    std::deque<std::pair<uint64_t, uint64_t>> deliveredRuns_;
};

#endif  // PLUGIN_HOST_WRITE_LEDGER_H
