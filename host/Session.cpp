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
#include <unistd.h>

#include "Blocks.h"
#include "Console.h"
#include "Json.h"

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

const char kHexDigits[] = "0123456789ABCDEF";

// The settings whose change makes a section "changed" at a reload: what command 11 carries.
bool SameNetworkSettings(const Options& a, const Options& b)
{
    return a.port == b.port && a.baud == b.baud && a.dataBits == b.dataBits &&
           a.parity == b.parity && a.stopBits == b.stopBits && a.flow == b.flow &&
           a.packetMode == b.packetMode && a.idleTimeout == b.idleTimeout &&
           a.interval == b.interval && a.hex == b.hex && a.noDrain == b.noDrain;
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

Session::Session(const Options& options, const std::vector<std::string>& args,
                 const DriverLibrary& library)
    : options_(options), args_(args), library_(library)
{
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
    LineSettingsWords(o, settings.lineSettings);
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
        auto onSet = [this](const std::string& network, int32_t point,
                            const std::string& payload) { OnSet(network, point, payload); };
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
    }
    inputNet_ = inputName_.empty() ? nullptr : FindNetwork(inputName_);
    if (inputNet_ != nullptr) inputNet_->input = InputQueue();
    inputEnded_ = inputNet_ == nullptr && inputName_.empty() && options_.input != "none";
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
    return failed_ || incomplete_ ? 1 : 0;
}

size_t Session::DevicePending(const NetworkStream& n) const
{
    PortTable& ports = const_cast<PortTable&>(ports_);
    SerialPort* port = ports.Find(n.openHandle);
    return port ? port->pending.size() : 0;
}

size_t Session::Backlog(const NetworkStream& n) const
{
    return n.input.size() + n.setBytes + n.ringUsed + DevicePending(n);
}

