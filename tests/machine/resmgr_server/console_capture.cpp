// The kernel console of the Resource Manager's scenario images: what the services print goes to
// the scenario's output and is kept, so that the checks can read it.
#include <stdint.h>

#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/resmgr_server/console_capture.h"

namespace {
char captured[2048];
uint32_t captured_length;

void Keep(char c) {
  if (captured_length + 1 < sizeof captured) captured[captured_length++] = c;
  captured[captured_length] = 0;
}
}  // namespace

const char* CapturedConsole() { return captured; }
void ClearCapturedConsole() {
  captured_length = 0;
  captured[0] = 0;
}

void ConsolePutChar(char c) {
  Keep(c);
  char text[2] = {c, 0};
  Say(text);
}

void ConsolePutString(const char* text) {
  for (; *text; text++) ConsolePutChar(*text);
}

void ConsolePutNamedHex(const char* name, uint32_t value) {
  ConsolePutChar(' ');
  ConsolePutString(name);
  ConsolePutString("=0x");
  bool any = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    uint32_t digit = (value >> shift) & 15;
    if (digit || any || shift == 0) {
      ConsolePutChar("0123456789abcdef"[digit]);
      any = true;
    }
  }
  ConsolePutChar('\n');
}
