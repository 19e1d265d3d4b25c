#include "MqttClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const int kKeepAliveSeconds = 30;
const int64_t kFirstBackoffMs = 500;
const int64_t kLongestBackoffMs = 10000;
const int64_t kConnectTimeoutMs = 10000;  // a broker that never answers is given up on
const size_t kOutboxMost = 256;           // commands held at most before Flush
// A connection that dies sooner keeps the back-off. A twin with the same client id comes
// back after at most the longest back-off and its connect: shorter than this, or the
// pair would fall back to the first back-off at every other push.
const int64_t kShortLivedMs = kLongestBackoffMs + kConnectTimeoutMs + 10000;
const size_t kLargestSet = 16u << 20;

// libmosquitto's texts end with '.'; ours go on after them.
std::string Plain(const char* text)
{
    std::string out = text != nullptr ? text : "unknown error";
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// An MQTT 5 reason ("Not authorized") in the middle of a sentence.
std::string Reason(int code)
{
    std::string out = Plain(mosquitto_reason_string(code));
    if (out.size() > 1 && isupper((unsigned char)out[0]) && islower((unsigned char)out[1])) {
        out[0] = (char)tolower((unsigned char)out[0]);
    }
    return out;
}

bool MakePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    return true;
}

// A short read means the pipe is empty: no second read just to see EAGAIN.
void Drain(int fd)
{
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) == (ssize_t)sizeof buffer) {
    }
}

// What an OpenSSL error line of libmosquitto's log says, in words a user can act on.
std::string TlsCause(const std::string& line)
{
    struct Known {
        const char* needle;
        const char* cause;
    };
    static const char kUnknownCa[] =
        "the broker's certificate is not signed by the CA of --mqtt-cafile (unknown CA)";
    static const Known kKnown[] = {
        {"certificate has expired", "the broker's certificate has expired"},
        {"certificate is not yet valid", "the broker's certificate is not valid yet"},
        {"hostname mismatch", "the broker's certificate does not name the host"},
        {"ip address mismatch", "the broker's certificate does not name the address"},
        // The broker sent its chain up to a root of its own: another CA than ours.
        {"self-signed certificate in certificate chain", kUnknownCa},
        {"self-signed certificate", "the broker's certificate is self-signed and not the CA's"},
        {"unable to get local issuer", kUnknownCa},
        {"certificate verify failed", "the broker's certificate does not verify against "
                                      "--mqtt-cafile"},
        {"wrong version number", "the broker does not speak TLS on this port"},
        {"packet length too long", "the broker does not speak TLS on this port"},
        {"no tls answer", "the broker does not speak TLS on this port"},
        {"unexpected eof", "the broker closed the connection during the TLS handshake"},
    };
    std::string lower = line;
    for (char& c : lower) c = (char)tolower((unsigned char)c);
    for (const Known& known : kKnown) {
        if (lower.find(known.needle) != std::string::npos) return known.cause;
    }
    return line;
}

// libmosquitto logs a failed check only as "certificate verify failed" (and a name that
// does not match as a line of its own): the reason is the SSL's verify result. It is read
// from the OpenSSL that libmosquitto loaded, by name, since the targets carry no OpenSSL
// headers; a missing symbol leaves the logged text.
std::string TlsVerifyText(void* ssl)
{
    typedef long (*VerifyResult)(const void*);
    typedef const char* (*VerifyString)(long);
    VerifyResult result = (VerifyResult)dlsym(RTLD_DEFAULT, "SSL_get_verify_result");
    VerifyString text = (VerifyString)dlsym(RTLD_DEFAULT, "X509_verify_cert_error_string");
    if (ssl == nullptr || result == nullptr || text == nullptr) return "";
    long code = result(ssl);
    if (code == 0) return "";  // X509_V_OK: the chain was fine, the failure is elsewhere
    const char* words = text(code);
    return words != nullptr ? words : "";
}

// Whether the peer sent no byte at all in the handshake: a TLS server answers a hello,
// with its own or with an alert, so one that only closes is not speaking TLS.
bool TlsHeardNothing(void* ssl)
{
    typedef void* (*ReadBio)(const void*);
    typedef uint64_t (*BytesRead)(void*);
    ReadBio rbio = (ReadBio)dlsym(RTLD_DEFAULT, "SSL_get_rbio");
    BytesRead read = (BytesRead)dlsym(RTLD_DEFAULT, "BIO_number_read");
    if (ssl == nullptr || rbio == nullptr || read == nullptr) return false;
    void* bio = rbio(ssl);
    return bio != nullptr && read(bio) == 0;
}

