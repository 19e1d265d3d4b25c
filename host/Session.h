// The driver session: one driver, any number of networks each on its own port, one tick
// loop for all, every host request, stdin to one network's line, every line to stdout
// and to an MQTT broker, without losing a byte.
#ifndef PLUGIN_HOST_SESSION_H
#define PLUGIN_HOST_SESSION_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DriverLibrary.h"
#include "InputQueue.h"
#include "Mqtt.h"
#include "MqttQueue.h"
#include "Options.h"
#include "Output.h"
#include "PtyPeer.h"
#include "SerialPort.h"
#include "WriteLedger.h"

enum {
    kRingCapacity = SD_RING_CAPACITY,   // what either driver ring holds
    kReceiveCapacity = SD_LINE_BUFFER,  // the driver's receive buffer
    kChunk = SD_CHUNK,                  // received bytes per reported record
    kBacklogLimit = 65536,              // input, driver ring and device queue together
    kSetQueueBytes = 16 << 20,          // payload bytes of set messages waiting, per network
};

// One write of a set message, cut to what the driver takes whole.
struct SetWrite {
    int32_t point = 0;
    std::string text;      // the string value: the bytes, or their hex text
    size_t lineBytes = 0;  // what it puts on the line
};

// One network's stream: its options, port state, what it carries each way and every
// count of it. Everything here changes together; the session around it serves the driver
// and polls.
struct NetworkStream {
    std::string name;
    Options options;          // its per-network options count
    void* network = nullptr;  // the driver's record
    uint32_t handle = 0;      // the network handle the driver reports with
    bool online = false;
    bool fromReload = false;  // added by a reload, not at the start
    // The port.
    int32_t portId = 0;
    uint32_t openHandle = 0;  // the port the driver has open, 0 none
    bool everOpened = false;
    std::string lastOpenError;  // "" after a success or before any attempt
    bool openTried = false;
    std::string lastReadError;
    PtyPair embedded;  // no port given: an echo pair of its own
    std::vector<Pump> pumps;
    // Host to line. Written line bytes are settled in order: taken by the device, or
    // counted as lost (a close, a flush, a lost device), in the ledger.
    InputQueue input;  // stdin, when this is the input network
    std::deque<SetWrite> setWrites;
    size_t setBytes = 0;  // line bytes of setWrites
    SetQueue sets{1000, kSetQueueBytes};
    uint64_t setZeros = 0;  // zero bytes left out of plain-text set messages
    size_t ringUsed = 0;    // written to the driver since its last send
    bool writing = false;
    bool noSpace = false;
    uint64_t noSpaceRetries = 0;
    WriteLedger ledger{kBacklogLimit};
    size_t backlogPeak = 0;
    // Line to host.
    long held = 0;  // delivered to the driver and not yet reported
    long receivedThisTick = 0;
    uint64_t bytesFromLine = 0;
    uint64_t zerosReceived = 0;
    uint64_t lostIn = 0;  // received by the device and discarded unread
    // A lost device: the bytes it had not taken wait here, first in line for the reopen.
    std::vector<uint8_t> carried;
    std::string lostPath;     // the path of the lost device while it is away
    uint32_t lostHandle = 0;  // its handle, until the driver closes it
    // Time.
    int32_t interval = 0;
    int64_t nextTick = 0;
    int64_t lastSendProgress = 0;
};

// Makes fds 0 to 2 safe to use and installs the signal handlers; call it first of all.
// Returns the standard descriptors that were closed, as a bit mask (1 stdin, 2 stdout).
int PrepareProcess();

