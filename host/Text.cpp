/*
 * Makes bytes printable and decodes hex text. Escaping walks the input once: AppendEscaped copies
 * runs of plain ASCII whole, names a few characters, and hands bytes from 0x80 up to the UTF-8
 * check, whose result decides between copying the sequence, showing its number and showing a
 * single byte as hex. Both directions look bytes up in constant tables built before use, and the
 * variants that return a new object wrap the appending ones.
 */
#include "Text.h"

namespace {

const char kHex[] = "0123456789abcdef";

void AppendByte(std::string& out, uint8_t b)
{
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// The C1 controls U+0080 to U+009F are well-formed UTF-8, yet some terminals obey them as
// CSI and friends: only the sequences of other characters are shown as they are.
size_t Utf8Length(const uint8_t* bytes, size_t count)
{
    size_t length = Utf8SequenceLength(bytes, count);
    // A 0 makes the caller escape one byte and try again at the next, so C2 85 comes out as
    // \xc2\x85.
    if (length < 2 || (length == 2 && bytes[0] == 0xC2 && bytes[1] <= 0x9F)) return 0;
    return length;
}

// Unicode's format characters (category Cf: bidi overrides and isolates, zero-width
// characters, the byte order mark, ...) and the line and paragraph separators. A terminal
// shows none of them, yet they reorder or hide what follows, so they are shown by number.
struct CodeRange {
    uint32_t first, last;
};

const CodeRange kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsInvisible(uint32_t code)
{
    for (const CodeRange& range : kInvisible) {
        if (code >= range.first && code <= range.last) return true;
    }
    return false;
}

// Does no checks of its own: length must be 2 to 4, as Utf8Length has just accepted it. E2 80 AE
// gives 2, then 0x80, then 0x202E.
uint32_t CodeOf(const uint8_t* bytes, size_t length)
{
    static const uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    uint32_t code = bytes[0] & kLeadMask[length];
    for (size_t i = 1; i < length; ++i) code = code << 6 | (bytes[i] & 0x3F);
    return code;
}

// The value of each hex digit, -1 for every other byte.
struct HexTable {
    int8_t value[256];
    HexTable()
    {
        for (int c = 0; c < 256; ++c) {
            value[c] = c >= '0' && c <= '9'   ? (int8_t)(c - '0')
                       : c >= 'a' && c <= 'f' ? (int8_t)(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? (int8_t)(c - 'A' + 10)
                                              : (int8_t)-1;
        }
    }
};
const HexTable kHexValue;

// Bytes that are shown as they are: printable ASCII but the backslash.
struct PlainTable {
    bool plain[256];
    PlainTable()
    {
        // The backslash is left out so that it gets doubled; otherwise a literal \x41 in the input
        // would look the same as an escaped byte.
        for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x7F && c != '\\';
    }
};
const PlainTable kPlain;

}  // namespace

size_t Utf8SequenceLength(const uint8_t* bytes, size_t count)
{
    uint8_t b = bytes[0];
    if (b < 0x80) return 1;
    size_t length;
    uint32_t code;
    if (b >= 0xC2 && b <= 0xDF) length = 2, code = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, code = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, code = b & 0x07;
    else return 0;
    // A sequence cut off by the end of the buffer counts as malformed, so a character split over
    // two calls is escaped byte by byte.
    if (count < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (bytes[i] & 0x3F);
    }
    // The least code point that needs each length, which catches overlong forms: E0 9F BF decodes
    // to 0x7FF, below 0x800, and is refused.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    return length;
}

std::string Escape(const uint8_t* bytes, size_t count)
{
    std::string out;
    out.reserve(count);
    AppendEscaped(&out, bytes, count);
    return out;
}

// bytes must not point into *to, since an append may move its storage.
void AppendEscaped(std::string* to, const uint8_t* bytes, size_t count)
{
    std::string& out = *to;
    size_t i = 0;
    while (i < count) {
        uint8_t b = bytes[i];
        if (kPlain.plain[b]) {
            size_t end = i + 1;
            while (end < count && kPlain.plain[bytes[end]]) ++end;
            out.append((const char*)bytes + i, end - i);
            i = end;
            continue;
        }
        switch (b) {
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        case '\\':
            out += "\\\\";
            ++i;
            continue;
        default: break;
        }
        // An ASCII byte that gets this far is a control character or DEL, and takes the \xNN path
        // through length 0.
        size_t length = b >= 0x80 ? Utf8Length(bytes + i, count - i) : 0;
        if (length == 0) {
            AppendByte(out, b);
            ++i;
            continue;
        }
        uint32_t code = CodeOf(bytes + i, length);
        if (IsInvisible(code)) {
            static const char kUpper[] = "0123456789ABCDEF";
            std::string digits;
            // Digits come out lowest first, so each is put in front. The size test pads to four:
            // 0xAD becomes 00AD, while 0xE0001 keeps its five.
            for (uint32_t c = code; c != 0 || digits.size() < 4; c >>= 4) {
                digits.insert(digits.begin(), kUpper[c & 15]);
            }
            out += "\\u{" + digits + "}";
        } else {
            out.append((const char*)bytes + i, length);
        }
        i += length;
    }
}

std::string Escape(const std::string& text)
{
    return Escape((const uint8_t*)text.data(), text.size());
}

std::vector<uint8_t> DecodeHex(const std::string& text)
{
    std::string bytes;
    AppendDecodedHex(&bytes, text.data(), text.size());
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

size_t AppendDecodedHex(std::string* out, const char* text, size_t count)
{
    size_t start = out->size();
    // Room for the most bytes the text can give; the last resize cuts what a bad pair left unused.
    // The pointer is taken after this call because growing may move the buffer.
    out->resize(start + count / 2);
    char* to = &(*out)[start];
    size_t added = 0;
    for (size_t i = 0; i + 1 < count; i += 2) {
        // The cast keeps a char above 0x7F from becoming a negative index where char is signed.
        int high = kHexValue.value[(uint8_t)text[i]];
        int low = kHexValue.value[(uint8_t)text[i + 1]];
        // What was decoded before the bad pair is kept: "4a6x" adds one byte, 0x4A, and returns 1.
        // A caller can spot the early stop by comparing the result with count / 2.
        if (high < 0 || low < 0) break;
        to[added++] = (char)(high << 4 | low);
    }
    out->resize(start + added);
    return added;
}
