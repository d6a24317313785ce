// The loader client's test kernel: a load of a file named "claim_during_load.elf" asks for
// the download region, as the supervisor's kernel-service code 4 does, while the load holds
// it.  The claim must be refused (the loader's busy byte covers every event that uses the
// region) and the load must go on to its end; a lending that went through is given back at
// once.
#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/kernel_service/kernel_service.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"

namespace {

void ClaimDuringLoad(const char* name) {
  static const char kName[] = "claim_during_load.elf";
  const uint32_t length = uint32_t(strlen(name)), wanted = sizeof kName - 1;
  if (length < wanted || strcmp(name + length - wanted, kName) != 0) return;
  Object borrower = 0;
  uint32_t size = 0;
  Error e = LendDownloadRegion(&borrower, &size);
  KernelPrintf("loader code 4 during a by-path load: %d\n", uint32_t(e));
  if (borrower) CloseObject(borrower);
}

int InstallHook() {
  LoaderFetchedHook = ClaimDuringLoad;
  return 0;
}

BootModule LoaderHookModule = {InstallHook, nullptr, "Loader claim hook", nullptr, 0, nullptr,
                               0, 0, 0};

}  // namespace

BOOT_MODULE(25, LoaderHookModule);
