// The session runs in one thread: a poll loop that reads stdin, plays the far ends of the
// embedded pseudo-terminals, serves the MQTT link and ticks each network at the interval
// the driver asked for it. Every host request arrives synchronously inside a command,
// through HostCallback, and belongs to the network of that command.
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

const char kHexDigits[] = "0123456789ABCDEF";

// What command 11 carries: a section whose settings differ is "changed" at a reload.
bool SameNetworkSettings(const Options& a, const Options& b)
{
    return a.port == b.port && a.line == b.line && a.packetMode == b.packetMode &&
           a.idleTimeout == b.idleTimeout && a.interval == b.interval && a.hex == b.hex;
}

bool SamePoints(const Options& a, const Options& b)
{
    if (a.points.size() != b.points.size() || a.writePoint != b.writePoint) return false;
    for (size_t i = 0; i < a.points.size(); ++i) {
        const PointSpec& p = a.points[i];
        const PointSpec& q = b.points[i];
        if (p.id != q.id || p.kind != q.kind || p.type != q.type || p.address != q.address) {
            return false;
        }
    }
    return true;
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
    ports_.SetLocking(!options_.noLock);
    if (stdoutClosed) {
        stdoutGone_ = true;
        stdoutError_ = "it was closed at start";
    }
}

Session::~Session()
{
    if (current == this) current = nullptr;
    for (auto& n : nets_) ClosePtyPair(&n->embedded);
    ClosePtyPair(&farEnd_);
}

void Session::NoteFor(const NetworkStream& n, const std::string& text) const
{
    Note(several_ ? n.name + ": " + text : text);
}

