// What a reported record becomes on stdout: "POINT TEXT" with one network, "NAME/POINT
// TEXT" with several (the text escaped), a JSON line with --json, or with --raw-out the
// bytes themselves.
#ifndef PLUGIN_HOST_OUTPUT_H
#define PLUGIN_HOST_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>

enum class OutputForm { Text, NamedText, Json, Raw };

// The bytes a record stands for: its text, or in hex mode what the hex text decodes to.
std::string RecordBytes(const std::string& text, bool hex);

// One record's stdout form, "" when it shows nothing (an empty text without showEmpty).
// unixMs is the wall-clock time for JSON.
std::string FormatRecord(OutputForm form, const std::string& network, int32_t point,
                         const std::string& text, bool hex, bool showEmpty, int64_t unixMs);

// Appends the stdout form of a message of bytes to *out, as FormatRecord would of a
// record that stood for them: label is "POINT" or "NAME/POINT", the text in hex mode the
// bytes in upper-case hex. Nothing for an empty message without showEmpty.
void AppendMessage(std::string* out, OutputForm form, const std::string& label,
                   const std::string& network, int32_t point, std::string_view bytes, bool hex,
                   bool showEmpty, int64_t unixMs);

// Appends a record's stdout form to *out, as FormatRecord gives it: text is the record's
// text, bytes what it stands for.
void AppendRecord(std::string* out, OutputForm form, const std::string& label,
                  const std::string& network, int32_t point, std::string_view text,
                  std::string_view bytes, bool hex, bool showEmpty, int64_t unixMs);

// Milliseconds since the Unix epoch, for JSON time stamps.
int64_t WallClockMs();

#endif  // PLUGIN_HOST_OUTPUT_H
