// The supervisor's stand-in: the boot table's checks every stub program makes (its task's name,
// the clocks, the Resource Manager, its data room), then the start-up steps of the supervisor
// that the other servers rely on, until the real supervisor takes its place.
#include <stdint.h>

// The shared stub program calls this once its checks are done.
void StubAfterChecks(const char* name);

void StubAfterChecks(const char* name) {
  // Nothing of the supervisor's own start-up runs yet: the servers it connects to are still
  // stand-ins themselves.
  (void)name;
}
