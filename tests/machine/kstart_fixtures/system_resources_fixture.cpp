// "System Resources" against a Resource Manager of its own: the fixture's server starts, and
// its registration records each name and whether the password was the board's secret (never
// printing it), refusing one name.  Two reserved regions: one cut out of "pb_fpga_memory" and
// registered under its own name, one that no region can take.  A later module prints what was
// registered.
#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/reserved_region.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"

const char* BSP_GetSystemPassword();

namespace {

char registered[1024];
uint32_t used;
bool password_ok = true;
uint32_t registrations;

ReservedRegion reserved[2] = {
    {0xB0001000, 0xB0001FFF, 0, "fpga_window_part", 0, &reserved[1]},
    {0xB0100000, 0xB0100FFF, 0, "nowhere", 0, nullptr},
};

void UseFixtureRegions() { ReservedRegions = &reserved[0]; }
InitHook hook = {UseFixtureRegions};

int Report() {
  KernelPrintf("[%d registered, password %s: %s]", int(registrations),
               password_ok ? "the board's" : "WRONG", registered);
  return 0;
}

BootModule report = {Report, nullptr, "Registrations", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

int StartResourceManager() { return 0; }

Error RegisterResourceLink(Object link, const char* name, const char* password) {
  const char* secret = BSP_GetSystemPassword();
  if (!secret || !password || strcmp(password, secret) != 0) password_ok = false;
  if (!link) return NULLObjectSpecified;
  if (strcmp(name, "pb_trace_fpga_memory") == 0) return Failure;
  registrations++;
  uint32_t n = uint32_t(strlen(name));
  if (used + n + 2 < sizeof registered) {
    if (used) registered[used++] = ',';
    memcpy(registered + used, name, n);
    used += n;
    registered[used] = 0;
  }
  return Success;
}

EARLY_INIT_HOOK(91, hook);
BOOT_MODULE(85, report);
