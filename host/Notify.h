// The service manager's notify protocol, spoken directly (one datagram per state, no
// libsystemd): READY=1, STATUS=, WATCHDOG=1, STOPPING=1, RELOADING=1. Without
// NOTIFY_SOCKET in the environment every call does nothing.
#ifndef PLUGIN_HOST_NOTIFY_H
#define PLUGIN_HOST_NOTIFY_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class Notifier {
public:
    // Off: no socket, no watchdog.
    Notifier() = default;
    // socketPath "" is off; a leading '@' names an abstract socket. watchdogUsec 0 is no
    // watchdog; watchdogPid 0 means any process, else only that one pings it.
    Notifier(const std::string& socketPath, uint64_t watchdogUsec, pid_t watchdogPid);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, as the manager sets them.
    static std::unique_ptr<Notifier> FromEnvironment();

    bool active() const { return fd_ >= 0; }
    // Half of WATCHDOG_USEC in ms (at least 1), 0 when there is no watchdog for us.
    int64_t watchdogIntervalMs() const { return intervalMs_; }

    void Ready() { Send("READY=1"); }
    void Stopping() { Send("STOPPING=1"); }
    void Reloading() { Send("RELOADING=1"); }
    // Sent only when text differs from the last one sent.
    void Status(const std::string& text);
    // WATCHDOG=1 when one is due at now (ms, monotonic); returns the ms until the next.
    int64_t Watchdog(int64_t now);

    // One datagram, never blocking; false with the reason in *error when it was not sent.
    bool Send(const std::string& message, std::string* error = nullptr);
    const std::string& lastError() const { return lastError_; }

private:
    int fd_ = -1;
    std::string path_;
    int64_t intervalMs_ = 0;
    int64_t nextPing_ = 0;
    std::string status_;
    std::string lastError_;
};

#endif  // PLUGIN_HOST_NOTIFY_H