bool IsAddress(const std::string& host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

int64_t MqttMonotonicMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

struct MqttClient::Shared {
    std::mutex mutex;
    std::deque<MqttCommand> commands;
    std::deque<MqttEvent> events;
    int wake[2] = {-1, -1};   // commands for the thread
    int ready[2] = {-1, -1};  // events for the loop
    // A wake-up byte is in the pipe and not yet taken with the queue: one byte per batch,
    // not one per command or event (both under mutex).
    bool wakeSent = false;
    bool readySent = false;
    std::atomic<bool> quit{false};
    std::atomic<bool> done{false};
    MqttClientConfig config;
    std::thread thread;
    ~Shared()
    {
        for (int fd : {wake[0], wake[1], ready[0], ready[1]}) {
            if (fd >= 0) close(fd);
        }
    }
};

namespace {

// The thread's side: one client per connection attempt, served with a poll of its socket
// and the wake-up pipe.
class Worker {
public:
    explicit Worker(std::shared_ptr<MqttClient::Shared> shared) : s_(std::move(shared)) {}
    void Run();

private:
    enum class State { Idle, Connecting, Connected };
    void Post(MqttEvent event);
    void Deliver();
    void Cork(bool on);
    int MakeClient();
    int Configure(struct mosquitto* client) const;
    void EndOldSession(const MqttBroker& broker);
    void Attempt();
    void Lose();
    void Handle(MqttCommand& command);
    void Failed(int rc, const char* what);
    static void OnConnect(struct mosquitto*, void* self, int rc, int, const mosquitto_property*);
    static void OnDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*);
    static void OnPublish(struct mosquitto*, void* self, int mid, int reason,
                          const mosquitto_property*);
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message,
                          const mosquitto_property*);
    static void OnUnsubscribe(struct mosquitto*, void* self, int, const mosquitto_property*);
    static void OnLog(struct mosquitto*, void* self, int level, const char* text);

    std::shared_ptr<MqttClient::Shared> s_;
    const MqttClientConfig* c_ = nullptr;
    struct mosquitto* client_ = nullptr;
    State state_ = State::Idle;
    uint64_t connection_ = 0;
    size_t broker_ = 0;             // of c_->brokers: the one being tried or connected
    size_t clientBroker_ = 0;       // the one client_ was made for
    uint64_t sessionFrom_ = 0;      // the first connection of client_'s session
    bool freshSession_ = false;     // the next connection starts a new session
    std::deque<MqttCommand> held_;  // publishes of the session waiting for its connection
    int64_t nextAttempt_ = 0;
    int64_t backoff_ = 0;
    int64_t started_ = 0;
    int64_t connectedAt_ = 0;
    int64_t nextMisc_ = 0;
    int shortLived_ = 0;
    bool stopping_ = false;
    std::string lose_;     // the connection is to go, for this reason, once out of callbacks
    std::string refusal_;  // the broker's "no" to this attempt
    std::string tlsError_;
    std::map<int, uint64_t> tokens_;  // message id -> the loop's token, for this client
    std::vector<MqttEvent> posted_;   // for the loop, at the end of this turn
};

// Events wait for the end of the thread's turn: the loop is woken once for all of them.
void Worker::Post(MqttEvent event)
{
    posted_.push_back(std::move(event));
}

void Worker::Deliver()
{
    if (posted_.empty()) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        for (MqttEvent& event : posted_) s_->events.push_back(std::move(event));
        wake = !s_->readySent;
        s_->readySent = true;
    }
    posted_.clear();
    char byte = 1;
    if (wake && write(s_->ready[1], &byte, 1) < 0) {
        // Full: the loop has a wake-up waiting already.
    }
}

void Worker::Failed(int rc, const char* what)
{
    if (!lose_.empty()) return;
    if (rc == MOSQ_ERR_ERRNO) lose_ = strerror(errno);
    else if (rc == MOSQ_ERR_EAI)
        lose_ = "cannot look up the host name " + c_->brokers[broker_].host;
    else if (rc == MOSQ_ERR_TLS)
        lose_ = "TLS: " + (!tlsError_.empty()           ? TlsCause(tlsError_)
                           : state_ == State::Connected ? "the connection failed"
                                                        : "handshake failed");
    else lose_ = Plain(mosquitto_strerror(rc));
    if (what != nullptr) lose_ = std::string(what) + ": " + lose_;
}

