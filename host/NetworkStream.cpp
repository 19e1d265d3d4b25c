// A network's two directions: input and set messages cut into writes the driver takes
// whole, the device fed without waiting, received bytes reported as records; and the
// driver's requests for its port, served on termios devices with plugin-host's handles.
#include "NetworkStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <poll.h>

#include "Blocks.h"
#include "Console.h"
#include "Json.h"
#include "ReloadPlan.h"
#include "Text.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Set-message bytes left at the stop, which came from no input: named by network and point.
std::string SetsNotSentNote(const std::string& network, const std::map<int32_t, uint64_t>& bytes)
{
    uint64_t total = 0;
    std::string each;
    for (const auto& [point, count] : bytes) {
        total += count;
        each += (each.empty() ? "" : ", ") + std::to_string(count) + " for point " +
                std::to_string(point) + " of network " + network;
    }
    return Plural(total, "byte") + " of set messages not sent: " + each;
}

}  // namespace

int32_t StreamShared::NewPortId(const std::string& path)
{
    int32_t id = (int32_t)portPaths.size() + 1;
    portPaths[id] = path;
    return id;
}

NetworkStream::NetworkStream(const std::string& name, const NetworkSettings& settings,
                             StreamShared& shared, DriverLink& link, bool fromReload)
    : name_(name), options_(settings), shared_(shared), link_(link), fromReload_(fromReload),
      records_(name_, options_, shared)
{
}

NetworkStream::~NetworkStream()
{
    ClosePtyPair(&embedded_);
}

void NetworkStream::NoteFor(const std::string& text) const
{
    NoteOf(shared_.several ? name_ : std::string(), text);
}

void NetworkStream::NoteEventFor(const std::string& text) const
{
    NoteEvent(shared_.several ? name_ : std::string(), text);
}

bool NetworkStream::Command(uint32_t code, void* argument, int32_t size, const char* what)
{
    return link_.NetworkCommand(*this, code, argument, size, what);
}

// ======== Start and settings ===============================================================

bool NetworkStream::AddOrUpdate(uint32_t code)
{
    DriverSettings wanted = DriverSettingsOf(options_);
    PortSettings settings;
    memset(&settings, 0, sizeof settings);
    settings.portId = portId_;
    memcpy(settings.lineSettings, wanted.words, sizeof settings.lineSettings);
    CustomParam params[4];
    memset(params, 0, sizeof params);
    for (int i = 0; i < 4; ++i) {
        params[i].paramId = i;
        params[i].isSet = 1;
        params[i].paramValue = wanted.params[i];
    }
    NetworkDescription description;
    memset(&description, 0, sizeof description);
    description.networkHandle = handle_;
    description.paramCount = 4;
    description.customParams = params;
    description.portSettings = &settings;
    return Command(code, &description, 48,
                   code == SD_CMD_ADD_NETWORK ? "add network" : "update network");
}

// Maps the next port id to the device (or the network's embedded pair), making the pair
// if needed.
bool NetworkStream::AttachPort()
{
    std::string path = options_.port;
    if (path.empty()) {
        if (embedded_.master < 0) {
            std::string error;
            if (!MakePtyPair(&embedded_, &error)) {
                NoteFor(error);
                return false;
            }
            if (shared_.run->pty) {
                if (!MakePtyPair(&shared_.farEnd, &error)) {
                    Note(error);
                    return false;
                }
                Pump toFar, fromFar;
                toFar.from = embedded_.master;
                toFar.to = shared_.farEnd.master;
                fromFar.from = shared_.farEnd.master;
                fromFar.to = embedded_.master;
                pumps_ = {toFar, fromFar};
                Note("far end: " + shared_.farEnd.path);
            } else {
                Pump echo;
                echo.from = echo.to = embedded_.master;
                pumps_ = {echo};
                if (Verbose(1)) NoteFor("echo peer on " + embedded_.path);
            }
        }
        path = embedded_.path;
    }
    auto current = shared_.portPaths.find(portId_);
    if (current != shared_.portPaths.end() && current->second == path) return true;
    for (const auto& entry : shared_.portPaths) {
        if (entry.second == path) {
            portId_ = entry.first;
            return true;
        }
    }
    portId_ = shared_.NewPortId(path);
    return true;
}

