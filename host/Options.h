// plugin-host's options: the command line, the --config file beneath it, and what the
// driver gets from them (line settings words, custom parameters, points).
#ifndef PLUGIN_HOST_OPTIONS_H
#define PLUGIN_HOST_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LineSettings.h"
#include "LineSplitter.h"
#include "MqttBrokers.h"

// One --point ID:KIND:TYPE[:ADDRESS].
struct PointSpec {
    int32_t id = 0;
    int32_t kind = 0;
    int32_t type = 0;  // 1 integer, 2 real, 3 string
    std::string address;
};

struct NetworkSection;

// The MQTT side; host empty: none.
struct MqttSettings {
    std::string host;  // the first of brokers
    int port = 1883;
    std::vector<MqttBroker> brokers;  // every broker of --mqtt, in the order they are tried
    std::string prefix;               // empty: serialdriver/<hostname>
    std::string clientId;             // empty: plugin-host-<hostname>-<pid>
    std::string user;
    std::string passwordFile;
    std::string caFile;    // TLS when given
    std::string certFile;  // the client certificate, with keyFile; needs caFile
    std::string keyFile;
    int qos = 1;                    // of records
    std::string discovery;          // Home Assistant's discovery prefix; empty: none
    int32_t queueLimit = 10000;     // records kept in memory while the broker is away
    int32_t setQueueLimit = 1000;   // set messages waiting for the backlog bound
    std::string queueDir;           // the queue on disk; empty: in memory, for one run
    int64_t queueBytes = 64 << 20;  // the bound of either queue
    bool protocol5 = true;          // false: MQTT 3.1.1
    bool payloadJson = false;       // --mqtt-payload json
    int32_t inflight = 20;          // unacknowledged messages at a time
    int32_t ackTimeout = 30;        // s without an acknowledgement while some are in flight
};

// What one network runs with: the rows of scope network in the option table.
struct NetworkSettings {
    std::string port;  // empty: the embedded pseudo-terminal pair
    LineSettings line;
    // The driver's custom parameters, passed as given (the driver forces them into range).
    int32_t packetMode = 1;
    int32_t idleTimeout = 100;
    int32_t interval = 100;
    int32_t minTick = 1;  // ms at least between two ticks, however much work waits
    bool hex = false;
    // Points, and the one that input lines go to (0: the first string point).
    std::vector<PointSpec> points;
    int32_t writePoint = 0;
    bool noDrain = false;
    SplitSettings split;  // where received messages end
    std::string eol;      // appended to each plain input line: "", "\r", "\n" or "\r\n"
};

// What the whole run goes by: the rows of scope run and command line.
struct RunSettings {
    bool pty = false;  // no echo peer: print the far end for another program
    int32_t linger = 1000;
    bool lingerGiven = false;    // else it grows to two ticks of the slowest network
    int32_t statsInterval = 30;  // seconds between the stats topics; 0: none
    int32_t logLevel = 1;
    bool showEmpty = false;
    bool outputNone = false;  // --output none: no records on stdout
    bool rawOut = false;
    std::string driver;
    std::string config;
    bool help = false;
    bool version = false;
    bool noLock = false;
    bool json = false;
    std::string input;  // the network stdin goes to: "" the first, "none" no input
    MqttSettings mqtt;
};

// Everything a source gives: the run's settings, and those of the one network or, with
// [network NAME] sections, the defaults the sections start from.
struct Options : RunSettings, NetworkSettings {
    // Several networks: the file's sections, in their order; empty: one network of the
    // options above.
    std::vector<NetworkSection> networks;
};

// One [network NAME] section of the config file: the defaults, the file's global lines,
// then the section's own.
struct NetworkSection {
    std::string name;
    Options options;
};

// The name of the one network when the config file has no sections.
extern const char kSingleNetworkName[];

// Where an option may be given: the command line alone, anywhere for the whole run, or
// also in a [network NAME] section.
enum class Scope { CommandLine, Run, Network };
enum class Arg { None, Value };

struct SetContext;

// One row of the option table.
struct OptionDef {
    const char* name;
    Arg arg;
    Scope scope;
    bool reloadable;   // a reload applies a new value; if not, the running one is kept
    const char* help;  // its part of the --help screen
    bool (*set)(Options* options, const std::string& value, SetContext& context);
    void (*keep)(Options* fresh, const Options& running);  // the rows not reloaded
};

// The table, count rows.
const OptionDef* OptionTable(size_t* count);

// HOST:PORT as --mqtt takes it back: an IPv6 address in brackets, "[::1]:1883".
std::string DescribeBroker(const std::string& host, int port);

// Options that a [network NAME] section may give.
bool IsNetworkOption(const std::string& name);

// Copies into fresh, from running, every option that a reload does not change, the run's
// and one network's alike.
void KeepUnreloaded(const Options& running, Options* fresh);
// The same for one network's settings: the rows of scope network alone.
void KeepUnreloaded(const NetworkSettings& running, NetworkSettings* fresh);

// Builds the options from the defaults, then the --config file that the command line
// names, then the command line itself, which wins (its --point list replaces the file's).
// On a usage fault returns false with the reason in *error.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// Parses the text of a config file named path into *options, over what is there; on a
// fault returns false with "PATH:LINE: reason" in *error.
bool ParseConfigText(const std::string& path, const std::string& text, Options* options,
                     std::string* error);

// The point that input lines are written to: --write-point or the first string point.
const PointSpec* WritePointOf(const NetworkSettings& settings);
// The first string point of kind 40: the one that explicit reads drain.
const PointSpec* FirstLinePointOf(const NetworkSettings& settings);

// The --help text; library names the driver that would be loaded.
std::string HelpText(const std::string& library);

#endif  // PLUGIN_HOST_OPTIONS_H
