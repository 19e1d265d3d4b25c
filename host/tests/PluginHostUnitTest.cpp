// plugin-host's parts that need no driver and no device: escaping, hex decoding, cutting
// input into writes, options, and the open block's decoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "ConfigFile.h"
#include "HexInput.h"
#include "InputQueue.h"
#include "Options.h"
#include "SerialPort.h"
#include "Text.h"

using ::testing::ElementsAre;

namespace {

// ---- Escape ---------------------------------------------------------------------------------

struct EscapeCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ from row to row.
    const char* name;
    // A std::string rather than a char pointer, so that a row can hold a zero byte.
    std::string in;
    std::string out;
};

// Malformed bytes and control characters come out byte by byte as \xNN, well-formed but invisible
// or reordering characters by number: e2 80 ae holds the bits of 202E. c0 af would be an overlong
// '/', ed a0 80 the surrogate D800, and f4 90 80 80 is 110000, one past the last code point. Some
// literals are split because a hex escape takes in every hex digit that follows: "\x9b31m" would
// not be the byte 9b and then "31m".
const EscapeCase kEscapeCases[] = {
    {"PrintableAsciiPasses", "hello, world ~", "hello, world ~"},
    {"NamedControls", "a\nb\rc\td", "a\\nb\\rc\\td"},
    {"BackslashIsDoubled", "C:\\x41", "C:\\\\x41"},
    {"ZeroAndEscapeAndDelAsHex", std::string("\0\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
    {"Utf8TextPasses", "w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80",
     "w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80"},
    {"RawC1ControlAsHex",
     "\x9b"
     "31m",
     "\\x9b31m"},
    {"Utf8EncodedC1ControlAsHex",
     "\xc2\x9b"
     "31m",
     "\\xc2\\x9b31m"},
    {"NoBreakSpaceIsPrintable", "\xc2\xa0", "\xc2\xa0"},
    {"OverlongSlashAsHex", "\xc0\xaf", "\\xc0\\xaf"},
    {"SurrogateAsHex", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"BeyondUnicodeAsHex", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"TruncatedSequenceAsHex", "\xe2\x9c", "\\xe2\\x9c"},
    {"LeadByteBeforeAsciiAsHex", "\xc3(", "\\xc3("},
    {"BidiOverrideByNumber",
     "a\xe2\x80\xae"
     "b",
     "a\\u{202E}b"},
    {"IsolateByNumber", "\xe2\x81\xa6", "\\u{2066}"},
    {"ZeroWidthSpaceByNumber", "\xe2\x80\x8b", "\\u{200B}"},
    {"LineSeparatorByNumber", "\xe2\x80\xa8\xe2\x80\xa9", "\\u{2028}\\u{2029}"},
    {"ByteOrderMarkByNumber",
     "\xef\xbb\xbf"
     "x",
     "\\u{FEFF}x"},
    {"TagCharacterByNumber", "\xf3\xa0\x80\x81", "\\u{E0001}"},
    {"SoftHyphenByNumber", "\xc2\xad", "\\u{00AD}"},
};

// Has no state of its own; it only carries one row of the table into each run of the test.
class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, LeavesNothingThatATerminalWouldObey)
{
    EXPECT_EQ(Escape(GetParam().in), GetParam().out);
}

// Without this the table would not be run. The lambda names each run after its row, so a failure
// shows "NamedControls" and not an index.
INSTANTIATE_TEST_SUITE_P(Bytes, EscapeTable, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Escape, EveryByteValueGivesOneLineOfPrintableAscii)
{
    std::string all;
    // The counter is an int because an 8-bit one could never reach 256. In rising order no lead
    // byte is followed by a continuation byte, so each byte from 0x80 up is malformed and must be
    // escaped.
    for (int b = 0; b < 256; ++b) all += (char)b;
    std::string out = Escape(all);
    for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << (int)c;
}

// ---- DecodeHex ------------------------------------------------------------------------------

TEST(DecodeHex, ReadsPairsOfEitherCaseAndStopsAtTheFirstThatIsNotHex)
{
    EXPECT_THAT(DecodeHex("00ffA5"), ElementsAre(0x00, 0xff, 0xa5));
    // The lone last digit is left out without any report.
    EXPECT_THAT(DecodeHex("414"), ElementsAre(0x41));
    // Nothing after the fault is read, not even the sound pair "42".
    EXPECT_THAT(DecodeHex("41zz42"), ElementsAre(0x41));
    EXPECT_TRUE(DecodeHex("").empty());
}

// ---- InputQueue -----------------------------------------------------------------------------

// Every chunk the queue gives, consuming each, until none is ready.
std::vector<InputChunk> Drain(InputQueue& queue, bool hex)
{
    std::vector<InputChunk> chunks;
    InputChunk chunk;
    while (queue.Next(hex, &chunk)) {
        chunks.push_back(chunk);
        // Next only offers a chunk; Consume takes it off the queue, so that the next round gets
        // the input after it.
        queue.Consume(chunk);
    }
    return chunks;
}

// A chunk that only consumes input, such as trailing empty lines, shows up as 0.
std::vector<size_t> TextSizes(const std::vector<InputChunk>& chunks)
{
    std::vector<size_t> sizes;
    for (const InputChunk& c : chunks) sizes.push_back(c.text.size());
    return sizes;
}

struct ChunkCase {
    const char* name;
    // Handed to Next alone. The queue is not told through SetHex here, so this decides how the
    // input is cut, not whether it is checked.
    bool hex;
    // Whether End is called after the input, which lets an unfinished last line go.
    bool ended;
    std::string input;
    std::vector<size_t> textSizes;
    size_t left;  // bytes still queued
};

// A write takes at most 255 plain characters or 128 hex digits, which are 64 bytes: 600 is cut
// into 255 + 255 + 90, and 300 digits into 128 + 128 + 44. The newline is not part of the text but
// is consumed with the line's last write, so a line of exactly 255 leaves no empty write behind.
// Of 300 characters without a newline, 255 go and 45 wait for more.
const ChunkCase kChunkCases[] = {
    {"ShortLine", false, false, "hello\n", {5}, 0},
    {"LongPlainLineInWritesOf255", false, false, std::string(600, 'a') + "\n", {255, 255, 90}, 0},
    {"LongHexLineInWritesOf128", true, false, std::string(300, 'A') + "\n", {128, 128, 44}, 0},
    {"ExactlyOneWriteKeepsItsNewline", false, false, std::string(255, 'a') + "\n", {255}, 0},
    {"UnfinishedLineWaits", false, false, "hel", {}, 3},
    {"UnfinishedLineLongerThanAWriteGoesInPieces", false, false, std::string(300, 'a'), {255}, 45},
    {"UnfinishedLineGoesAtTheEnd", false, true, "tail", {4}, 0},
    // Empty lines ride along with the next write; trailing ones are only consumed.
    {"EmptyLinesCarryNothing", false, false, "\n\nx\n\n", {1, 0}, 0},
};

class ChunkTable : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkTable, CutsInputIntoWritesTheDriverTakesWhole)
{
    const ChunkCase& c = GetParam();
    InputQueue queue;
    queue.Append(c.input.data(), c.input.size());
    if (c.ended) queue.End();
    EXPECT_EQ(TextSizes(Drain(queue, c.hex)), c.textSizes);
    EXPECT_EQ(queue.size(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Lines, ChunkTable, ::testing::ValuesIn(kChunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputQueue, PlainTextLeavesZeroBytesOutAndCountsThem)
{
    InputQueue queue;
    // The length is given because the input holds zero bytes, at which a plain C string would end.
    std::string input("a\0b\n\0\n", 6);
    queue.Append(input.data(), input.size());
    std::vector<InputChunk> chunks = Drain(queue, false);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, "ab");
    EXPECT_EQ(chunks[0].lineBytes, 2u);
    // The second line held nothing but a zero byte. Its chunk is empty, but it must still be
    // consumed.
    EXPECT_EQ(chunks[1].text, "");
    EXPECT_EQ(queue.zerosDropped(), 2u);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(InputQueue, AWriteIsCutToTheRoomLeftInTheRing)
{
    InputQueue queue;
    queue.Append("0011223344\n", 11);
    InputChunk chunk;
    // The room is counted in bytes on the line, so 2 allows four digits.
    ASSERT_TRUE(queue.Next(true, &chunk, 2));
    EXPECT_EQ(chunk.text, "0011");  // an even number of digits: whole bytes only
    queue.Consume(chunk);
    // With no room there is no chunk, although six digits still wait: false does not mean that the
    // queue is empty.
    EXPECT_FALSE(queue.Next(true, &chunk, 0));
    ASSERT_TRUE(queue.Next(true, &chunk, 100));
    EXPECT_EQ(chunk.text, "223344");
    EXPECT_EQ(chunk.lineBytes, 3u);
}

TEST(InputQueue, HexWriteCountsTheBytesItDecodesToAndSkipsSpaces)
{
    InputQueue queue;
    queue.SetHex(true);
    queue.Append("41 42\t43\n", 9);
    InputChunk chunk;
    ASSERT_TRUE(queue.Next(true, &chunk));
    EXPECT_EQ(chunk.text, "414243");
    EXPECT_EQ(chunk.lineBytes, 3u);
    // Everything taken from the input counts: six digits, the space, the tab and the newline.
    EXPECT_EQ(chunk.consumed, 9u);
    EXPECT_EQ(StreamOffsetOfByte(chunk, true, 2), 6u);  // the '4' of "43"
}

TEST(InputQueue, EolEndsEveryPlainLineAndKeepsItsRoomInLongOnes)
{
    InputQueue queue;
    queue.SetEol("\r\n");
    std::string input = std::string(300, 'a') + "\n\nAT\n";
    queue.Append(input.data(), input.size());
    std::vector<InputChunk> chunks = Drain(queue, false);
    // The two bytes of the line end come out of the 255, so the long line is cut at 253. Its other
    // 47 characters go with "\r\n" as 49, the empty line is 2, and "AT" with its end is 4.
    EXPECT_THAT(TextSizes(chunks), ElementsAre(253u, 49u, 2u, 4u));
    EXPECT_EQ(chunks[1].text, std::string(47, 'a') + "\r\n");
    EXPECT_EQ(chunks[2].text, "\r\n");  // an empty line sends its line end
    EXPECT_EQ(chunks[3].text, "AT\r\n");
    // Byte 48 is the '\n' of the added line end. The chunk begins at offset 253 and holds 47
    // characters of input, so the newline is at 253 + 47 = 300.
    EXPECT_EQ(StreamOffsetOfByte(chunks[1], false, 48), 300u);  // the newline's offset
    EXPECT_EQ(queue.size(), 0u);
}

TEST(InputQueue, ACrBeforeTheNewlineIsPartOfTheLineEndThatEolReplaces)
{
    InputQueue queue;
    queue.SetEol("\r\n");
    std::string input = "AT\r\n\r\na\rb\r\n";
    queue.Append(input.data(), input.size());
    // Counted as they will be sent, line ends included: "AT\r\n", "\r\n" and "a\rb\r\n".
    EXPECT_EQ(queue.LineBytes(false), 4u + 2u + 5u);
    std::vector<InputChunk> chunks = Drain(queue, false);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, "AT\r\n");
    EXPECT_EQ(chunks[1].text, "\r\n");
    EXPECT_EQ(chunks[2].text, "a\rb\r\n");                    // a CR inside the line is the line's
    EXPECT_EQ(StreamOffsetOfByte(chunks[0], false, 2), 3u);   // the line end: the newline
    // The chunk starts at offset 6 with 'a', CR, 'b'. Byte 3 begins the line end, which stands for
    // the newline at 10 and not for the CR at 9.
    EXPECT_EQ(StreamOffsetOfByte(chunks[2], false, 3), 10u);  // past the CR of the end

    // Without --eol the CR is a byte of the line like any other.
    InputQueue plain;
    plain.Append("AT\r\n", 4);
    InputChunk chunk;
    ASSERT_TRUE(plain.Next(false, &chunk));
    EXPECT_EQ(chunk.text, "AT\r");
}

// ---- Hex input ------------------------------------------------------------------------------

struct HexLineCase {
    const char* name;
    std::string line;
    bool ok;
    // Empty for each faulty row, even where sound pairs come before the fault.
    std::vector<uint8_t> bytes;
    size_t column;  // of the fault
    const char* reason;
};

// Columns count from 1, and a space has one too: in "48 6 5" the lone '6' is column 4 and the
// space that splits its pair column 5. A lone last digit is reported at its own place. The literal
// with the zero byte is split because "\042" would be read as a single octal escape.
const HexLineCase kHexLineCases[] = {
    {"PairsOfEitherCase", "00ffA5", true, {0x00, 0xff, 0xa5}, 0, ""},
    {"SpacesAndTabsBetweenPairs", " 48 65\t6c ", true, {0x48, 0x65, 0x6c}, 0, ""},
    {"EmptyLine", "", true, {}, 0, ""},
    {"SpaceInsideAPair", "48 6 5", false, {}, 5, "a space splits the pair that starts at column 4"},
    {"PrefixedNumber", "0x41", false, {}, 2, "'x' is not a hex digit"},
    {"Letters", "zz", false, {}, 1, "'z' is not a hex digit"},
    {"Minus", "-1", false, {}, 1, "'-' is not a hex digit"},
    {"OddDigitCount", "414", false, {}, 3, "the digit '4' has no second digit to make a pair"},
    {"Word", "HELLO", false, {}, 1, "'H' is not a hex digit"},
    {"ZeroByte",
     std::string("41\0"
                 "42",
                 5),
     false,
     {},
     3,
     "a zero byte is not a hex digit"},
    // The byte as it is: the note that shows the reason escapes it, once.
    {"ControlKeptForTheNote", "4\x1b", false, {}, 2, "'\x1b' is not a hex digit"},
    {"CarriageReturn", "41\r", false, {}, 3, "'\r' is not a hex digit"},
};

class HexLineTable : public ::testing::TestWithParam<HexLineCase> {};

TEST_P(HexLineTable, DecodesSoundLinesAndNamesTheColumnOfAFault)
{
    const HexLineCase& c = GetParam();
    std::vector<uint8_t> bytes = {0x99};  // appended to, never replaced
    // A value no row could give, to show that a fault leaves it alone.
    size_t used = 777;
    HexFault fault;
    // The true says that the line is complete, so a lone last digit is a fault and not the start
    // of a pair still to come.
    ASSERT_EQ(DecodeHexInput(c.line.data(), c.line.size(), true, &bytes, &used, &fault), c.ok);
    std::vector<uint8_t> expected = {0x99};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    // On a fault nothing is appended: "48 6 5" leaves only 0x99, without the 0x48 decoded before
    // the fault.
    EXPECT_EQ(bytes, expected);
    if (c.ok) {
        EXPECT_EQ(used, c.line.size());
    } else {
        EXPECT_EQ(used, 777u);
        EXPECT_EQ(fault.column, c.column);
        EXPECT_EQ(fault.reason, c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, HexLineTable, ::testing::ValuesIn(kHexLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HexInput, APieceLeavesALoneLastDigitForTheNext)
{
    std::vector<uint8_t> bytes;
    size_t used = 0;
    HexFault fault;
    // With false more input may follow, so the last '4' is no fault, as it is in "414" above. It
    // is not counted in used, and the caller must pass it again with what comes next.
    ASSERT_TRUE(DecodeHexInput("41 4", 4, false, &bytes, &used, &fault));
    EXPECT_THAT(bytes, ElementsAre(0x41));
    EXPECT_EQ(used, 3u);
}

TEST(InputQueue, AFaultyHexLineIsRefusedWholeAndTheOthersGoOn)
{
    InputQueue queue;
    queue.SetHex(true);
    std::string input = "4142\n41 zz 42\n43";
    // Cut in two inside the faulty line: nothing of it may pass.
    queue.Append(input.data(), 8);
    queue.Append(input.data() + 8, input.size() - 8);
    // "43" has no newline, and only the end of the input lets it go.
    queue.End();
    std::string joined;
    std::vector<uint64_t> streams;
    for (const InputChunk& c : Drain(queue, true)) {
        joined += c.text;
        if (!c.text.empty()) streams.push_back(c.stream);
    }
    EXPECT_EQ(joined, "414243");
    EXPECT_THAT(streams, ElementsAre(0u, 14u));  // the input offsets of "4142" and "43"
    EXPECT_EQ(queue.refusedLines(), 1u);
    // The eight characters of "41 zz 42" and its newline.
    EXPECT_EQ(queue.refusedCharacters(), 9u);
    EXPECT_THAT(queue.TakeFaults(),
                ElementsAre(
                    "input line 2, column 4: 'z' is not a hex digit; the line is not sent"));
    // Taking the faults empties the list, so each is reported once.
    EXPECT_TRUE(queue.TakeFaults().empty());
}

TEST(InputQueue, ALongHexLinePassesOnInPiecesAndAFaultStopsItsRest)
{
    InputQueue queue;
    queue.SetHex(true);
    // One digit more than kLongHexLine, so the queue stops waiting for the end of the line before
    // it passes digits on.
    std::string line(kLongHexLine + 1, 'a');  // odd: the last digit waits for its pair
    queue.Append(line.data(), line.size());
    // The division rounds down, which leaves the unpaired last digit out.
    EXPECT_EQ(queue.LineBytes(true), (uint64_t)(kLongHexLine + 1) / 2);
    queue.Append("g\n42\n", 5);
    std::string joined;
    for (const InputChunk& c : Drain(queue, true)) joined += c.text;
    // What was passed on before the fault cannot be taken back. A short line is refused whole, a
    // long one only from the fault on, and the line after it is sent as usual.
    EXPECT_EQ(joined, std::string(kLongHexLine, 'a') + "42");
    ASSERT_EQ(queue.TakeFaults().size(), 1u);
    EXPECT_EQ(queue.refusedCharacters(), 3u);  // "ag" and the newline
}

TEST(InputQueue, StreamOffsetIsTheFirstInputNotConsumed)
{
    InputQueue queue;
    queue.SetHex(true);
    queue.Append("zz\n4142\n43", 10);
    // The refused line "zz" with its newline is skipped at once, so the first input still waiting
    // is at 3.
    EXPECT_EQ(queue.StreamOffset(), 3u);
    EXPECT_EQ(queue.LineBytes(true), 3u);  // "43" still being read counts too
    InputChunk chunk;
    ASSERT_TRUE(queue.Next(true, &chunk));
    queue.Consume(chunk);
    // "4142" and its newline, offsets 3 to 7, are done; "43" starts at 8.
    EXPECT_EQ(queue.StreamOffset(), 8u);
}

TEST(InputQueue, AQueueThatTakesUpAStreamKeepsTheStreamsOffsets)
{
    // A network added again by a reload takes stdin up at byte 1000 of it: every offset,
    // the queue's own and each line byte's, is the stream's, in both modes.
    struct Case {
        bool hex;
        std::string input;
        // In plain text the second byte is one character further on, at 1001; in hex the first
        // byte takes two digits, so the second starts at 1002.
        uint64_t secondByteAt;
    };
    for (const Case& c : {Case{false, "ab\ncd\n", 1001}, Case{true, "4142\n43 44\n", 1002}}) {
        SCOPED_TRACE(c.input);
        InputQueue queue;
        queue.SetHex(c.hex);
        // Set before the first Append, so that all the input is counted from there.
        queue.StartAt(1000);
        EXPECT_EQ(queue.StreamOffset(), 1000u);
        queue.Append(c.input.data(), c.input.size());
        queue.End();
        std::vector<InputChunk> chunks = Drain(queue, c.hex);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks[0].stream, 1000u);
        EXPECT_EQ(StreamOffsetOfByte(chunks[0], c.hex, 1), c.secondByteAt);
        EXPECT_EQ(queue.StreamOffset(), 1000 + c.input.size());
        EXPECT_EQ(queue.read(), c.input.size());  // what this queue read, not the stream
    }
}

TEST(InputQueue, BytesOutEqualBytesInAcrossAnySplitOfTheInput)
{
    // The stream, cut at every size from 1 to 300, gives the same writes joined.
    std::string stream;
    // The alphabet repeats every 26 letters and a full write is 255, no multiple of 26, so a write
    // lost, doubled or swapped would show in the letters. There is no newline: the stream is one
    // unfinished line.
    for (int i = 0; i < 2000; ++i) stream += (char)('a' + i % 26);
    // The sizes lie around the 255 of a write: well below, one less, equal, one more and above.
    for (size_t cut : {1u, 7u, 254u, 255u, 256u, 300u}) {
        InputQueue queue;
        std::string joined;
        for (size_t at = 0; at < stream.size(); at += cut) {
            queue.Append(stream.data() + at, std::min(cut, stream.size() - at));
            for (const InputChunk& c : Drain(queue, false)) joined += c.text;
        }
        queue.End();
        // After seven full writes, 7 * 255 = 1785, the last 215 characters wait for the end of the
        // input.
        for (const InputChunk& c : Drain(queue, false)) joined += c.text;
        EXPECT_EQ(joined, stream) << "cut " << cut;
        EXPECT_EQ(queue.size(), 0u);
    }
}

// ---- Options --------------------------------------------------------------------------------

class OptionsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/plugin-host-unit-XXXXXX";
        // Creates the file and puts the chosen name into the array. Only the name is needed, so
        // the descriptor is closed at once.
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override { remove(path.c_str()); }
    void Write(const std::string& text)
    {
        FILE* file = fopen(path.c_str(), "w");
        // fputs stops at the first zero byte, so text with one in it has to go to ParseConfigText
        // directly.
        fputs(text.c_str(), file);
        fclose(file);
    }
    std::string path;
};

TEST_F(OptionsFile, CommandLineWinsOverTheFileAndReplacesItsPoints)
{
    // The file sets more than the command line does, so both rules show: a value given twice comes
    // from the command line, one given only here stays. The comment after 19200 must not become
    // part of the number.
    Write("# a comment\nport = /dev/ttyS1\nbaud = 19200  # trailing comment\nhex\n"
          "point = 7:40:string:in\npoint = 8:40:string\nparity = odd\n");
    Options o;
    std::string error;
    ASSERT_TRUE(
        ParseOptions({"--config", path, "--baud=57600", "--point", "9:41:string"}, &o, &error))
        << error;
    EXPECT_EQ(o.port, "/dev/ttyS1");
    EXPECT_EQ(o.line.baud, 57600u);
    EXPECT_EQ(o.line.parity, Parity::Odd);
    EXPECT_TRUE(o.hex);
    // The two points of the file are gone, not joined by the third: one --point on the command
    // line replaces the whole list.
    ASSERT_EQ(o.points.size(), 1u);
    EXPECT_EQ(o.points[0].id, 9);
    EXPECT_EQ(o.points[0].kind, 41);
}

TEST_F(OptionsFile, FilePointsReplaceTheDefaultPoint)
{
    Write("point = 7:40:string:in\npoint = 8:1:integer\n");
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--config", path}, &o, &error)) << error;
    // Two and not three, since the built-in point is dropped once the file names its own.
    ASSERT_EQ(o.points.size(), 2u);
    EXPECT_EQ(o.points[0].address, "in");
    EXPECT_EQ(o.points[1].type, 1);
    EXPECT_EQ(WritePointOf(o)->id, 7);
}

TEST_F(OptionsFile, AFaultNamesTheFileAndLine)
{
    Write("baud = 9600\n\nflow = sideways\n");
    Options o;
    std::string error;
    EXPECT_FALSE(ParseOptions({"--config", path}, &o, &error));
    EXPECT_EQ(error, path + ":3: --flow: 'sideways' is not none, rtscts or xonxoff");
}

TEST(Options, DefaultsAreOneStringPointOfKind40On9600EightNoneOne)
{
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({}, &o, &error)) << error;
    ASSERT_EQ(o.points.size(), 1u);
    EXPECT_EQ(o.points[0].kind, 40);
    EXPECT_EQ(o.points[0].type, 3);
    uint32_t words[8];
    o.line.ToWords(words);
    // The words begin with the rate, the data bits, the parity and the stop bits: 9600, 8, none as
    // 0, and 1.
    EXPECT_THAT(words, ElementsAre(9600u, 8u, 0u, 1u, 0u, 0u, 0u, 1u));
}

// ---- The open block -------------------------------------------------------------------------

TEST(OpenBlock, LineSettingsAndOptionBytesAreReadAtTheirOffsets)
{
    // As the driver builds it: PortSettings offset k at block offset k + 4.
    uint8_t block[60] = {};
    const uint32_t words[8] = {115200, 7, 2, 2, 1, 0, 0, 2};
    // Word n lies at offset 8 + 4n: the rate at 8, the data bits at 12, the last word at 36 to 39,
    // just short of the option bytes.
    memcpy(block + 8, words, sizeof words);
    block[41] = 1;     // packet mode
    block[42] = 0x00;  // packet size 1024, little-endian
    // The low byte comes first: 0x00 + 0x04 * 256 = 1024. Read the other way round it would be 4.
    block[43] = 0x04;
    block[58] = 2;
    block[59] = 3;
    LineConfig line = LineConfigOfOpenBlock(block);
    EXPECT_EQ(line.settings.baud, 115200u);
    EXPECT_EQ(line.settings.dataBits, 7);
    EXPECT_EQ(line.settings.parity, Parity::Even);
    EXPECT_EQ(line.settings.stopBits, 2);
    EXPECT_EQ(line.settings.flow, Flow::RtsCts);
    EXPECT_EQ(line.settings.framing, kFramingStxEtx);
    EXPECT_TRUE(line.packetMode);
    EXPECT_EQ(line.packetSize, 1024);
    EXPECT_EQ(line.startChar, 2);
    EXPECT_EQ(line.endChar, 3);
}

}  // namespace

// ---- Config text ----------------------------------------------------------------------------

namespace {

struct ConfigTextCase {
    const char* name;
    // A std::string, since one row has a zero byte in the middle and gives its length.
    std::string text;
    const char* error;  // "" when it parses
};

// The overlong line has 7 + 4090 = 4097 characters, one too many, and its length is reported
// rather than its impossible number. "version" and "help" are no settings in a file and count as
// unknown. A known name without '=' gets a message of its own. The last two rows hold the same two
// faults in either order: the one on the earlier line is reported.
const ConfigTextCase kConfigTextCases[] = {
    {"CommentsAndSwitches", "# the line\nbaud = 19200\nhex\n\n", ""},
    {"ZeroByteEndsNothingQuietly", std::string("baud = 9600\0junk\n", 17),
     "c.conf:1: a zero byte: this is not a text file"},
    {"OverlongLine", "baud = " + std::string(4090, '9') + "\n",
     "c.conf:1: the line is longer than 4096 characters"},
    {"UnknownName", "baud = 9600\nspeed = 1\n", "c.conf:2: unknown option 'speed'"},
    {"VersionIsNoSetting", "version\n", "c.conf:1: unknown option 'version'"},
    {"ValueWithoutEquals", "hex\nbaud 9600\n", "c.conf:2: missing '=' after 'baud'"},
    {"SwitchWithAWordAfterIt", "hex yes\n", "c.conf:1: missing '=' after 'hex'"},
    {"HelpWithAWordIsStillNoSetting", "help me\n", "c.conf:1: unknown option 'help me'"},
    {"UnknownWordsWithoutEquals", "speed 9600\n", "c.conf:1: unknown option 'speed 9600'"},
    {"BadValueBeforeALineWithNoName", "baud = fast\n= 5\n",
     "c.conf:1: --baud: 'fast' is not a number from 1 to 4294967295"},
    {"LineWithNoNameBeforeABadValue", "= 5\nbaud = fast\n", "c.conf:1: '= 5' names no option"},
};

class ConfigTextTable : public ::testing::TestWithParam<ConfigTextCase> {};

TEST_P(ConfigTextTable, ParsesSoundTextAndNamesTheLineOfAFault)
{
    const ConfigTextCase& c = GetParam();
    Options options;
    std::string error;
    // "c.conf" is only the name for the messages; the text comes from memory and no file is
    // opened.
    bool ok = ParseConfigText("c.conf", c.text, &options, &error);
    EXPECT_EQ(ok, std::string(c.error).empty());
    EXPECT_EQ(error, c.error);
    // Only the first row parses, and these are its values. Another sound row would have to set the
    // same baud and hex, or these checks would fail.
    if (ok) {
        EXPECT_EQ(options.line.baud, 19200u);
        EXPECT_TRUE(options.hex);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ConfigTextTable, ::testing::ValuesIn(kConfigTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFile, OnlyARegularFileIsRead)
{
    std::string text, error;
    // /dev/zero has no end, so the kind of file must be judged before its contents are read, or
    // the call would never be done.
    EXPECT_FALSE(ReadConfigFile("/dev/zero", &text, &error));
    EXPECT_EQ(error, "cannot read /dev/zero: it is a character device, not a regular file");
    EXPECT_FALSE(ReadConfigFile("/", &text, &error));
    EXPECT_EQ(error, "cannot read /: it is a directory, not a regular file");
    // Neither refusal put anything into the text.
    EXPECT_TRUE(text.empty());
}

}  // namespace

// ---- Broker addresses -----------------------------------------------------------------------

namespace {

struct BrokerCase {
    const char* name;
    const char* host;
    int port;
    // Both the text expected from DescribeBroker and the value then given to --mqtt.
    const char* shown;
};

// An IPv6 address holds colons itself, so without brackets the port could not be told from its
// last group: "fd00::5:1:1884" could be read either way.
const BrokerCase kBrokerCases[] = {
    {"Name", "broker.lan", 1883, "broker.lan:1883"},
    {"IPv4", "127.0.0.1", 8883, "127.0.0.1:8883"},
    {"IPv6InBrackets", "::1", 1883, "[::1]:1883"},
    {"LongIPv6", "fd00::5:1", 1884, "[fd00::5:1]:1884"},
};

class BrokerTable : public ::testing::TestWithParam<BrokerCase> {};

// Goes there and back: host and port are turned into text, and that text, parsed as an option,
// must give the same host and port.
TEST_P(BrokerTable, IsShownAsMqttTakesItBack)
{
    const BrokerCase& c = GetParam();
    EXPECT_EQ(DescribeBroker(c.host, c.port), c.shown);
    Options options;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--mqtt", c.shown}, &options, &error)) << error;
    // The brackets belong to the shown form only; the host is stored without them.
    EXPECT_EQ(options.mqtt.host, c.host);
    EXPECT_EQ(options.mqtt.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerTable, ::testing::ValuesIn(kBrokerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