bool NetworkStream::Start(uint32_t handle, bool takesInput)
{
    handle_ = handle;
    input_.SetHex(options_.hex);
    input_.SetEol(options_.eol);
    if (!takesInput) input_.End();  // only the input network's queue takes stdin
    sets_ = SetQueue((size_t)shared_.run->mqtt.setQueueLimit, kSetQueueBytes);
    if (!AttachPort()) return false;
    if (!AddOrUpdate(SD_CMD_ADD_NETWORK)) return false;
    if (!Command(SD_CMD_CHANGE_SET_START, nullptr, 8, "change set start")) return false;
    std::vector<PointItem> items(options_.points.size());
    memset(items.data(), 0, items.size() * sizeof(PointItem));
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].pointId = options_.points[i].id;
        items[i].pointKind = options_.points[i].kind;
        items[i].dataType = options_.points[i].type;
        items[i].addressText = options_.points[i].address.c_str();
    }
    PointList list = {(int32_t)items.size(), items.data()};
    if (!Command(SD_CMD_ADD_POINTS, &list, 8, "add points")) return false;
    if (link_.TakePointRefused()) {
        // Writing to a point the driver does not hold would go nowhere.
        NoteFor("the driver did not take every point (its table is full); stopping");
        return false;
    }
    if (!Command(SD_CMD_CHANGE_SET_COMMIT, nullptr, 8, "commit")) return false;
    if (interval_ <= 0) {
        NoteFor("the driver asked for no periodic ticks");
        return false;
    }
    tick_.Start(NowMs());
    lastSendProgress_ = tick_.nextInterval();
    if (shared_.mqtt != nullptr && shared_.mqtt->started())
        shared_.mqtt->AddNetwork(name_, options_.points);
    return true;
}

void NetworkStream::SetEol(const std::string& eol)
{
    options_.eol = eol;
    input_.SetEol(eol);
}

void NetworkStream::SetSplit(const SplitSettings& split)
{
    options_.split = split;
    records_.Configure(split);
}

bool NetworkStream::Reconfigure(const NetworkSettings& fresh)
{
    std::vector<PointSpec> points = options_.points;
    int32_t writePoint = options_.writePoint;
    options_ = fresh;
    options_.points = points;
    options_.writePoint = writePoint;
    input_.SetEol(options_.eol);
    return AttachPort();
}

bool NetworkStream::SendUpdate()
{
    if (shared_.ports.Find(openHandle_) == nullptr) return AddOrUpdate(SD_CMD_UPDATE_NETWORK);
    if (!updatePending_) {
        updatePending_ = true;
        drainUsed_ = 0;
        lastDrainAt_ = NowMs();
    }
    return true;
}

// The update may reopen the port, and its open flushes: the output goes first. Input and
// set messages wait meanwhile; the driver's ring and the device's queue go out.
void NetworkStream::UpdateWhenDrained(int64_t now)
{
    SerialPort* port = shared_.ports.Find(openHandle_);
    bool drained = port == nullptr ||
                   (ringUsed_ == 0 && port->pending.empty() && UnsentInKernel(*port) == 0);
    drainUsed_ += std::min<int64_t>(std::max<int64_t>(now - lastDrainAt_, 0), 2 * interval_);
    lastDrainAt_ = now;
    if (!drained && drainUsed_ < shared_.run->linger) return;
    if (!drained) NoteFor("reload: " + port->path + " did not take all its output within --linger");
    updatePending_ = false;
    AddOrUpdate(SD_CMD_UPDATE_NETWORK);
}

// ======== When to tick ====================================================================

const SerialPort* NetworkStream::LivePort() const
{
    for (const SerialPort& port : shared_.ports.ports()) {
        if (port.handle == openHandle_ && port.handle != lostHandle_) return &port;
    }
    return nullptr;
}

// Work for a tick now: the port was ready, the driver's ring holds bytes for an open port,
// or input waits that the last tick made headway on or that is new. Input that made no
// headway (no write point, a partial plain line, a full driver) waits for the interval.
bool NetworkStream::WorkWaiting() const
{
    if (portReady_) return true;
    const SerialPort* port = LivePort();
    if (port == nullptr) return false;
    // Bytes the device has not taken yet: poll wakes the tick once it takes more (POLLOUT
    // in PortWatch), so a stalled device costs no tick every --min-tick.
    if (ringUsed_ > 0 && port->pending.empty()) return true;
    bool toSend = input_.size() > 0 || !setWrites_.empty();
    return toSend && (freshOut_ || fedDriver_) && DevicePending() < kRingCapacity;
}

int64_t NetworkStream::TickDueAt() const
{
    int64_t work = INT64_MAX;
    if (WorkWaiting())
        work = tick_.lastTick() == INT64_MIN ? tick_.nextInterval() : tick_.lastTick();
    if (held_ > 0 && !Stopping()) {
        // The driver reports what it holds once the line has been quiet this long.
        int64_t idle = std::min<int64_t>(std::max(options_.idleTimeout, 0), 60000);
        work = std::min(work, lastReceive_ + idle);
    }
    work = std::min(work, records_.Deadline());
    return tick_.DueAt(work, options_.minTick);
}

