/*
 * Bounds waiting set messages by number and payload bytes, refusing the newest when full, and
 * parses point ids strictly.
 */
#include "MqttQueue.h"

#include <climits>

bool SetQueue::Push(const SetMessage& message)
{
    // With 90 of 100 bytes used, 10 more fit and 11 are refused.
    if (messages_.size() >= limit_ || bytes_ + message.payload.size() > limitBytes_) {
        ++overflow_;
        overflowBytes_ += message.payload.size();
        return false;
    }
    bytes_ += message.payload.size();
    messages_.push_back(message);
    return true;
}

// Needs a non-empty queue: front() of an empty deque is undefined.
void SetQueue::Pop()
{
    bytes_ -= messages_.front().payload.size();
    messages_.pop_front();
}

bool ParsePointId(const std::string& text, int32_t* point)
{
    // One spelling per point, so that a broker's ACL on P/NAME/1/set cannot be passed
    // round with 01, +1 or " 1".
    if (text.empty() || text.size() > 10) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Ten digits cannot overflow long long, so one check after the loop is enough.
    if (value > INT32_MAX) return false;
    *point = (int32_t)value;
    return true;
}
