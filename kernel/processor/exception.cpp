// The exception system: the frame pool, the vector set-up, the handler table, the common
// dispatcher and the kernel's own processing of exceptions that no handler took; the early
// processor set-up of the reset entry and the exception set-up of kernel start-up.
#include "kernel/processor/exception.h"

#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guarded_access.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/debug_support.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"
#include "kernel/hooks/console_hooks.h"
#include "kernel/hooks/serial_hooks.h"
#include "kernel/hooks/board_hooks.h"
#include "kernel/hooks/agent_hooks.h"

// The entry and return code's copies of the board's numbers.
static_assert(BOARD_SPR_SRR0 == SPR_SRR0 && BOARD_SPR_SRR1 == SPR_SRR1 &&
                  BOARD_SPR_CSRR0 == SPR_CSRR0 && BOARD_SPR_CSRR1 == SPR_CSRR1 &&
                  BOARD_SPR_DEAR == SPR_DEAR && BOARD_SPR_MCSRR0 == SPR_MCSRR0 &&
                  BOARD_SPR_MCSRR1 == SPR_MCSRR1 && BOARD_MSR_WE == MSR_WE &&
                  BOARD_MSR_PR == MSR_PR && kMsrKernel == MSR_KERNEL &&
                  kMsrKernelNoExternal == MSR_KERNEL_NO_EXTERNAL &&
                  BOARD_RETURN_RFI == RETURN_RFI && BOARD_RETURN_RFCI == RETURN_RFCI &&
                  BOARD_RETURN_RFMCI == RETURN_RFMCI,
              "the entry code's register numbers and MSR values match the board's");

ExceptionFrame NestingFrames[kNestingFrames];
ExceptionFrame CriticalFrame;
ExceptionFrame MachineCheckFrame;
ExceptionHandlerEntry ExceptionHandlers[kVectorLimit];
MemoryMapEntry VectorSectionRecord = {7, 0, 0, 0, "vectors"};
// Written by the reset entry before the start-up code clears .bss.
uint32_t StartupRegisters[kStartupWords] __attribute__((section(".startup_state.registers")));
uint32_t LastFaultAddress;
uint32_t SavedMachineCheckSyndrome;
volatile uint32_t InterruptWorkFlag;
uint32_t MemoryProbeGuardActive;
uint32_t MemoryProbeGuardFaulted;
KernelCallback SetFPBitCallback;
// The read-only data base that the PowerPC vector code loads into r2; kept for the tasks'
// contexts and for the debugger.
uint32_t KernelReadOnlyDataBase;

// The vector entries (vectors.S) and the image's section bounds (linker script).
extern "C" {
void VectorCriticalInput(), VectorMachineCheck(), VectorDataStorage(),
    VectorInstructionStorage(), VectorExternalInput(), VectorAlignment(), VectorProgram(),
    VectorFloatingPoint(), VectorSystemCall(), VectorAuxiliary(), VectorDecrementer(),
    VectorFixedInterval(), VectorWatchdog(), VectorDataTlbMiss(), VectorInstructionTlbMiss(),
    VectorDebug();
extern uint8_t __data_start[], __image_start[];
extern const uint8_t VectorSectionFirst[], VectorSectionEnd[];
}

// Optional parts, bound weakly: the board's hooks, the high-resolution timer and its
// decrementer handler, the debugger's hooks are the agent's (the console's flush and ring and the
// serial ports' polled mode are the console's and the serial driver's hooks).
void StartHighResTimer() __attribute__((weak));
int DecrementerHandler(ExceptionFrame* frame, uint32_t argument) __attribute__((weak));

