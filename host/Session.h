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

enum {
    kRingCapacity = 1023,      // what either driver ring holds
    kReceiveCapacity = 1024,   // the driver's receive buffer
    kChunk = 127,              // received bytes per reported record
    kBacklogLimit = 65536,     // input, driver ring and device queue together
    kSetQueueBytes = 16 << 20, // payload bytes of set messages waiting, per network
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
    Options options;            // the per-network ones count
    void* network = nullptr;    // the driver's record
    uint32_t handle = 0;        // the network handle the driver reports with
    bool online = false;
    // The port.
    int32_t portId = 0;
    uint32_t openHandle = 0;    // the port the driver has open, 0 none
    std::string lastOpenError;  // "" after a success or before any attempt
    bool openTried = false;
    std::string lastReadError;
    PtyPair embedded;           // no port given: an echo pair of its own
    std::vector<Pump> pumps;
    // Host to line.
    InputQueue input;           // stdin, when this is the input network
    std::deque<SetWrite> setWrites;
    size_t setBytes = 0;        // line bytes of setWrites
    SetQueue sets{1000, kSetQueueBytes};
    size_t ringUsed = 0;        // written to the driver since its last send
    bool writing = false;
    bool noSpace = false;
    uint64_t noSpaceRetries = 0;
    uint64_t bytesToLine = 0;
    uint64_t lostAtClose = 0;
    uint64_t setZeros = 0;      // zero bytes left out of plain-text set messages
    uint64_t setRefused = 0;    // set messages for a point that is not a string point
    size_t backlogPeak = 0;
    // Line to host.
    long held = 0;              // delivered to the driver and not yet reported
    long receivedThisTick = 0;
    uint64_t bytesFromLine = 0;
    uint64_t zerosReceived = 0;
    uint64_t records = 0;
    // Time.
    int32_t interval = 0;
    int64_t nextTick = 0;
    int64_t lastSendProgress = 0;
};

class Session {
public:
    // args are the command line, kept for the reload on SIGHUP.
    Session(const Options& options, const std::vector<std::string>& args,
            const DriverLibrary& library);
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
    void RemoveNetwork(NetworkStream& n);
    void Loop();
    void ReadInput(int64_t now);
    void Tick(NetworkStream& n, int64_t now);
    void FeedDriver(NetworkStream& n, int64_t now);
    bool WriteValue(NetworkStream& n, int32_t point, const std::string& text);
    void AcceptSets(NetworkStream& n);
    void OnSet(const std::string& network, int32_t point, const std::string& payload);
    void PushDevice(NetworkStream& n, int64_t now);
    void Drain(NetworkStream& n);
    void Reload();
    void ReloadSections(const Options& fresh);
    void Stop();
    void NoteBacklog(const NetworkStream& n);
    void NoteFor(const NetworkStream& n, const std::string& text) const;
    size_t Backlog(const NetworkStream& n) const;
    size_t DevicePending(const NetworkStream& n) const;
    bool Verbose(int level) const { return options_.logLevel >= level; }
    bool IsLinePoint(const NetworkStream& n, int32_t id) const;
    NetworkStream* FindNetwork(const std::string& name);
    bool Lingering(int64_t now, int64_t* stopAt) const;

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
    bool failed_ = false;  // the driver refused a command: exit 1

    std::vector<std::unique_ptr<NetworkStream>> nets_;
    NetworkStream* active_ = nullptr;  // the network of the command being served
    NetworkStream* inputNet_ = nullptr;
    std::string inputName_;            // "" no input
    uint32_t nextHandle_ = 1;
    bool several_ = false;             // records and notes name their network
    OutputForm form_ = OutputForm::Text;
    MqttLink mqtt_;

    // Ports: the driver names a port id, plugin-host maps it to a path; a new path gets a
    // new id, so that the driver sees a change and reopens.
    PortTable ports_;
    std::map<int32_t, std::string> portPaths_;
    PtyPair farEnd_;              // --pty: the pair another program attaches to

    // Stdin.
    uint64_t inputRead_ = 0;
    bool inputEnded_ = false;
    uint64_t setOverflow_ = 0;
    uint64_t setUnknown_ = 0;

    // Time.
    int64_t endOfInput_ = -1;
    int64_t nextBacklogNote_ = 0;
    bool stopNow_ = false;
    bool stdoutGone_ = false;
    bool incomplete_ = false;     // something asked was not done: exit 1
    std::map<int32_t, bool> warnedSize_;
};

#endif  // PLUGIN_HOST_SESSION_H
