// Command line and --config parsing. Both go through one table of long options, so a
// config file takes exactly the names of the command line.
#include "Options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "ConfigFile.h"
#include "ClientCertificate.h"
#include "ConfigText.h"
#include "Json.h"
#include "SerialDriver.h"
#include "SerialPort.h"

const char kSingleNetworkName[] = "line";

namespace {

enum class Arg { None, Value };

struct OptionDef {
    const char* name;
    Arg arg;
};

const OptionDef kOptions[] = {
    {"port", Arg::Value},
    {"pty", Arg::None},
    {"baud", Arg::Value},
    {"data-bits", Arg::Value},
    {"parity", Arg::Value},
    {"stop-bits", Arg::Value},
    {"flow", Arg::Value},
    {"packet-mode", Arg::Value},
    {"idle-timeout", Arg::Value},
    {"interval", Arg::Value},
    {"hex", Arg::None},
    {"point", Arg::Value},
    {"write-point", Arg::Value},
    {"linger", Arg::Value},
    {"log-level", Arg::Value},
    {"show-empty", Arg::None},
    {"no-drain", Arg::None},
    {"raw-out", Arg::None},
    {"driver", Arg::Value},
    {"config", Arg::Value},
    {"help", Arg::None},
    {"version", Arg::None},
    {"no-lock", Arg::None},
    {"eol", Arg::Value},
    {"json", Arg::None},
    {"input", Arg::Value},
    {"mqtt", Arg::Value},
    {"mqtt-prefix", Arg::Value},
    {"mqtt-client-id", Arg::Value},
    {"mqtt-user", Arg::Value},
    {"mqtt-password-file", Arg::Value},
    {"mqtt-cafile", Arg::Value},
    {"mqtt-certfile", Arg::Value},
    {"mqtt-keyfile", Arg::Value},
    {"mqtt-qos", Arg::Value},
    {"mqtt-discovery", Arg::Value},
    {"mqtt-queue", Arg::Value},
    {"mqtt-set-queue", Arg::Value},
    {"split", Arg::Value},
    {"split-keep", Arg::None},
    {"split-max", Arg::Value},
    {"split-timeout", Arg::Value},
    {"output", Arg::Value},
    {"mqtt-queue-dir", Arg::Value},
    {"mqtt-queue-bytes", Arg::Value},
    {"mqtt-protocol", Arg::Value},
    {"mqtt-payload", Arg::Value},
    {"mqtt-inflight", Arg::Value},
    {"mqtt-ack-timeout", Arg::Value},
};

// What a [network NAME] section may set; the rest is the whole run's.
const char* const kNetworkOptions[] = {
    "port",     "baud",        "data-bits", "parity",     "stop-bits",   "flow",
    "point",    "write-point", "hex",       "eol",        "packet-mode", "idle-timeout",
    "interval", "no-drain",    "split",     "split-keep", "split-max",   "split-timeout",
};

const OptionDef* FindOption(const std::string& name)
{
    for (const OptionDef& def : kOptions) {
        if (name == def.name) return &def;
    }
    return nullptr;
}

bool ParseInt(const std::string& text, long long low, long long high, long long* value)
{
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool ParseFlag(const std::string& text, bool* value)
{
    static const char* const kTrue[] = {"1", "true", "yes", "on"};
    static const char* const kFalse[] = {"0", "false", "no", "off"};
    for (const char* word : kTrue) {
        if (text == word) return *value = true, true;
    }
    for (const char* word : kFalse) {
        if (text == word) return *value = false, true;
    }
    return false;
}

bool ParseType(const std::string& text, int32_t* type)
{
    if (text == "integer" || text == "1") return *type = SD_TYPE_INTEGER, true;
    if (text == "real" || text == "2") return *type = SD_TYPE_REAL, true;
    if (text == "string" || text == "3") return *type = SD_TYPE_STRING, true;
    return false;
}

std::vector<std::string> Split(const std::string& text, char separator, size_t maxParts)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool ParsePoint(const std::string& text, PointSpec* point, std::string* error)
{
    std::vector<std::string> parts = Split(text, ':', 4);
    long long id = 0, kind = 0;
    if (parts.size() < 3 || !ParseInt(parts[0], INT32_MIN, INT32_MAX, &id) ||
        !ParseInt(parts[1], INT32_MIN, INT32_MAX, &kind) || !ParseType(parts[2], &point->type)) {
        *error = "--point: '" + text +
                 "' is not ID:KIND:TYPE[:ADDRESS] (TYPE string, "
                 "integer or real)";
        return false;
    }
    if (id == 0) {
        // The driver marks removed points with 0 and never reports them.
        *error = "--point: identifier 0 is reserved by the driver";
        return false;
    }
    point->id = (int32_t)id;
    point->kind = (int32_t)kind;
    point->address = parts.size() == 4 ? parts[3] : "P" + parts[0];
    return true;
}

// A topic prefix: levels joined by '/', none empty, no wildcards.
bool ValidPrefix(const std::string& prefix)
{
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
    if (prefix.find("//") != std::string::npos) return false;
    return prefix.find_first_of("+#") == std::string::npos;
}

// Applies one option; sawPoint says whether this source has given a --point yet, so the
// first one of a source replaces the points of the source beneath it.
bool Apply(Options* o, const std::string& name, const std::string& value, bool* sawPoint,
           std::string* error)
{
    long long n = 0;
    auto number = [&](long long low, long long high) {
        if (ParseInt(value, low, high, &n)) return true;
        *error = "--" + name + ": '" + value + "' is not a number from " + std::to_string(low) +
                 " to " + std::to_string(high);
        return false;
    };
    auto flag = [&](bool* target) {
        if (ParseFlag(value, target)) return true;
        *error = "--" + name + ": '" + value + "' is not yes or no";
        return false;
    };
    if (name == "port") {
        if (value.empty()) return *error = "--port: empty device path", false;
        o->port = value;
    } else if (name == "pty") {
        return flag(&o->pty);
    } else if (name == "baud") {
        if (!number(1, UINT32_MAX)) return false;
        if (!BaudSupported((uint32_t)n)) {
            *error = "--baud: " + value + " is not a speed that termios offers";
            return false;
        }
        o->baud = (uint32_t)n;
    } else if (name == "data-bits") {
        if (!number(5, 8)) return false;
        o->dataBits = (int)n;
    } else if (name == "parity") {
        if (value == "none" || value == "n") o->parity = Parity::None;
        else if (value == "odd" || value == "o") o->parity = Parity::Odd;
        else if (value == "even" || value == "e") o->parity = Parity::Even;
        else return *error = "--parity: '" + value + "' is not none, odd or even", false;
    } else if (name == "stop-bits") {
        if (!number(1, 2)) return false;
        o->stopBits = (int)n;
    } else if (name == "flow") {
        if (value == "none") o->flow = Flow::None;
        else if (value == "rtscts") o->flow = Flow::RtsCts;
        else if (value == "xonxoff") o->flow = Flow::XonXoff;
        else return *error = "--flow: '" + value + "' is not none, rtscts or xonxoff", false;
    } else if (name == "packet-mode") {
        if (!number(INT32_MIN, INT32_MAX)) return false;
        o->packetMode = (int32_t)n;
    } else if (name == "idle-timeout") {
        if (!number(INT32_MIN, INT32_MAX)) return false;
        o->idleTimeout = (int32_t)n;
    } else if (name == "interval") {
        if (!number(INT32_MIN, INT32_MAX)) return false;
        o->interval = (int32_t)n;
    } else if (name == "hex") {
        return flag(&o->hex);
    } else if (name == "point") {
        PointSpec point;
        if (!ParsePoint(value, &point, error)) return false;
        if (!*sawPoint) o->points.clear();
        *sawPoint = true;
        o->points.push_back(point);
    } else if (name == "write-point") {
        if (!number(INT32_MIN, INT32_MAX)) return false;
        o->writePoint = (int32_t)n;
    } else if (name == "linger") {
        if (!number(0, INT32_MAX)) return false;
        o->linger = (int32_t)n;
    } else if (name == "log-level") {
        if (!number(INT32_MIN, INT32_MAX)) return false;
        o->logLevel = (int32_t)n;
    } else if (name == "show-empty") {
        return flag(&o->showEmpty);
    } else if (name == "no-drain") {
        return flag(&o->noDrain);
    } else if (name == "split") {
        if (!ParseSplitMode(value, &o->split.mode)) {
            return *error = "--split: '" + value + "' is not none, lf, cr or crlf", false;
        }
    } else if (name == "split-keep") {
        return flag(&o->split.keep);
    } else if (name == "split-max") {
        if (!number(1, 1 << 20)) return false;
        o->split.max = (size_t)n;
    } else if (name == "split-timeout") {
        if (!number(0, INT32_MAX)) return false;
        o->split.timeoutMs = (int32_t)n;
    } else if (name == "output") {
        if (value == "stdout") o->outputNone = false;
        else if (value == "none") o->outputNone = true;
        else return *error = "--output: '" + value + "' is not stdout or none", false;
    } else if (name == "raw-out") {
        return flag(&o->rawOut);
    } else if (name == "driver") {
        if (value.empty()) return *error = "--driver: empty path", false;
        o->driver = value;
    } else if (name == "config") {
        o->config = value;
    } else if (name == "help") {
        return flag(&o->help);
    } else if (name == "no-lock") {
        return flag(&o->noLock);
    } else if (name == "eol") {
        if (value == "none") o->eol = "";
        else if (value == "cr") o->eol = "\r";
        else if (value == "lf") o->eol = "\n";
        else if (value == "crlf") o->eol = "\r\n";
        else return *error = "--eol: '" + value + "' is not none, cr, lf or crlf", false;
    } else if (name == "version") {
        return flag(&o->version);
    } else if (name == "json") {
        return flag(&o->json);
    } else if (name == "input") {
        if (value != "none" && !IsNetworkName(value)) {
            return *error = "--input: '" + value + "' is not a network name or none", false;
        }
        o->input = value;
    } else if (name == "mqtt") {
        if (!ParseBrokerList(value, &o->mqtt.brokers, error)) return false;
        o->mqtt.host = o->mqtt.brokers[0].host;
        o->mqtt.port = o->mqtt.brokers[0].port;
    } else if (name == "mqtt-prefix") {
        if (!value.empty() && value[0] == '$') {
            // The broker keeps $ topics for itself and denies every publish to them.
            return *error = "--mqtt-prefix: '" + value +
                            "' begins with '$', which the broker "
                            "keeps for itself",
                   false;
        }
        if (value.size() > 32768 || !IsUtf8Text((const uint8_t*)value.data(), value.size())) {
            return *error = "--mqtt-prefix: give at most 32768 bytes of UTF-8 text", false;
        }
        if (!ValidPrefix(value)) {
            *error = "--mqtt-prefix: '" + value +
                     "' is not a topic prefix (no '+', '#' or "
                     "empty level, no leading or trailing '/')";
            return false;
        }
        o->mqtt.prefix = value;
    } else if (name == "mqtt-client-id") {
        if (value.empty() || value.size() > 23 * 10 ||
            !IsUtf8Text((const uint8_t*)value.data(), value.size())) {
            return *error = "--mqtt-client-id: give 1 to 230 characters of UTF-8 text", false;
        }
        o->mqtt.clientId = value;
    } else if (name == "mqtt-user") {
        if (value.empty()) return *error = "--mqtt-user: empty name", false;
        if (value.size() > 65535 || !IsUtf8Text((const uint8_t*)value.data(), value.size())) {
            return *error = "--mqtt-user: the name is not UTF-8 text of at most 65535 bytes", false;
        }
        o->mqtt.user = value;
    } else if (name == "mqtt-password-file") {
        if (value.empty()) return *error = "--mqtt-password-file: empty path", false;
        o->mqtt.passwordFile = value;
    } else if (name == "mqtt-cafile") {
        if (value.empty()) return *error = "--mqtt-cafile: empty path", false;
        o->mqtt.caFile = value;
    } else if (name == "mqtt-certfile") {
        if (value.empty()) return *error = "--mqtt-certfile: empty path", false;
        o->mqtt.certFile = value;
    } else if (name == "mqtt-keyfile") {
        if (value.empty()) return *error = "--mqtt-keyfile: empty path", false;
        o->mqtt.keyFile = value;
    } else if (name == "mqtt-qos") {
        if (value != "0" && value != "1" && value != "2") {
            return *error = "--mqtt-qos: '" + value + "' is not 0, 1 or 2", false;
        }
        o->mqtt.qos = value[0] - '0';
    } else if (name == "mqtt-discovery") {
        // The broker keeps '$' topics for itself and denies publishing to them.
        if (!ValidPrefix(value) || value[0] == '$' || value.size() > 1024) {
            *error = "--mqtt-discovery: '" + value +
                     "' is not a topic prefix (no '+', '#' or "
                     "empty level, no leading or trailing '/', no leading '$', at most 1024 "
                     "bytes)";
            return false;
        }
        o->mqtt.discovery = value;
    } else if (name == "mqtt-queue") {
        if (!number(1, 1000000)) return false;
        o->mqtt.queueLimit = (int32_t)n;
    } else if (name == "mqtt-set-queue") {
        if (!number(1, 1000000)) return false;
        o->mqtt.setQueueLimit = (int32_t)n;
    } else if (name == "mqtt-queue-dir") {
        if (value.empty()) return *error = "--mqtt-queue-dir: empty path", false;
        o->mqtt.queueDir = value;
    } else if (name == "mqtt-queue-bytes") {
        // A 32-bit device: the file must stay well below what its card and the process's
        // address space can take.
        if (!number(64 * 1024, 1024LL << 20)) return false;
        o->mqtt.queueBytes = n;
    } else if (name == "mqtt-protocol") {
        if (value == "5") o->mqtt.protocol5 = true;
        else if (value == "3.1.1") o->mqtt.protocol5 = false;
        else return *error = "--mqtt-protocol: '" + value + "' is not 5 or 3.1.1", false;
    } else if (name == "mqtt-payload") {
        if (value == "raw") o->mqtt.payloadJson = false;
        else if (value == "json") o->mqtt.payloadJson = true;
        else return *error = "--mqtt-payload: '" + value + "' is not raw or json", false;
    } else if (name == "mqtt-inflight") {
        if (!number(1, 1000)) return false;
        o->mqtt.inflight = (int32_t)n;
    } else if (name == "mqtt-ack-timeout") {
        if (!number(1, 3600)) return false;
        o->mqtt.ackTimeout = (int32_t)n;
    }
    return true;
}

// Applies a source's lines of a config file, checked against the option table.
bool ApplyConfigLines(const std::vector<ConfigLine>& lines, const std::string& path, bool inSection,
                      Options* o, std::string* error)
{
    bool sawPoint = false;
    for (const ConfigLine& line : lines) {
        std::string where = path + ":" + std::to_string(line.number) + ": ";
        const OptionDef* def = FindOption(line.name);
        if (line.name == "mqtt-password") {
            *error = where + "there is no mqtt-password: put the password in a file for "
                             "mqtt-password-file";
            return false;
        }
        if (def == nullptr || line.name == "config" || line.name == "help" ||
            line.name == "version") {
            // "baud 9600": an option and its value with the '=' left out.
            std::string first = line.name.substr(0, line.name.find_first_of(" \t"));
            if (!line.hasValue && first != line.name && FindOption(first) != nullptr &&
                first != "config" && first != "help" && first != "version") {
                *error = where + "missing '=' after '" + first + "'";
            } else {
                *error = where + "unknown option '" + line.name + "'";
            }
            return false;
        }
        if (inSection && !IsNetworkOption(line.name)) {
            *error = where + "'" + line.name +
                     "' is not a per-network option: give it "
                     "before the first [network NAME] section";
            return false;
        }
        std::string value = line.value;
        if (!line.hasValue) {
            if (def->arg == Arg::Value) {
                *error = where + "'" + line.name + "' needs '= value'";
                return false;
            }
            value = "yes";
        }
        std::string reason;
        if (!Apply(o, line.name, value, &sawPoint, &reason)) {
            *error = where + reason;
            return false;
        }
    }
    return true;
}

bool ReadConfig(const std::string& path, Options* o, std::string* error)
{
    std::string text;
    if (!ReadConfigFile(path, &text, error)) return false;
    return ParseConfigText(path, text, o, error);
}

}  // namespace

bool ParseConfigText(const std::string& path, const std::string& text, Options* o,
                     std::string* error)
{
    if (!CheckConfigText(path, text, error)) return false;
    ConfigText config;
    std::string reason;
    if (!SplitConfigSections(text, &config, &reason)) {
        // A line that is not an option or a header is found before any value is read;
        // a bad value on an earlier line is still the first fault, and is named instead.
        size_t line = std::strtoul(reason.c_str(), nullptr, 10);
        size_t end = 0;
        for (size_t n = 1; n < line && end != std::string::npos; ++n) {
            end = text.find('\n', end);
            if (end != std::string::npos) ++end;
        }
        Options before = *o;
        if (line > 1 && end != std::string::npos &&
            !ParseConfigText(path, text.substr(0, end), &before, error)) {
            return false;
        }
        *error = path + ":" + reason;
        return false;
    }
    if (!ApplyConfigLines(config.global, path, false, o, error)) return false;
    o->networks.clear();
    for (const ConfigSection& section : config.networks) {
        NetworkSection network;
        network.name = section.name;
        network.options = *o;
        network.options.networks.clear();
        if (!ApplyConfigLines(section.lines, path, true, &network.options, error)) return false;
        o->networks.push_back(network);
    }
    return true;
}

namespace {

// Splits "--name=value" and "--name value"; positional arguments are the device.
struct Parsed {
    std::string name;
    std::string value;
    bool positional = false;  // given without an option name
};

bool Tokenise(const std::vector<std::string>& args, std::vector<Parsed>* out, std::string* error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h") {
            out->push_back({"help", "yes"});
            continue;
        }
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            if (!arg.empty() && arg[0] == '-') {
                *error = "unknown option '" + arg + "'";
                return false;
            }
            out->push_back({"port", arg, true});
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
            inlineValue = true;
        }
        const OptionDef* def = FindOption(name);
        if (name == "mqtt-password") {
            // Never echo what follows: it is likely the password itself.
            *error = "there is no --mqtt-password: put the password in a file for "
                     "--mqtt-password-file";
            return false;
        }
        if (def == nullptr) {
            *error = "unknown option '--" + name + "'";
            return false;
        }
        if (def->arg == Arg::Value && !inlineValue) {
            if (i + 1 >= args.size()) {
                *error = "--" + name + " needs a value";
                return false;
            }
            value = args[++i];
        } else if (def->arg == Arg::None && !inlineValue) {
            value = "yes";
        }
        out->push_back({name, value});
    }
    return true;
}

