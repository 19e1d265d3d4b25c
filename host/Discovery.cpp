/*
 * Builds the Home Assistant configs that announce a network's string points. DiscoveryConfigs
 * refuses prefixes that are not UTF-8, then takes each string point through ConfigTopic for the
 * topic and Config for the JSON payload, once per component. The JSON is put together by hand,
 * with JsonString quoting the variable text. Nothing is sent or kept here: the result depends on
 * the arguments alone, so the same options give the same topics and ids again.
 */
#include "Discovery.h"

#include "Json.h"
#include "SerialDriver.h"

namespace {

// The order here is the order of a point's two messages. Each row has 7 bytes, just enough for
// "sensor" and its ending zero, so a longer name needs a wider array.
const char kComponents[][7] = {"sensor", "text"};
// MQTT writes a topic's length in two bytes, so a longer one cannot be encoded.
const size_t kLongestTopic = 65535;

bool IsUtf8(const std::string& text)
{
    return IsUtf8Text((const uint8_t*)text.data(), text.size());
}

// With discovery "ha", component "sensor", prefix "gw/1", network "net" and point 7 this gives
// "ha/sensor/gw_2F1/net_7/config": the prefix's slash is encoded and so adds no topic level.
std::string ConfigTopic(const std::string& discovery, const char* component,
                        const std::string& prefix, const std::string& network, int32_t point)
{
    return discovery + "/" + component + "/" + DiscoveryNodeId(prefix) + "/" + network + "_" +
           std::to_string(point) + "/config";
}

// {"topic":...,"payload_available":"online","payload_not_available":"offline"}
std::string Availability(const std::string& topic)
{
    return "{\"topic\":" + JsonString(topic) +
           ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"}";
}

// The entity's name: the point's address when it is text, else "point ID".
std::string PointName(const PointSpec& point)
{
    // An address that is not UTF-8 has no place in JSON text, so such a point is named by its id
    // rather than refused.
    if (!point.address.empty() && IsUtf8(point.address)) return point.address;
    return "point " + std::to_string(point.id);
}

std::string Config(const char* component, const std::string& prefix, const std::string& network,
                   const PointSpec& point, bool jsonRecords)
{
    // The root of the state topic, the command topic and the unique id alike; changing its form
    // makes every entity a new one to Home Assistant.
    const std::string records = prefix + "/" + network + "/" + std::to_string(point.id);
    const bool sensor = std::string(component) == "sensor";
    std::string json = "{\"name\":" + JsonString(PointName(point) + (sensor ? "" : " set"));
    // A path of its own per entity: the same after a restart, and no two gateways share it.
    json += ",\"unique_id\":" + JsonString(records + "/" + component);
    if (sensor) {
        // Every record is an event, also one that repeats the last value.
        json += ",\"state_topic\":" + JsonString(records) + ",\"force_update\":true";
        // A JSON record holds the text as "value", bytes that are not text as "hex".
        if (jsonRecords) {
            json += ",\"value_template\":\"{{ value_json.value if value_json.value is defined "
                    "else value_json.hex }}\"";
        }
    } else {
        // Never retained: a retained command would be written again at every connect.
        json += ",\"command_topic\":" + JsonString(records + "/set") +
                ",\"retain\":false,\"mode\":\"text\"";
    }
    json += ",\"qos\":1";
    json += ",\"availability\":[" + Availability(prefix + "/status") + "," +
            Availability(prefix + "/" + network + "/status") + "]";
    json += ",\"availability_mode\":\"all\"";
    json += ",\"device\":{\"identifiers\":[" + JsonString(prefix + "/" + network) +
            "],\"name\":" + JsonString(network + " (" + prefix + ")") +
            ",\"model\":\"serial line\"}";
    // The last brace closes the object opened before "name". Each piece after the first brings its
    // own leading comma, so a new key belongs above this line.
    json += ",\"origin\":{\"name\":\"plugin-host\"}}";
    return json;
}

}  // namespace

std::string DiscoveryNodeId(const std::string& prefix)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string id;
    for (char c : prefix) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
        if (keep) {
            id += c;
        } else {
            id += '_';
            // The cast must come before the shift: where char is signed, byte 0xC3 would be
            // negative and index outside kHex. As a byte it gives 12 and 3, so "_C3".
            id += kHex[((uint8_t)c) >> 4];
            id += kHex[((uint8_t)c) & 15];
        }
    }
    return id;
}

bool DiscoveryConfigs(const std::string& discovery, const std::string& prefix,
                      const std::string& network, const std::vector<PointSpec>& points, bool json,
                      std::vector<DiscoveryMessage>* messages, std::string* error)
{
    // This comes before the clear, so a bad prefix leaves *messages as it was. When both are bad,
    // the topic prefix is the one named.
    if (!IsUtf8(discovery) || !IsUtf8(prefix)) {
        *error = std::string("MQTT discovery: the ") +
                 (IsUtf8(prefix) ? "discovery prefix" : "topic prefix") + " is not UTF-8 text";
        return false;
    }
    messages->clear();
    for (const PointSpec& point : points) {
        if (point.type != SD_TYPE_STRING) continue;
        for (const char* component : kComponents) {
            DiscoveryMessage message = {ConfigTopic(discovery, component, prefix, network,
                                                    point.id),
                                        Config(component, prefix, network, point, json)};
            // A failure here leaves the messages built so far in *messages, so the list is
            // complete only when the result is true.
            if (message.topic.size() > kLongestTopic) {
                *error = "MQTT discovery: the config topic of " + network +
                         " would be longer "
                         "than MQTT's 65,535 bytes";
                return false;
            }
            messages->push_back(message);
        }
    }
    return true;
}
