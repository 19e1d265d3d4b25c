// The config file's [network NAME] sections: splitting the text, and the options each
// network gets from the defaults, the global lines and its own section.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "ConfigText.h"
#include "Options.h"

using ::testing::ElementsAre;

namespace {

// Each entry as "LINE:name=value" or "LINE:name" (global) and "[NAME@LINE]" for a header.
std::vector<std::string> Flatten(const ConfigText& config)
{
    // The entries form one flat list, each section's lines following its header, so a single
    // ElementsAre checks both the order and which section a line landed in.
    std::vector<std::string> out;
    auto add = [&](const ConfigLine& line) {
        // The '=' is added only when hasValue is set. That keeps "mqtt-prefix =" (an empty value,
        // "2:mqtt-prefix=") apart from a bare "hex" (no value, "3:hex"), which would otherwise
        // look the same.
        out.push_back(std::to_string(line.number) + ":" + line.name +
                      (line.hasValue ? "=" + line.value : ""));
    };
    for (const ConfigLine& line : config.global) add(line);
    for (const ConfigSection& section : config.networks) {
        out.push_back("[" + section.name + "@" + std::to_string(section.number) + "]");
        for (const ConfigLine& line : section.lines) add(line);
    }
    return out;
}

// The text mixes "\r\n" and "\n" ends, a comment line, a trailing comment, an empty line, and
// blanks inside a header and around '='. None of these may reach a name or a value.
TEST(SplitConfigSections, GlobalLinesThenSectionsInOrder)
{
    ConfigText config;
    std::string error;
    ASSERT_TRUE(SplitConfigSections("# defaults\r\nbaud = 19200\nhex\n\n[network a]\n"
                                    "port = /dev/ttyS0 # the first\n[ network  b-2 ]\r\n"
                                    "  parity=even  \n[network C_3]\n",
                                    &config, &error))
        << error;
    EXPECT_THAT(Flatten(config), ElementsAre("2:baud=19200", "3:hex", "[a@5]", "6:port=/dev/ttyS0",
                                             "[b-2@7]", "8:parity=even", "[C_3@9]"));
}

// Splitting doesn't judge option names: the last line, with neither '=' nor a newline, comes back
// whole as a name without a value. Unknown names are refused later, by ParseOptions.
TEST(SplitConfigSections, NoSectionMeansOnlyGlobalLinesAndAnEmptyValueIsKept)
{
    ConfigText config;
    std::string error;
    ASSERT_TRUE(SplitConfigSections("port = /dev/ttyS1\nmqtt-prefix =\nlast line without end",
                                    &config, &error))
        << error;
    EXPECT_TRUE(config.networks.empty());
    EXPECT_THAT(Flatten(config),
                ElementsAre("1:port=/dev/ttyS1", "2:mqtt-prefix=", "3:last line without end"));
}

// One refused text. The name becomes part of a googletest test name, so it must be unique in the
// table and made of letters, digits or '_'; the error is the whole message, line number included.
struct BadTextCase {
    const char* name;
    const char* text;
    const char* error;
};

const BadTextCase kBadTexts[] = {
    {"HeaderWithoutName", "[network]\n", "1: '[network]' is not a [network NAME] header"},
    {"OtherKindOfSection", "baud = 1200\n[serial a]\n",
     "2: '[serial a]' is not a [network NAME] header"},
    {"KeywordRunsIntoName", "[networka]\n", "1: '[networka]' is not a [network NAME] header"},
    {"UnclosedHeader", "[network a\n", "1: '[network a' is not a [network NAME] header"},
    {"NameWithSlash", "[network a/b]\n",
     "1: network name 'a/b' is not 1 to 64 letters, digits, '_' or '-'"},
    {"NameWithWildcard", "[network +]\n",
     "1: network name '+' is not 1 to 64 letters, digits, '_' or '-'"},
    {"NameWithBlank", "[network a b]\n",
     "1: network name 'a b' is not 1 to 64 letters, digits, '_' or '-'"},
    {"RepeatedName", "[network a]\n[network b]\n\n[network a]\n", "4: network 'a' is given twice"},
    {"LineWithNoName", "[network a]\n= 5\n", "2: '= 5' names no option"},
};

// Empty on purpose: it only carries one BadTextCase at a time to the TEST_P below, through
// GetParam().
class BadConfigText : public ::testing::TestWithParam<BadTextCase> {};

// The message is compared whole, so a change of wording in the splitter needs the same change in
// the table.
TEST_P(BadConfigText, IsRefusedWithItsLine)
{
    ConfigText config;
    std::string error;
    EXPECT_FALSE(SplitConfigSections(GetParam().text, &config, &error));
    EXPECT_EQ(error, GetParam().error);
}

// Names each test after its row, so a failure shows as HeaderWithoutName rather than as an index.
INSTANTIATE_TEST_SUITE_P(Texts, BadConfigText, ::testing::ValuesIn(kBadTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Lengths 64 and 65 stand on both sides of the limit, and the empty name is below it.
TEST(IsNetworkName, LettersDigitsUnderscoreAndDashUpTo64)
{
    EXPECT_TRUE(IsNetworkName("a"));
    EXPECT_TRUE(IsNetworkName("Line_2-b"));
    EXPECT_TRUE(IsNetworkName(std::string(64, 'x')));
    EXPECT_FALSE(IsNetworkName(std::string(65, 'x')));
    EXPECT_FALSE(IsNetworkName(""));
    EXPECT_FALSE(IsNetworkName("a.b"));
    // Two bytes of UTF-8 that make one accented letter: letters here means ASCII letters only.
    EXPECT_FALSE(IsNetworkName("caf\xc3\xa9"));
}

// ---- Options from sections ------------------------------------------------------------------

class SectionsFile : public ::testing::Test {
protected:
    // Makes an empty file with a unique name, so that test processes running side by side don't
    // write to each other's config. Only the name is kept; Parse opens the file again by it.
    void SetUp() override
    {
        // Must be a writable array, as mkstemp puts the chosen name over the X's in place.
        char name[] = "/tmp/plugin-host-sections-XXXXXX";
        int fd = mkstemp(name);
        // A fatal failure here keeps the test body from running, so no test goes on with an empty
        // path.
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    // Runs after a failed assertion in the body too, so the file doesn't stay behind.
    void TearDown() override { remove(path.c_str()); }
    // Writes text as the config file and parses "--config PATH" followed by more, which plays the
    // rest of the command line. The results stay in options and error. Only error is cleared on
    // entry, so a test calls this once, with the fixture's fresh options.
    bool Parse(const std::string& text, const std::vector<std::string>& more = {})
    {
        FILE* file = fopen(path.c_str(), "w");
        fputs(text.c_str(), file);
        // Closing flushes the buffered text to the file; before that ParseOptions could read it as
        // empty or cut short.
        fclose(file);
        std::vector<std::string> args = {"--config", path};
        args.insert(args.end(), more.begin(), more.end());
        error.clear();
        return ParseOptions(args, &options, &error);
    }
    std::string path;
    Options options;
    std::string error;
};

// Network a sets nothing but its port and shows the inherited values; network b overrides them.
// Settings of the whole run (log-level, mqtt, and --json from the command line) are looked up in
// the outer options, not in a network's.
TEST_F(SectionsFile, GlobalLinesAreEachNetworksDefaultsAndTheSectionWins)
{
    ASSERT_TRUE(Parse("baud = 19200\nhex\npoint = 5:40:string\nlog-level = 2\n"
                      "mqtt = 127.0.0.1:1999\n"
                      "[network a]\nport = /dev/ttyS0\n"
                      "[network b]\nport = /dev/ttyS1\nbaud = 115200\nhex = no\n"
                      "point = 7:40:string\npoint = 8:1:integer\n",
                      {"--json"}))
        << error;
    // Fatal, because the two references below index the list.
    ASSERT_EQ(options.networks.size(), 2u);
    const Options& a = options.networks[0].options;
    const Options& b = options.networks[1].options;
    EXPECT_EQ(options.networks[0].name, "a");
    EXPECT_EQ(a.port, "/dev/ttyS0");
    EXPECT_EQ(a.line.baud, 19200u);
    EXPECT_TRUE(a.hex);
    ASSERT_EQ(a.points.size(), 1u);
    EXPECT_EQ(a.points[0].id, 5);
    EXPECT_EQ(options.networks[1].name, "b");
    EXPECT_EQ(b.port, "/dev/ttyS1");
    EXPECT_EQ(b.line.baud, 115200u);
    // The global "hex" has no value and means yes, so a section needs "hex = no" to switch it off
    // again.
    EXPECT_FALSE(b.hex);
    // A section's points replace the global ones and are not added to them: b has 7 and 8, and the
    // global 5 is gone, while a, which gives none, keeps it.
    ASSERT_EQ(b.points.size(), 2u);
    EXPECT_EQ(b.points[0].id, 7);
    EXPECT_EQ(b.points[1].type, 1);
    EXPECT_EQ(options.logLevel, 2);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.mqtt.host, "127.0.0.1");
    EXPECT_EQ(options.mqtt.port, 1999);
}

// With no header the networks list stays empty and the values land in the outer options. The
// command line wins over the file: 57600, not 38400.
TEST_F(SectionsFile, WithoutSectionsTheFileIsOneNetworkAsBefore)
{
    ASSERT_TRUE(Parse("port = /dev/ttyS3\nbaud = 38400\n", {"--baud", "57600"})) << error;
    EXPECT_TRUE(options.networks.empty());
    EXPECT_EQ(options.port, "/dev/ttyS3");
    EXPECT_EQ(options.line.baud, 57600u);
}

// A config text and the arguments that follow "--config PATH", with the refusal they must give. As
// in BadTextCase, the name becomes part of the test's name.
struct BadSectionsCase {
    const char* name;
    const char* text;
    std::vector<std::string> args;
    const char* error;  // after "<path>" when it starts with ':', else whole
};

// A fault in one line is reported with the file and line, and a bad value keeps its option's own
// message after that (":2: --flow: ..."). A fault that shows only across sections, or between the
// file and the command line, has no line number and names the network or the option instead.
const BadSectionsCase kBadSections[] = {
    {"RunWideOptionInASection",
     "[network a]\nport = /dev/ttyS0\nlinger = 5\n",
     {},
     ":3: 'linger' is not a per-network option: give it before the first [network NAME] section"},
    {"MqttInASection",
     "[network a]\nmqtt = 127.0.0.1\n",
     {},
     ":2: 'mqtt' is not a per-network option: give it before the first [network NAME] section"},
    {"BadValueInASection",
     "[network a]\nflow = sideways\n",
     {},
     ":2: --flow: 'sideways' is not none, rtscts or xonxoff"},
    {"UnknownOptionInASection", "[network a]\nspeed = 9600\n", {}, ":2: unknown option 'speed'"},
    {"BadHeader",
     "[network a/b]\n",
     {},
     ":1: network name 'a/b' is not 1 to 64 letters, digits, '_' or '-'"},
    {"TwoNetworksOnOnePort",
     "[network a]\nport = /dev/ttyS0\n[network b]\nport = /dev/ttyS0\n",
     {},
     "network b: port /dev/ttyS0 is network a's already"},
    {"SectionWithoutAStringPoint",
     "[network a]\npoint = 3:1:integer\n",
     {},
     "network a: --point: at least one string point is needed"},
    {"DeviceOnTheCommandLine",
     "[network a]\n",
     {"/dev/ttyS9"},
     "a device on the command line: <path> has [network NAME] sections, give it in one"},
    {"LineSettingOnTheCommandLine",
     "[network a]\n",
     {"--baud", "1200"},
     "--baud on the command line: <path> has [network NAME] sections, give it in one"},
    {"InputNamesNoSection",
     "[network a]\n",
     {"--input", "b"},
     "--input: there is no [network b] section"},
    {"RawOutWithTwoNetworks",
     "hex\n[network a]\n[network b]\n",
     {"--raw-out"},
     "--raw-out would mix the bytes of 2 networks: use --json"},
    {"PtyWithSections",
     "[network a]\n",
     {"--pty"},
     "--pty makes one pseudo-terminal: it cannot serve [network NAME] sections"},
};

// Takes the temporary file and Parse from SectionsFile. WithParamInterface adds only the
// parameter; TestWithParam would bring in a second ::testing::Test base.
class BadSections : public SectionsFile, public ::testing::WithParamInterface<BadSectionsCase> {};

TEST_P(BadSections, AreRefusedWithTheReason)
{
    EXPECT_FALSE(Parse(GetParam().text, GetParam().args));
    std::string expected = GetParam().error;
    // The file's name differs from run to run, so the table holds "<path>" and the real name goes
    // in here; 6 is the length of that marker.
    size_t at = expected.find("<path>");
    if (at != std::string::npos) expected.replace(at, 6, path);
    // Turns ":2: unknown option 'speed'" into "PATH:2: unknown option 'speed'".
    if (expected[0] == ':') expected = path + expected;
    EXPECT_EQ(error, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, BadSections, ::testing::ValuesIn(kBadSections),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- MQTT options ---------------------------------------------------------------------------

struct BrokerCase {
    // The argument of --mqtt, exactly as given.
    const char* text;
    const char* host;  // nullptr: refused
    // Not compared in a refused row, where it is 0.
    int port;
};

// Without a port the broker gets 1883. Brackets keep the colons of an IPv6 address apart from the
// one before the port and are not part of the host. 0 and 65536 are the nearest values outside the
// port range, and a colon with nothing after it is refused, not read as the default.
const BrokerCase kBrokers[] = {
    {"broker.lan", "broker.lan", 1883},
    {"127.0.0.1:1999", "127.0.0.1", 1999},
    {"[::1]", "::1", 1883},
    {"[::1]:8883", "::1", 8883},
    {"host:", nullptr, 0},
    {"host:0", nullptr, 0},
    {"host:65536", nullptr, 0},
    {":1883", nullptr, 0},
    {"[::1", nullptr, 0},
    {"[::1]x", nullptr, 0},
    {"", nullptr, 0},
};

TEST(MqttOptions, BrokerIsHostAndOptionalPort)
{
    for (const BrokerCase& c : kBrokers) {
        // New for each row, so that no host or port is left over from the row before.
        Options o;
        std::string error;
        bool ok = ParseOptions({"--mqtt", c.text}, &o, &error);
        if (c.host == nullptr) {
            EXPECT_FALSE(ok) << c.text;
            // The exact reasons are the broker list's own table.
            EXPECT_EQ(error.rfind("--mqtt: ", 0), 0u) << error;
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            // Nothing more to compare, and c.host is null here, so it must not reach the
            // comparison with a std::string below.
            continue;
        }
        // Fatal: the first good broker that is refused ends the loop, and later rows are not
        // tried.
        ASSERT_TRUE(ok) << c.text << ": " << error;
        EXPECT_EQ(o.mqtt.host, c.host) << c.text;
        EXPECT_EQ(o.mqtt.port, c.port) << c.text;
    }
}

TEST(MqttOptions, UsageFaultsAreRefusedAndNeverEchoAPassword)
{
    // The queue-bytes rows show two limits: 2147483648 is over the general maximum even with a
    // directory, while 536870912 is inside it but over the lower one that holds without a
    // directory. The client id "c\xc3" ends in the middle of a two-byte character. A password is
    // refused in both spellings, after '=' and as an argument of its own.
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--mqtt", "h", "--mqtt-prefix", "a/#"},
         "--mqtt-prefix: 'a/#' is not a topic prefix (no '+', '#' or empty level, no leading "
         "or trailing '/')"},
        {{"--mqtt", "h", "--mqtt-prefix", "a//b"},
         "--mqtt-prefix: 'a//b' is not a topic prefix (no '+', '#' or empty level, no leading "
         "or trailing '/')"},
        {{"--mqtt", "h", "--mqtt-password-file", "/etc/pw"},
         "--mqtt-password-file needs --mqtt-user"},
        {{"--mqtt-user", "u"}, "--mqtt-user is given but no --mqtt broker"},
        {{"--mqtt", "h", "--mqtt-queue", "0"},
         "--mqtt-queue: '0' is not a number from 1 to 1000000"},
        {{"--mqtt", "h", "--mqtt-prefix", "$SYS/gw"},
         "--mqtt-prefix: '$SYS/gw' begins with '$', which the broker keeps for itself"},
        {{"--mqtt", "h", "--mqtt-prefix", "gw/\xff"},
         "--mqtt-prefix: give at most 32768 bytes of UTF-8 text"},
        {{"--mqtt", "h", "--mqtt-prefix", std::string(40000, 'p')},
         "--mqtt-prefix: give at most 32768 bytes of UTF-8 text"},
        {{"--mqtt", "h", "--mqtt-client-id", "c\xc3"},
         "--mqtt-client-id: give 1 to 230 characters of UTF-8 text"},
        {{"--mqtt", "h", "--mqtt-protocol", "4"}, "--mqtt-protocol: '4' is not 5 or 3.1.1"},
        {{"--mqtt", "h", "--mqtt-payload", "xml"}, "--mqtt-payload: 'xml' is not raw or json"},
        {{"--mqtt", "h", "--mqtt-inflight", "0"},
         "--mqtt-inflight: '0' is not a number from 1 to 1000"},
        {{"--mqtt", "h", "--mqtt-queue-dir", "/q", "--mqtt-queue-bytes", "2147483648"},
         "--mqtt-queue-bytes: '2147483648' is not a number from 65536 to 1073741824"},
        {{"--mqtt", "h", "--mqtt-queue-bytes", "536870912"},
         "--mqtt-queue-bytes: at most 268435456 without --mqtt-queue-dir"},
        {{"--mqtt-queue-dir", "/q"}, "--mqtt-queue-dir is given but no --mqtt broker"},
        {{"--mqtt", "h", "--mqtt-password=hunter2"},
         "there is no --mqtt-password: put the password in a file for --mqtt-password-file"},
        {{"--mqtt", "h", "--mqtt-password", "hunter2"},
         "there is no --mqtt-password: put the password in a file for --mqtt-password-file"},
        {{"--json", "--raw-out", "--hex"},
         "--json and --raw-out are two different outputs: give one"},
        {{"--input", "b"},
         "--input: there is no network 'b' (without [network NAME] sections the one network is "
         "'line')"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseOptions(c.args, &o, &error)) << c.error;
        EXPECT_EQ(error, c.error);
        // Checked for each row, though only the --mqtt-password rows hold this word: their message
        // must name the option without repeating its value.
        EXPECT_EQ(error.find("hunter2"), std::string::npos);
    }
}

// Also shows that "none" is a word of its own for --input: it passes with no network of that name,
// while 'b' in the table above is refused.
TEST(MqttOptions, DefaultsAreThePlainPortAndTheQueueBounds)
{
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--mqtt", "localhost", "--input", "none"}, &o, &error)) << error;
    EXPECT_EQ(o.mqtt.port, 1883);
    EXPECT_EQ(o.mqtt.queueLimit, 10000);
    EXPECT_EQ(o.mqtt.setQueueLimit, 1000);
    // Parsing leaves an omitted prefix empty and puts no default in its place.
    EXPECT_TRUE(o.mqtt.prefix.empty());
    EXPECT_EQ(o.input, "none");
}

}  // namespace