namespace {

void (*const VectorEntries[16])() = {
    VectorCriticalInput, VectorMachineCheck, VectorDataStorage, VectorInstructionStorage,
    VectorExternalInput, VectorAlignment, VectorProgram, VectorFloatingPoint,
    VectorSystemCall, VectorAuxiliary, VectorDecrementer, VectorFixedInterval,
    VectorWatchdog, VectorDataTlbMiss, VectorInstructionTlbMiss, VectorDebug};

// The "Align Handler": a trap word may stand where the alignment exception was taken.
int AlignHandler(ExceptionFrame* frame, uint32_t) { return TrapWordCheck(frame) == 0 ? 0 : 1; }

void SetFPBitInMSR(uint32_t frame) {
  reinterpret_cast<ExceptionFrame*>(uintptr_t(frame))->Msr |= BOARD_MSR_FP;
}

// A fault under the memory-probe guard in kernel code: the guard records it, and a guarded
// access goes on at its resume point.  Answers whether the fault was the probe's.
bool GuardedAccessFaulted(ExceptionFrame* frame, bool must_resume) {
  if (!MemoryProbeGuardActive || (frame->Msr & BOARD_MSR_PR)) return false;
  uint32_t resume = GuardedAccessResumePoint(frame->Pc);
  // Any other instruction would fault again when it is run again.
  if (must_resume && !resume) KernelHalt("Exception encountered in Kernel");
  MemoryProbeGuardFaulted = 1;
  if (resume) frame->Pc = resume;
  return true;
}

// The "PPC DSI Handler": a data-storage exception is the memory probe's, the debugger's
// (a watched page), a trap word's, or else the current task's fault with the data address.
int DsiHandler(ExceptionFrame* frame, uint32_t) {
  bool store = (BoardOperations->ReadSPR(BOARD_SPR_ESR) & BOARD_ESR_ST) != 0;
  if (GuardedAccessFaulted(frame, true)) return 0;
  // A fault of kernel code (supervisor state) is the kernel's own: re-running the
  // instruction would fault for ever.
  if (!(frame->Msr & BOARD_MSR_PR)) KernelHalt("Exception encountered in Kernel");
  if (AgentHandleAccessFault &&
      AgentHandleAccessFault(LastFaultAddress, store ? kAccessWrite : kAccessRead))
    return 0;
  if (TrapWordCheck(frame) == 0) return 0;
  if (!DeliverTaskException) KernelHalt("Exception encountered in Kernel");
  DeliverTaskException(frame, store ? 0xdead0200 : 0xdead0100, LastFaultAddress);
  return 0;
}

// Answers 1 when nothing took the exception.
int KernelExceptionProcessing(ExceptionFrame* frame, uint32_t, uint32_t vector) {
  bool in_kernel = frame->Depth != 0 || !PreemptionAllowed;
  if (in_kernel && !MemoryProbeGuardActive && vector != kVectorFloatingPoint &&
      vector != kVectorDecrementer && vector < 32)
    KernelHalt("Exception encountered in Kernel");
  switch (vector) {
    case kVectorFloatingPoint:
      if (frame->Depth != 0) frame->Msr |= BOARD_MSR_FP;
      else PostKernelCallback(&SetFPBitCallback, uint32_t(uintptr_t(frame)));
      return 0;
    case kVectorDecrementer:
      return DecrementerHandler ? DecrementerHandler(frame, 0) : 1;
    case kVectorMachineCheck:
      // A bus error of a guarded access is the probe's answer (the board reports it once the
      // access has completed, or at the access itself).
      if (GuardedAccessFaulted(frame, false)) return 0;
      [[fallthrough]];
    case kVectorAlignment:
      // A trap word first; otherwise the task takes the fault with the data address.
      if (TrapWordCheck(frame) == 0) return 0;
      if (!DeliverTaskException) break;
      DeliverTaskException(frame, 0xdead0000, BoardOperations->ReadSPR(BOARD_SPR_DEAR));
      return 0;
    case kVectorInstructionStorage:
      // A watched page of the debugger's is its business.
      if (AgentHandleAccessFault && AgentHandleAccessFault(frame->Pc, kAccessExecute)) return 0;
      if (!DeliverTaskException) break;
      DeliverTaskException(frame, 0xdead0300, frame->Pc);
      return 0;
    case kVectorProgram:
      if (TrapWordCheck(frame) == 0) return 0;
      // int3 (the board's trap, ESR.PTR) in a task is a breakpoint at its own address.
      if ((BoardOperations->ReadSPR(BOARD_SPR_ESR) & BOARD_ESR_PTR) && CurrentTaskRecord) {
        TaskBreakpointTrap(CurrentTaskRecord, frame->Pc);
        return 0;
      }
      if (!DeliverTaskException) break;
      DeliverTaskException(frame, 4, frame->Pc);
      return 0;
    case kVectorStep:
      // One instruction has run: the task stops "stepped" with the trap flag off again.
      if (!CurrentTaskRecord) break;
      frame->Cr &= ~kCrTraceFlag;
      StepDone(CurrentTaskRecord);
      return 0;
    case 14:
      if (!DeliverTaskException) break;
      DeliverTaskException(frame, 8, frame->Pc);
      return 0;
    default:
      return 1;
  }
  // A task's fault with no delivery would re-run the faulting instruction for ever.
  KernelHalt("Exception encountered in Kernel");
}

}  // namespace

