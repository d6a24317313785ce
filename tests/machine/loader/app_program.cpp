// The program of the loader's application images: it prints its task's name and what its
// main was given (argv and the environment, as the loader's argument block or the image's
// defaults give them), then halts itself for good, so that the image stays loaded until the
// test unloads it.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/tasks.h"

// The settings of the images' layout (tests/machine/loader/*.desc): the heap segment at
// 0x40000, the heap regions at objects 24 and 25, the argument section at 0x50000.
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x40000, 0x50000, 24, 2, kStartupPriorityOption, 5};
extern "C" const uint32_t AddressSpaceStartupMode = 1;

namespace {

void Append(char* line, uint32_t size, const char* text) {
  uint32_t at = uint32_t(strlen(line));
  while (*text && at + 2 < size) line[at++] = *text++;
  line[at] = 0;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  char line[400] = "";
  char name[64] = "";
  GetTaskName(CurrentTask(), uint32_t(uintptr_t(name)), sizeof name - 1);
  Append(line, sizeof line, "app ");
  Append(line, sizeof line, name);
  Append(line, sizeof line, " argv:");
  for (int i = 0; i < argc; i++) {
    Append(line, sizeof line, " [");
    Append(line, sizeof line, argv[i] ? argv[i] : "(null)");
    Append(line, sizeof line, "]");
  }
  Append(line, sizeof line, " env:");
  for (char** e = envp; e && *e; e++) {
    Append(line, sizeof line, " [");
    Append(line, sizeof line, *e);
    Append(line, sizeof line, "]");
  }
  Append(line, sizeof line, "\n");
  WriteConsoleString(line);
  for (;;) HaltTask(CurrentTask());
}
