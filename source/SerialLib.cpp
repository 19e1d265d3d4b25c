// Hex text conversions between the host's string values and the bytes on the line.
#include "SerialLib.h"

#include <ctype.h>
#include <string.h>

#include "SerialDriverInternal.h"

enum { WORK_BUFFER = 256, MAX_DECODED = 255, MAX_ENCODED = 127 };

int IsControlCharByDec(uint32_t value)
{
    return value <= 31 ? 1 : 0;
}

void SetDecimalControlToReturnHEXAs1Byte(uint32_t value, char* destination)
{
    destination[0] = (value >= 1 && value <= 31) ? (char)value : 0;
    destination[1] = 0;
}

// Lookup tables for both directions, built at compile time. A hex digit reads as its
// value, shifted to its place in a 16-bit pair of bytes (high: the first digit of the
// first byte, low: its second digit; high2 and low2 the same for the second byte), and
// anything else reads as NOT_HEX. One OR of four lookups so decodes two pairs of digits
// and tells whether all four were digits.
static const uint32_t NOT_HEX = 0x80000000u;
struct HexTables {
    uint32_t high[256];
    uint32_t low[256];
    uint32_t high2[256];
    uint32_t low2[256];
    char upperPair[256][2];  // "%02X" of each byte
    constexpr HexTables() : high(), low(), high2(), low2(), upperPair()
    {
        const char digits[] = "0123456789ABCDEF";
        for (int c = 0; c < 256; ++c) {
            int value = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            uint32_t digit = (uint32_t)value;
            high[c] = value < 0 ? NOT_HEX : digit << 4;
            low[c] = value < 0 ? NOT_HEX : digit;
            high2[c] = value < 0 ? NOT_HEX : digit << 12;
            low2[c] = value < 0 ? NOT_HEX : digit << 8;
            upperPair[c][0] = digits[c >> 4];
            upperPair[c][1] = digits[c & 15];
        }
    }
};
static constexpr HexTables hexTables;

// The low 8 bits of what the standard base-16 conversion reads from a pair that is not
// two hex digits: white space, a sign, then hex digits up to the first non-digit. White
// space is tested as the conversion tests it, in the current locale.
// Out of line, so that the loop over pairs of digits keeps its registers.
__attribute__((noinline)) static uint8_t ReadOtherPair(uint8_t first, uint8_t second)
{
    uint32_t high = hexTables.low[first];
    uint32_t low = hexTables.low[second];
    if (high < 16) return (uint8_t)high;  // the second character ends the number
    if (low >= 16) return 0;
    if (first == '-') return (uint8_t)(0u - low);
    if (first == '+' || isspace(first)) return (uint8_t)low;
    return 0;
}

// The byte one pair of characters stands for: the number's low 8 bits, whether the pair
// is two hex digits or not.
static inline uint8_t DecodePair(uint8_t first, uint8_t second)
{
    uint32_t both = hexTables.high[first] | hexTables.low[second];
    if (both & NOT_HEX) return ReadOtherPair(first, second);
    return (uint8_t)both;
}

// Two decoded bytes, in line order.
static inline void StoreBytePair(uint8_t* out, uint32_t both)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint16_t two = (uint16_t)both;
    memcpy(out, &two, sizeof two);
#else
    out[0] = (uint8_t)both;
    out[1] = (uint8_t)(both >> 8);
#endif
}

// Two pairs of characters at c as two bytes (bits 0 to 15), or with NOT_HEX set when one
// of the four characters is not a hex digit.
static inline uint32_t ReadGroup(const uint8_t* c)
{
    return hexTables.high[c[0]] | hexTables.low[c[1]] | hexTables.high2[c[2]] |
           hexTables.low2[c[3]];
}

