// Command line and --config parsing. Both go through one table of long options, so a
// config file takes exactly the names of the command line.
#include "Options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "ConfigFile.h"
#include "ClientCertificate.h"
#include "ConfigText.h"
#include "Json.h"
#include "SerialDriver.h"
#include "LineSettings.h"
#include "MqttBrokers.h"

// Without [network NAME] sections this is the one name that --input accepts besides "none".
const char kSingleNetworkName[] = "line";

namespace {

// Reads a decimal number that must fill the whole string. strtoll reports overflow only through
// errno, so errno is cleared first; "12x" fails because the end is not reached. *value is left
// alone on failure, so a setter can keep what it had.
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

// Matches the words exactly, in lower case. The comma after each assignment makes the function
// return true for "no" as well: the result says whether the text was understood, and *value says
// what it meant.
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

// Takes the word or its digit, so "3" and "string" give the same type. Other text leaves *type as
// it was.
bool ParseType(const std::string& text, int32_t* type)
{
    if (text == "integer" || text == "1") return *type = SD_TYPE_INTEGER, true;
    if (text == "real" || text == "2") return *type = SD_TYPE_REAL, true;
    if (text == "string" || text == "3") return *type = SD_TYPE_STRING, true;
    return false;
}

// Cuts at most maxParts - 1 times, and the last part takes the rest, separators included. With ':'
// and 4, "1:40:string:a:b" gives "1", "40", "string" and "a:b". Empty parts are kept, and even an
// empty text gives one part.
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

// Parses one ID:KIND:TYPE[:ADDRESS]. Without an address the name is built from the identifier as
// typed, so "7:40:string" gets "P7", while "7:40:string:" has a fourth part and gets an empty
// address. The type may be written before a fault is found, so a caller must drop *point when this
// returns false.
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
    // The empty test has to come first, because front() and back() need at least one character.
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
    if (prefix.find("//") != std::string::npos) return false;
    return prefix.find_first_of("+#") == std::string::npos;
}

// MQTT strings are UTF-8 of a bounded length.
bool Utf8Text(const std::string& text, size_t most)
{
    // The limit counts bytes, not characters, and is tested first, so an overlong text is refused
    // without being scanned.
    return text.size() <= most && IsUtf8Text((const uint8_t*)text.data(), text.size());
}

}  // namespace

// What a setter gets besides the value: the option's name for its messages, and whether
// this source has given a --point yet, so that the first one of a source replaces the
// points of the source beneath it.
struct SetContext {
    // Everything here is borrowed from the caller of Apply, so a context must not be kept after
    // the setter returns.
    const std::string& name;
    bool* sawPoint;
    std::string* error;

    // Parses within the bounds and, on failure, writes the message that names the option and its
    // range. Setters that need a further check or a wider type call it directly; Int32 covers the
    // plain case.
    bool Number(const std::string& value, long long low, long long high, long long* n)
    {
        if (ParseInt(value, low, high, n)) return true;
        *error = "--" + name + ": '" + value + "' is not a number from " + std::to_string(low) +
                 " to " + std::to_string(high);
        return false;
    }
    // The range is checked as long long before the cast to T, so an oversized number is refused
    // instead of wrapping. A caller that gives its own bounds must keep them within what T can
    // hold. The target changes only on success.
    template <typename T>
    bool Int32(const std::string& value, T* target, long long low = INT32_MIN,
               long long high = INT32_MAX)
    {
        long long n = 0;
        if (!Number(value, low, high, &n)) return false;
        *target = (T)n;
        return true;
    }
    bool Flag(const std::string& value, bool* target)
    {
        if (ParseFlag(value, target)) return true;
        *error = "--" + name + ": '" + value + "' is not yes or no";
        return false;
    }
    // Checks only that something was given, because an empty string in these fields means the
    // option is absent. The file itself is not looked at here.
    bool Path(const std::string& value, std::string* target, const char* what)
    {
        if (value.empty()) return *error = "--" + name + ": empty " + what, false;
        *target = value;
        return true;
    }
};

