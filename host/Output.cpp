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

int64_t WallClockMs()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
