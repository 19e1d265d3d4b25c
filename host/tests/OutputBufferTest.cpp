// Output that a reader does not take: held up to the bound, dropped whole beyond it and
// counted, the start and the end of dropping said once each, and never a wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Console.h"
#include "OutputBuffer.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pipe with the smallest kernel buffer, whose reader reads only when told to.
struct Pipe {
    // -1 marks an end that is not open, which the destructor skips. A test that closes an end
    // itself sets it back to -1.
    int read = -1, write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        read = fds[0];
        write = fds[1];
        // The kernel rounds the size up to whole pages. At 4096 bytes, about eighty records fill
        // the pipe.
        fcntl(write, F_SETPIPE_SZ, 4096);
        // Without this ReadAll would wait for ever on an empty pipe, since the write end is still
        // open. The write end is left blocking.
        fcntl(read, F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
    // Reads until read gives 0, when no writer is left, or -1, when the pipe is empty for now. The
    // call is spelled ::read because the member of that name hides the function.
    std::string ReadAll()
    {
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(read, chunk, sizeof chunk)) > 0) text.append(chunk, (size_t)n);
        return text;
    }
};

// A record is 49 characters plus the digits of its number: 50 bytes for 0, 53 for 1999. The text
// follows from the number alone, so RecordNumbers can rebuild a record and compare.
std::string RecordText(int i)
{
    return "record " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
}

// Splits at newlines and leaves them out. A newline at the very end adds no empty line, but an
// empty line in the middle is kept, and text after the last newline counts as a line: "a\n\nb"
// gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The records that arrived, by number, each checked to be whole.
std::vector<int> RecordNumbers(const std::string& text)
{
    std::vector<int> numbers;
    for (const std::string& line : Lines(text)) {
        int i = -1;
        // The number alone is not enough: a record cut after "record 12 xxx" still parses as 12,
        // and only the comparison with the full text turns it into -1.
        if (sscanf(line.c_str(), "record %d", &i) == 1 && line + "\n" == RecordText(i)) {
            numbers.push_back(i);
        } else {
            numbers.push_back(-1);
        }
    }
    return numbers;
}

