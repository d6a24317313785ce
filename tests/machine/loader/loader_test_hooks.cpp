// The loader client's test kernel and its loader hooks:
// - a load of a file named "claim_during_load.elf" asks for the download region, as the
//   supervisor's kernel-service code 4 does, while the load holds it.  The claim must be
//   refused (the loader's busy byte covers every event that uses the region) and the load
//   must go on to its end; a lending that went through is given back at once;
// - a module loaded as "mod.elf" has its blocks printed, address and words, before it first
//   runs, for the comparison with the linker's own output at those addresses
//   (check_module_blocks.py).
#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/kernel_service/kernel_service.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"

namespace {

bool EndsWith(const char* name, const char* tail) {
  const uint32_t length = uint32_t(strlen(name)), wanted = uint32_t(strlen(tail));
  return length >= wanted && strcmp(name + length - wanted, tail) == 0 &&
         (length == wanted || name[length - wanted - 1] == '/');
}

void ClaimDuringLoad(const char* name) {
  if (!EndsWith(name, "claim_during_load.elf")) return;
  Object borrower = 0;
  uint32_t size = 0;
  Error e = LendDownloadRegion(&borrower, &size);
  KernelPrintf("loader code 4 during a by-path load: %d\n", uint32_t(e));
  if (borrower) CloseObject(borrower);
}

// "block <kind> <address> <size>", then lines of eight words (as they lie in memory).
void PrintBlock(const char* kind, const uint8_t* block, uint32_t size) {
  KernelPrintf("block %s %x %d\n", kind, uint32_t(uintptr_t(block)), size);
  for (uint32_t at = 0; at < size; at += 32) {
    uint32_t w[8] = {};
    memcpy(w, block + at, size - at < 32 ? size - at : 32);
    KernelPrintf("block %s +%x: %x %x %x %x %x %x %x %x\n", kind, at, w[0], w[1], w[2], w[3],
                 w[4], w[5], w[6], w[7]);
  }
}

void PrintModuleBlocks(const char* name, const uint8_t* text, uint32_t text_size,
                       const uint8_t* data, uint32_t data_size) {
  if (!EndsWith(name, "mod.elf")) return;
  PrintBlock("text", text, text_size);
  if (data) PrintBlock("data", data, data_size);
}

int InstallHooks() {
  LoaderFetchedHook = ClaimDuringLoad;
  LoaderModuleHook = PrintModuleBlocks;
  return 0;
}

BootModule LoaderHooksModule = {InstallHooks, nullptr, "Loader test hooks", nullptr, 0, nullptr,
                                0, 0, 0};

}  // namespace

BOOT_MODULE(25, LoaderHooksModule);
