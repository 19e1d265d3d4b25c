// libFuzzer target: plugin-host's option parser, the command line and the --config file
// beneath it. The input is split at zero bytes into arguments; when its first byte is odd,
// the first piece is the text of a config file instead, and every --config names that
// file. When bit 1 of the first byte is set, the arguments after that are built from the
// parser's own words instead: each byte picks an option, the next ones its value from a
// table of values at and beside every limit, so that mutations reach the checks behind
// the text. A refusal must give a reason; options that are taken must be ones plugin-host can
// run with, and written back as a command line they must parse to the same options.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Options.h"
#include "SerialPort.h"

#include "FuzzCheck.h"

namespace {

void RemoveConfig();

// One file per process, removed when the process ends.
std::string ConfigPath()
{
    static const std::string path = "/tmp/options-fuzz-" + std::to_string(getpid()) + ".conf";
    static const bool removedAtExit = std::atexit(RemoveConfig) == 0;  // after path: runs first
    (void)removedAtExit;
    return path;
}

void RemoveConfig()
{
    std::remove(ConfigPath().c_str());
}

void WriteConfig(const std::string& text)
{
    FILE* file = std::fopen(ConfigPath().c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), file) == text.size());
    FUZZ_CHECK(std::fclose(file) == 0);
}

std::string Flag(const char* name, bool value)
{
    return std::string("--") + name + "=" + (value ? "yes" : "no");
}

std::string Number(const char* name, long long value)
{
    return std::string("--") + name + "=" + std::to_string(value);
}

// The options as a command line.
std::vector<std::string> Render(const Options& o)
{
    static const char* const kParity[] = {"none", "odd", "even"};
    static const char* const kFlow[] = {"none", "rtscts", "xonxoff"};
    std::vector<std::string> args;
    if (!o.port.empty()) args.push_back("--port=" + o.port);
    args.push_back(Flag("pty", o.pty));
    args.push_back(Number("baud", o.line.baud));
    args.push_back(Number("data-bits", o.line.dataBits));
    args.push_back(std::string("--parity=") + kParity[(int)o.line.parity]);
    args.push_back(Number("stop-bits", o.line.stopBits));
    args.push_back(std::string("--flow=") + kFlow[(int)o.line.flow]);
    args.push_back(Number("packet-mode", o.packetMode));
    args.push_back(Number("idle-timeout", o.idleTimeout));
    args.push_back(Number("interval", o.interval));
    args.push_back(Flag("hex", o.hex));
    for (const PointSpec& p : o.points) {
        args.push_back("--point=" + std::to_string(p.id) + ":" + std::to_string(p.kind) + ":" +
                       std::to_string(p.type) + ":" + p.address);
    }
    args.push_back(Number("write-point", o.writePoint));
    args.push_back(Number("linger", o.linger));
    args.push_back(Number("log-level", o.logLevel));
    args.push_back(Flag("show-empty", o.showEmpty));
    args.push_back(Flag("no-drain", o.noDrain));
    args.push_back(Flag("raw-out", o.rawOut));
    if (!o.driver.empty()) args.push_back("--driver=" + o.driver);
    return args;
}

bool SamePoints(const std::vector<PointSpec>& a, const std::vector<PointSpec>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].kind != b[i].kind || a[i].type != b[i].type ||
            a[i].address != b[i].address) {
            return false;
        }
    }
    return true;
}

bool Same(const Options& a, const Options& b)
{
    return a.port == b.port && a.pty == b.pty && a.line == b.line && a.packetMode == b.packetMode &&
           a.idleTimeout == b.idleTimeout && a.interval == b.interval && a.hex == b.hex &&
           SamePoints(a.points, b.points) && a.writePoint == b.writePoint && a.linger == b.linger &&
           a.logLevel == b.logLevel && a.showEmpty == b.showEmpty && a.noDrain == b.noDrain &&
           a.rawOut == b.rawOut && a.driver == b.driver;
}

