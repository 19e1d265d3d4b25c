#include "Text.h"

namespace {

const char kHex[] = "0123456789abcdef";

void AppendByte(std::string& out, uint8_t b)
{
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// Length of the well-formed UTF-8 sequence at bytes (2 to 4), or 0. Overlong forms,
// surrogates, code points above U+10FFFF and the C1 controls U+0080 to U+009F (which some
// terminals obey as CSI and friends) are refused.
size_t Utf8Length(const uint8_t* bytes, size_t count)
{
    uint8_t b = bytes[0];
    size_t length;
    uint32_t code;
    if (b >= 0xC2 && b <= 0xDF) length = 2, code = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, code = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, code = b & 0x07;
    else return 0;
    if (count < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (bytes[i] & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    if (code <= 0x9F) return 0;
    return length;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Escape(const uint8_t* bytes, size_t count)
{
    std::string out;
    out.reserve(count);
    size_t i = 0;
    while (i < count) {
        uint8_t b = bytes[i];
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += (char)b;
            ++i;
            continue;
        }
        switch (b) {
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        default: break;
        }
        size_t length = b >= 0x80 ? Utf8Length(bytes + i, count - i) : 0;
        if (length == 0) {
            AppendByte(out, b);
            ++i;
            continue;
        }
        out.append((const char*)bytes + i, length);
        i += length;
    }
    return out;
}

std::string Escape(const std::string& text)
{
    return Escape((const uint8_t*)text.data(), text.size());
}

std::vector<uint8_t> DecodeHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int high = HexValue(text[i]);
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) break;
        bytes.push_back((uint8_t)(high << 4 | low));
    }
    return bytes;
}
