#include <stdint.h>
#include <stdio.h>
// musl's own reading calls would take their FILE records for the image's streams.
extern "C" __attribute__((section(".text.entry"))) void ResetEntry() {
  char line[8];
  fgets(line, sizeof line, reinterpret_cast<FILE*>(uintptr_t(0x1000)));
  for (;;) {}
}
