// A boot module placed before KLFS2's that holds the boot back for a while of the board's
// time (HoldBackTime, given by the kernel's other fixture file), so that the AddressSpaces the
// loader has started (the file-system server and its client among them) reach their first
// requests while "KLFSDev0" is not published yet.
#include "kernel_services/startup/boot_modules.h"
#include "oslib/time/waiting.h"

extern const Time HoldBackTime;

namespace {

int HoldBack() {
  Sleep(&HoldBackTime);
  return 0;
}

BootModule hold_back = {HoldBack, nullptr, "Device Hold-back", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(45, hold_back);
