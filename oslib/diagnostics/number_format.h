// Numbers as text for the library's reports and the kernel's console commands.
#pragma once

#include <stdint.h>

// Room for a sign, ten digits and the NUL.
constexpr uint32_t kDecimalTextSize = 12;
// "0x", eight digits and the NUL.
constexpr uint32_t kHexTextSize = 11;

// The value in decimal into a caller's buffer of kDecimalTextSize bytes; answers the buffer.
char* FormatDecimalInto(char* buffer, int32_t value);
// The same in one static buffer, overwritten by the next call (not for two tasks at once).
char* FormatDecimal(int32_t value);
// "0x" and lower-case hex digits without leading zeros, into a caller's buffer of
// kHexTextSize bytes; answers where the text starts inside it.
char* FormatHexInto(char* buffer, uint32_t value);
#if !FIRMWARE_USER
char* FormatHex(uint32_t value);
#endif
