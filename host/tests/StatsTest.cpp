// The counters' JSON read back by a small strict parser: it parses, the keys are there,
// and every number is the count given; and the SIGUSR1 block says the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "Stats.h"

namespace {

using ::testing::HasSubstr;

// Just enough JSON for flat objects with one nested object: keys to their text, nested
// keys as "outer.inner". Any fault of the syntax makes it return false.
class FlatJson {
public:
    // Succeeds only if the object ends where the text ends, so trailing characters fail, a newline
    // included. The map is not emptied here and old keys would count as repeated, so use a new
    // parser for each text.
    bool Parse(const std::string& text)
    {
        text_ = text;
        at_ = 0;
        return Object("") && at_ == text_.size();
    }
    // Values stay text, without the quotes of strings, so a 64-bit count is compared digit by
    // digit and never passes through a floating-point type.
    std::map<std::string, std::string> values;

private:
    // Reads one object and calls itself for a nested one, with the outer key as prefix: to_line
    // inside lost is stored as lost.to_line. White space is not skipped, and a comma before the
    // closing brace fails because a key must follow it.
    bool Object(const std::string& prefix)
    {
        if (!Eat('{')) return false;
        if (Eat('}')) return true;
        do {
            std::string key;
            if (!String(&key) || !Eat(':')) return false;
            std::string name = prefix.empty() ? key : prefix + "." + key;
            // Has to come before the value is read, because values[name] below creates the entry.
            if (values.count(name) != 0) return false;  // a repeated key
            if (at_ < text_.size() && text_[at_] == '{') {
                if (!Object(name)) return false;
            } else if (!Value(&values[name])) {
                return false;
            }
        } while (Eat(','));
        return Eat('}');
    }
    // Takes a string, true, false or an unsigned whole number. A minus sign is gathered into the
    // token so that -5 is refused as a whole by the digit check; 1.5 stops at the point, and the
    // caller then finds neither comma nor brace.
    bool Value(std::string* out)
    {
        if (at_ < text_.size() && text_[at_] == '"') return String(out);
        size_t start = at_;
        while (at_ < text_.size() && (isalnum((unsigned char)text_[at_]) || text_[at_] == '-'))
            ++at_;
        *out = text_.substr(start, at_ - start);
        if (*out == "true" || *out == "false") return true;
        // A lone 0 passes, but 007 does not, as JSON allows no leading zeros.
        if (out->empty() || (out->size() > 1 && (*out)[0] == '0')) return false;
        for (char c : *out) {
            if (!isdigit((unsigned char)c)) return false;
        }
        return true;
    }
    // Ends at the next quote and knows no escapes, which is enough for the plain names used here.
    bool String(std::string* out)
    {
        if (!Eat('"')) return false;
        size_t end = text_.find('"', at_);
        if (end == std::string::npos) return false;
        *out = text_.substr(at_, end - at_);
        at_ = end + 1;
        return true;
    }
    // Moves on only when the character matches, so a caller can try one and then another at the
    // same place. The end of the text counts as a mismatch.
    bool Eat(char c)
    {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    std::string text_;
    size_t at_ = 0;
};

// The six losses all differ, so two counters swapped in the output would show. They stand in the
// order of kLossKeys.
NetworkStats Scale()
{
    NetworkStats n;
    n.name = "scale";
    n.online = true;
    n.bytesToLine = 1200;
    n.bytesFromLine = 4096;
    n.records = 64;
    n.reopens = 2;
    n.recordsWaiting = 5;
    n.lost = {3, 7, 1, 4, 2, 9};
    return n;
}

// Its losses are whole hundreds and those of Scale single digits, so a sum shows both parts: 3 +
// 100 gives 103. It is left offline, so that one network of two counts as online.
NetworkStats Reader()
{
    NetworkStats n;
    n.name = "reader";
    n.bytesToLine = 10;
    n.bytesFromLine = 20;
    n.records = 30;
    n.reopens = 40;
    n.lost = {100, 200, 300, 400, 500, 600};
    return n;
}

const char* const kLossKeys[] = {"lost.to_line",   "lost.from_line",     "lost.sets_refused",
                                 "lost.set_zeros", "lost.input_refused", "lost.records_dropped"};

TEST(Stats, NetworkJsonCarriesEveryCount)
{
    FlatJson json;
    // 125999 ms must read 125: the uptime is cut to whole seconds, not rounded.
    ASSERT_TRUE(json.Parse(NetworkStatsJson(Scale(), 125999))) << NetworkStatsJson(Scale(), 0);
    std::map<std::string, std::string> expected = {{"network", "scale"},
                                                   {"online", "true"},
                                                   {"uptime_s", "125"},
                                                   {"bytes_to_line", "1200"},
                                                   {"bytes_from_line", "4096"},
                                                   {"records", "64"},
                                                   {"reopens", "2"},
                                                   {"records_waiting", "5"},
                                                   {"lost.to_line", "3"},
                                                   {"lost.from_line", "7"},
                                                   {"lost.sets_refused", "1"},
                                                   {"lost.set_zeros", "4"},
                                                   {"lost.input_refused", "2"},
                                                   {"lost.records_dropped", "9"}};
    // Comparing the whole map also catches a key too many, which lookups one by one would miss.
    EXPECT_EQ(json.values, expected);
}

TEST(Stats, RunJsonSumsTheNetworks)
{
    RunStats run;
    run.uptimeMs = 3600500;
    run.brokerUsed = true;
    run.brokerConnected = false;
    run.brokerReconnects = 3;
    run.recordsWaiting = 17;
    run.networks = {Scale(), Reader()};
    FlatJson json;
    ASSERT_TRUE(json.Parse(RunStatsJson(run))) << RunStatsJson(run);
    EXPECT_EQ(json.values["uptime_s"], "3600");
    EXPECT_EQ(json.values["networks"], "2");
    EXPECT_EQ(json.values["online"], "1");
    EXPECT_EQ(json.values["bytes_to_line"], "1210");
    EXPECT_EQ(json.values["bytes_from_line"], "4116");
    EXPECT_EQ(json.values["records"], "94");
    EXPECT_EQ(json.values["reopens"], "42");
    // This is the run's own figure, not a sum: the networks together have only 5 waiting.
    EXPECT_EQ(json.values["records_waiting"], "17");
    EXPECT_EQ(json.values["broker_connected"], "false");
    EXPECT_EQ(json.values["broker_reconnects"], "3");
    const char* sums[] = {"103", "207", "301", "404", "502", "609"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(json.values[kLossKeys[i]], sums[i]) << kLossKeys[i];
}

TEST(Stats, LargestCountsStayExact)
{
    NetworkStats n = Scale();
    // A double is exact for whole numbers only up to 2^53, so the largest 64-bit count would come
    // out changed if it were printed through one.
    n.bytesFromLine = UINT64_MAX;
    FlatJson json;
    ASSERT_TRUE(json.Parse(NetworkStatsJson(n, 0)));
    EXPECT_EQ(json.values["bytes_from_line"], "18446744073709551615");
    EXPECT_EQ(json.values["uptime_s"], "0");
}

TEST(Stats, EmptyRunIsValidJson)
{
    FlatJson json;
    ASSERT_TRUE(json.Parse(RunStatsJson(RunStats())));
    EXPECT_EQ(json.values["networks"], "0");
    // The losses are written as zeros even without a network. A missing key would read as an empty
    // string here and fail the comparison.
    EXPECT_EQ(json.values["lost.to_line"], "0");
}

TEST(Stats, SignalBlockSaysTheSameCounts)
{
    RunStats run;
    run.uptimeMs = 61000;
    run.brokerUsed = true;
    run.brokerConnected = true;
    run.brokerReconnects = 1;
    run.recordsWaiting = 5;
    run.networks = {Scale(), Reader()};
    std::string text = StatsText(run);
    EXPECT_THAT(text, HasSubstr("up 61 s, 1 of 2 networks online, broker connected, 1 reconnects, "
                                "5 records waiting\n"));
    EXPECT_THAT(text, HasSubstr("  scale online: 1200 bytes to the line, 4096 from it, 64 records, "
                                "2 reopens; lost 3 to the line, 7 from it, 1 sets refused, 4 set "
                                "zeros, 2 input lines refused, 9 records dropped\n"));
    EXPECT_THAT(text, HasSubstr("  reader offline: "));
    // One line for the run and one for each of the two networks.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // The connected flag and the reconnect count stay set, so brokerUsed alone must keep the
    // broker out of the text.
    run.brokerUsed = false;
    EXPECT_THAT(StatsText(run), ::testing::Not(HasSubstr("broker")));
}

}  // namespace
