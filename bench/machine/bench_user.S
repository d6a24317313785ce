/* Traps as fast as it can: every trap is one user -> board -> user round trip.  Entered with
 * eax 2, it reads the time base ecx times first (bench_user_timebase.cpp) and then traps. */
#include "machine/abi/user_trap.h"
        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        cmpl $2, %eax
        jne 1f
        subl $12, %esp
        pushl %ecx
        call user_timebase_reads
        addl $16, %esp
1:      movl $1, %eax
        USER_SYSCALL
        jmp 1b

        .section .note.GNU-stack,"",@progbits
