// The program of the module fixtures: it says which module it is (its executable's name) and then either stays (a
// resident module, halted for good so that it keeps its AddressSpace) or returns from main (a
// module whose initial task exits), as MODULE_STAYS says.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/tasks.h"

// The settings of the fixtures' layout (module_space.desc): the heap segment at 0x40000, the
// heap regions at objects 24 and 25, the argument section at 0x50000.
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x40000, 0x50000, 24, 2, kStartupPriorityOption, 5};
extern "C" const uint32_t AddressSpaceStartupMode = 1;

int main(int, char**, char**) {
  char line[96] = "module fixture ";
  char name[64] = "";
  GetTaskExecutableFile(CurrentTask(), uint32_t(uintptr_t(name)), sizeof name - 1, nullptr);
  strncat(line, name, sizeof line - strlen(line) - 2);
  strcat(line, "\n");
  WriteConsoleString(line);
#if MODULE_STAYS
  for (;;) HaltTask(CurrentTask());
#endif
  return 0;
}
