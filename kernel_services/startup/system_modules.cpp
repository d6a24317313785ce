// The kernel's own boot modules and hooks: "Resource Manager" (the server's start),
// "System Resources" (the kernel's objects published as Links under the board's system
// password) and "Late KernelRange Clear" (the late range handed to the kernel page by page in
// the background); the board's early hook.
#include <string.h>

#include "bsp/board/board_startup.h"
#include "kernel/board/bsp.h"
#include "kernel/clocks/clock.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/reserved_region.h"
#include "kernel/hooks/board_hooks.h"
#include "kernel/hooks/service_hooks.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/tasks.h"

// Neighbours bound weakly (their hook headers): the Resource Manager's server and client, the
// board's secret and its first-stage hook.

ReservedRegion* ReservedRegions;

namespace {

int StartResourceManagerModule() { return StartResourceManager ? StartResourceManager() : 1; }

void Message(const char* text, const char* argument = nullptr, uint32_t blanks = 8) {
  ConsolePutChar('\n');
  for (uint32_t i = 0; i < blanks; i++) ConsolePutChar(' ');
  KernelPrintf(text, argument ? argument : "");
}

// Set when the board has no usable secret: nothing is published then, and the module says so
// once, naming the secret, instead of once for every object it could not publish.
bool no_password;

bool Available() { return !ResourceManagerUnavailable && RegisterResourceLink && !no_password; }

// Publishes object as a Link under name; false when the link or the registration fails.
bool Publish(const char* name, Object object) {
  const char* password = BSP_GetSystemPassword ? BSP_GetSystemPassword() : nullptr;
  if (!password || !*password) return false;  // never publish under an empty password
  Object link = 0;
  if (CreateLink(KernelSpaceObject, object, &link) != Success) return false;
  if (RegisterResourceLink(link, name, password) != Success) {
    CloseObject(link);
    return false;
  }
  return true;
}

void ReportUnreserved(ReservedRegion* r) {
  Message("Unable to reserve region:");
  ConsolePutChar('\n');
  KernelPrintf("            %s (0x%x, 0x%x)", r->Name ? r->Name : "", r->First, r->Last);
}

// Cuts the reserved regions of its kind out of one system region; false on a failure.
bool CutReservedRegions(Object region, uint32_t kind, bool* cut_any) {
  bool ok = true;
  uint32_t start = 0, end = 0;
  if (GetMemoryRegionAddresses(region, &start, &end) != Success) return false;
  *cut_any = false;
  while (ReservedRegions) {
    ReservedRegion* r = ReservedRegions;
    if (r->Kind < kind || (r->Kind == kind && r->First < start)) {
      ReportUnreserved(r);
      ReservedRegions = r->Next;
      ok = false;
      continue;
    }
    if (r->Kind != kind || r->First > end) break;
    if (r->First > start) {
      Object gap = 0;
      if (SplitMemoryRegion(region, r->First - start, &gap) != Success || CloseObject(gap) != Success)
        return false;
    }
    Object piece = 0;
    if (SplitMemoryRegion(region, r->Last - r->First + 1, &piece) != Success) return false;
    r->Region = piece;
    *cut_any = true;
    if (Available() && r->Name && !Publish(r->Name, piece)) {
      Message("Unable to register system MemoryRegion: %s.", r->Name, 7);
      ok = false;
    }
    start = r->Last + 1;
    ReservedRegions = r->Next;
    if (start > end || start == 0) return ok;
  }
  if (*cut_any && CloseObject(region) != Success) return false;
  return ok;
}

// The download region is the kernel service's from the start: published, any AddressSpace
// could procure it before the service took it over.
constexpr char kDownloadRegionName[] = "_download";
bool IsDownloadRegion(const MemoryMapEntry& e) {
  return e.Name && strcmp(e.Name, kDownloadRegionName) == 0;
}

bool RegisterSystemMemoryRegions() {
  bool ok = true;
  uint32_t count = 0, kernel = 0;
  const MemoryMapEntry* map = ReadCheckedMemoryMap(&count, &kernel);
  uint32_t index = BootIndices.FirstRegion;
  for (uint32_t i = 0; i < count; i++) {
    const MemoryMapEntry& e = map[i];
    if (e.Flags & kMapNoRegion) continue;
    uint32_t at = index++;
    if (e.Flags & kMapKernelPages) continue;
    BSP_KickWatchdog();
    Object region = BootObject(at);
    uint32_t first = 0, last = 0;
    if (GetMemoryRegionAddresses(region, &first, &last) != Success) {
      if (e.Name) {
        Message("Warning: Unable to register system MemoryRegion: %s.", e.Name);
        ConsolePutChar('\n');
      }
      continue;
    }
    bool cut = false;
    if (!CutReservedRegions(region, (e.Flags & kMapReservedKind) ? 1 : 0, &cut)) ok = false;
    if (!cut && Available() && e.Name && !IsDownloadRegion(e) && !Publish(e.Name, region)) {
      Message("Unable to register system MemoryRegion: %s.", e.Name);
      ok = false;
    }
  }
  while (ReservedRegions) {
    ReportUnreserved(ReservedRegions);
    ReservedRegions = ReservedRegions->Next;
    ok = false;
  }
  return ok;
}

int RegisterSystemResources() {
  bool ok = true;
  const char* password = BSP_GetSystemPassword ? BSP_GetSystemPassword() : nullptr;
  if (Available() && (!password || !*password)) {
    Message("No system password: the board's secret (system-secret.bin) is missing, empty or "
            "not a password; nothing is published.");
    no_password = true;
    ok = false;
  }
  if (Available()) {
    char name[kIODeviceStatusBytes + 1];
    for (uint32_t i = 0; i < BootIndices.IODeviceCount; i++) {
      BSP_KickWatchdog();
      Object device = BootObject(BootIndices.FirstIODevice + i);
      memset(name, 0, sizeof name);
      if (ReadIODeviceStatus(device, 0, uint32_t(uintptr_t(name)), kIODeviceStatusBytes) != Success) {
        ok = false;
        break;
      }
      if (!Publish(name, device)) {
        Message("Unable to register system IODevice.");
        ok = false;
      }
    }
    for (uint32_t i = 0; i < BootIndices.ClockCount; i++) {
      BSP_KickWatchdog();
      Object clock = BootObject(BootIndices.FirstClock + i);
      memset(name, 0, sizeof name);
      if (GetClockName(clock, uint32_t(uintptr_t(name)), kClockDriverNameLimit) != Success) {
        ok = false;
        break;
      }
      if (!Publish(name, clock)) {
        Message("Unable to register system Clock.");
        ok = false;
      }
    }
  }
  if (!RegisterSystemMemoryRegions()) ok = false;
  if (!ok) Message("............");
  return ok ? 0 : 1;
}

int SystemResourcesDependencyFailed(const char*) {
  if (ResourceManagerServerEnd) {
    CloseObject(ResourceManagerServerEnd);
    ResourceManagerServerEnd = 0;
  }
  ResourceManagerUnavailable = 1;
  return 0;
}

void LateKernelRangeClearTask(uint32_t) {
  Object region = LateRangeRegion;
  uint32_t shift = 0, first = 0, last = 0;
  if (GetMemoryRegionPageShift(region, &shift) == Success &&
      GetMemoryRegionAddresses(region, &first, &last) == Success) {
    uint32_t page = 1u << shift;
    uint64_t pages = (uint64_t(last) - first + 1) / page;
    for (uint64_t n = 0; n < pages; n++) {
      Object piece = region;
      if (n + 1 < pages) {
        if (SplitMemoryRegion(region, page, &piece) != Success) break;
      }
      if (FreeMemoryRegionPages(piece) != Success) break;
    }
  }
  ExitTask(SelfTask(), 0);
}

int StartLateKernelRangeClear() {
  if (LateRangePages == 0) return 0;
  CheckSuccess(StartKernelTaskOnHeapStack("LateKernelRangeClearTask",
                                          LateKernelRangeClearTask,
                                          BSP_LateKernelRangeClearPriority, 4096, nullptr));
  return 0;
}

const char* const kNeedsResourceManager[] = {"Resource Manager", nullptr};
const char* const kNoDependencies[] = {nullptr};

}  // namespace

