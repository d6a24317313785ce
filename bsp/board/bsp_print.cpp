// A small formatter for the board's console lines; output goes to the kernel console string
// routine when it is linked, else to the serial console's character routine.
#include <stdarg.h>

#include "bsp/board/soc.h"
#include "kernel/processor/exception.h"
#include "kernel/hooks/serial_hooks.h"


namespace {

// Keeps one byte free for the terminator: with size 256, at stops at 255, so the closing b[at] = 0
// stays inside the buffer. Characters beyond that are dropped silently.
void Out(char* buffer, uint32_t& at, uint32_t size, char c) {
  if (at + 1 < size) buffer[at++] = c;
}

void Number(char* b, uint32_t& at, uint32_t size, uint32_t value, uint32_t base, bool upper,
            bool negative, int width, char pad) {
  // Twelve is enough for the longest case, ten decimal digits and a sign. Digits are gathered
  // lowest first and sent out backwards: 305 is stored as 5, 0, 3.
  char digits[12];
  int n = 0;
  // The body runs before the test so that a value of 0 still yields one digit.
  do {
    uint32_t d = value % base;
    digits[n++] = char(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
    value /= base;
  } while (value);
  if (negative) digits[n++] = '-';
  for (int i = n; i < width; i++) Out(b, at, size, pad);
  while (n) Out(b, at, size, digits[--n]);
}

}  // namespace

void BspPrintf(const char* format, ...) {
  char b[256];
  uint32_t at = 0;
  va_list ap;
  va_start(ap, format);
  for (const char* p = format; *p; p++) {
    if (*p != '%') {
      Out(b, at, sizeof b, *p);
      continue;
    }
    p++;
    char pad = ' ';
    if (*p == '0') { pad = '0'; p++; }
    int width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    switch (*p) {
      case 'x': case 'X': Number(b, at, sizeof b, va_arg(ap, uint32_t), 16, *p == 'X', false, width, pad); break;
      case 'u': Number(b, at, sizeof b, va_arg(ap, uint32_t), 10, false, false, width, pad); break;
      case 'd': {
        int32_t v = va_arg(ap, int32_t);
        // The negation is done unsigned because -2147483648 has no positive int32_t; here it
        // becomes 2147483648 and prints correctly.
        Number(b, at, sizeof b, v < 0 ? 0u - uint32_t(v) : uint32_t(v), 10, false, v < 0, width, pad);
        break;
      }
      // A null string pointer prints nothing.
      case 's': for (const char* s = va_arg(ap, const char*); s && *s; s++) Out(b, at, sizeof b, *s); break;
      case 'c': Out(b, at, sizeof b, char(va_arg(ap, int))); break;
      case '%': Out(b, at, sizeof b, '%'); break;
      // The format ended right after a '%'. Stepping back lets the loop's own p++ land on the NUL
      // again and stop, instead of running past it.
      case 0: p--; break;
      default: Out(b, at, sizeof b, *p); break;
    }
  }
  va_end(ap);
  b[at] = 0;
  if (ConsolePutString) ConsolePutString(b);
  else if (SerialConsolePutChar)
    for (uint32_t i = 0; i < at; i++) SerialConsolePutChar(b[i]);
}

uint32_t BSP_ReadWord(uint32_t address) { return BoardOperations->ReadDevice32(address); }
void BSP_WriteWord(uint32_t address, uint32_t value) { BoardOperations->WriteDevice32(address, value); }
uint8_t BSP_ReadByte(uint32_t address) { return uint8_t(BoardOperations->ReadDevice8(address)); }
void BSP_WriteByte(uint8_t value, uint32_t address) { BoardOperations->WriteDevice8(address, value); }