void KernelHalt(const char* text) {
  if (CheckSuccess) CheckSuccess(Failure, text);
  if (ConsolePutString) {
    ConsolePutString(text);
    ConsolePutString("\n");
  }
  // A wait with every interrupt off stops the board.
  for (;;) {
    BoardOperations->WriteMSR(0);
    BoardOperations->WaitForInterrupt();
  }
}

extern "C" [[noreturn]] void KernelHaltText(const char* text) { KernelHalt(text); }

void SetExceptionHandler(uint32_t vector, int (*routine)(ExceptionFrame*, uint32_t),
                         uint32_t argument, const char* name) {
  ExceptionHandlers[vector] = {routine, argument, name};
}

extern "C" void DispatchException(ExceptionFrame* frame, uint32_t, uint32_t vector) {
  if (frame->Next == frame) KernelHalt("Reached limit of exception stack");
  InterruptWorkFlag = 1;
  frame->Vector = vector;
  const ExceptionHandlerEntry* entry = vector < kVectorLimit ? &ExceptionHandlers[vector] : nullptr;
  uint32_t argument = entry ? entry->Argument : 0;
  int pass = 1;
  if (entry && entry->Routine) pass = entry->Routine(frame, argument);
  if (pass == 1 && KernelExceptionProcessing(frame, argument, vector) == 1 && ConsolePutNamedHex)
    ConsolePutNamedHex("Unhandled interrupt or exception, vect", vector);
}

// Continuations of the entries that do not go to DispatchException directly.
extern "C" void CriticalInputEntry(ExceptionFrame* frame, uint32_t argument, uint32_t) {
  if (!DispatchControllerInterrupt) KernelHalt("Unhandled interrupt or exception, vect 0x0");
  DispatchControllerInterrupt(frame, argument);
}

extern "C" void ExternalInputEntry(ExceptionFrame* frame, uint32_t argument, uint32_t) {
  // A level-triggered line that no dispatcher acknowledges would enter again at once.
  if (!DispatchControllerInterrupt) KernelHalt("Unhandled interrupt or exception, vect 0x4");
  DispatchControllerInterrupt(frame, argument);
}

extern "C" void MachineCheckEntry(ExceptionFrame* frame, uint32_t argument, uint32_t vector) {
  if (MachineCheckHook) MachineCheckHook(frame, argument, vector);
  else DispatchException(frame, argument, vector);
}

extern "C" void UnexpectedVectorEntry(ExceptionFrame*, uint32_t, uint32_t) {
  KernelHalt("Exception encountered in Kernel");
}

// --- Set-up --------------------------------------------------------------------------------

extern "C" void EarlyCpuSetup() {
  BoardOperations->WriteSPR(BOARD_SPR_ESR, 0);
  BoardOperations->WriteMSR(kMsrEarly);
  BSP_KickWatchdog();
  BoardOperations->WriteSPR(BOARD_SPR_SPRG0 + 3, uint32_t(uintptr_t(&NestingFrames[0])));
}

uint32_t GetSdataBase() { return uint32_t(uintptr_t(__data_start)); }
uint32_t GetSdata2Base() { return uint32_t(uintptr_t(__image_start)); }
uint32_t GetR2() { return KernelReadOnlyDataBase; }
uint32_t GetR13() { return GetSdataBase(); }
void SetSdata2Base(uint32_t value) { KernelReadOnlyDataBase = value; }

void SetupInterruptVectors() {
  BoardOperations->WriteSPR(BOARD_SPR_IVPR, 0);
  for (uint32_t i = 0; i < 16; i++)
    BoardOperations->WriteSPR(BOARD_SPR_IVOR0 + i, uint32_t(uintptr_t(VectorEntries[i])));
  uint32_t ccr0 = BoardOperations->ReadSPR(BOARD_SPR_CCR0);
  BoardOperations->WriteSPR(BOARD_SPR_CCR0, (ccr0 & ~0x00004008u) | 0x00000044u);
}

