// The reactor: due timers in their order and before any poll, removal from inside a
// handler, a stop between two handlers, and a descriptor served when it is ready.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "Reactor.h"

using ::testing::ElementsAre;

namespace {

// The time is an argument of RunOnce, so the test steps through 100, 105 and 110 without sleeping.
// At 100 both early timers are due and run in the order they were added: a comes first although b
// was due at 50.
TEST(Reactor, DueTimersFireInTheirOrderAndPollWaitsForTheNextTurn)
{
    Reactor reactor;
    std::vector<std::string> seen;
    reactor.AddSource([&](std::vector<pollfd>*) { seen.push_back("watch"); },
                      [&](const pollfd*, size_t) { seen.push_back("serve"); });
    reactor.AddTimer(100, [&](int64_t) { return seen.push_back("a"), int64_t(-1); });
    // The value returned is the next due time, here 100 + 10 = 110, while the -1 of a ends that
    // timer, so the turn at 110 shows b alone.
    reactor.AddTimer(50, [&](int64_t now) { return seen.push_back("b"), now + 10; });
    reactor.AddTimer(500, [&](int64_t) { return seen.push_back("late"), int64_t(-1); });
    EXPECT_EQ(reactor.RunOnce(100, -1), Reactor::Turn::Timers);
    EXPECT_THAT(seen, ElementsAre("a", "b"));
    seen.clear();
    // b is due again at 110; at 105 nothing is due: one poll, which waits at most 5 ms.
    EXPECT_EQ(reactor.RunOnce(105, -1), Reactor::Turn::Polled);
    EXPECT_THAT(seen, ElementsAre("watch", "serve"));
    seen.clear();
    EXPECT_EQ(reactor.RunOnce(110, -1), Reactor::Turn::Timers);
    EXPECT_THAT(seen, ElementsAre("b"));
}

TEST(Reactor, ATimerRemovedByAnEarlierOneDoesNotFire)
{
    Reactor reactor;
    std::vector<std::string> seen;
    int second = 0;
    reactor.AddTimer(0, [&](int64_t) {
        seen.push_back("first");
        // The id is captured by reference because it exists only once the second AddTimer has
        // returned; this handler runs later, inside RunOnce. Both timers are due in that same
        // turn, so the removal must reach a timer whose turn is still to come.
        reactor.RemoveTimer(second);
        return int64_t(-1);
    });
    second = reactor.AddTimer(0, [&](int64_t) { return seen.push_back("second"), int64_t(-1); });
    reactor.RunOnce(0, -1);
    EXPECT_THAT(seen, ElementsAre("first"));
}

TEST(Reactor, AStopEndsTheTurnBeforeTheNextHandler)
{
    Reactor reactor;
    bool stop = false;
    std::vector<std::string> seen;
    reactor.SetStopCheck([&] { return stop; });
    reactor.AddSource([](std::vector<pollfd>*) {},
                      [&](const pollfd*, size_t) { seen.push_back("signals"), stop = true; });
    reactor.AddSource([](std::vector<pollfd>*) {},
                      [&](const pollfd*, size_t) { seen.push_back("input"); });
    // Neither source adds a descriptor, yet handlers are called after the poll; a wait of 0 keeps
    // it from blocking.
    reactor.RunOnce(0, 0);
    EXPECT_THAT(seen, ElementsAre("signals"));
}

TEST(Reactor, AReadyDescriptorIsServedWithItsEvents)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The byte is in the pipe before the turn starts, so the poll returns at once and 1000 ms is
    // only an upper bound.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    Reactor reactor;
    short seen = 0;
    size_t count = 0;
    reactor.AddSource(
        [&](std::vector<pollfd>* p) {
            p->push_back({fds[0], POLLIN, 0});
        },
        [&](const pollfd* p, size_t n) { seen = p[0].revents, count = n; });
    EXPECT_EQ(reactor.RunOnce(0, 1000), Reactor::Turn::Polled);
    EXPECT_TRUE(seen & POLLIN);
    EXPECT_EQ(count, 1u);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
