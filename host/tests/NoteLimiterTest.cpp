// Repeated notes against a fake clock: the first shown, then one summary line per window
// per network and text, none for a text that went quiet, and what is left at the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NoteLimiter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char kOpen[] = "Failed to open serial port";

TEST(NoteLimiter, FirstShownThenOneSummaryPerWindow)
{
    NoteLimiter limiter;
    int shown = 0;
    std::vector<std::string> lines;
    // Ten a second for 25 s, the flood of a missing device.
    for (int64_t now = 0; now < 25000; now += 100) {
        if (limiter.Offer("scale", kOpen, now)) ++shown;
        for (std::string& line : limiter.Due(now)) lines.push_back(line);
    }
    EXPECT_EQ(shown, 1);
    EXPECT_THAT(lines,
                ElementsAre("scale: 'Failed to open serial port' repeated 100 times in 10 s",
                            "scale: 'Failed to open serial port' repeated 100 times in 10 s"));
    EXPECT_THAT(limiter.Finish(25000),
                ElementsAre("scale: 'Failed to open serial port' repeated 49 times in 5 s"));
}

TEST(NoteLimiter, EachNetworkAndTextIsCountedApart)
{
    NoteLimiter limiter;  // summaries in the order of first showing, not of the names
    EXPECT_TRUE(limiter.Offer("scale", kOpen, 0));
    EXPECT_TRUE(limiter.Offer("reader", kOpen, 0));
    EXPECT_TRUE(limiter.Offer("scale", "Port closed", 0));
    EXPECT_FALSE(limiter.Offer("reader", kOpen, 100));
    EXPECT_FALSE(limiter.Offer("reader", kOpen, 200));
    EXPECT_FALSE(limiter.Offer("scale", kOpen, 300));
    EXPECT_THAT(limiter.Due(9999), IsEmpty());
    EXPECT_THAT(limiter.Due(10000),
                ElementsAre("scale: 'Failed to open serial port' repeated 1 time in 10 s",
                            "reader: 'Failed to open serial port' repeated 2 times in 10 s"));
    EXPECT_EQ(limiter.followed(), 2u);  // "Port closed" had no repeat: forgotten
}

TEST(NoteLimiter, QuietTextIsForgottenAndShownAgain)
{
    NoteLimiter limiter;
    EXPECT_TRUE(limiter.Offer("scale", kOpen, 0));
    EXPECT_THAT(limiter.Due(10000), IsEmpty());
    EXPECT_EQ(limiter.followed(), 0u);
    EXPECT_TRUE(limiter.Offer("scale", kOpen, 12000));
    EXPECT_THAT(limiter.Finish(13000), IsEmpty());
}

TEST(NoteLimiter, TwoMissingDevicesForFiveSecondsGiveFourLines)
{
    NoteLimiter limiter;
    int lines = 0;
    for (int64_t now = 0; now <= 5000; now += 100) {
        for (const char* name : {"scale", "reader"})
            lines += limiter.Offer(name, kOpen, now) ? 1 : 0;
        lines += (int)limiter.Due(now).size();
    }
    lines += (int)limiter.Finish(5000).size();
    EXPECT_EQ(lines, 4);
}

TEST(NoteLimiter, WaitSaysWhenTheNextSummaryIsDue)
{
    NoteLimiter limiter;
    EXPECT_EQ(limiter.WaitMs(0), INT64_MAX);
    limiter.Offer("scale", kOpen, 1000);
    limiter.Offer("reader", kOpen, 4000);
    EXPECT_EQ(limiter.WaitMs(5000), 6000);
    EXPECT_EQ(limiter.WaitMs(20000), 0);
}

TEST(NoteLimiter, LateCallStillGivesOneLinePerWindow)
{
    NoteLimiter limiter;
    limiter.Offer("scale", kOpen, 0);
    limiter.Offer("scale", kOpen, 100);
    // The loop was away for 35 s: one line for what was counted, then the next window
    // is on the 10 s grid again.
    EXPECT_THAT(limiter.Due(35000),
                ElementsAre("scale: 'Failed to open serial port' repeated 1 time in 10 s"));
    limiter.Offer("scale", kOpen, 35500);
    EXPECT_THAT(limiter.Due(39999), IsEmpty());
    EXPECT_EQ(limiter.Due(40000).size(), 1u);
}

TEST(NoteLimiter, FullTableShowsNewTextsEveryTime)
{
    NoteLimiter limiter(10000, 2);
    EXPECT_TRUE(limiter.Offer("", "one", 0));
    EXPECT_TRUE(limiter.Offer("", "two", 0));
    EXPECT_TRUE(limiter.Offer("", "three", 0));
    EXPECT_TRUE(limiter.Offer("", "three", 1));
    EXPECT_FALSE(limiter.Offer("", "one", 1));
    EXPECT_EQ(limiter.followed(), 2u);
    EXPECT_THAT(limiter.Finish(2000), ElementsAre("'one' repeated 1 time in 2 s"));
}

}  // namespace
