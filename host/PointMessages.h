// What one network's points received, point by point: a line splitter each, and the
// names their messages go out under (the MQTT topic, the stdout label), built once.
#ifndef PLUGIN_HOST_POINT_MESSAGES_H
#define PLUGIN_HOST_POINT_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "LineSplitter.h"

struct PointMessages {
    int32_t point = 0;
    std::string topic;       // P/NAME/POINT
    std::string label;       // "POINT" on stdout
    std::string namedLabel;  // "NAME/POINT" on stdout
    LineSplitter splitter;
    std::string shown;  // stdout text of this tick's records, shown with their message
};

class NetworkMessages {
public:
    // New settings for every splitter. The splitters must hold nothing (Flush, then take
    // the messages, first).
    void SetSettings(const SplitSettings& settings);
    const SplitSettings& settings() const { return settings_; }
    // The point's entry, made at its first record. O(points).
    PointMessages& Of(int32_t point, const std::string& network, const std::string& prefix);
    std::vector<PointMessages>& points() { return points_; }
    void ExpireAll(int64_t now);
    void FlushAll();
    // The earliest time a partial line is due; INT64_MAX none.
    int64_t Deadline() const;

private:
    SplitSettings settings_;
    std::vector<PointMessages> points_;
};

#endif  // PLUGIN_HOST_POINT_MESSAGES_H
