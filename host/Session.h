// The driver session: one network on one port, the periodic tick, every host request,
// stdin to the line and the line to stdout without losing a byte.
#ifndef PLUGIN_HOST_SESSION_H
#define PLUGIN_HOST_SESSION_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "DriverLibrary.h"
#include "InputQueue.h"
#include "Options.h"
#include "PtyPeer.h"
#include "SerialPort.h"

// One write of input the driver took, kept until its bytes are settled, so that an unsent
// byte can be traced back to its input offset; end counts the line bytes written up to
// and including it.
struct WrittenChunk {
    uint64_t end = 0;
    InputChunk chunk;
};

// One network's stream: its port state, what it carries each way and every count of it.
// Everything here changes together; the session around it serves the driver and polls.
struct NetworkStream {
    void* network = nullptr;
    uint32_t handle = 1;
    // The port.
    int32_t portId = 0;
    uint32_t openHandle = 0;      // the port the driver has open, 0 none
    bool everOpened = false;
    std::string lastOpenError;    // "" after a success or before any attempt
    bool openTried = false;
    std::string lastReadError;
    // Host to line. Written line bytes are settled in order: taken by the device, or
    // counted as lost (a close, a flush, a lost device); firstLoss is the first lost one.
    InputQueue input;
    size_t ringUsed = 0;          // written to the driver since its last send
    bool writing = false;
    bool noSpace = false;
    uint64_t noSpaceRetries = 0;
    uint64_t written = 0;
    uint64_t settled = 0;
    uint64_t firstLoss = UINT64_MAX;
    std::deque<WrittenChunk> inFlight;
    uint64_t bytesToLine = 0;
    uint64_t lostOut = 0;         // written to the driver and discarded before the line
    size_t backlogPeak = 0;
    // Line to host.
    long held = 0;                // delivered to the driver and not yet reported
    long receivedThisTick = 0;
    uint64_t bytesFromLine = 0;
    uint64_t zerosReceived = 0;
    uint64_t lostIn = 0;          // received by the device and discarded unread
    // A lost device: the bytes it had not taken wait here, first in line for the reopen.
    std::vector<uint8_t> carried;
    std::string lostPath;         // the path of the lost device while it is away
    uint32_t lostHandle = 0;      // its handle, until the driver closes it
};

enum {
    kRingCapacity = 1023,      // what either driver ring holds
    kReceiveCapacity = 1024,   // the driver's receive buffer
    kChunk = 127,              // received bytes per reported record
    kBacklogLimit = 65536,     // input, driver ring and device queue together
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
    bool AttachPort();
    bool Command(uint32_t code, void* block, int32_t size, const char* what);
    bool NetworkCommand(uint32_t code, void* argument, int32_t size, const char* what);
    bool AddOrUpdateNetwork(uint32_t code);
    void Loop();
    void ReadInput(int64_t now);
    void Tick(int64_t now);
    void FeedDriver(int64_t now);
    void PushDevice(int64_t now);
    void Drain();
    void Reload();
    void Stop();
    void NoteBacklog();
    void NoteInputFaults();
    void CheckLostPort();
    void MoveCarried(SerialPort& port);
    void Settle(uint64_t count, bool delivered);
    void LoseKernelOutput(uint64_t count);
    uint64_t FirstUnsentOffset() const;
    void WriteOut(const std::string& text);
    size_t Backlog() const;
    bool Verbose(int level) const { return options_.logLevel >= level; }
    bool IsLinePoint(int32_t id) const;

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
    bool pointRefused_ = false;
    bool usageError_ = false;    // the device can never open: exit 2  // the driver traced that a point was not added

    // Ports: the driver names a port id, plugin-host maps it to a path; a new path gets a
    // new id, so that the driver sees a change and reopens.
    PortTable ports_;
    std::map<int32_t, std::string> portPaths_;
    PtyPair embedded_;            // the pair whose near end is the default port
    PtyPair farEnd_;              // --pty: the pair another program attaches to
    std::vector<Pump> pumps_;

    NetworkStream net_;

    // Time.
    int32_t interval_ = 0;
    int64_t nextTick_ = 0;
    int64_t endOfInput_ = -1;
    int64_t lastSendProgress_ = 0;
    int64_t nextBacklogNote_ = 0;
    bool stopNow_ = false;
    int stopSignal_ = 0;          // SIGINT or SIGTERM that stopped the session, else 0
    bool stdoutGone_ = false;
    std::string stdoutError_;
    bool incomplete_ = false;     // something asked was not done: exit 1
    std::map<int32_t, bool> warnedSize_;
    // Driver traces: an identical one is shown at most once a second, then counted.
    std::string lastTrace_;
    int64_t lastTraceShown_ = 0;
    uint64_t traceRepeats_ = 0;
    void FlushTraceRepeats();
};

#endif  // PLUGIN_HOST_SESSION_H
