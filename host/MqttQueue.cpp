#include "MqttQueue.h"

bool SetQueue::Push(const SetMessage& message)
{
    if (messages_.size() >= limit_ || bytes_ + message.payload.size() > limitBytes_) {
        ++overflow_;
        overflowBytes_ += message.payload.size();
        return false;
    }
    bytes_ += message.payload.size();
    messages_.push_back(message);
    return true;
}

void SetQueue::Pop()
{
    bytes_ -= messages_.front().payload.size();
    messages_.pop_front();
}
