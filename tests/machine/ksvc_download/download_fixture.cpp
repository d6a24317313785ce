// The firmware image's start-up with a "_download" region of its own and a Resource Manager
// stand-in that records every registration: "System Resources" publishes the other named
// regions but never "_download", and the start-up hands that region to the kernel service
// through KernelDownloadRegion.  A later module prints both findings on its line.
#include <string.h>

#include "bsp/memory/memory_map.h"
#include "kernel/memory/memory_region.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"

// A small download region: the rule is the name, not the size.
BSP_LINKER_REGION(rwe__download, 65536);

namespace {

char registered[1024];
uint32_t used;
bool download_registered;

int Report() {
  Object region = KernelDownloadRegion();
  uint32_t first = 0, last = 0;
  bool found = region && GetMemoryRegionAddresses(region, &first, &last) == Success;
  bool same = found && first == uint32_t(uintptr_t(bsp_mr_rwe__download)) &&
              last - first + 1 == sizeof bsp_mr_rwe__download;
  KernelPrintf("[_download %s; the service's region %s; registered: %s]",
               download_registered ? "REGISTERED" : "not registered",
               same ? "is the image's" : "WRONG", registered);
  return 0;
}

BootModule report = {Report, nullptr, "Download Region", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

int StartResourceManager() { return 0; }

Error RegisterResourceLink(Object link, const char* name, const char*) {
  if (!link) return NULLObjectSpecified;
  if (strcmp(name, "_download") == 0) download_registered = true;
  uint32_t n = uint32_t(strlen(name));
  if (used + n + 2 < sizeof registered) {
    if (used) registered[used++] = ',';
    memcpy(registered + used, name, n);
    used += n;
    registered[used] = 0;
  }
  return Success;
}

BOOT_MODULE(85, report);
