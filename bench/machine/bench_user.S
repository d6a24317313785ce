/* Traps as fast as it can: every trap is one user -> board -> user round trip. */
#include "machine/abi/user_trap.h"
        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
1:      movl $1, %eax
        USER_SYSCALL
        jmp 1b
