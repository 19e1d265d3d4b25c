// libFuzzer target: plugin-host's escaping of untrusted text (traces, point values and
// peer bytes on the user's terminal). For any bytes, the escaped text must hold no
// control byte (C0, DEL, nor a C1 control in UTF-8 form) and none of the invisible
// characters that reorder or hide text (bidi controls, zero-width ones, the byte order
// mark, the line and paragraph separators), must be well-formed UTF-8, and must decode
// back to exactly the input under the escapes plugin-host writes: \n \r \t \\, \xNN
// for a byte and \u{XXXX} for a character shown by number. The decoder and the UTF-8 reader below
// are this target's own. The same bytes, taken as hex text, must decode as --raw-out promises: a
// byte per pair of hex digits, up to the first pair that is not two of them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Text.h"

#include "FuzzCheck.h"

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendUtf8(std::vector<uint8_t>& out, uint32_t code)
{
    if (code < 0x80) {
        out.push_back((uint8_t)code);
    } else if (code < 0x800) {
        out.push_back((uint8_t)(0xC0 | code >> 6));
        out.push_back((uint8_t)(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back((uint8_t)(0xE0 | code >> 12));
        out.push_back((uint8_t)(0x80 | (code >> 6 & 0x3F)));
        out.push_back((uint8_t)(0x80 | (code & 0x3F)));
    } else {
        out.push_back((uint8_t)(0xF0 | code >> 18));
        out.push_back((uint8_t)(0x80 | (code >> 12 & 0x3F)));
        out.push_back((uint8_t)(0x80 | (code >> 6 & 0x3F)));
        out.push_back((uint8_t)(0x80 | (code & 0x3F)));
    }
}

// The bytes an escaped text stands for; aborts on an escape that is not one of the six.
std::vector<uint8_t> Unescape(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back((uint8_t)text[i]);
            continue;
        }
        FUZZ_CHECK(i + 1 < text.size());
        char kind = text[++i];
        switch (kind) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        case 'x': {
            FUZZ_CHECK(i + 2 < text.size());
            int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            out.push_back((uint8_t)(high << 4 | low));
            i += 2;
            break;
        }
        case 'u': {
            FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '{');
            size_t close = text.find('}', i + 2);
            FUZZ_CHECK(close != std::string::npos && close - (i + 2) >= 4 && close - (i + 2) <= 6);
            uint32_t code = 0;
            for (size_t k = i + 2; k < close; ++k) {
                int digit = HexDigit(text[k]);
                FUZZ_CHECK(digit >= 0);
                code = code << 4 | (uint32_t)digit;
            }
            FUZZ_CHECK(code >= 0x80 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF));
            AppendUtf8(out, code);
            i = close;
            break;
        }
        default: FUZZ_CHECK(!"an escape that is not \\n \\r \\t \\\\ \\xNN or \\u{XXXX}");
        }
    }
    return out;
}

// Reads the text as UTF-8 and returns its code points; aborts on anything ill-formed:
// a stray continuation byte, a short or overlong sequence, a surrogate, or a code point
// beyond U+10FFFF.
std::vector<uint32_t> CodePoints(const std::string& text)
{
    std::vector<uint32_t> points;
    size_t i = 0;
    while (i < text.size()) {
        uint8_t b = (uint8_t)text[i];
        size_t length = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
        FUZZ_CHECK(length != 0);
        FUZZ_CHECK(i + length <= text.size());
        uint32_t code = length == 1   ? b
                        : length == 2 ? (b & 0x1Fu)
                        : length == 3 ? (b & 0x0Fu)
                                      : (b & 0x07u);
        for (size_t k = 1; k < length; ++k) {
            uint8_t c = (uint8_t)text[i + k];
            FUZZ_CHECK((c & 0xC0) == 0x80);
            code = code << 6 | (c & 0x3Fu);
        }
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        FUZZ_CHECK(length == 1 || code >= kLeast[length]);
        FUZZ_CHECK(code <= 0x10FFFF);
        FUZZ_CHECK(code < 0xD800 || code > 0xDFFF);
        points.push_back(code);
        i += length;
    }
    return points;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string escaped = Escape(data, size);
    for (uint32_t code : CodePoints(escaped)) {
        FUZZ_CHECK(code >= 0x20);                // no C0 control
        FUZZ_CHECK(code != 0x7F);                // no DEL
        FUZZ_CHECK(code < 0x80 || code > 0x9F);  // no C1 control
        // No bidi control, zero-width character, byte order mark or line separator.
        FUZZ_CHECK(!(code >= 0x200B && code <= 0x200F));
        FUZZ_CHECK(!(code >= 0x2028 && code <= 0x202E));
        FUZZ_CHECK(!(code >= 0x2066 && code <= 0x2069));
        FUZZ_CHECK(code != 0xFEFF && code != 0x061C && code != 0x00AD);
    }
    FUZZ_CHECK(Unescape(escaped) == std::vector<uint8_t>(data, data + size));
    // The string form escapes the same.
    FUZZ_CHECK(Escape(std::string((const char*)data, size)) == escaped);

    std::vector<uint8_t> pairs;
    for (size_t i = 0; i + 1 < size; i += 2) {
        int high = HexDigit((char)data[i]), low = HexDigit((char)data[i + 1]);
        if (high < 0 || low < 0) break;
        pairs.push_back((uint8_t)(high << 4 | low));
    }
    FUZZ_CHECK(DecodeHex(std::string((const char*)data, size)) == pairs);
    return 0;
}