// O_NONBLOCK belongs to the open file description, not to the descriptor, so setting it on the one
// handed in would change it for every process that shares that description.
TEST(OutputBuffer, LeavesTheSharedDescriptionBlocking)
{
    Pipe p;
    OutputBuffer buffer(p.write, 1024);
    EXPECT_EQ(fcntl(p.write, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(buffer.pollFd(), p.write);  // a description of its own
}

TEST(OutputBuffer, APipeNobodyReadsHoldsTheBoundAndCountsWholeItems)
{
    Pipe p;
    const size_t capacity = 16384;
    OutputBuffer buffer(p.write, capacity);
    const int count = 2000;
    uint64_t kept = 0, droppedBytes = 0;
    // The records come to 104890 bytes, far more than the 16384 of the buffer and the 4096 of the
    // pipe together, so dropping must start. The test keeps its own tally from what Add returns,
    // to hold against the buffer's counters.
    for (int i = 0; i < count; ++i) {
        if (buffer.Add(RecordText(i))) ++kept;
        else droppedBytes += RecordText(i).size();
        buffer.Flush();
        ASSERT_LE(buffer.held(), capacity);
    }
    EXPECT_EQ(kept + buffer.dropped(), (uint64_t)count);
    EXPECT_EQ(buffer.droppedBytes(), droppedBytes);
    EXPECT_GT(buffer.dropped(), 0u);
    EXPECT_TRUE(buffer.dropping());
    EXPECT_EQ(buffer.TakeChange(), OutputBuffer::Change::Started);
    EXPECT_EQ(buffer.TakeChange(), OutputBuffer::Change::None);  // once, not per drop

    // The reader catches up: what was kept arrives whole and in order, and the end of
    // dropping is said once.
    std::string text;
    // Both steps are needed in each round: reading makes room in the pipe, and Flush moves held
    // bytes into it.
    while (buffer.holding()) {
        text += p.ReadAll();
        buffer.Flush();
    }
    // What the last Flush wrote is still in the pipe when the loop ends.
    text += p.ReadAll();
    std::vector<int> numbers = RecordNumbers(text);
    ASSERT_EQ(numbers.size(), kept);
    // Strictly rising numbers that begin with 0 also rule out a -1, so no record arrived in pieces
    // or twice.
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_GT(numbers[i], numbers[i - 1]);
    EXPECT_EQ(numbers.front(), 0);
    EXPECT_EQ(buffer.TakeChange(), OutputBuffer::Change::Ended);
    EXPECT_EQ(buffer.TakeChange(), OutputBuffer::Change::None);
    // There was a single run of dropping, so its count equals the total, and it can still be read
    // after the run has ended.
    EXPECT_EQ(buffer.droppedInRun(), buffer.dropped());
    EXPECT_FALSE(buffer.dropping());
}

TEST(OutputBuffer, DropHeldCountsWhatIsLeftTheOneCutShortIncluded)
{
    Pipe p;
    // With 1 MiB of room neither Add is refused, so the drops counted below come from DropHeld
    // alone.
    OutputBuffer buffer(p.write, 1 << 20);
    const std::string big(10000, 'b');  // more than the pipe takes: written in part
    ASSERT_TRUE(buffer.Add(big));
    ASSERT_TRUE(buffer.Add("tail\n"));
    size_t written = buffer.Flush();
    ASSERT_GT(written, 0u);
    ASSERT_LT(written, big.size());
    EXPECT_TRUE(buffer.partial());
    buffer.DropHeld();
    EXPECT_EQ(buffer.dropped(), 2u);
    // Only the bytes that never left count, and 5 is the length of "tail\n". Had 4096 bytes been
    // written, this would be 10000 - 4096 + 5 = 5909.
    EXPECT_EQ(buffer.droppedBytes(), big.size() - written + 5);
    EXPECT_FALSE(buffer.holding());
    EXPECT_EQ(buffer.TakeChange(), OutputBuffer::Change::None);  // the stop says it
}

TEST(OutputBuffer, AReaderGoneFailsItAndCountsEveryItemAfter)
{
    Pipe p;
    OutputBuffer buffer(p.write, 1024);
    // A write to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Ignored, it lets the write fail with EPIPE instead. The setting holds for the whole process,
    // so it outlasts this test.
    signal(SIGPIPE, SIG_IGN);  // as plugin-host has it
    close(p.read);
    // Keeps the destructor from closing the same number a second time.
    p.read = -1;
    ASSERT_TRUE(buffer.Add("one\n"));
    buffer.Flush();
    EXPECT_TRUE(buffer.failed());
    EXPECT_EQ(buffer.failure(), strerror(EPIPE));
    EXPECT_FALSE(buffer.Add("two\n"));
    // "one" was held when the write failed, and "two" came after it.
    EXPECT_EQ(buffer.dropped(), 2u);
    EXPECT_EQ(buffer.TakeChange(), OutputBuffer::Change::None);  // the failure is said
}

TEST(OutputBuffer, ForcedItemsGoBeyondTheBound)
{
    Pipe p;
    OutputBuffer buffer(p.write, 8);
    // Nine bytes against a bound of eight: refused although the buffer is empty. The same item
    // passes when forced, and only the refusal is counted.
    EXPECT_FALSE(buffer.Add("123456789"));
    EXPECT_TRUE(buffer.Add("123456789", true));
    EXPECT_EQ(buffer.dropped(), 1u);
}

TEST(Console, StdoutBlockedIsSaidOnceWhenDroppingStartsAndOnceWhenItEnds)
{
    Pipe out, err;
    Console console(out.write, err.write, 8192);
    for (int i = 0; i < 1000; ++i) {
        console.Record(RecordText(i));
        console.Flush();
    }
    // Makes room in the pipe, so that the first Flush of the loop can write.
    out.ReadAll();
    while (console.out().holding()) {
        console.Flush();
        out.ReadAll();
    }
    console.Flush();
    uint64_t dropped = console.out().dropped();
    ASSERT_GT(dropped, 0u);
    // ElementsAre wants exactly these two lines, so a note for each dropped record would fail
    // here.
    EXPECT_THAT(Lines(err.ReadAll()),
                ElementsAre("plugin-host: stdout is not taking records: what does not fit its "
                            "buffer of 8192 bytes is dropped and counted",
                            "plugin-host: stdout takes records again; " + std::to_string(dropped) +
                                " records were dropped meanwhile"));
    EXPECT_FALSE(console.Close(0));  // what was dropped makes the end unclean
}

TEST(Console, CloseCountsWhatStdoutDidNotTakeAndSaysIt)
{
    Pipe out, err;
    Console console(out.write, err.write, 8192);
    for (int i = 0; i < 1000; ++i) console.Record(RecordText(i));
    console.Flush();
    EXPECT_FALSE(console.Close(50));
    std::vector<std::string> lines = Lines(err.ReadAll());
    // Stops the test before lines[1] is read from a shorter list.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1],
                HasSubstr(std::to_string(console.out().dropped()) + " records were dropped ("));
    EXPECT_THAT(lines[1], HasSubstr("): stdout did not take them"));
    // A record cut short at the close arrives in part and is counted as dropped.
    std::vector<int> numbers = RecordNumbers(out.ReadAll());
    // A record cut short shows up as -1 and is left out here, because dropped() already has it.
    // Each of the 1000 records is thus counted exactly once.
    uint64_t whole = (uint64_t)std::count_if(numbers.begin(), numbers.end(),
                                             [](int i) { return i >= 0; });
    EXPECT_EQ(console.out().dropped() + whole, 1000u);
    EXPECT_FALSE(console.Close(50));  // the first answer, and nothing said twice
    EXPECT_EQ(err.ReadAll(), "");
}

TEST(Console, StderrBlockedDropsNotesAndSaysSoWhenItTakesThemAgain)
{
    Pipe out, err;
    Console console(out.write, err.write, 4096);
    // The notes come to 18890 bytes, more than the 4096 of the buffer and the 4096 of the pipe can
    // take while nobody reads.
    for (int i = 0; i < 2000; ++i) console.NoteLine("note " + std::to_string(i) + "\n");
    uint64_t dropped = console.err().dropped();
    ASSERT_GT(dropped, 0u);
    std::string text = err.ReadAll();
    while (console.err().holding()) {
        console.Flush();
        text += err.ReadAll();
    }
    console.Flush();
    text += err.ReadAll();
    std::vector<std::string> lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "plugin-host: stderr takes notes again; " + std::to_string(dropped) +
                                " notes were dropped meanwhile");
    // One line is the closing note, the rest are notes that were kept. With the dropped ones they
    // make 2000, so no further line was added about stderr being blocked.
    EXPECT_EQ(lines.size() - 1 + dropped, 2000u);
    EXPECT_FALSE(console.Close(0));
    EXPECT_THAT(Lines(err.ReadAll()), ElementsAre("plugin-host: " + std::to_string(dropped) +
                                                  " notes were dropped: stderr did not take them"));
}

