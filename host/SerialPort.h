// Serial ports on termios devices, named by plugin-host's own handles.
#ifndef PLUGIN_HOST_SERIAL_PORT_H
#define PLUGIN_HOST_SERIAL_PORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LineSettings.h"

// What an open request asks for, decoded from its block.
struct LineConfig {
    LineSettings settings;
    bool packetMode = false;
    uint16_t packetSize = 0;  // in packet mode, the most one receive delivers
    uint8_t startChar = 0;    // the framing characters the driver chose
    uint8_t endChar = 0;
};

// Decodes a 60-byte open block: line settings at offset 8, option bytes at 40 to 59.
LineConfig LineConfigOfOpenBlock(const uint8_t* block);

struct SerialPort {
    uint32_t handle = 0;
    int fd = -1;
    std::string path;
    LineConfig line;
    int timeoutMs = 10;            // the longest the close waits for the device
    std::vector<uint8_t> pending;  // bytes the device has not taken yet, oldest first
    uint64_t bytesOut = 0;         // taken by the device
    uint64_t bytesIn = 0;          // read from the device
    int error = 0;                 // errno of a failed write or read: the device is gone
    // Whether the device can say what output it holds unsent (TIOCOUTQ): not so on a
    // pseudo-terminal, whose output already waits in the far end's input.
    bool outputKnown = true;
};

// Open ports by handle. Handles count from 1 and are never reused, so a handle that was
// closed stays stale for good.
class PortTable {
public:
    ~PortTable();
    // Opens, locks and configures path; returns the new handle, or 0 with the reason in
    // *error and, when code is given, the errno behind it in *code.
    uint32_t Open(const std::string& path, const LineConfig& line, std::string* error,
                  int* code = nullptr);
    // Whether Open takes an exclusive lock (flock and TIOCEXCL), as other serial programs
    // check; on by default.
    void SetLocking(bool lock) { lock_ = lock; }
    SerialPort* Find(uint32_t handle);  // nullptr for 0 or a stale handle
    // Gives pending bytes up to timeoutMs more, then closes; returns the bytes left unsent.
    size_t Close(uint32_t handle);
    std::vector<SerialPort>& ports() { return ports_; }
    const std::vector<SerialPort>& ports() const { return ports_; }
    size_t PendingBytes() const;

private:
    std::string SameDevice(int fd) const;  // the path of an open port on fd's device, or ""
    std::vector<SerialPort> ports_;
    uint32_t nextHandle_ = 1;
    bool lock_ = true;
};

// Whether an open that failed with code can clear by itself (a missing device may
// appear) or never will (not a terminal, a pseudo-terminal master, no permission, a path
// too long, settings it refuses, locked, the same device as a port open already).
bool OpenErrorMayClear(int code);

// Queues count bytes behind the pending ones and writes as much as the device takes
// within port.timeoutMs (waitMs when given); returns the bytes the device took now.
size_t SendToDevice(SerialPort& port, const uint8_t* bytes, size_t count, int waitMs = -1);
// Reads what is there, up to max bytes, without waiting; 0 when nothing is there. A read
// error other than "nothing yet" is returned as -errno.
long ReceiveFromDevice(SerialPort& port, uint8_t* buffer, size_t max);
// Whether the device has gone: a write or read failed, or poll reports a hang-up or an
// error (a pseudo-terminal whose far end closed reads 0 and sets POLLHUP).
bool PortLost(const SerialPort& port);
// Reads out and drops what the device holds received, at most 16 KiB; returns the count.
// It is the input flush itself: a tcflush after it would drop bytes uncounted.
uint64_t DiscardInput(SerialPort& port);
// Bytes written to the device that it has not sent yet (TIOCOUTQ), 0 if it cannot say.
uint64_t UnsentInKernel(const SerialPort& port);
// Whether fd is a pseudo-terminal, by its driver in /proc/tty/drivers (by the Unix98
// pty majors when that cannot be read).
bool IsPseudoTerminal(int fd);

// What serving a flush took away, by where the bytes were.
struct FlushResult {
    uint64_t received = 0;    // received and not read: read out, so the count is exact
    uint64_t queued = 0;      // plugin-host's own queue, never taken by the device
    uint64_t taken = 0;       // taken by the device and not sent yet (TIOCOUTQ)
    bool outputKept = false;  // the device's output was left alone: it cannot say what it holds
};
// Serves the driver's flush: input discards what was received and not read, output what
// was not sent, where the device can tell how much that is.
FlushResult FlushPort(SerialPort& port, bool input, bool output);

#endif  // PLUGIN_HOST_SERIAL_PORT_H
