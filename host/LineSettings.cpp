// Line settings both ways between their values and the PortSettings words.
#include "LineSettings.h"

#include <sstream>
#include <termios.h>
#include <type_traits>

namespace {

// The header passes the code as unsigned int without including termios.h. Were speed_t another
// type, TermiosSpeed could change the value in the copy.
static_assert(std::is_same<speed_t, unsigned int>::value, "speed_t is an unsigned int");

struct Speed {
    uint32_t baud;
    speed_t code;
};

// The B constants are codes that need not equal the rate in number, so a rate must be looked up
// here and cannot be cast. A rate missing from the table is refused by both BaudSupported and
// Supported.
const Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

// Leaves *code untouched when the rate is not found.
bool TermiosSpeed(uint32_t baud, unsigned int* code)
{
    for (const Speed& speed : kSpeeds) {
        if (speed.baud == baud) return *code = speed.code, true;
    }
    return false;
}

bool BaudSupported(uint32_t baud)
{
    unsigned int code;
    return TermiosSpeed(baud, &code);
}

void LineSettings::ToWords(uint32_t words[kLineSettingsWords]) const
{
    words[0] = baud;
    words[1] = (uint32_t)dataBits;
    words[2] = (uint32_t)parity;
    words[3] = (uint32_t)stopBits;
    words[4] = (uint32_t)flow;
    // Written as 0 whatever was read: FromWords skips words 5 and 6, so other values there do not
    // survive a round trip.
    words[5] = 0;
    words[6] = 0;
    words[7] = (uint32_t)framing;
}

// Nothing is checked here. The enums have int32_t as their underlying type, so a parity word of 7
// is kept as 7 for Supported to reject, and a data bits word of 0xFFFFFFFF becomes -1.
LineSettings LineSettings::FromWords(const uint32_t words[kLineSettingsWords])
{
    LineSettings line;
    line.baud = words[0];
    line.dataBits = (int32_t)words[1];
    line.parity = (Parity)(int32_t)words[2];
    line.stopBits = (int32_t)words[3];
    line.flow = (Flow)(int32_t)words[4];
    line.framing = (int32_t)words[7];
    return line;
}

std::string LineSettings::Describe() const
{
    static const char kParity[] = {'N', 'O', 'E'};
    static const char* const kFlow[] = {"none", "rtscts", "xonxoff"};
    int p = (int)parity, f = (int)flow;
    std::ostringstream out;
    // The ranges are tested before the arrays are indexed, since FromWords lets any value through.
    // Framing is not part of the text, so settings that differ only there read the same.
    out << baud << ' ' << dataBits << (p >= 0 && p <= 2 ? kParity[p] : '?') << stopBits << ", flow "
        << (f >= 0 && f <= 2 ? kFlow[f] : "?");
    return out.str();
}

// *error is written only on failure, and the baud rate is tested first, so its message wins when
// several values are wrong. Framing has no influence on the result.
bool LineSettings::Supported(std::string* error) const
{
    if (!BaudSupported(baud)) {
        *error = "unsupported baud rate " + std::to_string(baud);
        return false;
    }
    int p = (int)parity, f = (int)flow;
    if (dataBits < 5 || dataBits > 8 || p < 0 || p > 2 || stopBits < 1 || stopBits > 2 || f < 0 ||
        f > 2) {
        *error = "unsupported line settings";
        return false;
    }
    return true;
}

// Framing counts here, so two settings can be unequal although Describe gives the same text for
// both.
bool LineSettings::operator==(const LineSettings& o) const
{
    return baud == o.baud && dataBits == o.dataBits && parity == o.parity &&
           stopBits == o.stopBits && flow == o.flow && framing == o.framing;
}

// The match is exact and case-sensitive: "N" or an empty text returns false and leaves *parity as
// it was.
bool ParseParity(const std::string& text, Parity* parity)
{
    if (text == "none" || text == "n") return *parity = Parity::None, true;
    if (text == "odd" || text == "o") return *parity = Parity::Odd, true;
    if (text == "even" || text == "e") return *parity = Parity::Even, true;
    return false;
}

// Takes full names only, with no one-letter forms as in ParseParity. *flow is unchanged on false.
bool ParseFlow(const std::string& text, Flow* flow)
{
    if (text == "none") return *flow = Flow::None, true;
    if (text == "rtscts") return *flow = Flow::RtsCts, true;
    if (text == "xonxoff") return *flow = Flow::XonXoff, true;
    return false;
}
