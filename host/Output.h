// What a reported record becomes on stdout: "POINT TEXT" with one network, "NAME/POINT
// TEXT" with several (the text escaped), a JSON line with --json, or with --raw-out the
// bytes themselves.
#ifndef PLUGIN_HOST_OUTPUT_H
#define PLUGIN_HOST_OUTPUT_H

#include <cstdint>
#include <string>

enum class OutputForm { Text, NamedText, Json, Raw };

// The bytes a record stands for: its text, or in hex mode what the hex text decodes to.
std::string RecordBytes(const std::string& text, bool hex);

// One record's stdout form, "" when it shows nothing (an empty text without showEmpty).
// unixMs is the wall-clock time for JSON.
std::string FormatRecord(OutputForm form, const std::string& network, int32_t point,
                         const std::string& text, bool hex, bool showEmpty, int64_t unixMs);

// Milliseconds since the Unix epoch, for JSON time stamps.
int64_t WallClockMs();

#endif  // PLUGIN_HOST_OUTPUT_H
