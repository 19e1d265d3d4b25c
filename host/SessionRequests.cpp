// The host requests the driver makes during a command: traces, status, value reports and
// the serial port, served on termios devices with plugin-host's own handles.
#include "Session.h"

#include <algorithm>
#include <cstring>

#include "Blocks.h"
#include "Console.h"
#include "Text.h"

int32_t Session::Serve(int32_t request, void* block, int32_t size)
{
    int32_t expected = SD_RequestBlockSize(request);
    if (expected < 0 || size != expected || block == nullptr) {
        if (!warnedSize_[request]) {
            Note("request " + std::to_string(request) + " of " + std::to_string(size) +
                 " bytes is not one plugin-host serves; ignored");
            warnedSize_[request] = true;
        }
        return -1;
    }
    uint8_t* b = (uint8_t*)block;
    switch (request) {
    case SD_REQ_TRACE: return ServeTrace(b);
    case SD_REQ_PERIODIC: {
        int32_t interval = (int32_t)Word(b + 4);
        if (interval > 0) interval_ = interval;
        if (Verbose(3)) Note("ticks every " + std::to_string(interval) + " ms");
        return 0;
    }
    case SD_REQ_PARAMS_APPLIED:
        if (Verbose(3)) Note("the driver applied the parameters");
        return 0;
    case SD_REQ_ONLINE_STATUS: return ServeStatus(b);
    case SD_REQ_VALUE_REPORT: return ServeReport(b);
    case SD_REQ_SET_VALUE_DONE:
        if (Verbose(3)) Note("value of point " + std::to_string((int32_t)Word(b + 4)) + " set");
        return 0;
    case SD_REQ_PORT_OPEN: return ServeOpen(b);
    case SD_REQ_PORT_FLUSH: return ServeFlush(b);
    case SD_REQ_PORT_TIMEOUT: return ServeTimeout(b);
    case SD_REQ_PORT_CLOSE: return ServeClose(b);
    case SD_REQ_PORT_SEND: return ServeSend(b);
    case SD_REQ_PORT_RECEIVE: return ServeReceive(b);
    default: return -1;
    }
}

int32_t Session::ServeTrace(const uint8_t* block)
{
    const char* source = (const char*)Address(block);
    const char* message = (const char*)Address(block + 4);
    if (net_.writing && message != nullptr && strcmp(message, "Can't transmit - no space") == 0) {
        net_.noSpace = true;
    }
    if (message != nullptr && strncmp(message, "Point table is full", 19) == 0) {
        pointRefused_ = true;
    }
    std::string line = Escape(source ? source : "(no source)") + ": " +
                       Escape(message ? message : "(no message)") + "\n";
    int64_t now = NowMs();
    if (line == lastTrace_ && now - lastTraceShown_ < 1000) {
        ++traceRepeats_;  // as syslog does: counted, and named with the next one shown
        return 0;
    }
    FlushTraceRepeats();
    WriteAll(2, line);
    lastTrace_ = line;
    lastTraceShown_ = now;
    return 0;
}

void Session::FlushTraceRepeats()
{
    if (traceRepeats_ == 0) return;
    WriteAll(2, "(last message repeated " + std::to_string(traceRepeats_) + " times)\n");
    traceRepeats_ = 0;
}

int32_t Session::ServeStatus(const uint8_t* block)
{
    FlushTraceRepeats();  // the repeats belong before the change they led to
    uint32_t target = Word(block + 4);
    const char* status = block[8] == 1 ? "online" : "offline";
    if (Verbose(1)) {
        Note(target == net_.handle ? std::string(status)
                                      : std::string(status) + " (status target " +
                                            std::to_string(target) + ")");
    }
    return 0;
}

// One line per record in the driver's order, so the texts joined are the stream.
int32_t Session::ServeReport(const uint8_t* block)
{
    int32_t count = (int32_t)Word(block + 8);
    const uint8_t* records = (const uint8_t*)Address(block + 12);
    if (records == nullptr || count <= 0) return 0;
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        PointValue record;
        memcpy(&record, records + (size_t)i * sizeof record, sizeof record);
        size_t length = strnlen((const char*)record.data, sizeof record.data);
        std::string text((const char*)record.data, length);
        if (IsLinePoint(record.pointId)) {
            long bytes = (long)(options_.hex ? length / 2 : length);
            net_.held = std::max(0L, net_.held - bytes);
            net_.bytesFromLine += (uint64_t)bytes;
        }
        if (options_.rawOut) {
            std::vector<uint8_t> bytes = DecodeHex(text);
            out.append(bytes.begin(), bytes.end());
        } else if (length > 0 || options_.showEmpty) {
            out += std::to_string(record.pointId) + " " + Escape(text) + "\n";
        }
    }
    WriteOut(out);
    return 0;
}

int32_t Session::ServeOpen(uint8_t* block)
{
    int32_t portId = (int32_t)Word(block + 4);
    auto found = portPaths_.find(portId);
    if (found == portPaths_.end()) {
        Note("the driver asked for port id " + std::to_string(portId) + ", which is not known");
        return -1;
    }
    LineConfig line = LineConfigOfOpenBlock(block);
    std::string error;
    int code = 0;
    uint32_t handle = ports_.Open(found->second, line, &error, &code);
    if (handle == 0 && !net_.everOpened && !OpenErrorMayClear(code)) {
        // At the start, a device that can never open is a usage error, not a retry loop.
        Note("cannot open " + found->second + ": " + error);
        usageError_ = true;
        stopNow_ = true;
        return -1;
    }
    if (handle == 0) {
        // Once per change of the result: the driver retries at every tick.
        if (!net_.openTried || error != net_.lastOpenError) {
            Note("cannot open " + found->second + ": " + error);
        }
        net_.openTried = true;
        net_.lastOpenError = error;
        return -1;
    }
    net_.openTried = true;
    net_.everOpened = true;
    net_.lastOpenError.clear();
    net_.lastReadError.clear();
    PutWord(block, handle);
    net_.openHandle = handle;
    net_.lostPath.clear();
    if (Verbose(1)) {
        Note("opened " + found->second + " (" +
             DescribeLine(line.baud, line.dataBits, line.parity, line.stopBits, line.flow) +
             ")");
    }
    if (Verbose(3)) {
        Note("port options: packet mode " + std::to_string(line.packetMode) +
             ", packet size " + std::to_string(line.packetSize) + ", framing characters " +
             std::to_string(line.startChar) + " and " + std::to_string(line.endChar) +
             " (not applied)");
    }
    return 0;
}

