// The option table: every row can be given on the command line and, unless it is the
// command line's alone, in the config file with the same result, and --help names it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Options.h"
#include "ReloadPlan.h"

namespace {

// A client certificate and its private key, as --mqtt-certfile checks them: regular
// files, the key readable by its owner alone.
struct CertFiles {
    CertFiles()
    {
        char name[] = "/tmp/option-table-cert-XXXXXX";
        if (mkdtemp(name) != nullptr) dir = name;
        cert = dir + "/client.crt";
        key = dir + "/client.key";
        Write(cert, "certificate\n", 0644);
        Write(key, "key\n", 0600);
    }
    ~CertFiles()
    {
        unlink(cert.c_str());
        unlink(key.c_str());
        rmdir(dir.c_str());
    }
    static void Write(const std::string& path, const char* text, mode_t mode)
    {
        FILE* file = fopen(path.c_str(), "w");
        if (file != nullptr) {
            fputs(text, file);
            fclose(file);
        }
        chmod(path.c_str(), mode);
    }
    std::string dir, cert, key;
};

const CertFiles& Certs()
{
    static const CertFiles files;
    return files;
}

// A value for each row that differs from the default; a row without one fails the test.
const std::map<std::string, std::string> kSamples = {
    {"port", "/dev/ttyS7"},
    {"pty", "yes"},
    {"baud", "57600"},
    {"data-bits", "7"},
    {"parity", "even"},
    {"stop-bits", "2"},
    {"flow", "rtscts"},
    {"packet-mode", "0"},
    {"idle-timeout", "250"},
    {"interval", "50"},
    {"min-tick", "5"},
    {"hex", "yes"},
    {"point", "5:40:string:five"},
    {"write-point", "1"},
    {"linger", "300"},
    {"stats-interval", "5"},
    {"log-level", "3"},
    {"show-empty", "yes"},
    {"no-drain", "yes"},
    {"raw-out", "yes"},
    {"driver", "/opt/x.so"},
    {"config", ""},
    {"help", ""},
    {"version", ""},
    {"no-lock", "yes"},
    {"eol", "crlf"},
    {"json", "yes"},
    {"input", "line"},
    {"mqtt", "127.0.0.1:1999"},
    {"mqtt-prefix", "a/b"},
    {"mqtt-client-id", "me"},
    {"mqtt-user", "u"},
    {"mqtt-password-file", "/tmp/none"},
    {"mqtt-cafile", "/tmp/ca"},
    {"mqtt-queue", "17"},
    {"mqtt-set-queue", "19"},
    {"split", "crlf"},
    {"split-keep", "no"},
    {"split-max", "100"},
    {"split-timeout", "50"},
    {"output", "none"},
    {"mqtt-inflight", "7"},
    {"mqtt-queue-dir", "/tmp/q"},
    {"mqtt-queue-bytes", "100000"},
    {"mqtt-protocol", "3.1.1"},
    {"mqtt-payload", "json"},
    {"mqtt-ack-timeout", "9"},
    {"mqtt-certfile", Certs().cert},
    {"mqtt-keyfile", Certs().key},
    {"mqtt-qos", "2"},
    {"mqtt-discovery", "homeassistant"},
};

// Options that another must come with to pass the checks.
std::vector<std::string> Companions(const std::string& name)
{
    if (name == "raw-out") return {"--hex"};
    if (name == "write-point") return {};
    if (name.compare(0, 5, "mqtt-") == 0) {
        if (name == "mqtt-password-file") return {"--mqtt=127.0.0.1", "--mqtt-user=u"};
        // A client certificate comes with its key, and over TLS.
        if (name == "mqtt-certfile") {
            return {"--mqtt=127.0.0.1", "--mqtt-cafile=/tmp/ca", "--mqtt-keyfile=" + Certs().key};
        }
        if (name == "mqtt-keyfile") {
            return {"--mqtt=127.0.0.1", "--mqtt-cafile=/tmp/ca", "--mqtt-certfile=" + Certs().cert};
        }
        return {"--mqtt=127.0.0.1"};
    }
    return {};
}

// Every field a row can set, as one comparable text.
std::string Fingerprint(const Options& o)
{
    std::string points;
    for (const PointSpec& p : o.points) {
        points += std::to_string(p.id) + ":" + std::to_string(p.kind) + ":" +
                  std::to_string(p.type) + ":" + p.address + ";";
    }
    DriverSettings d = DriverSettingsOf(o);
    std::string words;
    for (uint32_t w : d.words) words += std::to_string(w) + ",";
    const MqttSettings& m = o.mqtt;
    return o.port + "|" + std::to_string(o.pty) + "|" + words + "|" + std::to_string(o.packetMode) +
           "," + std::to_string(o.idleTimeout) + "," + std::to_string(o.interval) + "," +
           std::to_string(o.minTick) + "|" + std::to_string(o.hex) + "|" + points + "|" +
           std::to_string(o.writePoint) + "|" + std::to_string(o.linger) + "," +
           std::to_string(o.statsInterval) + "|" + std::to_string(o.logLevel) + "|" +
           std::to_string(o.showEmpty) + std::to_string(o.noDrain) + std::to_string(o.rawOut) +
           std::to_string(o.noLock) + std::to_string(o.json) + "|" + o.driver + "|" + o.eol + "|" +
           o.input + "|" + m.host + ":" + std::to_string(m.port) + "|" + m.prefix + "|" +
           m.clientId + "|" + m.user + "|" + m.passwordFile + "|" + m.caFile + "|" +
           std::to_string(m.queueLimit) + "," + std::to_string(m.setQueueLimit) + "|" +
           std::to_string((int)o.split.mode) + std::to_string(o.split.keep) + "," +
           std::to_string(o.split.max) + "," + std::to_string(o.split.timeoutMs) + "|" +
           std::to_string(o.outputNone) + "|" + m.queueDir + "," + std::to_string(m.queueBytes) +
           "," + std::to_string(m.protocol5) + std::to_string(m.payloadJson) + "," +
           std::to_string(m.inflight) + "," + std::to_string(m.ackTimeout) + "|" + m.certFile +
           "," + m.keyFile + "," + std::to_string(m.qos) + "," + m.discovery + "," +
           std::to_string(m.brokers.size());
}

class ConfigPath {
public:
    ConfigPath()
    {
        char name[] = "/tmp/option-table-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
    }
    ~ConfigPath() { unlink(path.c_str()); }
    void Write(const std::string& text) const
    {
        FILE* file = fopen(path.c_str(), "w");
        fputs(text.c_str(), file);
        fclose(file);
    }
    std::string path;
};

TEST(OptionTable, EveryRowGivesTheSameSettingsFromTheCommandLineAndTheConfigFile)
{
    size_t count = 0;
    const OptionDef* table = OptionTable(&count);
    ConfigPath config;
    Options defaults;
    std::string error;
    ASSERT_TRUE(ParseOptions({}, &defaults, &error)) << error;
    for (size_t i = 0; i < count; ++i) {
        const OptionDef& row = table[i];
        SCOPED_TRACE(row.name);
        auto sample = kSamples.find(row.name);
        ASSERT_NE(sample, kSamples.end()) << "no sample value for --" << row.name;
        if (row.scope == Scope::CommandLine) continue;
        std::vector<std::string> args = Companions(row.name);
        Options fromLine;
        std::vector<std::string> line = args;
        line.push_back("--" + std::string(row.name) + "=" + sample->second);
        ASSERT_TRUE(ParseOptions(line, &fromLine, &error)) << error;
        config.Write(std::string(row.name) + " = " + sample->second + "\n");
        std::vector<std::string> file = args;
        file.push_back("--config=" + config.path);
        Options fromFile;
        ASSERT_TRUE(ParseOptions(file, &fromFile, &error)) << error;
        EXPECT_EQ(Fingerprint(fromLine), Fingerprint(fromFile));
        if (std::string(row.name) != "write-point") {
            EXPECT_NE(Fingerprint(fromLine), Fingerprint(defaults)) << "the sample sets nothing";
        }
    }
}

TEST(OptionTable, HelpNamesEveryRow)
{
    size_t count = 0;
    const OptionDef* table = OptionTable(&count);
    std::string help = HelpText("lib.so");
    for (size_t i = 0; i < count; ++i) {
        EXPECT_NE(help.find("--" + std::string(table[i].name)), std::string::npos)
            << "--help does not name --" << table[i].name;
    }
}

TEST(OptionTable, AReloadKeepsTheRunningValueOfEveryRowThatIsNotReloaded)
{
    size_t count = 0;
    const OptionDef* table = OptionTable(&count);
    for (size_t i = 0; i < count; ++i) {
        const OptionDef& row = table[i];
        SCOPED_TRACE(row.name);
        if (row.scope == Scope::CommandLine) continue;
        EXPECT_EQ(row.reloadable, row.keep == nullptr);
        if (row.keep == nullptr) continue;
        Options running, fresh;
        std::string error;
        std::vector<std::string> args = Companions(row.name);
        args.push_back("--" + std::string(row.name) + "=" + kSamples.at(row.name));
        ASSERT_TRUE(ParseOptions(args, &fresh, &error)) << error;
        // A certificate or key alone is refused: the running side has a broker only.
        std::string name = row.name;
        bool pair = name == "mqtt-certfile" || name == "mqtt-keyfile";
        std::vector<std::string> before = pair ? std::vector<std::string>{"--mqtt=127.0.0.1"}
                                               : Companions(name);
        ASSERT_TRUE(ParseOptions(before, &running, &error)) << error;
        KeepUnreloaded(running, &fresh);
        EXPECT_EQ(Fingerprint(fresh), Fingerprint(running));
    }
}

}  // namespace
