// The console-shell test image's Program module: it names its task after the arguments it was
// run with, its argument count and the words after its name ("3=one+two"), so that the kernel
// shell's task list, asked through the console shell, shows that a word naming a Program ran it
// with the line's words; then it stays.  The name fits the 14 characters the loader gave the
// task's name ("module.Initial").
#include <stdint.h>

#include "oslib/calls/library_calls.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/tasks.h"

// The layout of the module fixtures (tests/e2e/supervisor/module_space.desc): the heap segment
// at 0x40000, the heap regions at objects 24 and 25, the argument section at 0x50000.
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x40000, 0x50000, 24, 2, kStartupPriorityOption, 5};
extern "C" const uint32_t AddressSpaceStartupMode = 1;

int main(int argc, char** argv, char**) {
  char name[15];
  uint32_t n = 0;
  name[n++] = char('0' + (argc > 9 ? 9 : argc < 0 ? 0 : argc));
  name[n++] = '=';
  for (int i = 1; i < argc && argv[i]; i++) {
    if (i > 1 && n < sizeof name - 1) name[n++] = '+';
    for (const char* p = argv[i]; *p && n < sizeof name - 1; p++) name[n++] = *p;
  }
  name[n] = 0;
  SetTaskName(CurrentTask(), uint32_t(uintptr_t(name)), n);
  for (;;) HaltTask(CurrentTask());
}
