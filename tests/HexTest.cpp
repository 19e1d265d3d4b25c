// The hex text conversions: the pair rule of the decoder, the encoder's upper-case text,
// their 256-byte limits, and both against xxd for well-formed input.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "FakeHost.h"
#include "SerialDriverInternal.h"
#include "SerialLib.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Any non-zero filler would do here: it tells a byte the conversion never wrote from one it set to
// zero.
constexpr uint8_t kUntouched = 0xCC;

// Builds the whole 256-byte destination expected after a conversion that fills the rest with
// zeros. The input must not exceed 256 bytes, since resize would cut it; the longest used here is
// 255.
std::vector<uint8_t> Field256(const std::vector<uint8_t>& start)
{
    std::vector<uint8_t> field(start);
    field.resize(256, 0);
    return field;
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

class HexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Level 3 is the level at which the decoder sends its trace; at level 2 it is silent, as
        // DecoderTraceFollowsTheLevel checks.
        driver.Initialise(3);
        // Leaves the request list empty, so exact comparisons of host.requests concern the
        // conversion alone.
        host.Clear();
    }
    // Decodes the first count characters of text; the text is a heap copy with its
    // terminator, so a read past it is caught.
    int Decode(const std::string& text, int count)
    {
        std::vector<char> source(text.begin(), text.end());
        // Even an empty text thus yields a valid pointer to a zero byte, which keeps the
        // empty-text case apart from the null-pointer case.
        source.push_back(0);
        return SetByteArrayHexCharToHexArrayOfBytes(source.data(), count, (char*)out.data());
    }
    // Encodes count bytes of a heap copy of bytes (which may hold more than count).
    int Encode(const std::vector<uint8_t>& bytes, int count)
    {
        std::vector<uint8_t> source(bytes);
        // An empty vector may return any pointer from data(), so null is passed explicitly;
        // NullSourceLeavesTheDestination relies on this.
        return SetByteArrayCharToHexString(source.empty() ? nullptr : source.data(), count,
                                           (char*)out.data());
    }
    FakeHost host;
    // Must stay declared after host: members are built in order and destroyed in reverse, so the
    // host outlives the driver that refers to it.
    Driver driver{host};
    std::vector<uint8_t> out = std::vector<uint8_t>(256, kUntouched);
};

// ---- Hex text to bytes ----------------------------------------------------------------------

struct DecodeCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only characters
    // valid in a test name.
    std::string name;
    std::string text;
    int count;
    // Only the decoded bytes; the test pads them with zeros to 256. Their number equals result in
    // each row.
    std::vector<uint8_t> bytes;
    int result;
};

// The rows pin down how two characters become one byte: leading white space is skipped, a sign is
// accepted, and reading ends at the first character that is not a digit. "-F" is minus 15, whose
// low byte is 0xF1; "1G" gives 1 and "G1" gives 0. A last character without a partner yields no
// byte.
std::vector<DecodeCase> DecodeCases()
{
    std::string over511;
    // 600 characters are 300 pairs, but decoding stops after 255, so the last byte of the
    // destination stays zero.
    for (int i = 0; i < 300; ++i) over511 += "11";
    return {
        {"UpperCasePairs", "4A4B", 4, {0x4A, 0x4B}, 2},
        {"OddLastCharacterIsUnused", "414", 3, {0x41}, 1},
        {"ControlValues", "0D0A", 4, {0x0D, 0x0A}, 2},
        {"ZeroAndFF", "00FF", 4, {0x00, 0xFF}, 2},
        {"LowerCase", "ff", 2, {0xFF}, 1},
        {"NonDigitFirstReadsZero", "G1", 2, {0x00}, 1},
        {"NonDigitSecondEndsThePair", "1G", 2, {0x01}, 1},
        {"LeadingSpaceIsSkipped", " 7", 2, {0x07}, 1},
        {"LeadingTabIsSkipped", "\t9", 2, {0x09}, 1},
        {"MinusOneIsTwosComplement", "-1", 2, {0xFF}, 1},
        {"MinusF", "-F", 2, {0xF1}, 1},
        {"PlusF", "+F", 2, {0x0F}, 1},
        {"SignsAlone", "+-", 2, {0x00}, 1},
        {"TwoSpaces", "  ", 2, {0x00}, 1},
        {"HexPrefixHasNoDigitAfterIt", "0x", 2, {0x00}, 1},
        {"LetterThenDigit", "x5", 2, {0x00}, 1},
        {"EachPairIsReadAlone", "1GG1 7-1+F", 10, {0x01, 0x00, 0x07, 0xFF, 0x0F}, 5},
        {"CountShorterThanText", "41424344", 4, {0x41, 0x42}, 2},
        {"OneCharacter", "4", 1, {}, 0},
        {"CountZero", "41", 0, {}, 0},
        {"CountNegative", "41", -2, {}, 0},
        {"Count128", std::string(128, 'A'), 128, std::vector<uint8_t>(64, 0xAA), 64},
        {"Over511CharactersStopsAt255Bytes", over511, 600, std::vector<uint8_t>(255, 0x11), 255},
    };
}

