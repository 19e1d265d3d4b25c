/*
 * Turns config text into option lines in a single pass, each stored under the last header seen or
 * as global before any header. Every line loses its comment and outer blanks first, so the later
 * tests see only its content. The first fault ends the pass, and its message starts with the line
 * number. Option names and values are not judged here, apart from an empty name.
 */
#include "ConfigText.h"

#include <set>

namespace {

// '\r' counts as a blank, which is how "\r\n" line ends disappear. Text of blanks alone gives "".
std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "[network NAME]" with the brackets already checked: the NAME, or "" when malformed.
std::string SectionName(const std::string& header)
{
    // The caller has seen '[' first and ']' last, so there are at least two characters. "[ network
    // home ]" becomes "network  home" here, and "home" at the end.
    std::string inside = Trim(header.substr(1, header.size() - 2));
    const std::string keyword = "network";
    if (inside.compare(0, keyword.size(), keyword) != 0) return std::string();
    std::string rest = inside.substr(keyword.size());
    // A blank must follow the keyword: "[networkhome]" and "[network]" are both malformed.
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return std::string();
    return Trim(rest);
}

}  // namespace

bool IsNetworkName(const std::string& name)
{
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        // Plain ASCII ranges, so the answer does not depend on the locale.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool SplitConfigSections(const std::string& text, ConfigText* out, std::string* error)
{
    // Filled locally, so *out keeps its old content on failure.
    ConfigText result;
    std::set<std::string> names;
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // For a last line without '\n' this lands past size(), which ends the loop.
        start = end + 1;
        ++number;
        size_t hash = line.find('#');
        // A '#' starts a comment anywhere in the line, even inside a value: "a = b#c" gives the
        // value "b".
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        std::string where = std::to_string(number) + ": ";
        if (line[0] == '[') {
            if (line.back() != ']') {
                *error = where + "'" + line + "' is not a [network NAME] header";
                return false;
            }
            std::string name = SectionName(line);
            if (name.empty()) {
                *error = where + "'" + line + "' is not a [network NAME] header";
                return false;
            }
            if (!IsNetworkName(name)) {
                *error = where + "network name '" + name +
                         "' is not 1 to 64 letters, digits, '_' or '-'";
                return false;
            }
            if (!names.insert(name).second) {
                *error = where + "network '" + name + "' is given twice";
                return false;
            }
            ConfigSection section;
            section.name = name;
            section.number = number;
            result.networks.push_back(section);
            continue;
        }
        ConfigLine entry;
        entry.number = number;
        size_t equals = line.find('=');
        // Without '=' equals is npos, and substr takes the whole line as the name. Only the first
        // '=' splits: "a = b = c" has the value "b = c", while "a =" has an empty value with
        // hasValue set.
        entry.name = Trim(line.substr(0, equals));
        entry.hasValue = equals != std::string::npos;
        if (entry.hasValue) entry.value = Trim(line.substr(equals + 1));
        if (entry.name.empty()) {
            *error = where + "'" + line + "' names no option";
            return false;
        }
        if (result.networks.empty()) result.global.push_back(entry);
        else result.networks.back().lines.push_back(entry);
    }
    *out = result;
    return true;
}
