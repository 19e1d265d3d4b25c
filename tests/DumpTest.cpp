// The byte dump: 16-byte lines of hex text and a printable column, traced at level 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "SerialDriverInternal.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Fills the hex part of a short line. A byte takes three characters, so 5 bytes leave 11 * 3 = 33
// blanks and 1 byte leaves 15 * 3 = 45, bringing the hex part to 48 characters.
std::string Spaces(size_t n)
{
    return std::string(n, ' ');
}

// Gives count bytes rising by one from first, wrapping from 0xFF to 0x00 if they get that far.
// Counting(0x3A, 6) gives 3a to 3f.
std::vector<uint8_t> Counting(uint8_t first, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = (uint8_t)(first + i);
    return bytes;
}

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver.Initialise(0, 0xD0D0);
        host.Clear();
    }
    // The bytes are copied to a block of exactly their count, so a read past it is caught.
    void Dump(const std::vector<uint8_t>& bytes, int32_t level)
    {
        *driver.levelAddress = level;
        // A Block of size 0 still owns one byte, so the count-zero case passes a valid address and
        // the silence comes from the count.
        Block block(bytes.size());
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(block.data(), bytes.data(), bytes.size());
        DumpBytes(block.data(), (int)bytes.size());
    }
    FakeHost host;
    // Declared after host so that it is destroyed first, while its destructor can still reach the
    // host.
    Driver driver{host};
};

// Must stay above kDumpCases, which copies it during static initialisation; within one source file
// that runs in order of definition. The three blanks after 3f are the byte's own separator and the
// two-blank gap before the printable column.
const std::string kDigitsLine =
    "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f   0123456789:;<=>?";

// lines holds the expected traces in order; an empty list means the dump must be silent.
struct DumpCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t level;
    std::vector<std::string> lines;
};

const DumpCase kDumpCases[] = {
    {"SixteenBytesMakeOneFullLine", Counting(0x30, 16), 2, {kDigitsLine}},
    {"SeventeenBytesAddALineOfOne",
     Counting(0x30, 17),
     2,
     {kDigitsLine, "40 " + Spaces(45) + "  @"}},
    {"ThirtyTwoBytesMakeTwoLinesAndNoEmptyThird",
     Counting(0x00, 32),
     2,
     {"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f   ................",
      "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f   ................"}},
    {"HelloIsFilledToFullWidthButItsColumnIsNot",
     {0x48, 0x65, 0x6C, 0x6C, 0x6F},
     2,
     {"48 65 6c 6c 6f " + Spaces(33) + "  Hello"}},
    {"TabAndDeleteShowAsStopsSpaceAsItself",
     {0x41, 0x09, 0x7F, 0x20},
     2,
     {"41 09 7f 20 " + Spaces(36) + "  A.. "}},
    {"ByteFFIsLowerCaseAndAStop", {0xFF}, 2, {"ff " + Spaces(45) + "  ."}},
    {"LevelOneTracesNothing", {0x48, 0x65, 0x6C, 0x6C, 0x6F}, 1, {}},
    {"LevelZeroTracesNothing", Counting(0x30, 40), 0, {}},
    {"LevelThreeTracesTheSameLine",
     {0x48, 0x65, 0x6C, 0x6C, 0x6F},
     3,
     {"48 65 6c 6c 6f " + Spaces(33) + "  Hello"}},
    {"LevelFourTracesTheSameLine",
     {0x48, 0x65, 0x6C, 0x6C, 0x6F},
     4,
     {"48 65 6c 6c 6f " + Spaces(33) + "  Hello"}},
    {"CountZeroTracesNothingAtLevelFour", {}, 4, {}},
};

class DumpLines : public DumpTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpLines, AreTracedAsTheHostSeesThem)
{
    const DumpCase& c = GetParam();
    Dump(c.bytes, c.level);
    EXPECT_THAT(host.Traces(), ElementsAreArray(c.lines));
    EXPECT_EQ(host.requests.size(), c.lines.size());  // traces and nothing else
    // Checks that the dump's traces name the driver's source file and carry the trace object given
    // in SetUp. For the silent cases the loop has nothing to run on.
    for (const Request& r : host.requests) {
        EXPECT_EQ(r.source, "source/SerialDriver.cpp");
        EXPECT_EQ(r.size, 12);
        EXPECT_EQ(r.traceObject, 0xD0D0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DumpLines, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DumpTest, NegativeCountTracesNothing)
{
    *driver.levelAddress = 4;
    uint8_t byte = 0x41;
    DumpBytes(&byte, -1);
    // Written as a subtraction because 2147483648 does not fit in an int. This smallest int has no
    // positive counterpart, so code that negated the count would go wrong on it. Just one byte
    // lies behind the pointer.
    DumpBytes(&byte, -2147483647 - 1);
    EXPECT_THAT(host.requests, IsEmpty());
}

// Every byte value: two lower-case digits, and the column shows 32..126 as themselves.
TEST_F(DumpTest, EveryByteValueFollowsTheHexAndPrintableRules)
{
    Dump(Counting(0x00, 256), 2);
    std::vector<std::string> lines = host.Traces();
    // The loop below indexes lines by b / 16, so a wrong count has to stop the test here.
    ASSERT_EQ(lines.size(), 16u);
    for (int b = 0; b < 256; ++b) {
        const std::string& line = lines[(size_t)b / 16];
        ASSERT_EQ(line.size(), 66u);
        size_t column = (size_t)b % 16;
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x ", (unsigned)b);
        EXPECT_EQ(line.substr(column * 3, 3), digits) << "byte " << b;
        char shown = (b >= 32 && b <= 126) ? (char)b : '.';
        EXPECT_EQ(line[50 + column], shown) << "byte " << b;
    }
    for (const std::string& line : lines) EXPECT_EQ(line.substr(48, 2), "  ");
}

TEST_F(DumpTest, LevelIsReadAfreshForEveryLine)
{
    // onRequest runs after the request is recorded, so the first of the three lines is kept and
    // the level drops before the second. A level read once per call would let all three through.
    host.onRequest = [&](int32_t code, void*, int32_t) {
        if (code == SD_REQ_TRACE) *driver.levelAddress = 1;
    };
    Dump(Counting(0x30, 48), 2);
    EXPECT_THAT(host.Traces(), ElementsAre(kDigitsLine));
}

TEST_F(DumpTest, EachCallStartsANewFirstLine)
{
    *driver.levelAddress = 2;
    // 10 and 6 bytes together would fill one line exactly, so bytes carried over from the first
    // call would appear as a single full line.
    std::vector<uint8_t> first = Counting(0x30, 10), second = Counting(0x3A, 6);
    DumpBytes(first.data(), (int)first.size());
    DumpBytes(second.data(), (int)second.size());
    EXPECT_THAT(host.Traces(),
                ElementsAre("30 31 32 33 34 35 36 37 38 39 " + Spaces(18) + "  0123456789",
                            "3a 3b 3c 3d 3e 3f " + Spaces(30) + "  :;<=>?"));
}

// Below level 2 the bytes are not examined at all, so even an unreadable address is safe.
TEST_F(DumpTest, BelowLevelTwoTheBytesAreNotRead)
{
    *driver.levelAddress = 1;
    DumpBytes(nullptr, 64);
    EXPECT_THAT(host.requests, IsEmpty());
}

}  // namespace
