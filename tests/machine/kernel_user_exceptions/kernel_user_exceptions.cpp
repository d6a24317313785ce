// Exceptions of tasks of a virtual AddressSpace, end to end on the board: an illegal
// instruction, a divide error and misaligned accesses stop the task "stopped by exc" with
// their codes and addresses; reads, writes and fetches on pages without the right stop it with
// the storage codes; int3 and the breakpoint trap word stop it "stopped by brk"; the register
// calls read what the program loaded, write what it then stores, and step it one instruction
// with the trap flag; a kernel call leaves the registers it clears at 0; the return-from-main
// trap word goes on in the task's exit routine or stops the task; from the space itself the
// register calls reach only the saved context.  Kernel tasks stop at the same exceptions.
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

const char ScenarioName[] = "kernel_user_exceptions";

extern "C" void KernelInt3Task(uint32_t), KernelTrapWordTask(uint32_t), KernelIllegalTask(uint32_t);
extern "C" const uint8_t KernelInt3At[], KernelTrapWordAt[], KernelIllegalAt[];

namespace {

constexpr uint32_t kCodeVa = kProgramCodeVa, kStackVa = kProgramStackVa, kNoRightsVa = 0x30000,
                   kReadOnlyVa = 0x34000, kNoExecuteVa = 0x38000;
constexpr uint32_t kStackTop = kProgramStackTop;

// The program's cases (eax at entry) and the addresses of its table, in table order.
enum Case : uint32_t {
  kIllegal, kDivide, kAlignLoad, kAlignStore, kRead, kWrite, kExecute, kRegisters,
  kMainReturn, kMainReturnBare, kRegisterCaller, kPrivileged
};
enum Label : uint32_t {
  LIllegal, LDivide, LAlignLoad, LAlignStore, LStorageRead, LStorageWrite, LInt3, LStepNext,
  LBreakpointWord, LAfterCall, LExitRoutine, LMainReturn, LMainReturnBare, LCallerDone,
  LAlignDone, LPrivileged
};

ProgramSpace space;

uint32_t At(Label label) { return space.At(label); }
uint32_t Result(uint32_t offset) { return space.Result(offset); }

// The space: the program's page, a stack page, a page without any right, a read-only page and
// a page that may not be executed; free pages for its page tables and its tasks' records.
void MakeSpace() {
  MakeProgramSpace(&space, 20);
  Check(MapProgramPage(&space, kNoRightsVa, NewKernelPage(), 0) &&
            MapProgramPage(&space, kReadOnlyVa, NewKernelPage(), kRegionRead) &&
            MapProgramPage(&space, kNoExecuteVa, NewKernelPage(), kRegionRead | kRegionWrite),
        "the space's further pages are mapped");
  Check(space.record->Executor > 0, "the space has an executor");
}

// A task of the space at priority 100, halted, whose eax picks the program's case.
TaskRecord* NewTask(Case c) { return NewProgramTask(space, c); }

// Lets the task run until it stops.
void RunUntilStopped(TaskRecord* t, Error (*start)(Object) = RunTask) {
  Check(start(TaskHandle(t)) == Success, "the task is started", t->Status);
  for (int i = 0; i < 50 && !Stopped(t); i++) YieldToOtherTasks();
}

uint32_t Status(TaskRecord* t, uint32_t* detail1 = nullptr) {
  uint32_t status = 0xffff;
  GetTaskStatus(t->TaskObject, &status, detail1, nullptr);
  return status;
}


// ReadTaskRegisters: consecutive register numbers from first into values.
Error ReadRegistersCall(TaskRecord* t, uint32_t first, uint32_t* values, uint32_t count) {
  MessageBuffer block[kCallBlockEntries] = {};
  block[0] = {0, 0x8b, 0, 0};
  block[1] = {kBufferObjectByHandle, TaskHandle(t), 0, 0};
  block[2] = {kBufferLastInput, first, 0, 0};
  block[3] = {kBufferData, uint32_t(uintptr_t(values)), count * 4, 0};
  block[4] = {kBufferLast, 0xeeee, 0, 0};
  return CallTask(t, block, 4);
}

// Program, divide and alignment exceptions, and the return from main without an exit
// routine: each stops its task "stopped by exc" with the code, the address and its program
// counter.
void ProgramExceptions() {
  struct {
    Case c;
    uint32_t code;
    uint32_t address;  // 0xffffffff: the program counter
    Label pc;
    const char* what;
  } cases[] = {
      {kIllegal, 4, 0xffffffffu, LIllegal, "an illegal instruction: code 4 at the instruction"},
      {kDivide, 4, 0xffffffffu, LDivide, "a divide error: the program exception at the divide"},
      {kPrivileged, 4, 0xffffffffu, LPrivileged,
       "a privileged instruction: code 4 at the instruction"},
      {kAlignLoad, 0xdead0000u, kStackVa + 1, LAlignLoad,
       "a misaligned load with the alignment check on: 0xdead0000 with the data address"},
      {kAlignStore, 0xdead0000u, kStackVa + 0x43 + 8, LAlignStore,
       "a misaligned store through base, index and displacement: its data address"},
      {kMainReturnBare, 4, 0xffffffffu, LMainReturnBare,
       "the return-from-main trap word without an exit routine: the program exception"},
  };
  for (auto& k : cases) {
    TaskRecord* t = NewTask(k.c);
    RunUntilStopped(t);
    uint32_t d1 = 0, address = k.address == 0xffffffffu ? At(k.pc) : k.address;
    uint32_t status = Status(t, &d1);
    Check(status == kTaskStoppedByException && !strcmp(TaskStatusName(status), "stopped by exc  ") &&
              d1 == k.code && t->ExceptionCode == k.code && t->ExceptionAddress == address &&
              t->ExceptionPc == At(k.pc) && GetTaskProgramCounter(t) == At(k.pc),
          k.what, d1, t->ExceptionAddress);
  }
  Check(Result(0x60) == 0xa11 && Result(0x64) == 0 && Result(0x74) == 0,
        "aligned accesses run with the check on; nothing ran past a fault", Result(0x64));
}

// A read, a write and a fetch on pages mapped without that right.
void StorageExceptions() {
  struct {
    Case c;
    uint32_t code, address;
    uint32_t pc;  // 0: the label
    Label label;
    const char* what;
  } cases[] = {
      {kRead, 0xdead0100u, kNoRightsVa + 4, 0, LStorageRead, "a read of a page without rights"},
      {kWrite, 0xdead0200u, kReadOnlyVa + 8, 0, LStorageWrite, "a write of a read-only page"},
      {kExecute, 0xdead0300u, kNoExecuteVa, kNoExecuteVa, LIllegal,
       "a jump into a page that may not be executed"},
  };
  for (auto& k : cases) {
    TaskRecord* t = NewTask(k.c);
    RunUntilStopped(t);
    uint32_t d1 = 0, pc = k.pc ? k.pc : At(k.label);
    uint32_t status = Status(t, &d1);
    Check(status == kTaskStoppedByException && d1 == k.code && t->ExceptionCode == k.code &&
              t->ExceptionAddress == k.address && t->ExceptionPc == pc,
          k.what, status, t->ExceptionCode);
  }
}

// int3 with known registers, a step through the register calls, the breakpoint trap word,
// and a kernel call.
void BreakpointsAndRegisters() {
  TaskRecord* t = NewTask(kRegisters);
  RunUntilStopped(t);
  Check(Status(t) == kTaskStoppedByBreakpoint &&
            !strcmp(TaskStatusName(t->Status), "stopped by brk  ") &&
            GetTaskProgramCounter(t) == At(LInt3),
        "int3 stops the task \"stopped by brk\" at the breakpoint", t->Status,
        GetTaskProgramCounter(t));
  uint32_t r3 = 0, pc = 0, sp = 0, kept[3] = {}, r31 = 0;
  Check(ReadRegisterCall(t, 3, &r3) == Success && r3 == 0x11110003 &&
            ReadRegisterCall(t, 96, &pc) == Success && pc == At(LInt3) &&
            ReadRegisterCall(t, 1, &sp) == Success && sp == kStackTop &&
            ReadRegisterCall(t, 31, &r31) == Success && r31 == 0x55550031,
        "ReadTaskRegister: eax as r3, the program counter, esp as r1, ebp as r31", r3, sp);
  Check(ReadRegistersCall(t, 15, kept, 3) == Success && kept[0] == 0x33330015 &&
            kept[1] == 0x44440016 && kept[2] == 0x22220014,
        "ReadTaskRegisters: esi, edi, ebx as r15-r17", kept[0], kept[2]);

  // Past the int3, eax rewritten, the trap flag set: one instruction (the 5-byte store of eax)
  // runs.
  uint32_t cr = 0;
  ReadRegisterCall(t, 97, &cr);
  Check(WriteTaskProgramCounter(t->TaskObject, At(LInt3) + 1, 0) == Success &&
            WriteRegisterCall(t, 3, 0x0badcafe) == Success &&
            WriteRegisterCall(t, 97, cr | kCrTraceFlag) == Success,
        "the register calls write the stopped task's registers");
  RunUntilStopped(t, ContinueTask);
  ReadRegisterCall(t, 97, &cr);
  Check(Status(t) == kTaskStepped && !strcmp(TaskStatusName(t->Status), "stepped         ") &&
            GetTaskProgramCounter(t) == At(LStepNext) && At(LStepNext) == At(LInt3) + 6 &&
            !(cr & kCrTraceFlag),
        "with the trap flag the task stops \"stepped\" after exactly one instruction, the flag "
        "off again", GetTaskProgramCounter(t) - At(LInt3), cr);
  Check(Result(0x40) == 0x0badcafe && Result(0x44) == 0,
        "the stepped instruction stored the eax written through the calls", Result(0x40));

  // Run again (ContinueTask would step it once more), it runs on to the breakpoint trap word.
  RunUntilStopped(t);
  Check(Status(t) == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LBreakpointWord),
        "continued, it runs on to the breakpoint trap word, which stops it \"stopped by brk\"",
        t->Status, GetTaskProgramCounter(t));
  Check(Result(0x44) == 0x22220014 && Result(0x48) == 0x33330015 && Result(0x4c) == 0x44440016 &&
            Result(0x50) == 0x55550031,
        "the registers it stored on the way are the ones it loaded", Result(0x44), Result(0x50));

