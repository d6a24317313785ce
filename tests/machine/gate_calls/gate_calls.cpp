// System calls of a virtual AddressSpace through the call gate, each held beside the same call
// through the trap that older images make: the registers, flags and stack pointer each leaves
// are the same; a stack pointer that points at nothing (or a misaligned one with the alignment
// check on) still makes the call, as the trap does, which never touches the stack; a block
// address that points at nothing gets the same error; a task stepped across either call stops
// "stepped" right past it with the call made; and a task that calls in a loop while
// its slice of one tick keeps preempting it gets every call answered with its registers intact.
// A jump above the space is the task's fault, not the executor's.  The board's page of the
// space (time base and gate) cannot be mapped over, as the task page cannot.
#include <stdint.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/space_tasks.h"

const char ScenarioName[] = "gate_calls";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kNowhere = 0x50000;
constexpr uint32_t kStackTop = kStackVa + kPageSize - 16;
constexpr uint32_t kBlockOffset = 0x400;

enum Case : uint32_t { kCalls, kBadStack, kBadPointer, kStep, kLoop, kHighJump };
enum Label : uint32_t { LGateStepAt, LGateAfter, LTrapStepAt, LTrapAfter, LDone, LLoopDone };

struct Space {
  AddressSpaceRecord* record;
  Object handle;
  uint8_t* code;
  uint8_t* stack;
} space;

uint32_t At(Label label) { return reinterpret_cast<const uint32_t*>(space.code + 8)[label]; }
uint32_t Result(uint32_t offset) { return *reinterpret_cast<uint32_t*>(space.stack + offset); }
uint32_t BlockAnswer() { return Result(kBlockOffset + 48 + 4); }

void MakeSpace() {
  space.record = NewHandBuiltSpace(20, 20, &space.handle);
  space.code = NewKernelPage();
  space.stack = NewKernelPage();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize, "the program fits its page", size);
  memcpy(space.code, UserProgramImage, size);
  Check(MapPages(space.record, kCodeVa, uint32_t(uintptr_t(space.code)), kPageSize,
                 kRegionRead | kRegionExecute) == Success &&
            MapPages(space.record, kStackVa, uint32_t(uintptr_t(space.stack)), kPageSize,
                     kRegionRead | kRegionWrite) == Success,
        "the space's pages are mapped");
  Check(space.record->Executor > 0, "the space has an executor");
}

TaskRecord* NewTask(Case c) {
  Object task = 0, primary = 0;
  Check(CreateTask(space.handle, kCodeVa, 8, 0, &task, &primary) == Success, "CreateTask", c);
  TaskRecord* t = PrepareSpaceTask(task, kStackTop, 100);
  t->Context.Frame.R3 = c;
  return t;
}



void RunUntilStopped(TaskRecord* t, Error (*start)(Object) = RunTask) {
  Check(start(TaskHandle(t)) == Success, "the task is started", t->Status);
  while (!Stopped(t)) YieldToOtherTasks();
}

uint32_t Status(TaskRecord* t) {
  uint32_t status = 0xffff;
  GetTaskStatus(t->TaskObject, &status, nullptr, nullptr);
  return status;
}


// The ten words a call's row holds: eax, edx, ecx, ebx, esi, edi, ebp, flags, esp, answer.
bool SameRow(uint32_t a, uint32_t b, uint32_t* differs) {
  for (uint32_t i = 0; i < 10; i++) {
    if (Result(a + 4 * i) != Result(b + 4 * i)) {
      *differs = i;
      return false;
    }
  }
  return true;
}

