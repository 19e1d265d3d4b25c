// Received bytes become messages: each line point's records of one tick joined into one
// MQTT message (split none), or cut where the device ends its lines; stdout shows the
// records with split none and the messages otherwise.
#include "Blocks.h"
#include "Console.h"
#include "Session.h"

// Ready messages go out: to the broker, and to stdout (with split the messages, without
// it the tick's records, held in p.shown while a broker keeps them). With a broker, what
// stdout shows is handed over with the message, so that it is shown once the message is
// kept. Costs O(their bytes).
void Session::DeliverMessages(NetworkStream& n, std::string* out, int64_t wallClock)
{
    const bool split = n.messages.settings().mode != SplitMode::None;
    const bool show = !outputOff_ && split;
    const bool hex = n.options.hex;
    for (PointMessages& p : n.messages.points()) {
        LineSplitter& splitter = p.splitter;
        for (size_t i = 0; i < splitter.ready(); ++i) {
            std::string_view message = splitter.message(i);
            out->clear();
            if (show) {
                AppendMessage(out, form_, several_ ? p.namedLabel : p.label, n.name, p.point,
                              message, hex, options_.showEmpty, wallClock);
            }
            if (!split) {
                out->append(p.shown);
                p.shown.clear();
            }
            if (!mqtt_.started()) {
                WriteOut(*out);
            } else if (!message.empty()) {
                mqtt_.PublishRecord(n.name, p.point, std::string(message), hex, *out);
            } else if (!out->empty()) {
                mqtt_.Show(*out);
            }
            out->clear();
        }
        splitter.Clear();
        // Records of the tick that made no message (all empty) are shown all the same.
        if (!p.shown.empty()) {
            if (mqtt_.started()) mqtt_.Show(p.shown);
            else WriteOut(p.shown);
            p.shown.clear();
        }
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