// An encrypted key fails to load instead of OpenSSL asking on the terminal (the options
// refuse the ones they can tell).
int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

// The broker answered the connection of EndOldSession, whatever it said.
void Answered(struct mosquitto*, void* done, int, int, const mosquitto_property*)
{
    *(bool*)done = true;
}

// A client for the broker of this attempt, set up as the config says.
int Worker::MakeClient()
{
    if (client_ != nullptr) mosquitto_destroy(client_);
    tokens_.clear();
    held_.clear();
    clientBroker_ = broker_;
    sessionFrom_ = connection_;
    client_ = mosquitto_new(c_->clientId.c_str(), c_->sessionExpiry == 0, this);
    if (client_ == nullptr) return MOSQ_ERR_NOMEM;
    mosquitto_max_inflight_messages_set(client_, 0);  // the loop paces what it hands over
    mosquitto_connect_v5_callback_set(client_, OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
    mosquitto_publish_v5_callback_set(client_, OnPublish);
    mosquitto_message_v5_callback_set(client_, OnMessage);
    mosquitto_unsubscribe_v5_callback_set(client_, OnUnsubscribe);
    int rc = Configure(client_);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_will_set(client_, c_->willTopic.c_str(), 7, "offline", 1, true);
    }
    return rc;
}

// What every client of this config has: the protocol, the user and TLS.
int Worker::Configure(struct mosquitto* client) const
{
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                         c_->protocol5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    int rc = MOSQ_ERR_SUCCESS;
    if (!c_->user.empty()) {
        rc = mosquitto_username_pw_set(client, c_->user.c_str(),
                                       c_->password.empty() ? nullptr : c_->password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !c_->caFile.empty()) {
        // The options make sure that a certificate comes with its key and the CA.
        const char* cert = c_->certFile.empty() ? nullptr : c_->certFile.c_str();
        const char* key = c_->keyFile.empty() ? nullptr : c_->keyFile.c_str();
        rc = mosquitto_tls_set(client, c_->caFile.c_str(), nullptr, cert, key, NoPassphrase);
    }
    return rc;
}

// A new client of a kept session starts it anew: what the broker kept under the client id
// (a client given up after a failed publish or an ack timeout, a run that ended without
// its goodbye) holds QoS 2 exchanges that no one will finish, and they fill the broker's
// receive quota ("quota exceeded"). libmosquitto keeps one clean-start setting for the
// life of a client, so a short connection of a client of its own, with clean start and
// no expiry, ends that session first. Best effort: the real attempt that follows says
// what went wrong. Waits on this thread, at most the connect timeout.
void Worker::EndOldSession(const MqttBroker& broker)
{
    struct mosquitto* once = mosquitto_new(c_->clientId.c_str(), true, nullptr);
    if (once == nullptr) return;
    bool answered = false;
    mosquitto_user_data_set(once, &answered);
    mosquitto_connect_v5_callback_set(once, Answered);
    int rc = Configure(once);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_bind_v5(once, broker.host.c_str(), broker.port, kKeepAliveSeconds,
                                       nullptr, nullptr);
    }
    int64_t deadline = MqttMonotonicMs() + kConnectTimeoutMs;
    while (rc == MOSQ_ERR_SUCCESS && !answered && MqttMonotonicMs() < deadline) {
        rc = mosquitto_loop(once, 100, 1);
    }
    if (answered) {
        mosquitto_disconnect(once);
        for (int i = 0; i < 10 && mosquitto_want_write(once); ++i) {
            if (mosquitto_loop_write(once, 1) != MOSQ_ERR_SUCCESS) break;
        }
    }
    mosquitto_destroy(once);
}

