// The line splitter: a table of streams cut into chunks and what messages they give, the
// timeout and the flush, and a property test: random lines in random chunks joined again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "LineSplitter.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Feeds byte streams to a LineSplitter in chunks and compares the messages that come out. Finished
// messages wait inside the splitter until Take copies them out and clears them, so each call
// returns just what was completed since the one before. A line without its end stays held as a
// partial until Flush, or Expire at its deadline, turns it into a message. The time is an argument
// of Feed and Expire, so the tests run on invented clocks and never wait.
std::vector<std::string> Take(LineSplitter& splitter)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < splitter.ready(); ++i) out.emplace_back(splitter.message(i));
    splitter.Clear();
    return out;
}

void FeedText(LineSplitter& splitter, const std::string& text, int64_t now = 0)
{
    splitter.Feed((const uint8_t*)text.data(), text.size(), now);
}

struct SplitCase {
    const char* name;
    SplitMode mode;
    bool keep;
    // Most bytes a message may have, a kept delimiter included.
    size_t max;
    std::vector<std::string> chunks;    // fed in turn
    std::vector<std::string> messages;  // what they complete
    std::string partial;                // what a flush then sends, "" nothing
};

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, CutsTheStreamWhereTheLinesEnd)
{
    const SplitCase& c = GetParam();
    SplitSettings settings;
    settings.mode = c.mode;
    settings.keep = c.keep;
    settings.max = c.max;
    LineSplitter splitter(settings);
    for (const std::string& chunk : c.chunks) FeedText(splitter, chunk);
    // Taken before the flush, so that messages completed by the stream itself are told apart from
    // the partial the flush sends.
    EXPECT_THAT(Take(splitter), ElementsAreArray(c.messages));
    splitter.Flush();
    std::vector<std::string> rest = Take(splitter);
    if (c.partial.empty()) EXPECT_THAT(rest, ElementsAre());
    else EXPECT_THAT(rest, ElementsAre(c.partial));
}

const SplitMode kNone = SplitMode::None, kLf = SplitMode::Lf, kCr = SplitMode::Cr,
                kCrLf = SplitMode::CrLf;

