#include "OutputBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// How the buffer writes without waiting, by what the descriptor is:
// - a socket (a service's journal stream): send with MSG_DONTWAIT, which changes nothing
//   shared;
// - a regular file or block device: plain writes, which never wait on a reader;
// - a pipe, FIFO, terminal or other device: O_NONBLOCK is a flag of the open file
//   description, which the shell, the reader's parent or a service manager may share, and
//   setting it would make their writes fail with EAGAIN too. Linux opens the same pipe or
//   device afresh through /proc/self/fd, with a description and flags of our own. Only
//   where that fails (no /proc, a reader already gone) the shared flag is set, and given
//   back when the buffer goes.
OutputBuffer::OutputBuffer(int fd, size_t capacity) : fd_(fd), givenFd_(fd), capacity_(capacity)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return;  // closed: the first write fails and says so
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
    if (S_ISSOCK(st.st_mode)) {
        mode_ = Mode::Send;
        return;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        ownFd_ = fd_ = own;
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        restoreFlags_ = flags;
    }
}

OutputBuffer::~OutputBuffer()
{
    if (ownFd_ >= 0) close(ownFd_);
    if (restoreFlags_ >= 0) fcntl(givenFd_, F_SETFL, restoreFlags_);
}

// Costs O(item), and now and then O(held) to move the held bytes to the front: once per
// half a buffer's worth written.
bool OutputBuffer::Add(const std::string& item, bool force)
{
    if (item.empty()) return true;
    if (failed_ || (!force && held() + item.size() > capacity_)) {
        Drop(item.size());
        return false;
    }
    if (head_ > 0 && head_ >= data_.size() / 2) {
        data_.erase(data_.begin(), data_.begin() + (long)head_);
        head_ = 0;
    }
    data_.insert(data_.end(), item.begin(), item.end());
    added_ += item.size();
    ends_.push_back(added_);
    return true;
}

void OutputBuffer::Drop(size_t bytes)
{
    ++dropped_;
    droppedBytes_ += bytes;
    if (failed_) return;  // the failure is said instead
    if (!dropping_) {
        dropping_ = true;
        runDropped_ = 0;
        changes_.push_back(Change::Started);
    }
    ++runDropped_;
}

size_t OutputBuffer::Flush()
{
    size_t total = 0;
    while (holding() && !failed_) {
        const char* at = data_.data() + head_;
        size_t count = held();
        ssize_t n = mode_ == Mode::Send ? send(fd_, at, count, MSG_DONTWAIT | MSG_NOSIGNAL)
                                        : write(fd_, at, count);
        if (n > 0) {
            total += (size_t)n;
            head_ += (size_t)n;
            written_ += (uint64_t)n;
            while (!ends_.empty() && ends_.front() <= written_) {
                frontStart_ = ends_.front();
                ends_.pop_front();
            }
            continue;
        }
        if (n < 0 && mode_ == Mode::Send && errno == ENOTSOCK) {
            mode_ = Mode::Write;
            continue;
        }
        // EINTR included: the loop comes back, after it has seen the signal.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        Fail(n == 0 ? "it took nothing" : strerror(errno));
    }
    if (!holding()) {
        data_.clear();
        head_ = 0;
        if (dropping_ && !failed_) {
            dropping_ = false;
            changes_.push_back(Change::Ended);
        }
    }
    return total;
}

void OutputBuffer::DropHeld()
{
    for (uint64_t end : ends_) {
        uint64_t start = std::max(frontStart_, written_);
        ++dropped_;
        droppedBytes_ += end - start;
        frontStart_ = end;
        written_ = end;
    }
    ends_.clear();
    data_.clear();
    head_ = 0;
    written_ = frontStart_ = added_;
    dropping_ = false;  // the stop report says what was dropped
}

void OutputBuffer::Fail(const std::string& why)
{
    if (failed_) return;
    failed_ = true;
    failure_ = why;
    DropHeld();
}

OutputBuffer::Change OutputBuffer::TakeChange()
{
    if (changes_.empty()) return Change::None;
    Change change = changes_.front();
    changes_.pop_front();
    return change;
}
