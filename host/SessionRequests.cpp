// The host requests the driver makes during a command: traces, status, value reports and
// the serial port, served on termios devices with plugin-host's own handles.
#include "Session.h"

#include <algorithm>
#include <cstring>

#include "Blocks.h"
#include "Console.h"
#include "Json.h"
#include "Text.h"

// Entry for what the driver asks of the host. The request number and block size are checked first,
// so the handlers can read their block by offset; the answer is a return code, plus fields written
// back into the block for an open or a receive. Handlers work on active_, the network being
// served, and cope with it being null. Bytes on the serial side are tracked across calls: a
// receive raises held and a value report lowers it, while sends, closes and flushes settle output
// in the ledger. Output left by a lost port moves to carried and goes out with a later send on the
// reopened one.
int32_t Session::Serve(int32_t request, void* block, int32_t size)
{
    int32_t expected = SD_RequestBlockSize(request);
    if (expected < 0 || size != expected || block == nullptr) {
        // Keyed by the request number alone: a second wrong size of the same request stays silent,
        // though it is still answered with -1.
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
        int32_t interval = (int32_t)Word(b + offsetof(PeriodicBlock, intervalMs));
        if (active_ == nullptr) return 0;
        // Zero or a negative interval leaves the network's current one in force.
        if (interval > 0) active_->interval = interval;
        if (Verbose(3)) NoteFor(*active_, "ticks every " + std::to_string(interval) + " ms");
        return 0;
    }
    case SD_REQ_PARAMS_APPLIED:
        if (Verbose(3)) Note("the driver applied the parameters");
        return 0;
    case SD_REQ_ONLINE_STATUS: return ServeStatus(b);
    case SD_REQ_VALUE_REPORT: return ServeReport(b);
    case SD_REQ_SET_VALUE_DONE:
        if (Verbose(3))
            Note("value of point " +
                 std::to_string((int32_t)Word(b + offsetof(SetValueDoneBlock, pointId))) + " set");
        return 0;
    case SD_REQ_PORT_OPEN: return ServeOpen(b);
    case SD_REQ_PORT_FLUSH: return ServeFlush(b);
    case SD_REQ_PORT_TIMEOUT: return ServeTimeout(b);
    case SD_REQ_PORT_CLOSE: return ServeClose(b);
    case SD_REQ_PORT_SEND: return ServeSend(b);
    case SD_REQ_PORT_RECEIVE: return ServeReceive(b);
    // A request whose block size is known but which has no case above ends here, refused without a
    // note.
    default: return -1;
    }
}

