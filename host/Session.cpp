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
    else failed_ = true;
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
