// The notify protocol against a datagram socket that the test listens on, as the service
// manager would: the messages, their order, the status sent once per change, the watchdog
// at half its interval and only for the process it names, and nothing without a socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Notify.h"

namespace {

using ::testing::ElementsAre;

// A manager's end: bound to a path in a scratch folder, or to an abstract name.
class NotifySocket {
public:
    explicit NotifySocket(bool abstract = false)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        socklen_t length = sizeof address;
        if (abstract) {
            name_ = "@plugin-host-test-" + std::to_string(getpid());
            memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
            length = (socklen_t)(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            char folder[] = "/tmp/notify-test.XXXXXX";
            folder_ = mkdtemp(folder);
            name_ = folder_ + "/notify";
            memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
        }
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket()
    {
        close(fd_);
        if (!folder_.empty()) {
            unlink(name_.c_str());
            rmdir(folder_.c_str());
        }
    }
    const std::string& name() const { return name_; }
    bool bound() const { return bound_; }
    // Every datagram received so far.
    std::vector<std::string> Received()
    {
        std::vector<std::string> all;
        char buffer[4096];
        ssize_t count;
        while ((count = recv(fd_, buffer, sizeof buffer, 0)) >= 0) all.emplace_back(buffer, count);
        return all;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::string folder_;
    std::string name_;
};

TEST(Notify, SendsEachStateAsOneDatagramInOrder)
{
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    Notifier notify(manager.name(), 0, 0);
    ASSERT_TRUE(notify.active());
    notify.Ready();
    notify.Status("2 of 2 networks online");
    notify.Reloading();
    notify.Ready();
    notify.Stopping();
    EXPECT_THAT(manager.Received(), ElementsAre("READY=1", "STATUS=2 of 2 networks online",
                                                "RELOADING=1", "READY=1", "STOPPING=1"));
}

TEST(Notify, StatusIsSentOnlyWhenItChanges)
{
    NotifySocket manager;
    Notifier notify(manager.name(), 0, 0);
    notify.Status("1 of 2 networks online");
    notify.Status("1 of 2 networks online");
    notify.Status("2 of 2 networks online");
    notify.Status("2 of 2 networks online");
    EXPECT_THAT(manager.Received(),
                ElementsAre("STATUS=1 of 2 networks online", "STATUS=2 of 2 networks online"));
}

TEST(Notify, WatchdogPingsAtHalfItsInterval)
{
    NotifySocket manager;
    Notifier notify(manager.name(), 4000000, 0);  // WATCHDOG_USEC: 4 s
    EXPECT_EQ(notify.watchdogIntervalMs(), 2000);
    EXPECT_EQ(notify.Watchdog(1000), 2000);  // the first at once
    EXPECT_EQ(notify.Watchdog(1500), 1500);
    EXPECT_EQ(notify.Watchdog(2999), 1);
    EXPECT_EQ(notify.Watchdog(3000), 2000);
    EXPECT_THAT(manager.Received(), ElementsAre("WATCHDOG=1", "WATCHDOG=1"));
}

TEST(Notify, WatchdogOfAnotherProcessIsNotPinged)
{
    NotifySocket manager;
    Notifier other(manager.name(), 4000000, getpid() + 1);
    EXPECT_EQ(other.watchdogIntervalMs(), 0);
    EXPECT_EQ(other.Watchdog(5000), INT64_MAX);
    Notifier ours(manager.name(), 4000000, getpid());
    EXPECT_EQ(ours.watchdogIntervalMs(), 2000);
    other.Ready();  // the rest of the protocol still goes
    EXPECT_THAT(manager.Received(), ElementsAre("READY=1"));
}

TEST(Notify, AbstractSocketIsReached)
{
    NotifySocket manager(true);
    ASSERT_TRUE(manager.bound());
    Notifier notify(manager.name(), 0, 0);
    notify.Ready();
    EXPECT_THAT(manager.Received(), ElementsAre("READY=1"));
}

TEST(Notify, WithoutSocketNothingHappens)
{
    Notifier off("", 4000000, 0);
    EXPECT_FALSE(off.active());
    EXPECT_EQ(off.Watchdog(0), INT64_MAX);
    std::string error;
    EXPECT_FALSE(off.Send("READY=1", &error));
    Notifier relative("notify", 0, 0);  // neither a path nor an abstract name
    EXPECT_FALSE(relative.active());
    EXPECT_FALSE(relative.lastError().empty());
}

TEST(Notify, GoneManagerIsAnErrorNotAStall)
{
    std::string path;
    {
        NotifySocket manager;
        path = manager.name();
    }
    Notifier notify(path, 0, 0);
    std::string error;
    EXPECT_FALSE(notify.Send("READY=1", &error));
    EXPECT_THAT(error, ::testing::HasSubstr(path));
}

TEST(Notify, EnvironmentNamesSocketAndWatchdog)
{
    NotifySocket manager;
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    setenv("WATCHDOG_USEC", "30000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    auto ours = Notifier::FromEnvironment();
    EXPECT_TRUE(ours->active());
    EXPECT_EQ(ours->watchdogIntervalMs(), 15000);
    setenv("WATCHDOG_PID", "12x", 1);
    EXPECT_EQ(Notifier::FromEnvironment()->watchdogIntervalMs(), 0);
    unsetenv("WATCHDOG_PID");
    setenv("WATCHDOG_USEC", "-5", 1);
    EXPECT_EQ(Notifier::FromEnvironment()->watchdogIntervalMs(), 0);
    unsetenv("WATCHDOG_USEC");
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(Notifier::FromEnvironment()->active());
}

}  // namespace
