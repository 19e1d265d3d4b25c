// Home Assistant MQTT discovery: for each string point of a network, a `sensor` whose
// state is the point's records (P/NAME/POINT) and a `text` entity whose command topic is
// the point's set topic (P/NAME/POINT/set). Both are available while P/status and
// P/NAME/status are both "online"; the network is one device. The configs are published
// retained under DISCOVERY/COMPONENT/NODE/NAME_POINT/config, where NODE is P made of the
// characters Home Assistant takes in a node id; an empty retained message on a config's
// topic removes it.
#ifndef PLUGIN_HOST_DISCOVERY_H
#define PLUGIN_HOST_DISCOVERY_H

#include <string>
#include <vector>

#include "Options.h"

// One retained message: a config, or an empty payload that removes one.
struct DiscoveryMessage {
    std::string topic;
    std::string payload;
};

// P as one topic level of [A-Za-z0-9_-]: letters, digits and '-' as they are, every
// other byte as '_' and two upper-case hex digits ('/' is "_2F", '_' is "_5F"), so two
// prefixes never share a node id.
std::string DiscoveryNodeId(const std::string& prefix);

// The configs of network's string points, two messages per point (sensor, then text).
// discovery and prefix are topic prefixes (no wildcard, no empty level); network is a
// network name; json: the records are --mqtt-payload json objects, whose "value" (or
// "hex") is the state. false with the reason when a prefix is not UTF-8 text or a topic
// would be too long for MQTT.
bool DiscoveryConfigs(const std::string& discovery, const std::string& prefix,
                      const std::string& network, const std::vector<PointSpec>& points, bool json,
                      std::vector<DiscoveryMessage>* messages, std::string* error);

#endif  // PLUGIN_HOST_DISCOVERY_H