NetworkStream* Session::FindNetwork(const std::string& name)
{
    for (auto& n : nets_) {
        if (n->name == name) return n.get();
    }
    return nullptr;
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
// Every request the driver makes meanwhile belongs to n.
bool Session::NetworkCommand(NetworkStream& n, uint32_t code, void* argument, int32_t size,
                             const char* what)
{
    std::vector<uint8_t> block((size_t)size, 0);
    memcpy(block.data(), &n.network, sizeof n.network);
    memcpy(block.data() + 4, &argument, sizeof argument);
    NetworkStream* outer = active_;
    active_ = &n;
    bool ok = Command(code, block.data(), size, what);
    active_ = outer;
    if (code == SD_CMD_ADD_NETWORK || code == SD_CMD_REMOVE_NETWORK) {
        memcpy(&n.network, block.data(), sizeof n.network);
    }
    return ok;
}

bool Session::AddOrUpdateNetwork(NetworkStream& n, uint32_t code)
{
    const Options& o = n.options;
    PortSettings settings;
    memset(&settings, 0, sizeof settings);
    settings.portId = n.portId;
    o.line.ToWords(settings.lineSettings);
    CustomParam params[4];
    memset(params, 0, sizeof params);
    const int32_t values[4] = {o.packetMode, o.idleTimeout, o.interval, o.hex ? 0 : 1};
    for (int i = 0; i < 4; ++i) {
        params[i].paramId = i;
        params[i].isSet = 1;
        params[i].paramValue = values[i];
    }
    NetworkDescription description;
    memset(&description, 0, sizeof description);
    description.networkHandle = n.handle;
    description.paramCount = 4;
    description.customParams = params;
    description.portSettings = &settings;
    return NetworkCommand(n, code, &description, 48,
                          code == SD_CMD_ADD_NETWORK ? "add network" : "update network");
}

// Maps the next port id to the device (or the network's embedded pair), making the pair
// if needed.
bool Session::AttachPort(NetworkStream& n)
{
    std::string path = n.options.port;
    if (path.empty()) {
        if (n.embedded.master < 0) {
            std::string error;
            if (!MakePtyPair(&n.embedded, &error)) {
                NoteFor(n, error);
                return false;
            }
            if (options_.pty) {
                if (!MakePtyPair(&farEnd_, &error)) {
                    Note(error);
                    return false;
                }
                Pump toFar, fromFar;
                toFar.from = n.embedded.master;
                toFar.to = farEnd_.master;
                fromFar.from = farEnd_.master;
                fromFar.to = n.embedded.master;
                n.pumps = {toFar, fromFar};
                Note("far end: " + farEnd_.path);
            } else {
                Pump echo;
                echo.from = echo.to = n.embedded.master;
                n.pumps = {echo};
                if (Verbose(1)) NoteFor(n, "echo peer on " + n.embedded.path);
            }
        }
        path = n.embedded.path;
    }
    auto current = portPaths_.find(n.portId);
    if (current != portPaths_.end() && current->second == path) return true;
    for (const auto& entry : portPaths_) {
        if (entry.second == path) {
            n.portId = entry.first;
            return true;
        }
    }
    n.portId = (int32_t)portPaths_.size() + 1;
    portPaths_[n.portId] = path;
    return true;
}

// Command 10, the points and the first commit, which asks for the ticks.
bool Session::StartNetwork(NetworkStream& n)
{
    n.handle = nextHandle_++;
    n.input.SetHex(n.options.hex);
    n.input.SetEol(n.options.eol);
    n.input.End();  // only the input network's queue takes stdin
    n.sets = SetQueue((size_t)options_.mqtt.setQueueLimit, kSetQueueBytes);
    if (!AttachPort(n)) return false;
    if (!AddOrUpdateNetwork(n, SD_CMD_ADD_NETWORK)) return false;
    if (!NetworkCommand(n, SD_CMD_CHANGE_SET_START, nullptr, 8, "change set start")) return false;
    std::vector<PointItem> items(n.options.points.size());
    memset(items.data(), 0, items.size() * sizeof(PointItem));
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].pointId = n.options.points[i].id;
        items[i].pointKind = n.options.points[i].kind;
        items[i].dataType = n.options.points[i].type;
        items[i].addressText = n.options.points[i].address.c_str();
    }
    PointList list = {(int32_t)items.size(), items.data()};
    if (!NetworkCommand(n, SD_CMD_ADD_POINTS, &list, 8, "add points")) return false;
    if (pointRefused_) {
        // Writing to a point the driver does not hold would go nowhere.
        NoteFor(n, "the driver did not take every point (its table is full); stopping");
        failed_ = true;
        return false;
    }
    if (!NetworkCommand(n, SD_CMD_CHANGE_SET_COMMIT, nullptr, 8, "commit")) return false;
    if (n.interval <= 0) {
        NoteFor(n, "the driver asked for no periodic ticks");
        failed_ = true;
        return false;
    }
    n.nextTick = NowMs();
    n.lastSendProgress = n.nextTick;
    if (mqtt_.started()) mqtt_.AddNetwork(n.name);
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

    std::vector<std::pair<std::string, Options>> wanted;
    if (options_.networks.empty()) {
        wanted.push_back({kSingleNetworkName, options_});
    } else {
        for (const NetworkSection& section : options_.networks) {
            wanted.push_back({section.name, section.options});
        }
    }
    several_ = wanted.size() > 1;
    form_ = options_.json     ? OutputForm::Json
            : options_.rawOut ? OutputForm::Raw
            : several_        ? OutputForm::NamedText
                              : OutputForm::Text;
    inputName_ = options_.input == "none" ? std::string()
                 : options_.input.empty() ? wanted.front().first
                                          : options_.input;
    if (!options_.mqtt.host.empty()) {
        std::vector<std::string> names;
        for (const auto& w : wanted) names.push_back(w.first);
        std::string error;
        auto onSet = [this](const std::string& network, int32_t point, const std::string& payload) {
            OnSet(network, point, payload);
        };
        if (!mqtt_.Start(options_.mqtt, names, onSet, &error)) {
            Note(error);
            failed_ = true;
            return false;
        }
    }
    for (const auto& w : wanted) {
        nets_.push_back(std::make_unique<NetworkStream>());
        NetworkStream& n = *nets_.back();
        n.name = w.first;
        n.options = w.second;
        if (!StartNetwork(n)) return false;
        if (n.name == inputName_) {
            inputNet_ = &n;
            n.input = InputQueue();
            n.input.SetHex(n.options.hex);
            n.input.SetEol(n.options.eol);
        }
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

size_t Session::DevicePending(const NetworkStream& n) const
{
    size_t pending = 0;
    for (const SerialPort& port : const_cast<PortTable&>(ports_).ports()) {
        if (port.handle == n.openHandle || port.handle == n.lostHandle) {
            pending += port.pending.size();
        }
    }
    return pending;
}

size_t Session::Backlog(const NetworkStream& n) const
{
    return n.input.size() + n.setBytes + n.ringUsed + DevicePending(n) + n.carried.size();
}

// After the end of input plugin-host goes on until linger ms after the end or after the
// last byte that left it on any network, whichever is later: a long queue is still sent
// whole, and a device that takes nothing cannot hold it for ever. With no input (--input
// none) it runs until a signal.
bool Session::Lingering(int64_t now, int64_t* stopAt) const
{
    if (!inputEnded_) return true;
    int64_t last = endOfInput_;
    for (const auto& n : nets_) last = std::max(last, n->lastSendProgress);
    *stopAt = last + options_.linger;
    return now < *stopAt;
}

void Session::Loop()
{
    int64_t now = NowMs();
    while (!stopNow_) {
        now = NowMs();
        int64_t stopAt = 0;
        if (!Lingering(now, &stopAt)) break;
        // Each network at its own interval; one tick costs O(its writes and records).
        bool ticked = false;
        int64_t nextTick = now + 1000;
        for (size_t i = 0; i < nets_.size() && !stopNow_; ++i) {
            NetworkStream& n = *nets_[i];
            if (now >= n.nextTick) {
                Tick(n, now);
                n.nextTick += n.interval;
                if (n.nextTick <= now) n.nextTick = now + n.interval;
                ticked = true;
            }
            nextTick = std::min(nextTick, n.nextTick);
        }
        if (ticked) continue;
        std::vector<pollfd> fds;
        fds.push_back({signalPipe[0], POLLIN, 0});
        bool reading = false;
        if (inputNet_ != nullptr && !inputEnded_) {
            reading = Backlog(*inputNet_) < (size_t)kBacklogLimit;
        }
        fds.push_back({reading ? 0 : -1, POLLIN, 0});
        size_t mqttAt = fds.size();
        if (mqtt_.started()) mqtt_.AddPollFds(&fds);
        size_t firstPump = fds.size();
        for (auto& n : nets_) {
            for (const Pump& pump : n->pumps) {
                fds.push_back({pump.from, PumpReadEvents(pump), 0});
                fds.push_back({pump.to, PumpWriteEvents(pump), 0});
            }
        }
        int64_t wait = nextTick - now;
        if (inputEnded_) wait = std::min(wait, stopAt - now);
        if (mqtt_.started()) wait = std::min(wait, mqtt_.WaitMs(now));
        int ready = poll(fds.data(), fds.size(), (int)std::max<int64_t>(wait, 0));
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char codes[16];
            ssize_t count = read(signalPipe[0], codes, sizeof codes);
            for (ssize_t i = 0; i < count; ++i) {
                if (codes[i] == SIGHUP) {
                    Reload();
                } else {
                    stopNow_ = true;
                    if (stopSignal_ == 0) stopSignal_ = codes[i];
                }
            }
            if (stopNow_) break;
        }
        if (reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            ReadInput(NowMs());
        }
        if (mqtt_.started()) mqtt_.Service(fds, mqttAt, NowMs());
        size_t at = firstPump;
        for (auto& n : nets_) {
            for (Pump& pump : n->pumps) {
                if (at + 1 < fds.size() && (fds[at].revents || fds[at + 1].revents)) RunPump(pump);
                at += 2;
            }
        }
        if (stdoutGone_) stopNow_ = true;
    }
}

