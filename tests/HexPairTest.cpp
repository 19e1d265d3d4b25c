// The table-driven hex conversions against the standard readings they stand for: every
// pair of characters decodes as strtol reads it, every byte encodes as "%02X" prints it,
// and a destination that shares memory with its source gets the same result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SerialLib.h"

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Size of the destination field. The encoder and overlap tests compare all 256 bytes, so the zeros
// behind the text count as part of the result.
enum { FIELD = 256 };

// The reference reading. strtol skips leading blanks, takes a sign and stops at the first
// character that is no hex digit: " 5" and "5g" give 5, "g5" gives 0, and "-1" gives -1, which the
// cast turns into 0xFF.
uint8_t StrtolByte(char first, char second)
{
    const char pair[3] = {first, second, 0};
    return (uint8_t)std::strtol(pair, nullptr, 16);
}

std::string Describe(int first, int second, int got, int expected)
{
    char text[64];
    std::snprintf(text, sizeof text, "pair 0x%02x 0x%02x: 0x%02x, strtol 0x%02x", first, second,
                  got, expected);
    return text;
}

std::vector<uint8_t> EveryByte()
{
    std::vector<uint8_t> bytes(256);
    for (int b = 0; b < 256; ++b) bytes[(size_t)b] = (uint8_t)b;
    return bytes;
}

// The bytes are unsigned, so 0xFF prints as "FF" with no sign extension, and three characters hold
// the two digits and the terminator.
std::string PrintfHex(const uint8_t* bytes, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

// Behind an ordinary first pair, so that a zero first character cannot end the text.
TEST(HexPairTest, EveryPairDecodesAsStrtolReadsIt)
{
    // Mismatches are gathered and checked once at the end, so a fault common to many of the 65536
    // pairs gives one failure listing them.
    std::vector<std::string> mismatches;
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const char text[4] = {'4', '1', (char)first, (char)second};
            uint8_t out[FIELD];
            // A filler other than zero, so that the zero checked behind the two decoded bytes must
            // have been written by the conversion.
            std::memset(out, 0xA5, sizeof out);
            int decoded = SetByteArrayHexCharToHexArrayOfBytes(text, 4, (char*)out);
            uint8_t expected = StrtolByte((char)first, (char)second);
            if (decoded != 2 || out[0] != 0x41 || out[1] != expected || out[2] != 0) {
                mismatches.push_back(Describe(first, second, out[1], expected));
            }
        }
    }
    EXPECT_THAT(mismatches, IsEmpty());
}

TEST(HexPairTest, EveryPairWithANonZeroFirstCharacterDecodesAsTheFirstPair)
{
    std::vector<std::string> mismatches;
    // Starts at 1 because a zero first character would end the text before any pair. A zero in
    // second place stays in: '5' followed by zero still counts as one pair and reads as 5.
    for (int first = 1; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const char text[2] = {(char)first, (char)second};
            uint8_t out[FIELD];
            std::memset(out, 0xA5, sizeof out);
            int decoded = SetByteArrayHexCharToHexArrayOfBytes(text, 2, (char*)out);
            uint8_t expected = StrtolByte((char)first, (char)second);
            if (decoded != 1 || out[0] != expected) {
                mismatches.push_back(Describe(first, second, out[0], expected));
            }
        }
    }
    EXPECT_THAT(mismatches, IsEmpty());
}

// Two chunks of 127 and one of 2 cover every byte value in every encoder slot pattern.
TEST(HexPairTest, EveryByteEncodesAsPrintfPrintsIt)
{
    std::vector<uint8_t> bytes = EveryByte();
    for (size_t start = 0; start < bytes.size(); start += 127) {
        int count = (int)std::min<size_t>(127, bytes.size() - start);
        char out[FIELD];
        std::memset(out, 0x5A, sizeof out);
        ASSERT_EQ(SetByteArrayCharToHexString(bytes.data() + start, count, out), 1);
        std::string expected = PrintfHex(bytes.data() + start, count);
        // 127 bytes make 254 digits and leave two zeros; the last chunk's 2 bytes make 4 digits
        // and leave 252. The 0x5A filler would show up wherever the encoder had not cleared the
        // field.
        expected.resize(FIELD, '\0');
        EXPECT_EQ(std::string(out, sizeof out), expected) << "from byte " << start;
    }
}

struct OverlapCase {
    const char* name;
    size_t sourceAt;  // where the source starts inside a shared buffer
    size_t destinationAt;
};

// The field covers 256 bytes from its start. In the last case the encoder's 127 source bytes end
// just before it, while the decoder's 128 characters reach one byte into it. The furthest field
// ends at 383, within the 512-byte buffer.
const OverlapCase kOverlapCases[] = {
    {"InPlace", 0, 0},
    {"SourceInsideTheField", 100, 0},
    {"SourceJustBeforeTheField", 0, 20},
    {"FieldStartsAtCharacter127", 0, 127},
};

class SharedBuffer : public ::testing::TestWithParam<OverlapCase> {};

// The result must not depend on whether source and destination share memory.
TEST_P(SharedBuffer, EncodingGivesTheSeparateBufferResult)
{
    const OverlapCase& c = GetParam();
    std::vector<uint8_t> chunk(127);
    // 37 is odd, so the 127 values are all different modulo 256: 3, 40, 77 and so on, wrapping to
    // 6 at i = 7. A byte overwritten before it was read would therefore show in the result.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = (uint8_t)(i * 37 + 3);
    char separate[FIELD];
    SetByteArrayCharToHexString(chunk.data(), (int)chunk.size(), separate);

    std::vector<uint8_t> shared(512, 0xEE);
    std::memcpy(shared.data() + c.sourceAt, chunk.data(), chunk.size());
    ASSERT_EQ(SetByteArrayCharToHexString(shared.data() + c.sourceAt, (int)chunk.size(),
                                          (char*)shared.data() + c.destinationAt),
              1);
    EXPECT_THAT(std::vector<uint8_t>(shared.begin() + c.destinationAt,
                                     shared.begin() + c.destinationAt + FIELD),
                ElementsAreArray((const uint8_t*)separate, FIELD));
}

TEST_P(SharedBuffer, DecodingGivesTheSeparateBufferResult)
{
    const OverlapCase& c = GetParam();
    std::string text;
    // Picks one of four bytes in turn, giving "9C0700FF" sixteen times: 128 characters for 64
    // bytes, with a zero and a high byte among them.
    for (int i = 0; i < 64; ++i) text += PrintfHex((const uint8_t*)"\x9c\x07\x00\xff" + i % 4, 1);
    // Character 10 opens the sixth pair, "07", which becomes " 7" and still decodes as 7, so the
    // count stays 64.
    text[10] = ' ';  // a pair off the two-digit path
    char separate[FIELD];
    ASSERT_EQ(SetByteArrayHexCharToHexArrayOfBytes(text.data(), (int)text.size(), separate), 64);

    std::vector<uint8_t> shared(512, 0xEE);
    std::memcpy(shared.data() + c.sourceAt, text.data(), text.size());
    ASSERT_EQ(SetByteArrayHexCharToHexArrayOfBytes((const char*)shared.data() + c.sourceAt,
                                                   (int)text.size(),
                                                   (char*)shared.data() + c.destinationAt),
              64);
    EXPECT_THAT(std::vector<uint8_t>(shared.begin() + c.destinationAt,
                                     shared.begin() + c.destinationAt + FIELD),
                ElementsAreArray((const uint8_t*)separate, FIELD));
}

INSTANTIATE_TEST_SUITE_P(Table, SharedBuffer, ::testing::ValuesIn(kOverlapCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
