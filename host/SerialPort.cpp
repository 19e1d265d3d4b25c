// termios devices: open and configure, send within a time-out, non-blocking receive.
#include "SerialPort.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "Blocks.h"

namespace {

// The line settings a termios port can be asked for, each on its own so that a refusal can
// be put down to one of them.
enum SettingPart { kPartSpeed, kPartDataBits, kPartParity, kPartStopBits, kPartFlow, kParts };
const unsigned kAllParts = (1u << kParts) - 1;

// raw with the parts of line in parts set, the others at 8N1, no flow, the current speed.
termios LineTermios(termios t, const LineSettings& line, speed_t speed, unsigned parts)
{
    auto has = [parts](SettingPart part) { return (parts & 1u << part) != 0; };
    cfmakeraw(&t);
    static const tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | (has(kPartDataBits) ? kSize[line.dataBits - 5] : CS8);
    if (has(kPartParity) && line.parity != Parity::None) t.c_cflag |= PARENB;
    if (has(kPartParity) && line.parity == Parity::Odd) t.c_cflag |= PARODD;
    if (has(kPartStopBits) && line.stopBits == 2) t.c_cflag |= CSTOPB;
    if (has(kPartFlow) && line.flow == Flow::RtsCts) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    if (has(kPartFlow) && line.flow == Flow::XonXoff) t.c_iflag |= IXON | IXOFF;
    // Reads never wait: the receive request is served from what has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (has(kPartSpeed)) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    return t;
}

// The settings of line that the device refuses when asked for each alone, as the options
// name them ("parity even"); empty when it takes each alone but not all together.
std::string RefusedSettings(int fd, const termios& original, const LineSettings& line,
                            speed_t speed)
{
    static const char* const kParity[] = {"none", "odd", "even"};
    static const char* const kFlow[] = {"none", "rtscts", "xonxoff"};
    const std::string names[kParts] = {"baud " + std::to_string(line.baud),
                                       "data bits " + std::to_string(line.dataBits),
                                       std::string("parity ") + kParity[(int)line.parity],
                                       "stop bits " + std::to_string(line.stopBits),
                                       std::string("flow ") + kFlow[(int)line.flow]};
    std::string refused;
    for (int part = 0; part < kParts; ++part) {
        termios alone = LineTermios(original, line, speed, 1u << part);
        if (tcsetattr(fd, TCSANOW, &alone) == 0) continue;
        refused += (refused.empty() ? "" : ", ") + names[part];
    }
    tcsetattr(fd, TCSANOW, &original);
    return refused;
}

bool Configure(int fd, const LineSettings& line, std::string* error)
{
    speed_t speed;
    if (!line.Supported(error) || !TermiosSpeed(line.baud, &speed)) return false;
    termios original;
    if (tcgetattr(fd, &original) != 0) {
        *error = strerror(errno);
        return false;
    }
    termios t = LineTermios(original, line, speed, kAllParts);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        // The system's reason alone ("Invalid argument") does not say which setting it was.
        std::string reason = strerror(errno);
        std::string refused = RefusedSettings(fd, original, line, speed);
        *error = "the device refused " + (refused.empty() ? "these line settings" : refused) +
                 " (" + reason + ")";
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
    case ELOOP:
    case ENAMETOOLONG:
    case EEXIST: return false;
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
    // A pseudo-terminal's master side is a terminal too, yet what is written to it goes to
    // whoever holds the slave side (for /dev/ptmx, a fresh pair that nobody holds).
    int ptyNumber = 0;
    if (ioctl(fd, TIOCGPTN, &ptyNumber) == 0) {
        *code = EINVAL;
        *error = "it is the master side of a pseudo-terminal, not a device (give a slave, "
                 "such as /dev/pts/N)";
        close(fd);
        return 0;
    }
    // As root TIOCEXCL alone does not stop a second open; the flock does, and it is what
    // other serial programs (picocom, minicom) look for.
    if (lock_ && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *code = errno;
        *error = errno == EWOULDBLOCK ? "it is locked by another program (--no-lock to share it)"
                                      : strerror(errno);
        // Two paths to one device (a link and its target) in this very process.
        std::string same = SameDevice(fd);
        if (*code == EWOULDBLOCK && !same.empty()) {
            *code = EEXIST;
            *error = "it is the same device as " + same + ", which plugin-host has open already";
        }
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
    port.outputKnown = !IsPseudoTerminal(fd);
    port.path = path;
    port.line = line;
    ports_.push_back(port);
    return port.handle;
}

std::string PortTable::SameDevice(int fd) const
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return std::string();
    for (const SerialPort& port : ports_) {
        struct stat other;
        if (fstat(port.fd, &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == st.st_rdev) {
            return port.path;
        }
    }
    return std::string();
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

bool IsPseudoTerminal(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
    // Lines of "name node major minors type", minors "first" or "first-last".
    std::ifstream drivers("/proc/tty/drivers");
    if (!drivers) return major >= 136 && major <= 143;
    std::string line;
    while (std::getline(drivers, line)) {
        std::istringstream words(line);
        std::string name, node, minors, type;
        unsigned driverMajor = 0;
        if (!(words >> name >> node >> driverMajor >> minors >> type)) continue;
        std::istringstream range(minors);
        unsigned first = 0;
        if (!(range >> first)) continue;
        unsigned last = first;
        char dash = 0;
        if (range >> dash && dash == '-') range >> last;
        if (driverMajor == major && minor >= first && minor <= last)
            return type.compare(0, 3, "pty") == 0;
    }
    return false;
}

// Measured on Linux 6.18 with a pty pair whose far end does not read: a write returns and
// tcdrain returns at once with TIOCOUTQ 0, because the bytes already wait in the far end's
// input; a tcflush(TCOFLUSH) of this end then discards every byte of them that the far
// end's line discipline has not taken in (all past its 4095 bytes, and all of them while
// the kernel has not moved them there yet, as on a busy machine). A close of this end
// discards nothing: the far end reads all after it, and after a reopen. So on a pty the
// output is not flushed and a close is not held; bytes the device took stay delivered.
FlushResult FlushPort(SerialPort& port, bool input, bool output)
{
    FlushResult result;
    // Reading out is the input flush itself: a tcflush after it would drop bytes uncounted.
    if (input) result.received = DiscardInput(port);
    if (!output) return result;
    result.queued = port.pending.size();
    port.pending.clear();
    if (!port.outputKnown) {
        result.outputKept = true;
        return result;
    }
    result.taken = UnsentInKernel(port);
    tcflush(port.fd, TCOFLUSH);
    return result;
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
