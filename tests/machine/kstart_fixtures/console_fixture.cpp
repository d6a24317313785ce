// The console's formatting on the board, through the 16550 driver: a module whose Init prints
// the formatting cases on its result line and a full-width boot line of its own.
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

int PrintCases() {
  KernelPrintf("[%x|%X|%q|%d|", 0x1Au, 0x1Au, -5);
  ConsolePutHex(0);
  KernelPrintf("|trailing%");
  KernelPrintf("]\n");
  ConsolePutBannerLine("A name of forty characters, exactly so..", "and a value of thirty of them.",
                       nullptr);
  ConsolePutString("   ");
  return 0;
}

BootModule table = {PrintCases, nullptr, "Console Table", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(82, table);