// What every accepted set of options must satisfy.
void CheckRunnable(const Options& o)
{
    std::string unsupported;
    FUZZ_CHECK(o.line.Supported(&unsupported));
    FUZZ_CHECK(o.linger >= 0);
    std::set<int32_t> ids;
    for (const PointSpec& p : o.points) {
        FUZZ_CHECK(p.id != 0);
        FUZZ_CHECK(ids.insert(p.id).second);
        FUZZ_CHECK(p.type >= 1 && p.type <= 3);
    }
    FUZZ_CHECK(WritePointOf(o) != nullptr);  // some string point takes the input
    FUZZ_CHECK(!o.rawOut || o.hex);
    FUZZ_CHECK(!o.pty || o.port.empty());
}

// Arguments made of the parser's words, two to four bytes each.
std::vector<std::string> Worded(const uint8_t* data, size_t size)
{
    static const char* const kNames[] = {"port",         "pty",       "baud",      "data-bits",
                                         "parity",       "stop-bits", "flow",      "packet-mode",
                                         "idle-timeout", "interval",  "hex",       "point",
                                         "write-point",  "linger",    "log-level", "show-empty",
                                         "no-drain",     "raw-out",   "driver",    "help",
                                         "config",       "bogus"};
    static const char* const kValues[] = {
        "0",      "1",       "2",       "3",          "4",          "5",           "6",
        "7",      "8",       "9",       "-1",         "40",         "100",         "9600",
        "115200", "4000000", "4000001", "2147483647", "2147483648", "-2147483648", "-2147483649",
        "",       " 1",      "1x",      "+2",         "none",       "odd",         "even",
        "n",      "o",       "e",       "rtscts",     "xonxoff",    "yes",         "no",
        "on",     "off",     "true",    "/dev/ttyS0", "-x",         "a=b"};
    static const char* const kTypes[] = {"string", "integer", "real", "1", "2", "3", "4", ""};
    const size_t names = sizeof kNames / sizeof kNames[0];
    const size_t values = sizeof kValues / sizeof kValues[0];
    std::vector<std::string> args;
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        std::string name = kNames[next() % names];
        uint8_t form = next();
        std::string value;
        if (name == "point") {
            value = std::string(kValues[form % values]) + ":" + kValues[next() % values] + ":" +
                    kTypes[next() % (sizeof kTypes / sizeof kTypes[0])];
            if (form & 0x80) value += ":A";
        } else {
            value = kValues[form % values];
        }
        if (form & 0x40) {  // as two arguments, or the name alone
            args.push_back("--" + name);
            if (form & 0x20) args.push_back(value);
        } else {
            args.push_back("--" + name + "=" + value);
        }
    }
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    bool withConfig = data[0] & 1;
    bool worded = data[0] & 2;
    // The text pieces: all of the input, or with words only the config file's text.
    std::vector<std::string> pieces(1);
    size_t i = 1;
    for (; i < size && (!worded || withConfig); ++i) {
        if (data[i] == 0) {
            if (worded) break;
            pieces.emplace_back();
        } else {
            pieces.back() += (char)data[i];
        }
    }
    if (withConfig) {
        WriteConfig(pieces.front());
        pieces.erase(pieces.begin());
    }
    if (worded) {
        pieces.clear();
        if (withConfig) pieces = {"--config", ConfigPath()};
        if (withConfig && i < size) ++i;  // the zero byte that ends the config text
        std::vector<std::string> more = Worded(data + i, size - i);
        pieces.insert(pieces.end(), more.begin(), more.end());
    }
    // Every --config names the file written above, whatever the input said.
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (pieces[k].compare(0, 9, "--config=") == 0) pieces[k] = "--config=" + ConfigPath();
        if (pieces[k] == "--config" && k + 1 < pieces.size()) pieces[++k] = ConfigPath();
    }
    if (!withConfig) {
        for (std::string& piece : pieces) {
            if (piece.compare(0, 8, "--config") == 0) piece = "--pty";
        }
    }

    Options options;
    std::string error;
    if (!ParseOptions(pieces, &options, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    if (options.help) return 0;
    CheckRunnable(options);
    Options again;
    std::string againError;
    FUZZ_CHECK(ParseOptions(Render(options), &again, &againError));
    FUZZ_CHECK(Same(options, again));
    return 0;
}
