// Home Assistant discovery: every config parses as JSON with the keys Home Assistant
// requires, its topic is one Home Assistant reads and a valid MQTT topic name, ids never
// collide between prefixes, networks or points, and JSON records are read through
// their value.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Discovery.h"
#include "Json.h"
#include "JsonReader.h"
#include "SerialDriver.h"

namespace {

// Runs DiscoveryConfigs on a small set of points and checks the topics and JSON payloads it
// returns. Configs collects the messages, Parsed turns a payload into a JsonValue, and
// SplitHaTopic takes a topic apart from its end. The set has three string points and one integer
// point, so six messages are expected: a sensor at each even index and its text entity at the odd
// one after it. Several tests index by that order, so a changed set changes their counts and
// indexes. The last address is not UTF-8 on purpose.
std::vector<PointSpec> Points()
{
    return {
        {1, 40, SD_TYPE_STRING, "line"},
        {2, 40, SD_TYPE_INTEGER, "count"},
        {-7, 41, SD_TYPE_STRING, "say \"hi\"\\"},
        {9, 40, SD_TYPE_STRING, std::string("\xff\xfe", 2)},
    };
}

// Expects success but doesn't stop the test on a failure, so a caller checks the size before it
// indexes the result. The refusal test calls DiscoveryConfigs directly, since a false would count
// as a failure here.
std::vector<DiscoveryMessage> Configs(const std::string& discovery, const std::string& prefix,
                                      const std::string& network,
                                      const std::vector<PointSpec>& points = Points(),
                                      bool json = false)
{
    std::vector<DiscoveryMessage> messages;
    std::string error;
    EXPECT_TRUE(DiscoveryConfigs(discovery, prefix, network, points, json, &messages, &error))
        << error;
    return messages;
}

// The UTF-8 check stands apart because ParseJson copies bytes from 0x80 up as they are. After a
// failed parse the value is still Null with no members, so looking up a key in it throws.
JsonValue Parsed(const DiscoveryMessage& message)
{
    JsonValue value;
    std::string error;
    EXPECT_TRUE(IsUtf8Text((const uint8_t*)message.payload.data(), message.payload.size()));
    EXPECT_TRUE(ParseJson(message.payload, &value, &error)) << error << ": " << message.payload;
    return value;
}

// An MQTT topic name a client may publish to: UTF-8, no wildcard, no NUL, no '$' first.
bool IsPublishableTopic(const std::string& topic)
{
    // 65535 bytes is the most that MQTT's two-byte string length can state. The explicit length 3
    // keeps the NUL in the set of forbidden characters; from the bare literal the string would end
    // before it.
    return !topic.empty() && topic.size() <= 65535 && topic[0] != '$' &&
           topic.find_first_of(std::string("+#\0", 3)) == std::string::npos &&
           IsUtf8Text((const uint8_t*)topic.data(), topic.size());
}

bool IsIdLevel(const std::string& level)
{
    // Without this an empty level, as in "a//b", would pass: the loop would find nothing wrong in
    // it.
    if (level.empty()) return false;
    for (char c : level) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A topic Home Assistant's discovery takes: PREFIX/COMPONENT/NODE/OBJECT/config, NODE
// and OBJECT of [a-zA-Z0-9_-].
struct HaTopic {
    // The discovery part may hold several levels, as "ha/discovery" does; the other three are one
    // level each.
    std::string discovery, component, node, object;
};

// Counts levels from the end, because the discovery prefix may contain slashes and only the last
// four levels have fixed places. *out is written only when the whole topic fits.
bool SplitHaTopic(const std::string& topic, HaTopic* out)
{
    std::vector<std::string> levels;
    size_t start = 0;
    for (size_t slash; (slash = topic.find('/', start)) != std::string::npos; start = slash + 1)
        levels.push_back(topic.substr(start, slash - start));
    // The loop stops at the last slash, so the level after it is added here.
    levels.push_back(topic.substr(start));
    size_t n = levels.size();
    if (n < 5 || levels[n - 1] != "config") return false;
    if (levels[n - 4] != "sensor" && levels[n - 4] != "text") return false;
    if (!IsIdLevel(levels[n - 3]) || !IsIdLevel(levels[n - 2])) return false;
    // What is left after cutting "/config" (7), the three levels and the 3 slashes before them.
    // For "ha/discovery/sensor/a_5Fb/b_line_1/config" that is 41 - 7 - 8 - 5 - 6 - 3 = 12, the
    // length of "ha/discovery".
    out->discovery = topic.substr(0, topic.size() - 7 - levels[n - 2].size() -
                                         levels[n - 3].size() - levels[n - 4].size() - 3);
    out->component = levels[n - 4];
    out->node = levels[n - 3];
    out->object = levels[n - 2];
    return true;
}

// Walks the six messages in order; i / 2 picks the point and i % 2 the entity. Message 3 is thus
// the text entity of point -7, with the command topic "site-a/dock/scale/-7/set".
TEST(Discovery, EachStringPointGivesASensorOfItsRecordsAndATextOfItsSetTopic)
{
    std::vector<DiscoveryMessage> messages = Configs("homeassistant", "site-a/dock", "scale");
    ASSERT_EQ(messages.size(), 6u);  // three string points, two entities each
    // Integer point 2 is missing here, as it gets no entity.
    const char* const kPoints[] = {"1", "-7", "9"};
    for (size_t i = 0; i < messages.size(); ++i) {
        bool sensor = i % 2 == 0;
        const std::string records = std::string("site-a/dock/scale/") + kPoints[i / 2];
        SCOPED_TRACE(messages[i].topic);
        HaTopic topic;
        ASSERT_TRUE(SplitHaTopic(messages[i].topic, &topic));
        EXPECT_EQ(topic.discovery, "homeassistant");
        EXPECT_EQ(topic.component, sensor ? "sensor" : "text");
        // The prefix must fit in one level, so its '/' becomes '_' and its hex code, 2F, while '-'
        // is allowed and stays.
        EXPECT_EQ(topic.node, "site-a_2Fdock");
        EXPECT_EQ(topic.object, std::string("scale_") + kPoints[i / 2]);
        EXPECT_TRUE(IsPublishableTopic(messages[i].topic));

        JsonValue config = Parsed(messages[i]);
        ASSERT_EQ(config.kind, JsonValue::Kind::Object);
        ASSERT_TRUE(config.Has("unique_id"));
        EXPECT_EQ(config["unique_id"].kind, JsonValue::Kind::String);
        EXPECT_FALSE(config["unique_id"].text.empty());
        if (sensor) {
            EXPECT_EQ(config["state_topic"].text, records);
            EXPECT_FALSE(config.Has("command_topic"));
        } else {
            EXPECT_EQ(config["command_topic"].text, records + "/set");
            EXPECT_FALSE(config.Has("state_topic"));
            // A retained command would be refused, and written again at every connect.
            EXPECT_FALSE(config["retain"].boolean);
        }
        // Fatal, as operator[] throws for a key that is not there.
        ASSERT_TRUE(config.Has("availability"));
        const JsonValue& availability = config["availability"];
        ASSERT_EQ(availability.items.size(), 2u);
        EXPECT_EQ(availability.items[0]["topic"].text, "site-a/dock/status");
        EXPECT_EQ(availability.items[1]["topic"].text, "site-a/dock/scale/status");
        for (const JsonValue& entry : availability.items) {
            EXPECT_EQ(entry["payload_available"].text, "online");
            EXPECT_EQ(entry["payload_not_available"].text, "offline");
        }
        // With "all", an entity counts as available only while both topics, the one of the whole
        // prefix and the one of the network, say online.
        EXPECT_EQ(config["availability_mode"].text, "all");
        ASSERT_TRUE(config.Has("device"));
        const JsonValue& ids = config["device"]["identifiers"];
        ASSERT_EQ(ids.kind, JsonValue::Kind::Array);
        ASSERT_EQ(ids.items.size(), 1u);
        // The same for each point of the network, so that Home Assistant groups their entities
        // under one device.
        EXPECT_EQ(ids.items[0].text, "site-a/dock/scale");
    }
}

TEST(Discovery, NamesAreTheAddressesOrThePointWhenTheAddressIsNoText)
{
    std::vector<DiscoveryMessage> messages = Configs("homeassistant", "gw", "line");
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(Parsed(messages[0])["name"].text, "line");
    EXPECT_EQ(Parsed(messages[1])["name"].text, "line set");
    // The quotes and the backslash must be escaped in the payload to come back unchanged from the
    // parser.
    EXPECT_EQ(Parsed(messages[2])["name"].text, "say \"hi\"\\");
    // Message 4 is the sensor of point 9, whose address bytes ff fe are not UTF-8 and can't stand
    // in JSON, so the point's number makes the name.
    EXPECT_EQ(Parsed(messages[4])["name"].text, "point 9");
}

TEST(Discovery, PrefixesOfAnyCharacterGiveTopicsHomeAssistantReads)
{
    // A host name's dots, a prefix's own '_' and '/', and text beyond ASCII.
    const char* const kPrefixes[] = {"serialdriver/pi-4.lan", "a/b", "a_b", "a_2Fb", "a/_b", "a_/b",
                                     "caf\xc3\xa9/gw",        "x y", "a-b", "A/b"};
    // Shared by all rounds, so a clash between two prefixes or networks is caught, not only one
    // inside a single call.
    std::set<std::string> topics, uniqueIds, nodes;
    for (const char* prefix : kPrefixes) {
        SCOPED_TRACE(prefix);
        std::string node = DiscoveryNodeId(prefix);
        EXPECT_TRUE(IsIdLevel(node)) << node;
        // insert() gives false in second when the value was there already. "a/b" and "a_2Fb" are
        // the close pair: if '_' were not escaped too, both would become "a_2Fb".
        EXPECT_TRUE(nodes.insert(node).second) << node << " is another prefix's too";
        // Two of the names have an underscore of their own, which could blur the border between
        // network and neighbour when parts are joined.
        for (const char* network : {"line", "b_line", "2Fb_line"}) {
            for (const DiscoveryMessage& message : Configs("ha/discovery", prefix, network)) {
                HaTopic topic;
                EXPECT_TRUE(SplitHaTopic(message.topic, &topic)) << message.topic;
                EXPECT_EQ(topic.discovery, "ha/discovery");
                EXPECT_EQ(topic.node, node);
                EXPECT_TRUE(IsPublishableTopic(message.topic));
                // Over the whole loop 10 prefixes, 3 networks and 6 messages must give 180
                // different topics, and as many ids.
                EXPECT_TRUE(topics.insert(message.topic).second) << message.topic;
                EXPECT_TRUE(uniqueIds.insert(Parsed(message)["unique_id"].text).second);
            }
        }
    }
    EXPECT_EQ(DiscoveryNodeId("serialdriver/pi-4.lan"), "serialdriver_2Fpi-4_2Elan");
    EXPECT_EQ(DiscoveryNodeId("a_b"), "a_5Fb");
}

TEST(Discovery, TheSameRunGivesTheSameConfigs)
{
    // What identifies an entity depends on the prefix, network and point alone, never on
    // the process or the time: Home Assistant keeps the same entities after a restart.
    std::vector<DiscoveryMessage> first = Configs("homeassistant", "gw", "line");
    std::vector<DiscoveryMessage> second = Configs("homeassistant", "gw", "line");
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].topic, second[i].topic);
        // Compared as bytes, so the order of the keys must be stable too, not only their values.
        EXPECT_EQ(first[i].payload, second[i].payload);
    }
}

