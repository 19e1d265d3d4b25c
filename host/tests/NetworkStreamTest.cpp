// One network against a fake driver link that plays the driver's side of the commands,
// on a real pseudo-terminal as the device: what the network writes, retries, settles and
// reports at its stop.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Blocks.h"
#include "DriverLink.h"
#include "NetworkStream.h"

namespace {

// Plays the driver: command 10 hands back a record, the commit asks for ticks, a write
// goes to its transmit ring (or is dropped whole with the no-space trace), and each tick
// opens the port once and sends what the ring holds.
class FakeLink : public DriverLink {
public:
    FakeLink() : DriverLink(DriverLibrary()) {}
    int refuseWrites = 0;  // the next writes dropped for want of room
    uint32_t sendTo = 0;   // 0: the port it opened; else this handle
    std::vector<std::string> writes;

protected:
    int32_t Call(uint32_t code, void* block, int32_t) override
    {
        uint8_t* b = (uint8_t*)block;
        switch (code) {
        case SD_CMD_ADD_NETWORK: {
            NetworkDescription* d = nullptr;
            memcpy(&d, b + 4, sizeof d);
            portId_ = d->portSettings->portId;
            void* record = &record_;
            memcpy(b, &record, sizeof record);
            return 0;
        }
        case SD_CMD_CHANGE_SET_COMMIT: {
            PeriodicBlock periodic = {1, 10};
            return Serve(SD_REQ_PERIODIC, &periodic, sizeof periodic);
        }
        case SD_CMD_WRITE_VALUE: {
            // The network's record, then the address of the value.
            const PointValue* given = nullptr;
            memcpy(&given, b + 4, sizeof given);
            PointValue value;
            memcpy(&value, given, sizeof value);
            if (refuseWrites > 0) {
                --refuseWrites;
                TraceRecord trace = {"fake", SD_TRACE_NO_SPACE, 0};
                return Serve(SD_REQ_TRACE, &trace, sizeof trace);
            }
            std::string text((const char*)value.data);
            writes.push_back(text);
            ring_ += text;
            return 0;
        }
        case SD_CMD_TICK:
            if (handle_ == 0) {
                PortOpenBlock open;
                memset(&open, 0, sizeof open);
                open.portId = portId_;
                uint32_t words[kLineSettingsWords];
                LineSettings().ToWords(words);
                memcpy(open.settings, words, sizeof words);
                Serve(SD_REQ_PORT_OPEN, &open, sizeof open);
                handle_ = open.portHandle;
            }
            if (!ring_.empty()) {
                SendBlock send = {sendTo != 0 ? sendTo : handle_, (uint8_t*)&ring_[0],
                                  (int32_t)ring_.size(), 0};
                Serve(SD_REQ_PORT_SEND, &send, sizeof send);
                ring_.clear();
            }
            return 0;
        case SD_CMD_REMOVE_NETWORK: {
            CloseBlock close = {handle_};
            if (handle_ != 0) Serve(SD_REQ_PORT_CLOSE, &close, sizeof close);
            void* none = nullptr;
            memcpy(b, &none, sizeof none);
            return 0;
        }
        default: return 0;
        }
    }

private:
    int record_ = 0;
    int32_t portId_ = 0;
    uint32_t handle_ = 0;
    std::string ring_;
};

class NetworkStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(MakePtyPair(&device_, &error)) << error;
        run_.points.push_back({1, 40, 3, "line"});
        run_.port = device_.path;
        run_.noLock = true;
        shared_.run = &run_;
        shared_.writeOut = [this](const std::string& text) { out_ += text; };
        shared_.ports.SetLocking(false);
    }
    void TearDown() override { ClosePtyPair(&device_); }

    // What the device's far end has received.
    std::string Received()
    {
        std::string got;
        char buffer[256];
        pollfd p = {device_.master, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = read(device_.master, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, (size_t)n);
        }
        return got;
    }

    PtyPair device_;
    Options run_;
    StreamShared shared_;
    FakeLink link_;
    std::string out_;
};

TEST_F(NetworkStreamTest, AWriteDroppedForWantOfRoomGoesOnceAtTheNextTick)
{
    NetworkStream n("line", run_, shared_, link_, false);
    ASSERT_TRUE(n.Start(1, true));
    EXPECT_EQ(n.interval(), 10);
    n.AppendInput("hello\n", 6);
    n.EndInput();
    link_.refuseWrites = 1;
    for (int tick = 0; tick < 4; ++tick) n.Tick(NowMs());
    EXPECT_EQ(Received(), "hello");
    EXPECT_EQ(link_.writes, std::vector<std::string>{"hello"});
    EXPECT_TRUE(n.Remove(true, false));  // nothing left unsent
}

TEST_F(NetworkStreamTest, BytesSentToAPortThatIsNotOpenAreCountedAtTheStop)
{
    NetworkStream n("line", run_, shared_, link_, false);
    ASSERT_TRUE(n.Start(1, true));
    n.AppendInput("abc\n", 4);
    n.EndInput();
    link_.sendTo = 77;
    for (int tick = 0; tick < 3; ++tick) n.Tick(NowMs());
    EXPECT_EQ(Received(), "");
    EXPECT_EQ(link_.writes, std::vector<std::string>{"abc"});
    EXPECT_FALSE(n.Remove(true, false));  // 3 bytes discarded on the way: said, exit 1
}

TEST_F(NetworkStreamTest, SetMessagesGoBeforeInputWithTheLineEnd)
{
    run_.eol = "\r\n";
    NetworkStream n("line", run_, shared_, link_, false);
    ASSERT_TRUE(n.Start(1, true));
    ASSERT_TRUE(n.HasStringPoint(1));
    EXPECT_FALSE(n.HasStringPoint(2));
    n.AppendInput("in\n", 3);
    n.EndInput();
    ASSERT_TRUE(n.QueueSet({"line", 1, "set"}));
    for (int tick = 0; tick < 3; ++tick) n.Tick(NowMs());
    EXPECT_EQ(Received(), "set\r\nin\r\n");
    EXPECT_TRUE(n.Remove(true, false));
}

}  // namespace
