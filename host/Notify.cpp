/*
 * Sends service states as datagrams to a Unix socket. The constructor checks the name and opens
 * the socket; if either fails, fd_ stays -1, which turns the sending calls into no-ops. Watchdog
 * has no timer of its own, so it has to be called again within the time it returns.
 */
#include "Notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// A decimal number of the whole string, else false.
bool ParseUnsigned(const char* text, uint64_t* value)
{
    // strtoull would also take leading blanks and a sign, turning "-1" into a huge number, so the
    // first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = parsed;
    return true;
}

}  // namespace

Notifier::Notifier(const std::string& socketPath, uint64_t watchdogUsec, pid_t watchdogPid)
{
    // sun_path holds 108 bytes; a longer name can never be reached.
    if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        if (!socketPath.empty()) lastError_ = "NOTIFY_SOCKET is too long";
        return;
    }
    if (socketPath[0] != '/' && socketPath[0] != '@') {
        lastError_ = "NOTIFY_SOCKET is neither a path nor an abstract name";
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        lastError_ = std::string("socket: ") + strerror(errno);
        return;
    }
    path_ = socketPath;
    if (watchdogUsec > 0 && (watchdogPid == 0 || watchdogPid == getpid())) {
        // Microseconds divided by 2000 are half the span in ms: 30000000 gives 15000. Under 2000
        // the result is 0, which would mean no watchdog, hence the floor of 1.
        intervalMs_ = (int64_t)(watchdogUsec / 2000);
        if (intervalMs_ < 1) intervalMs_ = 1;
    }
}

Notifier::~Notifier()
{
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<Notifier> Notifier::FromEnvironment()
{
    const char* path = getenv("NOTIFY_SOCKET");
    uint64_t usec = 0;
    uint64_t pid = 0;
    if (!ParseUnsigned(getenv("WATCHDOG_USEC"), &usec)) usec = 0;
    if (getenv("WATCHDOG_PID") != nullptr && !ParseUnsigned(getenv("WATCHDOG_PID"), &pid)) {
        usec = 0;  // a PID that names nobody: the watchdog is not ours
    }
    return std::make_unique<Notifier>(path != nullptr ? path : "", usec, (pid_t)pid);
}

bool Notifier::Send(const std::string& message, std::string* error)
{
    if (fd_ < 0) return false;
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // This fits with a zero to spare, because the constructor refused names as long as sun_path.
    memcpy(address.sun_path, path_.data(), path_.size());
    socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + path_.size());
    if (path_[0] == '@') {
        address.sun_path[0] = '\0';  // abstract: no terminating zero is part of the name
    } else {
        // Counts the terminating zero that memset left after a path name.
        length += 1;
    }
    ssize_t sent = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&address), length);
    if (sent == (ssize_t)message.size()) return true;
    lastError_ = "notify " + path_ + ": " + (sent < 0 ? strerror(errno) : "short send");
    if (error != nullptr) *error = lastError_;
    return false;
}

void Notifier::Status(const std::string& text)
{
    if (fd_ < 0 || text == status_) return;
    // The text is remembered only once sent, so a failed one is tried again at the next call.
    if (Send("STATUS=" + text)) status_ = text;
}

int64_t Notifier::Watchdog(int64_t now)
{
    if (fd_ < 0 || intervalMs_ == 0) return INT64_MAX;
    if (now >= nextPing_) {
        Send("WATCHDOG=1");
        nextPing_ = now + intervalMs_;
    }
    return nextPing_ - now;
}
