/*
 * Collects bytes in pending_ until a delimiter, the size limit, a timeout or a flush ends the
 * message. Emit then moves them to done_ and notes the end offset in ends_, from which message()
 * cuts its views. The caller reads the ready messages and then calls Clear, which leaves the
 * partial line alone, so a line can span many Feed calls. Times come from the caller, so Feed and
 * Expire must be given the same clock.
 */
#include "LineSplitter.h"

namespace {

const struct {
    const char* word;
    SplitMode mode;
} kModes[] = {{"none", SplitMode::None},
              {"lf", SplitMode::Lf},
              {"cr", SplitMode::Cr},
              {"crlf", SplitMode::CrLf}};

}  // namespace

bool ParseSplitMode(const std::string& word, SplitMode* mode)
{
    for (const auto& entry : kModes) {
        if (word == entry.word) {
            *mode = entry.mode;
            return true;
        }
    }
    return false;
}

const char* SplitModeName(SplitMode mode)
{
    for (const auto& entry : kModes) {
        if (entry.mode == mode) return entry.word;
    }
    return "?";
}

LineSplitter::LineSplitter(const SplitSettings& settings) : settings_(settings)
{
    if (settings_.max == 0) settings_.max = 1;
    pending_.reserve(settings_.max);
}

void LineSplitter::Feed(const uint8_t* bytes, size_t count, int64_t now)
{
    const SplitMode mode = settings_.mode;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (partial() == 0) since_ = now;
        switch (mode) {
        case SplitMode::None: Append(b); break;
        case SplitMode::Lf:
            if (b == '\n') EndLine("\n", 1);
            else Append(b);
            break;
        case SplitMode::Cr:
            if (b == '\r') EndLine("\r", 1);
            else Append(b);
            break;
        case SplitMode::CrLf:
            // A '\r' waits for the next byte, which may come in a later record or tick.
            if (crHeld_) {
                // Cleared first because partial() counts a held '\r'. In "\r\r\n" the first '\r'
                // becomes data, the second is held in its place, and the '\n' then ends the line.
                crHeld_ = false;
                if (b == '\n') {
                    EndLine("\r\n", 2);
                    break;
                }
                Append('\r');
                // The '\r' just added may have filled the message and emptied pending_; b then
                // starts a new line with its own waiting time.
                if (partial() == 0) since_ = now;
            }
            if (b == '\r') crHeld_ = true;
            else Append(b);
            break;
        }
    }
}

// One byte of the line; a line that fills split-max is cut there.
void LineSplitter::Append(uint8_t b)
{
    afterCut_ = false;
    pending_.push_back((char)b);
    if (pending_.size() >= settings_.max) {
        Emit();
        // Set after Emit, which resets it.
        afterCut_ = true;
    }
}

void LineSplitter::EndLine(const char* delimiter, size_t length)
{
    if (!settings_.keep) {
        // The line filled the last message exactly: its end adds no empty message.
        if (afterCut_ && pending_.empty()) {
            afterCut_ = false;
            return;
        }
        Emit();
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        pending_.push_back(delimiter[i]);
        // A kept delimiter may be split by the limit: with max 4, "abc\r\n" gives "abc\r" and
        // "\n". The last byte is left to the Emit below, so no empty message follows.
        if (pending_.size() >= settings_.max && i + 1 < length) Emit();
    }
    Emit();
}

// An empty pending_ still makes a message: ends_ repeats the previous offset, which is how a blank
// line shows when delimiters are dropped.
void LineSplitter::Emit()
{
    done_.append(pending_);
    ends_.push_back(done_.size());
    pending_.clear();
    afterCut_ = false;
}

void LineSplitter::Expire(int64_t now)
{
    if (partial() > 0 && settings_.timeoutMs > 0 && now - since_ >= settings_.timeoutMs) Flush();
}

void LineSplitter::Flush()
{
    if (partial() == 0) return;
    if (crHeld_) {
        // Append cuts at max, so pending_ is shorter than max here and the held '\r' still fits.
        pending_.push_back('\r');
        crHeld_ = false;
    }
    Emit();
}

// Expire compares with >=, so a call at exactly this time sends the line: a first byte at 5000
// with a timeout of 1000 gives 6000.
int64_t LineSplitter::Deadline() const
{
    if (partial() == 0 || settings_.timeoutMs <= 0 || settings_.mode == SplitMode::None) {
        return INT64_MAX;
    }
    return since_ + settings_.timeoutMs;
}

// Needs i < ready(). The view points into done_, so it must not be used after Clear or after a
// call that adds messages. With ends_ 3, 3, 7, message 1 is empty and message 2 is bytes 3 to 6.
std::string_view LineSplitter::message(size_t i) const
{
    size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(done_.data() + start, ends_[i] - start);
}

void LineSplitter::Clear()
{
    done_.clear();
    ends_.clear();
}