int32_t Session::ServeClose(const uint8_t* block)
{
    uint32_t handle = Word(block);
    SerialPort* port = ports_.Find(handle);
    if (port == nullptr) return -1;  // handle 0 or stale: nothing to close
    std::string path = port->path;
    if (handle == net_.lostHandle) {
        // A lost device takes nothing: what it still holds waits for the reopen.
        net_.carried.insert(net_.carried.end(), port->pending.begin(), port->pending.end());
        port->pending.clear();
        net_.lostHandle = 0;
    }
    size_t left = ports_.Close(handle);
    if (handle == net_.openHandle) net_.openHandle = 0;
    Settle(left, false);
    if (left > 0) Note("closed " + path + " with " + Plural(left, "byte") + " not taken");
    else if (Verbose(1)) Note("closed " + path);
    return 0;
}

int32_t Session::ServeSend(const uint8_t* block)
{
    uint32_t handle = Word(block);
    const uint8_t* data = (const uint8_t*)Address(block + 4);
    int32_t length = (int32_t)Word(block + 8);
    // The driver empties its transmit ring after every send, whatever the answer.
    net_.ringUsed = 0;
    SerialPort* port = ports_.Find(handle);
    if (data == nullptr || length <= 0) return -1;
    if (port == nullptr) {
        // The driver counts these as sent and has let them go: say so.
        Note(Plural((uint64_t)length, "byte") + " sent to port handle " +
             std::to_string(handle) + ", which is not open, are lost");
        Settle((uint64_t)length, false);
        return -1;
    }
    if (handle == net_.lostHandle) {
        // The driver's last send before it closes the lost port: kept for the reopen.
        net_.carried.insert(net_.carried.end(), data,
                            data + std::min<int32_t>(length, kReceiveCapacity));
        return 0;
    }
    if (handle == net_.openHandle) MoveCarried(*port);
    size_t taken = SendToDevice(*port, data, (size_t)std::min<int32_t>(length, kReceiveCapacity));
    Settle(taken, true);
    if (taken > 0) lastSendProgress_ = NowMs();
    return 0;
}

// Delivers at most what the driver's receive ring has room for; the rest stays in the
// device until the next tick.
int32_t Session::ServeReceive(uint8_t* block)
{
    uint32_t handle = Word(block);
    uint8_t* buffer = (uint8_t*)Address(block + 4);
    int32_t capacity = (int32_t)Word(block + 8);
    PutWord(block + 12, 0);
    SerialPort* port = ports_.Find(handle);
    if (port == nullptr || buffer == nullptr || capacity <= 0) return -1;
    long room = std::min<long>({capacity, kReceiveCapacity, kRingCapacity - net_.held});
    if (port->line.packetMode && port->line.packetSize > 0) {
        room = std::min<long>(room, port->line.packetSize);
    }
    if (room <= 0) return 0;
    long n = ReceiveFromDevice(*port, buffer, (size_t)room);
    if (n < 0) {
        std::string error = strerror((int)-n);
        if (error != net_.lastReadError) Note("cannot read " + port->path + ": " + error);
        net_.lastReadError = error;
        return 0;
    }
    net_.lastReadError.clear();
    if (!options_.hex) {
        // A zero byte would end the plain text of its record and take the rest with it.
        long kept = 0;
        for (long i = 0; i < n; ++i) {
            if (buffer[i] != 0) buffer[kept++] = buffer[i];
        }
        net_.zerosReceived += (uint64_t)(n - kept);
        n = kept;
    }
    PutWord(block + 12, (uint32_t)n);
    net_.held += n;
    net_.receivedThisTick += n;
    return 0;
}

int32_t Session::ServeTimeout(const uint8_t* block)
{
    SerialPort* port = ports_.Find(Word(block));
    if (port == nullptr) return -1;
    int32_t timeout = (int32_t)Word(block + 4);
    port->timeoutMs = std::max(timeout, 0);
    return 0;
}

// Counts what the flush discards before it goes: received input read out (FIONREAD
// undercounts on a pseudo-terminal), and unsent output, the kernel's and plugin-host's.
int32_t Session::ServeFlush(const uint8_t* block)
{
    SerialPort* port = ports_.Find(Word(block));
    if (port == nullptr) return -1;
    bool input = block[4] != 0, output = block[5] != 0;
    if (input) {
        uint64_t dropped = DiscardInput(*port);
        net_.lostIn += dropped;
        if (dropped > 0) {
            Note("flush of " + port->path + ": " + Plural(dropped, "received byte") +
                 " discarded unread");
        }
    }
    if (output) {
        uint64_t kernel = UnsentInKernel(*port);
        uint64_t queued = port->pending.size();
        port->pending.clear();
        LoseKernelOutput(kernel);
        Settle(queued, false);
        if (kernel + queued > 0) {
            Note("flush of " + port->path + ": " + Plural(kernel + queued, "byte") +
                 " not sent discarded");
        }
    }
    FlushDevice(*port, false, output);
    return 0;
}
