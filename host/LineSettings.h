// The line settings of one port: baud, data bits, parity, stop bits, flow and framing,
// and the only place that knows how they are written as the eight PortSettings words.
//
// The words mean, in plugin-host's mapping: 0 baud, 1 data bits (5-8), 2 parity (0 none,
// 1 odd, 2 even), 3 stop bits (1, 2), 4 flow control (0 none, 1 RTS/CTS, 2 XON/XOFF),
// 5 and 6 unused (0), 7 framing (1 none, 2 STX/ETX).
#ifndef PLUGIN_HOST_LINE_SETTINGS_H
#define PLUGIN_HOST_LINE_SETTINGS_H

#include <cstdint>
#include <string>

enum class Parity : int32_t { None = 0, Odd = 1, Even = 2 };
enum class Flow : int32_t { None = 0, RtsCts = 1, XonXoff = 2 };
enum { kFramingNone = 1, kFramingStxEtx = 2, kLineSettingsWords = 8 };

// Settings decoded from words keep what the words say, in range or not: Supported says
// whether a termios line can have them.
struct LineSettings {
    uint32_t baud = 9600;
    int32_t dataBits = 8;
    Parity parity = Parity::None;
    int32_t stopBits = 1;
    Flow flow = Flow::None;
    int32_t framing = kFramingNone;

    void ToWords(uint32_t words[kLineSettingsWords]) const;
    static LineSettings FromWords(const uint32_t words[kLineSettingsWords]);
    // "9600 8N1, flow none" for messages; a value out of range shows as '?'.
    std::string Describe() const;
    // Whether a termios line can be set so; if not, *error says why.
    bool Supported(std::string* error) const;
    bool operator==(const LineSettings& other) const;
    bool operator!=(const LineSettings& other) const { return !(*this == other); }
};

bool BaudSupported(uint32_t baud);
// The termios speed code of baud; false for a rate termios does not offer.
bool TermiosSpeed(uint32_t baud, unsigned int* code);

// The names of --parity and --flow: "none", "odd" or "o", ...
bool ParseParity(const std::string& text, Parity* parity);
bool ParseFlow(const std::string& text, Flow* flow);

#endif  // PLUGIN_HOST_LINE_SETTINGS_H
