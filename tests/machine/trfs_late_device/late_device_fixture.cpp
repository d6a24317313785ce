// A boot module placed before KLFS2's that holds the boot back for a while of the board's
// time, so that the AddressSpaces the loader has started (the file-system server among them)
// reach their first requests while "KLFSDev0" is not published yet.
#include "kernel_services/startup/boot_modules.h"
#include "oslib/time/waiting.h"

namespace {

int HoldBack() {
  // Half a second of the board's time: the server asks within a few milliseconds of its
  // start, and its client's start-up mount waits two seconds for the connection.
  const Time half = {0, 0x80000000u};
  Sleep(&half);
  return 0;
}

BootModule hold_back = {HoldBack, nullptr, "Device Hold-back", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(45, hold_back);