class Session {
public:
    // args are the command line, kept for the reload on SIGHUP.
    Session(const Options& options, const std::vector<std::string>& args,
            const DriverLibrary& library, bool stdoutClosed = false);
    ~Session();
    int Run();  // the exit status
    int32_t Serve(int32_t request, void* block, int32_t size);

private:
    bool Start();
    bool StartNetwork(NetworkStream& n);
    bool AttachPort(NetworkStream& n);
    bool Command(uint32_t code, void* block, int32_t size, const char* what);
    bool NetworkCommand(NetworkStream& n, uint32_t code, void* argument, int32_t size,
                        const char* what);
    bool AddOrUpdateNetwork(NetworkStream& n, uint32_t code);
    void Loop();
    bool Lingering(int64_t now, int64_t* stopAt) const;
    void ReadInput(int64_t now);
    void Tick(NetworkStream& n, int64_t now);
    void FeedDriver(NetworkStream& n, int64_t now);
    bool WriteValue(NetworkStream& n, int32_t point, const std::string& text);
    void OnSet(const std::string& network, int32_t point, const std::string& payload);
    void AcceptSets(NetworkStream& n);
    void PushDevice(NetworkStream& n, int64_t now);
    void Drain(NetworkStream& n);
    void Reload();
    void ReloadSections(const Options& fresh);
    void DrainBeforeUpdate(NetworkStream& n);
    void RemoveNetwork(NetworkStream& n);
    void Stop();
    void NoteBacklog(const NetworkStream& n);
    void NoteInputFaults();
    void NoteFor(const NetworkStream& n, const std::string& text) const;
    void CheckLostPort(NetworkStream& n);
    void MoveCarried(NetworkStream& n, SerialPort& port);
    void WriteOut(const std::string& text);
    size_t Backlog(const NetworkStream& n) const;
    size_t DevicePending(const NetworkStream& n) const;
    bool Verbose(int level) const { return options_.logLevel >= level; }
    bool IsLinePoint(const NetworkStream& n, int32_t id) const;
    NetworkStream* FindNetwork(const std::string& name);

    int32_t ServeTrace(const uint8_t* block);
    int32_t ServeStatus(const uint8_t* block);
    int32_t ServeReport(const uint8_t* block);
    int32_t ServeOpen(uint8_t* block);
    int32_t ServeClose(const uint8_t* block);
    int32_t ServeSend(const uint8_t* block);
    int32_t ServeReceive(uint8_t* block);
    int32_t ServeTimeout(const uint8_t* block);
    int32_t ServeFlush(const uint8_t* block);

    Options options_;
    std::vector<std::string> args_;
    DriverLibrary library_;
    int32_t* levelAddress_ = nullptr;
    bool failed_ = false;        // the driver refused a command: exit 1
    bool pointRefused_ = false;  // the driver traced that a point was not added
    bool usageError_ = false;    // the device can never open: exit 2

    std::vector<std::unique_ptr<NetworkStream>> nets_;
    NetworkStream* active_ = nullptr;  // the network of the command being served
    NetworkStream* inputNet_ = nullptr;
    std::string inputName_;  // "" no input
    bool inputEnded_ = false;
    uint32_t nextHandle_ = 1;
    bool several_ = false;  // records and notes name their network
    OutputForm form_ = OutputForm::Text;
    MqttLink mqtt_;
    uint64_t setOverflow_ = 0;
    uint64_t setUnknown_ = 0;

    // Ports: the driver names a port id, plugin-host maps it to a path; a new path gets a
    // new id, so that the driver sees a change and reopens.
    PortTable ports_;
    std::map<int32_t, std::string> portPaths_;
    PtyPair farEnd_;  // --pty: the pair another program attaches to

    // Time.
    int64_t endOfInput_ = -1;
    int64_t nextBacklogNote_ = 0;
    bool stopNow_ = false;
    int stopSignal_ = 0;  // SIGINT or SIGTERM that stopped the session, else 0
    bool stdoutGone_ = false;
    std::string stdoutError_;
    bool incomplete_ = false;  // something asked was not done: exit 1
    std::map<int32_t, bool> warnedSize_;
    // Driver traces: an identical one is shown at most once a second, then counted.
    std::string lastTrace_;
    int64_t lastTraceShown_ = 0;
    uint64_t traceRepeats_ = 0;
    void FlushTraceRepeats();
};

#endif  // PLUGIN_HOST_SESSION_H
