// An AddressSpace outside the rows of "i2c_mutex" and of the TCP/IP server's client connection
// (the USB server's place).  Beside the lock fixture (READY_NAME given) it tries, once the
// supervisor has published the lock, to publish a lock of its own under that name, to procure
// the supervisor's and to delete it.  Then it asks for the client connection, again and again
// for twenty seconds of the board's time, so that a kernel without the rows hands it over as
// soon as the server has published it, while the board's kernel refuses it every time.
#include <stdio.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/resource_client.h"

namespace {

// Ten milliseconds of the board's time on a clock of the stub's own (it has no sleep of the
// library's).
void Pause(Object clock) {
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  SetClockAlarm(clock, 0, nullptr, &tick);
  SynchronousReceive(clock, nullptr);
}

}  // namespace

void StubAfterChecks(const char* name) {
  Object own = 0, got = 0;
  // The stub starts without the library's start-up: its Resource Manager end is object 5.
  ResourceManagerConnection = 5;
  Object clock = 0;
  DuplicateClock(3, 5, &clock);
  const char* state = "no fixture";
#ifdef READY_NAME
  Object ready = 0;
  for (int look = 0; look < 6000; look++) {
    if (ProcureResource(&ready, READY_NAME, nullptr) == Success) break;
    Pause(clock);
  }
  state = ready ? "ready" : "never ready";
#endif
  CreateCountingSemaphore(1, &own);
  Error registered = RegisterResourceLink(own, "i2c_mutex", nullptr);
  Error procured = ProcureResource(&got, "i2c_mutex", nullptr);
  Error deleted = DeleteResource("i2c_mutex", nullptr);
  Error again = ProcureResource(&got, "i2c_mutex", nullptr);
  Object sockets = 0;
  Error client = Failure;
  for (int look = 0; look < 2000 && client != Success; look++) {
    client = ProcureResource(&sockets, "__qrv_TCPIPClientConnection", nullptr);
    if (client != Success) Pause(clock);
  }
  char line[200];
  snprintf(line, sizeof line,
           "%s: %s, i2c_mutex register %d, procure %d, delete %d, procure %d, "
           "TCP/IP client connection %d\n",
           name, state, int(registered), int(procured), int(deleted), int(again), int(client));
  WriteConsoleString(line);
}
