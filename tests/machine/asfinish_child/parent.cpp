// The parent program: started through AddressSpaceStartup from its table record, it registers
// its child's argument and environment records through the Resource Manager and reports what
// each registration answered.  The stale record is replaced as a parent that runs twice would.
#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/startup/arguments.h"
#include "oslib/startup/program_name.h"
#include "oslib/startup/startup.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x34000, 0x44000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count,
    kStartupPriorityOption, 5};

int main(int, char**, char**) {
  const char* stale[] = {"child", "stale"};
  const char* args[] = {"child", "-v", "two words"};
  const char* env[] = {"HOME=/home/probe", "TERM=vt100"};
  Error results[3] = {RegisterArguments("child", 2, stale),
                      RegisterArguments("child", 3, args),  // the stale record gives way
                      RegisterArgumentStrings(kRecordEnvironment, "child", 2, env)};
  char line[96] = "parent: registered", number[kDecimalTextSize];
  for (Error e : results) {
    strcat(line, " ");
    strcat(line, FormatDecimalInto(number, int32_t(e)));
  }
  strcat(line, "\n");
  WriteConsoleString(line);
  return 0;
}
