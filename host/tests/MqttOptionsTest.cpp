// The MQTT options of a site: the broker list, the client certificate and its private key,
// the QoS of records and the discovery prefix, each checked at the start with a reason
// that names the option.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ClientCertificate.h"
#include "MqttBrokers.h"
#include "Options.h"

namespace {

struct BrokerCase {
    const char* name;
    const char* text;
    std::vector<MqttBroker> brokers;  // empty: refused
    const char* error;                // the reason when refused
};

const BrokerCase kBrokerCases[] = {
    {"NameTakesThePort1883", "broker.lan", {{"broker.lan", 1883}}, ""},
    {"NameAndPort", "broker.lan:8883", {{"broker.lan", 8883}}, ""},
    {"Ipv4AndPort", "127.0.0.1:1884", {{"127.0.0.1", 1884}}, ""},
    {"Ipv6InBracketsWithPort", "[::1]:1883", {{"::1", 1883}}, ""},
    {"Ipv6InBracketsAlone", "[fe80::1%eth0]", {{"fe80::1%eth0", 1883}}, ""},
    {"ListInItsOrder", "a:1884,b", {{"a", 1884}, {"b", 1883}}, ""},
    {"BlanksAroundEntries", " a , [::1]:2 ,\tc:3 ", {{"a", 1883}, {"::1", 2}, {"c", 3}}, ""},
    {"SameHostOtherPorts", "a:1,a:2", {{"a", 1}, {"a", 2}}, ""},
    {"HighestPort", "a:65535", {{"a", 65535}}, ""},
    {"Empty", "", {}, "--mqtt: no broker given"},
    {"OnlyBlanks", "  ", {}, "--mqtt: no broker given"},
    {"EmptyEntry", "a,,b", {}, "--mqtt: an empty entry in 'a,,b'"},
    {"TrailingComma", "a,", {}, "--mqtt: an empty entry in 'a,'"},
    {"LeadingComma", ",a", {}, "--mqtt: an empty entry in ',a'"},
    {"Ipv6WithoutBrackets",
     "::1",
     {},
     "--mqtt: '::1' is not HOST[:PORT] or [ADDRESS][:PORT]: an IPv6 address goes in brackets: "
     "[ADDRESS]:PORT"},
    {"Ipv6WithoutBracketsAndPort",
     "fe80::1:1883",
     {},
     "--mqtt: 'fe80::1:1883' is not HOST[:PORT] or [ADDRESS][:PORT]: an IPv6 address goes in "
     "brackets: [ADDRESS]:PORT"},
    {"NoCloseBracket",
     "[::1",
     {},
     "--mqtt: '[::1' is not HOST[:PORT] or [ADDRESS][:PORT]: no ']' after the address"},
    {"JunkAfterBracket",
     "[::1]x",
     {},
     "--mqtt: '[::1]x' is not HOST[:PORT] or [ADDRESS][:PORT]: only ':PORT' may follow ']'"},
    {"EmptyBrackets",
     "[]:1883",
     {},
     "--mqtt: '[]:1883' is not HOST[:PORT] or [ADDRESS][:PORT]: brackets hold an IPv6 address"},
    {"NameInBrackets",
     "[broker]",
     {},
     "--mqtt: '[broker]' is not HOST[:PORT] or [ADDRESS][:PORT]: brackets hold an IPv6 address"},
    {"ColonWithoutPort",
     "a:",
     {},
     "--mqtt: 'a:' is not HOST[:PORT] or [ADDRESS][:PORT]: no port after ':'"},
    {"BracketColonWithoutPort",
     "[::1]:",
     {},
     "--mqtt: '[::1]:' is not HOST[:PORT] or [ADDRESS][:PORT]: no port after ':'"},
    {"NoHost", ":1883", {}, "--mqtt: ':1883' is not HOST[:PORT] or [ADDRESS][:PORT]: no host"},
    {"PortZero",
     "a:0",
     {},
     "--mqtt: 'a:0' is not HOST[:PORT] or [ADDRESS][:PORT]: the port is a number from 1 to "
     "65535"},
    {"PortTooHigh",
     "a:65536",
     {},
     "--mqtt: 'a:65536' is not HOST[:PORT] or [ADDRESS][:PORT]: the port is a number from 1 to "
     "65535"},
    {"PortWithSign",
     "a:+1883",
     {},
     "--mqtt: 'a:+1883' is not HOST[:PORT] or [ADDRESS][:PORT]: the port is a number from 1 "
     "to 65535"},
    {"PortNotANumber",
     "a:mqtt",
     {},
     "--mqtt: 'a:mqtt' is not HOST[:PORT] or [ADDRESS][:PORT]: the port is a number from 1 to "
     "65535"},
    {"BlankInsideHost",
     "a b:1",
     {},
     "--mqtt: 'a b:1' is not HOST[:PORT] or [ADDRESS][:PORT]: a host has no blank, '[', ']', "
     "'/' or ','"},
    {"UrlIsNoHost",
     "mqtt://a",
     {},
     "--mqtt: 'mqtt://a' is not HOST[:PORT] or [ADDRESS][:PORT]: the port is a number from 1 "
     "to 65535"},
    {"SameBrokerTwice", "a, b, a:1883", {}, "--mqtt: a:1883 is given twice"},
    {"SameIpv6Twice", "[::1],[::1]:1883", {}, "--mqtt: [::1]:1883 is given twice"},
};

class BrokerListTable : public ::testing::TestWithParam<BrokerCase> {};

TEST_P(BrokerListTable, ParsesSoundListsAndNamesTheFaultyEntry)
{
    const BrokerCase& c = GetParam();
    std::vector<MqttBroker> brokers = {{"before", 1}};
    std::string error;
    bool ok = ParseBrokerList(c.text, &brokers, &error);
    if (c.brokers.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(brokers.size(), 1u);  // left as it was
        EXPECT_EQ(brokers[0].host, "before");
        return;
    }
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(brokers.size(), c.brokers.size());
    for (size_t i = 0; i < brokers.size(); ++i) {
        EXPECT_EQ(brokers[i].host, c.brokers[i].host);
        EXPECT_EQ(brokers[i].port, c.brokers[i].port);
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, BrokerListTable, ::testing::ValuesIn(kBrokerCases),
                         [](const ::testing::TestParamInfo<BrokerCase>& info) {
                             return std::string(info.param.name);
                         });

// A scratch folder with a certificate and a key file of a chosen mode.
class MqttSiteOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/plugin-host-cert-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        cert = dir + "/client.crt";
        key = dir + "/client.key";
        ca = dir + "/ca.crt";
        Write(cert, "-----BEGIN CERTIFICATE-----\n", 0644);
        Write(ca, "-----BEGIN CERTIFICATE-----\n", 0644);
        Write(key, "-----BEGIN PRIVATE KEY-----\n", 0600);
    }
    void TearDown() override
    {
        for (const std::string& path :
             {cert, key, ca, dir + "/link", dir + "/empty", dir + "/encrypted"})
            unlink(path.c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
    }
    static void Write(const std::string& path, const std::string& text, mode_t mode)
    {
        FILE* file = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
        chmod(path.c_str(), mode);
    }
    // ParseOptions of the line's arguments after "--mqtt 127.0.0.1"; the error in *error.
    bool Parse(std::vector<std::string> args, Options* options, std::string* error)
    {
        args.insert(args.begin(), {"--mqtt", "127.0.0.1"});
        return ParseOptions(args, options, error);
    }
    std::string dir, cert, key, ca;
};

TEST_F(MqttSiteOptions, TheListOfBrokersIsKeptAndTheFirstIsTheHost)
{
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--mqtt", "a:1884, [::1]"}, &o, &error)) << error;
    ASSERT_EQ(o.mqtt.brokers.size(), 2u);
    EXPECT_EQ(o.mqtt.host, "a");
    EXPECT_EQ(o.mqtt.port, 1884);
    EXPECT_EQ(o.mqtt.brokers[1].host, "::1");
    EXPECT_FALSE(ParseOptions({"--mqtt", "a,"}, &o, &error));
    EXPECT_EQ(error, "--mqtt: an empty entry in 'a,'");
}

TEST_F(MqttSiteOptions, QosOfRecordsIsZeroOneOrTwoAndOneByDefault)
{
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({}, &o, &error)) << error;
    EXPECT_EQ(o.mqtt.qos, 1);
    for (int qos : {0, 1, 2}) {
        ASSERT_TRUE(Parse({"--mqtt-qos", std::to_string(qos)}, &o, &error)) << error;
        EXPECT_EQ(o.mqtt.qos, qos);
    }
    for (const char* bad : {"3", "-1", "01", "", "one", "1 "}) {
        EXPECT_FALSE(Parse({"--mqtt-qos", bad}, &o, &error)) << bad;
        EXPECT_EQ(error, "--mqtt-qos: '" + std::string(bad) + "' is not 0, 1 or 2");
    }
}

