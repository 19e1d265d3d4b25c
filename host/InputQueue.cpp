#include "InputQueue.h"

void InputQueue::Append(const char* data, size_t count)
{
    // Compact once the consumed front outweighs what is left: O(size) now and then.
    if (head_ > 0 && head_ >= data_.size() - head_) {
        data_.erase(0, head_);
        head_ = 0;
    }
    data_.append(data, count);
}

// Costs O(chunk) per call: it scans at most one write's worth of characters past the
// empty lines.
bool InputQueue::Next(bool hex, InputChunk* chunk, size_t maxLineBytes) const
{
    size_t limit = hex ? kHexWriteMax : kPlainWriteMax;
    if (maxLineBytes < (hex ? limit / 2 : limit)) limit = hex ? maxLineBytes * 2 : maxLineBytes;
    if (limit == 0) return false;
    InputChunk c;
    size_t at = head_;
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
            ++at;
            if (c.text.empty()) continue;  // an empty line carries nothing
            break;
        }
        if (c.text.size() == limit) break;
        ++at;
        if (ch == 0 && !hex) {
            ++c.zeros;  // a zero byte ends a plain string value: it cannot travel
            continue;
        }
        c.text += ch;
    }
    c.consumed = at - head_;
    c.lineBytes = hex ? c.text.size() / 2 : c.text.size();
    *chunk = c;
    return true;
}

void InputQueue::Consume(const InputChunk& chunk)
{
    head_ += chunk.consumed;
    zerosDropped_ += chunk.zeros;
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
}
