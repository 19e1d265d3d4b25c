// Hex text conversions: hex text to bytes for string writes, bytes to upper-case hex
// text for value reports. No state, no allocation; one trace.
#ifndef SERIAL_LIB_H
#define SERIAL_LIB_H

#include <stdint.h>

// 1 if value, taken as unsigned, is 31 or less; else 0.
int IsControlCharByDec(uint32_t value);

// Writes exactly two bytes to destination: the control character and a zero for 1 to 31,
// two zeros for 0 and for anything above 31.
void SetDecimalControlToReturnHEXAs1Byte(uint32_t value, char* destination);

// Decodes iArrSourceSizeIn characters of hex text in pairs into destination, which must
// hold 256 bytes; text must hold iArrSourceSizeIn characters. Stops at 255 bytes.
// Returns the number of bytes decoded; an empty or null text leaves destination alone.
int SetByteArrayHexCharToHexArrayOfBytes(const char* text, int iArrSourceSizeIn, char* destination);

// The same conversion with the same trace, for a text that ends at its first zero byte or
// after maxLength characters, whichever comes first (maxLength 0 to 510): the decoding of
// a string write. Writes only the bytes decoded, at bytes, which must not overlap text;
// returns their number.
int DecodeHexWrite(const char* text, int maxLength, uint8_t* bytes);

// Encodes count bytes as upper-case hex text into destination, which must hold 256
// bytes; bytes must hold count bytes. Stops at 127 bytes. Returns 1 if destination was
// written, 0 for a null source (destination untouched).
int SetByteArrayCharToHexString(const uint8_t* bytes, int count, char* destination);

#endif  // SERIAL_LIB_H
