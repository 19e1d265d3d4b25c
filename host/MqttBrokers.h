// The brokers of `mqtt = HOST1[:PORT], HOST2[:PORT], ...`: the order is the order they are
// tried in.
#ifndef PLUGIN_HOST_MQTT_BROKERS_H
#define PLUGIN_HOST_MQTT_BROKERS_H

#include <string>
#include <vector>

struct MqttBroker {
    std::string host;  // a name or an address; an IPv6 address without its brackets
    int port = 1883;
};

// Parses one or more of HOST, HOST:PORT, [ADDRESS] or [ADDRESS]:PORT, split by ',' with
// blanks around them allowed; the port is 1883 when not given. On a fault returns false
// with "--mqtt: ..." naming the entry in *error, and leaves *brokers as it was.
bool ParseBrokerList(const std::string& text, std::vector<MqttBroker>* brokers, std::string* error);

#endif  // PLUGIN_HOST_MQTT_BROKERS_H
