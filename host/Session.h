// The driver session: one network on one port, the periodic tick, every host request,
// stdin to the line and the line to stdout without losing a byte.
#ifndef PLUGIN_HOST_SESSION_H
#define PLUGIN_HOST_SESSION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DriverLibrary.h"
#include "InputQueue.h"
#include "Options.h"
#include "PtyPeer.h"
#include "SerialPort.h"

enum {
    kRingCapacity = 1023,      // what either driver ring holds
    kReceiveCapacity = 1024,   // the driver's receive buffer
    kChunk = 127,              // received bytes per reported record
    kBacklogLimit = 65536,     // input, driver ring and device queue together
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
    void* network_ = nullptr;
    const uint32_t networkHandle_ = 1;
    bool failed_ = false;  // the driver refused a command: exit 1

    // Ports: the driver names a port id, plugin-host maps it to a path; a new path gets a
    // new id, so that the driver sees a change and reopens.
    PortTable ports_;
    std::map<int32_t, std::string> portPaths_;
    int32_t portId_ = 0;
    uint32_t openHandle_ = 0;     // the port the driver has open, 0 none
    std::string lastOpenError_;   // "" after a success or before any attempt
    bool openTried_ = false;
    std::string lastReadError_;
    PtyPair embedded_;            // the pair whose near end is the default port
    PtyPair farEnd_;              // --pty: the pair another program attaches to
    std::vector<Pump> pumps_;

    // Host to line.
    InputQueue input_;
    size_t ringUsed_ = 0;         // written to the driver since its last send
    bool writing_ = false;
    bool noSpace_ = false;
    uint64_t noSpaceRetries_ = 0;
    uint64_t inputRead_ = 0;
    uint64_t bytesToLine_ = 0;
    uint64_t lostAtClose_ = 0;
    size_t backlogPeak_ = 0;

    // Line to host.
    long held_ = 0;               // delivered to the driver and not yet reported
    long receivedThisTick_ = 0;
    uint64_t bytesFromLine_ = 0;
    uint64_t zerosReceived_ = 0;

    // Time.
    int32_t interval_ = 0;
    int64_t nextTick_ = 0;
    int64_t endOfInput_ = -1;
    int64_t lastSendProgress_ = 0;
    int64_t nextBacklogNote_ = 0;
    bool stopNow_ = false;
    bool stdoutGone_ = false;
    std::map<int32_t, bool> warnedSize_;
};

#endif  // PLUGIN_HOST_SESSION_H
