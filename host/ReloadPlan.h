// What a reload does, decided from the running settings and the fresh ones alone: which
// networks are kept, updated (command 11), added (10) or removed (12), and the run's
// settings after. Nothing here touches a port or the driver.
#ifndef PLUGIN_HOST_RELOAD_PLAN_H
#define PLUGIN_HOST_RELOAD_PLAN_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Options.h"

// What command 10 or 11 tells the driver of a network, besides its handle: a network
// whose DriverSettings are the same needs no update.
struct DriverSettings {
    std::string port;  // the device path, "" the embedded pair
    uint32_t words[kLineSettingsWords] = {};
    int32_t params[4] = {};  // packet mode, idle time-out, interval, string format

    bool operator==(const DriverSettings& other) const;
    bool operator!=(const DriverSettings& other) const { return !(*this == other); }
};
DriverSettings DriverSettingsOf(const NetworkSettings& settings);

enum class ReloadAction { Keep, Update, Add, Remove };

struct NetworkPlan {
    ReloadAction action = ReloadAction::Keep;
    std::string name;
    NetworkSettings settings;  // what it runs with after: the fresh ones, with the kept ones
    bool pointsKept = false;   // the file names other points or write point: kept, and said
};

struct ReloadPlan {
    std::string refusal;  // not empty: nothing changes, and this note says why
    bool sections = false;
    Options run;                        // the run's settings after
    std::vector<NetworkPlan> networks;  // the removed first, then in the file's order
};

// running: the run's settings and each running network's; fresh: as parsed now.
ReloadPlan PlanReload(const Options& running,
                      const std::vector<std::pair<std::string, NetworkSettings>>& networks,
                      const Options& fresh);

#endif  // PLUGIN_HOST_RELOAD_PLAN_H