// Decodes up to pairs pairs of characters into bytes at out and returns how many it
// decoded: all of them, or with stopAtZero those before the first pair that holds a zero
// byte. Eight pairs a step while all are hex digits; a step that meets another character
// ends that loop, and the pairs from the step's start on go one at a time (those already
// stored are stored again, the same). A control value or a character through "%c"
// alike, the byte stored is always the number's low 8 bits.
static int DecodePairs(const uint8_t* chars, int pairs, bool stopAtZero, uint8_t* out)
{
    const uint8_t* c = chars;
    const uint8_t* stepsEnd = chars + 16 * (pairs / 8);
    uint8_t* o = out;
    for (; c != stepsEnd; c += 16, o += 8) {
        uint32_t both = ReadGroup(c);
        if (both & NOT_HEX) break;
        StoreBytePair(o, both);
        both = ReadGroup(c + 4);
        if (both & NOT_HEX) break;
        StoreBytePair(o + 2, both);
        both = ReadGroup(c + 8);
        if (both & NOT_HEX) break;
        StoreBytePair(o + 4, both);
        both = ReadGroup(c + 12);
        if (both & NOT_HEX) break;
        StoreBytePair(o + 6, both);
    }
    const uint8_t* charsEnd = chars + 2 * pairs;
    for (; c != charsEnd; c += 2, ++o) {
        if (stopAtZero && (c[0] == 0 || c[1] == 0)) break;
        *o = DecodePair(c[0], c[1]);
    }
    return (int)(o - out);
}

// The pairs that length characters of text hold, at most MAX_DECODED; the conversion's
// one trace.
static int CountPairs(int length)
{
    if (sd_logLevel >= SD_LEVEL_INFO) {
        TraceFrom(SD_LIB_SOURCE, SD_LEVEL_INFO, "Hex Char Conv iArrSourceSizeIn Len %d", length);
    }
    int pairs = length > 0 ? length / 2 : 0;
    return pairs > MAX_DECODED ? MAX_DECODED : pairs;  // a zero byte always follows
}

// Whether the 256 bytes at destination share memory with length bytes at source. Only
// then does a conversion need its working buffer; otherwise it writes its result in place
// and zeroes the rest, which leaves the destination exactly the same.
static bool Overlaps(const void* source, int length, const char* destination)
{
    uintptr_t from = (uintptr_t)source, to = (uintptr_t)destination;
    return from < to + WORK_BUFFER && to < from + (uintptr_t)(length > 0 ? length : 0);
}

int SetByteArrayHexCharToHexArrayOfBytes(const char* text, int iArrSourceSizeIn,
                                         char* destination)
{
    if (text == NULL || text[0] == 0) return 0;
    char work[WORK_BUFFER];
    int pairs = CountPairs(iArrSourceSizeIn);
    bool shared = Overlaps(text, 2 * pairs, destination);
    uint8_t* out = (uint8_t*)(shared ? work : destination);
    DecodePairs((const uint8_t*)text, pairs, false, out);
    memset(out + pairs, 0, (size_t)(WORK_BUFFER - pairs));
    if (shared) memcpy(destination, work, sizeof work);
    return pairs;
}

int DecodeHexWrite(const char* text, int maxLength, uint8_t* bytes)
{
    if (text == NULL || text[0] == 0) return 0;
    if (sd_logLevel >= SD_LEVEL_INFO) {
        // The trace shows the text's length, so it is found first.
        const void* end = memchr(text, 0, (size_t)maxLength);
        int length = end ? (int)((const char*)end - text) : maxLength;
        return DecodePairs((const uint8_t*)text, CountPairs(length), false, bytes);
    }
    // Below level 3 nothing is traced: the decoder stops at the zero byte itself, which
    // leaves the same length / 2 pairs.
    int pairs = maxLength / 2 > MAX_DECODED ? MAX_DECODED : maxLength / 2;
    return DecodePairs((const uint8_t*)text, pairs, true, bytes);
}

int SetByteArrayCharToHexString(const uint8_t* bytes, int count, char* destination)
{
    // Only a missing source writes nothing: a chunk that starts with a zero byte is
    // still data (hex mode exists for binary lines).
    if (bytes == NULL) return 0;
    char work[WORK_BUFFER];
    if (count > MAX_ENCODED) count = MAX_ENCODED;
    if (count < 0) count = 0;
    bool shared = Overlaps(bytes, count, destination);
    char* out = shared ? work : destination;
    for (int i = 0; i < count; ++i) memcpy(out + 2 * i, hexTables.upperPair[bytes[i]], 2);
    memset(out + 2 * count, 0, (size_t)(WORK_BUFFER - 2 * count));
    if (shared) memcpy(destination, work, sizeof work);
    return 1;
}
