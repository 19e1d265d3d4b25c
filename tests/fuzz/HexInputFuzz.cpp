// libFuzzer target: plugin-host's decoding of hex input lines (--hex), against a model of
// how `xxd -r -p` reads the same text. xxd skips spaces, tabs, CRs and LFs, and a
// character that is not a hex digit drops a half-read pair; a lone last digit is dropped.
// A line the decoder takes must be one that xxd reads whole (no character dropped), with
// the same bytes; a line that xxd reads whole with spaces and tabs only between pairs must
// be taken. The decoder is stricter than xxd on purpose in one way only: whitespace inside
// a pair, and a CR or LF anywhere, are refused. A refusal names a column of the line and
// leaves the bytes and the count used as they were; a line fed in two pieces decodes as
// the whole line does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HexInput.h"

#include "FuzzCheck.h"

namespace {

int Digit(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What `xxd -r -p` makes of the text, and how it read it.
struct XxdReading {
    std::vector<uint8_t> bytes;
    bool whole = true;            // no character dropped, no lone digit left
    bool splitOrLineEnd = false;  // whitespace inside a pair, or a CR or LF anywhere
};

XxdReading ReadAsXxd(const uint8_t* text, size_t length)
{
    XxdReading r;
    int pending = -1;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = text[i];
        int value = Digit(c);
        if (value >= 0) {
            if (pending < 0) {
                pending = value;
            } else {
                r.bytes.push_back((uint8_t)(pending << 4 | value));
                pending = -1;
            }
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (pending >= 0 || c == '\r' || c == '\n') r.splitOrLineEnd = true;
        } else {
            if (pending >= 0) r.whole = false;  // the half-read pair is dropped
            r.whole = false;
            pending = -1;
        }
    }
    if (pending >= 0) r.whole = false;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t split = data[0];
    const char* text = (const char*)data + 1;
    size_t length = size - 1;
    split = length ? split % (length + 1) : 0;

    XxdReading xxd = ReadAsXxd((const uint8_t*)text, length);
    std::vector<uint8_t> bytes = {0x5A};  // appended to, never replaced
    size_t used = 12345;
    HexFault fault;
    bool taken = DecodeHexInput(text, length, true, &bytes, &used, &fault);
    bool expected = xxd.whole && !xxd.splitOrLineEnd;
    FUZZ_CHECK(taken == expected);
    if (taken) {
        FUZZ_CHECK(used == length);
        FUZZ_CHECK(std::vector<uint8_t>(bytes.begin() + 1, bytes.end()) == xxd.bytes);
    } else {
        FUZZ_CHECK(bytes.size() == 1 && used == 12345);
        FUZZ_CHECK(fault.column >= 1 && fault.column <= length);
        FUZZ_CHECK(!fault.reason.empty());
    }

    // The same line in two pieces: the first as a piece still arriving, then what it left
    // unused with the rest, as the whole line.
    std::vector<uint8_t> pieces;
    size_t first = 0;
    HexFault pieceFault;
    bool firstTaken = DecodeHexInput(text, split, false, &pieces, &first, &pieceFault);
    if (!firstTaken) {
        FUZZ_CHECK(!taken);
        FUZZ_CHECK(pieces.empty());
        return 0;
    }
    FUZZ_CHECK(first <= split);
    size_t rest = 0;
    bool restTaken = DecodeHexInput(text + first, length - first, true, &pieces, &rest,
                                    &pieceFault);
    FUZZ_CHECK(restTaken == taken);
    if (taken) {
        FUZZ_CHECK(first + rest == length);
        FUZZ_CHECK(pieces == xxd.bytes);
    }
    return 0;
}
