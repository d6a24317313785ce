// A task of a virtual AddressSpace whose executor is killed from outside while it waits in the
// call gate for the board's answer to a system call: as when the executor of a trapping task
// is killed, the task stops "stopped by exc" with the machine check's code, a kernel task
// waiting on the Task object is woken, and the space cannot run again.
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/space_tasks.h"

const char ScenarioName[] = "gate_killed";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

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
  memcpy(code, UserProgramImage, uint32_t(UserProgramImageEnd - UserProgramImage));
  Check(MapPages(space, kCodeVa, uint32_t(uintptr_t(code)), kPageSize,
                 kRegionRead | kRegionExecute) == Success &&
            MapPages(space, kStackVa, uint32_t(uintptr_t(stack)), kPageSize,
                     kRegionRead | kRegionWrite) == Success,
        "the program's pages are mapped");
  Object task_handle = 0, primary = 0;
  Check(CreateTask(space_handle, kCodeVa, 8, 0, &task_handle, &primary) == Success, "CreateTask");
  TaskRecord* task = PrepareSpaceTask(task_handle, kStackVa + kPageSize - 16, 100);
  SetTaskSliceTicks(task, 1);
  Check(RunTask(task_handle) == Success, "RunTask");
  volatile uint32_t* count = reinterpret_cast<volatile uint32_t*>(stack);
  while (*count == 0) YieldToOtherTasks();
  Say("the user task makes its calls through the gate\n");

  Object self = H(CurrentTaskRecord->TaskObject);
  Error woken = WaitForStatusChange(self, task);
  Check(woken == Success, "the waiter on the Task is woken when the executor is lost", woken);
  Check(task->Status == kTaskStoppedByException && task->ExceptionCode == kMachineCheckCode,
        "the task stopped with the machine check", task->Status, task->ExceptionCode);
  uint32_t counted = *count;
  Check(RunTask(task_handle) == Success, "RunTask once more");
  woken = WaitForStatusChange(self, task);
  Check(woken == Success && task->Status == kTaskStoppedByException &&
            task->ExceptionCode == kMachineCheckCode && *count == counted,
        "run again, it stops at once with the machine check and its program does not run",
        task->Status, *count);
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Watcher", Watcher, 0, 100, 1, 1); }
