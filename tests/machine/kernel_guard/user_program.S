/* The AddressSpace program of the guarded-access scenario, linked at 0x10000.  It reads a word
 * of its own stack page through ReadAddressSpaceValue on object 1 (its own AddressSpace), the
 * same at an unmapped address, and writes two bytes with WriteAddressSpaceValue; the trap
 * results, outputs and Errors go to the bottom of its stack page.  Then it stops on an
 * unmapped read. */
#include "machine/abi/user_trap.h"
#define TRAP USER_SYSCALL
#define RESULTS 0x00020000
#define WORD (RESULTS + 64)
#define HALF (RESULTS + 68)
#define BLOCK 0x00020100
#define UNMAPPED 0x00400000

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        movl $0xabcd1234, WORD
        movl $0x11111111, HALF

        /* ReadAddressSpaceValue (0x7e): {0, 0x7e} W1 {0, 1} O {3, 1} v:address v:size 4
         * >v {0x40} Error {0x80, 0x5a5a}. */
        call clear
        movl $0x7e, BLOCK + 4
        movl $1, BLOCK + 16 + 4
        movl $3, BLOCK + 32
        movl $1, BLOCK + 32 + 4
        movl $WORD, BLOCK + 48 + 4
        movl $4, BLOCK + 64 + 4
        movl $0x40, BLOCK + 80
        movl $0x80, BLOCK + 96
        movl $0x5a5a, BLOCK + 96 + 4
        call trap
        movl %eax, RESULTS
        movl BLOCK + 80 + 4, %eax
        movl %eax, RESULTS + 4
        movl BLOCK + 96 + 4, %eax
        movl %eax, RESULTS + 8

        /* The same at an address nothing is mapped at. */
        movl $UNMAPPED, BLOCK + 48 + 4
        movl $0x5a5a, BLOCK + 96 + 4
        call trap
        movl %eax, RESULTS + 12
        movl BLOCK + 96 + 4, %eax
        movl %eax, RESULTS + 16

        /* WriteAddressSpaceValue (0x7f): {0, 0x7f} O {3, 1} v:address v:size 2 v:value
         * Error {0x80, 0x5a5a}. */
        call clear
        movl $0x7f, BLOCK + 4
        movl $3, BLOCK + 16
        movl $1, BLOCK + 16 + 4
        movl $HALF, BLOCK + 32 + 4
        movl $2, BLOCK + 48 + 4
        movl $0x40, BLOCK + 64
        movl $0xbeef, BLOCK + 64 + 4
        movl $0x80, BLOCK + 80
        movl $0x5a5a, BLOCK + 80 + 4
        call trap
        movl %eax, RESULTS + 20
        movl BLOCK + 80 + 4, %eax
        movl %eax, RESULTS + 24
        movl $0x600d, RESULTS + 28

        movl UNMAPPED, %eax
1:      jmp 1b

clear:  movl $BLOCK, %edi
        movl $40, %ecx
        xorl %eax, %eax
        rep stosl
        ret

trap:   movl $1, %eax
        movl $BLOCK, %edx
        xorl %ecx, %ecx
        TRAP
        ret

        .section .note.GNU-stack,"",@progbits