pollfd NetworkStream::PortWatch() const
{
    const SerialPort* port = LivePort();
    if (port == nullptr || portHup_) return {-1, 0, 0};
    short events = 0;
    if (held_ < kRingCapacity) events |= POLLIN;  // else the driver has no room for more
    if (!port->pending.empty()) events |= POLLOUT;
    return {port->fd, events, 0};
}

void NetworkStream::OnPortEvents(short revents)
{
    // A hang-up stays set: the tick finds the lost device, and poll would wake for it on
    // every turn until then.
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) portHup_ = hupSeen_ = true;
    if (revents != 0) portReady_ = true;
}

// ======== Host to line =====================================================================

void NetworkStream::StartInputAt(uint64_t offset)
{
    input_.StartAt(offset);
}

void NetworkStream::AppendInput(const char* data, size_t count)
{
    input_.Append(data, count);
    freshOut_ = true;
    backlogPeak_ = std::max(backlogPeak_, Backlog());
}

void NetworkStream::EndInput()
{
    input_.End();
}

std::vector<std::string> NetworkStream::TakeInputFaults()
{
    return input_.TakeFaults();
}

size_t NetworkStream::DevicePending() const
{
    size_t pending = 0;
    for (const SerialPort& port : shared_.ports.ports()) {
        if (port.handle == openHandle_ || port.handle == lostHandle_)
            pending += port.pending.size();
    }
    return pending;
}

size_t NetworkStream::Backlog() const
{
    return input_.size() + setBytes_ + ringUsed_ + DevicePending() + carried_.size();
}

bool NetworkStream::HasStringPoint(int32_t point) const
{
    for (const PointSpec& given : options_.points) {
        if (given.id == point && given.type == SD_TYPE_STRING) return true;
    }
    return false;
}

bool NetworkStream::QueueSet(const SetMessage& message)
{
    if (!sets_.Push(message)) return false;
    freshOut_ = true;
    AcceptSets();
    return true;
}

// Moves waiting set messages into writes while the backlog bound has room for each
// whole; a message larger than the bound goes in alone, once nothing else is waiting.
// The bytes go exactly: hex text in hex mode; in plain text zero bytes are left out
// (counted) and the line end of --eol follows each message. Costs O(message).
void NetworkStream::AcceptSets()
{
    const bool hex = options_.hex;
    const size_t perWrite = hex ? kHexWriteMax / 2 : kPlainWriteMax;
    while (!sets_.empty()) {
        SetMessage& message = sets_.front();
        std::string bytes = hex ? message.payload : message.payload + options_.eol;
        size_t backlog = Backlog();
        if (backlog > 0 && backlog + bytes.size() > kBacklogLimit) return;
        SetWrite write;
        write.point = message.point;
        for (size_t i = 0; i < bytes.size(); ++i) {
            uint8_t b = (uint8_t)bytes[i];
            if (!hex && b == 0) {
                ++setZeros_;  // a zero byte would end the plain string value
                continue;
            }
            if (hex) {
                write.text += kHexDigits[b >> 4];
                write.text += kHexDigits[b & 15];
            } else {
                write.text += (char)b;
            }
            if (++write.lineBytes == perWrite) {
                setBytes_ += write.lineBytes;
                setWrites_.push_back(write);
                write.text.clear();
                write.lineBytes = 0;
            }
        }
        if (write.lineBytes > 0) {
            setBytes_ += write.lineBytes;
            setWrites_.push_back(write);
        }
        backlogPeak_ = std::max(backlogPeak_, Backlog());
        sets_.Pop();
    }
}

void NetworkStream::Tick(int64_t now)
{
    bool paced = now >= tick_.nextInterval();
    if (paced) portHup_ = false;
    tick_.Ticked(now, interval_);
    portReady_ = false;
    freshOut_ = false;
    AcceptSets();
    size_t before = ringUsed_;
    if (!updatePending_) FeedDriver(now);
    fedDriver_ = ringUsed_ > before;
    PushDevice(now);
    if (updatePending_) UpdateWhenDrained(now);
    receivedThisTick_ = 0;
    int64_t time = now;
    if (!Command(SD_CMD_TICK, &time, 8, "tick")) return;
    if (receivedThisTick_ > 0) lastReceive_ = now;
    if (receivedThisTick_ > 0 && held_ > 0 && !options_.noDrain) Drain();
    records_.EndTick(now);
    CheckLostPort(paced);
    backlogPeak_ = std::max(backlogPeak_, Backlog());
}

void NetworkStream::OnNoSpace()
{
    if (writing_) noSpace_ = true;
}

