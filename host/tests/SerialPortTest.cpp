// Ports on a pseudo-terminal pair whose far end (the master) does not read: what a flush
// and a close of the port leave to the far end, and what they count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "SerialPort.h"

namespace {

// A pair whose slave is opened as a port by path, as plugin-host opens a device.
class PtyPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[256];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        std::string error;
        handle_ = ports_.Open(name, LineConfig(), &error);
        ASSERT_NE(handle_, 0u) << error;
    }
    void TearDown() override
    {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    SerialPort& port() { return *ports_.Find(handle_); }
    // More than the far end's line discipline holds (4095): the rest waits in the kernel.
    size_t SendUnread(size_t count)
    {
        std::vector<uint8_t> bytes(count, 'x');
        return SendToDevice(port(), bytes.data(), bytes.size(), 0);
    }
    // All the far end can read now, until it has been quiet for 200 ms.
    size_t ReadFarEnd()
    {
        size_t total = 0;
        char buffer[4096];
        for (;;) {
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) return total;
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return total;
            total += (size_t)n;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    PortTable ports_;
    uint32_t handle_ = 0;
};

TEST_F(PtyPort, IsKnownAsAPseudoTerminalThatCannotSayWhatItHolds)
{
    EXPECT_TRUE(IsPseudoTerminal(port().fd));
    EXPECT_FALSE(port().outputKnown);
    int null = open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    EXPECT_FALSE(IsPseudoTerminal(null));
    close(null);
}

TEST_F(PtyPort, OutputFlushLeavesTheFarEndEveryByteTheDeviceTook)
{
    size_t taken = SendUnread(10000);
    ASSERT_GT(taken, 4095u);
    FlushResult done = FlushPort(port(), true, true);
    EXPECT_TRUE(done.outputKept);
    EXPECT_EQ(done.taken, 0u);
    EXPECT_EQ(done.queued, 10000 - taken);
    EXPECT_TRUE(port().pending.empty());
    EXPECT_EQ(ReadFarEnd(), taken);
}

TEST_F(PtyPort, CloseLeavesTheFarEndEveryByteTheDeviceTook)
{
    size_t taken = SendUnread(10000);
    ASSERT_GT(taken, 4095u);
    ports_.Close(handle_);
    EXPECT_EQ(ReadFarEnd(), taken);
}

TEST_F(PtyPort, InputFlushCountsExactlyWhatWasReceived)
{
    std::vector<uint8_t> bytes(3000, 'y');
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), 3000);
    int there = 0;
    for (int i = 0; i < 200 && there < 3000; ++i) {
        ioctl(port().fd, FIONREAD, &there);
        if (there < 3000) usleep(5000);
    }
    ASSERT_EQ(there, 3000);
    FlushResult done = FlushPort(port(), true, false);
    EXPECT_EQ(done.received, 3000u);
    EXPECT_EQ(port().bytesIn, 3000u);
    uint8_t left[16];
    EXPECT_EQ(ReceiveFromDevice(port(), left, sizeof left), 0);
}

}  // namespace
