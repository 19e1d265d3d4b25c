// Set messages bounded by count and bytes with the overflow counted; a set topic's point
// id has one spelling only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MqttQueue.h"

using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

TEST(ParsePointId, OnlyPlainDecimalNamesAPoint)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t point;
    } const kCases[] = {
        {"1", true, 1},
        {"0", true, 0},
        {"2147483647", true, INT32_MAX},
        {"01", false, 0},
        {"001", false, 0},
        {"+1", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"", false, 0},
        {"0x1", false, 0},
        {"2147483648", false, 0},
        {"99999999999", false, 0},
        {"1e3", false, 0},
    };
    for (const Case& c : kCases) {
        int32_t point = -7;
        EXPECT_EQ(ParsePointId(c.text, &point), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(point, c.point) << c.text;
        }
    }
}

TEST(SetQueue, BoundsCountAndBytesAndCountsTheOverflow)
{
    SetQueue queue(2, 10);
    EXPECT_TRUE(queue.Push({"a", 1, "12345"}));
    EXPECT_FALSE(queue.Push({"a", 1, "123456"}));  // 11 bytes in all
    EXPECT_TRUE(queue.Push({"b", 2, "12345"}));
    EXPECT_FALSE(queue.Push({"a", 1, ""}));  // a third message
    EXPECT_EQ(queue.overflow(), 2u);
    EXPECT_EQ(queue.overflowBytes(), 6u);
    EXPECT_EQ(queue.front().network, "a");
    queue.Pop();
    EXPECT_EQ(queue.bytes(), 5u);
    EXPECT_TRUE(queue.Push({"c", 3, "12345"}));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.front().point, 2);
}

}  // namespace