TEST_F(MqttSiteOptions, ClientCertificateWithItsPrivateKeyAndTheCa)
{
    Options o;
    std::string error;
    ASSERT_TRUE(
        Parse({"--mqtt-cafile", ca, "--mqtt-certfile", cert, "--mqtt-keyfile", key}, &o, &error))
        << error;
    EXPECT_EQ(o.mqtt.certFile, cert);
    EXPECT_EQ(o.mqtt.keyFile, key);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--mqtt-cafile", ca, "--mqtt-certfile", cert}, "--mqtt-certfile needs --mqtt-keyfile"},
        {{"--mqtt-cafile", ca, "--mqtt-keyfile", key}, "--mqtt-keyfile needs --mqtt-certfile"},
        {{"--mqtt-certfile", cert, "--mqtt-keyfile", key},
         "--mqtt-certfile needs --mqtt-cafile: a client certificate is shown over TLS"},
        {{"--mqtt-cafile", ca, "--mqtt-certfile", dir + "/none", "--mqtt-keyfile", key},
         "--mqtt-certfile: " + dir + "/none: cannot open it: No such file or directory"},
        {{"--mqtt-cafile", ca, "--mqtt-certfile", cert, "--mqtt-keyfile", ""},
         "--mqtt-keyfile: empty path"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Parse(c.args, &o, &error));
        EXPECT_EQ(error, c.error);
    }
    // Without a broker they would do nothing.
    EXPECT_FALSE(ParseOptions({"--mqtt-certfile", cert, "--mqtt-keyfile", key}, &o, &error));
    EXPECT_EQ(error, "--mqtt-certfile is given but no --mqtt broker");
}

