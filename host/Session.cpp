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
#include <sys/ioctl.h>
#include <unistd.h>

#include "Blocks.h"
#include "Console.h"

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

}  // namespace

// Opens /dev/null on any of fds 0 to 2 that is closed, so that no pipe or device lands
// there, then installs the handlers: a signal from the first moment on is served.
// Returns the standard descriptors that were closed, as a bit mask.
int PrepareProcess()
{
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        closed |= 1 << fd;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    if (pipe(signalPipe) != 0) return closed;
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
    return closed;
}


Session::Session(const Options& options, const std::vector<std::string>& args,
                 const DriverLibrary& library, bool stdoutClosed)
    : options_(options), args_(args), library_(library)
{
    net_.input.SetHex(options_.hex);
    ports_.SetLocking(!options_.noLock);
    net_.input.SetEol(options_.eol);
    if (stdoutClosed) {
        stdoutGone_ = true;
        stdoutError_ = "it was closed at start";
    }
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
    memcpy(block.data(), &net_.network, sizeof net_.network);
    memcpy(block.data() + 4, &argument, sizeof argument);
    bool ok = Command(code, block.data(), size, what);
    if (code == SD_CMD_ADD_NETWORK || code == SD_CMD_REMOVE_NETWORK) {
        memcpy(&net_.network, block.data(), sizeof net_.network);
    }
    return ok;
}

bool Session::AddOrUpdateNetwork(uint32_t code)
{
    PortSettings settings;
    memset(&settings, 0, sizeof settings);
    settings.portId = net_.portId;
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
    description.networkHandle = net_.handle;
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
    auto current = portPaths_.find(net_.portId);
    if (current != portPaths_.end() && current->second == path) return true;
    for (const auto& entry : portPaths_) {
        if (entry.second == path) {
            net_.portId = entry.first;
            return true;
        }
    }
    net_.portId = (int32_t)portPaths_.size() + 1;
    portPaths_[net_.portId] = path;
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
    if (pointRefused_) {
        // Writing to a point the driver does not hold would go nowhere.
        Note("the driver did not take every point (its table is full); stopping");
        failed_ = true;
        return false;
    }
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
    if (stdoutGone_) failed_ = true;  // nowhere for the records to go
    else if (Start()) Loop();
    else failed_ = true;
    Stop();
    current = nullptr;
    if (stopSignal_ != 0) return 128 + stopSignal_;
    if (usageError_) return 2;
    return failed_ || incomplete_ ? 1 : 0;
}

size_t Session::Backlog() const
{
    return net_.input.size() + net_.ringUsed + ports_.PendingBytes() + net_.carried.size();
}

