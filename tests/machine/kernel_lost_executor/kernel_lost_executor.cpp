// A task of a virtual AddressSpace whose executor ends under it (killed from outside while the
// task runs): the task stops "stopped by exc" with the machine check's code, the console says
// so, and a kernel task waiting on the Task object is woken by that status change as by any
// other.  The space cannot run again: running the task once more stops it the same way at
// once, and the board runs on to the scenario's end.
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/space_tasks.h"

const char ScenarioName[] = "kernel_lost_executor";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

// The kernel console's lines go with the result lines.
void ConsolePutString(const char* text) { Say(text); }

namespace {

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000;
constexpr uint32_t kMachineCheckCode = 0xdead0000u;

Object H(KernelObject* object) { return Object(uintptr_t(object)); }


void Watcher(uint32_t) {
  Object space_handle = 0;
  AddressSpaceRecord* space = NewHandBuiltSpace(20, 8, &space_handle);
  uint8_t* code = NewKernelPage();
  uint8_t* stack = NewKernelPage();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  memcpy(code, UserProgramImage, size);
  Check(MapPages(space, kCodeVa, uint32_t(uintptr_t(code)), kPageSize,
                 kRegionRead | kRegionExecute) == Success &&
            MapPages(space, kStackVa, uint32_t(uintptr_t(stack)), kPageSize,
                     kRegionRead | kRegionWrite) == Success,
        "the program's pages are mapped");
  Check(space->Executor > 0, "the space has an executor", uint32_t(space->Executor));
  Object task_handle = 0, primary = 0;
  Check(CreateTask(space_handle, kCodeVa, 8, 0, &task_handle, &primary) == Success, "CreateTask");
  TaskRecord* task = PrepareSpaceTask(task_handle, kStackVa + kPageSize - 16, 100);
  SetTaskSliceTicks(task, 1);

  // Running at the task's priority, each with a slice of one tick, the watcher shares the
  // processor with it until it has counted: then it runs in its executor.
  Check(RunTask(task_handle) == Success, "RunTask");
  volatile uint32_t* count = reinterpret_cast<volatile uint32_t*>(stack);
  while (*count == 0) YieldToOtherTasks();
  Say("the user task runs in its executor\n");

  Object self = H(CurrentTaskRecord->TaskObject);
  Error woken = WaitForStatusChange(self, task);
  Check(woken == Success, "the waiter on the Task is woken when the executor is lost", woken);
  Check(task->Status == kTaskStoppedByException && task->ExceptionCode == kMachineCheckCode,
        "the task stopped with the machine check", task->Status, task->ExceptionCode);
  uint32_t counted = *count;

  // Nothing of the space runs again, and asking for it only stops the task again.
  Check(RunTask(task_handle) == Success, "RunTask once more");
  woken = WaitForStatusChange(self, task);
  Check(woken == Success && task->Status == kTaskStoppedByException &&
            task->ExceptionCode == kMachineCheckCode,
        "run again, it stops at once with the machine check", task->Status, task->ExceptionCode);
  Check(*count == counted, "and its program did not run", *count, counted);
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Watcher", Watcher, 0, 100, 1, 1); }
