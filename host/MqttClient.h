// The broker connection on a thread of its own, so that the name lookup, the connect and
// the TLS handshake never hold up the serial side. The session's loop hands it commands
// through a queue and a wake-up pipe; it answers with events through another queue and a
// descriptor that the loop polls. Only this thread touches the libmosquitto client.
#ifndef PLUGIN_HOST_MQTT_CLIENT_H
#define PLUGIN_HOST_MQTT_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MqttBrokers.h"

struct MqttClientConfig {
    std::vector<MqttBroker> brokers;  // tried in turn: the next one after a failure
    std::string clientId;
    std::string user;
    std::string password;
    std::string caFile;
    std::string certFile;  // with keyFile: the client certificate shown over TLS
    std::string keyFile;
    bool protocol5 = true;
    // Seconds the broker keeps the session after a connection ends; not 0: the session is
    // not clean, and one client per broker sends what it had in flight again itself, with
    // the same packet ids, so that QoS 2 stays exactly once across a reconnect.
    uint32_t sessionExpiry = 0;
    std::string willTopic;   // "offline", retained
    std::string setFilter;   // subscribed on every connect
    uint32_t maxPacket = 0;  // MQTT 5: the largest packet the broker may send us
};

struct MqttCommand {
    enum class Kind { Publish, Unsubscribe, Drop, Disconnect };
    Kind kind = Kind::Publish;
    uint64_t connection = 0;  // Publish: the connection it was meant for
    uint64_t token = 0;       // Publish: named again by its Acked event
    std::string topic;
    std::string payload;
    bool retain = false;
    int qos = 1;  // Publish: 0 is acknowledged once handed to the connection
    std::vector<std::pair<std::string, std::string>> properties;  // MQTT 5 user properties
    std::string reason;                                           // Drop: why, for the note
};

struct MqttEvent {
    enum class Kind { Connected, Refused, Lost, Acked, Message, Unsubscribed };
    Kind kind = Kind::Connected;
    uint64_t connection = 0;
    uint64_t token = 0;
    int reason = 0;    // Acked: the PUBACK reason code (0 with 3.1.1)
    std::string text;  // Refused, Lost: why; Message: the topic
    std::string payload;
    size_t payloadSize = 0;  // Message: the size even when too large to copy
    bool retain = false;
    int shortLived = 0;     // Lost: connections in a row that died within 30 s
    int64_t backoffMs = 0;  // Lost: the wait before the next attempt
    size_t broker = 0;      // Connected, Lost: the broker of config.brokers it was
    size_t next = 0;        // Lost: the broker tried next
    // Lost: the client keeps what it had in flight and sends it again itself on the next
    // connection (a session that is not clean, the same broker): not to be sent again.
    bool kept = false;
};

class MqttClient {
public:
    MqttClient();
    // Stops the thread if it is still running; one stuck in a name lookup is left to end
    // with the process.
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    bool Start(const MqttClientConfig& config, std::string* error);
    // Commands are held until Flush hands them to the thread together: one wake-up for
    // all that a turn of the loop sent.
    void Send(MqttCommand command);
    void Flush();
    std::vector<MqttEvent> Take();
    // Readable when events wait.
    int eventFd() const;
    // Asks the thread to end and waits until deadline (monotonic ms) for it.
    bool Join(int64_t deadline);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::vector<MqttCommand> outbox_;
    bool running_ = false;
};

// CLOCK_MONOTONIC in ms.
int64_t MqttMonotonicMs();

#endif  // PLUGIN_HOST_MQTT_CLIENT_H
