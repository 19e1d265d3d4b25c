/*
 * Decodes hex text in one pass that holds at most one unpaired digit. Bytes gather in a local
 * buffer and reach the caller only at the end, so a fault found late in the text leaves the
 * caller's data alone.
 */
#include "HexInput.h"

#include "Text.h"

namespace {

int DigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns the zero-based index into a column and returns false, so that a caller can report and
// leave in one statement.
bool Fail(HexFault* fault, size_t at, const std::string& reason)
{
    fault->column = at + 1;
    fault->reason = reason;
    return false;
}

}  // namespace

// Costs O(length); the bytes are appended only once the whole text has passed.
bool DecodeHexInput(const char* text, size_t length, bool whole, std::vector<uint8_t>* bytes,
                    size_t* used, HexFault* fault)
{
    std::vector<uint8_t> decoded;
    decoded.reserve(length / 2);
    int high = -1;  // the first digit of a pair, while its second is awaited
    size_t highAt = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t') {
            // In "4 1" the space at index 1 is the fault: column 2, splitting the pair that starts
            // at column 1.
            if (high >= 0) {
                return Fail(fault, i,
                            std::string(c == ' ' ? "a space" : "a tab") +
                                " splits the pair that starts at column " +
                                std::to_string(highAt + 1));
            }
            continue;
        }
        int value = DigitValue(c);
        if (value < 0) {
            if (c == 0) return Fail(fault, i, "a zero byte is not a hex digit");
            // The note that shows it escapes it: once.
            return Fail(fault, i, "'" + std::string(1, c) + "' is not a hex digit");
        }
        if (high < 0) {
            high = value;
            highAt = i;
            continue;
        }
        decoded.push_back((uint8_t)(high << 4 | value));
        high = -1;
    }
    // For "41 4" the last digit is at index 3. A whole line fails at column 4; a piece yields 0x41
    // with *used 3, and the caller offers the digit again with the next piece.
    if (high >= 0 && whole) {
        return Fail(fault, highAt,
                    "the digit '" + std::string(1, text[highAt]) +
                        "' has no second digit to make a pair");
    }
    bytes->insert(bytes->end(), decoded.begin(), decoded.end());
    *used = high >= 0 ? highAt : length;
    return true;
}
