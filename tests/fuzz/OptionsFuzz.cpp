// libFuzzer target: plugin-host's option parser, the command line and the --config file
// beneath it. The input is split at zero bytes into arguments; when its first byte is odd,
// the first piece is the text of a config file instead, and every --config names that
// file. A refusal must give a reason; options that are taken must be ones plugin-host can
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

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__,   \
                         __LINE__);                                                    \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

namespace {

std::string ConfigPath()
{
    static const std::string path = "/tmp/options-fuzz-" + std::to_string(getpid()) + ".conf";
    return path;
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
    args.push_back(Number("baud", o.baud));
    args.push_back(Number("data-bits", o.dataBits));
    args.push_back(std::string("--parity=") + kParity[(int)o.parity]);
    args.push_back(Number("stop-bits", o.stopBits));
    args.push_back(std::string("--flow=") + kFlow[(int)o.flow]);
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
    return a.port == b.port && a.pty == b.pty && a.baud == b.baud && a.dataBits == b.dataBits &&
           a.parity == b.parity && a.stopBits == b.stopBits && a.flow == b.flow &&
           a.packetMode == b.packetMode && a.idleTimeout == b.idleTimeout &&
           a.interval == b.interval && a.hex == b.hex && SamePoints(a.points, b.points) &&
           a.writePoint == b.writePoint && a.linger == b.linger && a.logLevel == b.logLevel &&
           a.showEmpty == b.showEmpty && a.noDrain == b.noDrain && a.rawOut == b.rawOut &&
           a.driver == b.driver;
}

// What every accepted set of options must satisfy.
void CheckRunnable(const Options& o)
{
    FUZZ_CHECK(BaudSupported(o.baud));
    FUZZ_CHECK(o.dataBits >= 5 && o.dataBits <= 8);
    FUZZ_CHECK(o.stopBits == 1 || o.stopBits == 2);
    FUZZ_CHECK((int)o.parity >= 0 && (int)o.parity <= 2);
    FUZZ_CHECK((int)o.flow >= 0 && (int)o.flow <= 2);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::vector<std::string> pieces(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            pieces.emplace_back();
        } else {
            pieces.back() += (char)data[i];
        }
    }
    bool withConfig = data[0] & 1;
    if (withConfig) {
        WriteConfig(pieces.front());
        pieces.erase(pieces.begin());
    }
    // Every --config names the file written above, whatever the input said.
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].compare(0, 9, "--config=") == 0) pieces[i] = "--config=" + ConfigPath();
        if (pieces[i] == "--config" && i + 1 < pieces.size()) pieces[++i] = ConfigPath();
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
