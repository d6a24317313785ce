// The supervisor's stand-in: the boot table's checks every stub program makes (its task's name,
// the clocks, the Resource Manager, its data room), then the start-up steps of the supervisor
// that the other servers rely on, until the real supervisor takes its place.  It starts
// through the AddressSpace start-up, so that its probe library has the C library's heap, with
// the TRFS client and the host-I/O file system as its file systems.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/errno_calls.h"
#include "probe/lib/port_firmware/pb_health_client.h"
#include "probe/lib/port_firmware/pb_xswitch.h"
#include "probe/supervisor/supervisor_switches.h"

extern "C" void StubMain();

// The shared stub program calls this once its checks are done.
void StubAfterChecks(const char* name);

#if STAND_IN_TEST_STEPS
// A test build's checks: before the health client is connected, and of the servers once the
// stand-in's own steps are done.
void StandInTestBeforeConnect();
void StandInTestSteps(xswitch_desc* const* switches);
#endif

namespace {

constexpr Object kXswitchRegion = 16, kHealthServer = 17, kXswitchManager = 18;

}  // namespace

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
#if STAND_IN_TEST_STEPS
  StandInTestBeforeConnect();
#endif
  health_client_connect(kHealthServer, "supervisor");
  xswitch_desc** switch_list = SupervisorSwitchList();
  pb_xswitch_init(kXswitchManager, kXswitchRegion, "supervisor", switch_list);
#if STAND_IN_TEST_STEPS
  StandInTestSteps(switch_list);
#endif
}

int main() {
  StubMain();
  return 0;
}
