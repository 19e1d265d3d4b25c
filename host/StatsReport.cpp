/*
 * Collects the counters of the networks and the MQTT link into one RunStats, and publishes such a
 * snapshot as JSON.
 */
#include "StatsReport.h"

RunStats GatherStats(const std::vector<std::unique_ptr<NetworkStream>>& nets, const MqttLink& mqtt,
                     int64_t uptimeMs)
{
    RunStats run;
    run.uptimeMs = uptimeMs;
    run.brokerUsed = mqtt.started();
    run.brokerConnected = mqtt.connected();
    // The first connection is no reconnect: 3 connects give 2. The test keeps 0 connects from
    // going below zero.
    run.brokerReconnects = mqtt.connects() > 1 ? mqtt.connects() - 1 : 0;
    run.recordsWaiting = mqtt.started() ? mqtt.waiting() : 0;
    for (const auto& n : nets) {
        NetworkStats stats = n->Stats();
        if (mqtt.started()) stats.lost.recordsDropped = mqtt.dropped(stats.name);
        run.networks.push_back(stats);
    }
    return run;
}

void PublishStats(MqttLink* mqtt, const RunStats& run)
{
    if (!mqtt->started() || !mqtt->connected()) return;
    for (const NetworkStats& n : run.networks) {
        mqtt->PublishStats(n.name, NetworkStatsJson(n, run.uptimeMs));
    }
    mqtt->PublishStats("", RunStatsJson(run));
}
