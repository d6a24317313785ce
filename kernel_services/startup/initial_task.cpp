// The task "Initial": the library, the clocks, the kernel's free pages, the Resource Manager's
// connection, the boot table, the Idle task and the boot modules, then the kernel service.
#include <stdlib.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/hooks/agent_hooks.h"
#include "kernel/hooks/board_hooks.h"
#include "kernel/hooks/library_hooks.h"
#include "kernel/hooks/service_hooks.h"
#include "kernel/calls/call_interface.h"
#include "kernel/clocks/clock.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/registration_lists.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/file_system_switch.h"
#include "oslib/tasks/tasks.h"

namespace {

void Stop(Error error) {
  if (error == Success) return;
  CheckSuccess(error);
}

alignas(16) uint8_t IdleStack[1024];

void IdleBody(uint32_t) {
  for (;;) BSP_Idle();
}

// The run-time's pseudo-random generator behind the unique-id word.
uint32_t RandomState = 1;
void SeedRandom(uint32_t seed) { RandomState = seed; }
uint32_t NextRandom() {
  RandomState = RandomState * 1103515245u + 12345u;
  return (RandomState >> 16) & 0x7FFF;
}

void WorkOutIndices(const MemoryMapEntry* map, uint32_t count) {
  uint32_t next = 2;
  for (uint32_t i = 0; i < count; i++)
    if (!(map[i].Flags & kMapNoRegion)) next++;
  BootIndices.FirstRegion = 2;
  BootIndices.LateRange = LateRangePages ? next++ : 0;
  BootIndices.FirstClock = next;
  BootIndices.ClockCount = ClockDriverCount;
  BootIndices.FirstIODevice = next + ClockDriverCount;
  BootIndices.IODeviceCount = RegisteredIODeviceCount;
}

void ChooseClocks() {
  PrimaryClock = FindClockByName("Primary");
  StandardTickClock = FindClockByName("StandardTick");
  if (!PrimaryClock) PrimaryClock = StandardTickClock;
  HighResTimer = FindClockByName("HighResTimer");
  HighResTimerClock = HighResTimer;
  LibraryClock = HighResTimer ? HighResTimer : PrimaryClock;
  RealTimeClock = FindClockByName("RealTimeClock");
}

// Names that only KernelSpace may register: reserved before any AddressSpace task runs.
void ReserveBootNames() {
  if (!ReserveResourceName) return;
  char name[kIODeviceStatusBytes + 1];
  for (uint32_t i = 0; i < BootIndices.IODeviceCount; i++) {
    memset(name, 0, sizeof name);
    if (ReadIODeviceStatus(BootObject(BootIndices.FirstIODevice + i), 0,
                           uint32_t(uintptr_t(name)), kIODeviceStatusBytes) == Success)
      ReserveResourceName(name);
  }
  for (uint32_t i = 0; i < BootIndices.ClockCount; i++) {
    memset(name, 0, sizeof name);
    if (GetClockName(BootObject(BootIndices.FirstClock + i), uint32_t(uintptr_t(name)),
                     kClockDriverNameLimit) == Success)
      ReserveResourceName(name);
  }
  uint32_t count, kernel;
  const MemoryMapEntry* map = ReadCheckedMemoryMap(&count, &kernel);
  for (uint32_t i = 0; i < count; i++)
    if (!(map[i].Flags & (kMapNoRegion | kMapKernelPages)) && map[i].Name)
      ReserveResourceName(map[i].Name);
  // The download region's name is the kernel service's whether or not this board has the
  // region: no AddressSpace may publish something under it for others to procure.
  ReserveResourceName("_download");
}

void MakeResourceManagerConnection() {
  if (CreateResourceManagerConnection) {
    Object client = 0;
    Stop(CreateResourceManagerConnection(0, &client));
    ResourceManagerConnection = client;
    return;
  }
  Object server = 0, client = 0;
  Stop(CreateConnection(KernelSpaceObject, 0, 0, &server, &client));
  ResourceManagerServerEnd = server;
  ResourceManagerConnection = client;
}

// Where the kernel service would run until it exists: a receive that no one answers.
[[noreturn]] void Park() {
  Object a = 0, b = 0;
  if (CreateConnection(KernelSpaceObject, 0, 0, &a, &b) == Success) {
    MessageBuffer list[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
    for (;;) SynchronousReceive(a, list);
  }
  for (;;) HaltTask(SelfTask());
}

}  // namespace

Object SelfTask() { return Object(uintptr_t(CurrentTaskRecord->TaskObject)); }

Object BootObject(uint32_t index) {
  KernelObject* object = LookupObjectIndex(KernelSpace, index);
  return Object(uintptr_t(object));
}

Object FindClockByName(const char* name) {
  char text[kClockDriverNameLimit];
  for (uint32_t i = 0; i < BootIndices.ClockCount; i++) {
    Object clock = BootObject(BootIndices.FirstClock + i);
    memset(text, 0, sizeof text);
    if (GetClockName(clock, uint32_t(uintptr_t(text)), sizeof text) != Success) return 0;
    text[sizeof text - 1] = 0;
    if (strcmp(text, name) == 0) return clock;
  }
  return 0;
}

void SetBootClocks() {
  bool have_time = false;
  Time shared = {0, 0};
  auto obtain = [&]() {
    if (have_time) return;
    have_time = true;
    Time first;
    if (RealTimeClock && GetClockTime(RealTimeClock, &first) == Success) {
      // Taken at the edge of the real-time clock's second.  A clock that does not move is
      // read a bounded number of times.
      Time now = first;
      for (uint32_t reads = 0; reads < (1u << 24); reads++) {
        if (GetClockTime(RealTimeClock, &now) != Success) break;
        if (now.Seconds != first.Seconds || now.Fraction != first.Fraction) break;
      }
      shared = now;
      return;
    }
    // The host debugger's clock, when a session serves host calls: asked like any host call,
    // so the Initial task waits for the answer in TaskStatus 13.
    int32_t seconds = DirectBuiltinCall(kBuiltinHostClock, 0, 0, 0);
    if (BuiltinCallResult.Errno != 0) seconds = -1;
    if (seconds < 60) seconds = 60;
    shared = {seconds, 0};
  };
  Object* clocks[2] = {&PrimaryClock, &HighResTimer};
  for (Object* clock : clocks) {
    if (!*clock) continue;
    Time now;
    Error e = GetClockTime(*clock, &now);
    if (e == Success || e == InsufficientPermissions) continue;
    if (e == TheTimeHasNeverBeenSet) {
      obtain();
      if (SetClockTime(*clock, &shared) == Success) continue;
    }
    if (clock == &HighResTimer && LibraryClock == HighResTimer) LibraryClock = PrimaryClock;
    *clock = 0;
  }
}

void InitializeUniqueIdWord(Object clock) {
  if (!clock) return;
  ClockDriver* driver = DriverOfClock(reinterpret_cast<KernelObject*>(uintptr_t(clock)));
  if (!driver || !driver->GetTime) return;
  Time now = {0, 0};
  if (driver->GetTime(driver, &now) == 0) return;  // never set
  SeedRandom(uint32_t(now.Seconds));
  uint32_t first = NextRandom();
  uint32_t second = NextRandom();
  UniqueIdWord = (first << 16) | second | 1;
  SeedRandom(1);
}

void AddKernelPagesFromRange(Object region) {
  uint32_t shift = 0, first = 0, last = 0;
  Stop(GetMemoryRegionPageShift(region, &shift));
  Stop(GetMemoryRegionAddresses(region, &first, &last));
  uint32_t page = 1u << shift;
  uint64_t aligned = (uint64_t(first) + page - 1) & ~uint64_t(page - 1);
  if (aligned > last || aligned + page - 1 > last) return;
  if (aligned != first) {
    Object head = 0;
    Stop(SplitMemoryRegion(region, uint32_t(aligned) - first, &head));
    Stop(CloseObject(head));
  }
  KernelSpace->LowestFreePageCount = 0xFFFFFFFFu;
  BootPagesBeingAdded = 1;
  uint64_t remaining = (uint64_t(last) - aligned + 1) / page;
  uint64_t tail = (uint64_t(last) - aligned + 1) % page;
  for (uint64_t n = 0; n < remaining; n++) {
    Object piece = region;
    if (n + 1 < remaining || tail) Stop(SplitMemoryRegion(region, page, &piece));
    Stop(ReturnMemoryRegionToAddressSpace(KernelSpaceObject, piece));
    if ((n & 15) == 15) BSP_KickWatchdog();
  }
  BootPagesBeingAdded = 0;
}

void CreateIdleTask() {
  TaskRecord* idle = nullptr;
  const Time no_slice = {0, 0};
  uint32_t low = uint32_t(uintptr_t(IdleStack));
  Stop(CreateKernelTask("Idle", uint32_t(uintptr_t(IdleBody)), 0, 0, 1, &no_slice, low,
                        low + sizeof IdleStack, &idle));
  Stop(RunTask(Object(uintptr_t(idle->TaskObject))));
}

Error StartKernelTaskOnHeapStack(const char* name, void (*entry)(uint32_t), uint32_t priority,
                                 uint32_t stack_size, Object* task) {
  Object handle = 0;
  Error e = CreateTaskWithHeapStack(priority, uint32_t(uintptr_t(entry)), stack_size, name, &handle);
  if (e != Success) return e;
  const Time slice = {0, 1};
  e = SetTaskTimer(handle, 0, &slice);
  if (e == Success) e = RunTask(handle);
  if (task) *task = handle;
  return e;
}

void InitialTaskMain(uint32_t) {
  KernelSpaceObject = Object(uintptr_t(KernelSpace->Object));
  KernelPageSource = KernelSpaceObject;
  // The board's system password is read once, now, before any other code runs.
  if (BSP_GetSystemPassword) BSP_GetSystemPassword();
  uint32_t count = 0, kernel = 0;
  const MemoryMapEntry* map = ReadCheckedMemoryMap(&count, &kernel);
  WorkOutIndices(map, count);
  ChooseClocks();
  InitializeOsLibrary();
  SetBootClocks();
  InitializeUniqueIdWord(PrimaryClock);

  uint32_t index = BootIndices.FirstRegion;
  for (uint32_t i = 0; i < count; i++) {
    const MemoryMapEntry& e = map[i];
    if (e.Flags & kMapNoRegion) continue;
    uint32_t at = index++;
    if (!(e.Flags & kMapKernelPages)) continue;
    if ((e.Flags & kMapUsableRam) != kMapUsableRam) Stop(KernelMemoryRangeMustBeRAM);
    if (e.PhysicalSpace != 0) Stop(KernelMemoryRangeMustBeInPhysicalSpaceZero);
    AddKernelPagesFromRange(BootObject(at));
  }

  MakeResourceManagerConnection();
  ReserveBootNames();
  BSP_KickWatchdog();
  if (InstallBootTable) Stop(InstallBootTable());
  BSP_KickWatchdog();
  // The kernel's descriptors and streams, once, before any boot module or the kernel service
  // reads a file.  Their locks are KernelSpace objects: made after the boot table has put its
  // records at their fixed indices, they take none of those.
  if (InitializeCLibrary) Stop(Error(InitializeCLibrary()));
  CreateIdleTask();
  InitializeBootModules();
  // The kernel's file systems are the linker's list; the switch keeps it and mounts each.
  if (InstallFileSystems)
    InstallFileSystems(const_cast<FileSystemEntry**>(
        reinterpret_cast<FileSystemEntry* const*>(KernelFileSystemList)));
  ConsolePutBannerLine("Boot Initialization", "Completed", nullptr);
  const Time slice = {0, 1};
  SetTaskTimer(SelfTask(), 0, &slice);
  if (KernelServiceMain) ExitTask(SelfTask(), uint32_t(KernelServiceMain()));
  Park();
}
