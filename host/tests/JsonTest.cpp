// JSON lines: escaping, the UTF-8 test that chooses "value" or "hex", and the time stamp.
#include <gtest/gtest.h>

#include <string>

#include "Json.h"

namespace {

// Compares the exact text of JSON strings, times, records and status lines with written-out
// expectations, then does the same for the forms a record can take on stdout. Each table row
// becomes a test of its own through a parameterized fixture, so one wrong row fails alone under
// its name. The record tests build on what the string, UTF-8 and time tests check one by one. The
// fixed time kExampleMs is shared by both halves of the code.
struct StringCase {
    const char* name;
    std::string in;
    std::string out;
};

const StringCase kStringCases[] = {
    {"PlainTextPasses", "hello, world", "\"hello, world\""},
    {"QuoteAndBackslashEscaped", "say \"C:\\\"", "\"say \\\"C:\\\\\\\"\""},
    {"NamedControls", "a\nb\rc\td\be\ff", "\"a\\nb\\rc\\td\\be\\ff\""},
    {"OtherControlsAsUnicode", std::string("\x00\x01\x1b[0m\x1f", 7),
     "\"\\u0000\\u0001\\u001b[0m\\u001f\""},
    {"DelAsUnicode", "\x7f", "\"\\u007f\""},
    {"C1ControlsAsUnicode",
     "\xc2\x80\xc2\x9b"
     "31m",
     "\"\\u0080\\u009b31m\""},
    {"NoBreakSpaceAndBeyondPass", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"SlashIsNotEscaped", "a/b", "\"a/b\""},
    {"Empty", "", "\"\""},
};

class JsonStringTable : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTable, EscapesWhatJsonAndTerminalsNeed)
{
    EXPECT_EQ(JsonString(GetParam().in), GetParam().out);
}

// The lambda turns the row's name into the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, JsonStringTable, ::testing::ValuesIn(kStringCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool text;
};

