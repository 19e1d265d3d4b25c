/*
 * Turns the comma-separated broker text of --mqtt into a list of hosts and ports, in the order
 * given. The text is cut at each comma, and every piece is trimmed, split into host and port, and
 * compared with the brokers before it. The first fault ends the parse with a message naming the
 * option. Hosts are checked for form only; no name is looked up here.
 */
#include "MqttBrokers.h"

#include "Options.h"

namespace {

const char kBlanks[] = " \t";

std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A port in plain decimal, 1 to 65535: no sign, no blank.
bool ParsePort(const std::string& text, int* port)
{
    // Five digits at most keep value within 99999, so the sum can't overflow; "00080" passes as
    // 80, "000080" does not.
    if (text.empty() || text.size() > 5) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = (int)value;
    return true;
}

bool ParseBroker(const std::string& entry, MqttBroker* broker, std::string* reason)
{
    std::string host = entry, port;
    if (!entry.empty() && entry[0] == '[') {
        size_t close = entry.find(']');
        // The comma operator sets the reason and then yields false as the result.
        if (close == std::string::npos) return *reason = "no ']' after the address", false;
        host = entry.substr(1, close - 1);
        std::string rest = entry.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return *reason = "only ':PORT' may follow ']'", false;
        if (!rest.empty()) port = rest.substr(1);
        // "[::1]" leaves port empty and gets the default below, while "[::1]:" is refused; only
        // rest tells the two apart.
        if (port.empty() && !rest.empty()) return *reason = "no port after ':'", false;
        if (host.find(':') == std::string::npos)
            return *reason = "brackets hold an IPv6 address", false;
    } else {
        // One colon splits host from port; a second can only mean an unbracketed IPv6 address,
        // where the port would be ambiguous.
        size_t colon = entry.find(':');
        if (colon != std::string::npos && entry.find(':', colon + 1) != std::string::npos) {
            return *reason = "an IPv6 address goes in brackets: [ADDRESS]:PORT", false;
        }
        if (colon != std::string::npos) {
            host = entry.substr(0, colon);
            port = entry.substr(colon + 1);
            if (port.empty()) return *reason = "no port after ':'", false;
        }
    }
    if (host.empty()) return *reason = "no host", false;
    // Trim took only the outer blanks, so "host :1883" is caught here by the blank left in the
    // host.
    if (host.find_first_of(" \t[]/,") != std::string::npos)
        return *reason = "a host has no blank, '[', ']', '/' or ','", false;
    int number = 1883;
    if (!port.empty() && !ParsePort(port, &number))
        return *reason = "the port is a number from 1 to 65535", false;
    broker->host = host;
    broker->port = number;
    return true;
}

}  // namespace

bool ParseBrokerList(const std::string& text, std::vector<MqttBroker>* brokers, std::string* error)
{
    // Copied to *brokers only at the end, so a failure leaves the caller's list untouched.
    std::vector<MqttBroker> parsed;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // For the last entry comma is npos, and substr cuts the huge length to the end of the
        // text. After a trailing comma start equals the size, which gives an empty entry and so an
        // error.
        std::string entry = Trim(text.substr(start, comma - start));
        MqttBroker broker;
        std::string reason;
        if (entry.empty()) {
            *error = Trim(text).empty() ? "--mqtt: no broker given"
                                        : "--mqtt: an empty entry in '" + text + "'";
            return false;
        }
        if (!ParseBroker(entry, &broker, &reason)) {
            *error = "--mqtt: '" + entry + "' is not HOST[:PORT] or [ADDRESS][:PORT]: " + reason;
            return false;
        }
        // The default port is already filled in, so "a,a:1883" counts as a duplicate.
        for (const MqttBroker& seen : parsed) {
            if (seen.host == broker.host && seen.port == broker.port) {
                *error = "--mqtt: " + DescribeBroker(broker.host, broker.port) + " is given twice";
                return false;
            }
        }
        parsed.push_back(broker);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *brokers = parsed;
    return true;
}
