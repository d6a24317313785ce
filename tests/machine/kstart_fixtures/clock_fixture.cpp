// The boot clocks on a board without a real-time clock or a host debugger: the Primary clock
// (the standard tick here) and the high-resolution timer start at 60 seconds, and the unique-id
// word is drawn from the set clock (odd, and no longer the built-in value).
#include "kernel/memory/address_space.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"

namespace {

constexpr uint32_t kBuiltInUniqueIdWord = 0x5a3c96e1;

int Report() {
  Time primary = {0, 0}, timer = {0, 0};
  bool ok = GetClockTime(PrimaryClock, &primary) == Success &&
            GetClockTime(HighResTimer, &timer) == Success;
  KernelPrintf("[%s Primary %d s, HighResTimer %d s, unique id %s]", ok ? "read" : "unreadable",
               primary.Seconds, timer.Seconds,
               (UniqueIdWord & 1) && UniqueIdWord != kBuiltInUniqueIdWord ? "drawn" : "built-in");
  return 0;
}

BootModule report = {Report, nullptr, "Clock Check", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(83, report);