// Both pointers in the record may be null. The two known driver messages are recognised before
// repeats are suppressed, so a trace that is not printed still sets its flag.
int32_t Session::ServeTrace(const uint8_t* block)
{
    const char* source = (const char*)Address(block + offsetof(TraceRecord, sourceFile));
    const char* message = (const char*)Address(block + offsetof(TraceRecord, message));
    // Matched as a whole string, and only while this network is writing; the same text at another
    // time sets nothing.
    if (active_ != nullptr && active_->writing && message != nullptr &&
        strcmp(message, SD_TRACE_NO_SPACE) == 0) {
        active_->noSpace = true;
    }
    // Only the beginning is compared, so whatever the driver appends to this message does not
    // matter.
    if (message != nullptr &&
        strncmp(message, SD_TRACE_POINT_TABLE_FULL, strlen(SD_TRACE_POINT_TABLE_FULL)) == 0) {
        pointRefused_ = true;
    }
    // The network's name is part of the compared line, so with several networks the same message
    // from two of them is not taken for a repeat.
    std::string line = (several_ && active_ != nullptr ? active_->name + ": " : std::string()) +
                       Escape(source ? source : "(no source)") + ": " +
                       Escape(message ? message : "(no message)") + "\n";
    int64_t now = NowMs();
    // The time is that of the last line shown, and counted repeats do not move it, so a steady
    // trace reappears about once a second. The same line at 0, 300, 600 and 1100 ms is shown,
    // counted, counted, then shown again after "(last message repeated 2 times)".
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

// Must run before other output that should follow the repeats in order; with none counted it
// writes nothing.
void Session::FlushTraceRepeats()
{
    if (traceRepeats_ == 0) return;
    WriteAll(2, "(last message repeated " + std::to_string(traceRepeats_) + " times)\n");
    traceRepeats_ = 0;
}

int32_t Session::ServeStatus(const uint8_t* block)
{
    FlushTraceRepeats();  // the repeats belong before the change they led to
    uint32_t target = Word(block + offsetof(OnlineStatusBlock, targetHandle));
    // Only the value 1 means online; any other status byte is reported as offline.
    bool online = block[offsetof(OnlineStatusBlock, status)] == 1;
    const char* status = online ? "online" : "offline";
    NetworkStream* n = active_;
    // A target that is not the active network's handle changes no state and is not published; at
    // log level 1 it is merely noted.
    if (n == nullptr || target != n->handle) {
        if (Verbose(1))
            Note(std::string(status) + " (status target " + std::to_string(target) + ")");
        return 0;
    }
    n->online = online;
    if (Verbose(1)) NoteFor(*n, status);
    if (form_ == OutputForm::Json) WriteOut(JsonStatus(WallClockMs(), n->name, online) + "\n");
    if (mqtt_.started()) mqtt_.PublishStatus(n->name, online);
    return 0;
}

// One output per record in the driver's order, so the texts joined are the stream; each
// non-empty record is published too.
int32_t Session::ServeReport(const uint8_t* block)
{
    int32_t count = (int32_t)Word(block + offsetof(ValueReportBlock, count));
    const uint8_t* records = (const uint8_t*)Address(block + offsetof(ValueReportBlock, records));
    NetworkStream* n = active_;
    if (records == nullptr || count <= 0 || n == nullptr) return 0;
    const bool hex = n->options.hex;
    int64_t wallClock = form_ == OutputForm::Json ? WallClockMs() : 0;
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        PointValue record;
        // Copied out rather than cast, because the address comes from the driver and need not be
        // aligned for a PointValue.
        memcpy(&record, records + (size_t)i * sizeof record, sizeof record);
        // The text ends at the first zero byte, or fills the whole field when there is none.
        size_t length = strnlen((const char*)record.data, sizeof record.data);
        std::string text((const char*)record.data, length);
        if (IsLinePoint(*n, record.pointId)) {
            // Hex text has two characters per byte: "4142" is 4 characters but gives back 2 bytes.
            // What is subtracted from held becomes room for the next ServeReceive, so a wrong
            // count here would throttle or overfill the driver's ring.
            long bytes = (long)(hex ? length / 2 : length);
            n->held = std::max(0L, n->held - bytes);
            n->bytesFromLine += (uint64_t)bytes;
        }
        out += FormatRecord(form_, n->name, record.pointId, text, hex, options_.showEmpty,
                            wallClock);
        if (mqtt_.started() && length > 0 &&
            !mqtt_.PublishRecord(n->name, record.pointId, RecordBytes(text, hex))) {
            uint64_t dropped = mqtt_.outbox().dropped();
            // A full queue would otherwise give a note per record: this one speaks at the first
            // loss and then at 1000, 2000 and so on.
            if (dropped == 1 || dropped % 1000 == 0) {
                Note("MQTT: the queue of " + Plural((uint64_t)options_.mqtt.queueLimit, "record") +
                     " is full; " + Plural(dropped, "record") + " did not fit so far");
            }
        }
    }
    WriteOut(out);
    return 0;
}

// Answers 0 with the new handle in the block, or -1 with the block left as it was. A failed open
// either ends the session or is left for the driver to retry, depending on the network's history
// and on the error code.
int32_t Session::ServeOpen(uint8_t* block)
{
    int32_t portId = (int32_t)Word(block + offsetof(PortOpenBlock, portId));
    auto found = portPaths_.find(portId);
    if (found == portPaths_.end()) {
        Note("the driver asked for port id " + std::to_string(portId) + ", which is not known");
        return -1;
    }
    if (active_ == nullptr) return -1;
    NetworkStream& net = *active_;
    LineConfig line = LineConfigOfOpenBlock(block);
    std::string error;
    int code = 0;
    uint32_t handle = ports_.Open(found->second, line, &error, &code);
    // A network that a reload added is not the start's: it retries, the others go on.
    if (handle == 0 && !net.everOpened && !net.fromReload && !OpenErrorMayClear(code)) {
        // At the start, a device that can never open is a usage error, not a retry loop.
        NoteFor(net, "cannot open " + found->second + ": " + error);
        usageError_ = true;
        // Only requests the stop; the driver still gets its -1 and finishes the command it is in.
        stopNow_ = true;
        return -1;
    }
    if (handle == 0) {
        // Once per change of the result: the driver retries at every tick.
        if (!net.openTried || error != net.lastOpenError) {
            NoteFor(net, "cannot open " + found->second + ": " + error);
        }
        net.openTried = true;
        net.lastOpenError = error;
        return -1;
    }
    net.openTried = true;
    net.everOpened = true;
    net.lastOpenError.clear();
    // A read error on the reopened device is news again, even with the same text as before.
    net.lastReadError.clear();
    PutWord(block + offsetof(PortOpenBlock, portHandle), handle);
    net.openHandle = handle;
    net.lostPath.clear();
    if (Verbose(1)) {
        NoteFor(net, "opened " + found->second + " (" + line.settings.Describe() + ")");
    }
    if (Verbose(3)) {
        NoteFor(net, "port options: packet mode " + std::to_string(line.packetMode) +
                         ", packet size " + std::to_string(line.packetSize) +
                         ", framing characters " + std::to_string(line.startChar) + " and " +
                         std::to_string(line.endChar) + " (not applied)");
    }
    return 0;
}

