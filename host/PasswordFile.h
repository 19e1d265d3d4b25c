// The MQTT password, read from a file that only its owner (and group) may read.
#ifndef PLUGIN_HOST_PASSWORD_FILE_H
#define PLUGIN_HOST_PASSWORD_FILE_H

#include <string>

// Reads the password for --mqtt-password-file: the first line of a regular file of at
// most 4 KiB that others can neither read nor write (a link is judged by its target). On a fault
// returns false with the reason (never the password) in *error.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

#endif  // PLUGIN_HOST_PASSWORD_FILE_H
