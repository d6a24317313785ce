// The kernel console as the boot-table scenarios see it: every text goes to the scenario's
// result line (Say), so that the test reads what the routines and the programs print.
#include <stdarg.h>
#include <stdint.h>

#include "kernel/calls/call_interface.h"
#include "kernel_services/console/console.h"
#include "tests/machine/kernel_common/scenario.h"

namespace {

void PutHex(uint32_t v) {
  char text[9];
  for (int i = 7; i >= 0; i--, v >>= 4) text[i] = "0123456789abcdef"[v & 15];
  text[8] = 0;
  Say(text);
}

}  // namespace

void ConsolePutChar(int c) {
  char text[2] = {char(c), 0};
  Say(text);
}

// The kernel's builtin console write still names the character form of its own declaration.
void ConsolePutChar(char c) { ConsolePutChar(int(uint8_t(c))); }

void ConsolePutString(const char* text) { Say(text); }

void KernelConsoleWrite(const char* text) { Say(text); }

void ConsolePutLine(const char* text) {
  Say(text);
  Say("\n");
}

void ConsolePutDecimal(int32_t value) {
  if (value < 0) {
    Say("-");
    value = -value;
  }
  SayNumber(uint32_t(value));
}

void ConsolePutHex(uint32_t value) { PutHex(value); }

void ConsolePutNamedHex(const char* name, uint32_t value) {
  Say(name);
  Say(" ");
  PutHex(value);
  Say("\n");
}

void FlushConsoleSynchronously() {}

int ConsolePrintf(const char* format, va_list a) {
  int conversions = 0;
  for (const char* p = format; *p; p++) {
    if (*p != '%' || !p[1]) {
      ConsolePutChar(*p);
      continue;
    }
    char c = *++p;
    if (c == 'd') {
      int32_t v = va_arg(a, int32_t);
      if (v < 0) {
        Say("-");
        v = -v;
      }
      SayNumber(uint32_t(v));
      conversions++;
    } else if (c == 'x' || c == 'X') {
      PutHex(va_arg(a, uint32_t));
      conversions++;
    } else if (c == 's') {
      const char* s = va_arg(a, const char*);
      Say(s ? s : "(null)");
    } else {
      ConsolePutChar('%');
      ConsolePutChar(c);
    }
  }
  return conversions;
}

void KernelPrintf(const char* format, ...) {
  va_list a;
  va_start(a, format);
  ConsolePrintf(format, a);
  va_end(a);
}

void DiscardDebugMessage(const char* text) {
  Say("debug message: ");
  Say(text);
  Say("\n");
}
