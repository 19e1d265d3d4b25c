// plugin-host's MQTT side: one client for the whole run on a thread of its own
// (MqttClient), so nothing here waits for the network. Records go out at QoS 1 in order,
// at most --mqtt-inflight unacknowledged at a time, each with the user properties `time`
// (when it was read) and `seq` (per network) under MQTT 5. What the broker has not
// acknowledged within 100 ms waits in the record store: in memory, or with
// --mqtt-queue-dir on disk, where it outlives the process; a record is shown on stdout
// once it is acknowledged or committed there. Statuses are retained and republished on
// every connect; P/status is "online" with the last will "offline"; messages on
// P/NAME/POINT/set are handed to the session.
#ifndef PLUGIN_HOST_MQTT_H
#define PLUGIN_HOST_MQTT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <poll.h>

#include "Discovery.h"
#include "MqttClient.h"
#include "MqttStore.h"
#include "Options.h"

// serialdriver/<hostname>, the hostname's '+', '#' and '/' made '_'.
std::string DefaultPrefix();

// The MQTT settings that name files, checked before anything starts: a CA file that is
// not a readable file, a queue directory that is not a directory. false with the reason
// naming the option.
bool CheckMqttFiles(const MqttSettings& settings, std::string* error);

class MqttLink {
public:
    using SetHandler =
        std::function<void(const std::string& network, int32_t point, const std::string& payload)>;
    using ShowHandler = std::function<void(const std::string& text)>;
    MqttLink() = default;
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // What a record's stdout form is handed to once it is kept (see PublishRecord).
    void SetShowHandler(ShowHandler onShow) { onShow_ = std::move(onShow); }
    // Opens the record store, starts the client thread. false with the reason on a fault
    // the settings themselves cause (password file, queue file).
    bool Start(const MqttSettings& settings, const std::vector<std::string>& networks,
               SetHandler onSet, std::string* error);
    bool started() const { return started_; }
    // Hands what this turn published to the client's thread.
    void Flush()
    {
        if (started_) client_.Flush();
    }
    const std::string& prefix() const { return prefix_; }

    // A record of a network's point; shown (its stdout form) goes to the show handler, in
    // order, once the record is acknowledged or stored durably.
    void PublishRecord(const std::string& network, int32_t point, const std::string& bytes,
                       bool hex, const std::string& shown);
    // Output that is no record to publish, kept in order with the records' own.
    void Show(const std::string& shown);
    // The network's status, retained; kept and republished on every connect.
    void PublishStatus(const std::string& network, bool online);
    // A network left the run: its status becomes offline (once the broker is back, if it
    // is away) and its set topics go quiet.
    void RemoveNetwork(const std::string& network);
    // A network joined the run; with --mqtt-discovery its string points are announced.
    void AddNetwork(const std::string& network, const std::vector<PointSpec>& points);
    // A refused set message of the session's (unknown network or point): one note per
    // kind per 10 s, the rest counted in the next.
    void NoteRefusedSet(const std::string& kind, const std::string& text);

    // Poll integration: the descriptors to wait on, the longest wait, then the work.
    void AddPollFds(std::vector<pollfd>* fds) const;
    int64_t WaitMs(int64_t now) const;
    void Service(const std::vector<pollfd>& fds, size_t first, int64_t now);

    // The start of the end: no more set messages (waits until deadline for the broker to
    // confirm); one that still arrives is counted.
    void Unsubscribe(int64_t deadline);
    // The end: P/NAME/status and P/status go offline, and the queue is given until
    // deadline to reach the broker; what is left stays on disk, or is counted. Says what
    // was not done; false when a record was lost or refused.
    bool Stop(int64_t deadline);

