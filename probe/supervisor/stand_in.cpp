// The supervisor's stand-in: the boot table's checks every stub program makes (its task's name,
// the clocks, the Resource Manager, its data room), then the start-up steps of the supervisor
// that the other servers rely on, until the real supervisor takes its place.  It runs on the
// image's start-up, POSIX layer and C library, with the TRFS client and the host-I/O file
// system as its file systems.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/startup/startup.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count, 2, 5};

// The shared stub program's checks; it calls StubAfterChecks once they are done.
extern "C" void StubMain();
void StubAfterChecks(const char* name);

void StubAfterChecks(const char* name) {
  // The configuration the supervisor starts from: its first line shows the flash file tree
  // is there.
  char line[160] = {};
  char text[240];
  SetErrno(0);
  FILE* f = fopen("//f/sys/system.ini", "r");
  if (f && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    snprintf(text, sizeof text, "%s: //f/sys/system.ini begins \"%s\"\n", name, line);
  } else {
    snprintf(text, sizeof text, "%s: //f/sys/system.ini: errno %d\n", name, int(GetErrno()));
  }
  if (f) fclose(f);
  WriteConsoleString(text);
}

extern "C" int main(int, char**, char**) {
  StubMain();
  return 0;
}
