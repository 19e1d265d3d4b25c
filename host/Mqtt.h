// plugin-host's MQTT side: one client for the whole run, served from the session's poll
// loop (no thread of its own). Records go out at --mqtt-qos in order through a bounded queue
// that also carries them over an outage; statuses are retained and republished on every
// connect; P/status is "online" with the last will "offline"; messages on
// P/NAME/POINT/set are handed to the session.
#ifndef PLUGIN_HOST_MQTT_H
#define PLUGIN_HOST_MQTT_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <poll.h>

#include "MqttQueue.h"
#include "Options.h"
#include "PasswordFile.h"

struct mosquitto;
struct mosquitto_message;

// serialdriver/<hostname>, the hostname's '+', '#' and '/' made '_'.
std::string DefaultPrefix();

class MqttLink {
public:
    using SetHandler =
        std::function<void(const std::string& network, int32_t point, const std::string& payload)>;
    MqttLink();
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Prepares the client and makes the first connect attempt. false with the reason on
    // a fault the settings themselves cause (password file, TLS files).
    bool Start(const MqttSettings& settings, const std::vector<std::string>& networks,
               SetHandler onSet, std::string* error);
    bool started() const { return started_; }
    const std::string& prefix() const { return prefix_; }

    // A record of a network's point: false when the queue is full (counted).
    bool PublishRecord(const std::string& network, int32_t point, const std::string& bytes);
    // The network's status, retained; kept and republished on every connect.
    void PublishStatus(const std::string& network, bool online);
    // A network left the run: its status becomes offline and its set topics go quiet.
    void RemoveNetwork(const std::string& network);
    void AddNetwork(const std::string& network);

    // Poll integration: the descriptors to wait on, the longest wait, then the work.
    void AddPollFds(std::vector<pollfd>* fds) const;
    int64_t WaitMs(int64_t now) const;
    void Service(const std::vector<pollfd>& fds, size_t first, int64_t now);

    // The end: P/NAME/status and P/status go offline, and the queue is given until
    // deadline to reach the broker. Returns the records that did not.
    uint64_t Stop(int64_t deadline);

    bool connected() const { return connected_; }
    const MqttOutbox& outbox() const { return outbox_; }
    uint64_t published() const { return published_; }
    uint64_t connects() const { return connects_; }

private:
    static void OnConnect(struct mosquitto*, void* self, int rc);
    static void OnDisconnect(struct mosquitto*, void* self, int rc);
    static void OnPublish(struct mosquitto*, void* self, int mid);
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message*);
    bool MakeClient(std::string* error);
    void Connect(int64_t now);
    void Lost(const std::string& reason, int64_t now);
    void SendQueued();
    void Publish(const std::string& topic, const std::string& payload, bool retain);
    void NoteOnce(const std::string& key, const std::string& text);

    MqttSettings settings_;
    std::string prefix_;
    std::string password_;
    SetHandler onSet_;
    struct mosquitto* client_ = nullptr;
    bool started_ = false;
    bool connected_ = false;   // CONNACK accepted
    bool connecting_ = false;  // a socket exists, CONNACK not yet seen
    bool stopping_ = false;
    bool sending_ = false;  // inside SendQueued
    int64_t nextAttempt_ = 0;
    int64_t connectStarted_ = 0;
    int64_t backoff_ = 0;
    int64_t nextMisc_ = 0;
    std::string lastNote_;
    std::string refusal_;                 // the broker's "no" to this connection attempt
    std::map<std::string, bool> status_;  // every network of the run and its state
    MqttOutbox outbox_;
    uint64_t published_ = 0;
    uint64_t connects_ = 0;
};

#endif  // PLUGIN_HOST_MQTT_H
