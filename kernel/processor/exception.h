// Exceptions and interrupts as the kernel core sees them: the frame pool in which interrupted
// state is saved, the handler table by kernel vector number, the common dispatcher, and the
// kernel side of a task's register context.
#pragma once

#include <stdint.h>

#include "kernel/scheduling/callback.h"
#include "kernel/hooks/library_hooks.h"
#include "kernel/objects/error.h"
#include "kernel/processor/exception_frame.h"
#include "kernel/hooks/console_hooks.h"
#include "kernel/hooks/agent_hooks.h"

struct TaskRecord;

// Kernel vector numbers.
constexpr uint32_t kVectorMachineCheck = 2, kVectorDataStorage = 3, kVectorInstructionStorage = 4,
                   kVectorAlignment = 6, kVectorProgram = 7, kVectorFloatingPoint = 8,
                   kVectorDecrementer = 9, kVectorStep = 13, kVectorFixedInterval = 16,
                   kVectorWatchdog = 17, kVectorAuxiliary = 18;
// Room for every vector number the board's interrupt controllers produce.
constexpr uint32_t kVectorLimit = 134;
constexpr uint32_t kNestingFrames = 32;

struct ExceptionHandlerEntry {
  // Answers 1 to pass the exception on to the kernel's own processing.
  int (*Routine)(ExceptionFrame* frame, uint32_t argument);
  uint32_t Argument;
  const char* Name;
};

extern ExceptionFrame NestingFrames[kNestingFrames];
extern ExceptionFrame CriticalFrame;
extern ExceptionFrame MachineCheckFrame;
extern ExceptionHandlerEntry ExceptionHandlers[kVectorLimit];
// The vector section as one of the image's linker-section records that the board's memory
// map reports (attributes 7); the exception set-up stores its bounds.
struct MemoryMapEntry;
extern MemoryMapEntry VectorSectionRecord;
// The nine start-up words of the image as the reset entry hands them to the start-up code (in
// r15 to r23 on the PowerPC; r15 and r16 are also esi and edi here).
constexpr uint32_t kStartupWords = 9;
extern "C" uint32_t StartupWords[kStartupWords];
extern "C" uint32_t StartupRegisters[kStartupWords];

// Kernel exception words.
extern uint32_t LastFaultAddress;
extern uint32_t SavedMachineCheckSyndrome;
extern volatile uint32_t InterruptWorkFlag;
extern uint32_t MemoryProbeGuardActive;
extern uint32_t MemoryProbeGuardFaulted;
extern KernelCallback SetFPBitCallback;

void SetExceptionHandler(uint32_t vector, int (*routine)(ExceptionFrame*, uint32_t),
                         uint32_t argument, const char* name);
extern "C" void DispatchException(ExceptionFrame* frame, uint32_t argument, uint32_t vector);
// Stops the kernel with a message (the library's CheckSuccess when it is linked).
[[noreturn]] void KernelHalt(const char* text);
// The kernel panic: "INTERRUPT_Panic(<name or NULL>, <number>) Called" on the console, flushed
// to the line in polled mode, then interrupts off and the board's phase-begin hook, for ever.
[[noreturn]] void INTERRUPT_Panic(const char* name, int32_t number);

void InitializeTaskContext(TaskRecord* task);
uint32_t GetTaskStackPointer(const TaskRecord* task);
void SetTaskStackPointer(TaskRecord* task, uint32_t value);
uint32_t GetTaskProgramCounter(const TaskRecord* task);
void SetTaskProgramCounter(TaskRecord* task, uint32_t value);
void SetTaskReturnValue(TaskRecord* task, uint32_t value);
void SetTaskLinkRegister(TaskRecord* task, uint32_t value);
void SetTaskPreempted(TaskRecord* task);
// r3 = value; CR0.EQ cleared when failed, set otherwise (the builtin-call convention).
void SetTaskCallResult(TaskRecord* task, uint32_t value, uint32_t failed);

// The return routines of the frames and the entry points that the scheduler and the vectors
// use (x86 code).
extern "C" {
void ReturnToTask();
void ReturnToTaskCheck();
void ReturnToTaskInterruptsOff();
void ReturnFromNestedException();
void ReturnFromCritical();
void ReturnFromMachineCheck();
void SwitchToTask(TaskRecord* task);
[[noreturn]] void ReturnToMainLoop(TaskContext* context);
extern uint8_t KernelStackTop[], CriticalStackTop[], MachineCheckStackTop[];
}

// Bound weakly: the delivery of a task's exception (task stops, or the fault goes to a
// handler), the board's machine-check hook, the interrupt-controller dispatcher, the library's
// halt and the console's named value.
void DeliverTaskException(ExceptionFrame* frame, uint32_t code, uint32_t address)
    __attribute__((weak));
extern "C" void MachineCheckHook(ExceptionFrame* frame, uint32_t argument, uint32_t vector)
    __attribute__((weak));
extern "C" void DispatchControllerInterrupt(ExceptionFrame* frame, uint32_t argument)
    __attribute__((weak));
// The trap words of the current task at the frame's program counter (ud2 and a meaning word);
// answers 0 when it was one and was handled.
constexpr uint32_t kTrapWordBreakpoint = 0x00000001, kTrapWordRunControl = 0x00000003,
                   kTrapWordFinishInterrupt = 0x0000ffff, kTrapWordMainReturn = 0x0000fffd;
constexpr uint32_t kTrapWordLength = 6;  // ud2 and the word
// The run-control trap word is followed by the address where the started task goes on, and
// takes its form in r3 (eax): kRunControlSingle or kRunControlSpace (kernel/tasks/task.h).
//   xorl %eax, %eax ; ud2 ; .long 3 ; .long main
int TrapWordCheck(ExceptionFrame* frame);
// The offset of the exit-routine word in a task's TaskDataBlock (r14 points at the block).
constexpr uint32_t kTaskDataExitRoutine = 0x104;
// A task reached a breakpoint at address: the debug agent hears of it, and the task stops
// "stopped by brk".
void TaskBreakpointStop(TaskRecord* task, uint32_t address);
// A breakpoint instruction (int3, or the breakpoint trap word) the task ran: the stop above,
// and the agent told, since its tracepoints are planted as breakpoints too.
void TaskBreakpointTrap(TaskRecord* task, uint32_t address);
// The trap flag of eflags (kept in the CR word): one instruction, then a step exit.
constexpr uint32_t kCrTraceFlag = 0x100;
// The alignment check of eflags: misaligned data accesses raise the alignment exception.
constexpr uint32_t kCrAlignmentCheck = 0x40000;