// One string write to the driver; false when it was not taken (no space: it is tried
// again at the next tick) or the driver refused the command.
bool NetworkStream::WriteValue(int32_t point, const std::string& text)
{
    PointValue value;
    memset(&value, 0, sizeof value);
    value.pointId = point;
    value.dataType = SD_TYPE_STRING;
    memcpy(value.data, text.data(), std::min(text.size(), sizeof value.data - 1));
    noSpace_ = false;
    writing_ = true;
    bool ok = Command(SD_CMD_WRITE_VALUE, &value, (int32_t)sizeof value, "write");
    writing_ = false;
    if (!ok) return false;
    if (noSpace_) {
        // The driver dropped the write whole: it stays first in line for the next tick.
        ++noSpaceRetries_;
        return false;
    }
    return true;
}

// Writes queued set messages, then queued input, while the driver's transmit ring has
// room for each write whole: never more than 1023 bytes between two sends. Costs
// O(writes), at most 1023 bytes' worth per tick.
void NetworkStream::FeedDriver(int64_t now)
{
    if (openHandle_ == 0) return;
    // The device is behind by a ring's worth already: hold input here, where it counts.
    if (DevicePending() >= kRingCapacity) return;
    while (!Stopping() && !setWrites_.empty()) {
        SetWrite& write = setWrites_.front();
        if (ringUsed_ + write.lineBytes > kRingCapacity) return;
        if (!WriteValue(write.point, write.text)) return;
        ringUsed_ += write.lineBytes;
        ledger_.WriteSet(write.point, write.lineBytes);
        setBytes_ -= write.lineBytes;
        setWrites_.pop_front();
        lastSendProgress_ = now;
    }
    const PointSpec* point = WritePointOf(options_);
    if (point == nullptr) return;
    InputChunk chunk;
    // The last write of a tick is cut to the room left, so every tick can carry 1023.
    while (!Stopping() && input_.Next(options_.hex, &chunk, kRingCapacity - ringUsed_)) {
        if (chunk.text.empty()) {
            input_.Consume(chunk);
            continue;
        }
        if (ringUsed_ + chunk.lineBytes > kRingCapacity) break;
        if (!WriteValue(point->id, chunk.text)) return;
        ringUsed_ += chunk.lineBytes;
        ledger_.Write(chunk);
        input_.Consume(chunk);
        lastSendProgress_ = now;
    }
}

// Offers the device what it has not taken yet, without waiting.
void NetworkStream::PushDevice(int64_t now)
{
    SerialPort* port = shared_.ports.Find(openHandle_);
    if (port == nullptr || port->handle == lostHandle_) return;
    RestoreCarried(*port);
    if (port->pending.empty()) return;
    size_t taken = SendToDevice(*port, nullptr, 0, 0);
    ledger_.Settle(taken, true);
    if (taken > 0) lastSendProgress_ = now;
}

void NetworkStream::Carry(const uint8_t* bytes, size_t count)
{
    carried_.insert(carried_.end(), bytes, bytes + count);
}

// What a lost device had not taken goes first on its reopened port. Not at the open
// itself: the driver flushes a port it opens, and these bytes are not the flush's.
void NetworkStream::RestoreCarried(SerialPort& port)
{
    if (carried_.empty()) return;
    port.pending.insert(port.pending.begin(), carried_.begin(), carried_.end());
    carried_.clear();
}

// A device that went away while open: say so once, keep what it had not taken, and give
// the driver a new port id so that it closes the port, reports offline and retries the
// open every tick until the device is back.
// Looked for when poll saw a hang-up and at each tick of the driver's interval (a device
// may go without poll being asked about it), not at every tick a busy line takes.
void NetworkStream::CheckLostPort(bool look)
{
    SerialPort* port = shared_.ports.Find(openHandle_);
    if (port == nullptr || !(look || hupSeen_ || port->error != 0)) return;
    hupSeen_ = false;
    if (!PortLost(*port)) return;
    std::string path = port->path;
    NoteFor("lost " + path + ": " + strerror(port->error != 0 ? port->error : EIO));
    uint64_t inKernel = UnsentInKernel(*port);
    ledger_.LoseKernelOutput(inKernel);
    if (inKernel > 0) {
        NoteFor(Plural(inKernel, "byte") + " the device had taken " + Agree(inKernel, "is", "are") +
                " lost with it");
    }
    if (!port->pending.empty()) {
        NoteFor(Plural(port->pending.size(), "byte") + " not taken yet " +
                Agree(port->pending.size(), "is", "are") + " kept for the reopen");
    }
    Carry(port->pending.data(), port->pending.size());
    port->pending.clear();
    lostPath_ = path;
    lostHandle_ = port->handle;
    portId_ = shared_.NewPortId(path);
    AddOrUpdate(SD_CMD_UPDATE_NETWORK);
}