// Rows sit on both sides of a limit: F4 8F BF BF is U+10FFFF and F4 90 80 80 is one above it. C0
// AF and E0 80 AF both spell '/' (0x2F) in more bytes than it needs, and ED A0 80 is the surrogate
// U+D800.
const Utf8Case kUtf8Cases[] = {
    {"Ascii", "abc", true},
    {"ControlsAreText", "\x01\x1b\x7f", true},
    {"TwoThreeFourByteForms", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
    {"LargestCodePoint", "\xf4\x8f\xbf\xbf", true},
    {"LoneContinuation", "\x80", false},
    {"OverlongSlash", "\xc0\xaf", false},
    {"OverlongThreeByte", "\xe0\x80\xaf", false},
    {"Surrogate", "\xed\xa0\x80", false},
    {"AboveUnicode", "\xf4\x90\x80\x80", false},
    {"CutShortAtTheEnd", "ab\xe2\x82", false},
    {"LeadByteBeforeAscii", "\xc3(", false},
    {"FeAndFf", "\xfe\xff", false},
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, TellsTextFromOtherBytes)
{
    const std::string& bytes = GetParam().bytes;
    EXPECT_EQ(IsUtf8Text((const uint8_t*)bytes.data(), bytes.size()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Utf8Table, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

const int64_t kExampleMs = 1797606245123;  // 2026-12-18T15:04:05.123Z

TEST(JsonTime, IsUtcWithMillisecondsAndPadding)
{
    EXPECT_EQ(JsonTime(kExampleMs), "2026-12-18T15:04:05.123Z");
    EXPECT_EQ(JsonTime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(JsonTime(951782400007), "2000-02-29T00:00:00.007Z");
    // Rounding must go down, not towards zero: -1 ms is second -1 plus 999 ms, not second 0 less
    // one.
    EXPECT_EQ(JsonTime(-1), "1969-12-31T23:59:59.999Z");
    // The time of day is kept from one call to the next: a new second, and back, are seen.
    EXPECT_EQ(JsonTime(kExampleMs + 876), "2026-12-18T15:04:05.999Z");
    // 123 + 877 is 1000, so the milliseconds return to 000 and the second goes from 05 to 06.
    EXPECT_EQ(JsonTime(kExampleMs + 877), "2026-12-18T15:04:06.000Z");
    EXPECT_EQ(JsonTime(kExampleMs), "2026-12-18T15:04:05.123Z");
}

TEST(JsonRecord, TextIsAValueAndOtherBytesOrHexModeAreHex)
{
    const std::string text = "21.5 \"C\"\n";
    EXPECT_EQ(JsonRecord(kExampleMs, "a", 1, (const uint8_t*)text.data(), text.size(), false),
              "{\"time\":\"2026-12-18T15:04:05.123Z\",\"network\":\"a\",\"point\":1,"
              "\"value\":\"21.5 \\\"C\\\"\\n\"}");
    // The 0xff alone rules out UTF-8, so the whole payload goes to "hex", two lower-case digits a
    // byte, the readable 0x41 included.
    const uint8_t bytes[] = {0x00, 0xff, 0x41, 0x9b};
    EXPECT_EQ(JsonRecord(kExampleMs, "line-2", 7, bytes, sizeof bytes, false),
              "{\"time\":\"2026-12-18T15:04:05.123Z\",\"network\":\"line-2\",\"point\":7,"
              "\"hex\":\"00ff419b\"}");
    // "AB" is valid text, but the last argument forces hex: 0x41 and 0x42 give 4142.
    EXPECT_EQ(JsonRecord(kExampleMs, "b", -3, (const uint8_t*)"AB", 2, true),
              "{\"time\":\"2026-12-18T15:04:05.123Z\",\"network\":\"b\",\"point\":-3,"
              "\"hex\":\"4142\"}");
    // A null pointer is accepted with length 0, and no bytes count as text, so the key is "value".
    EXPECT_EQ(JsonRecord(kExampleMs, "b", 1, nullptr, 0, false),
              "{\"time\":\"2026-12-18T15:04:05.123Z\",\"network\":\"b\",\"point\":1,"
              "\"value\":\"\"}");
}

TEST(JsonRecord, EveryByteValueGivesOneLineOfPrintableAsciiOrUtf8)
{
    // An int counter, since a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        uint8_t byte = (uint8_t)b;
        std::string line = JsonRecord(0, "a", 1, &byte, 1, false);
        // A newline is 0x0a, below 0x20, so this check also proves that the record stays on one
        // line.
        for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << b;
    }
}

TEST(JsonStatus, NamesTheNetworkAndItsState)
{
    EXPECT_EQ(JsonStatus(kExampleMs, "a", true),
              "{\"time\":\"2026-12-18T15:04:05.123Z\",\"network\":\"a\",\"status\":\"online\"}");
    EXPECT_EQ(JsonStatus(kExampleMs, "a_1", false),
              "{\"time\":\"2026-12-18T15:04:05.123Z\",\"network\":\"a_1\",\"status\":\"offline\"}");
}

}  // namespace

// ---- A record's stdout forms ----------------------------------------------------------------

#include "Output.h"

namespace {

struct FormCase {
    const char* name;
    OutputForm form;
    // Text as a C string, so it cannot carry a zero byte; with hex set it holds hex digits
    // instead, as in "00FF41".
    const char* text;
    bool hex;
    bool showEmpty;
    std::string out;
};

// The text forms escape control bytes and add one real newline, so "hi\n" ends in a written \n and
// then a line end. Raw adds nothing: six digits give exactly three bytes, and its expected literal
// is split so that 'A' is not read as part of the \xff escape.
const FormCase kForms[] = {
    {"OneNetworkIsPointAndText", OutputForm::Text, "a\x1b[0m", false, false, "7 a\\x1b[0m\n"},
    {"SeveralNetworksNameTheirs", OutputForm::NamedText, "hi\n", false, false, "dock-2/7 hi\\n\n"},
    {"HexModeTextIsShownAsTheDriverGaveIt", OutputForm::NamedText, "4142", true, false,
     "dock-2/7 4142\n"},
    {"JsonOfPlainText", OutputForm::Json, "21.5", false, false,
     "{\"time\":\"2026-12-18T15:04:05.123Z\",\"network\":\"dock-2\",\"point\":7,"
     "\"value\":\"21.5\"}\n"},
    {"JsonOfHexModeIsHexOfTheBytes", OutputForm::Json, "00FF41", true, false,
     "{\"time\":\"2026-12-18T15:04:05.123Z\",\"network\":\"dock-2\",\"point\":7,"
     "\"hex\":\"00ff41\"}\n"},
    {"RawIsTheDecodedBytes", OutputForm::Raw, "00FF41", true, false,
     std::string("\0\xff"
                 "A",
                 3)},
    {"EmptyTextShowsNothing", OutputForm::Json, "", false, false, ""},
    {"EmptyTextWithShowEmpty", OutputForm::NamedText, "", false, true, "dock-2/7 \n"},
};

class RecordForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(RecordForms, ShowTheRecordAsAsked)
{
    const FormCase& c = GetParam();
    // Network, point and time are the same for every row, which is why the expected texts can
    // spell out dock-2, 7 and the example time.
    EXPECT_EQ(FormatRecord(c.form, "dock-2", 7, c.text, c.hex, c.showEmpty, kExampleMs), c.out);
}

INSTANTIATE_TEST_SUITE_P(Forms, RecordForms, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
