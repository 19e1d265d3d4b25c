// The host requests the driver makes during a command: traces, status, value reports and
// the serial port, served on termios devices with plugin-host's own handles.
#include "Session.h"

#include <algorithm>
#include <cstring>

#include "Blocks.h"
#include "Console.h"
#include "Json.h"
#include "Text.h"

int32_t Session::Serve(int32_t request, void* block, int32_t size)
{
    int32_t expected = SD_RequestBlockSize(request);
    if (expected < 0 || size != expected || block == nullptr) {
        if (!warnedSize_[request]) {
            Note("request " + std::to_string(request) + " of " + std::to_string(size) +
                 (size == 1 ? " byte" : " bytes") + " is not one plugin-host serves; ignored");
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
    default: return -1;
    }
}

int32_t Session::ServeTrace(const uint8_t* block)
{
    const char* source = (const char*)Address(block + offsetof(TraceRecord, sourceFile));
    const char* message = (const char*)Address(block + offsetof(TraceRecord, message));
    if (active_ != nullptr && active_->writing && message != nullptr &&
        strcmp(message, "Can't transmit - no space") == 0) {
        active_->noSpace = true;
    }
    if (message != nullptr && strncmp(message, "Point table is full", 19) == 0) {
        pointRefused_ = true;
    }
    std::string name = (several_ && active_ != nullptr ? active_->name + ": " : std::string()) +
                       Escape(source ? source : "(no source)");
    std::string text = Escape(message ? message : "(no message)");
    std::string line = name + ": " + text + "\n";
    int64_t now = NowMs();
    if (line == lastTrace_ && now - lastTraceShown_ < 1000) {
        ++traceRepeats_;  // as syslog does: counted, and named with the next one shown
        return 0;
    }
    FlushTraceRepeats();
    TheConsole().NoteLine(line);
    lastTrace_ = line;
    repeatNote_ = name + ": '" + text + "' repeated ";
    lastTraceShown_ = now;
    return 0;
}

void Session::FlushTraceRepeats()
{
    if (traceRepeats_ == 0) return;
    // Named, since other lines may have come between the trace and its count.
    TheConsole().NoteLine(repeatNote_ + Plural(traceRepeats_, "time") + "\n");
    traceRepeats_ = 0;
}

int32_t Session::ServeStatus(const uint8_t* block)
{
    FlushTraceRepeats();  // the repeats belong before the change they led to
    uint32_t target = Word(block + offsetof(OnlineStatusBlock, targetHandle));
    bool online = block[offsetof(OnlineStatusBlock, status)] == 1;
    const char* status = online ? "online" : "offline";
    NetworkStream* n = active_;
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

// Each record of a line point goes to its point's messages; with split none stdout shows
// the records one by one in the driver's order, so the texts joined are the stream.
// Records of other points are shown and published one by one. Costs O(the report's bytes).
int32_t Session::ServeReport(const uint8_t* block)
{
    int32_t count = (int32_t)Word(block + offsetof(ValueReportBlock, count));
    const uint8_t* records = (const uint8_t*)Address(block + offsetof(ValueReportBlock, records));
    NetworkStream* n = active_;
    if (records == nullptr || count <= 0 || n == nullptr) return 0;
    const bool hex = n->options.hex;
    const bool split = n->messages.settings().mode != SplitMode::None;
    const bool show = !outputOff_;
    int64_t wallClock = show && form_ == OutputForm::Json ? WallClockMs() : 0;
    int64_t now = NowMs();
    std::string& out = outText_;
    out.clear();
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* record = records + (size_t)i * sizeof(PointValue);
        int32_t id = (int32_t)Word(record + offsetof(PointValue, pointId));
        const char* data = (const char*)record + offsetof(PointValue, data);
        size_t length = strnlen(data, sizeof(PointValue::data));
        std::string_view text(data, length);
        std::string& bytes = recordBytes_;
        bytes.clear();
        if (hex) AppendDecodedHex(&bytes, data, length);
        else bytes.assign(data, length);
        PointMessages& point = n->messages.Of(id, n->name, mqtt_.prefix());
        const std::string& label = several_ ? point.namedLabel : point.label;
        out.clear();
        if (show && (!split || !IsLinePoint(*n, id))) {
            AppendRecord(&out, form_, label, n->name, id, text, bytes, hex, options_.showEmpty,
                         wallClock);
        }
        if (IsLinePoint(*n, id)) {
            long received = (long)(hex ? length / 2 : length);
            n->held = std::max(0L, n->held - received);
            n->bytesFromLine += (uint64_t)received;
            point.splitter.Feed((const uint8_t*)bytes.data(), bytes.size(), now);
            // Without split the records are shown; with a broker, once the tick's message
            // that carries them is kept.
            if (mqtt_.started()) point.shown += out;
            else WriteOut(out);  // one by one, so that a stalled stdout drops and counts records
            continue;
        }
        // With a broker the MQTT side shows a record once it is kept (acknowledged or
        // stored), in order.
        if (!mqtt_.started()) WriteOut(out);
        else if (length > 0) mqtt_.PublishRecord(n->name, id, bytes, hex, out);
        else if (!out.empty()) mqtt_.Show(out);
    }
    if (split) DeliverMessages(*n, &out, wallClock);
    return 0;
}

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
    net.lastReadError.clear();
    PutWord(block + offsetof(PortOpenBlock, portHandle), handle);
    net.openHandle = handle;
    net.lostPath.clear();
    if (Verbose(1)) {
        NoteFor(net,
                "opened " + found->second + " (" +
                    DescribeLine(line.baud, line.dataBits, line.parity, line.stopBits, line.flow) +
                    ")");
    }
    if (Verbose(3)) {
        NoteFor(net, "port options: packet mode " + std::to_string(line.packetMode) +
                         ", packet size " + std::to_string(line.packetSize) +
                         ", framing characters " + std::to_string(line.startChar) + " and " +
                         std::to_string(line.endChar) + " (not applied)");
    }
    return 0;
}