// ======== Line to host =====================================================================

// Reads the first kind-40 string point as often as the driver holds chunks for it, so the
// receive ring empties at every tick instead of waiting for a quiet line.
void NetworkStream::Drain()
{
    const PointSpec* point = FirstLinePointOf(options_);
    if (point == nullptr || held_ <= 0) return;
    size_t count = (size_t)((held_ + kChunk - 1) / kChunk);
    std::vector<PointItem>& items = drainItems_;
    items.resize(count);
    memset(items.data(), 0, count * sizeof(PointItem));
    for (PointItem& item : items) {
        item.pointId = point->id;
        item.pointKind = point->kind;
        item.dataType = point->type;
        item.addressText = point->address.c_str();
    }
    PointList list = {(int32_t)count, items.data()};
    Command(SD_CMD_READ_VALUES, &list, 8, "read values");
}

void NetworkStream::NoteBacklog() const
{
    bool mqtt = shared_.mqtt != nullptr && shared_.mqtt->started();
    NoteEventFor(
        "backlog " + Plural(Backlog(), "byte") + " (input " + std::to_string(input_.size()) +
        (mqtt ? ", set messages " + std::to_string(setBytes_) : "") + ", driver " +
        std::to_string(ringUsed_) + ", device " + std::to_string(DevicePending()) + "), peak " +
        std::to_string(backlogPeak_) + " of " + std::to_string(kBacklogLimit));
}

// ======== The end ==========================================================================

bool NetworkStream::Remove(bool takesInput, bool failed)
{
    if (network_ == nullptr) return true;
    bool complete = true;
    if (held_ > 0 && !failed) Drain();
    // Input and set messages are counted apart: only input has an offset to resume from.
    uint64_t waiting = input_.LineBytes(options_.hex);
    std::map<int32_t, uint64_t> setsWaiting;
    for (const SetWrite& write : setWrites_) setsWaiting[write.point] += write.lineBytes;
    for (const SetMessage& message : sets_.messages()) {
        setsWaiting[message.point] += message.payload.size();
    }
    uint64_t lostBefore = ledger_.lost() - ledger_.lostSet();
    // What the device sent that the driver had no time to take: read out and counted
    // before the close would drop it unseen.
    uint64_t leftIn = 0;
    std::string leftPath;
    if (SerialPort* port = shared_.ports.Find(openHandle_)) {
        leftPath = port->path;
        // Bounded: a peer may never stop sending. A pty hands on what it holds a piece at
        // a time, a little after each read: a short wait sees the next piece.
        for (int i = 0; i < 64; ++i) {
            uint64_t got = DiscardInput(*port);
            leftIn += got;
            pollfd more = {port->fd, POLLIN, 0};
            if (got == 0 && poll(&more, 1, 20) <= 0) break;
        }
    }
    Command(SD_CMD_REMOVE_NETWORK, nullptr, 48, "remove network");
    records_.Flush();
    for (uint32_t handle : {openHandle_, lostHandle_}) {
        if (handle != 0 && shared_.ports.Find(handle) != nullptr) {
            ledger_.Settle(shared_.ports.Close(handle), false);
        }
    }
    openHandle_ = lostHandle_ = 0;
    ledger_.Settle(carried_.size(), false);
    carried_.clear();
    // What the closes left unsettled is what the driver held.
    uint64_t inDriver = ledger_.unsettled() - ledger_.unsettledSet();
    uint64_t device = ledger_.lost() - ledger_.lostSet() - lostBefore;
    uint64_t discarded = lostBefore;
    uint64_t unsent = waiting + inDriver + device + discarded;
    if (unsent > 0) {
        std::string resume;
        if (takesInput) {
            uint64_t offset = ledger_.FirstUnsentOffset(options_.hex, input_.StreamOffset());
            resume = "; the first unsent one is input byte " + std::to_string(offset + 1) +
                     " (resume with tail -c +" + std::to_string(offset + 1) + ")";
        }
        NoteFor(Plural(unsent, "byte") + " not sent: " + std::to_string(waiting) +
                " waiting in plugin-host, " + std::to_string(inDriver) + " in the driver, " +
                std::to_string(device) + " not taken by the device, " + std::to_string(discarded) +
                " discarded on the way" + resume);
        complete = false;
    }
    std::map<int32_t, uint64_t> setsNotSent = ledger_.SetBytesNotSent();
    for (const auto& [point, count] : setsWaiting) {
        if (count > 0) setsNotSent[point] += count;
    }
    if (!setsNotSent.empty()) {
        NoteFor(SetsNotSentNote(name_, setsNotSent));
        complete = false;
    }
    if (ledger_.overSettled() > 0 || !ledger_.Consistent()) {
        NoteFor("internal fault: the ledger of bytes written does not add up (" +
                Plural(ledger_.overSettled(), "byte") +
                " settled that were never written); the counts above are short");
        complete = false;
    }
    if (leftIn > 0) {
        lostIn_ += leftIn;
        NoteFor(Plural(leftIn, "received byte") + " not reported: " + leftPath + " held " +
                Agree(leftIn, "it", "them") + " at the stop; received and discarded");
        complete = false;
    }
    if (takesInput && input_.refusedLines() > 0) {
        NoteFor(Plural(input_.refusedLines(), "input line") + " refused (" +
                Plural(input_.refusedCharacters(), "character") + "), not sent");
        complete = false;
    }
    if (!everOpened_ && !failed && !shared_.usageError) {
        NoteFor("the port was never opened");
        complete = false;
    }
    if (input_.zerosDropped() + setZeros_ > 0) {
        uint64_t zeros = input_.zerosDropped() + setZeros_;
        NoteFor(Plural(zeros, "zero byte") + " of input left out: plain text cannot carry " +
                Agree(zeros, "it", "them") + " (use --hex)");
        complete = false;  // not every input byte reached the line
    }
    if (zerosReceived_ > 0) {
        NoteFor(Plural(zerosReceived_, "zero byte") +
                " received and left out: plain text cannot carry " +
                Agree(zerosReceived_, "it", "them") + " (use --hex)");
    }
    if (Verbose(1)) {
        NoteFor("stopped: " + Plural(ledger_.delivered(), "byte") + " to the line, " +
                std::to_string(bytesFromLine_) + " from the line, " +
                std::to_string(input_.read()) + " read from input, " + std::to_string(lostIn_) +
                " received and discarded, backlog peak " + std::to_string(backlogPeak_) + " of " +
                std::to_string(kBacklogLimit) + ", " +
                Plural(noSpaceRetries_, "no-space retry", "no-space retries"));
    }
    if (shared_.mqtt != nullptr && shared_.mqtt->started()) shared_.mqtt->RemoveNetwork(name_);
    return complete;
}