Object KernelDownloadRegion() {
  uint32_t count = 0, kernel = 0;
  const MemoryMapEntry* map = ReadCheckedMemoryMap(&count, &kernel);
  uint32_t index = BootIndices.FirstRegion;
  for (uint32_t i = 0; map && i < count; i++) {
    const MemoryMapEntry& e = map[i];
    if (e.Flags & kMapNoRegion) continue;
    uint32_t at = index++;
    if (!(e.Flags & kMapKernelPages) && IsDownloadRegion(e)) return BootObject(at);
  }
  return 0;
}


BootModule ResourceManagerModule = {StartResourceManagerModule, nullptr, "Resource Manager",
                                    nullptr, 0, nullptr, 0, 0, 0};
BootModule SystemResourcesModule = {RegisterSystemResources, SystemResourcesDependencyFailed,
                                    "System Resources", kNeedsResourceManager, 0, nullptr, 0, 0, 0};
BootModule LateRangeClearModule = {StartLateKernelRangeClear, nullptr, "Late KernelRange Clear",
                                   kNoDependencies, 0, nullptr, 0, 0, 0};
BOOT_MODULE(BOOT_ORDER_RESOURCE_MANAGER, ResourceManagerModule);
BOOT_MODULE(BOOT_ORDER_SYSTEM_RESOURCES, SystemResourcesModule);
BOOT_MODULE(BOOT_ORDER_LATE_RANGE_CLEAR, LateRangeClearModule);

InitHook BoardEarlyHook = {BSP_FirstStageHook};
EARLY_INIT_HOOK(EARLY_ORDER_BOARD, BoardEarlyHook);
