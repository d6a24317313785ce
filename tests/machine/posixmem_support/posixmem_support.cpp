// The servers' own library routines in a library program of a virtual AddressSpace, with the
// console it writes kept here and compared with the texts the routines must print.
#include <stdint.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/posixmem_common/program_space_kernel.h"
#include "tests/machine/posixmem_support/support_checks.h"
#include "tests/machine/posixmem_support/trace_rows.h"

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
    "the pool starts over the heap region",
    "the trace starts in exactly the cases that find a buffer, on that buffer",
    "FillStackPattern leaves memory alone in a space whose stacks are not filled",
};

char console[1024];
uint32_t console_length;

// The console text of each part: the failed unlock's report before the trace cases, then the
// text of each case.
uint32_t texts_compared, texts_wrong;

void AtPause(ProgramSpace&, uint32_t pause) {
  console[console_length] = 0;
  const char* expected = nullptr;
  if (pause == kPauseTraceBegin) expected = "CheckSuccess failed with error 140\n";
  else if (pause >= kPauseTraceRow && pause < kPauseTraceRow + kTraceRowCount)
    expected = kTraceRows[pause - kPauseTraceRow].text;
  if (expected) {
    texts_compared++;
    if (strcmp(console, expected)) {
      texts_wrong++;
      Check(false, "the console text of the part", pause);
      Say(console);
    }
  }
  console_length = 0;
}

void Driver(uint32_t) {
  Check(SetObjectTableSize(KernelSpaceObject(), 200) == Success, "KernelSpace's table grows");
  StartKernelLibrary();
  ProgramSpace p = BuildProgramSpace(0, 64);
  Object page = KernelPageRegion();
  Check(page && MoveObjectToIndex(p.space.space, kTracePhysicalRegion, page) == Success,
        "a page region for the published trace buffer");
  console_length = 0;
  Check(RunProgram(p, AtPause), "the program ran to its end");
  ReportProgramChecks(p, kCheckNames, kCheckCount);
  console[console_length] = 0;
  Check(texts_compared == kTraceRowCount + 1 && texts_wrong == 0 && console_length == 0,
        "the failed unlock's report and each trace case's text, and nothing else, on the console",
        texts_compared, texts_wrong);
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
  CreateLibraryScenarioTask("Driver", Driver);
}
