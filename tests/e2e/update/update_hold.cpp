// The update tests' hold on an install: while the test has a semaphore published as
// "update_hold", an install that has begun waits on it here before it reads anything, until
// the test releases it.  Requests made meanwhile meet a running install by the test's own
// doing, never by how long an install takes.  Without the name an install goes on at once.
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/resource_client.h"
#include "probe/supervisor/firmware_update_port.h"

void fu_test_hold(void) {
  Object hold = 0;
  if (ProcureResource(&hold, "update_hold", nullptr) != Success) return;
  SynchronousReceive(hold, nullptr);
  CloseObject(hold);
}
