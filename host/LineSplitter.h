// Cuts one point's received stream into messages that end where the device ends its lines
// (split = lf, cr or crlf), or at the end of each tick (split = none). A message holds at
// most split-max bytes; a partial line is sent as it is once it has waited split-timeout
// ms, and a flush sends whatever it holds. Nothing is lost or merged across a cut: with
// split-keep the messages joined are the stream, byte for byte.
#ifndef PLUGIN_HOST_LINE_SPLITTER_H
#define PLUGIN_HOST_LINE_SPLITTER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class SplitMode { None, Lf, Cr, CrLf };

struct SplitSettings {
    SplitMode mode = SplitMode::None;
    bool keep = true;          // the delimiter stays at the end of its message
    size_t max = 4096;         // bytes of a message, the kept delimiter included; >= 1
    int32_t timeoutMs = 1000;  // a partial line waits this long; 0: until its end
};

// "none", "lf", "cr" or "crlf" into *mode; false for any other word.
bool ParseSplitMode(const std::string& word, SplitMode* mode);
const char* SplitModeName(SplitMode mode);

class LineSplitter {
public:
    explicit LineSplitter(const SplitSettings& settings = SplitSettings());

    // Takes count bytes that arrived at now (ms); the messages they complete are added to
    // the ready ones. Costs O(count); after the first messages it allocates nothing.
    void Feed(const uint8_t* bytes, size_t count, int64_t now);
    // The partial line becomes a message when it has waited split-timeout ms by now.
    void Expire(int64_t now);
    // Whatever the partial line holds becomes a message (a tick's end with split none, a
    // reload, the stop).
    void Flush();
    // When Expire would send the partial line; INT64_MAX when nothing waits.
    int64_t Deadline() const;
    size_t partial() const { return pending_.size() + (crHeld_ ? 1 : 0); }

    // The ready messages, oldest first, until Clear.
    size_t ready() const { return ends_.size(); }
    std::string_view message(size_t i) const;
    void Clear();

    const SplitSettings& settings() const { return settings_; }

private:
    void Append(uint8_t b);
    void EndLine(const char* delimiter, size_t length);
    void Emit();

    SplitSettings settings_;
    std::string pending_;    // the partial line
    bool crHeld_ = false;    // crlf: the last byte was '\r', not yet in pending_
    bool afterCut_ = false;  // the last message was cut at split-max
    int64_t since_ = 0;      // when the partial line's first byte arrived
    std::string done_;       // the ready messages, back to back
    std::vector<size_t> ends_;
};

#endif  // PLUGIN_HOST_LINE_SPLITTER_H
