// What one network's points received, on its way out: each report's records shown on
// stdout and published, a line point's records cut into messages (one per point and
// tick with split none, else where the device ends its lines), stdout showing the records
// with split none and the messages otherwise. With a broker, what stdout shows of a
// message goes with it, to be shown once the broker or the disk queue keeps it.
#ifndef PLUGIN_HOST_NETWORK_RECORDS_H
#define PLUGIN_HOST_NETWORK_RECORDS_H

#include <cstdint>
#include <string>

#include "Options.h"
#include "PointMessages.h"
#include "StreamShared.h"

class NetworkRecords {
public:
    // settings are the network's own, read as they change (its points never do).
    NetworkRecords(const std::string& network, const NetworkSettings& settings,
                   StreamShared& shared);
    NetworkRecords(const NetworkRecords&) = delete;
    NetworkRecords& operator=(const NetworkRecords&) = delete;

    // The split settings, once what the old ones held has gone.
    void Configure(const SplitSettings& split);
    // One value report of count PointValue records, in the driver's order. Returns the
    // bytes the line points received. Costs O(the report's bytes).
    uint64_t Report(const uint8_t* records, int32_t count);
    // At the end of a tick: with split none what the tick received is one message per
    // point; otherwise a partial line that has waited split-timeout goes as it is.
    void EndTick(int64_t now);
    // A reload or the stop: what partial lines hold goes now.
    void Flush();
    // When a partial line is due to go as it is; INT64_MAX none.
    int64_t Deadline() const { return messages_.Deadline(); }
    // Messages handed on so far (to stdout or the broker).
    uint64_t records() const { return records_; }

private:
    void Deliver(std::string* out, int64_t wallClock);
    void Show(const std::string& text);
    bool IsLinePoint(int32_t id) const;
    int64_t WallClock() const;

    const std::string& network_;
    const NetworkSettings& settings_;
    StreamShared& shared_;
    NetworkMessages messages_;
    std::string outText_;      // the stdout text of one record, reused
    std::string recordBytes_;  // one record's bytes, reused
    uint64_t records_ = 0;
};

#endif  // PLUGIN_HOST_NETWORK_RECORDS_H
