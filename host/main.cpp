// plugin-host: a stand-in for the host framework that loads libSerialDriver.so and serves
// it on a real serial port, or on a pseudo-terminal pair of its own.
#include <algorithm>
#include <string>
#include <vector>

#include "Console.h"
#include "DriverLibrary.h"
#include "Mqtt.h"
#include "PasswordFile.h"
#include "Options.h"
#include "Session.h"

#ifndef PLUGIN_HOST_VERSION
#define PLUGIN_HOST_VERSION "1.0.0"
#endif

namespace {

// Before main, so that a signal in the first moments is served, not fatal.
int closedAtStart = -1;
__attribute__((constructor)) void PrepareEarly()
{
    closedAtStart = PrepareProcess();
}

}  // namespace

int main(int argc, char** argv)
{
    int closed = closedAtStart >= 0 ? closedAtStart : PrepareProcess();
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!ParseOptions(args, &options, &error)) {
        Note(error);
        WriteAll(2, "Try 'plugin-host --help'.\n");
        return 2;
    }
    if (!options.help && !options.version && !options.mqtt.passwordFile.empty()) {
        // A password file that others can read is a fault of the setup: refuse it before
        // anything starts, as bad usage.
        std::string password;
        if (!ReadPasswordFile(options.mqtt.passwordFile, &password, &error)) {
            Note(error);
            return 2;
        }
        std::fill(password.begin(), password.end(), '\0');
    }
    if (!options.help && !options.version && !options.mqtt.host.empty() &&
        !CheckMqttFiles(options.mqtt, &error)) {
        // A file that is missing or of the wrong kind never comes right by itself.
        Note(error);
        return 2;
    }
    std::string path = ChooseLibrary(options.driver);
    if (options.help) {
        WriteAll(1, HelpText(path));
        return 0;
    }
    if (options.version) {
        WriteAll(1, std::string("plugin-host " PLUGIN_HOST_VERSION "\n"));
        return 0;
    }
    DriverLibrary library;
    if (!LoadDriver(path, &library, &error)) {
        Note(error);
        return 2;
    }
    Session session(options, args, library, (closed & 2) != 0);
    return session.Run();
}
