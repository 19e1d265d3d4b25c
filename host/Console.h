// plugin-host's own output: whole writes to stdout and stderr, escaped lines.
#ifndef PLUGIN_HOST_CONSOLE_H
#define PLUGIN_HOST_CONSOLE_H

#include <cstddef>
#include <string>

// Writes everything, waiting out EINTR; false when the reader has gone (EPIPE) or fails.
bool WriteAll(int fd, const void* data, size_t count);
bool WriteAll(int fd, const std::string& text);

// "plugin-host: <text>" on stderr, the text escaped.
void Note(const std::string& text);

#endif  // PLUGIN_HOST_CONSOLE_H