// ======== The driver's requests ============================================================

int32_t NetworkStream::ServeRequest(int32_t request, uint8_t* b)
{
    switch (request) {
    case SD_REQ_PERIODIC: {
        int32_t interval = (int32_t)Word(b + offsetof(PeriodicBlock, intervalMs));
        if (interval > 0) interval_ = interval;
        if (Verbose(3)) NoteFor("ticks every " + std::to_string(interval) + " ms");
        return 0;
    }
    case SD_REQ_ONLINE_STATUS: return ServeStatus(b);
    case SD_REQ_VALUE_REPORT: return ServeReport(b);
    case SD_REQ_PORT_OPEN: return ServeOpen(b);
    case SD_REQ_PORT_FLUSH: return ServeFlush(b);
    case SD_REQ_PORT_TIMEOUT: return ServeTimeout(b);
    case SD_REQ_PORT_CLOSE: return ServeClose(b);
    case SD_REQ_PORT_SEND: return ServeSend(b);
    case SD_REQ_PORT_RECEIVE: return ServeReceive(b);
    default: return -1;
    }
}

int32_t NetworkStream::ServeStatus(const uint8_t* block)
{
    uint32_t target = Word(block + offsetof(OnlineStatusBlock, targetHandle));
    bool online = block[offsetof(OnlineStatusBlock, status)] == 1;
    const char* status = online ? "online" : "offline";
    if (target != handle_) {
        if (Verbose(1))
            Note(std::string(status) + " (status target " + std::to_string(target) + ")");
        return 0;
    }
    // A network starts offline: until it was first online, offline is no news on stderr
    // (the reason its port did not open was said).
    bool news = online || online_ || everOnline_;
    online_ = online;
    everOnline_ = everOnline_ || online;
    // A change of state is never a repeat: shown each time, past the limiter.
    if (Verbose(1) && news) {
        TheConsole().NoteLine("plugin-host: " + (shared_.several ? name_ + ": " : "") + status +
                              "\n");
    }
    if (shared_.form == OutputForm::Json) {
        shared_.writeOut(JsonStatus(WallClockMs(), name_, online) + "\n");
    }
    if (shared_.mqtt != nullptr && shared_.mqtt->started()) {
        shared_.mqtt->PublishStatus(name_, online);
    }
    return 0;
}

