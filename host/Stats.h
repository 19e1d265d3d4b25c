// The counters of a run while it goes on: one record per network and the broker's, as the
// retained JSON of P/NAME/stats and P/stats, and as the block SIGUSR1 prints to stderr.
#ifndef PLUGIN_HOST_STATS_H
#define PLUGIN_HOST_STATS_H

#include <cstdint>
#include <string>
#include <vector>

// Each way something can be lost, counted where it happens.
struct LossCounts {
    uint64_t toLine = 0;          // bytes the driver took and the line never got
    uint64_t fromLine = 0;        // bytes the device received and that were discarded unread
    uint64_t setsRefused = 0;     // set messages over the set queue's bound
    uint64_t setZeros = 0;        // zero bytes left out of plain-text set messages
    uint64_t inputRefused = 0;    // input lines refused (a bad hex line, too long)
    uint64_t recordsDropped = 0;  // records the broker queue had no room for
};

struct NetworkStats {
    std::string name;
    bool online = false;
    uint64_t bytesToLine = 0;
    uint64_t bytesFromLine = 0;
    uint64_t records = 0;
    uint64_t reopens = 0;         // opens of its port after the first
    uint64_t recordsWaiting = 0;  // in the broker queue
    LossCounts lost;
};

struct RunStats {
    int64_t uptimeMs = 0;
    bool brokerUsed = false;
    bool brokerConnected = false;
    uint64_t brokerReconnects = 0;  // connections after the first
    uint64_t recordsWaiting = 0;    // the broker queue, all networks
    std::vector<NetworkStats> networks;
};

// {"network":NAME,"online":...,"uptime_s":...,"bytes_to_line":...,...,"lost":{...}}.
// The name must be a network name (letters, digits, '_' and '-').
std::string NetworkStatsJson(const NetworkStats& network, int64_t uptimeMs);
// The whole run: the sums of every count, the networks online of total, the broker.
std::string RunStatsJson(const RunStats& run);
// One block of lines for stderr, the run first and then one line per network.
std::string StatsText(const RunStats& run);

#endif  // PLUGIN_HOST_STATS_H
