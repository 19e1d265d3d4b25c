#include "Mqtt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Blocks.h"
#include "Console.h"

namespace {

const int kKeepAliveSeconds = 30;
const int64_t kFirstBackoffMs = 500;
const int64_t kLongestBackoffMs = 10000;
const size_t kWindow = 100;               // QoS 1 messages in flight at once
const int64_t kConnectTimeoutMs = 10000;  // a broker that never answers is given up on

int64_t MonotonicMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string Hostname()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    return name;
}

// The network and point of "P/NAME/POINT/set", or false.
bool ParseSetTopic(const std::string& prefix, const std::string& topic, std::string* network,
                   int32_t* point)
{
    const std::string suffix = "/set";
    if (topic.size() <= prefix.size() + 1 + suffix.size()) return false;
    if (topic.compare(0, prefix.size(), prefix) != 0 || topic[prefix.size()] != '/') return false;
    if (topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    std::string middle = topic.substr(prefix.size() + 1,
                                      topic.size() - prefix.size() - 1 - suffix.size());
    size_t slash = middle.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    std::string id = middle.substr(slash + 1);
    if (id.empty() || id.size() > 11) return false;
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(id.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || value < INT32_MIN || value > INT32_MAX) return false;
    *network = middle.substr(0, slash);
    *point = (int32_t)value;
    return true;
}

// An encrypted key fails to load instead of OpenSSL asking on the terminal, which would
// stop the loop (the options refuse the ones they can tell).
int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

}  // namespace

std::string DefaultPrefix()
{
    std::string host = Hostname();
    for (char& c : host) {
        if (c == '+' || c == '#' || c == '/') c = '_';
    }
    return "serialdriver/" + host;
}

MqttLink::MqttLink() : outbox_(10000) {}

MqttLink::~MqttLink()
{
    if (client_ != nullptr) mosquitto_destroy(client_);
    if (started_) mosquitto_lib_cleanup();
    std::fill(password_.begin(), password_.end(), '\0');
}

bool MqttLink::Start(const MqttSettings& settings, const std::vector<std::string>& networks,
                     SetHandler onSet, std::string* error)
{
    settings_ = settings;
    prefix_ = settings.prefix.empty() ? DefaultPrefix() : settings.prefix;
    if (settings_.clientId.empty()) {
        settings_.clientId = "plugin-host-" + Hostname() + "-" + std::to_string(getpid());
    }
    if (!settings.passwordFile.empty() &&
        !ReadPasswordFile(settings.passwordFile, &password_, error)) {
        return false;
    }
    if (!settings.caFile.empty() && access(settings.caFile.c_str(), R_OK) != 0) {
        *error = "--mqtt-cafile: cannot read " + settings.caFile + ": " + strerror(errno);
        return false;
    }
    outbox_ = MqttOutbox((size_t)settings.queueLimit);
    onSet_ = onSet;
    for (const std::string& network : networks) status_[network] = false;
    mosquitto_lib_init();
    started_ = true;
    if (!MakeClient(error)) return false;
    Connect(MonotonicMs());
    return true;
}

// A new client for every connection: one that lost its connection still holds the
// messages it had in flight, and those are sent again from the outbox instead.
bool MqttLink::MakeClient(std::string* error)
{
    if (client_ != nullptr) mosquitto_destroy(client_);
    client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (client_ == nullptr) {
        *error = "MQTT: cannot make a client: " + std::string(strerror(errno));
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(client_, (unsigned)kWindow);
    mosquitto_connect_callback_set(client_, OnConnect);
    mosquitto_disconnect_callback_set(client_, OnDisconnect);
    mosquitto_publish_callback_set(client_, OnPublish);
    mosquitto_message_callback_set(client_, OnMessage);
    std::string will = prefix_ + "/status";
    int rc = mosquitto_will_set(client_, will.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.user.empty()) {
        rc = mosquitto_username_pw_set(client_, settings_.user.c_str(),
                                       password_.empty() ? nullptr : password_.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !settings_.caFile.empty()) {
        // The options make sure that a certificate comes with its key and the CA.
        const char* cert = settings_.certFile.empty() ? nullptr : settings_.certFile.c_str();
        const char* key = settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str();
        rc = mosquitto_tls_set(client_, settings_.caFile.c_str(), nullptr, cert, key, NoPassphrase);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = "MQTT: " + std::string(mosquitto_strerror(rc));
        return false;
    }
    return true;
}

// Once per change of what happened (key), not at every retry.
void MqttLink::NoteOnce(const std::string& key, const std::string& text)
{
    if (key == lastNote_) return;
    lastNote_ = key;
    Note(text);
}

void MqttLink::Connect(int64_t now)
{
    std::string where = settings_.host + ":" + std::to_string(settings_.port);
    std::string error;
    if (!MakeClient(&error)) {
        Lost(error, now);
        return;
    }
    int rc = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                     kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        Lost(rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc), now);
        return;
    }
    connecting_ = true;
    connectStarted_ = now;
    nextMisc_ = now + 1000;
}

