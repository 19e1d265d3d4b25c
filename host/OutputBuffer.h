// A bounded buffer in front of one output descriptor (stdout or stderr), written without
// ever waiting: what the reader does not take waits here, and what does not fit is dropped
// whole and counted, so a reader that stalls costs output, never the loop.
#ifndef PLUGIN_HOST_OUTPUT_BUFFER_H
#define PLUGIN_HOST_OUTPUT_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class OutputBuffer {
public:
    static const size_t kCapacity = 1 << 20;

    // A change of the drop state, reported once each: Started at the first item dropped
    // while the output was taking everything, Ended once the reader has taken all that was
    // held after that.
    enum class Change { None, Started, Ended };

    // fd stays the caller's; the buffer writes through a descriptor of its own where it
    // can (see the .cpp), and gives back what it changed when it goes.
    explicit OutputBuffer(int fd, size_t capacity = kCapacity);
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // Takes one item (a record, a note) whole when it fits, else drops it whole and counts
    // it; false when it was dropped. force takes it beyond the capacity: for the few lines
    // of the stop report only.
    bool Add(const std::string& item, bool force = false);
    // Writes what the descriptor takes now, never waiting; returns the bytes written.
    size_t Flush();
    // Counts every item still held as dropped (one cut short included) and lets it go.
    void DropHeld();
    // From now on every item is dropped and counted; why names the reason.
    void Fail(const std::string& why);

    Change TakeChange();
    bool holding() const { return head_ < data_.size(); }
    size_t held() const { return data_.size() - head_; }
    // An item is written in part: another writer to the same file must wait.
    bool partial() const { return !ends_.empty() && written_ > frontStart_; }
    int pollFd() const { return fd_; }
    size_t capacity() const { return capacity_; }
    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }
    uint64_t dropped() const { return dropped_; }
    uint64_t droppedBytes() const { return droppedBytes_; }
    uint64_t droppedInRun() const { return runDropped_; }  // since the last Started
    bool dropping() const { return dropping_; }

private:
    enum class Mode { Write, Send };
    void Drop(size_t bytes);

    int fd_;
    int ownFd_ = -1;         // a description of our own, opened non-blocking
    int restoreFlags_ = -1;  // the shared description's flags, when we had to change them
    int givenFd_;
    Mode mode_ = Mode::Write;
    size_t capacity_;
    std::vector<char> data_;  // held bytes from head_ on
    size_t head_ = 0;
    uint64_t written_ = 0;       // bytes written in all
    uint64_t frontStart_ = 0;    // where the oldest held item starts, in written_ terms
    std::deque<uint64_t> ends_;  // where each held item ends, in the same terms
    uint64_t added_ = 0;         // bytes taken in all
    bool failed_ = false;
    std::string failure_;
    uint64_t dropped_ = 0, droppedBytes_ = 0, runDropped_ = 0;
    bool dropping_ = false;
    std::deque<Change> changes_;
};

#endif  // PLUGIN_HOST_OUTPUT_BUFFER_H
