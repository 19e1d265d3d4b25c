// Hex text conversions between the host's string values and the bytes on the line.
#include "SerialLib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SerialDriverInternal.h"

enum { WORK_BUFFER = 256, MAX_DECODED = 255, MAX_ENCODED = 127 };

int IsControlCharByDec(uint32_t value)
{
    return value <= 31 ? 1 : 0;
}

void SetDecimalControlToReturnHEXAs1Byte(uint32_t value, char* destination)
{
    destination[0] = (value >= 1 && value <= 31) ? (char)value : 0;
    destination[1] = 0;
}

// Reads one pair as the standard base-16 conversion does: white space, a sign, then hex
// digits up to the first non-digit; nothing beyond the pair's two characters.
static long ReadHexPair(const char* pair)
{
    char text[3] = {pair[0], pair[1], 0};
    return strtol(text, NULL, 16);
}

int SetByteArrayHexCharToHexArrayOfBytes(const char* text, int iArrSourceSizeIn,
                                         char* destination)
{
    if (text == NULL || text[0] == 0) return 0;
    TraceFrom(SD_LIB_SOURCE, SD_LEVEL_INFO, "Hex Char Conv iArrSourceSizeIn Len %d",
              iArrSourceSizeIn);
    char work[WORK_BUFFER];
    memset(work, 0, sizeof work);
    int pairs = iArrSourceSizeIn > 0 ? iArrSourceSizeIn / 2 : 0;
    if (pairs > MAX_DECODED) pairs = MAX_DECODED;  // a zero byte always follows
    for (int i = 0; i < pairs; ++i) {
        long number = ReadHexPair(text + 2 * i);
        if (IsControlCharByDec((uint32_t)number)) {
            char control[2];
            SetDecimalControlToReturnHEXAs1Byte((uint32_t)number, control);
            work[i] = control[0];
        } else {
            char one[2];
            snprintf(one, sizeof one, "%c", (int)(unsigned char)number);
            work[i] = one[0];
        }
    }
    memcpy(destination, work, sizeof work);
    return pairs;
}

int SetByteArrayCharToHexString(const uint8_t* bytes, int count, char* destination)
{
    // Only a missing source writes nothing: a chunk that starts with a zero byte is
    // still data (hex mode exists for binary lines).
    if (bytes == NULL) return 0;
    char work[WORK_BUFFER];
    memset(work, 0, sizeof work);
    if (count > MAX_ENCODED) count = MAX_ENCODED;
    for (int i = 0; i < count; ++i) snprintf(work + 2 * i, 3, "%02X", (unsigned)bytes[i]);
    memcpy(destination, work, sizeof work);
    return 1;
}
