// The driver calls back synchronously inside a command, through one C function: the
// trampoline finds the link of the running session and the link the network being served.
#include "DriverLink.h"

#include <cstring>
#include <vector>

#include "Blocks.h"
#include "Console.h"
#include "Text.h"

namespace {

// The C callback is handed no link, so it looks here. Command sets this before each call, so with
// two links the one that last issued a command receives the requests.
DriverLink* current = nullptr;

int32_t HostCallback(int32_t request, void* block, int32_t size)
{
    return current ? current->Serve(request, block, size) : -1;
}

}  // namespace

DriverLink::~DriverLink()
{
    // Another link may have taken over since; its registration must survive this one's end.
    if (current == this) current = nullptr;
}

int32_t DriverLink::Call(uint32_t code, void* block, int32_t size)
{
    return library_.entry(code, block, size);
}

bool DriverLink::Initialise(int32_t logLevel)
{
    current = this;
    logLevel_ = logLevel;
    InitBlock init;
    memset(&init, 0, sizeof init);
    init.hostCallback = HostCallback;
    init.logLevel = logLevel;
    init.traceObject = 0x504C4848;  // "HHLP": handed back in every trace, never read
    if (!Command(SD_CMD_INITIALISE, &init, (int32_t)sizeof init, "initialise")) return false;
    // The driver may fill in the address of its level during the command. The memset left it null,
    // so a driver that writes nothing gets the exported sd_logLevel instead.
    levelAddress_ = init.logLevelAddress ? init.logLevelAddress : library_.logLevel;
    return true;
}

void DriverLink::SetLogLevel(int32_t level)
{
    logLevel_ = level;
    // Before Initialise there is no address yet, and only the host's own level, which Verbose
    // compares with, changes.
    if (levelAddress_ != nullptr) *levelAddress_ = level;
}

bool DriverLink::Command(uint32_t code, void* block, int32_t size, const char* what)
{
    current = this;
    int32_t result = Call(code, block, size);
    if (result == 0) return true;
    Note("the driver refused command " + std::to_string(code) + " (" + what + ") with " +
         std::to_string(result));
    // Stays set for the life of the link: a later command that succeeds does not clear it.
    failed_ = true;
    return false;
}

bool DriverLink::NetworkCommand(NetworkRequests& n, uint32_t code, void* argument, int32_t size,
                                const char* what)
{
    std::vector<uint8_t> block((size_t)size, 0);
    void* record = n.DriverRecord();
    memcpy(block.data(), &record, sizeof record);
    memcpy(block.data() + 4, &argument, sizeof argument);
    // Saved and put back, not just cleared: if serving a request for network A issues a command
    // for network B, the rest of A's command must again be served by A.
    NetworkRequests* outer = active_;
    active_ = &n;
    bool ok = Command(code, block.data(), size, what);
    active_ = outer;
    // Only these two commands change the network's handle. It is read back even when the command
    // was refused.
    if (code == SD_CMD_ADD_NETWORK || code == SD_CMD_REMOVE_NETWORK) {
        memcpy(&record, block.data(), sizeof record);
        n.SetDriverRecord(record);
    }
    return ok;
}

bool DriverLink::TakePointRefused()
{
    bool refused = pointRefused_;
    pointRefused_ = false;
    return refused;
}

int32_t DriverLink::Serve(int32_t request, void* block, int32_t size)
{
    // The cases below read at fixed offsets, so a block of another size must not get past this
    // check. A negative answer marks a request that is not known.
    int32_t expected = SD_RequestBlockSize(request);
    if (expected < 0 || size != expected || block == nullptr) {
        // One note per request number: the map starts each at false, and later misfits of the same
        // request get -1 silently, even with a different size.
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
    case SD_REQ_PARAMS_APPLIED:
        if (Verbose(3)) Note("the driver applied the parameters");
        return 0;
    case SD_REQ_SET_VALUE_DONE:
        if (Verbose(3))
            Note("value of point " +
                 std::to_string((int32_t)Word(b + offsetof(SetValueDoneBlock, pointId))) + " set");
        return 0;
    case SD_REQ_ONLINE_STATUS:
        // With no network command running, as during Initialise, there is no network to ask: a
        // status is only noted, a periodic request is answered 0, and anything left to the default
        // case gets -1.
        if (active_ == nullptr) {
            uint32_t target = Word(b + offsetof(OnlineStatusBlock, targetHandle));
            bool online = b[offsetof(OnlineStatusBlock, status)] == 1;
            if (Verbose(1)) {
                Note(std::string(online ? "online" : "offline") + " (status target " +
                     std::to_string(target) + ")");
            }
            return 0;
        }
        return active_->ServeRequest(request, b);
    case SD_REQ_PERIODIC:
        if (active_ == nullptr) return 0;
        return active_->ServeRequest(request, b);
    default:
        if (active_ == nullptr) return -1;
        return active_->ServeRequest(request, b);
    }
}

int32_t DriverLink::ServeTrace(const uint8_t* block)
{
    const char* source = (const char*)Address(block + offsetof(TraceRecord, sourceFile));
    const char* message = (const char*)Address(block + offsetof(TraceRecord, message));
    // Want of room concerns the network being served, so it is told at once, and the text must
    // match in full.
    if (active_ != nullptr && message != nullptr && strcmp(message, SD_TRACE_NO_SPACE) == 0) {
        active_->OnNoSpace();
    }
    // Matched by its beginning only, so text may follow. The flag waits on the link until
    // TakePointRefused fetches and clears it.
    if (message != nullptr &&
        strncmp(message, SD_TRACE_POINT_TABLE_FULL, strlen(SD_TRACE_POINT_TABLE_FULL)) == 0) {
        pointRefused_ = true;
    }
    std::string name = (several_ && active_ != nullptr ? active_->name() + ": " : std::string()) +
                       Escape(source ? source : "(no source)");
    std::string text = Escape(message ? message : "(no message)");
    LimitedLine(name, text);
    return 0;
}
