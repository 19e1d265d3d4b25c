/*
 * Builds each JSON line by joining strings, with no document tree. JsonRecord tests the bytes with
 * IsUtf8Text and then writes them either as an escaped string or as hex digits. It shares JsonTime
 * and JsonString with JsonStatus, so both kinds of line start alike. The one thing kept between
 * calls is the last formatted second, held per thread.
 */
#include "Json.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "Text.h"

namespace {

const char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t code)
{
    out += "\\u00";
    out += kHex[(code >> 4) & 15];
    out += kHex[code & 15];
}

}  // namespace

bool IsUtf8Text(const uint8_t* bytes, size_t count)
{
    size_t i = 0;
    while (i < count) {
        size_t length = Utf8SequenceLength(bytes + i, count - i);
        // This must come before the addition: a length of 0 would leave i where it is and the loop
        // would never end. Zero bytes of input count as text.
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string JsonString(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t b = (uint8_t)text[i];
        switch (b) {
        // Here continue goes on with the for loop, so an escaped character skips the tests below
        // and is not added a second time.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        if (b < 0x20 || b == 0x7F) {
            AppendUnicodeEscape(out, b);
        } else if (b == 0xC2 && i + 1 < text.size() && (uint8_t)text[i + 1] <= 0x9F) {
            // U+0080 to U+009F: valid JSON as they are, but some terminals obey them.
            AppendUnicodeEscape(out, (uint8_t)text[i + 1]);
            ++i;
        } else {
            out += (char)b;
        }
    }
    out += '"';
    return out;
}

std::string JsonTime(int64_t unixMs)
{
    int64_t seconds = unixMs / 1000;
    int64_t millis = unixMs % 1000;
    // Division rounds toward zero, so times before 1970 borrow a second: -1 ms gives 0 s and -1
    // ms, then -1 s and 999 ms, which is 23:59:59.999 on the day before the epoch.
    if (millis < 0) millis += 1000, seconds -= 1;
    // Records come many a second: the date and time of day are formatted once a second.
    thread_local int64_t cachedSecond = INT64_MIN;
    // Holds the text up to and including the dot before the milliseconds. Being per thread, it
    // needs no lock.
    thread_local char cached[64];
    if (seconds != cachedSecond) {
        time_t t = (time_t)seconds;
        struct tm utc;
        gmtime_r(&t, &utc);
        snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        cachedSecond = seconds;
    }
    std::string text = cached;
    text += (char)('0' + millis / 100);
    text += (char)('0' + millis / 10 % 10);
    text += (char)('0' + millis % 10);
    text += 'Z';
    return text;
}

std::string JsonRecord(int64_t unixMs, const std::string& network, int32_t point,
                       const uint8_t* bytes, size_t count, bool hex)
{
    std::string out = "{\"time\":\"" + JsonTime(unixMs) + "\",\"network\":" + JsonString(network) +
                      ",\"point\":" + std::to_string(point);
    if (!hex && IsUtf8Text(bytes, count)) {
        out += ",\"value\":" + JsonString(std::string((const char*)bytes, count));
    } else {
        out += ",\"hex\":\"";
        for (size_t i = 0; i < count; ++i) {
            out += kHex[bytes[i] >> 4];
            out += kHex[bytes[i] & 15];
        }
        out += '"';
    }
    out += "}";
    return out;
}

std::string JsonStatus(int64_t unixMs, const std::string& network, bool online)
{
    return "{\"time\":\"" + JsonTime(unixMs) + "\",\"network\":" + JsonString(network) +
           ",\"status\":\"" + (online ? "online" : "offline") + "\"}";
}