void Session::ReadInput(int64_t now)
{
    if (inputNet_ == nullptr) return;
    NetworkStream& n = *inputNet_;
    size_t room = kBacklogLimit - std::min<size_t>(Backlog(n), kBacklogLimit);
    char buffer[4096];
    ssize_t got = read(0, buffer, std::min(room, sizeof buffer));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
        if (got < 0) {
            Note(std::string("cannot read the input: ") + strerror(errno));
            incomplete_ = true;
        }
        n.input.End();
        inputEnded_ = true;
        endOfInput_ = now;
        NoteInputFaults();
        return;
    }
    n.input.Append(buffer, (size_t)got);
    NoteInputFaults();
    n.backlogPeak = std::max(n.backlogPeak, Backlog(n));
}

void Session::NoteInputFaults()
{
    if (inputNet_ == nullptr) return;
    for (const std::string& fault : inputNet_->input.TakeFaults()) NoteFor(*inputNet_, fault);
}

// A device that went away while open: say so once, keep what it had not taken, and give
// the driver a new port id so that it closes the port, reports offline and retries the
// open every tick until the device is back.
void Session::CheckLostPort(NetworkStream& n)
{
    SerialPort* port = ports_.Find(n.openHandle);
    if (port == nullptr || !PortLost(*port)) return;
    std::string path = port->path;
    NoteFor(n, "lost " + path + ": " + strerror(port->error != 0 ? port->error : EIO));
    uint64_t inKernel = UnsentInKernel(*port);
    n.ledger.LoseKernelOutput(inKernel);
    n.carried.insert(n.carried.end(), port->pending.begin(), port->pending.end());
    if (inKernel > 0)
        NoteFor(n, Plural(inKernel, "byte") + " the device had taken are lost with it");
    if (!port->pending.empty()) {
        NoteFor(n, Plural(port->pending.size(), "byte") + " not taken yet are kept for the reopen");
    }
    port->pending.clear();
    n.lostPath = path;
    n.lostHandle = port->handle;
    n.portId = (int32_t)portPaths_.size() + 1;
    portPaths_[n.portId] = path;
    AddOrUpdateNetwork(n, SD_CMD_UPDATE_NETWORK);
}