int32_t Session::ServeClose(const uint8_t* block)
{
    if (active_ == nullptr) return -1;
    NetworkStream& net = *active_;
    uint32_t handle = Word(block + offsetof(CloseBlock, portHandle));
    SerialPort* port = ports_.Find(handle);
    if (port == nullptr) return -1;  // handle 0 or stale: nothing to close
    std::string path = port->path;
    if (handle == net.lostHandle) {
        // A lost device takes nothing: what it still holds waits for the reopen.
        net.carried.insert(net.carried.end(), port->pending.begin(), port->pending.end());
        port->pending.clear();
        net.lostHandle = 0;
    }
    size_t left = ports_.Close(handle);
    if (handle == net.openHandle) net.openHandle = 0;
    Settle(net, left, false);
    if (left > 0) NoteFor(net, "closed " + path + " with " + Plural(left, "byte") + " not taken");
    else if (Verbose(1)) NoteFor(net, "closed " + path);
    return 0;
}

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
                         std::to_string(handle) + ", which is not open, " +
                         Agree((uint64_t)length, "is", "are") + " lost");
        Settle(net, (uint64_t)length, false);
        return -1;
    }
    if (handle == net.lostHandle) {
        // The driver's last send before it closes the lost port: kept for the reopen.
        net.carried.insert(net.carried.end(), data,
                           data + std::min<int32_t>(length, kReceiveCapacity));
        return 0;
    }
    if (handle == net.openHandle) MoveCarried(net, *port);
    size_t taken = SendToDevice(*port, data, (size_t)std::min<int32_t>(length, kReceiveCapacity));
    Settle(net, taken, true);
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
    PutWord(block + offsetof(ReceiveBlock, received), 0);
    SerialPort* port = ports_.Find(handle);
    if (port == nullptr || buffer == nullptr || capacity <= 0) return -1;
    long room = std::min<long>({capacity, kReceiveCapacity, kRingCapacity - net.held});
    if (port->line.packetMode && port->line.packetSize > 0) {
        room = std::min<long>(room, port->line.packetSize);
    }
    if (room <= 0) return 0;
    long n = ReceiveFromDevice(*port, buffer, (size_t)room);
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
            if (buffer[i] != 0) buffer[kept++] = buffer[i];
        }
        net.zerosReceived += (uint64_t)(n - kept);
        n = kept;
    }
    PutWord(block + offsetof(ReceiveBlock, received), (uint32_t)n);
    net.held += n;
    net.receivedThisTick += n;
    return 0;
}

int32_t Session::ServeTimeout(const uint8_t* block)
{
    SerialPort* port = ports_.Find(Word(block + offsetof(PortTimeoutBlock, portHandle)));
    if (port == nullptr) return -1;
    int32_t timeout = (int32_t)Word(block + offsetof(PortTimeoutBlock, timeout));
    port->timeoutMs = std::max(timeout, 0);
    return 0;
}

// Counts what the flush discarded: received input read out (FIONREAD undercounts on a
// pseudo-terminal), and unsent output, the kernel's and plugin-host's. Why a pty's output
// is left alone: FlushPort.
int32_t Session::ServeFlush(const uint8_t* block)
{
    SerialPort* port = ports_.Find(Word(block + offsetof(PortFlushBlock, portHandle)));
    if (port == nullptr || active_ == nullptr) return -1;
    NetworkStream& net = *active_;
    bool input = block[offsetof(PortFlushBlock, firstFlag)] != 0;
    bool output = block[offsetof(PortFlushBlock, secondFlag)] != 0;
    FlushResult done = FlushPort(*port, input, output);
    net.lostIn += done.received;
    if (done.received > 0) {
        NoteFor(net, "flush of " + port->path + ": " + Plural(done.received, "received byte") +
                         " discarded unread");
    }
    if (done.outputKept && Verbose(3)) {
        NoteFor(net, "flush of " + port->path +
                         ": output left alone, a pseudo-terminal cannot say what it holds");
    }
    LoseKernelOutput(net, done.taken);
    Settle(net, done.queued, false);
    if (done.taken + done.queued > 0) {
        NoteFor(net, "flush of " + port->path + ": " + Plural(done.taken + done.queued, "byte") +
                         " not sent discarded");
    }
    return 0;
}
