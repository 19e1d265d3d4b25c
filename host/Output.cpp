/*
 * Turns records and messages into stdout bytes in one of four forms. FormatRecord builds a fresh
 * string from a record's text, while AppendRecord and AppendMessage add to a string the caller
 * keeps. AppendRecord escapes non-empty text itself for the two plain forms and hands the rest to
 * AppendMessage, which works from the bytes.
 */
#include "Output.h"

#include <ctime>
#include <vector>

#include "Json.h"
#include "Text.h"

std::string RecordBytes(const std::string& text, bool hex)
{
    if (!hex) return text;
    std::vector<uint8_t> bytes = DecodeHex(text);
    return std::string(bytes.begin(), bytes.end());
}

std::string FormatRecord(OutputForm form, const std::string& network, int32_t point,
                         const std::string& text, bool hex, bool showEmpty, int64_t unixMs)
{
    // Raw goes first, so showEmpty has no say in it and no newline is added.
    if (form == OutputForm::Raw) return RecordBytes(text, hex);
    if (text.empty() && !showEmpty) return std::string();
    switch (form) {
    case OutputForm::Text: return std::to_string(point) + " " + Escape(text) + "\n";
    case OutputForm::NamedText:
        return network + "/" + std::to_string(point) + " " + Escape(text) + "\n";
    case OutputForm::Json: {
        std::string bytes = RecordBytes(text, hex);
        return JsonRecord(unixMs, network, point, (const uint8_t*)bytes.data(), bytes.size(), hex) +
               "\n";
    }
    case OutputForm::Raw: break;
    }
    return std::string();
}

void AppendMessage(std::string* out, OutputForm form, const std::string& label,
                   const std::string& network, int32_t point, std::string_view bytes, bool hex,
                   bool showEmpty, int64_t unixMs)
{
    static const char kDigits[] = "0123456789ABCDEF";
    if (form == OutputForm::Raw) {
        out->append(bytes.data(), bytes.size());
        return;
    }
    if (bytes.empty() && !showEmpty) return;
    const uint8_t* data = (const uint8_t*)bytes.data();
    if (form == OutputForm::Json) {
        *out += JsonRecord(unixMs, network, point, data, bytes.size(), hex);
        *out += '\n';
        return;
    }
    *out += label;
    *out += ' ';
    if (hex) {
        size_t at = out->size();
        // Two digits per byte, high half first: 0x1F becomes "1F". The pointer is taken after the
        // resize, which may move the string's storage.
        out->resize(at + 2 * bytes.size());
        char* to = &(*out)[at];
        for (size_t i = 0; i < bytes.size(); ++i) {
            to[2 * i] = kDigits[data[i] >> 4];
            to[2 * i + 1] = kDigits[data[i] & 15];
        }
    } else {
        AppendEscaped(out, data, bytes.size());
    }
    *out += '\n';
}

void AppendRecord(std::string* out, OutputForm form, const std::string& label,
                  const std::string& network, int32_t point, std::string_view text,
                  std::string_view bytes, bool hex, bool showEmpty, int64_t unixMs)
{
    // JSON and raw need the bytes, not the text. In hex mode the text is already hex digits, so
    // the path below only escapes it and must not encode it again.
    if (form == OutputForm::Json || form == OutputForm::Raw || text.empty()) {
        if (!text.empty() || showEmpty || form == OutputForm::Raw) {
            AppendMessage(out, form, label, network, point, bytes, hex, showEmpty, unixMs);
        }
        return;
    }
    *out += label;
    *out += ' ';
    AppendEscaped(out, (const uint8_t*)text.data(), text.size());
    *out += '\n';
}

int64_t WallClockMs()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    // The division drops the part of a millisecond: 1 s and 999999999 ns give 1999. This clock can
    // be set back, so the values need not rise.
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
