// The driver session: one driver, any number of networks each on its own port, one tick
// loop for all, stdin to one network's line, every line to stdout and to an MQTT broker,
// without losing a byte.
#ifndef PLUGIN_HOST_SESSION_H
#define PLUGIN_HOST_SESSION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DriverLibrary.h"
#include "DriverLink.h"
#include "Mqtt.h"
#include "NetworkStream.h"
#include "Notify.h"
#include "Options.h"
#include "Reactor.h"
#include "ReloadPlan.h"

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

private:
    bool Start();
    bool StartNetwork(NetworkStream& n);
    void Loop();
    void WatchSources();
    void OnSignals();
    void ScheduleTicks(NetworkStream& n);
    bool Stopping() const { return shared_.stopNow || link_.failed(); }
    bool Lingering(int64_t* stopIn);
    void CountLinger(int64_t turnMs);
    int64_t LingerMs() const;
    void ReadInput(int64_t now);
    void NoteInputFaults();
    void OnSet(const std::string& network, int32_t point, const std::string& payload);
    void Reload();
    void ApplyReload(const ReloadPlan& plan);
    void RemoveNetwork(NetworkStream& n);
    void Stop();
    void WriteOut(const std::string& text);
    bool Verbose(int level) const { return options_.logLevel >= level; }
    NetworkStream* FindNetwork(const std::string& name);
    std::string ServiceStatus() const;
    void UpdateServiceStatus(int64_t now);
    void CheckStartCanRun();

    Options options_;
    std::vector<std::string> args_;
    DriverLink link_;
    StreamShared shared_;
    Reactor reactor_;
    std::map<const NetworkStream*, int> tickTimers_;
    bool ticked_ = false;        // a network ticked in this turn
    bool startSettled_ = false;  // every network of the start has tried its port
    bool failed_ = false;        // something failed that is not a byte's loss: exit 1

    std::vector<std::unique_ptr<NetworkStream>> nets_;
    NetworkStream* inputNet_ = nullptr;
    std::string inputName_;  // "" no input
    bool inputEnded_ = false;
    uint64_t inputRead_ = 0;  // bytes of stdin read, by whichever network took them
    uint32_t nextHandle_ = 1;
    MqttLink mqtt_;
    uint64_t setOverflow_ = 0;
    uint64_t setUnknown_ = 0;

    // Time.
    int64_t endOfInput_ = -1;
    // Linger runs on the loop's own time since the last progress, not on the wall clock:
    // a stall of plugin-host itself (SIGSTOP, a slow machine) does not use it up.
    int64_t lastProgress_ = -1;
    int64_t lingerUsed_ = 0;
    int64_t startedAt_ = 0;  // for the uptime of the counters
    int64_t nextBacklogNote_ = 0;
    std::string statusState_;  // the service status last told, its count of records aside
    int64_t nextStatusAt_ = 0;
    int stopSignal_ = 0;  // SIGINT or SIGTERM that stopped the session, else 0
    bool stdoutGone_ = false;
    bool incomplete_ = false;  // something asked was not done: exit 1
    // The service manager: READY, STATUS, WATCHDOG, RELOADING and STOPPING (nothing
    // outside systemd).
    std::unique_ptr<Notifier> notify_ = Notifier::FromEnvironment();
};

#endif  // PLUGIN_HOST_SESSION_H