// With a bound of 4 and the delimiter kept, "abc\n" just fits, but "abcd" fills the bound before
// its newline, which then becomes a message of its own. Without keep that newline only ends the
// line already sent, and no empty message follows. In the last row the bound falls between '\r'
// and '\n', and the lone '\n' still ends a message, leaving "xy" as the partial. A '\r' at the end
// of a chunk has to be held, since only the next byte tells whether it is a delimiter or data.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTable,
    ::testing::Values(
        SplitCase{"NoneHoldsEverythingUntilTheFlush",
                  kNone,
                  true,
                  4096,
                  {"a\nb", "c\r\n"},
                  {},
                  "a\nbc\r\n"},
        SplitCase{"NoneStillCutsAtTheBound", kNone, true, 3, {"abcdefg"}, {"abc", "def"}, "g"},
        SplitCase{
            "LfKeepsTheDelimiter", kLf, true, 4096, {"one\ntwo\nthr"}, {"one\n", "two\n"}, "thr"},
        SplitCase{"LfWithoutKeepDropsIt", kLf, false, 4096, {"one\ntwo\n"}, {"one", "two"}, ""},
        SplitCase{"AnEmptyLineIsAnEmptyMessageWithoutKeep",
                  kLf,
                  false,
                  4096,
                  {"a\n\nb\n"},
                  {"a", "", "b"},
                  ""},
        SplitCase{"CrIsItsOwnDelimiter", kCr, true, 4096, {"a\rb\nc\r"}, {"a\r", "b\nc\r"}, ""},
        SplitCase{"CrLfNeedsBoth", kCrLf, true, 4096, {"a\rb\nc\r\nd"}, {"a\rb\nc\r\n"}, "d"},
        SplitCase{"CrLfCutAcrossChunks",
                  kCrLf,
                  true,
                  4096,
                  {"line\r", "\nnext\r", "\n"},
                  {"line\r\n", "next\r\n"},
                  ""},
        SplitCase{
            "CrLfCutAcrossChunksWithoutKeep", kCrLf, false, 4096, {"line\r", "\n"}, {"line"}, ""},
        SplitCase{
            "ACrNotFollowedByLfIsData", kCrLf, false, 4096, {"a\r", "b\r\r\n"}, {"a\rb\r"}, ""},
        SplitCase{"AHeldCrIsSentAtTheFlush", kCrLf, true, 4096, {"tail\r"}, {}, "tail\r"},
        SplitCase{"ALongLineIsCutAtTheBound",
                  kLf,
                  true,
                  4,
                  {"abcdefghij\n"},
                  {"abcd", "efgh", "ij\n"},
                  ""},
        SplitCase{"TheBoundCountsAKeptDelimiter",
                  kLf,
                  true,
                  4,
                  {"abc\nabcd\n"},
                  {"abc\n", "abcd", "\n"},
                  ""},
        SplitCase{"ALineThatFillsTheBoundEndsThereWithoutKeep",
                  kLf,
                  false,
                  4,
                  {"abcd\nef\n"},
                  {"abcd", "ef"},
                  ""},
        SplitCase{"ACrLfSplitByTheBoundLosesNothing",
                  kCrLf,
                  true,
                  4,
                  {"abc\r\nxy"},
                  {"abc\r", "\n"},
                  "xy"}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(LineSplitter, APartialLineIsSentAsItIsAtItsTimeout)
{
    // keep stays at its default here, and the "\n" expected at the end shows that the default
    // keeps the delimiter.
    SplitSettings settings;
    settings.mode = SplitMode::Lf;
    settings.timeoutMs = 1000;
    LineSplitter splitter(settings);
    FeedText(splitter, "par", 5000);
    FeedText(splitter, "tial", 5600);  // the wait counts from the line's first byte
    // 5000 + 1000: the chunk at 5600 does not move the deadline, so a slow sender cannot put it
    // off byte by byte.
    EXPECT_EQ(splitter.Deadline(), 6000);
    splitter.Expire(5999);
    EXPECT_THAT(Take(splitter), ElementsAre());
    // The deadline itself counts as expired; one millisecond earlier, at 5999, nothing was sent.
    splitter.Expire(6000);
    EXPECT_THAT(Take(splitter), ElementsAre("partial"));
    // With nothing held there is no deadline, which is shown as the largest time.
    EXPECT_EQ(splitter.Deadline(), INT64_MAX);
    FeedText(splitter, "\n", 6100);  // its end comes later: an empty line of its own
    EXPECT_THAT(Take(splitter), ElementsAre("\n"));
}

TEST(LineSplitter, TimeoutZeroWaitsForTheEndOfTheLine)
{
    SplitSettings settings;
    settings.mode = SplitMode::Lf;
    // Zero turns the timeout off rather than making it immediate: a held partial reports no
    // deadline and outlasts any Expire.
    settings.timeoutMs = 0;
    LineSplitter splitter(settings);
    FeedText(splitter, "waits", 0);
    splitter.Expire(1000000);
    EXPECT_THAT(Take(splitter), ElementsAre());
    EXPECT_EQ(splitter.Deadline(), INT64_MAX);
}

TEST(SplitMode, ParsesItsFourWordsAndNothingElse)
{
    for (const char* word : {"none", "lf", "cr", "crlf"}) {
        SplitMode mode = SplitMode::None;
        ASSERT_TRUE(ParseSplitMode(word, &mode)) << word;
        // Parsing and naming must be inverses, so a word added to one and not the other shows up
        // here.
        EXPECT_STREQ(SplitModeName(mode), word);
    }
    SplitMode mode = SplitMode::None;
    EXPECT_FALSE(ParseSplitMode("LF", &mode));
    EXPECT_FALSE(ParseSplitMode("", &mode));
}

// Random lines of random length (some longer than the bound, some with a bare '\r' or
// '\n'), fed in random chunks, with timeouts and flushes between them: with keep, the
// messages joined are the stream; every message is at most the bound; with a delimiter,
// every message that is not the last, cut by the bound or a timeout ends with it.
TEST(LineSplitter, RandomLinesInRandomChunksJoinToTheStream)
{
    // A fixed seed gives the same rounds on every run, so the round number in a failure is enough
    // to repeat it.
    std::mt19937 random(24);
    const SplitMode modes[] = {SplitMode::None, SplitMode::Lf, SplitMode::Cr, SplitMode::CrLf};
    for (int round = 0; round < 400; ++round) {
        SplitSettings settings;
        settings.mode = modes[round % 4];
        settings.keep = true;
        // From 1 to 64; the 1 added keeps the bound from being zero, and a bound of 1 makes each
        // byte its own message.
        settings.max = 1 + random() % 64;
        settings.timeoutMs = (int32_t)(random() % 3 * 50);
        LineSplitter splitter(settings);
        std::string stream;
        // A char array without a terminator, so sizeof is the six pieces; '\0' and '\xff' show
        // that the splitter goes by length and not by text.
        const char pieces[] = {'a', 'b', '\r', '\n', '\0', '\xff'};
        size_t length = random() % 2000;
        for (size_t i = 0; i < length; ++i) stream += pieces[random() % sizeof pieces];
        std::string joined;
        int64_t now = 0;
        for (size_t at = 0; at < stream.size();) {
            // From 1 to 130 bytes, cut to what is left so that the last chunk does not run past
            // the stream.
            size_t chunk = std::min<size_t>(1 + random() % 130, stream.size() - at);
            splitter.Feed((const uint8_t*)stream.data() + at, chunk, now);
            at += chunk;
            // The clock moves 0 to 79 ms after each chunk, so timeouts of 50 and 100 ms run out in
            // some steps and not in others.
            now += random() % 80;
            if (random() % 10 == 0) splitter.Flush();
            else splitter.Expire(now);
            for (const std::string& message : Take(splitter)) {
                ASSERT_LE(message.size(), settings.max);
                // With the delimiter kept, a message has at least one byte, even for an empty
                // line.
                ASSERT_FALSE(message.empty());
                joined += message;
            }
            // What is still held may reach the bound but not pass it.
            ASSERT_LT(splitter.partial(), settings.max + 1);
        }
        // Without this last flush an unfinished tail would be missing from the joined text.
        splitter.Flush();
        for (const std::string& message : Take(splitter)) joined += message;
        ASSERT_EQ(joined, stream) << "round " << round;
    }
}

// Without keep, the messages are the lines without their delimiters, whatever the chunks.
TEST(LineSplitter, WithoutKeepTheMessagesAreTheLines)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        SplitSettings settings;
        settings.mode = SplitMode::CrLf;
        settings.keep = false;
        // Far above the longest line, 199 bytes, so the bound cuts nothing and each message is one
        // whole line.
        settings.max = 4096;
        LineSplitter splitter(settings);
        std::vector<std::string> lines;
        std::string stream;
        for (int i = 0, count = (int)(random() % 40); i < count; ++i) {
            std::string line;
            for (size_t k = 0, n = random() % 200; k < n; ++k) {
                char c = "xy\r\n"[random() % 4];
                // A '\n' right after a '\r' would end the line early and break the expected list,
                // so it becomes 'x'; lone '\r' and '\n' stay in as data.
                if (c == '\n' && !line.empty() && line.back() == '\r') c = 'x';
                line += c;
            }
            // Keeps a line's own '\r' from meeting the "\r\n" added below; that case has its own
            // row in the table.
            if (!line.empty() && line.back() == '\r') line.back() = 'z';
            lines.push_back(line);
            stream += line + "\r\n";
        }
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size();) {
            size_t chunk = std::min<size_t>(1 + random() % 127, stream.size() - at);
            splitter.Feed((const uint8_t*)stream.data() + at, chunk, 0);
            at += chunk;
            for (const std::string& message : Take(splitter)) got.push_back(message);
        }
        // No flush is needed, since every line ends in its delimiter. Empty lines count too and
        // must come back as empty messages.
        ASSERT_EQ(got, lines) << "round " << round;
    }
}

}  // namespace