// Needs an active network and a handle that is still open. Bytes the port never took are either
// carried over, if the device was lost, or settled as not delivered.
int32_t Session::ServeClose(const uint8_t* block)
{
    if (active_ == nullptr) return -1;
    NetworkStream& net = *active_;
    uint32_t handle = Word(block + offsetof(CloseBlock, portHandle));
    SerialPort* port = ports_.Find(handle);
    if (port == nullptr) return -1;  // handle 0 or stale: nothing to close
    // Copied now, since the notes below need it after the port has been closed.
    std::string path = port->path;
    if (handle == net.lostHandle) {
        // A lost device takes nothing: what it still holds waits for the reopen.
        net.carried.insert(net.carried.end(), port->pending.begin(), port->pending.end());
        // Emptied before the close, so that bytes now in carried are not also left in the port
        // being closed.
        port->pending.clear();
        net.lostHandle = 0;
    }
    size_t left = ports_.Close(handle);
    // A stale port may be closed while a newer one is open; only closing the current one clears
    // openHandle.
    if (handle == net.openHandle) net.openHandle = 0;
    net.ledger.Settle(left, false);
    if (left > 0) NoteFor(net, "closed " + path + " with " + Plural(left, "byte") + " not taken");
    else if (Verbose(1)) NoteFor(net, "closed " + path);
    return 0;
}

// Answers 0 even when the device took only part of the data or none; what it did take shows in the
// ledger, not in the return value.
int32_t Session::ServeSend(const uint8_t* block)
{
    if (active_ == nullptr) return -1;
    NetworkStream& net = *active_;
    uint32_t handle = Word(block + offsetof(SendBlock, portHandle));
    const uint8_t* data = (const uint8_t*)Address(block + offsetof(SendBlock, data));
    int32_t length = (int32_t)Word(block + offsetof(SendBlock, length));
    // The driver empties its transmit ring after every send, whatever the answer.
    net.ringUsed = 0;
    SerialPort* port = ports_.Find(handle);
    if (data == nullptr || length <= 0) return -1;
    if (port == nullptr) {
        // The driver counts these as sent and has let them go: say so.
        NoteFor(net, Plural((uint64_t)length, "byte") + " sent to port handle " +
                         std::to_string(handle) + ", which is not open, are lost");
        net.ledger.Settle((uint64_t)length, false);
        return -1;
    }
    if (handle == net.lostHandle) {
        // The driver's last send before it closes the lost port: kept for the reopen.
        net.carried.insert(net.carried.end(), data,
                           data + std::min<int32_t>(length, kReceiveCapacity));
        return 0;
    }
    // Runs before the new data is sent, so that bytes kept from the lost port go ahead of it.
    if (handle == net.openHandle) MoveCarried(net, *port);
    size_t taken = SendToDevice(*port, data, (size_t)std::min<int32_t>(length, kReceiveCapacity));
    net.ledger.Settle(taken, true);
    // Moves only when the device really took something, so a blocked line does not look like
    // progress.
    if (taken > 0) net.lastSendProgress = NowMs();
    return 0;
}