void Worker::Attempt()
{
    ++connection_;
    tlsError_.clear();
    refusal_.clear();
    const MqttBroker& broker = c_->brokers[broker_];
    // A session that outlives the connection is kept in the client too: the same one
    // while it is the same broker.
    int rc = MOSQ_ERR_SUCCESS;
    if (client_ == nullptr || c_->sessionExpiry == 0 || clientBroker_ != broker_) {
        rc = MakeClient();
        if (rc == MOSQ_ERR_SUCCESS && c_->sessionExpiry != 0) EndOldSession(broker);
    }
    // The log is read for what a failed TLS handshake says; once connected it is off, as
    // libmosquitto formats a line for every packet while it is on.
    if (client_ != nullptr) mosquitto_log_callback_set(client_, OnLog);
    // The name lookup happens here, on this thread only.
    if (rc == MOSQ_ERR_SUCCESS && c_->sessionExpiry != 0 && c_->protocol5) {
        // The expiry is a CONNECT property, which only the waiting connect takes: the TCP
        // connect waits here, on this thread, and never on the loop.
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     c_->sessionExpiry);
        rc = mosquitto_connect_bind_v5(client_, broker.host.c_str(), broker.port, kKeepAliveSeconds,
                                       nullptr, properties);
        mosquitto_property_free_all(&properties);
    } else if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_async(client_, broker.host.c_str(), broker.port, kKeepAliveSeconds);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        Failed(rc, nullptr);
        state_ = State::Connecting;  // so that Lose ends it like any other attempt
        Lose();
        return;
    }
    state_ = State::Connecting;
    started_ = MqttMonotonicMs();
    nextMisc_ = started_ + 1000;
}

// The connection ends (or the attempt failed): the client goes and the back-off counts
// from now, the end of the attempt.
void Worker::Lose()
{
    if (state_ == State::Idle) return;
    int64_t now = MqttMonotonicMs();
    MqttEvent event;
    event.kind = MqttEvent::Kind::Lost;
    event.connection = connection_;
    event.broker = broker_;
    event.text = refusal_.empty() ? lose_ : refusal_;
    if (event.text.empty()) event.text = "connection lost";
    bool wasConnected = state_ == State::Connected;
    if (wasConnected) shortLived_ = now - connectedAt_ < kShortLivedMs ? shortLived_ + 1 : 0;
    event.shortLived = shortLived_;
    if (wasConnected && shortLived_ == 0) backoff_ = 0;  // it had been working
    backoff_ = backoff_ == 0 ? kFirstBackoffMs : std::min(backoff_ * 2, kLongestBackoffMs);
    event.backoffMs = backoff_;
    nextAttempt_ = now + backoff_;
    // Failed or broken: the next broker of the list, after the back-off.
    broker_ = (broker_ + 1) % c_->brokers.size();
    event.next = broker_;
    if (client_ != nullptr && c_->sessionExpiry != 0 && broker_ == clientBroker_ && !stopping_ &&
        !freshSession_) {
        // The same broker again: the client keeps its session, and what it had in flight
        // goes again from it, with the same packet ids, once it is back.
        if (mosquitto_socket(client_) >= 0) mosquitto_disconnect(client_);
        event.kept = true;
    } else {
        if (client_ != nullptr) mosquitto_destroy(client_);
        client_ = nullptr;
        tokens_.clear();
        held_.clear();
    }
    freshSession_ = false;
    state_ = State::Idle;
    lose_.clear();
    refusal_.clear();
    Post(std::move(event));
}

