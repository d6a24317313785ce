// An AddressSpace outside the rows of "i2c_mutex" (the USB server's place) tries, once the
// supervisor has published it, to publish a lock of its own under that name, to procure the
// supervisor's and to delete it.
#include <stdio.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/resource_client.h"

void StubAfterChecks(const char* name) {
  Object ready = 0, own = 0, got = 0;
  // The stub starts without the library's start-up: its Resource Manager end is object 5.
  ResourceManagerConnection = 5;
  // Looks ten milliseconds of the board's time apart, for at most a minute, on a clock of its
  // own (the stub has no sleep of the library's).
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  Object clock = 0;
  DuplicateClock(3, 5, &clock);
  for (int look = 0; look < 6000; look++) {
    if (ProcureResource(&ready, "i2c_check_ready", nullptr) == Success) break;
    SetClockAlarm(clock, 0, nullptr, &tick);
    SynchronousReceive(clock, nullptr);
  }
  CreateCountingSemaphore(1, &own);
  Error registered = RegisterResourceLink(own, "i2c_mutex", nullptr);
  Error procured = ProcureResource(&got, "i2c_mutex", nullptr);
  Error deleted = DeleteResource("i2c_mutex", nullptr);
  Error again = ProcureResource(&got, "i2c_mutex", nullptr);
  Object sockets = 0;
  Error client = ProcureResource(&sockets, "__qrv_TCPIPClientConnection", nullptr);
  char line[200];
  snprintf(line, sizeof line,
           "%s: %s, i2c_mutex register %d, procure %d, delete %d, procure %d, "
           "TCP/IP client connection %d\n",
           name, ready ? "ready" : "never ready", int(registered), int(procured), int(deleted),
           int(again), int(client));
  WriteConsoleString(line);
}