void Session::Loop()
{
    int64_t now = NowMs();
    nextTick_ = now;
    lastSendProgress_ = now;
    while (!stopNow_) {
        now = NowMs();
        if (net_.input.ended()) {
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
        bool reading = !net_.input.ended() && room > 0;
        if (reading) fds.push_back({0, POLLIN, 0});
        size_t firstPump = fds.size();
        for (const Pump& pump : pumps_) {
            fds.push_back({pump.from, PumpReadEvents(pump), 0});
            fds.push_back({pump.to, PumpWriteEvents(pump), 0});
        }
        int64_t wait = nextTick_ - now;
        if (net_.input.ended()) {
            wait = std::min(wait, std::max(endOfInput_, lastSendProgress_) + options_.linger - now);
        }
        int ready = poll(fds.data(), fds.size(), (int)std::max<int64_t>(wait, 0));
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char codes[16];
            ssize_t n = read(signalPipe[0], codes, sizeof codes);
            for (ssize_t i = 0; i < n; ++i) {
                if (codes[i] == SIGHUP) {
                    Reload();
                } else {
                    stopNow_ = true;
                    if (stopSignal_ == 0) stopSignal_ = codes[i];
                }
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
        if (n < 0) {
            Note(std::string("cannot read the input: ") + strerror(errno));
            incomplete_ = true;
        }
        net_.input.End();
        endOfInput_ = now;
        NoteInputFaults();
        return;
    }
    net_.input.Append(buffer, (size_t)n);
    NoteInputFaults();
    net_.backlogPeak = std::max(net_.backlogPeak, Backlog());
}

void Session::NoteInputFaults()
{
    for (const std::string& fault : net_.input.TakeFaults()) Note(fault);
}

// Settles the next count written line bytes, in order: taken by the device, or lost.
void Session::Settle(uint64_t count, bool delivered)
{
    if (count == 0) return;
    if (delivered) {
        net_.bytesToLine += count;
    } else {
        net_.firstLoss = std::min(net_.firstLoss, net_.settled);
        net_.lostOut += count;
    }
    net_.settled += count;
    // Chunks are kept a backlog's worth past the settled point: bytes the kernel took can
    // still be flushed and so lost. O(1) per chunk.
    uint64_t keep = std::min(net_.firstLoss, net_.settled);
    while (!net_.inFlight.empty() && net_.inFlight.front().end + kBacklogLimit <= keep) {
        net_.inFlight.pop_front();
    }
}

// The device had taken count bytes that were then discarded before they left it: they
// were the last ones it took, and they never reached the line.
void Session::LoseKernelOutput(uint64_t count)
{
    count = std::min(count, net_.bytesToLine);
    if (count == 0) return;
    net_.bytesToLine -= count;
    net_.lostOut += count;
    net_.firstLoss = std::min(net_.firstLoss, net_.settled - count);
}

// The input offset of the first byte that did not reach the line: lost, or still on its
// way, or still in the queue.
uint64_t Session::FirstUnsentOffset() const
{
    uint64_t first = std::min(net_.firstLoss, net_.settled);
    if (first < net_.written) {
        for (const WrittenChunk& w : net_.inFlight) {
            if (w.end <= first) continue;
            uint64_t start = w.end - w.chunk.lineBytes;
            return StreamOffsetOfByte(w.chunk, options_.hex, (size_t)(first - start));
        }
    }
    return net_.input.StreamOffset();
}

// A device that went away while open: say so once, keep what it had not taken, and give
// the driver a new port id so that it closes the port, reports offline and retries the
// open every tick until the device is back.
void Session::CheckLostPort()
{
    SerialPort* port = ports_.Find(net_.openHandle);
    if (port == nullptr || !PortLost(*port)) return;
    std::string path = port->path;
    Note("lost " + path + ": " + strerror(port->error != 0 ? port->error : EIO));
    uint64_t inKernel = UnsentInKernel(*port);
    LoseKernelOutput(inKernel);
    net_.carried.insert(net_.carried.end(), port->pending.begin(), port->pending.end());
    if (inKernel > 0) Note(Plural(inKernel, "byte") + " the device had taken are lost with it");
    if (!port->pending.empty()) {
        Note(Plural(port->pending.size(), "byte") + " not taken yet are kept for the reopen");
    }
    port->pending.clear();
    net_.lostPath = path;
    net_.lostHandle = port->handle;
    net_.portId = (int32_t)portPaths_.size() + 1;
    portPaths_[net_.portId] = path;
    AddOrUpdateNetwork(SD_CMD_UPDATE_NETWORK);
}

// What a lost device had not taken goes first on its reopened port. Not at the open
// itself: the driver flushes a port it opens, and these bytes are not the flush's.
void Session::MoveCarried(SerialPort& port)
{
    if (net_.carried.empty()) return;
    port.pending.insert(port.pending.begin(), net_.carried.begin(), net_.carried.end());
    net_.carried.clear();
}

void Session::Tick(int64_t now)
{
    FeedDriver(now);
    PushDevice(now);
    net_.receivedThisTick = 0;
    int64_t time = now;
    if (!NetworkCommand(SD_CMD_TICK, &time, 8, "tick")) return;
    if (net_.receivedThisTick > 0 && net_.held > 0 && !options_.noDrain) Drain();
    CheckLostPort();
    net_.backlogPeak = std::max(net_.backlogPeak, Backlog());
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
    if (net_.openHandle == 0) return;
    // The device is behind by a ring's worth already: hold input here, where it counts.
    if (ports_.PendingBytes() >= kRingCapacity) return;
    const PointSpec* point = WritePointOf(options_);
    if (point == nullptr) return;
    InputChunk chunk;
    // The last write of a tick is cut to the room left, so every tick can carry 1023.
    while (!stopNow_ && net_.input.Next(options_.hex, &chunk, kRingCapacity - net_.ringUsed)) {
        if (chunk.text.empty()) {
            net_.input.Consume(chunk);
            continue;
        }
        if (net_.ringUsed + chunk.lineBytes > kRingCapacity) break;
        PointValue value;
        memset(&value, 0, sizeof value);
        value.pointId = point->id;
        value.dataType = SD_TYPE_STRING;
        memcpy(value.data, chunk.text.data(), chunk.text.size());
        net_.noSpace = false;
        net_.writing = true;
        bool ok = NetworkCommand(SD_CMD_WRITE_VALUE, &value, (int32_t)sizeof value, "write");
        net_.writing = false;
        if (!ok) return;
        if (net_.noSpace) {
            // The driver dropped the write whole: it stays first in line for the next tick.
            ++net_.noSpaceRetries;
            return;
        }
        net_.ringUsed += chunk.lineBytes;
        net_.written += chunk.lineBytes;
        net_.inFlight.push_back({net_.written, chunk});
        net_.input.Consume(chunk);
        lastSendProgress_ = now;
    }
}

// Offers the device what it has not taken yet, without waiting.
void Session::PushDevice(int64_t now)
{
    for (SerialPort& port : ports_.ports()) {
        if (port.handle == net_.lostHandle) continue;
        if (port.handle == net_.openHandle) MoveCarried(port);
        if (port.pending.empty()) continue;
        size_t taken = SendToDevice(port, nullptr, 0, 0);
        Settle(taken, true);
        if (taken > 0) lastSendProgress_ = now;
    }
}

// Reads the first kind-40 string point as often as the driver holds chunks for it, so the
// receive ring empties at every tick instead of waiting for a quiet line.
void Session::Drain()
{
    const PointSpec* point = FirstLinePointOf(options_);
    if (point == nullptr || net_.held <= 0) return;
    size_t count = (size_t)((net_.held + kChunk - 1) / kChunk);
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
         std::to_string(net_.input.size()) + ", driver " + std::to_string(net_.ringUsed) +
         ", device " + std::to_string(ports_.PendingBytes()) + "), peak " +
         std::to_string(net_.backlogPeak) + " of " + std::to_string(kBacklogLimit));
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
    if (fresh.hex != options_.hex) {
        // Queued input was checked, or not, for the mode it came in.
        Note("reload: --hex cannot change while running; the settings stay as they were");
        return;
    }
    // What a reload does not change.
    fresh.points = options_.points;
    fresh.writePoint = options_.writePoint;
    fresh.driver = options_.driver;
    fresh.pty = options_.pty;
    options_ = fresh;
    net_.input.SetEol(options_.eol);
    ports_.SetLocking(!options_.noLock);
    if (levelAddress_ != nullptr) *levelAddress_ = options_.logLevel;
    if (!AttachPort()) return;
    // The update may reopen the port, and its open flushes: let the output go first.
    for (SerialPort& port : ports_.ports()) {
        bool drained = false;
        Settle(DrainOutput(port, options_.linger, &drained), true);
        if (!drained) Note("reload: " + port.path + " did not take all its output within --linger");
    }
    if (AddOrUpdateNetwork(SD_CMD_UPDATE_NETWORK)) Note("reloaded " + options_.config);
}

void Session::Stop()
{
    FlushTraceRepeats();
    uint64_t unsent = 0;
    if (net_.network != nullptr) {
        // What the driver still holds is reported before the network goes.
        if (net_.held > 0 && !failed_) Drain();
        uint64_t waiting = net_.input.LineBytes(options_.hex);
        uint64_t inDriver = net_.ringUsed;
        uint64_t lostBefore = net_.lostOut;
        NetworkCommand(SD_CMD_REMOVE_NETWORK, nullptr, 48, "remove network");
        while (!ports_.ports().empty()) {
            Settle(ports_.Close(ports_.ports().front().handle), false);
        }
        Settle(net_.carried.size(), false);
        net_.carried.clear();
        uint64_t device = net_.lostOut - lostBefore;
        uint64_t discarded = lostBefore;
        unsent = waiting + inDriver + device + discarded;
        if (unsent > 0) {
            uint64_t offset = FirstUnsentOffset();
            Note(Plural(unsent, "byte") + " not sent: " + std::to_string(waiting) +
                 " waiting in plugin-host, " + std::to_string(inDriver) + " in the driver, " +
                 std::to_string(device) + " not taken by the device, " +
                 std::to_string(discarded) + " discarded on the way; the first unsent one "
                 "is input byte " + std::to_string(offset + 1) + " (resume with tail -c +" +
                 std::to_string(offset + 1) + ")");
        }
    }
    int unread = 0;
    if (!net_.input.ended() && ioctl(0, FIONREAD, &unread) == 0 && unread > 0) {
        Note(Plural((uint64_t)unread, "byte") + " of input not read yet, and whatever "
             "follows them, are not sent");
        incomplete_ = true;
    }
    if (net_.input.refusedLines() > 0) {
        Note(Plural(net_.input.refusedLines(), "input line") + " refused (" +
             Plural(net_.input.refusedCharacters(), "character") + "), not sent");
        incomplete_ = true;
    }
    if (unsent > 0) incomplete_ = true;
    if (!net_.everOpened && !failed_ && !usageError_) {
        Note("the port was never opened");
        incomplete_ = true;
    }
    if (stdoutGone_) {
        Note("cannot write to stdout: " + stdoutError_ + "; received records were lost");
        incomplete_ = true;
    }
    if (net_.input.zerosDropped() > 0) {
        Note(Plural(net_.input.zerosDropped(), "zero byte") +
             " of input left out: plain text cannot carry them (use --hex)");
    }
    if (net_.zerosReceived > 0) {
        Note(Plural(net_.zerosReceived, "zero byte") +
             " received and left out: plain text cannot carry them (use --hex)");
    }
    if (Verbose(1)) {
        Note("stopped: " + std::to_string(net_.bytesToLine) + " bytes to the line, " +
             std::to_string(net_.bytesFromLine) + " from the line, " +
             std::to_string(net_.input.read()) + " read from input, " +
             std::to_string(net_.lostIn) + " received and discarded, backlog peak " +
             std::to_string(net_.backlogPeak) + " of " + std::to_string(kBacklogLimit) + ", " +
             std::to_string(net_.noSpaceRetries) + " no-space retries");
    }
}

// Records go to stdout whole; once it fails, the session stops and says why.
void Session::WriteOut(const std::string& text)
{
    if (stdoutGone_ || text.empty()) return;
    if (WriteAll(1, text)) return;
    stdoutError_ = strerror(errno);
    stdoutGone_ = true;
}

bool Session::IsLinePoint(int32_t id) const
{
    for (const PointSpec& point : options_.points) {
        if (point.id == id) return point.kind == 40 && point.type == 3;
    }
    return false;
}
