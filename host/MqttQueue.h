// Set messages waiting for the line, bounded, apart from the client library so that the
// rules can be tested alone (records waiting for the broker are in MqttStore).
#ifndef PLUGIN_HOST_MQTT_QUEUE_H
#define PLUGIN_HOST_MQTT_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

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
    const std::deque<SetMessage>& messages() const { return messages_; }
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

// The point id of a set topic: plain decimal digits, no sign, no leading zero, no space,
// within int32; false for anything else.
bool ParsePointId(const std::string& text, int32_t* point);

#endif  // PLUGIN_HOST_MQTT_QUEUE_H