TEST_F(MqttSiteOptions, APrivateKeyOthersMayReadOrWriteIsRefused)
{
    // As with the password file, the owner's group may read it (a service's group).
    for (mode_t mode : {0600, 0400, 0640, 0660}) {
        chmod(key.c_str(), mode);
        std::string error;
        EXPECT_TRUE(CheckClientCertificate(cert, key, &error)) << std::oct << mode << error;
    }
    for (mode_t mode : {0604, 0644, 0602, 0666}) {
        chmod(key.c_str(), mode);
        std::string error;
        EXPECT_FALSE(CheckClientCertificate(cert, key, &error)) << std::oct << mode;
        EXPECT_EQ(error, "--mqtt-keyfile: " + key +
                             ": others may read or write this private key (chmod o-rw " + key +
                             ")");
    }
    // A link is judged by the file it leads to.
    chmod(key.c_str(), 0644);
    ASSERT_EQ(symlink(key.c_str(), (dir + "/link").c_str()), 0);
    std::string error;
    EXPECT_FALSE(CheckClientCertificate(cert, dir + "/link", &error));
    chmod(key.c_str(), 0600);
    EXPECT_TRUE(CheckClientCertificate(cert, dir + "/link", &error)) << error;
}

TEST_F(MqttSiteOptions, CertificateAndKeyMustBeNonEmptyRegularFiles)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    Write(dir + "/empty", "", 0600);
    Write(dir + "/encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n", 0600);
    struct Case {
        std::string certFile, keyFile, error;
    } cases[] = {
        {dir + "/sub", key, "--mqtt-certfile: " + dir + "/sub: not a regular file"},
        {cert, dir + "/sub", "--mqtt-keyfile: " + dir + "/sub: not a regular file"},
        {cert, dir + "/empty", "--mqtt-keyfile: " + dir + "/empty: it is empty"},
        {dir + "/empty", key, "--mqtt-certfile: " + dir + "/empty: it is empty"},
        {cert, "/dev/null", "--mqtt-keyfile: /dev/null: not a regular file"},
        {cert, dir + "/encrypted",
         "--mqtt-keyfile: " + dir +
             "/encrypted: the key is encrypted, and plugin-host takes no passphrase: decrypt "
             "it (openssl pkey -in KEY -out PLAIN) into a file only it may read"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(CheckClientCertificate(c.certFile, c.keyFile, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(MqttSiteOptions, DiscoveryPrefixIsATopicPrefixThatNeedsABroker)
{
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"--mqtt-discovery", "homeassistant"}, &o, &error)) << error;
    EXPECT_EQ(o.mqtt.discovery, "homeassistant");
    ASSERT_TRUE(Parse({"--mqtt-discovery", "site/ha"}, &o, &error)) << error;
    const std::string kBad[] = {"",     "ha/",    "/ha",     "a//b",
                                "ha/#", "ha/+/x", "$SYS/ha", std::string(1025, 'h')};
    for (const std::string& bad : kBad) {
        EXPECT_FALSE(Parse({"--mqtt-discovery", bad}, &o, &error)) << bad;
        EXPECT_EQ(error.rfind("--mqtt-discovery: '" + bad + "' is not a topic prefix", 0), 0u)
            << error;
    }
    EXPECT_FALSE(ParseOptions({"--mqtt-discovery", "homeassistant"}, &o, &error));
    EXPECT_EQ(error, "--mqtt-discovery is given but no --mqtt broker");
}

TEST_F(MqttSiteOptions, AConfigFileTakesTheSameNames)
{
    std::string text = "mqtt = a:1884, b\nmqtt-qos = 2\nmqtt-discovery = homeassistant\n"
                       "mqtt-cafile = " +
                       ca + "\nmqtt-certfile = " + cert + "\nmqtt-keyfile = " + key + "\n";
    Write(dir + "/link", text, 0600);
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--config", dir + "/link"}, &o, &error)) << error;
    EXPECT_EQ(o.mqtt.brokers.size(), 2u);
    EXPECT_EQ(o.mqtt.qos, 2);
    EXPECT_EQ(o.mqtt.discovery, "homeassistant");
    EXPECT_EQ(o.mqtt.keyFile, key);
}

}  // namespace
