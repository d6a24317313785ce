// One console line of a test program, built on the stack and written in one console write, so
// that lines of the kernel and of other AddressSpaces never fall inside it.
#pragma once

#include <stdint.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"

struct ConsoleLine {
  char text[200];
  uint32_t used;
  void Append(const char* t) {
    while (*t && used + 1 < sizeof text) text[used++] = *t++;
    text[used] = 0;
  }
  void AppendNumber(int32_t n) {
    char digits[kDecimalTextSize];
    Append(FormatDecimalInto(digits, n));
  }
  void Emit() {
    Append("\n");
    WriteConsoleString(text);
    used = 0;
    text[0] = 0;
  }
};