// What a lost device had not taken goes first on its reopened port. Not at the open
// itself: the driver flushes a port it opens, and these bytes are not the flush's.
void Session::MoveCarried(NetworkStream& n, SerialPort& port)
{
    if (n.carried.empty()) return;
    port.pending.insert(port.pending.begin(), n.carried.begin(), n.carried.end());
    n.carried.clear();
}

void Session::Tick(NetworkStream& n, int64_t now)
{
    AcceptSets(n);
    FeedDriver(n, now);
    PushDevice(n, now);
    n.receivedThisTick = 0;
    int64_t time = now;
    if (!NetworkCommand(n, SD_CMD_TICK, &time, 8, "tick")) return;
    if (n.receivedThisTick > 0 && n.held > 0 && !n.options.noDrain) Drain(n);
    CheckLostPort(n);
    n.backlogPeak = std::max(n.backlogPeak, Backlog(n));
    if (Verbose(2) && now >= nextBacklogNote_) {
        for (const auto& each : nets_) NoteBacklog(*each);
        nextBacklogNote_ = now + 1000;
    }
}

// One string write to the driver; false when it was not taken (no space: it is tried
// again at the next tick) or the driver refused the command.
bool Session::WriteValue(NetworkStream& n, int32_t point, const std::string& text)
{
    PointValue value;
    memset(&value, 0, sizeof value);
    value.pointId = point;
    value.dataType = SD_TYPE_STRING;
    memcpy(value.data, text.data(), std::min(text.size(), sizeof value.data - 1));
    n.noSpace = false;
    n.writing = true;
    bool ok = NetworkCommand(n, SD_CMD_WRITE_VALUE, &value, (int32_t)sizeof value, "write");
    n.writing = false;
    if (!ok) return false;
    if (n.noSpace) {
        // The driver dropped the write whole: it stays first in line for the next tick.
        ++n.noSpaceRetries;
        return false;
    }
    return true;
}

