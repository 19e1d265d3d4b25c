/*
 * Chooses the driver library's file and opens it at run time. ChooseLibrary prefers an override to
 * the paths derived from the executable's own directory, and LoadDriver opens the chosen path and
 * accepts it only if all the expected symbols are there.
 */
#include "DriverLibrary.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

std::string ExecutableDir()
{
    char buffer[PATH_MAX];
    // readlink adds no ending zero, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = 0;
    std::string path(buffer);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> DefaultLibraryPaths()
{
    std::string dir = ExecutableDir();
    return {dir + "/../lib/serialdriver/libSerialDriver.so", dir + "/libSerialDriver.so"};
}

std::string ChooseLibrary(const std::string& override)
{
    if (!override.empty()) {
        // A bare name would send dlopen through the system's search path: it means a file.
        return override.find('/') == std::string::npos ? "./" + override : override;
    }
    std::vector<std::string> paths = DefaultLibraryPaths();
    for (const std::string& path : paths) {
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return paths.back();
}

bool LoadDriver(const std::string& path, DriverLibrary* library, std::string* error)
{
    // Asked before dlopen so that a missing or unreadable file is reported with its errno text.
    if (access(path.c_str(), R_OK) != 0) {
        *error = "cannot load " + path + ": " + strerror(errno);
        return false;
    }
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call;
    // RTLD_LOCAL keeps the driver's names from resolving symbols of libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load " + path + ": " + (reason ? reason : "unknown reason");
        return false;
    }
    static const char* const kSymbols[] = {"SD_DriverEntryPoint", "plugInEntryPoint", "sd_logLevel",
                                           "sd_traceObject"};
    void* found[4];
    for (int i = 0; i < 4; ++i) {
        dlerror();
        found[i] = dlsym(handle, kSymbols[i]);
        if (found[i] == nullptr) {
            *error = path + " is not the serial driver: it lacks the symbol " + kSymbols[i];
            dlclose(handle);
            return false;
        }
    }
    // Filled only once every symbol is found, so a failure leaves *library untouched. The indexes
    // follow the order of kSymbols; entry and logLevel point into the library and hold only while
    // handle stays open.
    library->handle = handle;
    library->path = path;
    library->entry = (SD_EntryPoint)found[0];
    library->logLevel = (int32_t*)found[2];
    return true;
}