// After the end of input plugin-host goes on until linger ms after the end or after the
// last byte that left it on any network, whichever is later: a long queue is still sent
// whole, and a device that takes nothing cannot hold it for ever.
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
    if (inputEnded_) endOfInput_ = now;
    while (!stopNow_) {
        now = NowMs();
        int64_t stopAt = 0;
        if (!Lingering(now, &stopAt)) break;
        bool ticked = false;
        int64_t nextTick = now + 1000;
        for (auto& n : nets_) {
            if (now >= n->nextTick) {
                Tick(*n, now);
                n->nextTick += n->interval;
                if (n->nextTick <= now) n->nextTick = now + n->interval;
                ticked = true;
            }
            nextTick = std::min(nextTick, n->nextTick);
        }
        if (ticked) continue;
        std::vector<pollfd> fds;
        fds.push_back({signalPipe[0], POLLIN, 0});
        bool reading = false;
        if (inputNet_ != nullptr && !inputEnded_) {
            size_t room = kBacklogLimit - std::min<size_t>(Backlog(*inputNet_), kBacklogLimit);
            reading = room > 0;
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
            ssize_t n = read(signalPipe[0], codes, sizeof codes);
            for (ssize_t i = 0; i < n; ++i) {
                if (codes[i] == SIGHUP) Reload();
                else stopNow_ = true;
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
    size_t room = kBacklogLimit - std::min<size_t>(Backlog(*inputNet_), kBacklogLimit);
    char buffer[4096];
    ssize_t n = read(0, buffer, std::min(room, sizeof buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        inputNet_->input.End();
        inputEnded_ = true;
        endOfInput_ = now;
        return;
    }
    inputNet_->input.Append(buffer, (size_t)n);
    inputRead_ += (uint64_t)n;
    inputNet_->backlogPeak = std::max(inputNet_->backlogPeak, Backlog(*inputNet_));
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
    n.backlogPeak = std::max(n.backlogPeak, Backlog(n));
    if (Verbose(2) && now >= nextBacklogNote_) {
        for (const auto& each : nets_) NoteBacklog(*each);
        nextBacklogNote_ = now + 1000;
    }
}

// One string write to the driver; false when it was not taken (no space: retried at the
// next tick, or the driver refused the command).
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
    for (const PointSpec& spec : n->options.points) isString = isString || (spec.id == point && spec.type == 3);
    if (!isString) {
        ++n->setRefused;
        ++setUnknown_;
        Note("MQTT: " + topic + ": network " + network + " has no string point " +
             std::to_string(point) + "; " + Plural(payload.size(), "byte") + " not written");
        return;
    }
    if (!n->sets.Push({network, point, payload})) {
        ++setOverflow_;
        if (n->sets.overflow() == 1 || n->sets.overflow() % 100 == 0) {
            Note("MQTT: " + topic + ": the queue of set messages for " + network + " is full (" +
                 Plural(n->sets.size(), "message") + ", " + Plural(n->sets.bytes(), "byte") +
                 "); " + Plural(n->sets.overflow(), "message") + " not written so far");
        }
        incomplete_ = true;
        return;
    }
    AcceptSets(*n);
}

// Moves waiting set messages into writes while the backlog bound has room for each
// whole; a message larger than the bound goes in alone, once nothing else is waiting.
void Session::AcceptSets(NetworkStream& n)
{
    const bool hex = n.options.hex;
    const size_t perWrite = hex ? kHexWriteMax / 2 : kPlainWriteMax;
    while (!n.sets.empty()) {
        SetMessage& message = n.sets.front();
        size_t backlog = Backlog(n);
        if (backlog > 0 && backlog + message.payload.size() > kBacklogLimit) return;
        SetWrite write;
        write.point = message.point;
        for (size_t i = 0; i < message.payload.size(); ++i) {
            uint8_t b = (uint8_t)message.payload[i];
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
    if (port == nullptr || port->pending.empty()) return;
    size_t taken = SendToDevice(*port, nullptr, 0, 0);
    n.bytesToLine += taken;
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
                   std::to_string(n.input.size()) + ", set messages " +
                   std::to_string(n.setBytes) + ", driver " + std::to_string(n.ringUsed) +
                   ", device " + std::to_string(DevicePending(n)) + "), peak " +
                   std::to_string(n.backlogPeak) + " of " + std::to_string(kBacklogLimit));
}

// ======== Reload ===========================================================================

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
        Note("reload: [network NAME] sections cannot come or go at a reload; the settings "
             "stay as they were");
        return;
    }
    if (!options_.networks.empty()) {
        ReloadSections(fresh);
        return;
    }
    // One network: command 11 with what the file says now.
    NetworkStream& n = *nets_.front();
    fresh.points = options_.points;
    fresh.writePoint = options_.writePoint;
    fresh.driver = options_.driver;
    fresh.pty = options_.pty;
    fresh.mqtt = options_.mqtt;
    fresh.json = options_.json;
    fresh.input = options_.input;
    options_ = fresh;
    n.options = fresh;
    if (levelAddress_ != nullptr) *levelAddress_ = options_.logLevel;
    if (!AttachPort(n)) return;
    if (AddOrUpdateNetwork(n, SD_CMD_UPDATE_NETWORK)) Note("reloaded " + options_.config);
}

// A changed section gets command 11, a new one command 10, a removed one command 12; the
// others carry on untouched. Points and the write point of a section are kept.
void Session::ReloadSections(const Options& fresh)
{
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
    for (const NetworkSection& section : fresh.networks) {
        NetworkStream* n = FindNetwork(section.name);
        if (n == nullptr) {
            nets_.push_back(std::make_unique<NetworkStream>());
            NetworkStream& fresh_n = *nets_.back();
            fresh_n.name = section.name;
            fresh_n.options = section.options;
            if (!StartNetwork(fresh_n)) return;
            if (section.name == inputName_) {
                InputQueue waiting;
                inputNet_ = &fresh_n;
                fresh_n.input = waiting;
            }
            ++added;
            continue;
        }
        if (!SamePoints(n->options, section.options)) {
            NoteFor(*n, "reload: points and the write point are not reloaded; they stay as "
                        "they were");
        }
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
        if (!AddOrUpdateNetwork(*n, SD_CMD_UPDATE_NETWORK)) return;
        ++changed;
    }
    Options kept = fresh;
    kept.driver = options_.driver;
    kept.mqtt = options_.mqtt;
    kept.json = options_.json;
    kept.input = options_.input;
    kept.rawOut = options_.rawOut;
    options_ = kept;
    several_ = several_ || nets_.size() > 1;
    if (levelAddress_ != nullptr) *levelAddress_ = options_.logLevel;
    Note("reloaded " + options_.config + ": " + Plural(changed, "network") + " changed, " +
         std::to_string(added) + " added, " + std::to_string(removed) + " removed, " +
         std::to_string(same) + " unchanged");
}

// ======== The end ==========================================================================

// Command 12 for one network, after what the driver holds is reported; what was not sent
// is counted and named.
void Session::RemoveNetwork(NetworkStream& n)
{
    if (n.network == nullptr) return;
    if (n.held > 0 && !failed_) Drain(n);
    size_t inDriver = n.ringUsed;
    size_t waiting = n.input.size() + n.setBytes;
    size_t queuedSets = n.sets.bytes();
    uint64_t lostBefore = n.lostAtClose;
    NetworkCommand(n, SD_CMD_REMOVE_NETWORK, nullptr, 48, "remove network");
    SerialPort* port = ports_.Find(n.openHandle);
    if (port != nullptr) {
        n.lostAtClose += ports_.Close(n.openHandle);
        n.openHandle = 0;
    }
    uint64_t device = n.lostAtClose - lostBefore;
    uint64_t unsent = waiting + queuedSets + inDriver + device;
    if (unsent > 0) {
        NoteFor(n, Plural(unsent, "byte") + " not sent: " + std::to_string(waiting + queuedSets) +
                       " waiting in plugin-host, " + std::to_string(inDriver) +
                       " in the driver, " + std::to_string(device) + " not taken by the device");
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
        NoteFor(n, "stopped: " + std::to_string(n.bytesToLine) + " bytes to the line, " +
                       std::to_string(n.bytesFromLine) + " from the line, " +
                       (&n == inputNet_ ? std::to_string(inputRead_) : std::string("0")) +
                       " read from input, backlog peak " + std::to_string(n.backlogPeak) +
                       " of " + std::to_string(kBacklogLimit) + ", " +
                       std::to_string(n.noSpaceRetries) + " no-space retries");
    }
    if (mqtt_.started()) mqtt_.RemoveNetwork(n.name);
}

void Session::Stop()
{
    for (auto& n : nets_) RemoveNetwork(*n);
    // Ports the driver left open (a failed start) go too.
    while (!ports_.ports().empty()) ports_.Close(ports_.ports().front().handle);
    if (mqtt_.started()) {
        uint64_t waiting = mqtt_.Stop(NowMs() + options_.linger);
        uint64_t dropped = mqtt_.outbox().dropped();
        if (waiting + dropped > 0) {
            std::string by;
            for (const auto& entry : mqtt_.outbox().droppedByNetwork()) {
                by += (by.empty() ? "" : ", ") + entry.first + " " + std::to_string(entry.second);
            }
            Note("MQTT: " + Plural(waiting + dropped, "record") + " not published: " +
                 std::to_string(waiting) + " waiting for the broker, " +
                 std::to_string(dropped) + " did not fit the queue" +
                 (by.empty() ? "" : " (" + by + ")"));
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
}

bool Session::IsLinePoint(const NetworkStream& n, int32_t id) const
{
    for (const PointSpec& point : n.options.points) {
        if (point.id == id) return point.kind == 40 && point.type == 3;
    }
    return false;
}
