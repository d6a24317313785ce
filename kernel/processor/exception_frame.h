// The saved processor state of one exception level (ExceptionFrame) and of a task
// (TaskContext), kept as data in the layouts and word counts of the PowerPC 440 kernel.
//
// This machine's processor is an x86 whose privileged side is the board.  The records keep the
// PowerPC register roles, and the kernel's x86 code maps them as follows:
//   r1  <-> esp        PC <-> eip        MSR <-> the board's soft MSR     CR <-> eflags
//   r3  <-> eax (the result register)    r4 <-> edx (the high result word)   r5 <-> ecx
//   r17 <-> ebx        r15 <-> esi       r16 <-> edi       r31 <-> ebp (the frame pointer)
//   LR, XER, CTR, r0, r2, r6-r13, r14, r18-r30: no x86 counterpart; kept (r2 and r13 hold the
//   image's data bases for KernelSpace tasks) and otherwise 0.
// r14 is the library's TaskDataBlock register: a word of the context that no x86 register
// stands for, so that no compiled code can ever clobber it.  The kernel publishes it for the
// task it runs (a kernel task reads it from its own record; a task of a virtual AddressSpace
// from its space's read-only task page), and the register calls read and write that word.
// The x86 registers that a C function must preserve (ebx, esi, edi, ebp) are exactly the ones
// mapped into r13-r31, the registers the PowerPC kernel saves only on a task switch; the ones a
// call may clobber (eax, ecx, edx, eflags) are saved by every exception entry, as r3-r12 and CR
// are on the PowerPC.  CR0's EQ bit, which the builtin calls use to report success, is the
// zero flag.  The trap registers of a user task's system call follow the same roles: r3-r5 in
// eax, edx, ecx, r6 in ebx (r17's register) and r7 in esi.
#pragma once

#include <stdint.h>

struct ExceptionFrame {
  ExceptionFrame* Previous;  // the frame whose Next is this one
  ExceptionFrame* Next;      // where an exception taken while this frame is in use saves
  uint32_t Depth;            // 0 for a TaskContext, 1..32 for the nesting frames
  void* ReturnRoutine;       // restores this frame
  uint32_t StackMask;        // on entry: stack = (interrupted stack AND mask) + base
  uint32_t StackBase;
  uint32_t R1;
  uint32_t Pc;
  uint32_t Msr;
  uint32_t Lr;
  uint32_t R3;   // eax
  uint32_t R4;   // edx
  uint32_t R5;   // ecx
  uint32_t R6To12[7];
  uint32_t R0;
  uint32_t Cr;   // eflags
  uint32_t Xer;
  uint32_t Ctr;
  uint32_t Vector;
  uint32_t Reserved;
  uint32_t R13;
  uint32_t R2;
};
static_assert(sizeof(ExceptionFrame) == 28 * 4, "ExceptionFrame has 28 words");

struct TaskContext {
  ExceptionFrame Frame;
  uint32_t R14;  // ebx
  uint32_t R15;  // esi
  uint32_t R16;  // edi
  uint32_t R17To30[14];
  uint32_t R31;  // ebp
};
static_assert(sizeof(TaskContext) == 46 * 4, "TaskContext has 46 words");

#include "kernel/processor/asm_offsets.h"
static_assert(__builtin_offsetof(ExceptionFrame, Previous) == FRAME_PREVIOUS &&
                  __builtin_offsetof(ExceptionFrame, Next) == FRAME_NEXT &&
                  __builtin_offsetof(ExceptionFrame, Depth) == FRAME_DEPTH &&
                  __builtin_offsetof(ExceptionFrame, ReturnRoutine) == FRAME_RETURN &&
                  __builtin_offsetof(ExceptionFrame, StackMask) == FRAME_MASK &&
                  __builtin_offsetof(ExceptionFrame, StackBase) == FRAME_BASE &&
                  __builtin_offsetof(ExceptionFrame, R1) == FRAME_R1 &&
                  __builtin_offsetof(ExceptionFrame, Pc) == FRAME_PC &&
                  __builtin_offsetof(ExceptionFrame, Msr) == FRAME_MSR &&
                  __builtin_offsetof(ExceptionFrame, Lr) == FRAME_LR &&
                  __builtin_offsetof(ExceptionFrame, R3) == FRAME_R3 &&
                  __builtin_offsetof(ExceptionFrame, R4) == FRAME_R4 &&
                  __builtin_offsetof(ExceptionFrame, R5) == FRAME_R5 &&
                  __builtin_offsetof(ExceptionFrame, Cr) == FRAME_CR &&
                  __builtin_offsetof(ExceptionFrame, Vector) == FRAME_VECTOR &&
                  __builtin_offsetof(TaskContext, R14) == CONTEXT_R14 &&
                  __builtin_offsetof(TaskContext, R15) == CONTEXT_R15 &&
                  __builtin_offsetof(TaskContext, R16) == CONTEXT_R16 &&
                  __builtin_offsetof(TaskContext, R17To30) == CONTEXT_R17 &&
                  __builtin_offsetof(TaskContext, R31) == CONTEXT_R31,
              "the entry code's offsets match the records");

// The zero flag of eflags stands for CR0's EQ bit.
constexpr uint32_t kCrEqual = 0x40;
// The arithmetic flags stand for the CR fields the kernel clears after a call.
constexpr uint32_t kCrClearedAfterCall = 0x8d5;