bool CheckNetwork(const Options& o, std::string* error)
{
    std::set<int32_t> ids;
    bool anyString = false;
    for (const PointSpec& point : o.points) {
        if (!ids.insert(point.id).second) {
            *error = "--point: identifier " + std::to_string(point.id) + " is given twice";
            return false;
        }
        anyString = anyString || point.type == SD_TYPE_STRING;
    }
    if (o.points.size() > SD_MAX_POINTS) {
        *error = "--point: " + std::to_string(o.points.size()) +
                 " points given; the driver's "
                 "table holds at most " +
                 std::to_string((int)SD_MAX_POINTS);
        return false;
    }
    if (!anyString) {
        *error = "--point: at least one string point is needed";
        return false;
    }
    if (o.writePoint != 0 && WritePointOf(o) == nullptr) {
        *error = "--write-point: " + std::to_string(o.writePoint) + " is not a string point";
        return false;
    }
    if (o.rawOut && !o.hex) {
        *error = "--raw-out needs --hex";
        return false;
    }
    if (o.pty && !o.port.empty()) {
        *error = "--pty makes its own pseudo-terminal: give no --port with it";
        return false;
    }
    return true;
}

bool Check(const Options& o, std::string* error)
{
    if (!o.mqtt.passwordFile.empty() && o.mqtt.user.empty()) {
        *error = "--mqtt-password-file needs --mqtt-user";
        return false;
    }
    const std::pair<const char*, const std::string*> kNeedBroker[] = {
        {"--mqtt-prefix", &o.mqtt.prefix},       {"--mqtt-client-id", &o.mqtt.clientId},
        {"--mqtt-user", &o.mqtt.user},           {"--mqtt-cafile", &o.mqtt.caFile},
        {"--mqtt-certfile", &o.mqtt.certFile},   {"--mqtt-keyfile", &o.mqtt.keyFile},
        {"--mqtt-discovery", &o.mqtt.discovery}, {"--mqtt-queue-dir", &o.mqtt.queueDir}};
    for (const auto& option : kNeedBroker) {
        if (o.mqtt.host.empty() && !option.second->empty()) {
            *error = std::string(option.first) + " is given but no --mqtt broker";
            return false;
        }
    }
    if (o.mqtt.queueDir.empty() && o.mqtt.queueBytes > (256LL << 20)) {
        // In memory the queue shares the 32-bit address space with everything else.
        *error = "--mqtt-queue-bytes: at most 268435456 without --mqtt-queue-dir";
        return false;
    }
    if (o.mqtt.certFile.empty() != o.mqtt.keyFile.empty()) {
        *error = o.mqtt.certFile.empty() ? "--mqtt-keyfile needs --mqtt-certfile"
                                         : "--mqtt-certfile needs --mqtt-keyfile";
        return false;
    }
    if (!o.mqtt.certFile.empty()) {
        if (o.mqtt.caFile.empty()) {
            *error = "--mqtt-certfile needs --mqtt-cafile: a client certificate is shown over TLS";
            return false;
        }
        if (!CheckClientCertificate(o.mqtt.certFile, o.mqtt.keyFile, error)) return false;
    }
    if (o.json && o.rawOut) {
        *error = "--json and --raw-out are two different outputs: give one";
        return false;
    }
    if (o.networks.empty()) {
        if (!o.input.empty() && o.input != "none" && o.input != kSingleNetworkName) {
            *error = "--input: there is no network '" + o.input +
                     "' (without [network "
                     "NAME] sections the one network is '" +
                     kSingleNetworkName + "')";
            return false;
        }
        return CheckNetwork(o, error);
    }
    if (o.rawOut && o.networks.size() > 1) {
        *error = "--raw-out would mix the bytes of " + std::to_string(o.networks.size()) +
                 " networks: use --json";
        return false;
    }
    if (o.pty) {
        *error = "--pty makes one pseudo-terminal: it cannot serve [network NAME] sections";
        return false;
    }
    bool inputFound = o.input.empty() || o.input == "none";
    std::map<std::string, std::string> ports;
    for (const NetworkSection& network : o.networks) {
        std::string reason;
        if (!CheckNetwork(network.options, &reason)) {
            *error = "network " + network.name + ": " + reason;
            return false;
        }
        if (network.options.rawOut && !network.options.hex) {
            *error = "network " + network.name + ": --raw-out needs --hex";
            return false;
        }
        const std::string& port = network.options.port;
        if (!port.empty() && !ports.emplace(port, network.name).second) {
            *error = "network " + network.name + ": port " + port + " is network " + ports[port] +
                     "'s already";
            return false;
        }
        inputFound = inputFound || network.name == o.input;
    }
    if (!inputFound) {
        *error = "--input: there is no [network " + o.input + "] section";
        return false;
    }
    return true;
}

}  // namespace

