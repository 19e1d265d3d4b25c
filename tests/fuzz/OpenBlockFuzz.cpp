// libFuzzer target: plugin-host's decoding of the driver's open request (1030). Any
// 60-byte block, handed over at exactly its size, must decode without reading past it,
// and each field must be the word or byte at its place in the host contract (PortSettings
// offset k at block offset k + 4). The line description for messages must come out for
// any values, as one printable line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Options.h"
#include "SerialDriver.h"
#include "SerialPort.h"

#include "FuzzCheck.h"

namespace {

// The PortSettings word at its offset, read through the open block's layout.
uint32_t SettingsWord(const PortOpenBlock& block, size_t settingsOffset)
{
    uint32_t word;
    std::memcpy(&word, (const uint8_t*)&block + settingsOffset + 4, sizeof word);
    return word;
}

uint8_t SettingsByte(const PortOpenBlock& block, size_t settingsOffset)
{
    return ((const uint8_t*)&block)[settingsOffset + 4];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(PortOpenBlock)) return 0;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[sizeof(PortOpenBlock)]);
    std::memcpy(exact.get(), data, sizeof(PortOpenBlock));
    LineConfig line = LineConfigOfOpenBlock(exact.get());

    PortOpenBlock block;
    std::memcpy(&block, data, sizeof block);
    const size_t words = offsetof(PortSettings, lineSettings);
    FUZZ_CHECK(line.settings.baud == SettingsWord(block, words + 0));
    FUZZ_CHECK(line.settings.dataBits == (int)SettingsWord(block, words + 4));
    FUZZ_CHECK((int)line.settings.parity == (int)SettingsWord(block, words + 8));
    FUZZ_CHECK(line.settings.stopBits == (int)SettingsWord(block, words + 12));
    FUZZ_CHECK((int)line.settings.flow == (int)SettingsWord(block, words + 16));
    FUZZ_CHECK(line.settings.framing == (int)SettingsWord(block, SD_FRAMING_WORD));
    // The words back are the words given (5 and 6 are unused and written as 0).
    uint32_t back[kLineSettingsWords];
    line.settings.ToWords(back);
    for (int i : {0, 1, 2, 3, 4, 7}) FUZZ_CHECK(back[i] == SettingsWord(block, words + 4 * i));
    FUZZ_CHECK(line.packetMode == (SettingsByte(block, SD_OPT_PACKET_MODE) == 1));
    FUZZ_CHECK(line.packetSize == (uint16_t)(SettingsByte(block, SD_OPT_PACKET_SIZE) |
                                             SettingsByte(block, SD_OPT_PACKET_SIZE + 1) << 8));
    FUZZ_CHECK(line.startChar == SettingsByte(block, SD_OPT_START_CHAR));
    FUZZ_CHECK(line.endChar == SettingsByte(block, SD_OPT_END_CHAR));

    std::string text = line.settings.Describe();
    FUZZ_CHECK(!text.empty());
    for (char c : text) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    return 0;
}
