// The processor's support for the debug agent: single steps, the walk up a stopped task's
// frames, the route of kernel code's host calls and the processor descriptor.  The step
// routines' declarations are the agent's hooks (kernel/hooks/agent_hooks.h), which the main
// loop calls before and after a stepping task runs.
#pragma once

#include <stdint.h>

#include "kernel/hooks/agent_hooks.h"

struct AddressSpaceRecord;
struct TaskRecord;

// One instruction has run with the trap flag set: the task stops "stepped" with the flag off,
// and the step is disarmed at once when the agent took the step for itself.
void StepDone(TaskRecord* task);

// From the frame pointer of a frame (its ebp): the caller's frame pointer and the address of
// the calling instruction, read through the guarded read.  0, or 1 for a null frame or a word
// that cannot be read.
uint32_t UnwindStackFrame(AddressSpaceRecord* space, uint32_t frame, uint32_t* caller_frame,
                          uint32_t* caller_address);
// The call frame of a stopped task: its program counter and at most max words of the record
// {its frame pointer, the caller's frame pointer, the return address of the frame it is in}.
// Answers the words given (3 when max allows).
uint32_t GetTaskCallFrame(TaskRecord* task, uint32_t* pc, uint32_t* words, uint32_t max);

// Whether kernel code's builtin host calls go to the host debugger: set by
// PutSyscallInstruction when a host session opens, cleared by PutBackSyscallWord when it ends.
// (Kernel code calls builtins as functions, so there is no stub word to patch.)
extern uint32_t KernelHostCallRoute;
void PutSyscallInstruction();
void PutBackSyscallWord();

// The seven-word processor descriptor; its first word is left as it is.
void GetProcessorDescriptor(uint32_t record[7]);