// Writes queued set messages, then queued input, while the driver's transmit ring has
// room for each write whole: never more than 1023 bytes between two sends. Costs
// O(writes), at most 1023 bytes' worth per tick.
void Session::FeedDriver(NetworkStream& n, int64_t now)
{
    if (n.openHandle == 0) return;
    // The device is behind by a ring's worth already: hold input here, where it counts.
    if (DevicePending(n) >= kRingCapacity) return;
    while (!stopNow_ && !n.setWrites.empty()) {
        SetWrite& write = n.setWrites.front();
        if (n.ringUsed + write.lineBytes > kRingCapacity) return;
        if (!WriteValue(n, write.point, write.text)) return;
        n.ringUsed += write.lineBytes;
        InputChunk written;
        written.lineBytes = write.lineBytes;
        n.ledger.Write(written, true);
        n.setBytes -= write.lineBytes;
        n.setWrites.pop_front();
        n.lastSendProgress = now;
    }
    const PointSpec* point = WritePointOf(n.options);
    if (point == nullptr) return;
    InputChunk chunk;
    // The last write of a tick is cut to the room left, so every tick can carry 1023.
    while (!stopNow_ && n.input.Next(n.options.hex, &chunk, kRingCapacity - n.ringUsed)) {
        if (chunk.text.empty()) {
            n.input.Consume(chunk);
            continue;
        }
        if (n.ringUsed + chunk.lineBytes > kRingCapacity) break;
        if (!WriteValue(n, point->id, chunk.text)) return;
        n.ringUsed += chunk.lineBytes;
        n.ledger.Write(chunk, false);
        n.input.Consume(chunk);
        n.lastSendProgress = now;
    }
}

// A message on P/NAME/POINT/set: queued for its network, to be cut into writes once the
// backlog bound lets it in.
void Session::OnSet(const std::string& network, int32_t point, const std::string& payload)
{
    std::string topic = mqtt_.prefix() + "/" + network + "/" + std::to_string(point) + "/set";
    NetworkStream* n = FindNetwork(network);
    if (n == nullptr) {
        ++setUnknown_;
        Note("MQTT: " + topic + ": there is no network " + network + "; " +
             Plural(payload.size(), "byte") + " not written");
        return;
    }
    bool isString = false;
    for (const PointSpec& given : n->options.points) {
        isString = isString || (given.id == point && given.type == SD_TYPE_STRING);
    }
    if (!isString) {
        ++setUnknown_;
        Note("MQTT: " + topic + ": network " + network + " has no string point " +
             std::to_string(point) + "; " + Plural(payload.size(), "byte") + " not written");
        return;
    }
    if (!n->sets.Push({network, point, payload})) {
        ++setOverflow_;
        incomplete_ = true;
        if (n->sets.overflow() == 1 || n->sets.overflow() % 100 == 0) {
            Note("MQTT: " + topic + ": the queue of set messages for " + network + " is full (" +
                 Plural(n->sets.size(), "message") + ", " + Plural(n->sets.bytes(), "byte") +
                 "); " + Plural(n->sets.overflow(), "message") + " not written so far");
        }
        return;
    }
    AcceptSets(*n);
}

// Moves waiting set messages into writes while the backlog bound has room for each
// whole; a message larger than the bound goes in alone, once nothing else is waiting.
// The bytes go exactly: hex text in hex mode; in plain text zero bytes are left out
// (counted) and the line end of --eol follows each message. Costs O(message).
void Session::AcceptSets(NetworkStream& n)
{
    const bool hex = n.options.hex;
    const size_t perWrite = hex ? kHexWriteMax / 2 : kPlainWriteMax;
    while (!n.sets.empty()) {
        SetMessage& message = n.sets.front();
        std::string bytes = hex ? message.payload : message.payload + n.options.eol;
        size_t backlog = Backlog(n);
        if (backlog > 0 && backlog + bytes.size() > kBacklogLimit) return;
        SetWrite write;
        write.point = message.point;
        for (size_t i = 0; i < bytes.size(); ++i) {
            uint8_t b = (uint8_t)bytes[i];
            if (!hex && b == 0) {
                ++n.setZeros;  // a zero byte would end the plain string value
                continue;
            }
            if (hex) {
                write.text += kHexDigits[b >> 4];
                write.text += kHexDigits[b & 15];
            } else {
                write.text += (char)b;
            }
            if (++write.lineBytes == perWrite) {
                n.setBytes += write.lineBytes;
                n.setWrites.push_back(write);
                write.text.clear();
                write.lineBytes = 0;
            }
        }
        if (write.lineBytes > 0) {
            n.setBytes += write.lineBytes;
            n.setWrites.push_back(write);
        }
        n.backlogPeak = std::max(n.backlogPeak, Backlog(n));
        n.sets.Pop();
    }
}

