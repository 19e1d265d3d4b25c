// Hex text conversions between the host's string values and the bytes on the line.
#include "SerialLib.h"

#include <ctype.h>
#include <string.h>

#include "SerialTrace.h"

static const char traceSource[] = SD_LIB_SOURCE;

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

// Lookup tables for both directions, built at compile time: a hex digit reads as its
// value (high: shifted to the first digit's place), anything else as NOT_HEX; upperPair
// holds "%02X" of each byte.
static const uint32_t NOT_HEX = 0x80000000u;
struct HexTables {
    uint32_t high[256];
    uint32_t low[256];
    char upperPair[256][2];
    constexpr HexTables() : high(), low(), upperPair()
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
            upperPair[c][0] = digits[c >> 4];
            upperPair[c][1] = digits[c & 15];
        }
    }
};
static constexpr HexTables hexTables;

// The low 8 bits of what the standard base-16 conversion reads from a pair that is not
// two hex digits: white space, a sign, then hex digits up to the first non-digit. White
// space is tested as the conversion tests it, in the current locale.
static uint8_t ReadOtherPair(uint8_t first, uint8_t second)
{
    uint32_t high = hexTables.low[first];
    uint32_t low = hexTables.low[second];
    if (high < 16) return (uint8_t)high;  // the second character ends the number
    if (low >= 16) return 0;
    if (first == '-') return (uint8_t)(0u - low);
    if (first == '+' || isspace(first)) return (uint8_t)low;
    return 0;
}

// The byte that a pair of characters stands for, NOT_HEX set when the pair is not two hex
// digits.
static inline uint32_t ReadDigitPair(const uint8_t* pair)
{
    return hexTables.high[pair[0]] | hexTables.low[pair[1]];
}

// Decodes pairs pairs of characters into bytes at out, which must not overlap them. Every
// pair is read as two digits first; only when some pair was not are those pairs read again
// as the conversion reads them. A control value or a character through "%c" alike, the
// byte stored is always the number's low 8 bits.
static void DecodePairs(const uint8_t* chars, int pairs, uint8_t* out)
{
    uint32_t seen = 0;
#pragma GCC unroll 8  // a write decodes up to 64 pairs: the loop's own work would be a third
    for (int i = 0; i < pairs; ++i) {
        uint32_t both = ReadDigitPair(chars + 2 * i);
        seen |= both;
        out[i] = (uint8_t)both;
    }
    if ((seen & NOT_HEX) == 0) return;
    for (int i = 0; i < pairs; ++i) {
        const uint8_t* pair = chars + 2 * i;
        if (ReadDigitPair(pair) & NOT_HEX) out[i] = ReadOtherPair(pair[0], pair[1]);
    }
}

// The pairs that length characters of text hold, at most MAX_DECODED; the conversion's
// one trace.
static int CountPairs(int length)
{
    Trace(SD_LEVEL_INFO, "Hex Char Conv iArrSourceSizeIn Len %d", length);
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

int SetByteArrayHexCharToHexArrayOfBytes(const char* text, int iArrSourceSizeIn, char* destination)
{
    if (text == NULL || text[0] == 0) return 0;
    char work[WORK_BUFFER];
    int pairs = CountPairs(iArrSourceSizeIn);
    bool shared = Overlaps(text, 2 * pairs, destination);
    uint8_t* out = (uint8_t*)(shared ? work : destination);
    DecodePairs((const uint8_t*)text, pairs, out);
    memset(out + pairs, 0, (size_t)(WORK_BUFFER - pairs));
    if (shared) memcpy(destination, work, sizeof work);
    return pairs;
}

int DecodeHexWrite(const char* text, int maxLength, uint8_t* bytes)
{
    if (text == NULL || text[0] == 0) return 0;
    const void* end = memchr(text, 0, (size_t)maxLength);
    int pairs = CountPairs(end ? (int)((const char*)end - text) : maxLength);
    DecodePairs((const uint8_t*)text, pairs, bytes);
    return pairs;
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