class Decoding : public HexTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decoding, FollowsThePairRuleAndZeroFillsTheDestination)
{
    const DecodeCase& c = GetParam();
    EXPECT_EQ(Decode(c.text, c.count), c.result);
    // Comparing all 256 bytes also proves the zero fill when nothing is decoded, as with a count
    // of 0 or -2.
    EXPECT_EQ(out, Field256(c.bytes));
    // The trace carries the count exactly as passed, even -2 or 600, and is sent once. The
    // assertion must stop the test on a mismatch because the next line indexes the list.
    ASSERT_THAT(host.requests, ElementsAre(TraceText("Hex Char Conv iArrSourceSizeIn Len " +
                                                     std::to_string(c.count))));
    EXPECT_EQ(host.requests[0].source, SD_LIB_SOURCE);
}

INSTANTIATE_TEST_SUITE_P(Table, Decoding, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& info) { return info.param.name; });

// Unlike a count of zero with text present, which clears the destination and traces, an empty or
// null text returns before doing either.
TEST_F(HexTest, EmptyOrNullTextLeavesTheDestinationAndTracesNothing)
{
    EXPECT_EQ(Decode("", 4), 0);
    EXPECT_EQ(SetByteArrayHexCharToHexArrayOfBytes(nullptr, 4, (char*)out.data()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(256, kUntouched));
    EXPECT_THAT(host.requests, IsEmpty());
}

TEST_F(HexTest, DecoderTraceFollowsTheLevel)
{
    *driver.levelAddress = 2;
    // The level changes only the trace: the two pairs still decode at level 2.
    EXPECT_EQ(Decode("4142", 4), 2);
    EXPECT_THAT(host.requests, IsEmpty());
}

// ---- Hex text of a string write ------------------------------------------------------------

// A write's text ends at its first zero byte or after maxLength characters. Below level 3
// the decoder finds that end itself, from level 3 on it is found first for the trace:
// both must give what the length-driven conversion gives for that length, and write no
// byte past those decoded.
struct WriteText {
    std::vector<uint8_t> field;  // 256 bytes, as in a value record
    // Must not exceed the 256 bytes of field, because TextLength searches that many bytes; the
    // texts here use 128 and 255.
    int maxLength;
};

// Works out the length independently of the decoder under test. A zero byte at index 5 gives 5;
// with none among the first maxLength bytes the result is maxLength.
int TextLength(const WriteText& t)
{
    const void* end = std::memchr(t.field.data(), 0, (size_t)t.maxLength);
    return end ? (int)((const uint8_t*)end - t.field.data()) : t.maxLength;
}

// Returns the same 599 texts on each call (68 with one odd character, 131 by length, 400 random),
// so each level is tested on identical input and a failing index can be found again.
std::vector<WriteText> WriteTexts()
{
    std::vector<WriteText> texts;
    const std::string kAllDigits = "0123456789abcdefABCDEF0123456789";  // 32 characters
    // One character that is not a hex digit, or a zero byte, at every place of the first
    // 32, which the decoder takes eight pairs a step.
    for (uint8_t odd : {(uint8_t)'G', (uint8_t)0}) {
        // Goes two places past the 32 characters, so the odd one also lands just behind the first
        // full step, at 32 and 33.
        for (int at = 0; at < 34; ++at) {
            // The filler is itself a hex digit, so a text without a zero byte runs on to the limit
            // of 128 characters.
            WriteText t{std::vector<uint8_t>(256, 'E'), 128};
            std::copy(kAllDigits.begin(), kAllDigits.end(), t.field.begin());
            t.field[(size_t)at] = odd;
            texts.push_back(t);
        }
    }
    // Every length from 0 to 130 of pure digits, ended by a zero byte.
    for (int length = 0; length <= 130; ++length) {
        // Lengths 129 and 130 lie beyond the limit of 128 and must be cut there, while odd lengths
        // leave a last character unused.
        WriteText t{std::vector<uint8_t>(256, 0), 128};
        for (int i = 0; i < length; ++i) t.field[(size_t)i] = (uint8_t)kAllDigits[(size_t)i % 32];
        texts.push_back(t);
    }
    // Random texts of digits, signs, white space, other letters and a rare zero byte, with
    // the field's whole length open to the longer limit.
    std::mt19937 random(20261219u);
    // The terminator is excluded from the draw below by the "- 1", so zero bytes come only from
    // the separate one-in-sixty chance.
    const char alphabet[] = "0123456789abcdefABCDEF0123456789ABCDEF-+ \tgxZ";
    for (int sample = 0; sample < 400; ++sample) {
        // Each fifth sample, starting with the first, uses the longer limit of 255, an odd number
        // whose last character has no partner.
        WriteText t{std::vector<uint8_t>(256), sample % 5 == 0 ? 255 : 128};
        for (uint8_t& b : t.field) {
            b = random() % 60 == 0 ? 0 : (uint8_t)alphabet[random() % (sizeof alphabet - 1)];
        }
        texts.push_back(t);
    }
    return texts;
}

TEST_F(HexTest, WriteTextDecodesAsTheLengthDrivenConversionAtEveryLevel)
{
    // Levels 0 and 2 take the path that finds the end while decoding, level 3 the one that
    // measures the text first.
    for (int level : {0, 2, 3}) {
        *driver.levelAddress = level;
        int index = 0;
        for (const WriteText& t : WriteTexts()) {
            SCOPED_TRACE("level " + std::to_string(level) + ", text " + std::to_string(index++));
            int length = TextLength(t);
            std::vector<uint8_t> expected(256, kUntouched);
            // The reference result. This conversion also fills its destination with zeros, so
            // expected is cut to the decoded pairs before comparing.
            int pairs = SetByteArrayHexCharToHexArrayOfBytes((const char*)t.field.data(), length,
                                                             (char*)expected.data());
            expected.resize((size_t)pairs);
            // The reference call traces at level 3 too; without this its trace would be counted as
            // one from DecodeHexWrite.
            host.Clear();

            std::vector<uint8_t> source(t.field);  // exactly 256 bytes on the heap
            std::vector<uint8_t> bytes(256, kUntouched);
            int count = DecodeHexWrite((const char*)source.data(), t.maxLength, bytes.data());
            // Must stop the test on a mismatch, since count is used as an offset into bytes below.
            ASSERT_EQ(count, pairs);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
            // DecodeHexWrite does not clear the rest of its destination, so each byte after the
            // decoded ones must still hold the filler.
            EXPECT_TRUE(std::all_of(bytes.begin() + count, bytes.end(),
                                    [](uint8_t b) { return b == kUntouched; }));
            // A text that starts with a zero byte is empty and is not traced even at level 3.
            if (level >= 3 && t.field[0] != 0) {
                EXPECT_THAT(host.requests,
                            ElementsAre(TraceText("Hex Char Conv iArrSourceSizeIn Len " +
                                                  std::to_string(length))));
            } else {
                EXPECT_THAT(host.requests, IsEmpty());
            }
        }
    }
}

// ---- Bytes to hex text ----------------------------------------------------------------------

struct EncodeCase {
    std::string name;
    std::vector<uint8_t> bytes;
    int count;
    std::string text;
};

std::vector<EncodeCase> EncodeCases()
{
    std::string ab;
    // 127 bytes of 0xAB give 254 characters, the longest text that is written; the 200-byte row
    // must produce exactly this.
    for (int i = 0; i < 127; ++i) ab += "AB";
    return {
        {"ZeroByteInside", {0x01, 0xAB, 0x00}, 3, "01AB00"},
        {"FirstByteZero", {0x00, 0x41}, 2, "0041"},
        {"HighBytes", {0x80, 0xFF, 0x7F}, 3, "80FF7F"},
        {"Longest", std::vector<uint8_t>(127, 0xFF), 127, std::string(254, 'F')},
        {"Over127StopsAt127", std::vector<uint8_t>(200, 0xAB), 200, ab},
        {"CountShorterThanBytes", {0x41, 0x42, 0x43}, 2, "4142"},
        {"CountZero", {0x41}, 0, ""},
        {"CountNegative", {0x41}, -5, ""},
    };
}

class Encoding : public HexTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(Encoding, WritesUpperCaseHexAndZeroFillsTheDestination)
{
    const EncodeCase& c = GetParam();
    *driver.levelAddress = 4;
    // The result is 1 whenever there is a source, even for a count of 0 or -5, where the
    // destination is only cleared. The level is raised to 4 to show that the encoder sends no
    // trace.
    EXPECT_EQ(Encode(c.bytes, c.count), 1);
    EXPECT_EQ(out, Field256(Bytes(c.text)));
    EXPECT_THAT(host.requests, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, Encoding, ::testing::ValuesIn(EncodeCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(HexTest, NullSourceLeavesTheDestination)
{
    // The empty vector reaches the encoder as a null pointer; the count of 3 shows that null is
    // refused before the count matters.
    EXPECT_EQ(Encode({}, 3), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(256, kUntouched));
}

// ---- The control-value helpers --------------------------------------------------------------

TEST_F(HexTest, ControlValuesAreZeroToThirtyOneUnsigned)
{
    // The last two values would be negative as signed numbers and would pass a signed "below 32"
    // test, so they pin the unsigned comparison.
    const std::pair<uint32_t, int> cases[] = {{0, 1},           {1, 1},          {31, 1},
                                              {32, 0},          {127, 0},        {255, 0},
                                              {0xFFFFFFFFu, 0}, {0x80000000u, 0}};
    for (auto [value, expected] : cases) {
        EXPECT_EQ(IsControlCharByDec(value), expected) << value;
    }
}

TEST_F(HexTest, ControlValueBecomesAOneCharacterStringOfExactlyTwoBytes)
{
    // Zero and values above 31 both give an empty string, so the caller cannot tell them apart
    // from the text.
    const std::pair<uint32_t, uint8_t> cases[] = {{10, 0x0A}, {1, 0x01},  {31, 0x1F},
                                                  {0, 0x00},  {32, 0x00}, {0xFFFFFFFFu, 0x00}};
    for (auto [value, first] : cases) {
        // The third byte is a guard: it must keep its filler, which proves that only the character
        // and its terminator are written.
        char destination[3] = {(char)kUntouched, (char)kUntouched, (char)kUntouched};
        SetDecimalControlToReturnHEXAs1Byte(value, destination);
        EXPECT_EQ((uint8_t)destination[0], first) << value;
        EXPECT_EQ(destination[1], 0) << value;
        EXPECT_EQ((uint8_t)destination[2], kUntouched) << value;
    }
}

// ---- Against xxd ----------------------------------------------------------------------------

// Runs xxd with args on input through the shell (under qemu-arm too: the shell and xxd
// are the machine's own programs) and returns what it printed.
std::vector<uint8_t> Xxd(const std::string& args, const std::vector<uint8_t>& input)
{
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/hextest-XXXXXX";
    // mkstemp replaces the six X characters in place, so it needs a writable copy with a
    // terminator.
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp " << name.data();
        return {};
    }
    // A short write is only recorded as a failure, so the file is still closed and removed below.
    if (!input.empty() && write(fd, input.data(), input.size()) != (ssize_t)input.size()) {
        ADD_FAILURE() << "write " << name.data();
    }
    close(fd);
    // The quotes keep a space in the directory name from splitting the path.
    std::string command = "xxd " + args + " < '" + std::string(name.data()) + "'";
    std::vector<uint8_t> output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen " << command;
    } else {
        // An int, because a byte of 0xFF in binary output must stay distinct from EOF.
        int c;
        while ((c = std::fgetc(pipe)) != EOF) output.push_back((uint8_t)c);
        // Also fails when the shell cannot find xxd, as the shell then exits with a non-zero
        // status.
        EXPECT_EQ(pclose(pipe), 0) << command;
    }
    // Must come after pclose: the shell opens the file by its name and may not have done so when
    // popen returns.
    unlink(name.data());
    return output;
}

constexpr unsigned kSeed = 20261218;
constexpr int kSamples = 40;

TEST_F(HexTest, EncodingEqualsXxdUpperCasePlain)
{
    std::mt19937 random(kSeed);
    for (int sample = 0; sample < kSamples; ++sample) {
        // 1 to 127 bytes, so no sample reaches the encoder's cut-off.
        std::vector<uint8_t> bytes(1 + random() % 127);
        for (uint8_t& b : bytes) b = (uint8_t)random();
        // A leading zero byte would end the input at once if the source were treated as a string.
        if (sample % 4 == 0) bytes[0] = 0;
        std::vector<uint8_t> expected;
        for (uint8_t c : Xxd("-p -u", bytes)) {
            // xxd breaks plain output into lines, while the encoder writes one unbroken text.
            if (c != '\n') expected.push_back(c);
        }
        ASSERT_EQ(expected.size(), bytes.size() * 2) << "xxd output, sample " << sample;
        // The destination is reused, so without the refill the zeros left by the previous sample
        // could hide a missing zero fill.
        std::fill(out.begin(), out.end(), kUntouched);
        EXPECT_EQ(Encode(bytes, (int)bytes.size()), 1);
        EXPECT_EQ(out, Field256(expected)) << "seed " << kSeed << " sample " << sample;
    }
}

TEST_F(HexTest, DecodingWellFormedTextEqualsXxdReverse)
{
    std::mt19937 random(kSeed + 1);
    const char digits[] = "0123456789abcdefABCDEF";
    *driver.levelAddress = 0;
    for (int sample = 0; sample < kSamples; ++sample) {
        // At most 255 pairs, which is 510 characters, so the decoder's limit is never passed.
        size_t pairs = 1 + random() % 255;
        std::string text;
        // 22 is the number of digits without the string's terminator; mixing both cases within a
        // pair is intended.
        for (size_t i = 0; i < 2 * pairs; ++i) text += digits[random() % 22];
        std::vector<uint8_t> expected = Xxd("-r -p", Bytes(text));
        ASSERT_EQ(expected.size(), pairs) << "xxd output, sample " << sample;
        std::fill(out.begin(), out.end(), kUntouched);
        EXPECT_EQ(Decode(text, (int)text.size()), (int)pairs);
        EXPECT_EQ(out, Field256(expected)) << "seed " << kSeed + 1 << " text " << text;
    }
}

}  // namespace