// Offers the device what it has not taken yet, without waiting.
void Session::PushDevice(NetworkStream& n, int64_t now)
{
    SerialPort* port = ports_.Find(n.openHandle);
    if (port == nullptr || port->handle == n.lostHandle) return;
    MoveCarried(n, *port);
    if (port->pending.empty()) return;
    size_t taken = SendToDevice(*port, nullptr, 0, 0);
    n.ledger.Settle(taken, true);
    if (taken > 0) n.lastSendProgress = now;
}

// Reads the first kind-40 string point as often as the driver holds chunks for it, so the
// receive ring empties at every tick instead of waiting for a quiet line.
void Session::Drain(NetworkStream& n)
{
    const PointSpec* point = FirstLinePointOf(n.options);
    if (point == nullptr || n.held <= 0) return;
    size_t count = (size_t)((n.held + kChunk - 1) / kChunk);
    std::vector<PointItem> items(count);
    memset(items.data(), 0, count * sizeof(PointItem));
    for (PointItem& item : items) {
        item.pointId = point->id;
        item.pointKind = point->kind;
        item.dataType = point->type;
        item.addressText = point->address.c_str();
    }
    PointList list = {(int32_t)count, items.data()};
    NetworkCommand(n, SD_CMD_READ_VALUES, &list, 8, "read values");
}

void Session::NoteBacklog(const NetworkStream& n)
{
    NoteFor(n, "backlog " + std::to_string(Backlog(n)) + " bytes (input " +
                   std::to_string(n.input.size()) +
                   (mqtt_.started() ? ", set messages " + std::to_string(n.setBytes) : "") +
                   ", driver " + std::to_string(n.ringUsed) + ", device " +
                   std::to_string(DevicePending(n)) + "), peak " + std::to_string(n.backlogPeak) +
                   " of " + std::to_string(kBacklogLimit));
}

// ======== Reload ===========================================================================

// The update may reopen the port, and its open flushes: let the output go first.
void Session::DrainBeforeUpdate(NetworkStream& n)
{
    SerialPort* port = ports_.Find(n.openHandle);
    if (port == nullptr) return;
    bool drained = false;
    n.ledger.Settle(DrainOutput(*port, options_.linger, &drained), true);
    if (!drained) {
        NoteFor(n, "reload: " + port->path + " did not take all its output within --linger");
    }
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
    if (options_.networks.empty() != fresh.networks.empty()) {
        Note("reload: [network NAME] sections cannot come or go while running; the settings "
             "stay as they were");
        return;
    }
    if (!options_.networks.empty()) {
        ReloadSections(fresh);
        return;
    }
    // One network: command 11 with what the file says now.
    NetworkStream& n = *nets_.front();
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
    fresh.mqtt = options_.mqtt;
    fresh.json = options_.json;
    fresh.input = options_.input;
    options_ = fresh;
    n.options = fresh;
    n.input.SetEol(options_.eol);
    ports_.SetLocking(!options_.noLock);
    if (levelAddress_ != nullptr) *levelAddress_ = options_.logLevel;
    if (!AttachPort(n)) return;
    DrainBeforeUpdate(n);
    if (AddOrUpdateNetwork(n, SD_CMD_UPDATE_NETWORK)) Note("reloaded " + options_.config);
}

