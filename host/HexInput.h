// Hex input lines as plugin-host reads them: pairs of hex digits of either case, with
// spaces and tabs between pairs (as `xxd -r -p` writes and reads them). Anything else is a
// fault with its column, so that a guessed byte never reaches the line.
#ifndef PLUGIN_HOST_HEX_INPUT_H
#define PLUGIN_HOST_HEX_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HexFault {
    size_t column = 0;   // 1-based, in characters of the line
    std::string reason;  // "'z' is not a hex digit", ...
};

// Decodes text[0, length): appends the bytes to *bytes and sets *used to the characters
// taken. With whole set the text is a complete line, and a lone last digit is a fault;
// otherwise it is a piece of a line still arriving, and a lone last digit (with what
// follows it) is left unused for the next piece. Returns false at the first fault, with
// *bytes and *used as they were.
bool DecodeHexInput(const char* text, size_t length, bool whole, std::vector<uint8_t>* bytes,
                    size_t* used, HexFault* fault);

#endif  // PLUGIN_HOST_HEX_INPUT_H