void MqttLink::Lost(const std::string& what, int64_t now)
{
    // After a refusal the connection's end says nothing new: the refusal was the note.
    std::string reason = refusal_.empty() ? what : refusal_;
    refusal_.clear();
    bool was = connected_;
    connected_ = false;
    connecting_ = false;
    outbox_.Rewind();
    backoff_ = backoff_ == 0 ? kFirstBackoffMs : std::min(backoff_ * 2, kLongestBackoffMs);
    nextAttempt_ = now + backoff_;
    std::string where = settings_.host + ":" + std::to_string(settings_.port);
    NoteOnce(reason, std::string("MQTT: ") +
                         (was ? "lost the broker at " : "cannot reach the broker at ") + where +
                         ": " + reason + "; retrying with back-off, " +
                         Plural(outbox_.records(), "record") + " kept");
}

void MqttLink::OnConnect(struct mosquitto*, void* self, int rc)
{
    MqttLink* link = (MqttLink*)self;
    if (rc != 0) {
        // Refused: the socket is closed by the disconnect that follows.
        std::string reason = mosquitto_connack_string(rc);
        link->NoteOnce(reason, "MQTT: the broker refused the connection: " + reason);
        link->refusal_ = reason;
        return;
    }
    link->connected_ = true;
    link->connecting_ = false;
    link->backoff_ = 0;
    ++link->connects_;
    link->NoteOnce("connected", "MQTT: connected to " + link->settings_.host + ":" +
                                    std::to_string(link->settings_.port) + " as " +
                                    link->settings_.clientId + ", prefix " + link->prefix_);
    std::string topic = link->prefix_ + "/+/+/set";
    mosquitto_subscribe(link->client_, nullptr, topic.c_str(), 1);
    // The state first, then what waited in order.
    link->Publish(link->prefix_ + "/status", link->stopping_ ? "offline" : "online", true);
    for (const auto& entry : link->status_) {
        link->Publish(link->prefix_ + "/" + entry.first + "/status",
                      entry.second ? "online" : "offline", true);
    }
    link->SendQueued();
}

void MqttLink::OnDisconnect(struct mosquitto*, void* self, int rc)
{
    MqttLink* link = (MqttLink*)self;
    if (link->connected_ || link->connecting_) {
        link->Lost(rc == 0 ? "disconnected" : "connection lost", MonotonicMs());
    }
}

void MqttLink::OnPublish(struct mosquitto*, void* self, int mid)
{
    MqttLink* link = (MqttLink*)self;
    if (link->outbox_.Ack(mid)) ++link->published_;
    link->SendQueued();
}

void MqttLink::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message)
{
    MqttLink* link = (MqttLink*)self;
    std::string network;
    int32_t point = 0;
    if (message->topic == nullptr ||
        !ParseSetTopic(link->prefix_, message->topic, &network, &point)) {
        return;
    }
    std::string payload((const char*)message->payload, (size_t)std::max(message->payloadlen, 0));
    if (link->onSet_) link->onSet_(network, point, payload);
}

// Untracked QoS 1: the states of P/status and P/NAME/status, sent again on every connect.
void MqttLink::Publish(const std::string& topic, const std::string& payload, bool retain)
{
    mosquitto_publish(client_, nullptr, topic.c_str(), (int)payload.size(), payload.data(), 1,
                      retain);
}

