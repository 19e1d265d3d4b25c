#include "MqttQueue.h"

bool MqttOutbox::Push(const MqttOutMessage& message)
{
    if (!message.status && records_ >= limit_) {
        ++dropped_;
        ++droppedBy_[message.network];
        return false;
    }
    Entry entry;
    entry.message = message;
    entries_.push_back(entry);
    if (!message.status) ++records_;
    return true;
}

const MqttOutMessage* MqttOutbox::NextToSend() const
{
    return sent_ < entries_.size() ? &entries_[sent_].message : nullptr;
}

void MqttOutbox::MarkSent(int messageId)
{
    if (sent_ >= entries_.size()) return;
    entries_[sent_].messageId = messageId;
    ++sent_;
}

bool MqttOutbox::Ack(int messageId)
{
    for (size_t i = 0; i < sent_; ++i) {
        if (entries_[i].messageId == messageId && !entries_[i].acked) {
            entries_[i].acked = true;
            PopAcked();
            return true;
        }
    }
    return false;
}

void MqttOutbox::PopAcked()
{
    while (sent_ > 0 && entries_.front().acked) {
        if (!entries_.front().message.status) --records_;
        entries_.pop_front();
        --sent_;
    }
}

void MqttOutbox::Rewind()
{
    std::deque<Entry> kept;
    for (Entry& entry : entries_) {
        if (entry.acked || entry.message.status) continue;
        entry.messageId = 0;
        kept.push_back(entry);
    }
    entries_.swap(kept);
    sent_ = 0;
    records_ = entries_.size();
}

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
