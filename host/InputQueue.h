// Input read from stdin and not yet written to the driver, cut into writes that the
// driver takes whole. In hex mode every line is checked before any of it can be written,
// and a faulty line is refused whole, with its line number and column.
#ifndef PLUGIN_HOST_INPUT_QUEUE_H
#define PLUGIN_HOST_INPUT_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "SerialDriver.h"

enum {
    kPlainWriteMax = SD_TEXT_FIELD - 1,  // characters of a string value before its zero byte
    kHexWriteMax = SD_HEX_WRITE_MAX,     // hex digits: the driver reads no more of a hex write
    kLongHexLine = 16384,                // a hex line this long is checked and passed on in pieces
};

// One write: the text of the string value, the bytes it puts on the line, and how much of
// the queue it stands for (its newline and, in plain text, the zero bytes left out).
// stream is the input offset of the first character of the text, and raw the input from
// there to the chunk's end, so that each line byte can be traced back to its input offset.
struct InputChunk {
    std::string text;
    size_t lineBytes = 0;
    size_t consumed = 0;
    size_t zeros = 0;
    uint64_t stream = 0;
    std::string raw;
    size_t eolBytes = 0;  // plain text: the line end each newline in raw puts on the line
};

// The input offset of line byte k of a chunk (k < chunk.lineBytes), or of its end.
uint64_t StreamOffsetOfByte(const InputChunk& chunk, bool hex, size_t k);

class InputQueue {
public:
    // Hex mode checks each line on Append; plain text is queued as it comes.
    void SetHex(bool hex) { hex_ = hex; }
    // Plain text: bytes that each input line ends with on the line (--eol); with one set,
    // an empty line sends it alone.
    void SetEol(const std::string& eol) { eol_ = eol; }
    void Append(const char* data, size_t count);
    // The queue takes up a stream that an earlier one read up to offset (a network that
    // a reload removed and added again): its offsets stay the stream's. Before any Append.
    void StartAt(uint64_t offset);
    void End();
    bool ended() const { return ended_; }
    // The next write, if one is ready: a whole line, a piece of a long line, or at the end
    // of input what is left, putting at most maxLineBytes on the line. A chunk with an
    // empty text (empty lines, lone zero bytes) is only to be consumed, not written.
    bool Next(bool hex, InputChunk* chunk, size_t maxLineBytes = (size_t)-1) const;
    void Consume(const InputChunk& chunk);
    // Characters held, checked or not: what the backlog bound counts.
    size_t size() const { return data_.size() - head_ + line_.size(); }
    // Line bytes the queued input would put on the line (costs O(size)).
    uint64_t LineBytes(bool hex) const;
    // The input offset of the first character not yet consumed.
    uint64_t StreamOffset() const;
    uint64_t read() const { return read_; }
    uint64_t zerosDropped() const { return zerosDropped_; }
    uint64_t refusedLines() const { return refusedLines_; }
    uint64_t refusedCharacters() const { return refusedCharacters_; }
    // The messages of lines refused since the last call, oldest first.
    std::vector<std::string> TakeFaults();

private:
    struct Segment {
        uint64_t at;      // position in the checked data, counted from the first Append
        uint64_t stream;  // the input offset of the character there
    };
    void AppendChecked(const char* text, size_t count, uint64_t stream);
    void FinishLine(bool withNewline);
    void PassOnPiece();
    void Refuse(size_t column, const std::string& reason, bool withNewline);
    uint64_t StreamOffsetAt(uint64_t at) const;

    std::string data_;  // checked input, consumed up to head_
    size_t head_ = 0;
    uint64_t base_ = 0;  // the position of data_[0]
    std::deque<Segment> segments_;
    bool hex_ = false;
    std::string eol_;
    bool ended_ = false;
    uint64_t origin_ = 0;  // the input offset of the first character appended
    uint64_t read_ = 0;
    uint64_t zerosDropped_ = 0;
    // Hex mode: the line being read, from input offset lineStart_; lineColumn_ characters of
    // it were passed on already (a long line); skipping_ drops the rest of a refused line.
    std::string line_;
    uint64_t lineStart_ = 0;
    uint64_t lineNumber_ = 1;
    size_t lineColumn_ = 0;
    bool skipping_ = false;
    uint64_t refusedLines_ = 0;
    uint64_t refusedCharacters_ = 0;
    std::vector<std::string> faults_;
};

#endif  // PLUGIN_HOST_INPUT_QUEUE_H
