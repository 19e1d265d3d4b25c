/*
 * Keeps one entry per point in a vector, searched in order, and runs the splitter calls over all
 * of them.
 */
#include "PointMessages.h"

#include <algorithm>

void NetworkMessages::SetSettings(const SplitSettings& settings)
{
    // Kept as well for points that Of adds later.
    settings_ = settings;
    for (PointMessages& p : points_) p.splitter = LineSplitter(settings_);
}

PointMessages& NetworkMessages::Of(int32_t point, const std::string& network,
                                   const std::string& prefix)
{
    for (PointMessages& p : points_) {
        if (p.point == point) return p;
    }
    PointMessages p;
    p.point = point;
    p.label = std::to_string(point);
    p.namedLabel = network + "/" + p.label;
    p.topic = prefix + "/" + p.namedLabel;
    p.splitter = LineSplitter(settings_);
    // Growing the vector may move its entries, so a reference from an earlier Of call must not be
    // used after a call that adds a point.
    points_.push_back(std::move(p));
    return points_.back();
}

void NetworkMessages::ExpireAll(int64_t now)
{
    for (PointMessages& p : points_) p.splitter.Expire(now);
}

void NetworkMessages::FlushAll()
{
    for (PointMessages& p : points_) p.splitter.Flush();
}

int64_t NetworkMessages::Deadline() const
{
    // INT64_MAX is also the result when there are no points.
    int64_t at = INT64_MAX;
    for (const PointMessages& p : points_) at = std::min(at, p.splitter.Deadline());
    return at;
}
