/*
 * Turns the counters of a run into two forms, JSON objects and a plain text block. The public
 * functions only read the structs they are given and build a new string, so they hold no state and
 * can be called in any order. The JSON ones are assembled from small helpers that each return a
 * piece without a comma around it; the callers place the commas and the outer braces.
 */
#include "Stats.h"

#include "Json.h"

namespace {

// Adds field by field, so a counter added to LossCounts is missing from the run's sum until it has
// a line here; LossJson and LossText list the fields by hand too.
void Add(LossCounts* sum, const LossCounts& more)
{
    sum->toLine += more.toLine;
    sum->fromLine += more.fromLine;
    sum->setsRefused += more.setsRefused;
    sum->setZeros += more.setZeros;
    sum->inputRefused += more.inputRefused;
    sum->recordsDropped += more.recordsDropped;
}

// The name goes in unescaped, so it must need no JSON escaping; the callers here pass literals.
std::string Field(const char* name, uint64_t value)
{
    return std::string("\"") + name + "\":" + std::to_string(value);
}

std::string Flag(const char* name, bool value)
{
    return std::string("\"") + name + "\":" + (value ? "true" : "false");
}

// Returns a member, key included, not a whole object: it is valid only inside the caller's braces.
std::string LossJson(const LossCounts& lost)
{
    return "\"lost\":{" + Field("to_line", lost.toLine) + "," + Field("from_line", lost.fromLine) +
           "," + Field("sets_refused", lost.setsRefused) + "," + Field("set_zeros", lost.setZeros) +
           "," + Field("input_refused", lost.inputRefused) + "," +
           Field("records_dropped", lost.recordsDropped) + "}";
}

std::string LossText(const LossCounts& lost)
{
    return "lost " + std::to_string(lost.toLine) + " to the line, " +
           std::to_string(lost.fromLine) + " from it, " + std::to_string(lost.setsRefused) +
           " sets refused, " + std::to_string(lost.setZeros) + " set zeros, " +
           std::to_string(lost.inputRefused) + " input lines refused, " +
           std::to_string(lost.recordsDropped) + " records dropped";
}

// Whole seconds, rounded down: 1999 ms gives 1. Zero and negative times give 0, as a negative one
// would turn into a huge number in the unsigned cast.
uint64_t Seconds(int64_t ms)
{
    return ms > 0 ? (uint64_t)ms / 1000 : 0;
}

}  // namespace

std::string NetworkStatsJson(const NetworkStats& n, int64_t uptimeMs)
{
    return "{\"network\":" + JsonString(n.name) + "," + Flag("online", n.online) + "," +
           Field("uptime_s", Seconds(uptimeMs)) + "," + Field("bytes_to_line", n.bytesToLine) +
           "," + Field("bytes_from_line", n.bytesFromLine) + "," + Field("records", n.records) +
           "," + Field("reopens", n.reopens) + "," + Field("records_waiting", n.recordsWaiting) +
           "," + LossJson(n.lost) + "}";
}

std::string RunStatsJson(const RunStats& run)
{
    // Used only as an accumulator for the summed counts. Its name, online and recordsWaiting stay
    // at their defaults: the online networks are counted apart, and the waiting records come from
    // run, which already holds the figure for the whole queue.
    NetworkStats sum;
    uint64_t online = 0;
    for (const NetworkStats& n : run.networks) {
        online += n.online ? 1 : 0;
        sum.bytesToLine += n.bytesToLine;
        sum.bytesFromLine += n.bytesFromLine;
        sum.records += n.records;
        sum.reopens += n.reopens;
        Add(&sum.lost, n.lost);
    }
    return "{" + Field("uptime_s", Seconds(run.uptimeMs)) + "," +
           Field("networks", run.networks.size()) + "," + Field("online", online) + "," +
           Field("bytes_to_line", sum.bytesToLine) + "," +
           Field("bytes_from_line", sum.bytesFromLine) + "," + Field("records", sum.records) + "," +
           Field("reopens", sum.reopens) + "," + Field("records_waiting", run.recordsWaiting) +
           "," + Flag("broker_connected", run.brokerConnected) + "," +
           Field("broker_reconnects", run.brokerReconnects) + "," + LossJson(sum.lost) + "}";
}

std::string StatsText(const RunStats& run)
{
    uint64_t online = 0;
    for (const NetworkStats& n : run.networks) online += n.online ? 1 : 0;
    std::string text = "plugin-host: up " + std::to_string(Seconds(run.uptimeMs)) + " s, " +
                       std::to_string(online) + " of " + std::to_string(run.networks.size()) +
                       " networks online";
    // Without a broker the whole clause is left out, whereas RunStatsJson writes the broker fields
    // in either case.
    if (run.brokerUsed) {
        text += std::string(", broker ") + (run.brokerConnected ? "connected" : "not connected") +
                ", " + std::to_string(run.brokerReconnects) + " reconnects, " +
                std::to_string(run.recordsWaiting) + " records waiting";
    }
    text += "\n";
    for (const NetworkStats& n : run.networks) {
        text += "  " + n.name + (n.online ? " online: " : " offline: ") +
                std::to_string(n.bytesToLine) + " bytes to the line, " +
                std::to_string(n.bytesFromLine) + " from it, " + std::to_string(n.records) +
                " records, " + std::to_string(n.reopens) + " reopens; " + LossText(n.lost) + "\n";
    }
    return text;
}
