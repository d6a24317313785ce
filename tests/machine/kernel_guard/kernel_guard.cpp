// The memory probe's guarded accesses with a board memory map: values of RAM read and written
// at every size; an access inside the map that nothing answers (the board's unbacked low
// range) faults under the guard, and the probe answers an error while the kernel runs on;
// ranges outside the map and misaligned items are refused without an access; a user task's
// ReadAddressSpaceValue and WriteAddressSpaceValue on its own AddressSpace.
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/memory/memory_region.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/vm.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_guard";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kUnbacked = 0x8000;
constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kUnmappedVa = 0x400000;

const MemoryMapEntry kMemoryMap[] = {
    {kRegionRead | kRegionWrite | kRegionExecute, 0, 0x00010000, 0x0fffffff, "RAM"},
    {kRegionRead | kRegionWrite, 0, kUnbacked, 0xffff, "unbacked"},
};

void GuardedKernelAccesses() {
  auto* page = NewKernelPage();
  uint32_t at = uint32_t(uintptr_t(page));
  *reinterpret_cast<uint32_t*>(page) = 0x11223344;
  struct Read {
    uint32_t size, value;
  } const reads[] = {{1, 0x44}, {2, 0x3344}, {4, 0x11223344}};
  for (const Read& r : reads) {
    uint32_t value = 0;
    Check(SafeReadMemory(KernelSpace, at, r.size, 0, &value) == Success && value == r.value,
          "a guarded read of RAM", r.size, value);
  }
  Check(SafeWriteMemory(KernelSpace, at + 2, 2, 0, 0xbeef) == Success &&
            *reinterpret_cast<uint32_t*>(page) == 0xbeef3344,
        "a guarded write of RAM", *reinterpret_cast<uint32_t*>(page));

  struct Fault {
    const char* what;
    bool write;
    uint32_t address, size;
  } const faults[] = {
      {"a guarded read that faults answers an error", false, kUnbacked, 4},
      {"a guarded byte read that faults answers an error", false, kUnbacked + 1, 1},
      {"a guarded write that faults answers an error", true, kUnbacked + 4, 2},
  };
  for (const Fault& f : faults) {
    uint32_t value = 0x77;
    Error e = f.write ? SafeWriteMemory(KernelSpace, f.address, f.size, 0, 1)
                      : SafeReadMemory(KernelSpace, f.address, f.size, 0, &value);
    Check(e == IllegalOrRestrictedPhysicalAddress && value == 0x77 &&
              !MemoryProbeGuardActive && !MemoryProbeGuardFaulted,
          f.what, e, value);
  }
  uint32_t value = 0;
  Check(SafeReadMemory(KernelSpace, at, 4, 0, &value) == Success && value == 0xbeef3344,
        "the next guarded read goes on as before", value);
  Check(SafeReadMemory(KernelSpace, 0x20000000, 4, 0, &value) == IllegalOrRestrictedPhysicalAddress,
        "a range outside the memory map is refused");
  Check(SafeReadMemory(KernelSpace, kUnbacked + 2, 4, 0, &value) ==
            ImplementationDependentAlignmentRestriction,
        "a misaligned item is refused");
}

void UserValueCalls() {
  Object handle = 0;
  AddressSpaceRecord* space = NewHandBuiltSpace(20, 3, &handle);
  uint8_t* code = NewKernelPage();
  uint8_t* stack = NewKernelPage();
  memcpy(code, UserProgramImage, uint32_t(UserProgramImageEnd - UserProgramImage));
  MapPages(space, kCodeVa, uint32_t(uintptr_t(code)), kPageSize, kRegionRead | kRegionExecute);
  MapPages(space, kStackVa, uint32_t(uintptr_t(stack)), kPageSize, kRegionRead | kRegionWrite);
  Object task = 0, primary = 0;
  Check(CreateTask(handle, kCodeVa, 8, 0, &task, &primary) == Success, "CreateTask");
  TaskRecord* t = PrepareSpaceTask(task, kStackVa + kPageSize - 16, 100);
  RunTask(task);
  for (int i = 0; i < 20 && t->Status != kTaskStoppedByException; i++) YieldToOtherTasks();
  auto* results = reinterpret_cast<uint32_t*>(stack);
  Check(results[7] == 0x600d && t->ExceptionAddress == kUnmappedVa, "the program ran through",
        results[7], t->ExceptionAddress);
  Check(results[0] == 0 && results[2] == Success && results[1] == 0xabcd1234,
        "ReadAddressSpaceValue reads the word", results[2], results[1]);
  Check(results[3] == 0 && results[4] == AddressFault,
        "at an unmapped address it answers AddressFault", results[4]);
  Check(results[5] == 0 && results[6] == Success && results[17] == 0x1111beef,
        "WriteAddressSpaceValue writes two bytes", results[6], results[17]);
}

void Driver(uint32_t) {
  GuardedKernelAccesses();
  UserValueCalls();
  FinishScenario();
}

}  // namespace

const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* kernel_index) {
  *count = sizeof kMemoryMap / sizeof kMemoryMap[0];
  *kernel_index = 0;
  return kMemoryMap;
}

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
