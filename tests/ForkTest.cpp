// A host that forks after it has added a network: the child carries on with its own copy
// of the driver's records, and the parent's stay as they were (the records are private
// pages, so neither process sees the other's writes). Under qemu-arm it also shows that
// the guest's loader and libc belong together: with a mismatched pair the child of a
// fork crashes before it runs a line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "LineFixture.h"

namespace {

constexpr int32_t kText = 1;

class ForkTest : public LineFixture {};

TEST_F(ForkTest, ChildSendsFromItsOwnCopyAndTheParentKeepsItsRecords)
{
    Start(0, WithParams({{PARAM_IDLE, 60000}}));
    driver.AddPoints(net, {Point{kText}});
    OpenPort();
    ASSERT_EQ(driver.Write(net, StringValue(kText, "queued")), 0);

    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child's write joins what the parent had queued before the fork; its exit
        // status says whether the line saw exactly that. _exit: the fixture is the parent's.
        bool ok = driver.Write(net, StringValue(kText, "+child")) == 0;
        Tick();
        ok = ok && host.SentBytes() == Bytes("queued+child");
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's line did not carry its bytes";

    // Nothing the child queued or sent is in the parent's ring.
    Tick();
    EXPECT_EQ(host.SentBytes(), Bytes("queued"));
}

}  // namespace
