#include "InputQueue.h"

#include <cstring>

#include "HexInput.h"

namespace {

bool IsHexSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Plain text with a line end set: a CR right before the newline is the input's own line
// end (a CRLF file), which --eol replaces.
bool IsLineEndCr(const std::string& text, size_t i)
{
    return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
}

}  // namespace

uint64_t StreamOffsetOfByte(const InputChunk& chunk, bool hex, size_t k)
{
    size_t bytes = 0, digits = 0;
    for (size_t i = 0; i < chunk.raw.size(); ++i) {
        char c = chunk.raw[i];
        if (!hex && chunk.eolBytes > 0 && IsLineEndCr(chunk.raw, i)) continue;
        if (c == '\n' && !hex && chunk.eolBytes > 0) {
            if (k < bytes + chunk.eolBytes) return chunk.stream + i;
            bytes += chunk.eolBytes;
            continue;
        }
        if (c == '\n' || (hex && IsHexSpace(c)) || (!hex && c == 0)) continue;
        if (hex && digits++ % 2 == 1) continue;  // the second digit of a pair
        if (bytes++ == k) return chunk.stream + i;
    }
    return chunk.stream + chunk.raw.size();
}

void InputQueue::AppendChecked(const char* text, size_t count, uint64_t stream)
{
    // Compact once the consumed front outweighs what is left: O(size) now and then.
    if (head_ > 0 && head_ >= data_.size() - head_) {
        data_.erase(0, head_);
        base_ += head_;
        head_ = 0;
    }
    uint64_t at = base_ + data_.size();
    if (segments_.empty() || segments_.back().stream + (at - segments_.back().at) != stream) {
        segments_.push_back({at, stream});
    }
    data_.append(text, count);
}

// Costs O(count), and in hex mode O(line) more for each line that ends here.
void InputQueue::StartAt(uint64_t offset)
{
    origin_ = offset;
    lineStart_ = offset;
}

void InputQueue::Append(const char* data, size_t count)
{
    uint64_t start = origin_ + read_;
    read_ += count;
    if (!hex_) {
        AppendChecked(data, count, start);
        return;
    }
    size_t at = 0;
    while (at < count) {
        const char* newline = (const char*)memchr(data + at, '\n', count - at);
        size_t end = newline ? (size_t)(newline - data) : count;
        if (skipping_) {
            refusedCharacters_ += end - at + (newline ? 1 : 0);
        } else {
            line_.append(data + at, end - at);
        }
        at = end;
        if (newline == nullptr) {
            if (!skipping_ && line_.size() >= kLongHexLine) PassOnPiece();
            break;
        }
        ++at;
        if (skipping_) {
            skipping_ = false;
        } else {
            FinishLine(true);
        }
        ++lineNumber_;
        line_.clear();
        lineColumn_ = 0;
        lineStart_ = start + at;
    }
}

void InputQueue::End()
{
    if (hex_ && !skipping_ && !line_.empty()) FinishLine(false);
    line_.clear();
    ended_ = true;
}

void InputQueue::FinishLine(bool withNewline)
{
    std::vector<uint8_t> bytes;
    size_t used = 0;
    HexFault fault;
    if (!DecodeHexInput(line_.data(), line_.size(), true, &bytes, &used, &fault)) {
        Refuse(fault.column, fault.reason, withNewline);
        return;
    }
    AppendChecked(line_.data(), line_.size(), lineStart_);
    if (withNewline) AppendChecked("\n", 1, lineStart_ + line_.size());
}

// A long line without its end yet: what is checked goes on, up to its last whole pair.
void InputQueue::PassOnPiece()
{
    std::vector<uint8_t> bytes;
    size_t used = 0;
    HexFault fault;
    if (!DecodeHexInput(line_.data(), line_.size(), false, &bytes, &used, &fault)) {
        Refuse(fault.column, fault.reason, false);
        skipping_ = true;
        line_.clear();
        return;
    }
    AppendChecked(line_.data(), used, lineStart_);
    line_.erase(0, used);
    lineStart_ += used;
    lineColumn_ += used;
}