void Worker::Handle(MqttCommand& command)
{
    switch (command.kind) {
    case MqttCommand::Kind::Publish: {
        if (c_->sessionExpiry != 0) {
            // One session across connections: what the loop handed over before a break is
            // still the session's, and goes out once it is connected again.
            if (client_ == nullptr || command.connection < sessionFrom_) return;
            if (state_ != State::Connected) {
                held_.push_back(std::move(command));
                return;
            }
        } else if (state_ != State::Connected || command.connection != connection_) {
            return;
        }
        mosquitto_property* properties = nullptr;
        if (c_->protocol5) {
            for (const auto& p : command.properties) {
                mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
                                                   p.first.c_str(), p.second.c_str());
            }
        }
        int mid = 0;
        int rc = mosquitto_publish_v5(client_, &mid, command.topic.c_str(),
                                      (int)command.payload.size(), command.payload.data(),
                                      command.qos, command.retain, properties);
        mosquitto_property_free_all(&properties);
        if (rc == MOSQ_ERR_SUCCESS && command.qos == 0) {
            // Never acknowledged: handed to the connection is as far as it goes. (Its
            // publish callback may run inside mosquitto_publish_v5, before mid is known
            // here: it finds no token and does nothing.)
            MqttEvent event;
            event.kind = MqttEvent::Kind::Acked;
            event.connection = connection_;
            event.token = command.token;
            Post(std::move(event));
        } else if (rc == MOSQ_ERR_SUCCESS) {
            tokens_[mid] = command.token;
        } else if (rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE ||
                   rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_INVAL) {
            // Sending it again would fail the same way: the broker's answer, in effect.
            MqttEvent event;
            event.kind = MqttEvent::Kind::Acked;
            event.connection = connection_;
            event.token = command.token;
            event.reason = rc == MOSQ_ERR_OVERSIZE_PACKET ? MQTT_RC_PACKET_TOO_LARGE
                                                          : MQTT_RC_MALFORMED_PACKET;
            event.text = Plain(mosquitto_strerror(rc));
            Post(std::move(event));
        } else if (command.qos > 0 && mid != 0 &&
                   (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN)) {
            // The connection went first: the client queued the message in its session and
            // sends it again once connected, with its packet id. A new session would send
            // what the broker has already taken (its PUBREL pending) once more as new.
            tokens_[mid] = command.token;
            Failed(rc, "cannot publish");
        } else {
            Failed(rc, "cannot publish");
            freshSession_ = true;  // whether the client kept it is not known
        }
        return;
    }
    case MqttCommand::Kind::Unsubscribe:
        if (state_ == State::Connected &&
            mosquitto_unsubscribe_v5(client_, nullptr, c_->setFilter.c_str(), nullptr) ==
                MOSQ_ERR_SUCCESS) {
            return;
        }
        {
            MqttEvent event;
            event.kind = MqttEvent::Kind::Unsubscribed;
            Post(std::move(event));
        }
        return;
    case MqttCommand::Kind::Drop:
        if (state_ != State::Idle && lose_.empty()) lose_ = command.reason;
        // Nothing acknowledged: the session is not to be trusted with it any longer, and
        // the loop sends it all again on a new one.
        freshSession_ = true;
        return;
    case MqttCommand::Kind::Disconnect:
        stopping_ = true;
        if (state_ == State::Connected) {
            // A clean goodbye, so the broker sends no will: the offline states went before.
            // A session kept for reconnects ends with the run.
            mosquitto_property* properties = nullptr;
            if (c_->sessionExpiry != 0 && c_->protocol5) {
                mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
            }
            mosquitto_disconnect_v5(client_, 0, properties);
            mosquitto_property_free_all(&properties);
            for (int i = 0; i < 10 && mosquitto_want_write(client_); ++i) {
                if (mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) break;
            }
        }
        if (state_ != State::Idle) {
            lose_ = "disconnected";
            Lose();
        }
        return;
    }
}

