// Finding and loading libSerialDriver.so with dlopen: plugin-host never links it.
#ifndef PLUGIN_HOST_DRIVER_LIBRARY_H
#define PLUGIN_HOST_DRIVER_LIBRARY_H

#include <string>
#include <vector>

#include "SerialDriver.h"

struct DriverLibrary {
    void* handle = nullptr;
    std::string path;
    SD_EntryPoint entry = nullptr;
    int32_t* logLevel = nullptr;  // the library's sd_logLevel
};

// Where an installed plugin-host looks first, then the build tree beside the program.
std::vector<std::string> DefaultLibraryPaths();
// The library that would be loaded: the override, else the first default that exists,
// else the first default (whose failure then names the missing file).
std::string ChooseLibrary(const std::string& override);
// Loads path and looks up the four exported symbols; on failure the reason names the file.
bool LoadDriver(const std::string& path, DriverLibrary* library, std::string* error);

#endif  // PLUGIN_HOST_DRIVER_LIBRARY_H