  // Words of the saved context that a kernel call clears, set beforehand: r0, r6-r12, XER
  // (100) and CTR (99).
  const uint32_t cleared[] = {0, 6, 7, 8, 9, 10, 11, 12, 99, 100};
  for (uint32_t n : cleared) WriteRegisterCall(t, n, 0x5a5a0000 + n);
  WriteTaskProgramCounter(t->TaskObject, At(LBreakpointWord) + kTrapWordLength, 0);
  RunUntilStopped(t);
  Check(Status(t) == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LAfterCall),
        "the task made its kernel call and stopped at the next breakpoint", t->Status);
  Check(Result(0x00) == Success && Result(0x20) == space.record->FreePageCount,
        "the call ran: its output is the space's free page count", Result(0x00), Result(0x20));
  Check(Result(0x04) == 0 && Result(0x08) == 0 && (Result(0x1c) & kCrClearedAfterCall) == 0,
        "after the call the program sees edx, ecx and the arithmetic flags cleared",
        Result(0x04), Result(0x1c));
  Check(Result(0x0c) == 0x22220014 && Result(0x10) == 0x33330015 && Result(0x14) == 0x44440016 &&
            Result(0x18) == 0x55550031,
        "and ebx, esi, edi, ebp as they were", Result(0x0c), Result(0x18));
  uint32_t value = 0, nonzero = 0;
  for (uint32_t n : cleared) {
    ReadRegisterCall(t, n, &value);
    if (value) nonzero++;
  }
  uint32_t r4 = 1, r5 = 1;
  ReadRegisterCall(t, 4, &r4);
  ReadRegisterCall(t, 5, &r5);
  ReadRegisterCall(t, 97, &cr);
  Check(nonzero == 0 && r4 == 0 && r5 == 0 && (cr & kCrClearedAfterCall) == 0,
        "the register calls read r0, r4-r12, XER, CTR and CR's cleared fields as 0", nonzero, cr);
}

