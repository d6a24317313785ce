// Decimal by repeated subtraction of the powers of ten (no division on the board's paths that
// print and stop), hexadecimal backwards from the end of the buffer.
#include "oslib/diagnostics/number_format.h"

namespace {

const uint32_t kPowersOfTen[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                 10000u,      1000u,      100u,      10u,      1u};

char DecimalText[kDecimalTextSize];
#if !FIRMWARE_USER
char HexText[kHexTextSize];
#endif

}  // namespace

char* FormatDecimalInto(char* buffer, int32_t value) {
  char* p = buffer;
  uint32_t magnitude = uint32_t(value);
  if (value < 0) {
    *p++ = '-';
    magnitude = 0u - magnitude;  // exact for the most negative value as well
  }
  bool started = false;
  for (uint32_t power : kPowersOfTen) {
    char digit = '0';
    while (magnitude >= power) {
      magnitude -= power;
      digit++;
    }
    if (digit != '0' || started || power == 1) {
      *p++ = digit;
      started = true;
    }
  }
  *p = 0;
  return buffer;
}

char* FormatDecimal(int32_t value) { return FormatDecimalInto(DecimalText, value); }

char* FormatHexInto(char* buffer, uint32_t value) {
  char* p = buffer + kHexTextSize - 1;
  *p = 0;
  do {
    *--p = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value);
  *--p = 'x';
  *--p = '0';
  return p;
}

#if !FIRMWARE_USER
char* FormatHex(uint32_t value) { return FormatHexInto(HexText, value); }
#endif
