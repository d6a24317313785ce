// The start-up entry and KernelMain: from the reset entry to the scheduler loop.  Interrupts
// stay off throughout; every failed check stops start-up through CheckSuccess, which reports
// the error on the console with a synchronous flush and halts.
#include "kernel_services/startup/startup.h"

#include <string.h>

#include "bsp/board/board_startup.h"
#include "kernel/board/bsp.h"
#include "kernel/hooks/agent_hooks.h"
#include "kernel/hooks/service_hooks.h"
#include "kernel/clocks/clock.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/callback.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/diagnostics/diagnostics.h"

// The debug agent's and the network-boot mini-stack's starts are hooks (kernel/hooks): an image
// without them skips their steps.

extern "C" void (*__init_array_start[])();
extern "C" void (*__init_array_end[])();

BootObjectIndices BootIndices;
KernelRange KernelRangeBounds;
uint32_t InitialObjectCount;
Object KernelSpaceObject;
Object KernelPageSource;
Object KernelInitialTask;
Object PrimaryClock, HighResTimer, RealTimeClock;
Object LateRangeRegion;
uint32_t LateRangePages;
Object ResourceManagerServerEnd;
uint32_t ResourceManagerUnavailable;

namespace {

// The Initial task's stack: the kernel's initial-stack area.
alignas(16) uint8_t InitialStackArea[16384];
TaskRecord* InitialTaskRecord;
Object KernelRangeRegion;

void Stop(Error error) {
  if (error == Success) return;
  CheckSuccess(error);
  // CheckSuccess halts; should it come back, start-up still may not go on.
  for (;;) WaitForInterrupt();
}

inline Object HandleOf(KernelObject* object) { return Object(uintptr_t(object)); }

// Counts the objects of the map's entries and checks its order.
uint32_t CheckMapEntries(const MemoryMapEntry* map, uint32_t count) {
  uint32_t objects = 0;
  for (uint32_t i = 0; i < count; i++) {
    const MemoryMapEntry& e = map[i];
    if (e.First > e.Last) Stop(MemoryRangeFirstIsGreaterThanLast);
    if (i == 0 || e.PhysicalSpace != map[i - 1].PhysicalSpace) {
      uint32_t expected = i == 0 ? 0 : map[i - 1].PhysicalSpace + 1;
      if (e.PhysicalSpace != expected) Stop(PhysicalSpaceNumbersAreNotContiguousFromZero);
      objects++;
    } else if (e.First <= map[i - 1].Last) {
      Stop(PhysicalSpaceMemoryRangesMustBeInOrder);
    }
    if (!(e.Flags & kMapNoRegion)) objects++;
  }
  return objects;
}

void CreateKernelSpace(const MemoryMapEntry* map, uint32_t count) {
  uint32_t total = CheckMapEntries(map, count) + ClockDriverCount + RegisteredIODeviceCount + 12;
  InitialObjectCount = total;
  char number[kDecimalTextSize];
  ConsolePutBannerLine("Initial Objects", FormatDecimalInto(number, int32_t(total)), nullptr);
  uint32_t page = 0;
  Stop(AllocateKernelRangeMemory(kPageSize, MemoryPoolExhausted, &page));
  auto* record = reinterpret_cast<AddressSpaceRecord*>(uintptr_t(page));
  InitializeAddressSpaceRecord(record);
  KernelSpace = record;
  while (SetObjectTableSizeOf(record, total) == NotEnoughPagesOnAddressSpaceFreeList) {
    uint32_t more = 0;
    Stop(AllocateKernelRangeMemory(kPageSize, MemoryPoolExhausted, &more));
    ReturnPageToAddressSpace(record, reinterpret_cast<void*>(uintptr_t(more)));
  }
  KernelObject* self = AllocateObject(record, nullptr, ClassRecord(kClassAddressSpace));
  if (!self) Stop(ObjectTableIsFull);
  SetClassPointer(self, kRecordWord, record);
  record->Object = self;
  AddToAddressSpaceList(record);
}

void ZeroFill(uint32_t first, uint32_t last) {
  uint32_t address = first;
  uint32_t length = last - first + 1;
  for (;;) {
    Error e = FillMemory(KernelSpace, &address, 0, &length);
    if (e == Success) return;
    if (e != Preempted) Stop(e);
  }
}

Object CreateSystemMemoryRegions(const MemoryMapEntry* map, uint32_t count, uint32_t kernel) {
  Object kernel_region = 0;
  for (uint32_t i = 0; i < count; i++) {
    const MemoryMapEntry& e = map[i];
    if (e.Flags & kMapNoRegion) continue;
    uint32_t first = e.First, last = e.Last;
    if (i == kernel) {
      first = KernelRangeBounds.FreeStart;
      last = KernelRangeBounds.End;
    }
    uint32_t attributes = e.Flags & ~kMapZeroFill & kRegionAttributeMask;
    Object handle = 0;
    if (!CreateMemoryRegionObject(KernelSpace, KernelSpace, first, last, attributes, &handle))
      Stop(ObjectTableIsFull);
    if (e.Flags & kMapZeroFill) ZeroFill(first, last);
    if (i == kernel) kernel_region = handle;
  }
  // The late range: the kernel range's last pages, cleared by a task once the system is up.
  uint64_t late_bytes = uint64_t(BSP_LateKernelRangePages) * kPageSize;
  uint64_t end = uint64_t(KernelRangeBounds.End) + 1;
  if (late_bytes && uint64_t(KernelRangeBounds.FreeStart) + late_bytes < end) {
    uint32_t late_first = uint32_t(end - late_bytes);
    KernelObject* k = reinterpret_cast<KernelObject*>(uintptr_t(kernel_region));
    uint32_t attributes = RegionAttributes(k);
    k->ClassWords[kRegionLastWord] = late_first - 1;
    KernelRangeBounds.End = late_first - 1;
    if (!CreateMemoryRegionObject(KernelSpace, KernelSpace, late_first, uint32_t(end - 1),
                                  attributes, &LateRangeRegion))
      Stop(ObjectTableIsFull);
    LateRangePages = BSP_LateKernelRangePages;
  } else {
    LateRangePages = 0;
  }
  return kernel_region;
}

void CreateBootClockObjects() {
  ClockDriver* d = ClockDriverRing;
  for (uint32_t i = 0; i < ClockDriverCount && d; i++, d = d->Next)
    Stop(CreatePrimaryClock(d, KernelSpace, nullptr));
}

void CreateBootIODeviceObjects() {
  IODeviceRecord* r = RegisteredIODevices;
  for (uint32_t i = 0; i < RegisteredIODeviceCount && r; i++, r = r->RingNext) {
    Object handle = 0;
    Stop(CreateIODeviceObject(KernelSpace, r, &handle));
  }
}

void CreateInitialTask() {
  uint32_t context = 0;
  Stop(AllocateKernelRangeMemory(kPageSize, NotEnoughMemoryForInitialTaskContext, &context));
  // The task's record is the block just taken: it is the one page on KernelSpace's list.
  ReturnPageToAddressSpace(KernelSpace, reinterpret_cast<void*>(uintptr_t(context)));
  const Time no_slice = {0, 0};
  uint32_t low = uint32_t(uintptr_t(InitialStackArea));
  // Its weight is the quota that the tasks it makes at its own maximum priority are paid from
  // (the library gives each a share); with a quota of 1 the first such task would leave
  // "Initial" a weight of 0, and it would never run again.
  Stop(CreateKernelTask("Initial", uint32_t(uintptr_t(InitialTaskMain)), 0, 255, 0xFFFF, &no_slice,
                        low, low + sizeof InitialStackArea, &InitialTaskRecord));
  KernelInitialTask = HandleOf(InitialTaskRecord->TaskObject);
}

}  // namespace

