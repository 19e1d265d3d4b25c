// termios devices: open and configure, send within a time-out, non-blocking receive.
#include "SerialPort.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "Blocks.h"

namespace {

bool Configure(int fd, const LineSettings& line, std::string* error)
{
    speed_t speed;
    if (!line.Supported(error) || !TermiosSpeed(line.baud, &speed)) return false;
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        *error = strerror(errno);
        return false;
    }
    cfmakeraw(&t);
    static const tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | kSize[line.dataBits - 5];
    if (line.parity != Parity::None) t.c_cflag |= PARENB;
    if (line.parity == Parity::Odd) t.c_cflag |= PARODD;
    if (line.stopBits == 2) t.c_cflag |= CSTOPB;
    if (line.flow == Flow::RtsCts) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    if (line.flow == Flow::XonXoff) t.c_iflag |= IXON | IXOFF;
    // Reads never wait: the receive request is served from what has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        *error = strerror(errno);
        return false;
    }
    return true;
}

// Writes pending bytes until they are gone or the deadline passes; partial writes and
// EAGAIN just wait for the device to take more.
size_t WritePending(SerialPort& port, int waitMs)
{
    size_t taken = 0;
    size_t done = 0;
    int64_t deadline = NowMs() + (waitMs > 0 ? waitMs : 0);
    while (done < port.pending.size()) {
        ssize_t n = write(port.fd, port.pending.data() + done, port.pending.size() - done);
        if (n > 0) {
            done += (size_t)n;
            taken += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            port.error = errno;
            break;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p = {port.fd, POLLOUT, 0};
        if (poll(&p, 1, (int)left) < 0 && errno != EINTR) break;
    }
    port.pending.erase(port.pending.begin(), port.pending.begin() + (long)done);
    port.bytesOut += taken;
    return taken;
}

}  // namespace

LineConfig LineConfigOfOpenBlock(const uint8_t* block)
{
    // The open block is the port id's word after the handle, then PortSettings from its
    // fifth byte on: a PortSettings offset is found at that offset + 4 in the block.
    constexpr size_t shift = offsetof(PortOpenBlock, portId) - offsetof(PortSettings, portId);
    static_assert(sizeof(PortSettings::lineSettings) == kLineSettingsWords * 4, "line words");
    uint32_t words[kLineSettingsWords];
    memcpy(words, block + shift + offsetof(PortSettings, lineSettings), sizeof words);
    LineConfig line;
    line.settings = LineSettings::FromWords(words);
    line.packetMode = block[shift + SD_OPT_PACKET_MODE] == 1;
    line.packetSize = (uint16_t)(block[shift + SD_OPT_PACKET_SIZE] |
                                 block[shift + SD_OPT_PACKET_SIZE + 1] << 8);
    line.startChar = block[shift + SD_OPT_START_CHAR];
    line.endChar = block[shift + SD_OPT_END_CHAR];
    return line;
}

PortTable::~PortTable()
{
    for (SerialPort& port : ports_) close(port.fd);
}

bool OpenErrorMayClear(int code)
{
    switch (code) {
    case ENOTTY:
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENXIO:
    case EINVAL:
    case EWOULDBLOCK:
    case ENOTDIR:
    case ELOOP: return false;
    default: return true;
    }
}

uint32_t PortTable::Open(const std::string& path, const LineConfig& line, std::string* error,
                         int* code)
{
    int unused = 0;
    if (code == nullptr) code = &unused;
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *code = errno;
        *error = strerror(errno);
        return 0;
    }
    if (!isatty(fd)) {
        *code = ENOTTY;
        *error = "not a terminal device";
        close(fd);
        return 0;
    }
    // As root TIOCEXCL alone does not stop a second open; the flock does, and it is what
    // other serial programs (picocom, minicom) look for.
    if (lock_ && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *code = errno;
        *error = errno == EWOULDBLOCK ? "it is locked by another program (--no-lock to share it)"
                                      : strerror(errno);
        close(fd);
        return 0;
    }
    if (lock_) ioctl(fd, TIOCEXCL);
    errno = 0;
    if (!Configure(fd, line.settings, error)) {
        *code = errno != 0 ? errno : EINVAL;
        close(fd);
        return 0;
    }
    SerialPort port;
    port.handle = nextHandle_++;
    port.fd = fd;
    port.path = path;
    port.line = line;
    ports_.push_back(port);
    return port.handle;
}

SerialPort* PortTable::Find(uint32_t handle)
{
    if (handle == 0) return nullptr;
    for (SerialPort& port : ports_) {
        if (port.handle == handle) return &port;
    }
    return nullptr;
}

size_t PortTable::Close(uint32_t handle)
{
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i].handle != handle) continue;
        SerialPort& port = ports_[i];
        if (!port.pending.empty()) WritePending(port, port.timeoutMs);
        size_t left = port.pending.size();
        close(port.fd);
        ports_.erase(ports_.begin() + (long)i);
        return left;
    }
    return 0;
}

size_t PortTable::PendingBytes() const
{
    size_t total = 0;
    for (const SerialPort& port : ports_) total += port.pending.size();
    return total;
}

size_t SendToDevice(SerialPort& port, const uint8_t* bytes, size_t count, int waitMs)
{
    port.pending.insert(port.pending.end(), bytes, bytes + count);
    return WritePending(port, waitMs < 0 ? port.timeoutMs : waitMs);
}

long ReceiveFromDevice(SerialPort& port, uint8_t* buffer, size_t max)
{
    if (max == 0) return 0;
    for (;;) {
        ssize_t n = read(port.fd, buffer, max);
        if (n >= 0) {
            port.bytesIn += (uint64_t)n;
            return (long)n;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        port.error = errno;
        return -(long)errno;
    }
}

void FlushDevice(SerialPort& port, bool input, bool output)
{
    if (input && output) tcflush(port.fd, TCIOFLUSH);
    else if (input) tcflush(port.fd, TCIFLUSH);
    else if (output) tcflush(port.fd, TCOFLUSH);
    if (output) port.pending.clear();
}

bool PortLost(const SerialPort& port)
{
    if (port.error != 0) return true;
    pollfd p = {port.fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

uint64_t DiscardInput(SerialPort& port)
{
    // Bounded: a peer that keeps sending would otherwise be read out for as long as it
    // sends. The kernel holds less than this on the ports seen (about 11 KiB on a pty).
    const uint64_t kMost = 16384;
    uint64_t total = 0;
    uint8_t buffer[4096];
    while (total < kMost) {
        ssize_t n = read(port.fd, buffer, sizeof buffer);
        if (n > 0) {
            total += (uint64_t)n;
            if ((size_t)n == sizeof buffer) continue;
            break;  // a short read: what was there is out
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    port.bytesIn += total;
    return total;
}

uint64_t UnsentInKernel(const SerialPort& port)
{
    int queued = 0;
    if (ioctl(port.fd, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return (uint64_t)queued;
}

size_t DrainOutput(SerialPort& port, int waitMs, bool* drained)
{
    size_t taken = 0;
    int64_t deadline = NowMs() + waitMs;
    for (;;) {
        if (!port.pending.empty()) taken += WritePending(port, 10);
        *drained = port.pending.empty() && UnsentInKernel(port) == 0;
        if (*drained || NowMs() >= deadline) return taken;
        poll(nullptr, 0, 5);
    }
}