// Return from main with an exit routine: the task goes on there.
void MainReturn() {
  TaskRecord* t = NewTask(kMainReturn);
  t->Context.R14 = 0x00020200;  // register 14: the program's TaskDataBlock
  RunUntilStopped(t);
  Check(Status(t) == kTaskStoppedByBreakpoint && Result(0x70) == 0xe817,
        "the return-from-main trap word continues in the task's exit routine", t->Status,
        Result(0x70));
}

// From the space itself the register calls reach only another task's saved context.
void RegistersFromTheSpace() {
  TaskRecord* other = NewTask(kIllegal);
  other->Context.Frame.R3 = 0x5151;
  Object handle = 0;
  CreateLinkObject(other->TaskObject, space.record, &handle);
  *reinterpret_cast<uint32_t*>(space.stack + 0x80) = handle;
  TaskRecord* t = NewTask(kRegisterCaller);
  RunUntilStopped(t);
  Check(Status(t) == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LCallerDone),
        "the calling program ran to its end", t->Status, GetTaskProgramCounter(t));
  Check(Result(0x90) == Success && Result(0xc0) == Success && Result(0xb0) == 0x5151,
        "ReadTaskRegister from the space reads the other task's saved r3", Result(0xc0),
        Result(0xb0));
  Check(Result(0x94) == Success && Result(0xc4) == IllegalRegisterNumber,
        "a live register (SPRG3) is out of its reach", Result(0xc4));
  Check(Result(0xc8) == IllegalRegisterNumber && Result(0xcc) == IllegalRegisterNumber,
        "so are writes of the MSR and of the decrementer", Result(0xc8), Result(0xcc));
  Check(Result(0xd0) == Success && other->Context.Frame.R4 == 0x77770004,
        "a write of r4 reaches the saved context", Result(0xd0), other->Context.Frame.R4);
  Check(Result(0xa4) == Success && Result(0xd4) == Success && Result(0xe0) == kCodeVa &&
            Result(0xe4) == other->Context.Frame.Cr,
        "ReadTaskRegisters from the space gives the saved program counter and CR", Result(0xd4),
        Result(0xe0));
  uint32_t sprg3 = 0;
  Check(GetTaskRegister(other, 110, &sprg3, false) == Success,
        "the same live register is open to the kernel");
}