void CallsBesideTheTrap() {
  struct {
    Case c;
    uint32_t gate, trap;
    uint32_t esp;       // the stack pointer after the call
    bool answered;      // the call succeeds with the space's free page count
    const char* what;
  } rows[] = {
      {kCalls, 0x000, 0x040, kStackTop, true,
       "a call through the gate leaves what the same call through the trap leaves"},
      {kBadStack, 0x080, 0x0c0, kNowhere, true,
       "with a stack pointer that points at nothing the gate call is made, as the trap's is"},
      {kBadPointer, 0x140, 0x180, kStackTop, false,
       "a block address that points at nothing gets the same error through either"},
  };
  for (auto& r : rows) {
    TaskRecord* t = NewTask(r.c);
    RunUntilStopped(t);
    uint32_t differs = 0xff;
    bool same = SameRow(r.gate, r.trap, &differs);
    bool answered = Result(r.gate) == Success && Result(r.gate + 0x24) == space.record->FreePageCount;
    Check(Status(t) == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LDone) &&
              same && Result(r.gate + 0x20) == r.esp && answered == r.answered &&
              Result(r.gate + 0x0c) == 0x22220014 && Result(r.gate + 0x10) == 0x33330015 &&
              Result(r.gate + 0x14) == 0x44440016 && Result(r.gate + 0x18) == 0x55550031,
          r.what, differs, Result(r.gate));
  }
  Check(Result(0x100) == Success && Result(0x124) == Result(0x080 + 0x24) &&
            Result(0x120) == kStackTop,
        "a gate call from a misaligned stack with the alignment check on is made as well",
        Result(0x100), Result(0x124));
}

// From the breakpoint before each call, one step with the trap flag: the call is made, and the
// task stops "stepped" right after it, through the gate as after the trap.
void SteppedAcrossACall() {
  TaskRecord* t = NewTask(kStep);
  RunUntilStopped(t);
  struct {
    Label at, after;
    const char* what;
  } rows[] = {
      {LGateStepAt, LGateAfter, "stepped across the gate call: \"stepped\" past it, the call made"},
      {LTrapStepAt, LTrapAfter, "stepped across the trap: the same"},
  };
  for (auto& r : rows) {
    Check(Status(t) == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(r.at) - 1,
          "the task stops at the breakpoint before the call", t->Status, GetTaskProgramCounter(t));
    uint32_t cr = 0;
    ReadRegisterCall(t, 97, &cr);
    Check(WriteTaskProgramCounter(t->TaskObject, At(r.at), 0) == Success &&
              WriteRegisterCall(t, 97, cr | kCrTraceFlag) == Success,
          "the trap flag is set at the call");
    RunUntilStopped(t, ContinueTask);
    Check(Status(t) == kTaskStepped && GetTaskProgramCounter(t) == At(r.after) &&
              BlockAnswer() == space.record->FreePageCount,
          r.what, GetTaskProgramCounter(t) - At(r.at), BlockAnswer());
    // Run again (ContinueTask would step it once more) to the next breakpoint.
    RunUntilStopped(t);
  }
  Check(Status(t) == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LDone),
        "continued, the task runs on to its end", GetTaskProgramCounter(t));
}

// Calls in a loop with a slice of one tick, the driver sharing the processor: preemptions come
// wherever they fall, in user code and in the gate, and none loses or changes a call.
void CallsUnderPreemption() {
  TaskRecord* t = NewTask(kLoop);
  SetTaskSliceTicks(t, 1);
  RunUntilStopped(t);
  Check(Status(t) == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LLoopDone) &&
            Result(0x1d0) == 2000 && Result(0x1d4) == 2000 && Result(0x1d8) == 0,
        "every call of the loop is answered once, its registers and stack intact",
        Result(0x1d0), Result(0x1d8));
}

// A task that jumps above its space's range, where the executor's own code and the gate's
// stack live, stops with its own exception there; the space runs on.
void JumpAboveTheSpace() {
  TaskRecord* t = NewTask(kHighJump);
  RunUntilStopped(t);
  Check(Status(t) == kTaskStoppedByException && t->ExceptionPc == 0xe0000000u,
        "a jump above the space stops the task with an exception at the address", t->Status,
        t->ExceptionPc);
  TaskRecord* after = NewTask(kCalls);
  RunUntilStopped(after);
  Check(Status(after) == kTaskStoppedByBreakpoint && GetTaskProgramCounter(after) == At(LDone),
        "and the space's next task runs", after->Status);
}

// The board's page of the space holds its time base and its gate: no mapping reaches it.
void BoardPageReserved() {
  uint8_t* page = NewKernelPage();
  Check(MapPages(space.record, BOARD_TIMEBASE_RESERVED, uint32_t(uintptr_t(page)), kPageSize,
                 kRegionRead | kRegionExecute) == CannotMapVirtualMemoryRegionAddress,
        "the board's page of the space cannot be mapped over");
}

void Driver(uint32_t) {
  MakeSpace();
  CallsBesideTheTrap();
  SteppedAcrossACall();
  CallsUnderPreemption();
  JumpAboveTheSpace();
  BoardPageReserved();
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