void InitializeExceptions() {
  MemoryProbeGuardActive = 0;
  MemoryProbeGuardFaulted = 0;
  if (!KernelReadOnlyDataBase) KernelReadOnlyDataBase = GetSdata2Base();

  for (uint32_t n = 0; n < kNestingFrames; n++) {
    ExceptionFrame& f = NestingFrames[n];
    memset(&f, 0, sizeof f);
    f.Previous = n == 0 ? &f : &NestingFrames[n - 1];
    f.Next = n + 1 == kNestingFrames ? &f : &NestingFrames[n + 1];
    f.Depth = n + 1;
    f.ReturnRoutine = reinterpret_cast<void*>(ReturnFromNestedException);
    f.StackMask = 0xffffffffu;
    f.StackBase = uint32_t(-16);
  }
  memset(&MachineCheckFrame, 0, sizeof MachineCheckFrame);
  MachineCheckFrame.ReturnRoutine = reinterpret_cast<void*>(ReturnFromMachineCheck);
  MachineCheckFrame.StackBase = uint32_t(uintptr_t(MachineCheckStackTop)) - 16;
  memset(&CriticalFrame, 0, sizeof CriticalFrame);
  CriticalFrame.ReturnRoutine = reinterpret_cast<void*>(ReturnFromCritical);
  CriticalFrame.StackBase = uint32_t(uintptr_t(CriticalStackTop)) - 16;
  // A restart finds the table as the last run left it: every handler is registered anew.
  memset(ExceptionHandlers, 0, sizeof ExceptionHandlers);

  SetupInterruptVectors();
  VectorSectionRecord.First = uint32_t(uintptr_t(VectorSectionFirst));
  VectorSectionRecord.Last = uint32_t(uintptr_t(VectorSectionEnd)) - 1;

  // The translation IDs and the list of spaces holding one, by code: a restart must not find
  // the IDs of the spaces of its last run still taken.  ID 0 stays the kernel's.
  InitializeVirtualMemory();

  uint32_t mmucr = BoardOperations->ReadSPR(BOARD_SPR_MMUCR);
  BoardOperations->WriteSPR(BOARD_SPR_MMUCR, mmucr & ~0x000c0000u);
  SetExceptionHandler(kVectorDataStorage, DsiHandler, 0, "PPC DSI Handler");
  // PID 0, the kernel's; searches and the refill's MMUCR copy with ID 0.
  SetPID(0);
  if (BSP_ExceptionSetupHook) BSP_ExceptionSetupHook();
  else ResetTLB();
  BoardOperations->WriteSPR(kSprgRefillSlot, kRefillStartSlot);
  BoardOperations->WriteMSR(kMsrEarly);

  SetExceptionHandler(kVectorAlignment, AlignHandler, 0, "Align Handler");
  if (DecrementerHandler)
    SetExceptionHandler(kVectorDecrementer, DecrementerHandler, 0, "Decrementer Handler");
  if (BSP_PhaseEndHook) BSP_PhaseEndHook();

  const uint32_t zero[2] = {0, 0};
  WriteTimeBase(zero);

  memset(&TimerHardwareDescription, 0, sizeof TimerHardwareDescription);
  BSP_GetTickRate(nullptr, nullptr, &TimerHardwareDescription.TickLengthHigh,
                  &TimerHardwareDescription.TickLengthLow);
  TimerHardwareDescription.DecrementerInterval = BSP_GetDecrementerInterval();
  TimerHardwareDescription.ReadTimeBase = ReadTimeBase;
  TimerHardwareDescription.SetDecrementer = SetDecrementer;
  if (StartHighResTimer) StartHighResTimer();

  BoardOperations->WriteSPR(BOARD_SPR_TSR, 0xcc000000);
  BoardOperations->WriteSPR(BOARD_SPR_TCR, BOARD_TCR_DIE);
  InitializeKernelCallback(&SetFPBitCallback, SetFPBitInMSR, "SetFPBitInMSR Callback");
}

namespace {

// Decimal, signed, as the console's %d prints it.
void PutDecimal(int32_t value) {
  char text[12];
  uint32_t n = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  int at = sizeof text - 1;
  text[at] = 0;
  do {
    text[--at] = char('0' + n % 10);
    n /= 10;
  } while (n);
  if (value < 0) text[--at] = '-';
  ConsolePutString(text + at);
}

}  // namespace

void INTERRUPT_Panic(const char* name, int32_t number) {
  if (SerialSetPolledMode) SerialSetPolledMode(1);
  if (FlushConsoleSynchronously) FlushConsoleSynchronously();
  if (ConsolePutString) {
    ConsolePutString("INTERRUPT_Panic(");
    ConsolePutString(name ? name : "NULL");
    ConsolePutString(", ");
    PutDecimal(number);
    ConsolePutString(") Called\n");
  }
  if (FlushConsoleSynchronously) {
    FlushConsoleSynchronously();
    FlushConsoleSynchronously();
  }
  // A hardware debugger reads the text from memory.
  uint32_t ring = 0, length = 0;
  if (ConsoleRingRange) ConsoleRingRange(&ring, &length);
  if (length) FlushDataCacheRange(ring, length);
  DisableInterrupts();
  if (BSP_PhaseBeginHook) BSP_PhaseBeginHook();
  // A wait with every interrupt off stops the board.
  for (;;) {
    BoardOperations->WriteMSR(0);
    BoardOperations->WaitForInterrupt();
  }
}

