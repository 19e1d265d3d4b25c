// The text of a --config file as global lines and [network NAME] sections, before any
// option is applied: reading the file (and its checks) is done beneath this, applying the
// options above it.
#ifndef PLUGIN_HOST_CONFIG_TEXT_H
#define PLUGIN_HOST_CONFIG_TEXT_H

#include <string>
#include <vector>

// One "name = value" or "name" line, comments and surrounding blanks removed.
struct ConfigLine {
    int number = 0;  // 1-based line number in the file
    std::string name;
    std::string value;
    bool hasValue = false;  // there was an '='
};

struct ConfigSection {
    std::string name;  // NAME of "[network NAME]"
    int number = 0;    // line of the header
    std::vector<ConfigLine> lines;
};

struct ConfigText {
    std::vector<ConfigLine> global;  // the lines before the first section
    std::vector<ConfigSection> networks;
};

// Letters, digits, '_' and '-', 1 to 64 of them: safe in MQTT topics and JSON alike.
bool IsNetworkName(const std::string& name);

// Splits text into lines ('\n', an optional '\r' before it) and those into global lines
// and sections. A header is "[network NAME]", blanks allowed inside the brackets. On a
// malformed header, a bad or repeated name, or a line with no name, returns false with
// "LINE: reason" in *error.
bool SplitConfigSections(const std::string& text, ConfigText* out, std::string* error);

#endif  // PLUGIN_HOST_CONFIG_TEXT_H
