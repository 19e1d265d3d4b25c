// One network of the session: its settings, its port, what it carries each way and every
// count of it, and the driver's requests that belong to it.
#ifndef PLUGIN_HOST_NETWORK_STREAM_H
#define PLUGIN_HOST_NETWORK_STREAM_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

#include "DriverLink.h"
#include "InputQueue.h"
#include "Mqtt.h"
#include "MqttQueue.h"
#include "Options.h"
#include "Output.h"
#include "PtyPeer.h"
#include "SerialPort.h"
#include "Stats.h"
#include "NetworkRecords.h"
#include "StreamShared.h"
#include "TickPlan.h"
#include "WriteLedger.h"

enum {
    kRingCapacity = SD_RING_CAPACITY,   // what either driver ring holds
    kReceiveCapacity = SD_LINE_BUFFER,  // the driver's receive buffer
    kChunk = SD_CHUNK,                  // received bytes per reported record
    kBacklogLimit = 65536,              // input, driver ring and device queue together
    kSetQueueBytes = 16 << 20,          // payload bytes of set messages waiting, per network
    kPermanentRetryMs = 10000,          // a port that failed for good is tried again
    kFaultNoteMs = 60000,               // and its note said again at most this often
};

class NetworkStream : public NetworkRequests {
public:
    NetworkStream(const std::string& name, const NetworkSettings& settings, StreamShared& shared,
                  DriverLink& link, bool fromReload);
    ~NetworkStream() override;
    NetworkStream(const NetworkStream&) = delete;
    NetworkStream& operator=(const NetworkStream&) = delete;

    // Command 10, the points and the first commit, which asks for the ticks; takesInput
    // gives it stdin. False when the network cannot run (said already).
    bool Start(uint32_t handle, bool takesInput);
    // One tick: set messages and input to the driver, the device's queue, command 50, the
    // explicit reads and the check for a lost device. Costs O(its writes and records).
    void Tick(int64_t now);
    // Command 12 after what the driver holds is reported, and the stop report: what was
    // not sent is counted and named. False when something asked was not done.
    bool Remove(bool takesInput, bool failed);

    // Stdin, when this is the input network; offset is where in it this network takes up
    // (bytes of it read before, for a network a reload added again).
    void StartInputAt(uint64_t offset);
    void AppendInput(const char* data, size_t count);
    void EndInput();
    std::vector<std::string> TakeInputFaults();
    // Input, set messages, driver ring, device queue and carried bytes together.
    size_t Backlog() const;

    // A set message for one of its points; false when the point is no string point.
    bool HasStringPoint(int32_t point) const;
    bool QueueSet(const SetMessage& message);
    const SetQueue& sets() const { return sets_; }

    // Reload: the line end, --no-drain and --min-tick apply at once; other settings go with
    // an update (command 11) once the device has taken its output, at a later tick.
    void SetEol(const std::string& eol);
    void SetNoDrain(bool noDrain) { options_.noDrain = noDrain; }
    void SetMinTick(int32_t ms) { options_.minTick = ms; }
    // Takes fresh settings, its points and write point kept, and maps the port again.
    bool Reconfigure(const NetworkSettings& fresh);
    bool SendUpdate();

    void NoteBacklog() const;
    void NoteEventFor(const std::string& text) const;  // past the limiter: news
    void NoteFor(const std::string& text) const;       // named when there are several

    const std::string& name() const override { return name_; }
    const NetworkSettings& settings() const { return options_; }
    int32_t interval() const { return interval_; }
    // When the next tick is due: at the driver's interval, sooner when there is work, at
    // most one per --min-tick. O(ports).
    int64_t TickDueAt() const;
    // The open port's descriptor with the events there is work for (fd -1: none), and
    // what poll found there.
    pollfd PortWatch() const;
    void OnPortEvents(short revents);
    int64_t lastSendProgress() const { return lastSendProgress_; }
    std::vector<Pump>& pumps() { return pumps_; }
    bool started() const { return network_ != nullptr; }
    bool online() const { return online_; }
    // The start: whether its first open was tried, and failed for a reason that never
    // clears by itself (the run goes on while another network can run).
    bool openTried() const { return openTried_; }
    bool cannotRun() const { return cannotRun_; }
    // A reload: what the old split settings held goes first.
    void SetSplit(const SplitSettings& split);
    void FlushRecords() { records_.Flush(); }
    // Its counters so far (the broker's part is the session's).
    NetworkStats Stats() const;

    // NetworkRequests.
    int32_t ServeRequest(int32_t request, uint8_t* block) override;
    void OnNoSpace() override;
    void* DriverRecord() const override { return network_; }
    void SetDriverRecord(void* record) override { network_ = record; }

private:
    // One write of a set message, cut to what the driver takes whole.
    struct SetWrite {
        int32_t point = 0;
        std::string text;      // the string value: the bytes, or their hex text
        size_t lineBytes = 0;  // what it puts on the line
    };