// Kernel tasks: int3 and the breakpoint trap word stop them "stopped by brk" at the
// instruction; an illegal instruction stops them with code 4.
void KernelTasks() {
  struct {
    void (*entry)(uint32_t);
    const uint8_t* at;
    uint32_t status, code;
    const char* what;
  } cases[] = {
      {KernelInt3Task, KernelInt3At, kTaskStoppedByBreakpoint, 0, "int3 in a kernel task"},
      {KernelTrapWordTask, KernelTrapWordAt, kTaskStoppedByBreakpoint, 0,
       "the breakpoint trap word in a kernel task"},
      {KernelIllegalTask, KernelIllegalAt, kTaskStoppedByException, 4,
       "an illegal instruction in a kernel task"},
  };
  for (auto& k : cases) {
    TaskRecord* t = CreateScenarioTask("Stops", k.entry, 0, 100, 1, 1);
    for (int i = 0; i < 20 && !Stopped(t); i++) YieldToOtherTasks();
    uint32_t pc = uint32_t(uintptr_t(k.at));
    Check(t->Status == k.status && GetTaskProgramCounter(t) == pc &&
              (k.code == 0 || (t->Detail1 == k.code && t->Detail2 == pc)),
          k.what, t->Status, GetTaskProgramCounter(t));
  }
}

void Driver(uint32_t) {
  MakeSpace();
  ProgramExceptions();
  StorageExceptions();
  BreakpointsAndRegisters();
  MainReturn();
  RegistersFromTheSpace();
  KernelTasks();
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
