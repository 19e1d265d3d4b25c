// JSON lines for --json: one object per record or status change, with strings escaped so
// that any bytes from the line give one valid JSON line that a terminal can show safely.
#ifndef PLUGIN_HOST_JSON_H
#define PLUGIN_HOST_JSON_H

#include <cstddef>
#include <cstdint>
#include <string>

// True when count bytes at bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short. Control characters count as text.
bool IsUtf8Text(const uint8_t* bytes, size_t count);

// A JSON string literal of well-formed UTF-8 text: '"' and '\' escaped, control
// characters, DEL and the C1 controls as \n, \r, \t, \b, \f or \u00XX.
// text must be well-formed UTF-8 (IsUtf8Text).
std::string JsonString(const std::string& text);

// "2026-12-18T15:04:05.123Z" for milliseconds since the Unix epoch, UTC.
std::string JsonTime(int64_t unixMs);

// {"time":...,"network":NAME,"point":ID,"value":TEXT} when the bytes are UTF-8 text and
// hex is false, else {"time":...,"network":NAME,"point":ID,"hex":"0a1b..."} (lower case).
// network must be a network name (letters, digits, '_' and '-').
std::string JsonRecord(int64_t unixMs, const std::string& network, int32_t point,
                       const uint8_t* bytes, size_t count, bool hex);

// {"time":...,"network":NAME,"status":"online"} or "offline".
std::string JsonStatus(int64_t unixMs, const std::string& network, bool online);

#endif  // PLUGIN_HOST_JSON_H
