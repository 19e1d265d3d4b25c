// A reload is planned whole before anything is applied, so that a refusal changes nothing
// and one network's reload and a file of sections go the same way.
#include "ReloadPlan.h"

#include <cstring>

namespace {

// Points are compared by position, so the same points listed in another order count as different.
bool SamePoints(const NetworkSettings& a, const NetworkSettings& b)
{
    if (a.points.size() != b.points.size() || a.writePoint != b.writePoint) return false;
    for (size_t i = 0; i < a.points.size(); ++i) {
        const PointSpec& p = a.points[i];
        const PointSpec& q = b.points[i];
        if (p.id != q.id || p.kind != q.kind || p.type != q.type || p.address != q.address) {
            return false;
        }
    }
    return true;
}

// A linear search. The pointer leads into the caller's vector and holds only while that vector is
// not changed.
template <typename T>
const T* Find(const std::vector<std::pair<std::string, T>>& networks, const std::string& name)
{
    for (const auto& n : networks) {
        if (n.first == name) return &n.second;
    }
    return nullptr;
}

}  // namespace

bool DriverSettings::operator==(const DriverSettings& o) const
{
    return port == o.port && memcmp(words, o.words, sizeof words) == 0 &&
           memcmp(params, o.params, sizeof params) == 0;
}

// Only what is copied here can make PlanReload choose Update. The last param is the inverse of
// hex: 0 with it, 1 without.
DriverSettings DriverSettingsOf(const NetworkSettings& options)
{
    DriverSettings settings;
    settings.port = options.port;
    options.line.ToWords(settings.words);
    settings.params[0] = options.packetMode;
    settings.params[1] = options.idleTimeout;
    settings.params[2] = options.interval;
    settings.params[3] = options.hex ? 0 : 1;
    return settings;
}

ReloadPlan PlanReload(const Options& running,
                      const std::vector<std::pair<std::string, NetworkSettings>>& networks,
                      const Options& fresh)
{
    ReloadPlan plan;
    plan.sections = !running.networks.empty();
    // Refused when raw output is switched on or off, and also when it stays on but the fresh
    // settings drop hex.
    if (fresh.rawOut != running.rawOut || (running.rawOut && !fresh.hex)) {
        plan.refusal = "reload: --raw-out needs --hex; the settings stay as they were";
        return plan;
    }
    if (running.networks.empty() != fresh.networks.empty()) {
        plan.refusal = "reload: [network NAME] sections cannot come or go while running; the "
                       "settings stay as they were";
        return plan;
    }
    // A run without sections becomes a list of one under the fixed name, so the loops below serve
    // both forms.
    std::vector<std::pair<std::string, NetworkSettings>> wanted;
    if (plan.sections) {
        for (const NetworkSection& section : fresh.networks) {
            wanted.push_back({section.name, section.options});
        }
    } else {
        wanted.push_back({kSingleNetworkName, fresh});
    }
    // Every network is checked before the first entry goes into the plan, so a refusal leaves
    // plan.networks empty. A network that is not running yet may have either hex setting.
    for (const auto& w : wanted) {
        const NetworkSettings* now = Find(networks, w.first);
        if (now != nullptr && now->hex != w.second.hex) {
            // Queued input was checked, or not, for the mode it came in.
            plan.refusal = std::string("reload: ") +
                           (plan.sections ? "network " + w.first + ": " : std::string()) +
                           "--hex cannot change while running; the settings stay as they were";
            return plan;
        }
    }
    plan.run = fresh;
    KeepUnreloaded(running, &plan.run);
    // With a and b running and b and c wanted, the plan reads: remove a, keep or update b, add c.
    // A removed network carries its running settings.
    for (const auto& n : networks) {
        if (Find(wanted, n.first) != nullptr) continue;
        NetworkPlan removed;
        removed.action = ReloadAction::Remove;
        removed.name = n.first;
        removed.settings = n.second;
        plan.networks.push_back(removed);
    }
    for (const auto& w : wanted) {
        NetworkPlan p;
        p.name = w.first;
        p.settings = w.second;
        const NetworkSettings* now = Find(networks, w.first);
        if (now == nullptr) {
            p.action = ReloadAction::Add;
        } else {
            // Compared with w.second, the settings as parsed, because p.settings is about to take
            // over the running values that a reload keeps.
            p.pointsKept = !SamePoints(*now, w.second);
            KeepUnreloaded(*now, &p.settings);
            // Decided after the kept values are back in place, so a difference in one of them
            // causes no update. A change of eol, noDrain, minTick or split alone gives Keep;
            // ApplyReload sets those for Keep and Update alike.
            p.action = DriverSettingsOf(p.settings) == DriverSettingsOf(*now)
                           ? ReloadAction::Keep
                           : ReloadAction::Update;
        }
        plan.networks.push_back(p);
    }
    return plan;
}
