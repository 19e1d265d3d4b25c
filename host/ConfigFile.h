// The --config file: read with the checks that keep a start or a reload from hanging or
// growing without bound, then parsed as 'name = value' lines of the long options.
#ifndef PLUGIN_HOST_CONFIG_FILE_H
#define PLUGIN_HOST_CONFIG_FILE_H

#include <cstddef>
#include <string>

enum {
    kConfigMaxBytes = 1 << 20,  // a config is a few lines; anything near this is not one
    kConfigMaxLine = 4096,
};

// Reads path whole into *text. Refuses anything but a regular file (a FIFO would block,
// a device never end, a directory is no config), a file over kConfigMaxBytes, a line
// over kConfigMaxLine characters and a zero byte; read errors are reported. On failure
// returns false with a message naming the file in *error.
bool ReadConfigFile(const std::string& path, std::string* text, std::string* error);

// Checks text read from a config (no zero byte, no line over kConfigMaxLine); on a fault
// returns false with "PATH:LINE: reason" in *error.
bool CheckConfigText(const std::string& path, const std::string& text, std::string* error);

#endif  // PLUGIN_HOST_CONFIG_FILE_H