// A changed section gets command 11, a new one command 10, a removed one command 12; the
// others carry on untouched. Points, the write point and hex mode of a section are kept.
void Session::ReloadSections(const Options& fresh)
{
    for (const NetworkSection& section : fresh.networks) {
        NetworkStream* n = FindNetwork(section.name);
        if (n != nullptr && n->options.hex != section.options.hex) {
            Note("reload: network " + section.name +
                 ": --hex cannot change while running; "
                 "the settings stay as they were");
            return;
        }
    }
    int changed = 0, added = 0, removed = 0, same = 0;
    for (size_t i = 0; i < nets_.size();) {
        NetworkStream& n = *nets_[i];
        bool kept = false;
        for (const NetworkSection& section : fresh.networks) kept = kept || section.name == n.name;
        if (kept) {
            ++i;
            continue;
        }
        RemoveNetwork(n);
        if (inputNet_ == &n) {
            inputNet_ = nullptr;
            Note("reload: network " + n.name + " took stdin; input waits until it is back");
        }
        ClosePtyPair(&n.embedded);
        nets_.erase(nets_.begin() + (long)i);
        ++removed;
    }
    ports_.SetLocking(!fresh.noLock);
    for (const NetworkSection& section : fresh.networks) {
        NetworkStream* n = FindNetwork(section.name);
        if (n == nullptr) {
            nets_.push_back(std::make_unique<NetworkStream>());
            NetworkStream& added_n = *nets_.back();
            added_n.name = section.name;
            added_n.options = section.options;
            added_n.fromReload = true;
            several_ = true;
            if (!StartNetwork(added_n)) return;
            if (section.name == inputName_ && !inputEnded_) {
                inputNet_ = &added_n;
                added_n.input = InputQueue();
                added_n.input.SetHex(added_n.options.hex);
                added_n.input.SetEol(added_n.options.eol);
            }
            ++added;
            continue;
        }
        if (!SamePoints(n->options, section.options)) {
            NoteFor(*n, "reload: points and the write point are not reloaded; they stay as "
                        "they were");
        }
        n->input.SetEol(section.options.eol);
        n->options.eol = section.options.eol;
        n->options.noDrain = section.options.noDrain;
        if (SameNetworkSettings(n->options, section.options)) {
            ++same;
            continue;
        }
        std::vector<PointSpec> points = n->options.points;
        int32_t writePoint = n->options.writePoint;
        n->options = section.options;
        n->options.points = points;
        n->options.writePoint = writePoint;
        if (!AttachPort(*n)) continue;
        DrainBeforeUpdate(*n);
        if (!AddOrUpdateNetwork(*n, SD_CMD_UPDATE_NETWORK)) return;
        ++changed;
    }
    // One section that became several: from now on records name their network.
    if (several_ && form_ == OutputForm::Text) form_ = OutputForm::NamedText;
    Options kept = fresh;
    kept.driver = options_.driver;
    kept.mqtt = options_.mqtt;
    kept.json = options_.json;
    kept.input = options_.input;
    kept.rawOut = options_.rawOut;
    options_ = kept;
    if (levelAddress_ != nullptr) *levelAddress_ = options_.logLevel;
    Note("reloaded " + options_.config + ": " + Plural(changed, "network") + " changed, " +
         std::to_string(added) + " added, " + std::to_string(removed) + " removed, " +
         std::to_string(same) + " unchanged");
}

// ======== The end ==========================================================================