void Worker::Cork(bool on)
{
    int sock = client_ != nullptr ? mosquitto_socket(client_) : -1;
    int value = on ? 1 : 0;
    if (sock >= 0) setsockopt(sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void Worker::Run()
{
    c_ = &s_->config;
    while (!s_->quit) {
        int64_t now = MqttMonotonicMs();
        if (state_ == State::Idle && !stopping_ && now >= nextAttempt_) {
            Attempt();
            continue;
        }
        pollfd fds[2] = {{s_->wake[0], POLLIN, 0}, {-1, 0, 0}};
        int sock = client_ != nullptr && state_ != State::Idle ? mosquitto_socket(client_) : -1;
        if (sock >= 0) {
            fds[1].fd = sock;
            fds[1].events = (short)(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0));
        }
        int64_t wait = 1000;
        if (state_ == State::Idle && !stopping_) wait = nextAttempt_ - now;
        else if (state_ != State::Idle) wait = nextMisc_ - now;
        wait = std::max<int64_t>(0, std::min<int64_t>(wait, 1000));
        Deliver();
        poll(fds, 2, (int)wait);
        if (fds[0].revents != 0) Drain(s_->wake[0]);
        std::deque<MqttCommand> commands;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            commands.swap(s_->commands);
            s_->wakeSent = false;
        }
        if (state_ == State::Connected && !held_.empty()) {
            // Held over a break of the session's connection: first, in their order.
            commands.insert(commands.begin(), std::make_move_iterator(held_.begin()),
                            std::make_move_iterator(held_.end()));
            held_.clear();
        }
        // The publishes of one batch leave in as few segments as they fill.
        bool corked = commands.size() > 1 && state_ == State::Connected;
        if (corked) Cork(true);
        for (MqttCommand& command : commands) {
            if (lose_.empty()) {
                Handle(command);
            } else if (c_->sessionExpiry != 0 && command.kind == MqttCommand::Kind::Publish) {
                held_.push_back(std::move(command));  // the session's, for its next connection
            }
        }
        if (corked) Cork(false);
        if (state_ != State::Idle && lose_.empty()) {
            int rc = MOSQ_ERR_SUCCESS;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(client_, 1);
            if (rc != MOSQ_ERR_SUCCESS) Failed(rc, nullptr);
            if (lose_.empty() && state_ != State::Idle && (fds[1].revents & POLLOUT)) {
                rc = mosquitto_loop_write(client_, 1);
                if (rc != MOSQ_ERR_SUCCESS) Failed(rc, nullptr);
            }
            now = MqttMonotonicMs();
            if (lose_.empty() && state_ != State::Idle && now >= nextMisc_) {
                rc = mosquitto_loop_misc(client_);
                nextMisc_ = now + 1000;
                if (rc != MOSQ_ERR_SUCCESS) Failed(rc, nullptr);
            }
            if (lose_.empty() && state_ == State::Connecting &&
                now - started_ >= kConnectTimeoutMs) {
                lose_ = "no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s";
            }
        }
        if (!lose_.empty()) Lose();
    }
    if (client_ != nullptr) mosquitto_destroy(client_);
    client_ = nullptr;
    Deliver();
    s_->done = true;
    char byte = 1;
    if (write(s_->ready[1], &byte, 1) < 0) {
        // The loop is woken already.
    }
}

void Worker::OnConnect(struct mosquitto*, void* self, int rc, int, const mosquitto_property*)
{
    Worker* w = (Worker*)self;
    MqttEvent event;
    event.connection = w->connection_;
    if (rc != 0) {
        // Refused: the socket is closed by the disconnect that follows.
        w->refusal_ = "the broker refused the connection: " +
                      (w->c_->protocol5 ? Reason(rc) : Plain(mosquitto_connack_string(rc)));
        event.kind = MqttEvent::Kind::Refused;
        event.text = w->refusal_;
        w->Post(std::move(event));
        if (w->lose_.empty()) w->lose_ = w->refusal_;
        return;
    }
    w->state_ = State::Connected;
    w->connectedAt_ = MqttMonotonicMs();
    mosquitto_log_callback_set(w->client_, nullptr);
    // Retained set messages are stale commands: MQTT 5 lets the broker keep them back.
    if (w->c_->protocol5) {
        mosquitto_subscribe_v5(w->client_, nullptr, w->c_->setFilter.c_str(), 1,
                               MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
    } else {
        mosquitto_subscribe(w->client_, nullptr, w->c_->setFilter.c_str(), 1);
    }
    event.kind = MqttEvent::Kind::Connected;
    event.broker = w->broker_;
    w->Post(std::move(event));
}

void Worker::OnDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*)
{
    Worker* w = (Worker*)self;
    if (!w->lose_.empty()) return;
    if (rc == 0) w->lose_ = "disconnected";
    else if (rc >= 0x80) w->lose_ = "the broker ended the connection: " + Reason(rc);
    else if (rc == MOSQ_ERR_TLS) w->Failed(rc, nullptr);
    else w->lose_ = "connection lost";
}

void Worker::OnPublish(struct mosquitto*, void* self, int mid, int reason,
                       const mosquitto_property*)
{
    Worker* w = (Worker*)self;
    auto found = w->tokens_.find(mid);
    if (found == w->tokens_.end()) return;
    MqttEvent event;
    event.kind = MqttEvent::Kind::Acked;
    event.connection = w->connection_;
    event.token = found->second;
    event.reason = reason;
    if (reason >= 0x80) event.text = Reason(reason);
    w->tokens_.erase(found);
    w->Post(std::move(event));
}

