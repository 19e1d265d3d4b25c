/*
 * Queues records for stdout and notes for stderr in two bounded buffers, and writes them out as
 * the descriptors accept them. When a buffer starts or stops dropping, a note about it is queued
 * on stderr, which then needs another flush. Closing drains both within one time limit and reports
 * what was lost. The free functions share a single console; ordinary notes pass through a repeat
 * limiter first, and whoever drives the loop must call FlushNoteRepeats once NoteRepeatsDueAt is
 * reached.
 */
#include "Console.h"

#include <sys/stat.h>

#include "Blocks.h"
#include "NoteLimiter.h"
#include "Text.h"

namespace {

// "1 record was" or "2 records were".
std::string CountWas(uint64_t count, const char* what)
{
    return Plural(count, what) + (count == 1 ? " was" : " were");
}

const char* Them(uint64_t count)
{
    return count == 1 ? "it" : "them";
}

// Whole multiples of 1 MiB are shortened: 2097152 gives "2 MiB", 1536 gives "1536 bytes".
std::string SizeText(size_t bytes)
{
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return Plural(bytes, "byte");
}

}  // namespace

Console::Console(int outFd, int errFd, size_t capacity)
    : out_(outFd, capacity), err_(errFd, capacity)
{
    struct stat a, b;
    // The same device and inode mean that both descriptors lead to one file, as after 2>&1. If
    // either fstat fails they count as separate.
    shared_ = fstat(outFd, &a) == 0 && fstat(errFd, &b) == 0 && a.st_dev == b.st_dev &&
              a.st_ino == b.st_ino;
}

void Console::Record(const std::string& bytes)
{
    out_.Add(bytes);
    if (SayChanges()) FlushStderr();
}

void Console::NoteLine(const std::string& line)
{
    err_.Add(line);
    Flush();
}

void Console::Flush()
{
    // On a shared target, a line partly written by one buffer must be finished before the other
    // writes, or the two would mix within a line.
    if (!(shared_ && err_.partial())) out_.Flush();
    FlushStderr();
    // The flushes above can themselves change whether a buffer is dropping, so the notes about
    // that are added and flushed last.
    if (SayChanges()) FlushStderr();
}

void Console::FlushStderr()
{
    if (!(shared_ && out_.partial())) err_.Flush();
}

void Console::Say(const std::string& text)
{
    err_.Add("plugin-host: " + Escape(text) + "\n");
}

// stderr's own start of dropping cannot be said on it: its end is, and the stop report
// gives the count.
bool Console::SayChanges()
{
    bool said = false;
    // Changes are taken until None, since more than one may be waiting.
    for (;;) {
        OutputBuffer::Change change = out_.TakeChange();
        if (change == OutputBuffer::Change::None) break;
        said = true;
        if (change == OutputBuffer::Change::Started) {
            Say("stdout is not taking records: what does not fit its buffer of " +
                SizeText(out_.capacity()) + " is dropped and counted");
        } else {
            Say("stdout takes records again; " + CountWas(out_.droppedInRun(), "record") +
                " dropped meanwhile");
        }
    }
    for (;;) {
        OutputBuffer::Change change = err_.TakeChange();
        if (change == OutputBuffer::Change::None) break;
        if (change == OutputBuffer::Change::Ended) {
            Say("stderr takes notes again; " + CountWas(err_.droppedInRun(), "note") +
                " dropped meanwhile");
            said = true;
        }
    }
    return said;
}

void Console::AddPollFds(std::vector<pollfd>* fds) const
{
    // A buffer with nothing to write, or one that failed, is left out: its descriptor could report
    // ready at once each time and keep the poll loop spinning.
    if (out_.holding() && !out_.failed()) fds->push_back({out_.pollFd(), POLLOUT, 0});
    if (err_.holding() && !err_.failed()) fds->push_back({err_.pollFd(), POLLOUT, 0});
}

// Waits until a buffer can take more, the time is up (false) or wakeFd is readable (false).
bool Console::Wait(int64_t until, int wakeFd, bool withStdout) const
{
    int64_t left = until - NowMs();
    if (left <= 0) return false;
    std::vector<pollfd> fds;
    // wakeFd goes in first because the test after poll looks at fds[0]. A negative wakeFd means
    // there is none.
    if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
    if (withStdout && out_.holding() && !out_.failed()) {
        fds.push_back({out_.pollFd(), POLLOUT, 0});
    }
    if (err_.holding() && !err_.failed()) fds.push_back({err_.pollFd(), POLLOUT, 0});
    int ready = poll(fds.data(), fds.size(), (int)left);
    if (ready > 0 && wakeFd >= 0 && (fds[0].revents & POLLIN)) return false;
    return true;  // EINTR too: the time and wakeFd are checked again
}