// Command 12 for one network, after what the driver holds is reported; what was not sent
// is counted and named, with the input offset to resume from.
void Session::RemoveNetwork(NetworkStream& n)
{
    if (n.network == nullptr) return;
    if (n.held > 0 && !failed_) Drain(n);
    uint64_t waiting = n.input.LineBytes(n.options.hex) + n.setBytes + n.sets.bytes();
    uint64_t inDriver = n.ringUsed;
    uint64_t lostBefore = n.ledger.lost();
    NetworkCommand(n, SD_CMD_REMOVE_NETWORK, nullptr, 48, "remove network");
    for (uint32_t handle : {n.openHandle, n.lostHandle}) {
        if (handle != 0 && ports_.Find(handle) != nullptr)
            n.ledger.Settle(ports_.Close(handle), false);
    }
    n.openHandle = n.lostHandle = 0;
    n.ledger.Settle(n.carried.size(), false);
    n.carried.clear();
    uint64_t device = n.ledger.lost() - lostBefore;
    uint64_t discarded = lostBefore;
    uint64_t unsent = waiting + inDriver + device + discarded;
    if (unsent > 0) {
        std::string resume;
        if (&n == inputNet_) {
            uint64_t offset = n.ledger.FirstUnsentOffset(n.options.hex, n.input.StreamOffset());
            resume = "; the first unsent one is input byte " + std::to_string(offset + 1) +
                     " (resume with tail -c +" + std::to_string(offset + 1) + ")";
        }
        NoteFor(n, Plural(unsent, "byte") + " not sent: " + std::to_string(waiting) +
                       " waiting in plugin-host, " + std::to_string(inDriver) + " in the driver, " +
                       std::to_string(device) + " not taken by the device, " +
                       std::to_string(discarded) + " discarded on the way" + resume);
        incomplete_ = true;
    }
    if (n.ledger.overSettled() > 0) {
        NoteFor(n, "internal fault: " + Plural(n.ledger.overSettled(), "byte") +
                       " settled that were never written; the counts above are short");
    }
    if (&n == inputNet_ && n.input.refusedLines() > 0) {
        NoteFor(n, Plural(n.input.refusedLines(), "input line") + " refused (" +
                       Plural(n.input.refusedCharacters(), "character") + "), not sent");
        incomplete_ = true;
    }
    if (!n.everOpened && !failed_ && !usageError_) {
        NoteFor(n, "the port was never opened");
        incomplete_ = true;
    }
    if (n.input.zerosDropped() + n.setZeros > 0) {
        NoteFor(n, Plural(n.input.zerosDropped() + n.setZeros, "zero byte") +
                       " of input left out: plain text cannot carry them (use --hex)");
    }
    if (n.zerosReceived > 0) {
        NoteFor(n, Plural(n.zerosReceived, "zero byte") +
                       " received and left out: plain text cannot carry them (use --hex)");
    }
    if (Verbose(1)) {
        NoteFor(n, "stopped: " + std::to_string(n.ledger.delivered()) + " bytes to the line, " +
                       std::to_string(n.bytesFromLine) + " from the line, " +
                       std::to_string(n.input.read()) + " read from input, " +
                       std::to_string(n.lostIn) + " received and discarded, backlog peak " +
                       std::to_string(n.backlogPeak) + " of " + std::to_string(kBacklogLimit) +
                       ", " + std::to_string(n.noSpaceRetries) + " no-space retries");
    }
    if (mqtt_.started()) mqtt_.RemoveNetwork(n.name);
}

void Session::Stop()
{
    FlushTraceRepeats();
    for (auto& n : nets_) RemoveNetwork(*n);
    // Ports the driver left open (a failed start) go too.
    while (!ports_.ports().empty()) ports_.Close(ports_.ports().front().handle);
    int unread = 0;
    if (inputNet_ != nullptr && !inputEnded_ && ioctl(0, FIONREAD, &unread) == 0 && unread > 0) {
        Note(Plural((uint64_t)unread, "byte") + " of input not read yet, and whatever "
                                                "follows them, are not sent");
        incomplete_ = true;
    }
    if (stdoutGone_) {
        Note("cannot write to stdout: " + stdoutError_ + "; received records were lost");
        incomplete_ = true;
    }
    if (!mqtt_.started()) return;
    uint64_t waiting = mqtt_.Stop(NowMs() + options_.linger);
    uint64_t dropped = mqtt_.outbox().dropped();
    if (waiting + dropped > 0) {
        std::string by;
        for (const auto& entry : mqtt_.outbox().droppedByNetwork()) {
            by += (by.empty() ? "" : ", ") + entry.first + " " + std::to_string(entry.second);
        }
        Note("MQTT: " + Plural(waiting + dropped, "record") + " not published: " +
             std::to_string(waiting) + " waiting for the broker, " + std::to_string(dropped) +
             " did not fit the queue" + (by.empty() ? "" : " (" + by + ")"));
        incomplete_ = true;
    }
    if (setOverflow_ > 0) {
        Note("MQTT: " + Plural(setOverflow_, "set message") +
             " did not fit the queue and were not written");
    }
    if (setUnknown_ > 0) {
        Note("MQTT: " + Plural(setUnknown_, "set message") +
             " named no string point of a network and were not written");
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

bool Session::IsLinePoint(const NetworkStream& n, int32_t id) const
{
    for (const PointSpec& point : n.options.points) {
        if (point.id == id) return point.kind == SD_KIND_LINE_DATA && point.type == SD_TYPE_STRING;
    }
    return false;
}
