// The ledger settles bytes in the order they were written, which is the order the device
// takes them in; that order is what lets a loss be traced back to its input offset.
#include "WriteLedger.h"

#include <algorithm>

void WriteLedger::Write(const InputChunk& chunk)
{
    written_ += chunk.lineBytes;
    Chunk entry;
    entry.end = written_;
    entry.chunk = chunk;
    inFlight_.push_back(entry);
}

void WriteLedger::WriteSet(int32_t point, uint64_t lineBytes)
{
    written_ += lineBytes;
    Chunk entry;
    entry.end = written_;
    entry.fromSet = true;
    entry.point = point;
    entry.chunk.lineBytes = (size_t)lineBytes;
    inFlight_.push_back(entry);
}

void WriteLedger::Settle(uint64_t count, bool delivered)
{
    if (count > unsettled()) {
        overSettled_ += count - unsettled();
        count = unsettled();
    }
    if (count == 0) return;
    if (delivered) {
        delivered_ += count;
        if (!deliveredRuns_.empty() && deliveredRuns_.back().second == settled_) {
            deliveredRuns_.back().second += count;
        } else {
            deliveredRuns_.push_back({settled_, settled_ + count});
        }
    } else {
        firstLoss_ = std::min(firstLoss_, settled_);
        NoteLoss(settled_, settled_ + count);
        lost_ += count;
    }
    settled_ += count;
    Trim();
}

void WriteLedger::LoseKernelOutput(uint64_t count)
{
    count = std::min(count, delivered_);
    if (count == 0) return;
    delivered_ -= count;
    lost_ += count;
    const uint64_t earliest = settled_ - count;  // were every byte since delivered
    uint64_t from = earliest;
    while (count > 0 && !deliveredRuns_.empty()) {
        auto& run = deliveredRuns_.back();
        uint64_t take = std::min(count, run.second - run.first);
        run.second -= take;
        NoteLoss(run.second, run.second + take);
        count -= take;
        from = run.second;
        if (run.first == run.second) deliveredRuns_.pop_back();
    }
    if (count > 0) {
        from = earliest;  // older than the runs remember
        NoteLoss(earliest, earliest + count);
    }
    firstLoss_ = std::min(firstLoss_, from);
}

// Chunks are kept keep_ bytes past the settled point, and from the first loss on. O(1)
// per chunk.
void WriteLedger::Trim()
{
    uint64_t keep = std::min(firstInputLoss_, settled_);
    while (!inFlight_.empty() && inFlight_.front().end + keep_ <= keep) inFlight_.pop_front();
    while (!deliveredRuns_.empty() && deliveredRuns_.front().second + keep_ <= settled_) {
        deliveredRuns_.pop_front();
    }
}

// The first input byte in line positions [from, to), UINT64_MAX when none is: O(chunks
// kept), and called only while no input byte has been lost yet or to find the resume.
uint64_t WriteLedger::FirstInputByteIn(uint64_t from, uint64_t to) const
{
    for (const Chunk& w : inFlight_) {
        uint64_t start = w.end - w.chunk.lineBytes;
        if (w.end <= from || w.fromSet || w.chunk.lineBytes == 0) continue;
        if (start >= to) break;
        return std::max(from, start);
    }
    return UINT64_MAX;
}

// The first chunk that ends past position: O(log chunks kept).
size_t WriteLedger::FirstChunkAfter(uint64_t position) const
{
    auto it = std::upper_bound(inFlight_.begin(), inFlight_.end(), position,
                               [](uint64_t at, const Chunk& w) { return at < w.end; });
    return (size_t)(it - inFlight_.begin());
}

// Lost line positions [from, to): the set messages' bytes among them are counted by point.
// Bytes older than the chunks kept (a keep behind) are taken for input's. O(chunks in it).
void WriteLedger::NoteLoss(uint64_t from, uint64_t to)
{
    NoteInputLoss(from, to);
    for (size_t i = FirstChunkAfter(from); i < inFlight_.size(); ++i) {
        const Chunk& w = inFlight_[i];
        uint64_t start = w.end - w.chunk.lineBytes;
        if (start >= to) break;
        if (!w.fromSet) continue;
        uint64_t overlap = std::min(to, w.end) - std::max(from, start);
        lostSet_ += overlap;
        setLostByPoint_[w.point] += overlap;
    }
}

uint64_t WriteLedger::unsettledSet() const
{
    uint64_t total = 0;
    for (const auto& [point, count] : SetBytesNotSent()) total += count;
    return total - lostSet_;
}

// Costs O(chunks not settled yet): for the stop report.
std::map<int32_t, uint64_t> WriteLedger::SetBytesNotSent() const
{
    std::map<int32_t, uint64_t> notSent = setLostByPoint_;
    for (size_t i = FirstChunkAfter(settled_); i < inFlight_.size(); ++i) {
        const Chunk& w = inFlight_[i];
        if (!w.fromSet) continue;
        notSent[w.point] += w.end - std::max(settled_, w.end - w.chunk.lineBytes);
    }
    return notSent;
}

void WriteLedger::NoteInputLoss(uint64_t from, uint64_t to)
{
    if (from >= firstInputLoss_) return;
    firstInputLoss_ = std::min(firstInputLoss_,
                               FirstInputByteIn(from, std::min(to, firstInputLoss_)));
}

uint64_t WriteLedger::FirstUnsentOffset(bool hex, uint64_t queueOffset) const
{
    uint64_t first = std::min(firstInputLoss_, FirstInputByteIn(settled_, written_));
    if (first >= written_) return queueOffset;
    for (const Chunk& w : inFlight_) {
        if (w.end <= first || w.fromSet) continue;
        uint64_t start = w.end - w.chunk.lineBytes;
        size_t k = first > start ? (size_t)(first - start) : 0;
        return StreamOffsetOfByte(w.chunk, hex, k);
    }
    return queueOffset;
}

bool WriteLedger::Consistent() const
{
    return settled_ <= written_ && delivered_ + lost_ == settled_ &&
           (firstLoss_ == UINT64_MAX ? lost_ == 0 : firstLoss_ < settled_);
}
