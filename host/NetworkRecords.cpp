// Received bytes become records and messages. With a broker nothing reaches stdout before
// the MQTT side has kept it, so that what was shown was also kept.
#include "NetworkRecords.h"

#include <cstring>
#include <string_view>

#include "Blocks.h"
#include "SerialDriver.h"
#include "Text.h"

NetworkRecords::NetworkRecords(const std::string& network, const NetworkSettings& settings,
                               StreamShared& shared)
    : network_(network), settings_(settings), shared_(shared)
{
    messages_.SetSettings(settings_.split);
}

void NetworkRecords::Configure(const SplitSettings& split)
{
    Flush();
    messages_.SetSettings(split);
}

bool NetworkRecords::IsLinePoint(int32_t id) const
{
    for (const PointSpec& point : settings_.points) {
        if (point.id == id) return point.kind == SD_KIND_LINE_DATA && point.type == SD_TYPE_STRING;
    }
    return false;
}

int64_t NetworkRecords::WallClock() const
{
    return shared_.form == OutputForm::Json && !shared_.outputOff ? WallClockMs() : 0;
}

// Without a broker, at once.
void NetworkRecords::Show(const std::string& text)
{
    if (MqttLink* mqtt = shared_.broker()) mqtt->Show(text);
    else shared_.writeOut(text);
}

// Each record of a line point goes to its point's messages; with split none stdout shows
// the records one by one in the driver's order, so the texts joined are the stream.
// Records of other points are shown and published one by one.
uint64_t NetworkRecords::Report(const uint8_t* records, int32_t count)
{
    const bool hex = settings_.hex;
    const bool split = messages_.settings().mode != SplitMode::None;
    const bool show = !shared_.outputOff;
    MqttLink* mqtt = shared_.broker();
    const int64_t wallClock = WallClock();
    const int64_t now = NowMs();
    uint64_t received = 0;
    std::string& out = outText_;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* record = records + (size_t)i * sizeof(PointValue);
        int32_t id = (int32_t)Word(record + offsetof(PointValue, pointId));
        const char* data = (const char*)record + offsetof(PointValue, data);
        size_t length = strnlen(data, sizeof(PointValue::data));
        std::string_view text(data, length);
        std::string& bytes = recordBytes_;
        bytes.clear();
        if (hex) AppendDecodedHex(&bytes, data, length);
        else bytes.assign(data, length);
        PointMessages& point = messages_.Of(id, network_,
                                            mqtt != nullptr ? mqtt->prefix() : std::string());
        const std::string& label = shared_.several ? point.namedLabel : point.label;
        const bool linePoint = IsLinePoint(id);
        out.clear();
        if (show && (!split || !linePoint)) {
            AppendRecord(&out, shared_.form, label, network_, id, text, bytes, hex,
                         shared_.run->showEmpty, wallClock);
        }
        if (linePoint) {
            received += hex ? length / 2 : length;
            point.splitter.Feed((const uint8_t*)bytes.data(), bytes.size(), now);
            // Without split the records are shown; with a broker, once the tick's message
            // that carries them is kept.
            if (mqtt != nullptr) point.shown += out;
            else shared_.writeOut(out);  // one by one: a stalled stdout drops and counts records
            continue;
        }
        if (mqtt == nullptr) shared_.writeOut(out);
        else if (length > 0) mqtt->PublishRecord(network_, id, bytes, hex, out);
        else if (!out.empty()) mqtt->Show(out);
    }
    if (split) Deliver(&out, wallClock);
    return received;
}

// Ready messages go out: to the broker, and to stdout (with split the messages, without
// it the tick's records, held in shown while a broker keeps them). Costs O(their bytes).
void NetworkRecords::Deliver(std::string* out, int64_t wallClock)
{
    const bool split = messages_.settings().mode != SplitMode::None;
    const bool show = !shared_.outputOff && split;
    const bool hex = settings_.hex;
    MqttLink* mqtt = shared_.broker();
    for (PointMessages& p : messages_.points()) {
        LineSplitter& splitter = p.splitter;
        for (size_t i = 0; i < splitter.ready(); ++i) {
            std::string_view message = splitter.message(i);
            ++records_;
            out->clear();
            if (show) {
                AppendMessage(out, shared_.form, shared_.several ? p.namedLabel : p.label, network_,
                              p.point, message, hex, shared_.run->showEmpty, wallClock);
            }
            if (!split) {
                out->append(p.shown);
                p.shown.clear();
            }
            if (mqtt == nullptr) shared_.writeOut(*out);
            else if (!message.empty())
                mqtt->PublishRecord(network_, p.point, std::string(message), hex, *out);
            else if (!out->empty()) mqtt->Show(*out);
            out->clear();
        }
        splitter.Clear();
        // Records of the tick that made no message (all empty) are shown all the same.
        if (!p.shown.empty()) {
            Show(p.shown);
            p.shown.clear();
        }
    }
}

void NetworkRecords::EndTick(int64_t now)
{
    if (messages_.settings().mode == SplitMode::None) messages_.FlushAll();
    else messages_.ExpireAll(now);
    outText_.clear();
    Deliver(&outText_, WallClock());
}

void NetworkRecords::Flush()
{
    messages_.FlushAll();
    outText_.clear();
    Deliver(&outText_, WallClock());
}
