// The MQTT side's queues: records kept in order over an outage up to the bound, what is
// in flight sent again after a lost connection, statuses never refused and never stale,
// and set messages bounded by count and bytes with the overflow counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MqttQueue.h"

using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

MqttOutMessage Record(const std::string& network, const std::string& payload)
{
    MqttOutMessage message;
    message.topic = "p/" + network + "/1";
    message.payload = payload;
    message.network = network;
    return message;
}

MqttOutMessage Status(const std::string& network, const std::string& state)
{
    MqttOutMessage message = Record(network, state);
    message.topic = "p/" + network + "/status";
    message.status = true;
    message.retain = true;
    return message;
}

// Hands out everything, as a connected client would, and returns the payloads in order.
std::vector<std::string> SendAll(MqttOutbox& box, int* nextId)
{
    std::vector<std::string> sent;
    while (const MqttOutMessage* message = box.NextToSend()) {
        sent.push_back(message->payload);
        box.MarkSent((*nextId)++);
    }
    return sent;
}

TEST(MqttOutbox, KeepsRecordsInOrderUpToTheBoundAndCountsTheRestByNetwork)
{
    MqttOutbox box(3);
    EXPECT_TRUE(box.Push(Record("a", "1")));
    EXPECT_TRUE(box.Push(Record("b", "2")));
    EXPECT_TRUE(box.Push(Record("a", "3")));
    EXPECT_FALSE(box.Push(Record("a", "4")));
    EXPECT_FALSE(box.Push(Record("b", "5")));
    EXPECT_FALSE(box.Push(Record("a", "6")));
    // A status is never refused, and does not count against the records' bound.
    EXPECT_TRUE(box.Push(Status("a", "online")));
    EXPECT_EQ(box.dropped(), 3u);
    EXPECT_THAT(box.droppedByNetwork(), ElementsAre(Pair("a", 2u), Pair("b", 1u)));
    int id = 1;
    EXPECT_THAT(SendAll(box, &id), ElementsAre("1", "2", "3", "online"));
    EXPECT_EQ(box.records(), 3u);
}

TEST(MqttOutbox, AcknowledgedMessagesLeaveInOrderEvenWhenAcksDoNot)
{
    MqttOutbox box(10);
    for (const char* payload : {"1", "2", "3"}) box.Push(Record("a", payload));
    int id = 10;
    SendAll(box, &id);  // ids 10, 11, 12
    EXPECT_TRUE(box.Ack(11));
    EXPECT_EQ(box.size(), 3u);  // the oldest is still out
    EXPECT_FALSE(box.Ack(11));
    EXPECT_FALSE(box.Ack(99));
    EXPECT_TRUE(box.Ack(10));
    EXPECT_EQ(box.size(), 1u);
    EXPECT_EQ(box.inFlight(), 1u);
    // Room again for what the bound refused before.
    EXPECT_TRUE(box.Push(Record("a", "4")));
    EXPECT_TRUE(box.Ack(12));
    EXPECT_THAT(SendAll(box, &id), ElementsAre("4"));
}

TEST(MqttOutbox, ALostConnectionSendsWhatWasInFlightAgainAndDropsStatuses)
{
    MqttOutbox box(10);
    box.Push(Record("a", "1"));
    box.Push(Status("a", "offline"));
    box.Push(Record("a", "2"));
    box.Push(Record("a", "3"));
    int id = 1;
    SendAll(box, &id);  // 1 -> 1, offline -> 2, 2 -> 3, 3 -> 4
    EXPECT_TRUE(box.Ack(1));
    EXPECT_TRUE(box.Ack(3));  // "2" reached the broker, "3" did not
    box.Push(Record("a", "4"));
    box.Rewind();
    EXPECT_EQ(box.inFlight(), 0u);
    EXPECT_EQ(box.records(), 2u);
    EXPECT_THAT(SendAll(box, &id), ElementsAre("3", "4"));
    // The ids of the old connection mean nothing now.
    EXPECT_FALSE(box.Ack(4));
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
