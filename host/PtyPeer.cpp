/*
 * Makes raw pseudo-terminal pairs and moves bytes between descriptors through a bounded buffer.
 * The caller polls for the events that the two Pump functions ask for, then calls RunPump.
 */
#include "PtyPeer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

bool MakePtyPair(PtyPair* pair, std::string* error)
{
    termios raw;
    memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    int master = -1, slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        *error = std::string("cannot make a pseudo-terminal pair: ") + strerror(errno);
        return false;
    }
    // RunPump relies on this: its write loop ends when the master takes no more, where a blocking
    // one would stall the caller.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    pair->master = master;
    pair->slave = slave;
    pair->path = name;
    return true;
}

void ClosePtyPair(PtyPair* pair)
{
    if (pair->master >= 0) close(pair->master);
    if (pair->slave >= 0) close(pair->slave);
    // Makes a second close harmless; the numbers may by then belong to other files.
    pair->master = pair->slave = -1;
}

short PumpReadEvents(const Pump& pump)
{
    // Asking for POLLIN while full would make poll return at once, again and again, for bytes that
    // RunPump won't read.
    return pump.buffer.size() < Pump::kPumpBuffer ? POLLIN : 0;
}

short PumpWriteEvents(const Pump& pump)
{
    return pump.buffer.empty() ? 0 : POLLOUT;
}

void RunPump(Pump& pump)
{
    if (pump.buffer.size() < Pump::kPumpBuffer) {
        uint8_t chunk[Pump::kPumpBuffer];
        // Reads no more than the free space: with 4000 bytes held, at most 96.
        ssize_t n = read(pump.from, chunk, Pump::kPumpBuffer - pump.buffer.size());
        if (n > 0) pump.buffer.insert(pump.buffer.end(), chunk, chunk + n);
    }
    while (!pump.buffer.empty()) {
        ssize_t n = write(pump.to, pump.buffer.data(), pump.buffer.size());
        if (n <= 0) break;
        // After a short write the rest stays in front, so the order holds and the next call
        // resumes there.
        pump.buffer.erase(pump.buffer.begin(), pump.buffer.begin() + n);
        pump.moved += (uint64_t)n;
    }
}
