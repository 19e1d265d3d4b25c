// The link to the loaded driver: its commands, the callback through which every host
// request arrives, the size check of each request and its dispatch to the network whose
// command is running, and the driver's traces on stderr, their repeats limited.
#ifndef PLUGIN_HOST_DRIVER_LINK_H
#define PLUGIN_HOST_DRIVER_LINK_H

#include <cstdint>
#include <map>
#include <string>

#include "DriverLibrary.h"

// What serves the requests that belong to one network (NetworkStream does).
class NetworkRequests {
public:
    virtual ~NetworkRequests() = default;
    // A request of the driver's other than a trace, its block checked for its size.
    virtual int32_t ServeRequest(int32_t request, uint8_t* block) = 0;
    // The driver traced that it dropped a write whole for want of room.
    virtual void OnNoSpace() = 0;
    // The record handle the network's commands carry, and the name its traces show.
    virtual void* DriverRecord() const = 0;
    virtual void SetDriverRecord(void* record) = 0;
    virtual const std::string& name() const = 0;
};

class DriverLink {
public:
    explicit DriverLink(const DriverLibrary& library) : library_(library) {}
    virtual ~DriverLink();
    DriverLink(const DriverLink&) = delete;
    DriverLink& operator=(const DriverLink&) = delete;

    // Command 1 with this link's callback; the driver's level follows SetLogLevel after.
    bool Initialise(int32_t logLevel);
    void SetLogLevel(int32_t level);
    // One command; a refusal is said, and makes failed() true.
    bool Command(uint32_t code, void* block, int32_t size, const char* what);
    // A CommandBlock of exactly size bytes: the network's record word, then the argument's
    // address. Every request the driver makes meanwhile is served by n. Commands 10 and 12
    // write the record back.
    bool NetworkCommand(NetworkRequests& n, uint32_t code, void* argument, int32_t size,
                        const char* what);
    // A request from the driver, size checked first.
    int32_t Serve(int32_t request, void* block, int32_t size);

    bool failed() const { return failed_; }
    // Whether the driver traced that its point table was full since the last call.
    bool TakePointRefused();
    // Trace lines name their network when there are several.
    void SetSeveral(bool several) { several_ = several; }
    bool Verbose(int level) const { return logLevel_ >= level; }

protected:
    // The driver's entry point: a fake link in tests plays the driver here.
    virtual int32_t Call(uint32_t code, void* block, int32_t size);

private:
    int32_t ServeTrace(const uint8_t* block);

    DriverLibrary library_;
    int32_t* levelAddress_ = nullptr;
    int32_t logLevel_ = 1;
    bool failed_ = false;
    bool pointRefused_ = false;
    bool several_ = false;
    NetworkRequests* active_ = nullptr;  // the network of the command being served
    std::map<int32_t, bool> warnedSize_;
};

#endif  // PLUGIN_HOST_DRIVER_LINK_H
