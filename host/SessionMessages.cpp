// Received bytes become messages: each line point's records of one tick joined into one
// MQTT message (split none), or cut where the device ends its lines; stdout shows the
// records with split none and the messages otherwise.
#include "Blocks.h"
#include "Console.h"
#include "Session.h"

// Ready messages go out: to *out for stdout when lines are split, and to the broker.
// Costs O(their bytes).
void Session::DeliverMessages(NetworkStream& n, std::string* out, int64_t wallClock)
{
    const bool show = !outputOff_ && n.messages.settings().mode != SplitMode::None;
    const bool hex = n.options.hex;
    for (PointMessages& p : n.messages.points()) {
        LineSplitter& splitter = p.splitter;
        for (size_t i = 0; i < splitter.ready(); ++i) {
            std::string_view message = splitter.message(i);
            if (show) {
                AppendMessage(out, form_, several_ ? p.namedLabel : p.label, n.name, p.point,
                              message, hex, options_.showEmpty, wallClock);
                WriteOut(*out);  // one by one, so that a stalled stdout drops and counts records
                out->clear();
            }
            if (mqtt_.started() && !message.empty()) PublishBytes(n, p.topic, message);
        }
        splitter.Clear();
    }
}

// At the end of a tick: with split none what the tick received is one message per point;
// otherwise a partial line that has waited split-timeout goes as it is.
void Session::EndTickMessages(NetworkStream& n, int64_t now)
{
    if (n.messages.settings().mode == SplitMode::None) n.messages.FlushAll();
    else n.messages.ExpireAll(now);
    outText_.clear();
    DeliverMessages(n, &outText_, form_ == OutputForm::Json && !outputOff_ ? WallClockMs() : 0);
}

// A reload or the stop: what partial lines hold goes now.
void Session::FlushMessages(NetworkStream& n)
{
    n.messages.FlushAll();
    outText_.clear();
    DeliverMessages(n, &outText_, form_ == OutputForm::Json && !outputOff_ ? WallClockMs() : 0);
}

// The network's split settings, once what the old ones held has gone.
void Session::ConfigureMessages(NetworkStream& n)
{
    FlushMessages(n);
    n.messages.SetSettings(n.options.split);
}

void Session::PublishBytes(NetworkStream& n, const std::string& topic, std::string_view bytes)
{
    if (mqtt_.PublishMessage(topic, n.name, bytes)) return;
    uint64_t dropped = mqtt_.outbox().dropped();
    if (dropped == 1 || dropped % 1000 == 0) {
        Note("MQTT: the queue of " + Plural((uint64_t)options_.mqtt.queueLimit, "record") +
             " is full; " + Plural(dropped, "record") + " did not fit so far");
    }
}
