// The session runs in one thread: a poll loop that reads stdin, plays the far end of the
// embedded pseudo-terminal, and ticks the driver at the interval it asked for. Every host
// request arrives synchronously inside a command, through HostCallback.
#include "Session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Console.h"
#include "Text.h"

namespace {

Session* current = nullptr;
int signalPipe[2] = {-1, -1};

int32_t HostCallback(int32_t request, void* block, int32_t size)
{
    return current ? current->Serve(request, block, size) : -1;
}

void OnSignal(int signo)
{
    int saved = errno;
    char code = (char)signo;
    if (write(signalPipe[1], &code, 1) < 0) {
        // The pipe is full: a signal is already waiting to be handled.
    }
    errno = saved;
}

void InstallSignals()
{
    if (pipe(signalPipe) != 0) return;
    for (int fd : signalPipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

uint32_t Word(const uint8_t* at)
{
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

void PutWord(uint8_t* at, uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

void* Address(const uint8_t* at)
{
    void* value;
    memcpy(&value, at, sizeof value);
    return value;
}

// Sizes of the request blocks; a request of another size is not read.
int32_t RequestSize(int32_t request)
{
    switch (request) {
    case SD_REQ_TRACE: return (int32_t)sizeof(TraceRecord);
    case SD_REQ_PERIODIC: return (int32_t)sizeof(PeriodicBlock);
    case SD_REQ_PARAMS_APPLIED: return (int32_t)sizeof(ParamsAppliedBlock);
    case SD_REQ_ONLINE_STATUS: return (int32_t)sizeof(OnlineStatusBlock);
    case SD_REQ_VALUE_REPORT: return (int32_t)sizeof(ValueReportBlock);
    case SD_REQ_SET_VALUE_DONE: return (int32_t)sizeof(SetValueDoneBlock);
    case SD_REQ_PORT_OPEN: return (int32_t)sizeof(PortOpenBlock);
    case SD_REQ_PORT_FLUSH: return (int32_t)sizeof(PortFlushBlock);
    case SD_REQ_PORT_TIMEOUT: return (int32_t)sizeof(PortTimeoutBlock);
    case SD_REQ_PORT_CLOSE: return (int32_t)sizeof(CloseBlock);
    case SD_REQ_PORT_SEND: return (int32_t)sizeof(SendBlock);
    case SD_REQ_PORT_RECEIVE: return (int32_t)sizeof(ReceiveBlock);
    default: return -1;
    }
}

std::string Plural(uint64_t count, const char* what)
{
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

Session::Session(const Options& options, const std::vector<std::string>& args,
                 const DriverLibrary& library)
    : options_(options), args_(args), library_(library)
{
}

Session::~Session()
{
    if (current == this) current = nullptr;
    ClosePtyPair(&embedded_);
    ClosePtyPair(&farEnd_);
}

// ======== Commands =========================================================================

bool Session::Command(uint32_t code, void* block, int32_t size, const char* what)
{
    int32_t result = library_.entry(code, block, size);
    if (result == 0) return true;
    Note("the driver refused command " + std::to_string(code) + " (" + what + ") with " +
         std::to_string(result));
    failed_ = true;
    stopNow_ = true;
    return false;
}

// A CommandBlock of exactly size bytes: the network word, then the argument's address.
bool Session::NetworkCommand(uint32_t code, void* argument, int32_t size, const char* what)
{
    std::vector<uint8_t> block((size_t)size, 0);
    memcpy(block.data(), &network_, sizeof network_);
    memcpy(block.data() + 4, &argument, sizeof argument);
    bool ok = Command(code, block.data(), size, what);
    if (code == SD_CMD_ADD_NETWORK || code == SD_CMD_REMOVE_NETWORK) {
        memcpy(&network_, block.data(), sizeof network_);
    }
    return ok;
}

bool Session::AddOrUpdateNetwork(uint32_t code)
{
    PortSettings settings;
    memset(&settings, 0, sizeof settings);
    settings.portId = portId_;
    LineSettingsWords(options_, settings.lineSettings);
    CustomParam params[4];
    memset(params, 0, sizeof params);
    const int32_t values[4] = {options_.packetMode, options_.idleTimeout, options_.interval,
                               options_.hex ? 0 : 1};
    for (int i = 0; i < 4; ++i) {
        params[i].paramId = i;
        params[i].isSet = 1;
        params[i].paramValue = values[i];
    }
    NetworkDescription description;
    memset(&description, 0, sizeof description);
    description.networkHandle = networkHandle_;
    description.paramCount = 4;
    description.customParams = params;
    description.portSettings = &settings;
    return NetworkCommand(code, &description, 48,
                          code == SD_CMD_ADD_NETWORK ? "add network" : "update network");
}

// Maps the next port id to the device (or the embedded pair), making the pair if needed.
bool Session::AttachPort()
{
    std::string path = options_.port;
    if (path.empty()) {
        if (embedded_.master < 0) {
            std::string error;
            if (!MakePtyPair(&embedded_, &error)) {
                Note(error);
                return false;
            }
            if (options_.pty) {
                if (!MakePtyPair(&farEnd_, &error)) {
                    Note(error);
                    return false;
                }
                Pump toFar, fromFar;
                toFar.from = embedded_.master;
                toFar.to = farEnd_.master;
                fromFar.from = farEnd_.master;
                fromFar.to = embedded_.master;
                pumps_ = {toFar, fromFar};
                Note("far end: " + farEnd_.path);
            } else {
                Pump echo;
                echo.from = echo.to = embedded_.master;
                pumps_ = {echo};
                if (Verbose(1)) Note("echo peer on " + embedded_.path);
            }
        }
        path = embedded_.path;
    }
    for (const auto& entry : portPaths_) {
        if (entry.second == path) {
            portId_ = entry.first;
            return true;
        }
    }
    portId_ = (int32_t)portPaths_.size() + 1;
    portPaths_[portId_] = path;
    return true;
}

bool Session::Start()
{
    InitBlock init;
    memset(&init, 0, sizeof init);
    init.hostCallback = HostCallback;
    init.logLevel = options_.logLevel;
    init.traceObject = 0x504C4848;  // "HHLP": handed back in every trace, never read
    if (!Command(SD_CMD_INITIALISE, &init, (int32_t)sizeof init, "initialise")) return false;
    levelAddress_ = init.logLevelAddress ? init.logLevelAddress : library_.logLevel;
    if (!AttachPort()) return false;
    if (!AddOrUpdateNetwork(SD_CMD_ADD_NETWORK)) return false;
    if (!NetworkCommand(SD_CMD_CHANGE_SET_START, nullptr, 8, "change set start")) return false;
    std::vector<PointItem> items(options_.points.size());
    memset(items.data(), 0, items.size() * sizeof(PointItem));
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].pointId = options_.points[i].id;
        items[i].pointKind = options_.points[i].kind;
        items[i].dataType = options_.points[i].type;
        items[i].addressText = options_.points[i].address.c_str();
    }
    PointList list = {(int32_t)items.size(), items.data()};
    if (!NetworkCommand(SD_CMD_ADD_POINTS, &list, 8, "add points")) return false;
    if (!NetworkCommand(SD_CMD_CHANGE_SET_COMMIT, nullptr, 8, "commit")) return false;
    if (interval_ <= 0) {
        Note("the driver asked for no periodic ticks");
        failed_ = true;
        return false;
    }
    return true;
}

// ======== The loop =========================================================================

int Session::Run()
{
    current = this;
    InstallSignals();
    if (Start()) Loop();
    Stop();
    current = nullptr;
    return failed_ ? 1 : 0;
}

size_t Session::Backlog() const
{
    return input_.size() + ringUsed_ + ports_.PendingBytes();
}

void Session::Loop()
{
    int64_t now = NowMs();
    nextTick_ = now;
    lastSendProgress_ = now;
    while (!stopNow_) {
        now = NowMs();
        if (input_.ended()) {
            // The linger time runs from the end of input or from the last byte that left
            // plugin-host, whichever is later: a long queue is still sent whole, and a
            // device that takes nothing cannot hold plugin-host for ever.
            int64_t stopAt = std::max(endOfInput_, lastSendProgress_) + options_.linger;
            if (now >= stopAt) break;
        }
        if (now >= nextTick_) {
            Tick(now);
            nextTick_ += interval_;
            if (nextTick_ <= now) nextTick_ = now + interval_;
            continue;
        }
        std::vector<pollfd> fds;
        fds.push_back({signalPipe[0], POLLIN, 0});
        size_t room = kBacklogLimit - std::min<size_t>(Backlog(), kBacklogLimit);
        bool reading = !input_.ended() && room > 0;
        if (reading) fds.push_back({0, POLLIN, 0});
        size_t firstPump = fds.size();
        for (const Pump& pump : pumps_) {
            fds.push_back({pump.from, PumpReadEvents(pump), 0});
            fds.push_back({pump.to, PumpWriteEvents(pump), 0});
        }
        int64_t wait = nextTick_ - now;
        if (input_.ended()) {
            wait = std::min(wait, std::max(endOfInput_, lastSendProgress_) + options_.linger - now);
        }
        int ready = poll(fds.data(), fds.size(), (int)std::max<int64_t>(wait, 0));
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char codes[16];
            ssize_t n = read(signalPipe[0], codes, sizeof codes);
            for (ssize_t i = 0; i < n; ++i) {
                if (codes[i] == SIGHUP) Reload();
                else stopNow_ = true;
            }
        }
        if (reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            ReadInput(NowMs());
        }
        for (size_t i = 0; i < pumps_.size(); ++i) {
            if (fds[firstPump + 2 * i].revents || fds[firstPump + 2 * i + 1].revents) {
                RunPump(pumps_[i]);
            }
        }
        if (stdoutGone_) stopNow_ = true;
    }
}

void Session::ReadInput(int64_t now)
{
    size_t room = kBacklogLimit - std::min<size_t>(Backlog(), kBacklogLimit);
    char buffer[4096];
    ssize_t n = read(0, buffer, std::min(room, sizeof buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        input_.End();
        endOfInput_ = now;
        return;
    }
    input_.Append(buffer, (size_t)n);
    inputRead_ += (uint64_t)n;
    backlogPeak_ = std::max(backlogPeak_, Backlog());
}

void Session::Tick(int64_t now)
{
    FeedDriver(now);
    PushDevice(now);
    receivedThisTick_ = 0;
    int64_t time = now;
    if (!NetworkCommand(SD_CMD_TICK, &time, 8, "tick")) return;
    if (receivedThisTick_ > 0 && held_ > 0 && !options_.noDrain) Drain();
    backlogPeak_ = std::max(backlogPeak_, Backlog());
    if (Verbose(2) && now >= nextBacklogNote_) {
        NoteBacklog();
        nextBacklogNote_ = now + 1000;
    }
}

// Writes queued input while the driver's transmit ring has room for each write whole:
// never more than 1023 bytes between two sends. Costs O(writes), at most 1023 bytes'
// worth per tick.
void Session::FeedDriver(int64_t now)
{
    if (openHandle_ == 0) return;
    // The device is behind by a ring's worth already: hold input here, where it counts.
    if (ports_.PendingBytes() >= kRingCapacity) return;
    const PointSpec* point = WritePointOf(options_);
    if (point == nullptr) return;
    InputChunk chunk;
    // The last write of a tick is cut to the room left, so every tick can carry 1023.
    while (!stopNow_ && input_.Next(options_.hex, &chunk, kRingCapacity - ringUsed_)) {
        if (chunk.text.empty()) {
            input_.Consume(chunk);
            continue;
        }
        if (ringUsed_ + chunk.lineBytes > kRingCapacity) break;
        PointValue value;
        memset(&value, 0, sizeof value);
        value.pointId = point->id;
        value.dataType = SD_TYPE_STRING;
        memcpy(value.data, chunk.text.data(), chunk.text.size());
        noSpace_ = false;
        writing_ = true;
        bool ok = NetworkCommand(SD_CMD_WRITE_VALUE, &value, (int32_t)sizeof value, "write");
        writing_ = false;
        if (!ok) return;
        if (noSpace_) {
            // The driver dropped the write whole: it stays first in line for the next tick.
            ++noSpaceRetries_;
            return;
        }
        ringUsed_ += chunk.lineBytes;
        input_.Consume(chunk);
        lastSendProgress_ = now;
    }
}

// Offers the device what it has not taken yet, without waiting.
void Session::PushDevice(int64_t now)
{
    for (SerialPort& port : ports_.ports()) {
        if (port.pending.empty()) continue;
        size_t taken = SendToDevice(port, nullptr, 0, 0);
        bytesToLine_ += taken;
        if (taken > 0) lastSendProgress_ = now;
    }
}

// Reads the first kind-40 string point as often as the driver holds chunks for it, so the
// receive ring empties at every tick instead of waiting for a quiet line.
void Session::Drain()
{
    const PointSpec* point = FirstLinePointOf(options_);
    if (point == nullptr || held_ <= 0) return;
    size_t count = (size_t)((held_ + kChunk - 1) / kChunk);
    std::vector<PointItem> items(count);
    memset(items.data(), 0, count * sizeof(PointItem));
    for (PointItem& item : items) {
        item.pointId = point->id;
        item.pointKind = point->kind;
        item.dataType = point->type;
        item.addressText = point->address.c_str();
    }
    PointList list = {(int32_t)count, items.data()};
    NetworkCommand(SD_CMD_READ_VALUES, &list, 8, "read values");
}

void Session::NoteBacklog()
{
    Note("backlog " + std::to_string(Backlog()) + " bytes (input " +
         std::to_string(input_.size()) + ", driver " + std::to_string(ringUsed_) +
         ", device " + std::to_string(ports_.PendingBytes()) + "), peak " +
         std::to_string(backlogPeak_) + " of " + std::to_string(kBacklogLimit));
}

void Session::Reload()
{
    if (options_.config.empty()) {
        Note("SIGHUP: there is no --config file to re-read");
        return;
    }
    Options fresh;
    std::string error;
    if (!ParseOptions(args_, &fresh, &error)) {
        Note("reload: " + error + "; the settings stay as they were");
        return;
    }
    if (fresh.rawOut != options_.rawOut || (options_.rawOut && !fresh.hex)) {
        Note("reload: --raw-out needs --hex; the settings stay as they were");
        return;
    }
    // What a reload does not change.
    fresh.points = options_.points;
    fresh.writePoint = options_.writePoint;
    fresh.driver = options_.driver;
    fresh.pty = options_.pty;
    options_ = fresh;
    if (levelAddress_ != nullptr) *levelAddress_ = options_.logLevel;
    if (!AttachPort()) return;
    if (AddOrUpdateNetwork(SD_CMD_UPDATE_NETWORK)) Note("reloaded " + options_.config);
}

void Session::Stop()
{
    if (network_ != nullptr) {
        // What the driver still holds is reported before the network goes.
        if (held_ > 0 && !failed_) Drain();
        size_t inDriver = ringUsed_;
        size_t waiting = input_.size();
        uint64_t lostBefore = lostAtClose_;
        NetworkCommand(SD_CMD_REMOVE_NETWORK, nullptr, 48, "remove network");
        while (!ports_.ports().empty()) {
            lostAtClose_ += ports_.Close(ports_.ports().front().handle);
        }
        uint64_t device = lostAtClose_ - lostBefore;
        uint64_t unsent = waiting + inDriver + device;
        if (unsent > 0) {
            Note(Plural(unsent, "byte") + " not sent: " + std::to_string(waiting) +
                 " waiting in plugin-host, " + std::to_string(inDriver) + " in the driver, " +
                 std::to_string(device) + " not taken by the device");
        }
    }
    if (input_.zerosDropped() > 0) {
        Note(Plural(input_.zerosDropped(), "zero byte") +
             " of input left out: plain text cannot carry them (use --hex)");
    }
    if (zerosReceived_ > 0) {
        Note(Plural(zerosReceived_, "zero byte") +
             " received and left out: plain text cannot carry them (use --hex)");
    }
    if (Verbose(1)) {
        Note("stopped: " + std::to_string(bytesToLine_) + " bytes to the line, " +
             std::to_string(bytesFromLine_) + " from the line, " + std::to_string(inputRead_) +
             " read from input, backlog peak " + std::to_string(backlogPeak_) + " of " +
             std::to_string(kBacklogLimit) + ", " + std::to_string(noSpaceRetries_) +
             " no-space retries");
    }
}

bool Session::IsLinePoint(int32_t id) const
{
    for (const PointSpec& point : options_.points) {
        if (point.id == id) return point.kind == 40 && point.type == 3;
    }
    return false;
}

// ======== Requests =========================================================================

int32_t Session::Serve(int32_t request, void* block, int32_t size)
{
    int32_t expected = RequestSize(request);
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
    if (writing_ && message != nullptr && strcmp(message, "Can't transmit - no space") == 0) {
        noSpace_ = true;
    }
    std::string line = Escape(source ? source : "(no source)") + ": " +
                       Escape(message ? message : "(no message)") + "\n";
    WriteAll(2, line);
    return 0;
}

int32_t Session::ServeStatus(const uint8_t* block)
{
    uint32_t target = Word(block + 4);
    const char* status = block[8] == 1 ? "online" : "offline";
    if (Verbose(1)) {
        Note(target == networkHandle_ ? std::string(status)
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
            held_ = std::max(0L, held_ - bytes);
            bytesFromLine_ += (uint64_t)bytes;
        }
        if (options_.rawOut) {
            std::vector<uint8_t> bytes = DecodeHex(text);
            out.append(bytes.begin(), bytes.end());
        } else if (length > 0 || options_.showEmpty) {
            out += std::to_string(record.pointId) + " " + Escape(text) + "\n";
        }
    }
    if (!out.empty() && !WriteAll(1, out)) stdoutGone_ = true;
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
    uint32_t handle = ports_.Open(found->second, line, &error);
    if (handle == 0) {
        // Once per change of the result: the driver retries at every tick.
        if (!openTried_ || error != lastOpenError_) {
            Note("cannot open " + found->second + ": " + error);
        }
        openTried_ = true;
        lastOpenError_ = error;
        return -1;
    }
    openTried_ = true;
    lastOpenError_.clear();
    lastReadError_.clear();
    PutWord(block, handle);
    openHandle_ = handle;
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
    size_t left = ports_.Close(handle);
    if (handle == openHandle_) openHandle_ = 0;
    lostAtClose_ += left;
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
    ringUsed_ = 0;
    SerialPort* port = ports_.Find(handle);
    if (port == nullptr || data == nullptr || length <= 0) return -1;
    size_t taken = SendToDevice(*port, data, (size_t)std::min<int32_t>(length, kReceiveCapacity));
    bytesToLine_ += taken;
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
    long room = std::min<long>({capacity, kReceiveCapacity, kRingCapacity - held_});
    if (port->line.packetMode && port->line.packetSize > 0) {
        room = std::min<long>(room, port->line.packetSize);
    }
    if (room <= 0) return 0;
    long n = ReceiveFromDevice(*port, buffer, (size_t)room);
    if (n < 0) {
        std::string error = strerror((int)-n);
        if (error != lastReadError_) Note("cannot read " + port->path + ": " + error);
        lastReadError_ = error;
        return 0;
    }
    lastReadError_.clear();
    if (!options_.hex) {
        // A zero byte would end the plain text of its record and take the rest with it.
        long kept = 0;
        for (long i = 0; i < n; ++i) {
            if (buffer[i] != 0) buffer[kept++] = buffer[i];
        }
        zerosReceived_ += (uint64_t)(n - kept);
        n = kept;
    }
    PutWord(block + 12, (uint32_t)n);
    held_ += n;
    receivedThisTick_ += n;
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

int32_t Session::ServeFlush(const uint8_t* block)
{
    SerialPort* port = ports_.Find(Word(block));
    if (port == nullptr) return -1;
    FlushDevice(*port, block[4] != 0, block[5] != 0);
    return 0;
}