// The records go out through the network's records; the line points' bytes are counted
// here, where the driver's receive ring is.
int32_t NetworkStream::ServeReport(const uint8_t* block)
{
    int32_t count = (int32_t)Word(block + offsetof(ValueReportBlock, count));
    const uint8_t* records = (const uint8_t*)Address(block + offsetof(ValueReportBlock, records));
    if (records == nullptr || count <= 0) return 0;
    uint64_t received = records_.Report(records, count);
    held_ = std::max(0L, held_ - (long)received);
    bytesFromLine_ += received;
    return 0;
}

int32_t NetworkStream::ServeOpen(uint8_t* block)
{
    int32_t portId = (int32_t)Word(block + offsetof(PortOpenBlock, portId));
    auto found = shared_.portPaths.find(portId);
    if (found == shared_.portPaths.end()) {
        Note("the driver asked for port id " + std::to_string(portId) + ", which is not known");
        return -1;
    }
    LineConfig line = LineConfigOfOpenBlock(block);
    // A port that failed for good is tried again every 10 s, not at every tick.
    int64_t now = NowMs();
    if (now < retryAt_) return -1;
    std::string error;
    int code = 0;
    uint32_t handle = shared_.ports.Open(found->second, line, &error, &code);
    if (handle == 0 && !OpenErrorMayClear(code)) {
        retryAt_ = now + kPermanentRetryMs;
        // A network that a reload added, or one that ran, is not the start's.
        if (!everOpened_ && !fromReload_) cannotRun_ = true;
        if (cannotRun_ && !shared_.several) {
            // One network alone that can never open is a usage error, not a retry loop.
            NoteFor("cannot open " + found->second + ": " + error);
            shared_.usageError = true;
            shared_.stopNow = true;
            return -1;
        }
        // One note, and again at most once a minute while the fault lasts.
        if (!openTried_ || error != lastOpenError_ || now >= nextFaultNote_) {
            NoteFor("cannot open " + found->second + ": " + error +
                    "; offline, tried again every " + std::to_string(kPermanentRetryMs / 1000) +
                    " s");
            nextFaultNote_ = now + kFaultNoteMs;
        }
        openTried_ = true;
        lastOpenError_ = error;
        return -1;
    }
    retryAt_ = 0;
    if (handle == 0) {
        // Once per change of the result: the driver retries at every tick.
        if (!openTried_ || error != lastOpenError_) {
            NoteFor("cannot open " + found->second + ": " + error);
        }
        openTried_ = true;
        lastOpenError_ = error;
        return -1;
    }
    cannotRun_ = false;
    openTried_ = true;
    if (everOpened_) ++reopens_;
    everOpened_ = true;
    lastOpenError_.clear();
    lastReadError_.clear();
    PutWord(block + offsetof(PortOpenBlock, portHandle), handle);
    openHandle_ = handle;
    lostPath_.clear();
    if (Verbose(1)) NoteEventFor("opened " + found->second + " (" + line.settings.Describe() + ")");
    if (Verbose(3)) {
        NoteFor("port options: packet mode " + std::to_string(line.packetMode) + ", packet size " +
                std::to_string(line.packetSize) + ", framing characters " +
                std::to_string(line.startChar) + " and " + std::to_string(line.endChar) +
                " (not applied)");
    }
    return 0;
}

int32_t NetworkStream::ServeClose(const uint8_t* block)
{
    uint32_t handle = Word(block + offsetof(CloseBlock, portHandle));
    SerialPort* port = shared_.ports.Find(handle);
    if (port == nullptr) return -1;  // handle 0 or stale: nothing to close
    std::string path = port->path;
    if (handle == lostHandle_) {
        // A lost device takes nothing: what it still holds waits for the reopen.
        Carry(port->pending.data(), port->pending.size());
        port->pending.clear();
        lostHandle_ = 0;
    }
    size_t left = shared_.ports.Close(handle);
    if (handle == openHandle_) openHandle_ = 0;
    ledger_.Settle(left, false);
    if (left > 0) NoteEventFor("closed " + path + " with " + Plural(left, "byte") + " not taken");
    else if (Verbose(1)) NoteEventFor("closed " + path);
    return 0;
}

