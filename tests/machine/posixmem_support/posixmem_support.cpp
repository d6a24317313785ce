// The servers' own library routines in a library program of a virtual AddressSpace, with the
// console it writes kept here and compared with the texts the routines must print.
#include <stdint.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/posixmem_common/program_space_kernel.h"
#include "tests/machine/posixmem_support/support_checks.h"

const char ScenarioName[] = "posixmem_support";

namespace {

const char* const kCheckNames[kCheckCount] = {
    "QueryMaximumTransferUnit answers 1520 after a failed first answer",
    "and asks the kernel only once",
    "SleepMicroseconds(0) returns at once",
    "SleepMicroseconds(500000) sleeps half a second",
    "SleepMicroseconds(1000000) sleeps one second",
    "TaskControlCode5 answers 92",
    "and changes neither word",
    "trfs_mutex_lock and unlock nest and answer 0",
    "a failing trfs_mutex_unlock halts its caller",
    "without a buffer the trace does not start",
    "with the image's section it starts on it",
    "FillStackPattern leaves memory alone in a space whose stacks are not filled",
};

char console[1024];
uint32_t console_length;

const char kExpectedConsole[] =
    "CheckSuccess failed with error 140\n"
    "In-Memory Chronovault Error: Resource Manager is not Available\n"
    "  and no .inmemcv section was provided\n"
    "In-Memory Chronovault Warning: Resource Manager is not Available.\n"
    "  Unable to register critical section with the kernel.\n"
    "  The trace of a system with several threads may be affected.\n";

void Driver(uint32_t) {
  Check(SetObjectTableSize(KernelSpaceObject(), 200) == Success, "KernelSpace's table grows");
  StartKernelLibrary();
  ProgramSpace p = BuildProgramSpace(0, 64);
  console_length = 0;
  Check(RunProgram(p), "the program ran to its end");
  ReportProgramChecks(p, kCheckNames, kCheckCount);
  console[console_length] = 0;
  Check(strcmp(console, kExpectedConsole) == 0,
        "the console holds the failed unlock's report and both trace texts, and nothing else",
        console_length, sizeof kExpectedConsole - 1);
  if (strcmp(console, kExpectedConsole)) {
    Say(console);
  }
  FinishScenario();
}

}  // namespace

// The board console of this image: what the program prints is kept for the checks.
void ConsolePutString(const char* text) {
  for (; *text && console_length + 1 < sizeof console; text++) console[console_length++] = *text;
}
void ConsolePutChar(char c) {
  if (console_length + 1 < sizeof console) console[console_length++] = c;
}

void ScenarioMain() {
  TaskRecord* driver = CreateScenarioTask("Driver", Driver, 0, 100, 1, 1);
  driver->MaximumPriority = 200;
  driver->MaximumWeight = 16;
}
