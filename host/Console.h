// plugin-host's own output: records on stdout and notes on stderr, each through a bounded
// buffer that is never waited on, so that a reader that stalls costs output (counted,
// said, exit status 1) and never the loop, the lines or a signal.
#ifndef PLUGIN_HOST_CONSOLE_H
#define PLUGIN_HOST_CONSOLE_H

#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

#include "OutputBuffer.h"

class Console {
public:
    Console(int outFd, int errFd, size_t capacity = OutputBuffer::kCapacity);

    // One record (or one status line) for stdout, whole or dropped; written at the next
    // Flush.
    void Record(const std::string& bytes);
    // One whole line for stderr as it is, written at once where stderr takes it.
    void NoteLine(const std::string& line);
    // Writes what stdout and stderr take now, records first, and says when dropping starts
    // and ends.
    void Flush();
    // POLLOUT for each buffer that holds bytes, none otherwise.
    void AddPollFds(std::vector<pollfd>* fds) const;
    // stdout cannot be written (why is the reason); its records are dropped and counted.
    bool StdoutFailed() const { return out_.failed(); }
    void FailStdout(const std::string& why) { out_.Fail(why); }
    // At the stop: writes what is held for up to boundMs, less once wakeFd (when >= 0) is
    // readable, counts the rest as dropped and says on stderr what was lost. False when
    // anything was. A second call returns the first one's answer.
    bool Close(int64_t boundMs, int wakeFd = -1);

    const OutputBuffer& out() const { return out_; }
    const OutputBuffer& err() const { return err_; }

private:
    bool SayChanges();  // true when it said something
    void Say(const std::string& text);
    void FlushStderr();
    bool Wait(int64_t until, int wakeFd, bool withStdout) const;

    OutputBuffer out_;
    OutputBuffer err_;
    bool shared_ = false;  // one file behind both: never write into the middle of a line
    bool closed_ = false;
    bool closedClean_ = true;
};

// The process's console, on fds 1 and 2.
Console& TheConsole();

// "plugin-host: <text>" on stderr, the text escaped; repeats are limited as NoteOf's.
void Note(const std::string& text);
// "plugin-host: NETWORK: <text>" ("" names none), the text escaped. A text repeated by one
// network is shown once, then summed up at most once per 10 s ("plugin-host: NETWORK:
// 'TEXT' repeated N times in 10 s").
void NoteOf(const std::string& network, const std::string& text);
// An event the user asked to see (a port opened or closed, a reload, the backlog at -v 2,
// which paces itself): shown each time, past the limiter, since it is news, not a fault
// that repeats.
void NoteEvent(const std::string& network, const std::string& text);
// "PREFIX: TEXT" on stderr (both escaped already), its repeats limited as NoteOf's.
void LimitedLine(const std::string& prefix, const std::string& text);
// Writes the summaries of repeats due by now; with finish, every count still held (the
// stop). O(texts followed) when one is due, O(1) otherwise.
void FlushNoteRepeats(int64_t now, bool finish = false);
// When the next summary may be due (monotonic ms), INT64_MAX when none is held.
int64_t NoteRepeatsDueAt();

#endif  // PLUGIN_HOST_CONSOLE_H