namespace {

using V = const std::string&;
using C = SetContext&;

// A setter of its own, so that the fuzz tools can plant a fault in the range it takes.
bool SetDataBits(Options* o, V v, C c)
{
    return c.Int32(v, &o->line.dataBits, 5, 8);
}

// The one table of options: the command line, the config file, --help and a reload all
// read it. A row that is not reloaded keeps its running value at a reload (keep copies
// it). Adding an option is one row here and its field in Options.
const OptionDef kOptions[] = {
    {"port", Arg::Value, Scope::Network, true, "--port DEVICE (or first; none: an echo pty)",
     [](Options* o, V v, C c) {
         // An empty port in the options means that no device was given, so an explicit "--port="
         // is refused instead of silently choosing that case.
         return v.empty() ? (*c.error = "--port: empty device path", false) : (o->port = v, true);
     },
     nullptr},
    {"pty", Arg::None, Scope::Run, false, "--pty",
     [](Options* o, V v, C c) { return c.Flag(v, &o->pty); },
     [](Options* o, const Options& r) { o->pty = r.pty; }},
    {"baud", Arg::Value, Scope::Network, true, "--baud N (9600)",
     [](Options* o, V v, C c) {
         // The number is read as long long so that the range check comes before the cast:
         // 4294976896 is refused, where a bare cast to 32 bits would have turned it into 9600. A
         // number in range must still be a speed that BaudSupported knows.
         long long n = 0;
         if (!c.Number(v, 1, UINT32_MAX, &n)) return false;
         if (!BaudSupported((uint32_t)n)) {
             *c.error = "--baud: " + v + " is not a speed that termios offers";
             return false;
         }
         o->line.baud = (uint32_t)n;
         return true;
     },
     nullptr},
    {"data-bits", Arg::Value, Scope::Network, true, "--data-bits 5-8 (8)", SetDataBits, nullptr},
    {"parity", Arg::Value, Scope::Network, true, "--parity none|odd|even",
     [](Options* o, V v, C c) {
         if (ParseParity(v, &o->line.parity)) return true;
         return *c.error = "--parity: '" + v + "' is not none, odd or even", false;
     },
     nullptr},
    {"stop-bits", Arg::Value, Scope::Network, true, "--stop-bits 1|2",
     [](Options* o, V v, C c) { return c.Int32(v, &o->line.stopBits, 1, 2); }, nullptr},
    {"flow", Arg::Value, Scope::Network, true, "--flow none|rtscts|xonxoff",
     [](Options* o, V v, C c) {
         if (ParseFlow(v, &o->line.flow)) return true;
         return *c.error = "--flow: '" + v + "' is not none, rtscts or xonxoff", false;
     },
     nullptr},
    {"packet-mode", Arg::Value, Scope::Network, true, "--packet-mode 0|1 (1)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->packetMode); }, nullptr},
    {"idle-timeout", Arg::Value, Scope::Network, true, "--idle-timeout MS (100)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->idleTimeout); }, nullptr},
    {"interval", Arg::Value, Scope::Network, true, "--interval MS (100)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->interval); }, nullptr},
    {"min-tick", Arg::Value, Scope::Network, true, "--min-tick MS (1)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->minTick, 1, 60000); }, nullptr},
    // Queued input was checked, or not, for the mode it came in: a change is refused.
    {"hex", Arg::None, Scope::Network, false,
     "--hex  hex text both ways, every byte value; bad input lines refused",
     [](Options* o, V v, C c) { return c.Flag(v, &o->hex); },
     [](Options* o, const Options& r) { o->hex = r.hex; }},
    {"point", Arg::Value, Scope::Network, false, "--point ID:KIND:TYPE[:ADDRESS] (1:40:string)",
     [](Options* o, V v, C c) {
         PointSpec point;
         if (!ParsePoint(v, &point, c.error)) return false;
         // The first point of a source clears what the sources beneath it gave, and later ones add
         // to it. With the default point 1 in place, "--point 2:40:string --point 3:40:string"
         // leaves 2 and 3. The flag is set only after the text has parsed, so a refused point
         // clears nothing.
         if (!*c.sawPoint) o->points.clear();
         *c.sawPoint = true;
         o->points.push_back(point);
         return true;
     },
     [](Options* o, const Options& r) { o->points = r.points; }},
    {"write-point", Arg::Value, Scope::Network, false, "--write-point ID",
     [](Options* o, V v, C c) { return c.Int32(v, &o->writePoint); },
     [](Options* o, const Options& r) { o->writePoint = r.writePoint; }},
    {"linger", Arg::Value, Scope::Run, true, "--linger MS (1000)",
     [](Options* o, V v, C c) {
         // Records that the option was given at all, which the number cannot show when someone
         // gives the default value explicitly.
         o->lingerGiven = true;
         return c.Int32(v, &o->linger, 0);
     },
     nullptr},
    // The timer is set at the start.
    {"stats-interval", Arg::Value, Scope::Run, false, "--stats-interval S (30, 0 off)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->statsInterval, 0); },
     [](Options* o, const Options& r) { o->statsInterval = r.statsInterval; }},
    {"log-level", Arg::Value, Scope::Run, true, "--log-level N (1)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->logLevel); }, nullptr},
    {"show-empty", Arg::None, Scope::Run, true, "--show-empty",
     [](Options* o, V v, C c) { return c.Flag(v, &o->showEmpty); }, nullptr},
    {"no-drain", Arg::None, Scope::Network, true, "--no-drain",
     [](Options* o, V v, C c) { return c.Flag(v, &o->noDrain); }, nullptr},
    {"split", Arg::Value, Scope::Network, true,
     "--split none|lf|cr|crlf  messages end at line ends",
     [](Options* o, V v, C c) {
         if (ParseSplitMode(v, &o->split.mode)) return true;
         return *c.error = "--split: '" + v + "' is not none, lf, cr or crlf", false;
     },
     nullptr},
    {"split-keep", Arg::None, Scope::Network, true, "--split-keep=no",
     [](Options* o, V v, C c) { return c.Flag(v, &o->split.keep); }, nullptr},
    {"split-max", Arg::Value, Scope::Network, true, "--split-max N (4096)",
     [](Options* o, V v, C c) {
         long long n = 0;
         // The upper bound is 1048576, and the lower one keeps a message from having a limit of
         // zero bytes. With both checked, the cast to size_t loses nothing.
         if (!c.Number(v, 1, 1 << 20, &n)) return false;
         o->split.max = (size_t)n;
         return true;
     },
     nullptr},
    {"split-timeout", Arg::Value, Scope::Network, true, "--split-timeout MS (1000)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->split.timeoutMs, 0); }, nullptr},
    // The records' destination is chosen once, at the start, with the outputs.
    {"output", Arg::Value, Scope::Run, false, "--output stdout|none",
     [](Options* o, V v, C c) {
         if (v == "stdout") o->outputNone = false;
         else if (v == "none") o->outputNone = true;
         else return *c.error = "--output: '" + v + "' is not stdout or none", false;
         return true;
     },
     [](Options* o, const Options& r) { o->outputNone = r.outputNone; }},
    {"raw-out", Arg::None, Scope::Run, false, "--raw-out (with --hex: bytes)",
     [](Options* o, V v, C c) { return c.Flag(v, &o->rawOut); },
     [](Options* o, const Options& r) { o->rawOut = r.rawOut; }},
    {"driver", Arg::Value, Scope::Run, false, "--driver PATH (not the one below)",
     [](Options* o, V v, C c) { return c.Path(v, &o->driver, "path"); },
     [](Options* o, const Options& r) { o->driver = r.driver; }},
    {"config", Arg::Value, Scope::CommandLine, false,
     "--config FILE  'name = value' lines, [network NAME]; SIGHUP re-reads",
     [](Options* o, V v, C) { return o->config = v, true; }, nullptr},
    {"help", Arg::None, Scope::CommandLine, false, "-h, --help",
     [](Options* o, V v, C c) { return c.Flag(v, &o->help); }, nullptr},
    {"version", Arg::None, Scope::CommandLine, false, "--version",
     [](Options* o, V v, C c) { return c.Flag(v, &o->version); }, nullptr},
    {"no-lock", Arg::None, Scope::Run, true, "--no-lock",
     [](Options* o, V v, C c) { return c.Flag(v, &o->noLock); }, nullptr},
    {"eol", Arg::Value, Scope::Network, true, "--eol none|cr|lf|crlf  ends plain lines",
     [](Options* o, V v, C c) {
         if (v == "none") o->eol = "";
         else if (v == "cr") o->eol = "\r";
         else if (v == "lf") o->eol = "\n";
         else if (v == "crlf") o->eol = "\r\n";
         else return *c.error = "--eol: '" + v + "' is not none, cr, lf or crlf", false;
         return true;
     },
     nullptr},
    {"json", Arg::None, Scope::Run, false, "--json",
     [](Options* o, V v, C c) { return c.Flag(v, &o->json); },
     [](Options* o, const Options& r) { o->json = r.json; }},
    {"input", Arg::Value, Scope::Run, false, "--input NAME|none",
     [](Options* o, V v, C c) {
         // Only the form of the name can be judged here, as the networks may not be known yet.
         // Check looks later for a section of that name.
         if (v != "none" && !IsNetworkName(v)) {
             return *c.error = "--input: '" + v + "' is not a network name or none", false;
         }
         o->input = v;
         return true;
     },
     [](Options* o, const Options& r) { o->input = r.input; }},
    {"mqtt", Arg::Value, Scope::Run, false, "--mqtt HOST[:PORT],...",
     [](Options* o, V v, C c) {
         // host and port repeat the first broker, and Check takes an empty host to mean that there
         // is no broker. Reading brokers[0] relies on ParseBrokerList giving at least one entry
         // whenever it returns true.
         if (!ParseBrokerList(v, &o->mqtt.brokers, c.error)) return false;
         o->mqtt.host = o->mqtt.brokers[0].host;
         o->mqtt.port = o->mqtt.brokers[0].port;
         return true;
     },
     [](Options* o, const Options& r) {
         // The three fields are copied together so that host and port keep matching the first
         // entry of the list after a reload.
         o->mqtt.host = r.mqtt.host;
         o->mqtt.port = r.mqtt.port;
         o->mqtt.brokers = r.mqtt.brokers;
     }},
    {"mqtt-prefix", Arg::Value, Scope::Run, false, "--mqtt-prefix P",
     [](Options* o, V v, C c) {
         // Tested apart from ValidPrefix, which accepts '$', so that the message can give the
         // reason. An empty value passes this test and is refused by ValidPrefix below.
         if (!v.empty() && v[0] == '$') {
             // The broker keeps $ topics for itself and denies every publish to them.
             return *c.error = "--mqtt-prefix: '" + v +
                               "' begins with '$', which the broker keeps for itself",
                    false;
         }
         // An MQTT topic holds at most 65535 bytes, so a prefix of 32768 still leaves 32767 for
         // the levels that follow it.
         if (!Utf8Text(v, 32768)) {
             return *c.error = "--mqtt-prefix: give at most 32768 bytes of UTF-8 text", false;
         }
         if (!ValidPrefix(v)) {
             *c.error = "--mqtt-prefix: '" + v +
                        "' is not a topic prefix (no '+', '#' or "
                        "empty level, no leading or trailing '/')";
             return false;
         }
         o->mqtt.prefix = v;
         return true;
     },
     [](Options* o, const Options& r) { o->mqtt.prefix = r.mqtt.prefix; }},
    {"mqtt-client-id", Arg::Value, Scope::Run, false, "--mqtt-client-id C",
     [](Options* o, V v, C c) {
         // The limit works out at 230 and counts bytes, so a text of two-byte characters reaches
         // it at 115 of them.
         if (v.empty() || !Utf8Text(v, 23 * 10)) {
             return *c.error = "--mqtt-client-id: give 1 to 230 characters of UTF-8 text", false;
         }
         o->mqtt.clientId = v;
         return true;
     },
     [](Options* o, const Options& r) { o->mqtt.clientId = r.mqtt.clientId; }},
    {"mqtt-user", Arg::Value, Scope::Run, false, "--mqtt-user U",
     [](Options* o, V v, C c) {
         // Path stores the name before its text is checked, so a refused name can remain in o.
         // ParseOptions works on a copy of its own and drops it on failure. The 65535 is the most
         // that MQTT's two-byte string length can express.
         if (!c.Path(v, &o->mqtt.user, "name")) return false;
         if (Utf8Text(v, 65535)) return true;
         return *c.error = "--mqtt-user: the name is not UTF-8 text of at most 65535 bytes", false;
     },
     [](Options* o, const Options& r) { o->mqtt.user = r.mqtt.user; }},
    {"mqtt-password-file", Arg::Value, Scope::Run, false, "--mqtt-password-file F",
     [](Options* o, V v, C c) { return c.Path(v, &o->mqtt.passwordFile, "path"); },
     [](Options* o, const Options& r) { o->mqtt.passwordFile = r.mqtt.passwordFile; }},
    {"mqtt-cafile", Arg::Value, Scope::Run, false, "--mqtt-cafile F",
     [](Options* o, V v, C c) { return c.Path(v, &o->mqtt.caFile, "path"); },
     [](Options* o, const Options& r) { o->mqtt.caFile = r.mqtt.caFile; }},
    {"mqtt-certfile", Arg::Value, Scope::Run, false, "--mqtt-certfile F",
     [](Options* o, V v, C c) { return c.Path(v, &o->mqtt.certFile, "path"); },
     [](Options* o, const Options& r) { o->mqtt.certFile = r.mqtt.certFile; }},
    {"mqtt-keyfile", Arg::Value, Scope::Run, false, "--mqtt-keyfile F",
     [](Options* o, V v, C c) { return c.Path(v, &o->mqtt.keyFile, "path"); },
     [](Options* o, const Options& r) { o->mqtt.keyFile = r.mqtt.keyFile; }},
    {"mqtt-qos", Arg::Value, Scope::Run, false, "--mqtt-qos 0|1|2",
     [](Options* o, V v, C c) {
         // Comparing the text instead of parsing a number refuses forms such as "+1" or "01", and
         // leaves exactly one digit for the subtraction below: '2' - '0' is 2.
         if (v != "0" && v != "1" && v != "2") {
             return *c.error = "--mqtt-qos: '" + v + "' is not 0, 1 or 2", false;
         }
         o->mqtt.qos = v[0] - '0';
         return true;
     },
     [](Options* o, const Options& r) { o->mqtt.qos = r.mqtt.qos; }},
    {"mqtt-discovery", Arg::Value, Scope::Run, false, "--mqtt-discovery homeassistant",
     [](Options* o, V v, C c) {
         // The broker keeps '$' topics for itself and denies publishing to them.
         if (!ValidPrefix(v) || v[0] == '$' || v.size() > 1024) {
             *c.error = "--mqtt-discovery: '" + v +
                        "' is not a topic prefix (no '+', '#' or "
                        "empty level, no leading or trailing '/', no leading '$', at most 1024 "
                        "bytes)";
             return false;
         }
         o->mqtt.discovery = v;
         return true;
     },
     [](Options* o, const Options& r) { o->mqtt.discovery = r.mqtt.discovery; }},
    {"mqtt-queue", Arg::Value, Scope::Run, false, "--mqtt-queue N (10000)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->mqtt.queueLimit, 1, 1000000); },
     [](Options* o, const Options& r) { o->mqtt.queueLimit = r.mqtt.queueLimit; }},
    {"mqtt-set-queue", Arg::Value, Scope::Run, false, "--mqtt-set-queue N (1000)",
     [](Options* o, V v, C c) { return c.Int32(v, &o->mqtt.setQueueLimit, 1, 1000000); },
     [](Options* o, const Options& r) { o->mqtt.setQueueLimit = r.mqtt.setQueueLimit; }},
    {"mqtt-inflight", Arg::Value, Scope::Run, false, "--mqtt-inflight N",
     [](Options* o, V v, C c) { return c.Int32(v, &o->mqtt.inflight, 1, 1000); },
     [](Options* o, const Options& r) { o->mqtt.inflight = r.mqtt.inflight; }},
    {"mqtt-queue-dir", Arg::Value, Scope::Run, false, "--mqtt-queue-dir DIR (on disk; else memory)",
     [](Options* o, V v, C c) { return c.Path(v, &o->mqtt.queueDir, "path"); },
     [](Options* o, const Options& r) { o->mqtt.queueDir = r.mqtt.queueDir; }},
    // A 32-bit device: the file must stay well below what its card and the process's
    // address space can take.
    {"mqtt-queue-bytes", Arg::Value, Scope::Run, false, "--mqtt-queue-bytes N (64M)",
     [](Options* o, V v, C c) {
         long long n = 0;
         // Allows 65536 to 1073741824 bytes. The lower ceiling for a queue in memory is left to
         // Check, because it depends on --mqtt-queue-dir, which may be given after this option.
         if (!c.Number(v, 64 * 1024, 1024LL << 20, &n)) return false;
         o->mqtt.queueBytes = n;
         return true;
     },
     [](Options* o, const Options& r) { o->mqtt.queueBytes = r.mqtt.queueBytes; }},
    {"mqtt-protocol", Arg::Value, Scope::Run, false, "--mqtt-protocol 5|3.1.1",
     [](Options* o, V v, C c) {
         if (v == "5") o->mqtt.protocol5 = true;
         else if (v == "3.1.1") o->mqtt.protocol5 = false;
         else return *c.error = "--mqtt-protocol: '" + v + "' is not 5 or 3.1.1", false;
         return true;
     },
     [](Options* o, const Options& r) { o->mqtt.protocol5 = r.mqtt.protocol5; }},
    {"mqtt-payload", Arg::Value, Scope::Run, false, "--mqtt-payload raw|json",
     [](Options* o, V v, C c) {
         if (v == "raw") o->mqtt.payloadJson = false;
         else if (v == "json") o->mqtt.payloadJson = true;
         else return *c.error = "--mqtt-payload: '" + v + "' is not raw or json", false;
         return true;
     },
     [](Options* o, const Options& r) { o->mqtt.payloadJson = r.mqtt.payloadJson; }},
    {"mqtt-ack-timeout", Arg::Value, Scope::Run, false, "--mqtt-ack-timeout S",
     [](Options* o, V v, C c) { return c.Int32(v, &o->mqtt.ackTimeout, 1, 3600); },
     [](Options* o, const Options& r) { o->mqtt.ackTimeout = r.mqtt.ackTimeout; }},
};

// Finds a row by its exact name, without abbreviations. The pointer leads into the constant table,
// so it stays valid for the whole run; null means that there is no such option.
const OptionDef* FindOption(const std::string& name)
{
    for (const OptionDef& def : kOptions) {
        if (name == def.name) return &def;
    }
    return nullptr;
}

// Runs the setter of the named row on o. An unknown name counts as success and changes nothing, so
// callers have to refuse unknown names first, as Tokenise and ApplyConfigLines do. On failure
// *error has the reason without a place, which the config reader adds.
bool Apply(Options* o, const std::string& name, const std::string& value, bool* sawPoint,
           std::string* error)
{
    const OptionDef* def = FindOption(name);
    if (def == nullptr) return true;
    SetContext context{name, sawPoint, error};
    return def->set(o, value, context);
}

// Applies a source's lines of a config file, checked against the option table.
bool ApplyConfigLines(const std::vector<ConfigLine>& lines, const std::string& path, bool inSection,
                      Options* o, std::string* error)
{
    // Each call is a source of its own. The first point in a section therefore drops the points
    // inherited from the global lines, while a section without a point line keeps them.
    bool sawPoint = false;
    for (const ConfigLine& line : lines) {
        std::string where = path + ":" + std::to_string(line.number) + ": ";
        const OptionDef* def = FindOption(line.name);
        // Tested before the unknown-option case so that the message can name the option to use.
        // The value is left out of the message, since it may be the password itself.
        if (line.name == "mqtt-password") {
            *error = where + "there is no mqtt-password: put the password in a file for "
                             "mqtt-password-file";
            return false;
        }
        // Options meant only for the command line count as unknown here, so a config file cannot
        // name another config file or ask for the help screen.
        if (def == nullptr || def->scope == Scope::CommandLine) {
            // "baud 9600": an option and its value with the '=' left out.
            std::string first = line.name.substr(0, line.name.find_first_of(" \t"));
            // A name without a blank comes back whole from the substr above, and looking it up
            // again would find nothing new. Only a shorter first word is worth a second search.
            const OptionDef* given = first != line.name ? FindOption(first) : nullptr;
            if (!line.hasValue && given != nullptr && given->scope != Scope::CommandLine) {
                *error = where + "missing '=' after '" + first + "'";
            } else {
                *error = where + "unknown option '" + line.name + "'";
            }
            return false;
        }
        // Global lines may hold per-network options, which then serve as defaults for the
        // sections. The reverse is refused, because a run option has one value for the whole
        // process and cannot differ between networks.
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
            // The same word that Tokenise gives a bare flag, so the setter sees no difference
            // between the two sources. A written value such as "json = no" goes through unchanged.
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

// Only reads the file and leaves the parsing to ParseConfigText, which therefore also works on
// text that comes from elsewhere.
bool ReadConfig(const std::string& path, Options* o, std::string* error)
{
    std::string text;
    if (!ReadConfigFile(path, &text, error)) return false;
    return ParseConfigText(path, text, o, error);
}

}  // namespace

// Splits the text into global lines and sections, applies the global lines to *o and then builds
// each section on a copy of the result. *o may be partly changed when this returns false, so pass
// a copy if the old values must survive. An error from a line carries the path and the line
// number.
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
        // The earlier lines are parsed on a copy because only their error is wanted. If they hold
        // a fault, the inner call has already filled *error; if not, the split's own reason is
        // reported below.
        Options before = *o;
        if (line > 1 && end != std::string::npos &&
            !ParseConfigText(path, text.substr(0, end), &before, error)) {
            return false;
        }
        *error = path + ":" + reason;
        return false;
    }
    // The global lines must be applied before the loop below, since each section starts from their
    // values. A global option thus reaches every section even when it is the section that
    // overrides it.
    if (!ApplyConfigLines(config.global, path, false, o, error)) return false;
    // Sections already held by o are dropped, so parsing into used options replaces its networks
    // instead of adding to them.
    o->networks.clear();
    for (const ConfigSection& section : config.networks) {
        NetworkSection network;
        network.name = section.name;
        network.options = *o;
        // The copy of *o also brought along the sections read so far. Without this, the second
        // section would carry the first, the third would carry both with their contents, and so
        // on.
        network.options.networks.clear();
        if (!ApplyConfigLines(section.lines, path, true, &network.options, error)) return false;
        o->networks.push_back(network);
    }
    return true;
}

namespace {

// Splits "--name=value" and "--name value"; positional arguments are the device.
struct Parsed {
    // For a flag given without a value this is paired with "yes", and for a bare device it is
    // "port", so later steps handle all arguments alike.
    std::string name;
    std::string value;
    bool positional = false;  // given without an option name
};

// Turns the arguments into name and value pairs in their given order, checking only that each name
// exists and has a value where it needs one. The values are judged later by the setters. Nothing
// is applied here, because the config file named among the arguments has to be read first.
bool Tokenise(const std::vector<std::string>& args, std::vector<Parsed>* out, std::string* error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h") {
            out->push_back({"help", "yes"});
            continue;
        }
        // Catches whatever is not "--" followed by a name. "-", "--" and "-x" are refused as
        // unknown options, while "/dev/ttyS0" is taken as the device. An empty argument also
        // becomes a device, which the port setter then refuses.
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
        // Only the first '=' separates, so "--mqtt-user=a=b" has the value "a=b". "--port=" counts
        // as a given, empty value and does not take the next argument.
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
            // The next argument is taken whatever it looks like, so "--write-point -5" works,
            // negative identifiers being allowed. The index moves past it, or it would be read
            // again as an option of its own.
            value = args[++i];
        } else if (def->arg == Arg::None && !inlineValue) {
            // A flag never takes the next argument: in "--pty no" the "no" would be read as a
            // device. Switching a flag off takes the form "--pty=no".
            value = "yes";
        }
        out->push_back({name, value});
    }
    return true;
}

// Checks the rules between the settings of one network, which no single setter can judge because
// the options may come in any order. Check calls it on the options themselves when there are no
// sections, else on each section's copy, which also holds the run options it inherited.
bool CheckNetwork(const Options& o, std::string* error)
{
    std::set<int32_t> ids;
    bool anyString = false;
    for (const PointSpec& point : o.points) {
        // insert reports false for an identifier already in the set. Identifiers need to be unique
        // only within one network, as the set is new for each call.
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
    // 0 stands for the first string point, and the test above has made sure that there is one.
    // Only an explicit identifier can fail to match.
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

// Checks the merged options as a whole, once the config file and the command line have both been
// applied, so that neither their order nor their source matters. The first fault found ends it
// with a message in *error. The options are not changed.
bool Check(const Options& o, std::string* error)
{
    // MQTT 3.1.1 does not allow a password without a user name, and --mqtt-protocol can select
    // that version.
    if (!o.mqtt.passwordFile.empty() && o.mqtt.user.empty()) {
        *error = "--mqtt-password-file needs --mqtt-user";
        return false;
    }
    // Holds pointers to the fields of o, so nothing is copied. Only options whose empty string
    // means "not given" can stand in this list; a number with a default could not show whether
    // someone gave it.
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
    // 256 << 20 is the 268435456 in the message, so a change to one needs the other changed too.
    if (o.mqtt.queueDir.empty() && o.mqtt.queueBytes > (256LL << 20)) {
        // In memory the queue shares the 32-bit address space with everything else.
        *error = "--mqtt-queue-bytes: at most 268435456 without --mqtt-queue-dir";
        return false;
    }
    // The two sides differ when exactly one of the files was given. Past this test they are both
    // set or both empty, so the next one needs to look at certFile alone.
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
    // Without sections the options themselves are the one network and everything below is skipped.
    // An --input other than "none" must then be the fixed single name.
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
    // A single section may still use raw output, since there is only one stream of bytes and
    // nothing to mix.
    if (o.rawOut && o.networks.size() > 1) {
        *error = "--raw-out would mix the bytes of " + std::to_string(o.networks.size()) +
                 " networks: use --json";
        return false;
    }
    if (o.pty) {
        *error = "--pty makes one pseudo-terminal: it cannot serve [network NAME] sections";
        return false;
    }
    // An empty --input or "none" names no section, so there is nothing to look for. Otherwise the
    // loop sets this once a section has the name.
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
        // emplace leaves the map alone when the port is already there, so ports[port] in the
        // message still names the network that came first. Networks without a port are left out,
        // so several of them can stand side by side.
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

// A colon in the host can only come from an IPv6 address, which gets brackets to keep its colons
// apart from the port's: "::1" and 1883 give "[::1]:1883", while "localhost" gives
// "localhost:1883".
std::string DescribeBroker(const std::string& host, int port)
{
    bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// False for an unknown name as well as for a run or command-line option, so a caller that must
// tell these apart has to look the name up first.
bool IsNetworkOption(const std::string& name)
{
    const OptionDef* def = FindOption(name);
    return def != nullptr && def->scope == Scope::Network;
}

// Lends out the constant table itself, so the rows must not be freed and stay valid for the whole
// run. The count is worked out from the array and follows when a row is added.
const OptionDef* OptionTable(size_t* count)
{
    *count = sizeof kOptions / sizeof kOptions[0];
    return kOptions;
}

// Overwrites in fresh whatever a reload may not change. Rows with a keep function copy the running
// value back, and the others leave the new one in place. Sections inside fresh->networks are not
// touched; the overload below does the same for the settings of one network.
void KeepUnreloaded(const Options& running, Options* fresh)
{
    for (const OptionDef& def : kOptions) {
        if (def.keep != nullptr) def.keep(fresh, running);
    }
}

// The keep functions work on whole Options, so both settings are wrapped in one, where the casts
// assign only the network part. Rows of run scope are skipped, as their fields here are mere
// defaults. The last assignment takes just the network part back out.
void KeepUnreloaded(const NetworkSettings& running, NetworkSettings* fresh)
{
    Options now, next;
    static_cast<NetworkSettings&>(now) = running;
    static_cast<NetworkSettings&>(next) = *fresh;
    for (const OptionDef& def : kOptions) {
        if (def.keep != nullptr && def.scope == Scope::Network) def.keep(&next, now);
    }
    *fresh = next;
}

// Builds the options in layers: defaults, then the config file, then the command line, each
// overriding the one before. The work is done on a local copy, and *options is written only when
// everything has passed, so a failed call, for example at a reload, leaves the caller's options as
// they were.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error)
{
    std::vector<Parsed> parsed;
    if (!Tokenise(args, &parsed, error)) return false;
    Options o;
    // This default point stands only until the config file or the command line gives a point of
    // its own, which clears it.
    o.points.push_back({1, 40, 3, "line"});
    std::string config;
    for (const Parsed& p : parsed) {
        // These are picked out before anything is applied, because the config file has to go
        // beneath the command line wherever --config stands in it. If it is given twice, the last
        // one counts.
        if (p.name == "config") config = p.value;
        if (p.name == "help") o.help = true;
        if (p.name == "version") o.version = true;
    }
    if (o.help || o.version) {
        // --help must work whatever else is wrong, so that it can say what is right; an
        // argument it would ignore is still bad usage.
        for (const Parsed& p : parsed) {
            // The driver path is the one setting carried over to the help or version screen. The
            // config file is not read and no other value is checked.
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
    // A new flag for a new source: the first --point on the command line replaces the points from
    // the config file instead of joining them.
    bool sawPoint = false;
    int devices = 0;
    for (const Parsed& p : parsed) {
        // The sections already hold finished copies of the global settings, so a value applied to
        // o at this stage would not reach them. Refusing it is better than accepting a setting
        // without effect.
        if (!o.networks.empty() && IsNetworkOption(p.name)) {
            // A device or line setting on the command line would have to pick a network.
            *error = (p.name == "port" ? "a device" : "--" + p.name) +
                     " on the command "
                     "line: " +
                     config + " has [network NAME] sections, give it in one";
            return false;
        }
        // Counts "--port" and a bare device together, since Tokenise gives both the same name. A
        // port from the config file is not counted, so a single device on the command line simply
        // overrides it.
        if (p.name == "port" && ++devices > 1) {
            *error = "more than one device: '" + o.port + "' and '" + p.value + "'";
            return false;
        }
        if (!Apply(&o, p.name, p.value, &sawPoint, error)) return false;
    }
    o.config = config;
    // Runs only after all sources are merged, so a pair such as --raw-out and --hex may be split
    // between the config file and the command line.
    if (!Check(o, error)) return false;
    *options = o;
    return true;
}

// Gives the string point that writes go to: the one with the chosen identifier, or the first
// string point when writePoint is 0. Null means that no string point matches, which CheckNetwork
// uses to refuse a bad identifier. The pointer leads into o.points and is void once that vector
// changes.
const PointSpec* WritePointOf(const NetworkSettings& o)
{
    for (const PointSpec& point : o.points) {
        if (point.type != 3) continue;
        if (o.writePoint == 0 || point.id == o.writePoint) return &point;
    }
    return nullptr;
}

// Needs both the string type and the line data kind, and ignores writePoint, so it can give
// another point than WritePointOf or null where that one finds a point. The pointer is valid only
// as long as o.points is unchanged.
const PointSpec* FirstLinePointOf(const NetworkSettings& o)
{
    for (const PointSpec& point : o.points) {
        if (point.type == SD_TYPE_STRING && point.kind == SD_KIND_LINE_DATA) return &point;
    }
    return nullptr;
}

// The --help screen: a row's help stands where its {name} is. A row placed nowhere is
// added before the exit statuses, so that every option is on the screen.
const char* const kHelpLayout[] = {
    "Usage: plugin-host [DEVICE] [--baud N] [options]   ({help}; {version})",
    "Serves libSerialDriver.so: stdin lines go to the line, received bytes come",
    "back on stdout as '<point> <text>', escaped.  README: reloads, gateway, topics",
    "Line    {port}  {baud}  {pty}",
    "        {data-bits} {parity} {stop-bits} {no-lock}",
    "        {flow}  {eol}",
    "Driver  {hex}",
    "        {packet-mode}  {idle-timeout}  {interval}",
    "        {point}  {write-point}",
    "        {log-level}  {driver}  {min-tick}",
    "Output  {show-empty}  {raw-out}  {json}  {no-drain}",
    "        {split}  {split-keep}",
    "        {split-max}  {split-timeout}  {output}",
    "MQTT    {mqtt}  {mqtt-prefix}  {mqtt-discovery}",
    "        {mqtt-user} {mqtt-password-file} {mqtt-client-id} {mqtt-qos}",
    "        {mqtt-cafile}  {mqtt-certfile} {mqtt-keyfile}  (TLS, client cert)",
    "        {mqtt-queue}  {mqtt-set-queue}  {mqtt-inflight}",
    "        {mqtt-queue-dir}  {mqtt-queue-bytes}",
    "        {mqtt-protocol}  {mqtt-payload}  {mqtt-ack-timeout}",
    "Run     {config}",
    "        {input}  {linger}  {stats-interval}",
    "",  // the rows placed nowhere
    "Exit 0 all input on the line and all records on stdout, 1 bytes not sent, input",
    "refused or output failed, 2 bad usage, 130 SIGINT, 143 SIGTERM (see README)",
};

// Fills the layout line by line, replacing each {name} with the help of its row and noting it as
// placed. The empty layout line prints the rows not placed so far, so it has to stand after every
// line that contains a {name}; otherwise an option would appear twice.
std::string HelpText(const std::string& library)
{
    std::set<std::string> placed;
    std::string text;
    for (const char* line : kHelpLayout) {
        std::string out;
        if (*line == 0) {
            // Packed "More" lines of what the layout does not place, at most 80 wide.
            std::string more = "More   ";
            for (const OptionDef& def : kOptions) {
                if (placed.count(def.name) != 0) continue;
                // Starts a new line when the next help would pass 80 columns: 60 characters, 2
                // blanks and a help of 19 make 81. The bare lead is 7 characters long, so the
                // second test keeps an overlong help from leaving an empty line before it.
                if (more.size() + 2 + strlen(def.help) > 80 && more.size() > 8) {
                    text += more + "\n";
                    more = "       ";
                }
                more += std::string("  ") + def.help;
            }
            if (more.size() > 8) text += more + "\n";
            continue;
        }
        for (const char* at = line; *at != 0;) {
            // A brace without its partner or with an unknown name gives no row, and the text is
            // then copied character by character. A misspelt {name} in the layout therefore shows
            // up on the screen as it was written, while its option lands in the "More" lines.
            const char* close = *at == '{' ? strchr(at, '}') : nullptr;
            const OptionDef* def = close != nullptr
                                       ? FindOption(std::string(at + 1, (size_t)(close - at - 1)))
                                       : nullptr;
            if (def == nullptr) {
                out += *at++;
                continue;
            }
            out += def->help;
            placed.insert(def->name);
            at = close + 1;
        }
        text += out + "\n";
    }
    return text + "Library: " + library + "\n";
}