TEST(Console, OneFileBehindBothNeverGetsANoteInsideARecord)
{
    Pipe shared;
    // Gives the same pipe a second descriptor, as when stdout and stderr are sent to one file.
    int second = dup(shared.write);
    {
        Console console(shared.write, second, 1 << 16);
        // 200 records are 10290 bytes: more than the pipe takes, so one is cut, but well below the
        // bound of 65536, so none is dropped.
        for (int i = 0; i < 200; ++i) console.Record(RecordText(i));
        console.Flush();  // the pipe takes 4096 bytes: a record is cut
        ASSERT_TRUE(console.out().partial());
        // Arrives while half a record is out, so it has to wait until the rest of that record is
        // written.
        console.NoteLine("a note\n");
        std::string text;
        while (console.out().holding() || console.err().holding()) {
            text += shared.ReadAll();
            console.Flush();
        }
        text += shared.ReadAll();
        int notes = 0;
        for (const std::string& line : Lines(text)) {
            if (line == "a note") {
                ++notes;
                continue;
            }
            int i = -1;
            // A note inside a record would spoil the line here, either in its number or in the
            // comparison with the full text.
            ASSERT_EQ(sscanf(line.c_str(), "record %d", &i), 1) << line;
            ASSERT_EQ(line + "\n", RecordText(i));
        }
        EXPECT_EQ(notes, 1);
    }
    // The destructor of Pipe closes shared.write but knows nothing of this copy. It is closed
    // after the block, when the console that uses it is gone.
    close(second);
}

}  // namespace
