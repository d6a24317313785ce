/* The AddressSpace program of the agent-services scenario, linked at 0x10000.  eax at entry
 * picks a case; the driver finds the addresses it checks in the table after the first jump. */
#include "machine/abi/user_trap.h"

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        jmp dispatch
        .p2align 3
/* The addresses the driver checks, in this order (kCodeVa + 8). */
table:  .long trace_at, trace_done, spin_first, spin_last, call_done

dispatch:
        jmp *cases(,%eax,4)
cases:  .long case_trace, case_spin, case_call

/* 0: a known ecx (register 5) at the tracepoint, then a breakpoint. */
case_trace:
        movl $0x12345678, %ecx
trace_at:
        nop
        nop
trace_done:
        int3
        jmp .

/* 1: spins for ever in a short loop (profiled). */
case_spin:
spin_first:
        incl %edx
        jmp spin_first
spin_last:

/* 2: a builtin host read (fd 3, a buffer on the stack page, 16 bytes); its answer in eax and
 * the flags are kept at 0x20000, then a breakpoint. */
case_call:
        movl $0x40000, %eax
        movl $3, %edx
        movl $0x20100, %ecx
        movl $16, %ebx
        USER_SYSCALL
        movl %eax, 0x20000
        pushfl
        popl 0x20004
call_done:
        int3
        jmp .

        .section .note.GNU-stack,"",@progbits
