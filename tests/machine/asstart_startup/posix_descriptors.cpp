// The start-up scenario's program over the image's own POSIX layer and C library: what the
// descriptor table holds after the start-up, writes through it, and lines through printf and
// stderr.
#include <stdio.h>
#include <string.h>

#include "libc/c_library.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "tests/machine/asstart_startup/fixture_files.h"
#include "tests/machine/asstart_startup/startup_layout.h"

namespace {
char Log[kTextBytes];
}  // namespace

// Descriptors 0 to 2 as the table holds them, and any above that an argument block installed.
const char* InstalledDescriptors() {
  Log[0] = 0;
  char number[kHexTextSize];
  for (int32_t d = 0; d < 10; d++) {
    if (d > 2 && d != 5) continue;
    uint32_t handle = 0;
    FileOps* ops = nullptr;
    GetDescriptorEntry(d, &handle, &ops);
    if (!ops) continue;
    char text[2] = {char('0' + d), 0};
    strcat(Log, text);
    strcat(Log, "=");
    strcat(Log, FormatHexInto(number, handle));
    strcat(Log, "/");
    strcat(Log, KindLabel(ops, &NullConsoleFileOps, &HostFileOps));
    strcat(Log, ";");
  }
  return Log;
}

void WriteThroughDescriptors(const char* text) {
  for (int32_t d = 1; d <= 2; d++) write(d, text, uint32_t(strlen(text)));
}

void PrintThroughCLibrary() {
  printf("printf reached the console: %d\n", 42);
  fprintf(stderr, "stderr reached the console\n");
  printf("the last line, left unflushed");
}