// Delivers at most what the driver's receive ring has room for; the rest stays in the
// device until the next tick.
int32_t Session::ServeReceive(uint8_t* block)
{
    if (active_ == nullptr) return -1;
    NetworkStream& net = *active_;
    uint32_t handle = Word(block + offsetof(ReceiveBlock, portHandle));
    uint8_t* buffer = (uint8_t*)Address(block + offsetof(ReceiveBlock, buffer));
    int32_t capacity = (int32_t)Word(block + offsetof(ReceiveBlock, capacity));
    // Set first, so that every early return below reports zero bytes instead of whatever the block
    // held.
    PutWord(block + offsetof(ReceiveBlock, received), 0);
    SerialPort* port = ports_.Find(handle);
    if (port == nullptr || buffer == nullptr || capacity <= 0) return -1;
    // The smallest limit wins: with held 20 short of kRingCapacity and the other two limits
    // larger, at most 20 bytes are read. Reading more would give the driver bytes its ring cannot
    // hold.
    long room = std::min<long>({capacity, kReceiveCapacity, kRingCapacity - net.held});
    if (port->line.packetMode && port->line.packetSize > 0) {
        room = std::min<long>(room, port->line.packetSize);
    }
    // A full ring is not an error: nothing is read and the driver is told of zero bytes.
    if (room <= 0) return 0;
    long n = ReceiveFromDevice(*port, buffer, (size_t)room);
    // A negative result is an errno value negated. It is noted once per change of text and
    // answered as an empty receive, not as a failure.
    if (n < 0) {
        std::string error = strerror((int)-n);
        if (error != net.lastReadError) NoteFor(net, "cannot read " + port->path + ": " + error);
        net.lastReadError = error;
        return 0;
    }
    net.lastReadError.clear();
    if (!net.options.hex) {
        // A zero byte would end the plain text of its record and take the rest with it.
        long kept = 0;
        for (long i = 0; i < n; ++i) {
            // Compacts in place; kept never passes i, so no unread byte is overwritten. 41 00 42
            // becomes 41 42, with one zero counted. With hex the zeros stay, as they can be
            // written as digits.
            if (buffer[i] != 0) buffer[kept++] = buffer[i];
        }
        net.zerosReceived += (uint64_t)(n - kept);
        n = kept;
    }
    PutWord(block + offsetof(ReceiveBlock, received), (uint32_t)n);
    // Counted after the zeros are removed, since only the remaining bytes reach the driver;
    // ServeReport takes them off again as they come back in records.
    net.held += n;
    net.receivedThisTick += n;
    return 0;
}

// Works on the port alone, without an active network. A negative timeout is stored as 0.
int32_t Session::ServeTimeout(const uint8_t* block)
{
    SerialPort* port = ports_.Find(Word(block + offsetof(PortTimeoutBlock, portHandle)));
    if (port == nullptr) return -1;
    int32_t timeout = (int32_t)Word(block + offsetof(PortTimeoutBlock, timeout));
    port->timeoutMs = std::max(timeout, 0);
    return 0;
}

// Counts what the flush discards before it goes: received input read out (FIONREAD
// undercounts on a pseudo-terminal), and unsent output, the kernel's and plugin-host's.
int32_t Session::ServeFlush(const uint8_t* block)
{
    SerialPort* port = ports_.Find(Word(block + offsetof(PortFlushBlock, portHandle)));
    if (port == nullptr || active_ == nullptr) return -1;
    NetworkStream& net = *active_;
    bool input = block[offsetof(PortFlushBlock, firstFlag)] != 0;
    bool output = block[offsetof(PortFlushBlock, secondFlag)] != 0;
    if (input) {
        // Reading the input out is itself the discard, and yields the count for lostIn.
        uint64_t dropped = DiscardInput(*port);
        net.lostIn += dropped;
        if (dropped > 0) {
            NoteFor(net, "flush of " + port->path + ": " + Plural(dropped, "received byte") +
                             " discarded unread");
        }
    }
    if (output) {
        // Measured before FlushDevice below, which would leave nothing to count.
        uint64_t kernel = UnsentInKernel(*port);
        uint64_t queued = port->pending.size();
        port->pending.clear();
        // Bytes already handed to the kernel and bytes still queued here are booked separately,
        // but noted as one sum: 5 in the kernel and 7 queued give a note of 12 bytes.
        net.ledger.LoseKernelOutput(kernel);
        net.ledger.Settle(queued, false);
        if (kernel + queued > 0) {
            NoteFor(net, "flush of " + port->path + ": " + Plural(kernel + queued, "byte") +
                             " not sent discarded");
        }
    }
    // Input is passed as false because it was already read out above, when asked for; bytes
    // arriving since then are not thrown away uncounted.
    FlushDevice(*port, false, output);
    return 0;
}
