// The bounded queues of the MQTT side, apart from the client library so that their rules
// can be tested alone: what waits for the broker, and set messages waiting for the line.
#ifndef PLUGIN_HOST_MQTT_QUEUE_H
#define PLUGIN_HOST_MQTT_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

struct MqttOutMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
    bool status = false;  // a status: the current state is republished on every connect
    std::string network;  // whose record, for the counts of what did not fit
};

// Messages for the broker in order, at most limit records (statuses are few and never
// refused). The first entries may be in flight: handed to the client with a message id
// and not yet acknowledged. Push, Ack and Rewind cost O(1) amortised; Ack of an entry
// that is not the oldest in flight costs O(window).
class MqttOutbox {
public:
    explicit MqttOutbox(size_t limit) : limit_(limit) {}
    // false when a record does not fit: it is counted against its network, not kept.
    bool Push(const MqttOutMessage& message);
    // The oldest message not yet handed to the client, or nullptr.
    const MqttOutMessage* NextToSend() const;
    void MarkSent(int messageId);
    // The broker took the message: it leaves the queue. false for an unknown id.
    bool Ack(int messageId);
    // The connection went: what was in flight is sent again from the oldest, and statuses
    // leave the queue (the state is republished on connect, and an old one must not
    // follow it).
    void Rewind();

    size_t size() const { return entries_.size(); }
    size_t inFlight() const { return sent_; }
    size_t records() const { return records_; }
    uint64_t dropped() const { return dropped_; }
    const std::map<std::string, uint64_t>& droppedByNetwork() const { return droppedBy_; }

private:
    struct Entry {
        MqttOutMessage message;
        int messageId = 0;
        bool acked = false;
    };
    void PopAcked();
    size_t limit_;
    std::deque<Entry> entries_;
    size_t sent_ = 0;     // entries_[0, sent_) are in flight
    size_t records_ = 0;  // entries that are not statuses
    uint64_t dropped_ = 0;
    std::map<std::string, uint64_t> droppedBy_;
};

// A set message for a point of a network, waiting until the backlog bound lets it in.
struct SetMessage {
    std::string network;
    int32_t point = 0;
    std::string payload;
};

// Set messages in arrival order, at most limit of them and limitBytes of payload;
// what does not fit is counted, never kept in silence.
class SetQueue {
public:
    SetQueue(size_t limit, size_t limitBytes) : limit_(limit), limitBytes_(limitBytes) {}
    bool Push(const SetMessage& message);
    bool empty() const { return messages_.empty(); }
    SetMessage& front() { return messages_.front(); }
    void Pop();
    size_t size() const { return messages_.size(); }
    size_t bytes() const { return bytes_; }
    uint64_t overflow() const { return overflow_; }
    uint64_t overflowBytes() const { return overflowBytes_; }

private:
    size_t limit_;
    size_t limitBytes_;
    std::deque<SetMessage> messages_;
    size_t bytes_ = 0;
    uint64_t overflow_ = 0;
    uint64_t overflowBytes_ = 0;
};

#endif  // PLUGIN_HOST_MQTT_QUEUE_H
