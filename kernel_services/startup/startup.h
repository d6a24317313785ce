// Kernel start-up: the start-up entry, KernelMain up to the scheduler loop, the task
// "Initial" that builds the rest of the system, and the start-up globals the kernel services
// read.
#pragma once

#include <stdint.h>

#include "kernel/memory/memory_region.h"
#include "kernel/objects/types.h"

[[noreturn]] void KernelMain();
void InitialTaskMain(uint32_t argument);

// The memory map with the checks that every reader of it at start-up makes (a failure stops
// start-up); *kernel_index is the kernel range's entry.
const MemoryMapEntry* ReadCheckedMemoryMap(uint32_t* count, uint32_t* kernel_index);
// Flag bits of memory-map entries that start-up reads.
constexpr uint32_t kMapUsableRam = 0x17, kMapZeroFill = 0x10, kMapNoRegion = 0x000F0000,
                   kMapKernelPages = 0x00100000, kMapReservedKind = 0x200;

// Object indices of the boot-created objects, worked out from the memory map.
struct BootObjectIndices {
  uint32_t FirstRegion;     // 2
  uint32_t LateRange;       // 0: none
  uint32_t FirstClock;
  uint32_t FirstIODevice;
  uint32_t ClockCount, IODeviceCount;
};
extern BootObjectIndices BootIndices;

// The start-up globals.
struct KernelRange {
  uint32_t FreeStart, End;  // End inclusive
};
extern KernelRange KernelRangeBounds;
extern uint32_t InitialObjectCount;
extern Object KernelSpaceObject;
extern Object KernelInitialTask;
extern Object KernelPageSource;  // the library's source of kernel pages
extern Object PrimaryClock, HighResTimer, RealTimeClock;
extern Object LateRangeRegion;
extern uint32_t LateRangePages;  // 16 KB pages; 0: no late range
extern Object ResourceManagerServerEnd;
extern uint32_t ResourceManagerUnavailable;


Error AllocateKernelRangeMemory(uint32_t size, Error error, uint32_t* address);
Object FindClockByName(const char* name);
void SetBootClocks();
void InitializeUniqueIdWord(Object clock);
void AddKernelPagesFromRange(Object region);
void CreateIdleTask();
// A kernel task made by the library on a stack from the kernel heap, its time slice {0, 1},
// run at once.
Error StartKernelTaskOnHeapStack(const char* name, void (*entry)(uint32_t), uint32_t priority,
                                 uint32_t stack_size, Object* task);
// The running kernel task's own Task object (kernel tasks made here carry no library block).
Object SelfTask();
// The KernelSpace object of a boot index.
Object BootObject(uint32_t index);
// The MemoryRegion of the memory map's "_download" entry (0 when the map has none), for the
// kernel service alone: "System Resources" never publishes it.
Object KernelDownloadRegion();
