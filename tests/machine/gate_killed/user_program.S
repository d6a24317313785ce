/* The AddressSpace program of the killed-in-the-gate scenario, linked at 0x10000: system calls
 * through the gate for ever (GetFreePageCount), counted in the first word of its stack page
 * (0x20000), so that its executor spends its time in the gate waiting for the board. */
#include "machine/abi/user_trap.h"
#define BLOCK 0x00020400
        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        movl $BLOCK, %edi
        movl $40, %ecx
        xorl %eax, %eax
        rep stosl
        movl $0x78, BLOCK + 4
        movl $1, BLOCK + 16 + 4
        movl $3, BLOCK + 32
        movl $1, BLOCK + 32 + 4
        movl $0x40, BLOCK + 48
        movl $0x80, BLOCK + 64
1:      movl $1, %eax
        movl $BLOCK, %edx
        movl $2, %ecx
        USER_SYSCALL
        incl 0x00020000
        jmp 1b