void InitializeTaskContext(TaskRecord* task) {
  TaskContext& c = task->Context;
  memset(&c, 0, sizeof c);
  c.Frame.Previous = nullptr;
  c.Frame.Next = &NestingFrames[0];
  c.Frame.Depth = 0;
  c.Frame.ReturnRoutine = reinterpret_cast<void*>(ReturnToTask);
  c.Frame.StackMask = 0;
  c.Frame.StackBase = uint32_t(uintptr_t(KernelStackTop)) - 1024;
  c.Frame.Cr = 0x202;  // eflags: interrupts (as the host allows them) and the fixed bit
  c.Frame.R2 = GetR2();
  c.Frame.R13 = GetR13();
  c.Frame.Msr = task->Space && task->Space->Virtual ? kMsrUserTask : kMsrKernel;
}

void TaskBreakpointStop(TaskRecord* task, uint32_t address) {
  if (AgentBreakpointHit) AgentBreakpointHit(address, task);
  StopTask(task, kTaskStoppedByBreakpoint);
}

void TaskBreakpointTrap(TaskRecord* task, uint32_t address) {
  TaskBreakpointStop(task, address);
  if (AgentPostTracepointHit) AgentPostTracepointHit(address);
}

namespace {

// Return from a task's main routine: the task goes on in the exit routine that its
// TaskDataBlock names; without a block or a routine the trap is not taken (answers 1).
int MainReturnTrap(TaskRecord* task, ExceptionFrame* frame) {
  uint32_t block = task->Context.R14;
  if (!block) return 1;
  uint32_t routine = 0, at = block + kTaskDataExitRoutine;
  if (CopyFromAddressSpace(task->Space, &at, &routine, sizeof routine, kAccessRead, nullptr) !=
          Success ||
      !routine)
    return 1;
  frame->Pc = routine;
  // A task that the trap found off the ready queue runs again.
  if (!TaskIsQueued(task) && (task->Status == kTaskRunning || task->Status == kTaskStepping))
    EnqueueReadyTask(task, 0);
  return 0;
}

// The run-control trap word, followed by the address where the task is to go on; r3 (eax)
// names the form.  Only a task allowed the trap and not yet started takes it.  A walk cut
// short leaves the program counter on the trap, which runs again when the task is next
// entered; an answer that refuses the start leaves the trap to the program exception, so the
// task stops with it instead of trapping for ever.
int RunControlTrapWord(TaskRecord* task, ExceptionFrame* frame) {
  if (!(task->RunFlags & kRunTrapAllowed) || (task->RunFlags & kRunStarted)) return 1;
  uint32_t continuation = 0, at = frame->Pc + kTrapWordLength;
  if (CopyFromAddressSpace(task->Space, &at, &continuation, sizeof continuation, kAccessRead,
                           nullptr) != Success)
    return 1;
  uint32_t form = frame->R3;
  if (form != kRunControlSingle && form != kRunControlSpace) return 1;
  switch (RunControlTrap(task, form)) {
    case Success:
      frame->Pc = continuation;
      return 0;
    case Preempted:
      RequestReschedule();
      return 0;
    default:
      return 1;
  }
}

}  // namespace

// The trap words: an illegal instruction (ud2) followed by a word that gives it a meaning.
// Answers 0 when the instruction at the frame's program counter was a trap word it handled.
int TrapWordCheck(ExceptionFrame* frame) {
  TaskRecord* task = CurrentTaskRecord;
  if (!task || frame->Depth != 0) return 1;
  // Read with the guarded read: a program counter that nothing backs (a kernel task's wild
  // jump, a page the space has lost) is not a trap word, and must not fault the kernel here.
  uint8_t bytes[kTrapWordLength];
  for (uint32_t i = 0; i < kTrapWordLength; i++) {
    uint32_t byte;
    if (SafeReadMemory(task->Space, frame->Pc + i, 1, 0, &byte) != Success) return 1;
    bytes[i] = uint8_t(byte);
  }
  if (bytes[0] != 0x0f || bytes[1] != 0x0b) return 1;
  uint32_t word;
  memcpy(&word, bytes + 2, 4);
  switch (word) {
    case kTrapWordBreakpoint:
      TaskBreakpointTrap(task, frame->Pc);
      return 0;
    case kTrapWordFinishInterrupt:
      FinishTaskInterrupt(task);
      return 0;
    case kTrapWordMainReturn:
      return MainReturnTrap(task, frame);
    case kTrapWordRunControl:
      return RunControlTrapWord(task, frame);
    default:
      return 1;
  }
}