bool Console::Close(int64_t boundMs, int wakeFd)
{
    // A second call does no work and returns the first result.
    if (closed_) return closedClean_;
    closed_ = true;
    // One deadline for both loops: with a bound of 2000 ms, 1500 ms spent on stdout leave 500 for
    // stderr.
    int64_t until = NowMs() + boundMs;
    // Records first, so that the report counts what they lost.
    for (;;) {
        Flush();
        if (!out_.holding() || out_.failed()) break;
        if (!Wait(until, wakeFd, true)) break;
    }
    // What stdout still holds is given up here, before the counts below are read, so the report
    // includes it.
    out_.DropHeld();
    SayChanges();
    std::vector<std::string> report;
    if (out_.failed()) {
        report.push_back("cannot write to stdout: " + out_.failure() + "; " +
                         CountWas(out_.dropped(), "received record") + " lost");
    } else if (out_.dropped() > 0) {
        report.push_back(CountWas(out_.dropped(), "record") + " dropped (" +
                         Plural(out_.droppedBytes(), "byte") + "): stdout did not take " +
                         Them(out_.dropped()));
    }
    if (err_.dropped() > 0) {
        report.push_back(CountWas(err_.dropped(), "note") + " dropped: stderr did not take " +
                         Them(err_.dropped()));
    }
    bool clean = out_.dropped() == 0 && !out_.failed() && err_.dropped() == 0;
    // The report goes in beyond the bound: it is the last word, and a few lines long.
    for (const std::string& line : report) err_.Add("plugin-host: " + Escape(line) + "\n", true);

    for (;;) {
        Flush();
        if (!err_.holding() || err_.failed()) break;
        if (!Wait(until, wakeFd, false)) break;
    }
    err_.DropHeld();
    // Checked again because notes or the report itself may have been dropped since clean was set.
    closedClean_ = clean && err_.dropped() == 0;
    return closedClean_;
}

Console& TheConsole()
{
    static Console console(1, 2);
    return console;
}

namespace {

NoteLimiter& Repeats()
{
    static NoteLimiter limiter;
    return limiter;
}

// When held-back repeats are next due, on the NowMs clock; INT64_MAX means that none are waiting.
int64_t repeatsDueAt = INT64_MAX;

}  // namespace

void LimitedLine(const std::string& prefix, const std::string& text)
{
    int64_t now = NowMs();
    NoteLimiter& limiter = Repeats();
    // Only a line the limiter lets through is printed now; repeats it holds back come out later
    // through FlushNoteRepeats.
    if (limiter.Offer(prefix, text, now)) {
        TheConsole().NoteLine(prefix + ": " + text + "\n");
    }
    if (repeatsDueAt == INT64_MAX) repeatsDueAt = now + limiter.WaitMs(now);
}

void FlushNoteRepeats(int64_t now, bool finish)
{
    // finish ignores the due time, so that waiting repeats are written before the end.
    if (!finish && now < repeatsDueAt) return;
    NoteLimiter& limiter = Repeats();
    for (const std::string& line : finish ? limiter.Finish(now) : limiter.Due(now)) {
        TheConsole().NoteLine(line + "\n");
    }
    int64_t wait = limiter.WaitMs(now);
    // INT64_MAX is passed on as it is, since adding now to it would overflow.
    repeatsDueAt = wait == INT64_MAX ? INT64_MAX : now + wait;
}

int64_t NoteRepeatsDueAt()
{
    return repeatsDueAt;
}

void NoteOf(const std::string& network, const std::string& text)
{
    // The text is escaped before the limiter sees it, so repeats are compared in the form they are
    // printed.
    LimitedLine(network.empty() ? "plugin-host" : "plugin-host: " + network, Escape(text));
}

void NoteEvent(const std::string& network, const std::string& text)
{
    // Goes past the limiter, so an event is passed to the console each time, even if its text
    // repeats.
    TheConsole().NoteLine((network.empty() ? "plugin-host: " : "plugin-host: " + network + ": ") +
                          Escape(text) + "\n");
}

void Note(const std::string& text)
{
    NoteOf("", text);
}
