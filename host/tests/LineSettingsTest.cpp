// Line settings both ways through the PortSettings words, their description and the
// check of what a termios line can have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "LineSettings.h"

using ::testing::ElementsAre;

namespace {

// Checks that line settings survive the trip into an array of words and back, and that the words
// are described and judged as expected. Valid combinations go both ways through ToWords and
// FromWords, while the table starts from raw words so that it can also hold values no valid
// setting has. The last test covers the option words for parity and flow.
TEST(LineSettings, WordsGoBothWaysUnchanged)
{
    for (uint32_t baud : {50u, 9600u, 115200u, 4000000u}) {
        for (int32_t bits = 5; bits <= 8; ++bits) {
            for (Parity parity : {Parity::None, Parity::Odd, Parity::Even}) {
                for (Flow flow : {Flow::None, Flow::RtsCts, Flow::XonXoff}) {
                    LineSettings line;
                    line.baud = baud;
                    line.dataBits = bits;
                    line.parity = parity;
                    // Odd sizes get 2 stop bits and even ones 1 (5 and 7 give 2, 6 and 8 give 1),
                    // so both values are covered without another loop.
                    line.stopBits = bits % 2 + 1;
                    line.flow = flow;
                    line.framing = kFramingStxEtx;
                    uint32_t words[kLineSettingsWords];
                    line.ToWords(words);
                    EXPECT_EQ(LineSettings::FromWords(words), line) << line.Describe();
                }
            }
        }
    }
}

TEST(LineSettings, TheDefaultIs9600EightNoneOneUnframed)
{
    uint32_t words[kLineSettingsWords];
    LineSettings().ToWords(words);
    // Pins the word order: baud, data bits, parity, stop bits and flow come first. A changed
    // default or a moved word fails here, which the round trip alone would not notice.
    EXPECT_THAT(words, ElementsAre(9600u, 8u, 0u, 1u, 0u, 0u, 0u, 1u));
}

struct DescribeCase {
    const char* name;
    uint32_t words[kLineSettingsWords];
    const char* text;
    const char* unsupported;  // "" when a termios line can have it
};

// Parity words 0, 1, 2 read N, O, E and flow words 0, 1, 2 read none, rtscts, xonxoff. Any other
// word must still give a description, with '?' in its place, as 7 and 9 do.
const DescribeCase kDescribeCases[] = {
    {"Default", {9600, 8, 0, 1, 0, 0, 0, 1}, "9600 8N1, flow none", ""},
    {"SevenEvenTwoRtsCts", {115200, 7, 2, 2, 1, 0, 0, 1}, "115200 7E2, flow rtscts", ""},
    {"OddXonXoff", {300, 5, 1, 1, 2, 0, 0, 2}, "300 5O1, flow xonxoff", ""},
    {"UnknownParityAndFlow",
     {9600, 8, 7, 1, 9, 0, 0, 1},
     "9600 8?1, flow ?",
     "unsupported line settings"},
    {"NineDataBits",
     {9600, 9, 0, 1, 0, 0, 0, 1},
     "9600 9N1, flow none",
     "unsupported line settings"},
    {"NoSuchSpeed",
     {12345, 8, 0, 1, 0, 0, 0, 1},
     "12345 8N1, flow none",
     "unsupported baud rate 12345"},
};

class DescribeTable : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTable, SaysWhatTheWordsMeanAndWhetherATermiosLineCanHaveIt)
{
    const DescribeCase& c = GetParam();
    LineSettings line = LineSettings::FromWords(c.words);
    EXPECT_EQ(line.Describe(), c.text);
    std::string error;
    EXPECT_EQ(line.Supported(&error), std::string(c.unsupported).empty());
    // Also checks that a supported line leaves the error text untouched, as it starts empty.
    EXPECT_EQ(error, c.unsupported);
}

INSTANTIATE_TEST_SUITE_P(Words, DescribeTable, ::testing::ValuesIn(kDescribeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineSettings, ParityAndFlowNamesAreTheOptionsOwn)
{
    Parity parity = Parity::None;
    EXPECT_TRUE(ParseParity("o", &parity));
    EXPECT_EQ(parity, Parity::Odd);
    EXPECT_TRUE(ParseParity("even", &parity));
    EXPECT_EQ(parity, Parity::Even);
    // An unknown word is refused by the return value; the tests make no claim about what the
    // output then holds.
    EXPECT_FALSE(ParseParity("mark", &parity));
    Flow flow = Flow::None;
    EXPECT_TRUE(ParseFlow("xonxoff", &flow));
    EXPECT_EQ(flow, Flow::XonXoff);
    EXPECT_FALSE(ParseFlow("dtrdsr", &flow));
}

}  // namespace