TEST(Discovery, JsonRecordsAreReadThroughTheirValue)
{
    // Raw records are the state as they are; a --mqtt-payload json object holds it as
    // "value" (text) or "hex" (bytes that are no text).
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "raw");
        std::vector<DiscoveryMessage> messages = Configs("homeassistant", "gw", "line", Points(),
                                                         json);
        ASSERT_EQ(messages.size(), 6u);
        for (size_t i = 0; i < messages.size(); ++i) {
            JsonValue config = Parsed(messages[i]);
            bool templated = json && i % 2 == 0;  // sensors only: a text sends raw bytes
            // Checks both directions: the template must be on JSON sensors, and must be missing
            // from raw sensors and from text entities in either mode.
            ASSERT_EQ(config.Has("value_template"), templated) << messages[i].payload;
            if (templated) {
                EXPECT_EQ(config["value_template"].text,
                          "{{ value_json.value if value_json.value is defined else "
                          "value_json.hex }}");
            }
        }
    }
}

// No entities is a success with an empty list, not an error: Configs itself expects true.
TEST(Discovery, ANetworkWithoutStringPointsHasNoEntities)
{
    std::vector<PointSpec> numbers = {{2, 40, SD_TYPE_INTEGER, "n"}, {3, 40, SD_TYPE_REAL, "r"}};
    EXPECT_TRUE(Configs("homeassistant", "gw", "line", numbers).empty());
}

// Each prefix is spoiled in turn, and the message must say which one. ff never occurs in UTF-8,
// and c0 af is an overlong form of '/', which strict UTF-8 refuses as well.
TEST(Discovery, APrefixThatIsNotUtf8IsRefusedWithTheReason)
{
    std::vector<DiscoveryMessage> messages;
    std::string error;
    EXPECT_FALSE(
        DiscoveryConfigs("homeassistant", "gw\xff", "line", Points(), false, &messages, &error));
    EXPECT_EQ(error, "MQTT discovery: the topic prefix is not UTF-8 text");
    EXPECT_FALSE(DiscoveryConfigs("ha\xc0\xaf", "gw", "line", Points(), false, &messages, &error));
    EXPECT_EQ(error, "MQTT discovery: the discovery prefix is not UTF-8 text");
}

}  // namespace
