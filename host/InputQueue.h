// Input read from stdin and not yet written to the driver, cut into writes that the
// driver takes whole.
#ifndef PLUGIN_HOST_INPUT_QUEUE_H
#define PLUGIN_HOST_INPUT_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <string>

enum {
    kPlainWriteMax = 255,  // characters of a string value before its zero byte
    kHexWriteMax = 128,    // hex digits: the driver reads no more of a hex write
};

// One write: the text of the string value, the bytes it puts on the line, and how much of
// the queue it stands for (its newline and, in plain text, the zero bytes left out).
struct InputChunk {
    std::string text;
    size_t lineBytes = 0;
    size_t consumed = 0;
    size_t zeros = 0;
};

class InputQueue {
public:
    void Append(const char* data, size_t count);
    void End() { ended_ = true; }
    bool ended() const { return ended_; }
    // The next write, if one is ready: a whole line, a piece of a long line, or at the end
    // of input what is left, putting at most maxLineBytes on the line. A chunk with an
    // empty text (empty lines, lone zero bytes) is only to be consumed, not written.
    bool Next(bool hex, InputChunk* chunk, size_t maxLineBytes = (size_t)-1) const;
    void Consume(const InputChunk& chunk);
    size_t size() const { return data_.size() - head_; }
    uint64_t zerosDropped() const { return zerosDropped_; }

private:
    std::string data_;
    size_t head_ = 0;
    bool ended_ = false;
    uint64_t zerosDropped_ = 0;
};

#endif  // PLUGIN_HOST_INPUT_QUEUE_H