std::string DescribeBroker(const std::string& host, int port)
{
    bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsNetworkOption(const std::string& name)
{
    for (const char* option : kNetworkOptions) {
        if (name == option) return true;
    }
    return false;
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error)
{
    std::vector<Parsed> parsed;
    if (!Tokenise(args, &parsed, error)) return false;
    Options o;
    o.points.push_back({1, 40, 3, "line"});
    std::string config;
    for (const Parsed& p : parsed) {
        if (p.name == "config") config = p.value;
        if (p.name == "help") o.help = true;
        if (p.name == "version") o.version = true;
    }
    if (o.help || o.version) {
        // --help must work whatever else is wrong, so that it can say what is right; an
        // argument it would ignore is still bad usage.
        for (const Parsed& p : parsed) {
            if (p.name == "driver") o.driver = p.value;
            if (p.positional) {
                *error = std::string(o.help ? "--help" : "--version") + " takes no argument: '" +
                         p.value + "'";
                return false;
            }
        }
        *options = o;
        return true;
    }
    if (!config.empty() && !ReadConfig(config, &o, error)) return false;
    bool sawPoint = false;
    int devices = 0;
    for (const Parsed& p : parsed) {
        if (!o.networks.empty() && IsNetworkOption(p.name)) {
            // A device or line setting on the command line would have to pick a network.
            *error = (p.name == "port" ? "a device" : "--" + p.name) +
                     " on the command "
                     "line: " +
                     config + " has [network NAME] sections, give it in one";
            return false;
        }
        if (p.name == "port" && ++devices > 1) {
            *error = "more than one device: '" + o.port + "' and '" + p.value + "'";
            return false;
        }
        if (!Apply(&o, p.name, p.value, &sawPoint, error)) return false;
    }
    o.config = config;
    if (!Check(o, error)) return false;
    *options = o;
    return true;
}

void LineSettingsWords(const Options& o, uint32_t words[8])
{
    words[0] = o.baud;
    words[1] = (uint32_t)o.dataBits;
    words[2] = (uint32_t)o.parity;
    words[3] = (uint32_t)o.stopBits;
    words[4] = (uint32_t)o.flow;
    words[5] = 0;
    words[6] = 0;
    words[7] = kFramingNone;
}

const PointSpec* WritePointOf(const Options& o)
{
    for (const PointSpec& point : o.points) {
        if (point.type != 3) continue;
        if (o.writePoint == 0 || point.id == o.writePoint) return &point;
    }
    return nullptr;
}

const PointSpec* FirstLinePointOf(const Options& o)
{
    for (const PointSpec& point : o.points) {
        if (point.type == SD_TYPE_STRING && point.kind == SD_KIND_LINE_DATA) return &point;
    }
    return nullptr;
}

std::string DescribeLine(uint32_t baud, int dataBits, int parity, int stopBits, int flow)
{
    static const char kParity[] = {'N', 'O', 'E'};
    static const char* const kFlow[] = {"none", "rtscts", "xonxoff"};
    std::ostringstream out;
    out << baud << ' ' << dataBits << (parity >= 0 && parity <= 2 ? kParity[parity] : '?')
        << stopBits << ", flow " << (flow >= 0 && flow <= 2 ? kFlow[flow] : "?");
    return out.str();
}

std::string HelpText(const std::string& library)
{
    return "Usage: plugin-host [DEVICE] [--baud N] [options]   (-h, --help; --version)\n"
           "Serves libSerialDriver.so: stdin lines go to the line, received bytes come\n"
           "back on stdout as '<point> <text>', escaped.  README: reloads, gateway, topics\n"
           "Line    --port DEVICE (or first; none: an echo pty)  --baud N (9600)  --pty\n"
           "        --data-bits 5-8 (8) --parity none|odd|even --stop-bits 1|2 --no-lock\n"
           "        --flow none|rtscts|xonxoff  --eol none|cr|lf|crlf  ends plain lines\n"
           "Driver  --hex  hex text both ways, every byte value; bad input lines refused\n"
           "        --packet-mode 0|1 (1)  --idle-timeout MS (100)  --interval MS (100)\n"
           "        --point ID:KIND:TYPE[:ADDRESS] (1:40:string)  --write-point ID\n"
           "        --log-level N (1)  --driver PATH  this library, not the one below\n"
           "Output  --show-empty  --raw-out (with --hex: bytes)  --json  --no-drain\n"
           "        --split none|lf|cr|crlf  messages end at line ends  --split-keep=no\n"
           "        --split-max N (4096)  --split-timeout MS (1000)  --output stdout|none\n"
           "MQTT    --mqtt HOST[:PORT],...  --mqtt-prefix P  --mqtt-discovery homeassistant\n"
           "        --mqtt-user U --mqtt-password-file F --mqtt-client-id C --mqtt-qos 0|1|2\n"
           "        --mqtt-cafile F  --mqtt-certfile F --mqtt-keyfile F  (TLS, client cert)\n"
           "        --mqtt-queue N (10000)  --mqtt-set-queue N (1000)  --mqtt-inflight N\n"
           "        --mqtt-queue-dir DIR (on disk; else memory)  --mqtt-queue-bytes N (64M)\n"
           "        --mqtt-protocol 5|3.1.1  --mqtt-payload raw|json  --mqtt-ack-timeout S\n"
           "Run     --config FILE  'name = value' lines, [network NAME]; SIGHUP re-reads\n"
           "        --input NAME|none (stdin's network)  --linger MS (1000) after input ends\n"
           "Exit 0 all input on the line and all records on stdout, 1 bytes not sent, input\n"
           "refused or output failed, 2 bad usage, 130 SIGINT, 143 SIGTERM (see README)\n"
           "Library: " +
           library + "\n";
}