Error AllocateKernelRangeMemory(uint32_t size, Error error, uint32_t* address) {
  uint64_t start = (uint64_t(KernelRangeBounds.FreeStart) + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  uint64_t next = start + size;
  if (next > uint64_t(KernelRangeBounds.End) + 1) return error;
  KernelRangeBounds.FreeStart = uint32_t(next);
  memset(reinterpret_cast<void*>(uintptr_t(start)), 0, size);
  *address = uint32_t(start);
  return Success;
}

const MemoryMapEntry* ReadCheckedMemoryMap(uint32_t* count, uint32_t* kernel_index) {
  *count = 0;
  *kernel_index = 0;
  const MemoryMapEntry* map = BSP_GetMemoryMap ? BSP_GetMemoryMap(count, kernel_index) : nullptr;
  if (!map || *count == 0) Stop(MemoryMapMayNotBeEmpty);
  if (*kernel_index >= *count) Stop(KernelRangeIsTooLarge);
  if ((map[*kernel_index].Flags & kMapUsableRam) != kMapUsableRam) Stop(KernelMemoryRangeMustBeRAM);
  return map;
}

extern "C" void StartKernel(const uint32_t*, uint32_t) {
  // A core reset (the debug shell's "rstart") enters here again without the boot ROM, so the
  // last run's uninitialised data is cleared here rather than trusted to be zero.  What the
  // reset entry writes before this point (the stacks, the board's table, the start-up words)
  // lies outside it, in .startup_state.
  extern uint8_t __bss_start[], __bss_end[];
  memset(__bss_start, 0, size_t(__bss_end - __bss_start));
  // The run-time's hooks are the constructors' table.
  for (void (**hook)() = __init_array_start; hook < __init_array_end; hook++) (*hook)();
  FixLinkAddress();
  InitializeConsoleBuffer();
  KernelMain();
}

void KernelMain() {
  BSP_KickWatchdog();
  PendingCallbacks = nullptr;
  TickCallbacks = nullptr;
  InitializeExceptions();
  BSP_KickWatchdog();
  BSP_EarlyInit();
  RunEarlyInitHooks();
  if (AgentStart) AgentStart();
  if (NetInit) NetInit();
  BSP_InitDevices();
  RunDeviceInitHooks();
  PrintBootBanner();
  Stop(InitializeStandardTick());

  ActivitySequence = 0;
  BSP_KickWatchdog();
  uint32_t count = 0, kernel = 0;
  const MemoryMapEntry* map = ReadCheckedMemoryMap(&count, &kernel);
  KernelRangeBounds.FreeStart = map[kernel].First;
  KernelRangeBounds.End = map[kernel].Last;
  // The image itself lies in RAM: allocations start past its end when the range holds it.
  extern uint8_t __image_end[];
  uint32_t image_end = uint32_t(uintptr_t(__image_end));
  if (KernelRangeBounds.FreeStart < image_end && image_end - 1 <= KernelRangeBounds.End)
    KernelRangeBounds.FreeStart = image_end;

  CreateKernelSpace(map, count);
  InitializeReadyQueues();
  KernelRangeRegion = CreateSystemMemoryRegions(map, count, kernel);
  CreateBootClockObjects();
  CreateBootIODeviceObjects();
  CreateInitialTask();
  // The kernel range's region begins past the blocks that start-up took.
  KernelObject* k = reinterpret_cast<KernelObject*>(uintptr_t(KernelRangeRegion));
  uint32_t free_start = (KernelRangeBounds.FreeStart + kPageSize - 1) & ~(kPageSize - 1);
  if (free_start > RegionLast(k)) Stop(MemoryPoolExhausted);
  k->ClassWords[kRegionFirstWord] = free_start;
  k->ClassWords[kRegionBaseWord] = free_start;
  Stop(KernelRunTask(InitialTaskRecord));

  TicksCounted = 0;
  TicksProcessed = 0;
  PreemptionAllowed = 1;
  BSP_KickWatchdog();
  EnableInterrupts();
  RunSchedulerLoop();
}
