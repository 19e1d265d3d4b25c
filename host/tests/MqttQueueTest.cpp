// Set messages bounded by count and bytes with the overflow counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MqttQueue.h"

using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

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