void Worker::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message,
                       const mosquitto_property*)
{
    Worker* w = (Worker*)self;
    MqttEvent event;
    event.kind = MqttEvent::Kind::Message;
    event.connection = w->connection_;
    event.text = message->topic != nullptr ? message->topic : "";
    event.payloadSize = (size_t)std::max(message->payloadlen, 0);
    event.retain = message->retain;
    // Checked before the copy: a huge message costs no second copy of itself.
    if (event.payloadSize <= kLargestSet && message->payload != nullptr) {
        event.payload.assign((const char*)message->payload, event.payloadSize);
    }
    w->Post(std::move(event));
}

void Worker::OnUnsubscribe(struct mosquitto*, void* self, int, const mosquitto_property*)
{
    Worker* w = (Worker*)self;
    MqttEvent event;
    event.kind = MqttEvent::Kind::Unsubscribed;
    w->Post(std::move(event));
}

void Worker::OnLog(struct mosquitto* mosq, void* self, int level, const char* text)
{
    Worker* w = (Worker*)self;
    if (!(level & MOSQ_LOG_ERR) || text == nullptr || !w->tlsError_.empty()) return;
    if (strstr(text, "host name verification failed") != nullptr) {
        // Its verify callback names no reason; the words that TlsCause knows do.
        w->tlsError_ = IsAddress(w->c_->brokers[w->broker_].host) ? "ip address mismatch"
                                                                  : "hostname mismatch";
    } else if (strstr(text, "OpenSSL") != nullptr) {
        // Logged while the SSL is still there: the reason can be read from it.
        void* ssl = mosquitto_ssl_get(mosq);
        std::string verify;
        if (strstr(text, "certificate verify failed") != nullptr) verify = TlsVerifyText(ssl);
        if (strstr(text, "unexpected eof") != nullptr && TlsHeardNothing(ssl)) {
            verify = "no TLS answer";
        }
        w->tlsError_ = verify.empty() ? text : verify;
    }
}

}  // namespace

MqttClient::MqttClient() : shared_(std::make_shared<Shared>()) {}

MqttClient::~MqttClient()
{
    Join(MqttMonotonicMs() + 1000);
}

bool MqttClient::Start(const MqttClientConfig& config, std::string* error)
{
    if (!MakePipe(shared_->wake) || !MakePipe(shared_->ready)) {
        *error = "MQTT: cannot make a pipe: " + std::string(strerror(errno));
        return false;
    }
    shared_->config = config;
    mosquitto_lib_init();
    std::shared_ptr<Shared> shared = shared_;
    shared_->thread = std::thread([shared]() {
        Worker worker(shared);
        worker.Run();
    });
    running_ = true;
    return true;
}

void MqttClient::Send(MqttCommand command)
{
    outbox_.push_back(std::move(command));
    // A long turn does not keep the broker waiting for all of it.
    if (outbox_.size() >= kOutboxMost) Flush();
}

void MqttClient::Flush()
{
    if (outbox_.empty()) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (MqttCommand& command : outbox_) shared_->commands.push_back(std::move(command));
        wake = !shared_->wakeSent;
        shared_->wakeSent = true;
    }
    outbox_.clear();
    char byte = 1;
    if (wake && write(shared_->wake[1], &byte, 1) < 0) {
        // Full: a wake-up is waiting already.
    }
}

std::vector<MqttEvent> MqttClient::Take()
{
    Drain(shared_->ready[0]);
    std::vector<MqttEvent> out;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    out.assign(std::make_move_iterator(shared_->events.begin()),
               std::make_move_iterator(shared_->events.end()));
    shared_->events.clear();
    shared_->readySent = false;
    return out;
}

int MqttClient::eventFd() const
{
    return shared_->ready[0];
}

bool MqttClient::Join(int64_t deadline)
{
    if (!running_) return true;
    Flush();
    shared_->quit = true;
    char byte = 1;
    if (write(shared_->wake[1], &byte, 1) < 0) {
        // A wake-up is waiting already.
    }
    while (!shared_->done && MqttMonotonicMs() < deadline) {
        pollfd fd = {shared_->ready[0], POLLIN, 0};
        poll(&fd, 1,
             (int)std::max<int64_t>(1, std::min<int64_t>(50, deadline - MqttMonotonicMs())));
        Drain(shared_->ready[0]);
    }
    running_ = false;
    if (shared_->done) {
        shared_->thread.join();
        mosquitto_lib_cleanup();
        return true;
    }
    // Stuck in a name lookup: it holds its own reference to what it uses.
    shared_->thread.detach();
    return false;
}