    bool connected() const { return connected_; }
    uint64_t published() const { return published_; }
    // Records not yet acknowledged by the broker: stored, and waiting to be stored.
    uint64_t waiting() const { return (store_ ? store_->records() : 0) + tail_.size(); }
    uint64_t connects() const { return connects_; }
    // The run's counters (network "": P/stats), retained. While the broker is away none
    // are kept: the next interval's go out instead.
    void PublishStats(const std::string& network, const std::string& json);
    // Records of the network the queue had no room for.
    uint64_t dropped(const std::string& network) const;

private:
    struct Pending {  // a record not stored yet (disk queue only)
        QueuedRecord record;
        int64_t readyAt = 0;  // when its seq was kept; 0: not yet
        bool sent = false;
        uint64_t token = 0;
        uint64_t show = 0;
    };
    struct Flight {
        int64_t storeId = 0;  // 0: in the tail, or a status
        bool status = false;
        std::string topic;
        std::string network;
        uint64_t bytes = 0;
        uint64_t show = 0;
    };
    void HandleEvent(MqttEvent& event, int64_t now);
    void OnConnected(const MqttEvent& event, int64_t now);
    void OnLost(const MqttEvent& event);
    void OnAcked(const MqttEvent& event, int64_t now);
    void OnMessage(const MqttEvent& event);
    void Rewind();
    void SendMore(int64_t now);
    void SendRecord(const QueuedRecord& record, uint64_t token, int64_t now);
    void PublishState(const std::string& topic, const std::string& payload);
    void Spill(int64_t now, bool all);
    void CommitNow(int64_t now);
    void MarkShown(uint64_t show);
    void FlushShows();
    void NoteDrops();
    void NoteOnce(const std::string& key, const std::string& text);
    const std::string& RecordTopic(const std::string& network, int32_t point);
    void RateNote(const std::string& kind, const std::string& text);
    std::string Where() const;
    std::string Where(size_t broker) const;
    std::string Payload(const std::string& network, int32_t point, const std::string& bytes,
                        bool hex, uint64_t seq, int64_t timeMs) const;

    MqttSettings settings_;
    std::string prefix_;
    SetHandler onSet_;
    ShowHandler onShow_;
    std::unique_ptr<RecordStore> store_;
    std::string queuePath_;
    MqttClient client_;
    bool started_ = false;
    bool connected_ = false;
    bool stopping_ = false;
    uint64_t connection_ = 0;
    uint64_t nextToken_ = 1;
    std::deque<Pending> tail_;
    std::map<uint64_t, Flight> flights_;
    size_t recordFlights_ = 0;
    int64_t sentUpTo_ = 0;  // store ids handed out on this connection
    int64_t readUpTo_ = 0;  // store ids read ahead into replay_
    std::deque<QueuedRecord> replay_;
    int64_t lastCommit_ = 0;
    int64_t lastAck_ = 0;
    std::vector<uint64_t> showOnCommit_;
    struct Shown {
        bool ready = false;
        std::string text;
    };
    std::deque<Shown> shows_;
    uint64_t firstShow_ = 1;              // the number of shows_.front()
    std::map<std::string, bool> status_;  // every network of the run and its state
    using TopicsOfPoints = std::map<int32_t, std::string>;
    std::map<std::string, TopicsOfPoints> topics_;  // the records' topics, by network and point
    std::set<std::string> removed_;                 // removed while the broker was away
    size_t broker_ = 0;                             // of settings_.brokers: the last one connected
    std::set<std::string> lostNotes_;               // said since the last connect
    std::map<std::string, std::vector<DiscoveryMessage>> configs_;  // per network
    std::vector<std::string> unannounced_;  // configs cleared while the broker was away
    std::string lastNote_;
    std::map<std::string, std::pair<int64_t, uint64_t>> rateNotes_;  // kind -> last, held back
    uint64_t lastDropNote_ = 0;
    bool unsubscribed_ = false;
    uint64_t published_ = 0;
    uint64_t connects_ = 0;
    std::map<std::string, DropCount> refused_;  // by the broker, per network
    uint64_t refusedStates_ = 0;
    uint64_t lateSets_ = 0;
    uint64_t retainedSets_ = 0;
    uint64_t badPointSets_ = 0;
    uint64_t largeSets_ = 0;
};

#endif  // PLUGIN_HOST_MQTT_H
