// plugin-host: a stand-in for the host framework that loads libSerialDriver.so and serves
// it on a real serial port, or on a pseudo-terminal pair of its own.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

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

// What is still held for stdout and stderr gets up to lingerMs; a drop makes status 0 a 1.
// Writes all of text to fd, waiting as long as it takes; false with errno on a failure.
bool WriteBlocking(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int Finish(int status, int32_t lingerMs)
{
    bool clean = TheConsole().Close(lingerMs);
    return status == 0 && !clean ? 1 : status;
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
        TheConsole().NoteLine("Try 'plugin-host --help'.\n");
        return Finish(2, options.linger);
    }
    if (!options.help && !options.version && !options.mqtt.passwordFile.empty()) {
        // A password file that others can read is a fault of the setup: refuse it before
        // anything starts, as bad usage.
        std::string password;
        if (!ReadPasswordFile(options.mqtt.passwordFile, &password, &error)) {
            Note(error);
            return Finish(2, options.linger);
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
    if (options.help || options.version) {
        // The text is all this run does: when it cannot be written, nothing was done. It is
        // written before the loop exists, so a plain blocking write is right here.
        std::string text = options.help ? HelpText(path)
                                        : std::string("plugin-host " PLUGIN_HOST_VERSION "\n");
        const char* what = options.help ? "the help" : "the version";
        if ((closed & 2) != 0) {
            Note(std::string("stdout is closed: ") + what + " was not written");
            return Finish(1, options.linger);
        }
        if (!WriteBlocking(1, text)) {
            Note(std::string("cannot write ") + what + " to stdout: " + strerror(errno));
            return Finish(1, options.linger);
        }
        return Finish(0, options.linger);
    }
    DriverLibrary library;
    if (!LoadDriver(path, &library, &error)) {
        Note(error);
        return Finish(2, options.linger);
    }
    Session session(options, args, library, (closed & 2) != 0);
    return Finish(session.Run(), options.linger);
}
