// What the networks of one session share: the run's settings, the ports and their ids,
// the outputs, and what ends the run.
#ifndef PLUGIN_HOST_STREAM_SHARED_H
#define PLUGIN_HOST_STREAM_SHARED_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Mqtt.h"
#include "Options.h"
#include "Output.h"
#include "PtyPeer.h"
#include "SerialPort.h"

struct StreamShared {
    const Options* run = nullptr;  // the run-wide settings, as reloaded
    // The driver names a port id, plugin-host maps it to a path; a new path gets a new
    // id, so that the driver sees a change and reopens.
    PortTable ports;
    std::map<int32_t, std::string> portPaths;
    PtyPair farEnd;        // --pty: the pair another program attaches to
    bool several = false;  // records and notes name their network
    OutputForm form = OutputForm::Text;
    bool outputOff = false;    // --output none, or a stdout that is /dev/null
    MqttLink* mqtt = nullptr;  // started or not
    std::function<void(const std::string&)> writeOut;  // records to stdout
    bool usageError = false;                           // a device that can never open: exit 2
    bool stopNow = false;
    int32_t NewPortId(const std::string& path);
    // The MQTT link when it runs, else null.
    MqttLink* broker() const { return mqtt != nullptr && mqtt->started() ? mqtt : nullptr; }
};

#endif  // PLUGIN_HOST_STREAM_SHARED_H
