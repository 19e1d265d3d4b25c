#include "Mqtt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Blocks.h"
#include "Console.h"
#include "Discovery.h"
#include "Json.h"
#include "MqttDiskQueue.h"
#include "MqttQueue.h"
#include "Output.h"
#include "PasswordFile.h"

namespace {

const int64_t kSpillMs = 100;        // unacknowledged this long: into the store
const int64_t kCommitEveryMs = 100;  // at most one commit per this long
const int64_t kRateNoteMs = 10000;
const size_t kReadAhead = 64;  // store records read per page on replay
const size_t kLargestSet = 16u << 20;
// With --mqtt-qos 2 the broker keeps the session this long after a connection breaks:
// longer than the back-off and a broker restart, short enough not to pile up.
const uint32_t kSessionExpirySeconds = 300;

std::string Hostname()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    return name;
}

// The network and point of "P/NAME/POINT/set". false when the topic is not of that shape;
// *badPoint when it is but POINT is no plain decimal point id.
bool ParseSetTopic(const std::string& prefix, const std::string& topic, std::string* network,
                   int32_t* point, bool* badPoint)
{
    const std::string suffix = "/set";
    *badPoint = false;
    if (topic.size() <= prefix.size() + 1 + suffix.size()) return false;
    if (topic.compare(0, prefix.size(), prefix) != 0 || topic[prefix.size()] != '/') return false;
    if (topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    std::string middle = topic.substr(prefix.size() + 1,
                                      topic.size() - prefix.size() - 1 - suffix.size());
    size_t slash = middle.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    *network = middle.substr(0, slash);
    if (!ParsePointId(middle.substr(slash + 1), point)) {
        *badPoint = true;
        return false;
    }
    return true;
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

bool CheckMqttFiles(const MqttSettings& settings, std::string* error)
{
    struct stat info;
    if (!settings.caFile.empty()) {
        if (stat(settings.caFile.c_str(), &info) != 0 ||
            access(settings.caFile.c_str(), R_OK) != 0) {
            *error = "--mqtt-cafile: cannot read " + settings.caFile + ": " + strerror(errno);
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            *error = "--mqtt-cafile: " + settings.caFile + " is not a file";
            return false;
        }
    }
    if (!settings.queueDir.empty() && stat(settings.queueDir.c_str(), &info) == 0 &&
        !S_ISDIR(info.st_mode)) {
        *error = "--mqtt-queue-dir: " + settings.queueDir + " is not a directory";
        return false;
    }
    return true;
}

bool MqttLink::Start(const MqttSettings& settings, const std::vector<std::string>& networks,
                     SetHandler onSet, std::string* error)
{
    settings_ = settings;
    prefix_ = settings.prefix.empty() ? DefaultPrefix() : settings.prefix;
    if (settings_.clientId.empty()) {
        settings_.clientId = "plugin-host-" + Hostname() + "-" + std::to_string(getpid());
    }
    if (settings_.brokers.empty()) settings_.brokers.push_back({settings_.host, settings_.port});
    MqttClientConfig config;
    config.brokers = settings_.brokers;
    config.clientId = settings_.clientId;
    config.user = settings_.user;
    config.caFile = settings_.caFile;
    config.certFile = settings_.certFile;
    config.keyFile = settings_.keyFile;
    config.protocol5 = settings_.protocol5;
    if (settings_.qos == 2) config.sessionExpiry = kSessionExpirySeconds;
    config.willTopic = prefix_ + "/status";
    config.setFilter = prefix_ + "/+/+/set";
    if (!settings.passwordFile.empty() &&
        !ReadPasswordFile(settings.passwordFile, &config.password, error)) {
        return false;
    }
    if (!config.password.empty() && settings.caFile.empty()) {
        Note("MQTT: warning: the password goes to " + Where() +
             " in plain text (no --mqtt-cafile, no TLS)");
    }
    if (settings_.queueDir.empty()) {
        store_ = std::make_unique<MemoryRecordStore>((uint64_t)settings_.queueLimit,
                                                     (uint64_t)settings_.queueBytes);
    } else {
        auto disk = std::make_unique<MqttDiskQueue>();
        std::string note;
        if (!disk->Open(settings_.queueDir, (uint64_t)settings_.queueBytes, &note, error)) {
            *error = "MQTT: --mqtt-queue-dir: " + *error;
            return false;
        }
        if (!note.empty()) Note("MQTT: " + note);
        queuePath_ = disk->path();
        if (disk->records() > 0) {
            Note("MQTT: " + Plural(disk->records(), "record") + " of an earlier run wait in " +
                 queuePath_ + "; they go out first");
        }
        store_ = std::move(disk);
    }
    onSet_ = onSet;
    for (const std::string& network : networks) status_[network] = false;
    lastCommit_ = MqttMonotonicMs();
    bool ok = client_.Start(config, error);
    std::fill(config.password.begin(), config.password.end(), '\0');
    if (!ok) return false;
    started_ = true;
    return true;
}

std::string MqttLink::Where() const
{
    return Where(broker_);
}

std::string MqttLink::Where(size_t broker) const
{
    const MqttBroker& b = settings_.brokers[broker % settings_.brokers.size()];
    return DescribeBroker(b.host, b.port);
}

// Once per change of what happened (key), not at every retry.
void MqttLink::NoteOnce(const std::string& key, const std::string& text)
{
    if (key == lastNote_) return;
    lastNote_ = key;
    Note(text);
}

// At most one note of a kind per 10 s; the ones held back are counted in the next.
void MqttLink::RateNote(const std::string& kind, const std::string& text)
{
    int64_t now = MqttMonotonicMs();
    auto& entry = rateNotes_[kind];
    if (entry.first != 0 && now - entry.first < kRateNoteMs) {
        ++entry.second;
        return;
    }
    std::string more = entry.second > 0
                           ? " (" + std::to_string(entry.second) + " more like it not shown)"
                           : "";
    entry = {now, 0};
    Note(text + more);
}

void MqttLink::NoteRefusedSet(const std::string& kind, const std::string& text)
{
    RateNote("set " + kind, text);
}

std::string MqttLink::Payload(const std::string& network, int32_t point, const std::string& bytes,
                              bool hex, uint64_t seq, int64_t timeMs) const
{
    if (!settings_.payloadJson) return bytes;
    std::string json = JsonRecord(timeMs, network, point, (const uint8_t*)bytes.data(),
                                  bytes.size(), hex);
    json.insert(json.size() - 1, ",\"seq\":" + std::to_string(seq));
    return json;
}

void MqttLink::PublishRecord(const std::string& network, int32_t point, const std::string& bytes,
                             bool hex, const std::string& shown)
{
    QueuedRecord record;
    record.network = network;
    record.point = point;
    record.seq = store_->NextSeq(network);
    record.timeMs = WallClockMs();
    record.payload = Payload(network, point, bytes, hex, record.seq, record.timeMs);
    int64_t now = MqttMonotonicMs();
    if (!store_->durable()) {
        // In memory the record is kept as soon as it is queued.
        uint64_t before = store_->dropped();
        store_->Add(&record);
        if (store_->dropped() != before) NoteDrops();
        Show(shown);
        SendMore(now);
        return;
    }
    Pending pending;
    pending.record = std::move(record);
    pending.show = firstShow_ + shows_.size();
    shows_.push_back({false, shown});
    // Its seq is kept before it goes out, so that no number is used twice; most are kept
    // already (reserved a block at a time), the others wait for the next commit.
    if (store_->SeqKept(network, pending.record.seq)) pending.readyAt = now;
    tail_.push_back(std::move(pending));
    SendMore(now);
}

void MqttLink::Show(const std::string& shown)
{
    shows_.push_back({true, shown});
    FlushShows();
}

void MqttLink::MarkShown(uint64_t show)
{
    if (show < firstShow_ || show - firstShow_ >= shows_.size()) return;
    shows_[show - firstShow_].ready = true;
}

void MqttLink::FlushShows()
{
    while (!shows_.empty() && shows_.front().ready) {
        if (onShow_ && !shows_.front().text.empty()) onShow_(shows_.front().text);
        shows_.pop_front();
        ++firstShow_;
    }
}

void MqttLink::NoteDrops()
{
    uint64_t dropped = store_->dropped();
    if (dropped == lastDropNote_) return;
    if (lastDropNote_ != 0 && dropped / 1000 == lastDropNote_ / 1000) return;
    lastDropNote_ = dropped;
    uint64_t bytes = 0;
    for (const auto& entry : store_->drops()) bytes += entry.second.bytes;
    Note("MQTT: the queue is full (" + Plural(store_->records(), "record") + ", " +
         Plural(store_->bytes(), "byte") + " of " + std::to_string(settings_.queueBytes) +
         (store_->durable() ? ""
                            : ", at most " + std::to_string(settings_.queueLimit) + " records") +
         "): the oldest make room; " + Plural(dropped, "record") + " (" + Plural(bytes, "byte") +
         ") dropped so far");
}

void MqttLink::PublishState(const std::string& topic, const std::string& payload)
{
    if (!connected_) return;
    uint64_t token = nextToken_++;
    Flight flight;
    flight.status = true;
    flight.topic = topic;
    if (flights_.empty()) lastAck_ = MqttMonotonicMs();
    flights_[token] = flight;
    MqttCommand command;
    command.connection = connection_;
    command.token = token;
    command.topic = topic;
    command.payload = payload;
    command.retain = true;
    client_.Send(std::move(command));
}

void MqttLink::PublishStatus(const std::string& network, bool online)
{
    // Once per change: the driver's offline at the removal and the removal's own say the
    // same, and a connect sends every state again anyway.
    auto known = status_.find(network);
    if (known != status_.end() && known->second == online) return;
    status_[network] = online;
    removed_.erase(network);
    PublishState(prefix_ + "/" + network + "/status", online ? "online" : "offline");
}

void MqttLink::PublishStats(const std::string& network, const std::string& json)
{
    PublishState(prefix_ + (network.empty() ? "" : "/" + network) + "/stats", json);
}

uint64_t MqttLink::dropped(const std::string& network) const
{
    if (!store_) return 0;
    auto found = store_->drops().find(network);
    return found == store_->drops().end() ? 0 : found->second.records;
}

void MqttLink::AddNetwork(const std::string& network, const std::vector<PointSpec>& points)
{
    if (status_.count(network) == 0) PublishStatus(network, false);
    if (settings_.discovery.empty()) return;
    std::vector<DiscoveryMessage> configs;
    std::string error;
    if (!DiscoveryConfigs(settings_.discovery, prefix_, network, points, settings_.payloadJson,
                          &configs, &error)) {
        Note(error + "; " + network + " is not announced");
        return;
    }
    // A config is retained: it goes now and again on every connect, so that each broker
    // of the list holds it.
    for (const DiscoveryMessage& m : configs) PublishState(m.topic, m.payload);
    configs_[network] = std::move(configs);
}

void MqttLink::RemoveNetwork(const std::string& network)
{
    PublishStatus(network, false);
    status_.erase(network);
    // Over an outage the offline state goes out once the broker is back.
    if (!connected_) removed_.insert(network);
    auto found = configs_.find(network);
    if (found == configs_.end()) return;
    // At the stop the entities stay, unavailable; a reload that removes the network
    // removes them: an empty retained message clears each config.
    if (!stopping_) {
        for (const DiscoveryMessage& m : found->second) {
            PublishState(m.topic, "");
            if (!connected_) unannounced_.push_back(m.topic);
        }
    }
    configs_.erase(found);
}

// Built once per point: a stream of records does not build its topic again each time.
const std::string& MqttLink::RecordTopic(const std::string& network, int32_t point)
{
    auto byNetwork = topics_.find(network);
    if (byNetwork == topics_.end()) byNetwork = topics_.emplace(network, TopicsOfPoints()).first;
    auto found = byNetwork->second.find(point);
    if (found == byNetwork->second.end()) {
        found = byNetwork->second
                    .emplace(point, prefix_ + "/" + network + "/" + std::to_string(point))
                    .first;
    }
    return found->second;
}

void MqttLink::SendRecord(const QueuedRecord& record, uint64_t token, int64_t now)
{
    MqttCommand command;
    command.connection = connection_;
    command.token = token;
    command.topic = RecordTopic(record.network, record.point);
    command.payload = record.payload;
    command.qos = settings_.qos;
    command.properties = {{"time", JsonTime(record.timeMs)}, {"seq", std::to_string(record.seq)}};
    if (flights_.empty()) lastAck_ = now;
    Flight& flight = flights_[token];
    flight.storeId = record.id;
    flight.topic = command.topic;
    flight.network = record.network;
    flight.bytes = record.payload.size();
    ++recordFlights_;
    client_.Send(std::move(command));
}

// Hands over the oldest records, the store's before the tail's, at most --mqtt-inflight
// unacknowledged. O(inflight) per call for the scan of the tail's sent part.
void MqttLink::SendMore(int64_t now)
{
    while (connected_ && recordFlights_ < (size_t)settings_.inflight) {
        if (replay_.empty()) {
            std::vector<QueuedRecord> page = store_->After(readUpTo_, kReadAhead);
            for (QueuedRecord& r : page) replay_.push_back(std::move(r));
            if (!replay_.empty()) readUpTo_ = replay_.back().id;
        }
        if (!replay_.empty()) {
            QueuedRecord record = std::move(replay_.front());
            replay_.pop_front();
            store_->Pin(record.id);
            sentUpTo_ = record.id;
            SendRecord(record, nextToken_++, now);
            continue;
        }
        // Nothing stored waits: the fresh records, once their seq is kept.
        Pending* next = nullptr;
        for (Pending& p : tail_) {
            if (!p.sent) {
                next = &p;
                break;
            }
        }
        if (next == nullptr || next->readyAt == 0) return;
        next->sent = true;
        next->token = nextToken_++;
        SendRecord(next->record, next->token, now);
        flights_[next->token].show = next->show;
    }
}

// Records of the tail that the broker has not acknowledged in time go into the store,
// oldest first; all of them at the end (all).
void MqttLink::Spill(int64_t now, bool all)
{
    while (!tail_.empty() &&
           (all || (tail_.front().readyAt > 0 && now - tail_.front().readyAt >= kSpillMs))) {
        Pending p = std::move(tail_.front());
        tail_.pop_front();
        uint64_t before = store_->dropped();
        bool stored = store_->Add(&p.record);
        if (p.sent) {
            auto found = flights_.find(p.token);
            if (found != flights_.end() && stored) {
                found->second.storeId = p.record.id;
                store_->Pin(p.record.id);
                // Everything stored before it was handed out already.
                sentUpTo_ = readUpTo_ = p.record.id;
            }
        }
        if (store_->dropped() != before) NoteDrops();
        showOnCommit_.push_back(p.show);
    }
}

void MqttLink::CommitNow(int64_t now)
{
    std::string error;
    if (!store_->Commit(&error)) {
        RateNote("commit", "MQTT: cannot write the queue " + queuePath_ + ": " + error +
                               "; the records of this batch are counted as lost");
        NoteDrops();
    }
    lastCommit_ = now;
    for (Pending& p : tail_) {
        if (p.readyAt == 0) p.readyAt = now;
    }
    // Kept on disk (or counted as lost): either way they are shown now.
    for (uint64_t show : showOnCommit_) MarkShown(show);
    showOnCommit_.clear();
    FlushShows();
}

void MqttLink::Rewind()
{
    flights_.clear();
    recordFlights_ = 0;
    store_->UnpinAll();
    sentUpTo_ = readUpTo_ = 0;
    replay_.clear();
    for (Pending& p : tail_) p.sent = false;
}

void MqttLink::OnConnected(const MqttEvent& event, int64_t now)
{
    // What the last connection left in flight was rewound when it was lost, unless the
    // session kept it (and sends it again itself).
    connected_ = true;
    connection_ = event.connection;
    broker_ = event.broker;
    lostNotes_.clear();
    lastAck_ = now;
    ++connects_;
    // News, past the limiter: after a loss within 10 s the log's last word must not stay
    // "lost". Connections are paced by the back-off, so this does not flood.
    std::string key = "connected " + Where();
    if (key != lastNote_) {
        lastNote_ = key;
        NoteEvent("", "MQTT: connected to " + Where() + " as " + settings_.clientId + ", prefix " +
                          prefix_ + (settings_.protocol5 ? " (MQTT 5)" : " (MQTT 3.1.1)"));
    }
    // The state first, then what waited in order.
    PublishState(prefix_ + "/status", stopping_ ? "offline" : "online");
    for (const auto& entry : status_) {
        PublishState(prefix_ + "/" + entry.first + "/status", entry.second ? "online" : "offline");
    }
    for (const std::string& network : removed_) {
        PublishState(prefix_ + "/" + network + "/status", "offline");
    }
    removed_.clear();
    // Configs cleared over an outage, then the ones of today's networks.
    for (const std::string& topic : unannounced_) PublishState(topic, "");
    unannounced_.clear();
    for (const auto& entry : configs_) {
        for (const DiscoveryMessage& m : entry.second) PublishState(m.topic, m.payload);
    }
    if (stopping_ && !unsubscribed_) {
        MqttCommand command;
        command.kind = MqttCommand::Kind::Unsubscribe;
        client_.Send(std::move(command));
    }
    SendMore(now);
}

void MqttLink::OnLost(const MqttEvent& event)
{
    bool was = connected_;
    connected_ = false;
    if (!event.kept) Rewind();
    std::string reason = event.text;
    // Two gateways with one client id push each other off, again and again.
    if (event.text.find("session taken over") != std::string::npos || event.shortLived >= 3) {
        reason += " within seconds of connecting (another client with the client id " +
                  settings_.clientId + "?)";
    }
    char wait[32];
    snprintf(wait, sizeof wait, "%.1f", (double)event.backoffMs / 1000.0);
    uint64_t kept = store_->records() + tail_.size();
    // Refused: the refusal was the note already.
    if (event.text.rfind("the broker refused", 0) == 0 && lastNote_ == event.text) return;
    // One note per broker and cause until a connection is made, however they alternate.
    std::string key = Where(event.broker) + " " + event.text;
    if (!lostNotes_.insert(key).second) return;
    lastNote_ = key;
    std::string next = event.next == event.broker ? "retrying" : "trying " + Where(event.next);
    Note(std::string("MQTT: ") + (was ? "lost the broker at " : "cannot reach the broker at ") +
         Where(event.broker) + ": " + reason + "; " + next + " in " + wait + " s, " +
         Plural(kept, "record") + " kept");
}

void MqttLink::OnAcked(const MqttEvent& event, int64_t now)
{
    if (!connected_ || event.connection != connection_) return;
    auto found = flights_.find(event.token);
    if (found == flights_.end()) return;
    Flight flight = found->second;
    flights_.erase(found);
    lastAck_ = now;
    if (event.reason >= 0x80) {
        // The broker will say no again: it is a loss, not something to retry.
        std::string what = flight.status ? "the status" : "a record";
        RateNote("refused " + flight.topic,
                 "MQTT: the broker refused " + what + " on " + flight.topic + ": " + event.text);
        if (flight.status) ++refusedStates_;
        else {
            DropCount& count = refused_[flight.network];
            ++count.records;
            count.bytes += flight.bytes;
        }
    } else if (!flight.status) {
        ++published_;
    }
    if (flight.status) return;
    --recordFlights_;
    if (flight.storeId != 0) store_->Remove(flight.storeId);
    for (auto it = tail_.begin(); it != tail_.end() && it->sent; ++it) {
        if (it->token == event.token) {
            tail_.erase(it);
            break;
        }
    }
    MarkShown(flight.show);
    FlushShows();
    SendMore(now);
}

void MqttLink::OnMessage(const MqttEvent& event)
{
    const std::string& topic = event.text;
    if (stopping_) {
        ++lateSets_;
        return;
    }
    if (event.retain) {
        // A retained set message is a command from the past: writing it at every connect
        // would repeat it.
        ++retainedSets_;
        RateNote("retained", "MQTT: " + topic +
                                 ": a retained set message is ignored, never "
                                 "written (" +
                                 std::to_string(retainedSets_) + " so far)");
        return;
    }
    std::string network;
    int32_t point = 0;
    bool badPoint = false;
    if (!ParseSetTopic(prefix_, topic, &network, &point, &badPoint)) {
        if (badPoint) {
            ++badPointSets_;
            RateNote("point", "MQTT: " + topic + ": not a point id (plain decimal digits only); " +
                                  Plural(event.payloadSize, "byte") + " not written");
        }
        return;
    }
    if (event.payloadSize > kLargestSet) {
        ++largeSets_;
        RateNote("large", "MQTT: " + topic + ": the set message is larger than 16 MiB (" +
                              Plural(event.payloadSize, "byte") + "); not written");
        return;
    }
    if (onSet_) onSet_(network, point, event.payload);
}

void MqttLink::HandleEvent(MqttEvent& event, int64_t now)
{
    switch (event.kind) {
    case MqttEvent::Kind::Connected: OnConnected(event, now); break;
    case MqttEvent::Kind::Refused: NoteOnce(event.text, "MQTT: " + event.text); break;
    case MqttEvent::Kind::Lost: OnLost(event); break;
    case MqttEvent::Kind::Acked: OnAcked(event, now); break;
    case MqttEvent::Kind::Message: OnMessage(event); break;
    case MqttEvent::Kind::Unsubscribed: unsubscribed_ = true; break;
    }
}

void MqttLink::AddPollFds(std::vector<pollfd>* fds) const
{
    fds->push_back({started_ ? client_.eventFd() : -1, POLLIN, 0});
}

int64_t MqttLink::WaitMs(int64_t) const
{
    int64_t now = MqttMonotonicMs();
    int64_t at = now + 1000;
    if (store_ && store_->dirty()) at = std::min(at, lastCommit_ + kCommitEveryMs);
    if (!tail_.empty()) {
        // The oldest decides; one still waiting for its seq to be kept waits for the commit.
        const Pending& p = tail_.front();
        at = std::min(at, p.readyAt == 0 ? lastCommit_ + kCommitEveryMs : p.readyAt + kSpillMs);
    }
    if (connected_ && !flights_.empty()) {
        at = std::min(at, lastAck_ + (int64_t)settings_.ackTimeout * 1000);
    }
    return std::max<int64_t>(0, at - now);
}

void MqttLink::Service(const std::vector<pollfd>&, size_t, int64_t)
{
    if (!started_) return;
    int64_t now = MqttMonotonicMs();
    std::vector<MqttEvent> events = client_.Take();
    for (MqttEvent& event : events) HandleEvent(event, now);
    if (store_->durable()) {
        // With no broker every record goes into the next commit: no acknowledgement can
        // come, and a record is shown once it is kept.
        Spill(now, !connected_ && now - lastCommit_ >= kCommitEveryMs);
        bool due = now - lastCommit_ >= kCommitEveryMs;
        bool waiting = !tail_.empty() && tail_.front().readyAt == 0;
        if (due && (store_->dirty() || waiting || !showOnCommit_.empty())) CommitNow(now);
    }
    if (connected_ && !flights_.empty() && now - lastAck_ >= (int64_t)settings_.ackTimeout * 1000) {
        std::string reason = "nothing acknowledged within " + std::to_string(settings_.ackTimeout) +
                             " s while " + Plural(flights_.size(), "message") +
                             (flights_.size() == 1 ? " was" : " were") + " in flight";
        Note("MQTT: " + reason + "; dropping the connection to make it again");
        MqttCommand command;
        command.kind = MqttCommand::Kind::Drop;
        command.reason = reason;
        client_.Send(std::move(command));
        lastAck_ = now;
    }
    SendMore(now);
}

void MqttLink::Unsubscribe(int64_t deadline)
{
    if (!started_) return;
    stopping_ = true;
    MqttCommand command;
    command.kind = MqttCommand::Kind::Unsubscribe;
    client_.Send(std::move(command));
    while (connected_ && !unsubscribed_ && MqttMonotonicMs() < deadline) {
        client_.Flush();
        pollfd fd = {client_.eventFd(), POLLIN, 0};
        poll(&fd, 1,
             (int)std::max<int64_t>(1, std::min<int64_t>(50, deadline - MqttMonotonicMs())));
        Service({}, 0, 0);
    }
}

bool MqttLink::Stop(int64_t deadline)
{
    if (!started_) return true;
    stopping_ = true;
    for (auto& entry : status_) PublishStatus(entry.first, false);
    PublishState(prefix_ + "/status", "offline");
    // Serve the link alone until all is acknowledged or the time is up.
    while (MqttMonotonicMs() < deadline &&
           (store_->records() > 0 || !tail_.empty() || !flights_.empty())) {
        client_.Flush();
        pollfd fd = {client_.eventFd(), POLLIN, 0};
        int64_t wait = std::min<int64_t>(WaitMs(0), deadline - MqttMonotonicMs());
        poll(&fd, 1, (int)std::max<int64_t>(1, std::min<int64_t>(wait, 50)));
        Service({}, 0, 0);
    }
    int64_t now = MqttMonotonicMs();
    if (store_->durable()) {
        Spill(now, true);
        CommitNow(now);
    }
    for (Shown& shown : shows_) shown.ready = true;
    FlushShows();
    MqttCommand goodbye;
    goodbye.kind = MqttCommand::Kind::Disconnect;
    client_.Send(std::move(goodbye));
    // A thread stuck in a name lookup is not waited for.
    client_.Join(std::max(now + 200, std::min(deadline, now + 1000)));
    connected_ = false;
    // Set messages the thread took in after the last turn: its client acknowledged them
    // to the broker, so they are counted like any other that came during the stop.
    for (const MqttEvent& event : client_.Take()) {
        if (event.kind == MqttEvent::Kind::Message) ++lateSets_;
    }

    bool ok = true;
    uint64_t waiting = store_->records();
    uint64_t dropped = store_->dropped();
    std::string by;
    uint64_t droppedBytes = 0;
    for (const auto& entry : store_->drops()) {
        by += (by.empty() ? "" : ", ") + entry.first + " " +
              Plural(entry.second.records, "record") + " " + Plural(entry.second.bytes, "byte");
        droppedBytes += entry.second.bytes;
    }
    if (store_->durable()) {
        std::string error;
        uint64_t bytes = store_->bytes();
        if (!static_cast<MqttDiskQueue*>(store_.get())->Close(&error)) {
            Note("MQTT: cannot write the queue " + queuePath_ + ": " + error);
            ok = false;
        }
        if (waiting > 0) {
            Note("MQTT: " + Plural(waiting, "record") + " (" + Plural(bytes, "byte") +
                 " with their share of the file) wait in " + queuePath_ + " for the next start");
        }
        if (dropped > 0) {
            Note("MQTT: " + Plural(dropped, "record") + " (" + Plural(droppedBytes, "byte") +
                 ") dropped, the oldest first, when the queue was full (" + by + ")");
            ok = false;
        }
    } else if (waiting + dropped > 0) {
        Note("MQTT: " + Plural(waiting + dropped, "record") +
             " not published: " + std::to_string(waiting) + " waiting for the broker, " +
             std::to_string(dropped) + " dropped, the oldest first, when the queue was full" +
             (by.empty() ? "" : " (" + by + ")"));
        ok = false;
    }
    if (!refused_.empty() || refusedStates_ > 0) {
        std::string list;
        uint64_t total = 0;
        for (const auto& entry : refused_) {
            list += (list.empty() ? "" : ", ") + entry.first + " " +
                    Plural(entry.second.records, "record") + " " +
                    Plural(entry.second.bytes, "byte");
            total += entry.second.records;
        }
        Note("MQTT: the broker refused " + Plural(total, "record") +
             (list.empty() ? "" : " (" + list + ")") +
             (refusedStates_ > 0 ? " and " + Plural(refusedStates_, "status message") : ""));
        ok = false;
    }
    if (lateSets_ > 0) {
        // Acknowledged and not carried out: not all that was asked was done.
        Note("MQTT: " + Plural(lateSets_, "set message") + " arrived during the stop and " +
             Agree(lateSets_, "was", "were") + " not written");
        ok = false;
    }
    if (retainedSets_ > 0) {
        Note("MQTT: " + Plural(retainedSets_, "retained set message") + " ignored");
    }
    if (badPointSets_ > 0) {
        Note("MQTT: " + Plural(badPointSets_, "set message") +
             " named no point id (plain decimal digits) and were not written");
    }
    if (largeSets_ > 0) {
        Note("MQTT: " + Plural(largeSets_, "set message") + " larger than 16 MiB were not written");
    }
    return ok;
}