int32_t NetworkStream::ServeSend(const uint8_t* block)
{
    uint32_t handle = Word(block + offsetof(SendBlock, portHandle));
    const uint8_t* data = (const uint8_t*)Address(block + offsetof(SendBlock, data));
    int32_t length = (int32_t)Word(block + offsetof(SendBlock, length));
    // The driver empties its transmit ring after every send, whatever the answer.
    ringUsed_ = 0;
    SerialPort* port = shared_.ports.Find(handle);
    if (data == nullptr || length <= 0) return -1;
    if (port == nullptr) {
        // The driver counts these as sent and has let them go: say so.
        NoteFor(Plural((uint64_t)length, "byte") + " sent to port handle " +
                std::to_string(handle) + ", which is not open, " +
                Agree((uint64_t)length, "is", "are") + " lost");
        ledger_.Settle((uint64_t)length, false);
        return -1;
    }
    size_t count = (size_t)std::min<int32_t>(length, kReceiveCapacity);
    if (handle == lostHandle_) {
        // The driver's last send before it closes the lost port: kept for the reopen.
        Carry(data, count);
        return 0;
    }
    if (handle == openHandle_) RestoreCarried(*port);
    // Never waits on the loop: what the device does not take now is kept and goes first
    // when poll says it takes more (PortWatch), so a slow device holds up no other network.
    size_t taken = SendToDevice(*port, data, count, 0);
    ledger_.Settle(taken, true);
    if (taken > 0) lastSendProgress_ = NowMs();
    return 0;
}

// Delivers at most what the driver's receive ring has room for; the rest stays in the
// device until the next tick.
int32_t NetworkStream::ServeReceive(uint8_t* block)
{
    uint32_t handle = Word(block + offsetof(ReceiveBlock, portHandle));
    uint8_t* buffer = (uint8_t*)Address(block + offsetof(ReceiveBlock, buffer));
    int32_t capacity = (int32_t)Word(block + offsetof(ReceiveBlock, capacity));
    PutWord(block + offsetof(ReceiveBlock, received), 0);
    SerialPort* port = shared_.ports.Find(handle);
    if (port == nullptr || buffer == nullptr || capacity <= 0) return -1;
    long room = std::min<long>({capacity, kReceiveCapacity, kRingCapacity - held_});
    if (port->line.packetMode && port->line.packetSize > 0) {
        room = std::min<long>(room, port->line.packetSize);
    }
    if (room <= 0) return 0;
    long n = ReceiveFromDevice(*port, buffer, (size_t)room);
    if (n < 0) {
        std::string error = strerror((int)-n);
        if (error != lastReadError_) NoteFor("cannot read " + port->path + ": " + error);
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
    PutWord(block + offsetof(ReceiveBlock, received), (uint32_t)n);
    held_ += n;
    receivedThisTick_ += n;
    return 0;
}

int32_t NetworkStream::ServeTimeout(const uint8_t* block)
{
    SerialPort* port = shared_.ports.Find(Word(block + offsetof(PortTimeoutBlock, portHandle)));
    if (port == nullptr) return -1;
    int32_t timeout = (int32_t)Word(block + offsetof(PortTimeoutBlock, timeout));
    port->timeoutMs = std::max(timeout, 0);
    return 0;
}

// Counts what the flush discarded: received input read out (FIONREAD undercounts on a
// pseudo-terminal), and unsent output, the kernel's and plugin-host's. Why a pty's output
// is left alone: FlushPort.
int32_t NetworkStream::ServeFlush(const uint8_t* block)
{
    SerialPort* port = shared_.ports.Find(Word(block + offsetof(PortFlushBlock, portHandle)));
    if (port == nullptr) return -1;
    bool input = block[offsetof(PortFlushBlock, firstFlag)] != 0;
    bool output = block[offsetof(PortFlushBlock, secondFlag)] != 0;
    FlushResult done = FlushPort(*port, input, output);
    lostIn_ += done.received;
    if (done.received > 0) {
        NoteEventFor("flush of " + port->path + ": " + Plural(done.received, "received byte") +
                     " discarded unread");
    }
    if (done.outputKept && Verbose(3)) {
        NoteEventFor("flush of " + port->path +
                     ": output left alone, a pseudo-terminal cannot say what it holds");
    }
    ledger_.LoseKernelOutput(done.taken);
    ledger_.Settle(done.queued, false);
    if (done.taken + done.queued > 0) {
        NoteEventFor("flush of " + port->path + ": " + Plural(done.taken + done.queued, "byte") +
                     " not sent discarded");
    }
    return 0;
}

NetworkStats NetworkStream::Stats() const
{
    NetworkStats stats;
    stats.name = name_;
    stats.online = online_;
    stats.bytesToLine = ledger_.delivered();
    stats.bytesFromLine = bytesFromLine_;
    stats.records = records_.records();
    stats.reopens = reopens_;
    stats.lost.toLine = ledger_.lost();
    stats.lost.fromLine = lostIn_;
    stats.lost.setsRefused = sets_.overflow();
    stats.lost.setZeros = setZeros_;
    stats.lost.inputRefused = input_.refusedLines();
    return stats;
}
