// Text for the user's screen and hex text for the driver.
#ifndef PLUGIN_HOST_TEXT_H
#define PLUGIN_HOST_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Length of the well-formed UTF-8 sequence that starts at bytes (1 for ASCII), or 0:
// overlong forms, surrogates and code points above U+10FFFF are refused. count >= 1.
size_t Utf8SequenceLength(const uint8_t* bytes, size_t count);

// Makes bytes safe to print: \n \r \t \\ by name, every other control byte, DEL, C1
// control and byte that is not part of well-formed UTF-8 as \xNN. Printable ASCII and
// well-formed UTF-8 of printable characters pass; format characters (bidi controls,
// zero-width ones, U+FEFF) and U+2028/U+2029 are shown as \u{XXXX}. So nothing can reach the
// terminal as a control sequence and one record stays one line.
std::string Escape(const uint8_t* bytes, size_t count);
std::string Escape(const std::string& text);
// The same, appended to *out: runs of printable ASCII go in one append each.
void AppendEscaped(std::string* out, const uint8_t* bytes, size_t count);

// Decodes pairs of hex digits; stops at the first pair that is not one. An odd last digit
// is not used.
std::vector<uint8_t> DecodeHex(const std::string& text);
// The same, appended to *out; returns the bytes it added. Costs O(count), one table look-up
// per digit.
size_t AppendDecodedHex(std::string* out, const char* text, size_t count);

#endif  // PLUGIN_HOST_TEXT_H