void InputQueue::Refuse(size_t column, const std::string& reason, bool withNewline)
{
    ++refusedLines_;
    refusedCharacters_ += line_.size() + (withNewline ? 1 : 0);
    std::string message = "input line " + std::to_string(lineNumber_) + ", column " +
                          std::to_string(lineColumn_ + column) + ": " + reason;
    if (lineColumn_ == 0) {
        message += "; the line is not sent";
    } else {
        message += "; its first " + std::to_string(lineColumn_) +
                   " characters were sent, the rest of the line is not";
        // The sent piece ends here, so that it never runs on into the next line.
        AppendChecked("\n", 1, lineStart_);
    }
    faults_.push_back(message);
}

std::vector<std::string> InputQueue::TakeFaults()
{
    std::vector<std::string> taken;
    taken.swap(faults_);
    return taken;
}

uint64_t InputQueue::StreamOffsetAt(uint64_t at) const
{
    // Segments behind the consumed front are never asked for again: few are searched.
    for (size_t i = segments_.size(); i-- > 0;) {
        if (segments_[i].at <= at) return segments_[i].stream + (at - segments_[i].at);
    }
    return at;
}

uint64_t InputQueue::StreamOffset() const
{
    if (data_.size() == head_) {
        // Nothing checked is waiting: the next input is the line being read, if any.
        return hex_ && !line_.empty() ? lineStart_ : origin_ + read_;
    }
    return StreamOffsetAt(base_ + head_);
}

uint64_t InputQueue::LineBytes(bool hex) const
{
    uint64_t digits = 0, bytes = 0;
    for (size_t i = head_; i < data_.size(); ++i) {
        char c = data_[i];
        if (!hex && !eol_.empty() && IsLineEndCr(data_, i)) continue;
        if (c == '\n' && !hex) bytes += eol_.size();
        if (c == '\n' || (hex && IsHexSpace(c))) continue;
        if (hex) ++digits;
        else if (c != 0) ++bytes;
    }
    if (hex) {
        // The line still being read counts as what it would be if it proves sound.
        for (char c : line_) digits += IsHexSpace(c) ? 0 : 1;
        return digits / 2;
    }
    return bytes;
}

// Costs O(chunk) per call: it scans at most one write's worth of characters past the
// empty lines.
bool InputQueue::Next(bool hex, InputChunk* chunk, size_t maxLineBytes) const
{
    size_t limit = hex ? kHexWriteMax : kPlainWriteMax;
    if (maxLineBytes < (hex ? limit / 2 : limit)) limit = hex ? maxLineBytes * 2 : maxLineBytes;
    // Room for the line end is kept in every plain write, so a line's last piece takes it.
    const std::string& eol = hex ? std::string() : eol_;
    if (limit <= eol.size()) return false;
    limit -= eol.size();
    InputChunk c;
    c.eolBytes = eol.size();
    size_t at = head_;
    size_t textStart = std::string::npos;
    for (;;) {
        if (at >= data_.size()) {
            // Nothing but empty lines or zero bytes: a chunk with no text, to consume.
            if (c.text.empty()) {
                if (at == head_) return false;
                break;
            }
            // A line still being typed waits for its end, unless input has ended.
            if (!ended_) return false;
            break;
        }
        char ch = data_[at];
        if (ch == '\n') {
            if (!eol.empty()) {
                if (textStart == std::string::npos) textStart = at;
                ++at;
                c.text += eol;
                break;
            }
            ++at;
            if (c.text.empty()) continue;  // an empty line carries nothing
            break;
        }
        if ((hex && IsHexSpace(ch)) || (!eol.empty() && IsLineEndCr(data_, at))) {
            ++at;
            continue;
        }
        if (c.text.size() == limit) break;
        if (textStart == std::string::npos) textStart = at;
        ++at;
        if (ch == 0 && !hex) {
            ++c.zeros;  // a zero byte ends a plain string value: it cannot travel
            continue;
        }
        c.text += ch;
    }
    c.consumed = at - head_;
    c.lineBytes = hex ? c.text.size() / 2 : c.text.size();
    if (c.text.empty()) c.eolBytes = 0;
    if (textStart != std::string::npos) {
        c.stream = StreamOffsetAt(base_ + textStart);
        c.raw = data_.substr(textStart, at - textStart);
    }
    *chunk = c;
    return true;
}

void InputQueue::Consume(const InputChunk& chunk)
{
    head_ += chunk.consumed;
    zerosDropped_ += chunk.zeros;
    if (head_ == data_.size()) {
        base_ += data_.size();
        data_.clear();
        head_ = 0;
    }
    // Segments wholly behind the front are done with.
    while (segments_.size() > 1 && segments_[1].at <= base_ + head_) segments_.pop_front();
}