    bool AttachPort();
    bool AddOrUpdate(uint32_t code);
    bool Command(uint32_t code, void* argument, int32_t size, const char* what);
    void AcceptSets();
    void FeedDriver(int64_t now);
    bool WriteValue(int32_t point, const std::string& text);
    void PushDevice(int64_t now);
    void Drain();
    void UpdateWhenDrained(int64_t now);
    void CheckLostPort(bool look);
    // The bytes a lost device had not taken: kept, first in line for the reopen.
    void Carry(const uint8_t* bytes, size_t count);
    void RestoreCarried(SerialPort& port);
    size_t DevicePending() const;
    const SerialPort* LivePort() const;  // the open port, unless it is lost
    bool WorkWaiting() const;
    bool Verbose(int level) const { return link_.Verbose(level); }
    bool Stopping() const { return shared_.stopNow || link_.failed(); }

    int32_t ServeStatus(const uint8_t* block);
    int32_t ServeReport(const uint8_t* block);
    int32_t ServeOpen(uint8_t* block);
    int32_t ServeClose(const uint8_t* block);
    int32_t ServeSend(const uint8_t* block);
    int32_t ServeReceive(uint8_t* block);
    int32_t ServeTimeout(const uint8_t* block);
    int32_t ServeFlush(const uint8_t* block);

    std::string name_;
    NetworkSettings options_;  // the run's are shared_.run
    StreamShared& shared_;
    DriverLink& link_;
    void* network_ = nullptr;  // the driver's record
    uint32_t handle_ = 0;      // the network handle the driver reports with
    bool online_ = false;
    bool everOnline_ = false;
    bool fromReload_ = false;  // added by a reload, not at the start
    // The port.
    int32_t portId_ = 0;
    uint32_t openHandle_ = 0;  // the port the driver has open, 0 none
    bool everOpened_ = false;
    uint64_t reopens_ = 0;       // opens after the first
    std::string lastOpenError_;  // "" after a success or before any attempt
    bool openTried_ = false;
    bool cannotRun_ = false;
    int64_t retryAt_ = 0;        // a port that failed for good waits until then
    int64_t nextFaultNote_ = 0;  // its note again no sooner than this
    std::string lastReadError_;
    PtyPair embedded_;  // no port given: an echo pair of its own
    std::vector<Pump> pumps_;
    // Host to line. Written line bytes are settled in order in the ledger: taken by the
    // device, or counted as lost (a close, a flush, a lost device).
    InputQueue input_;  // stdin, when this is the input network
    std::deque<SetWrite> setWrites_;
    size_t setBytes_ = 0;  // line bytes of setWrites_
    SetQueue sets_{1000, kSetQueueBytes};
    uint64_t setZeros_ = 0;  // zero bytes left out of plain-text set messages
    size_t ringUsed_ = 0;    // written to the driver since its last send
    bool writing_ = false;
    bool noSpace_ = false;
    uint64_t noSpaceRetries_ = 0;
    WriteLedger ledger_{kBacklogLimit};
    size_t backlogPeak_ = 0;
    // Line to host.
    long held_ = 0;  // delivered to the driver and not yet reported
    long receivedThisTick_ = 0;
    uint64_t bytesFromLine_ = 0;
    uint64_t zerosReceived_ = 0;
    uint64_t lostIn_ = 0;  // received by the device and discarded unread
    // A lost device: the bytes it had not taken wait here, first in line for the reopen.
    std::vector<uint8_t> carried_;
    std::string lostPath_;     // the path of the lost device while it is away
    uint32_t lostHandle_ = 0;  // its handle, until the driver closes it
    NetworkRecords records_;   // what the points received, on its way out
    // An update waits for the device to take its output, as this network's state: the
    // loop and the other networks go on. Its --linger counts ticks, not the wall clock.
    bool updatePending_ = false;
    int64_t drainUsed_ = 0;
    int64_t lastDrainAt_ = 0;
    // Time.
    int32_t interval_ = 0;
    TickPlan tick_;
    bool portReady_ = false;             // poll found the port ready since the last tick
    bool portHup_ = false;               // it found a hang-up: not watched until an interval tick
    bool hupSeen_ = false;               // poll said so since the last look for a lost device
    std::vector<PointItem> drainItems_;  // the read request of Drain, kept for the next tick
    bool freshOut_ = false;              // input or a set message came since the last tick
    bool fedDriver_ = false;             // the last tick wrote to the driver
    int64_t lastReceive_ = 0;            // the last tick that received bytes
    int64_t lastSendProgress_ = 0;
};

#endif  // PLUGIN_HOST_NETWORK_STREAM_H
