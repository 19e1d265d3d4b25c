// The run's counters gathered from its networks and the broker side, for the stats topics
// and the SIGUSR1 block.
#ifndef PLUGIN_HOST_STATS_REPORT_H
#define PLUGIN_HOST_STATS_REPORT_H

#include <memory>
#include <vector>

#include "Mqtt.h"
#include "NetworkStream.h"
#include "Stats.h"

RunStats GatherStats(const std::vector<std::unique_ptr<NetworkStream>>& nets, const MqttLink& mqtt,
                     int64_t uptimeMs);
// P/NAME/stats of each network, then P/stats; nothing while the broker is away.
void PublishStats(MqttLink* mqtt, const RunStats& run);

#endif  // PLUGIN_HOST_STATS_REPORT_H
