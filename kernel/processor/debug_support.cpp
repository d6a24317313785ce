// What the processor gives the debug agent: single steps, the frozen time base's partner (in
// kernel/clocks), the walk up a stopped task's frames, the switch that lets kernel code's host
// calls reach the host debugger, and the processor descriptor the host is told about.
//
// This processor is an x86 under the board: a step is the trap flag (one instruction, then the
// board's step exit), and frames are chained through ebp (r31), each frame holding the
// caller's ebp at ebp and the return address above it.
#include "kernel/processor/debug_support.h"

#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/exception.h"
#include "kernel/tasks/task.h"

uint32_t KernelHostCallRoute;

namespace {

constexpr uint32_t kProcessorIdentifier = 0x41007;
constexpr uint32_t kCallRel32 = 0xe8;     // call with a 32-bit displacement: five bytes
constexpr uint32_t kCallRel32Length = 5;

bool ReadWord(AddressSpaceRecord* space, uint32_t address, uint32_t* value) {
  return SafeReadMemory(space, address, 4, 0, value) == Success;
}

}  // namespace

void ArmStepBreakpoint(TaskRecord* task) {
  // The CPU thread runs kernel tasks itself: a trap flag there would stop the board, not the
  // task.  Only tasks that run in an executor are stepped.
  if (!task->Space || !task->Space->Virtual) return;
  task->Context.Frame.Cr |= kCrTraceFlag;
}

void DisarmStepBreakpoint(TaskRecord* task) {
  task->Context.Frame.Cr &= ~kCrTraceFlag;
  if (AgentReprotectWatchPages) AgentReprotectWatchPages(task, 0);
}

void StepDone(TaskRecord* task) {
  task->Context.Frame.Cr &= ~kCrTraceFlag;
  StopTask(task, kTaskStepped);
  if (AgentStepCompleted && AgentStepCompleted(task)) DisarmStepBreakpoint(task);
}

uint32_t UnwindStackFrame(AddressSpaceRecord* space, uint32_t frame, uint32_t* caller_frame,
                          uint32_t* caller_address) {
  if (frame == 0) return 1;
  uint32_t previous, back;
  if (!ReadWord(space, frame, &previous) || !ReadWord(space, frame + 4, &back)) return 1;
  // The calling instruction: a direct call is five bytes before the return address; for any
  // other form one byte before it still lies inside the call, and so inside the caller.
  uint32_t call = back - 1;
  uint32_t opcode;
  if (back >= kCallRel32Length &&
      SafeReadMemory(space, back - kCallRel32Length, 1, 0, &opcode) == Success &&
      opcode == kCallRel32)
    call = back - kCallRel32Length;
  if (caller_frame) *caller_frame = previous;
  if (caller_address) *caller_address = call;
  return 0;
}

uint32_t GetTaskCallFrame(TaskRecord* task, uint32_t* pc, uint32_t* words, uint32_t max) {
  uint32_t frame = task->Context.R31;
  uint32_t caller = 0, back = 0;
  // The return address stands where a link register would: in the frame the task is in.
  if (UnwindStackFrame(task->Space, frame, &caller, nullptr) != 0 ||
      !ReadWord(task->Space, frame + 4, &back))
    caller = back = 0;
  const uint32_t record[3] = {frame, caller, back};
  uint32_t n = max < 3 ? max : 3;
  for (uint32_t i = 0; i < n; i++) words[i] = record[i];
  if (pc) *pc = task->Context.Frame.Pc;
  return n;
}

void PutSyscallInstruction() { KernelHostCallRoute = 1; }

void PutBackSyscallWord() { KernelHostCallRoute = 0; }

void GetProcessorDescriptor(uint32_t record[7]) {
  record[1] = kProcessorIdentifier;
  record[2] = 96;           // the program counter's register number
  record[3] = 1;            // the stack pointer's
  record[4] = 0xffffffffu;  // no base registers
  record[5] = 0xffffffffu;
  record[6] = 0;            // first byte 0: little-endian
}

uint32_t ProcessorDescriptorWord() { return kProcessorIdentifier; }