// Hands the oldest queued messages to the client, at most kWindow in flight.
void MqttLink::SendQueued()
{
    // A QoS 0 message written at once calls OnPublish, and so this, from inside
    // mosquitto_publish: before MarkSent, which would send it a second time.
    if (sending_) return;
    sending_ = true;
    while (connected_ && outbox_.inFlight() < kWindow) {
        const MqttOutMessage* message = outbox_.NextToSend();
        if (message == nullptr) break;
        int mid = 0;
        // Records at --mqtt-qos; statuses always at 1, as the connect publishes them.
        int qos = message->status ? 1 : settings_.qos;
        int rc = mosquitto_publish(client_, &mid, message->topic.c_str(),
                                   (int)message->payload.size(), message->payload.data(), qos,
                                   message->retain);
        if (rc != MOSQ_ERR_SUCCESS) break;  // stays first in line
        outbox_.MarkSent(mid);
        // QoS 0 is never acknowledged: handed to the connection is as far as it goes.
        if (qos == 0 && outbox_.Ack(mid)) ++published_;
    }
    sending_ = false;
}

bool MqttLink::PublishRecord(const std::string& network, int32_t point, const std::string& bytes)
{
    MqttOutMessage message;
    message.topic = prefix_ + "/" + network + "/" + std::to_string(point);
    message.payload = bytes;
    message.network = network;
    if (!outbox_.Push(message)) return false;
    SendQueued();
    return true;
}

void MqttLink::PublishStatus(const std::string& network, bool online)
{
    status_[network] = online;
    // Queued only while connected, to keep its place after the records before it; over
    // an outage the state is what the next connect publishes.
    if (!connected_) return;
    MqttOutMessage message;
    message.topic = prefix_ + "/" + network + "/status";
    message.payload = online ? "online" : "offline";
    message.retain = true;
    message.status = true;
    message.network = network;
    outbox_.Push(message);
    SendQueued();
}

void MqttLink::AddNetwork(const std::string& network)
{
    if (status_.count(network) == 0) PublishStatus(network, false);
}

void MqttLink::RemoveNetwork(const std::string& network)
{
    PublishStatus(network, false);
    status_.erase(network);
}

void MqttLink::AddPollFds(std::vector<pollfd>* fds) const
{
    int fd = client_ != nullptr && (connected_ || connecting_) ? mosquitto_socket(client_) : -1;
    short events = 0;
    if (fd >= 0) {
        events = POLLIN;
        if (mosquitto_want_write(client_)) events |= POLLOUT;
    }
    fds->push_back({fd, events, 0});
}

int64_t MqttLink::WaitMs(int64_t now) const
{
    (void)now;
    int64_t at = connected_ || connecting_ ? nextMisc_ : nextAttempt_;
    return std::max<int64_t>(0, at - MonotonicMs());
}

void MqttLink::Service(const std::vector<pollfd>& fds, size_t first, int64_t)
{
    if (!started_) return;
    int64_t now = MonotonicMs();
    if (!connected_ && !connecting_) {
        if (now >= nextAttempt_) Connect(now);
        return;
    }
    if (connecting_ && now - connectStarted_ >= kConnectTimeoutMs) {
        Lost("no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s", now);
        return;
    }
    bool ready = first < fds.size() && fds[first].revents != 0;
    if (!ready && now < nextMisc_) return;
    // One pass with no wait: reads, writes (and TLS handshakes), keep-alive.
    int rc = mosquitto_loop(client_, 0, 1);
    if (now >= nextMisc_) nextMisc_ = now + 1000;
    if (rc != MOSQ_ERR_SUCCESS && (connected_ || connecting_)) {
        Lost(rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc), now);
    }
    SendQueued();
}

uint64_t MqttLink::Stop(int64_t deadline)
{
    if (!started_) return 0;
    stopping_ = true;
    for (auto& entry : status_) PublishStatus(entry.first, false);
    if (connected_) Publish(prefix_ + "/status", "offline", true);
    // Serve the link alone until the queue is empty or the time is up.
    while (outbox_.size() > 0 && MonotonicMs() < deadline) {
        std::vector<pollfd> fds;
        AddPollFds(&fds);
        int64_t wait = std::min<int64_t>(WaitMs(0), deadline - MonotonicMs());
        if (fds[0].fd >= 0) poll(fds.data(), 1, (int)std::max<int64_t>(wait, 0));
        else usleep((useconds_t)std::max<int64_t>(std::min<int64_t>(wait, 100), 1) * 1000);
        Service(fds, 0, 0);
    }
    if (connected_) {
        // The offline states out before the goodbye; a clean disconnect sends no will.
        for (int i = 0; i < 20 && mosquitto_want_write(client_); ++i)
            mosquitto_loop(client_, 50, 1);
        connected_ = connecting_ = false;  // our own goodbye is no loss
        mosquitto_disconnect(client_);
        mosquitto_loop(client_, 0, 1);
    }
    connected_ = connecting_ = false;
    return outbox_.records();
}
