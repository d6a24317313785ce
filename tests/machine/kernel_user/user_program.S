/* The AddressSpace program of the scenario, linked at 0x10000.  It writes its results at the
 * bottom of its stack page (0x20000): the bytes its console write took, the trap result, the
 * output and the Error of a kernel call; then it reads an unmapped address. */
#include "machine/abi/user_trap.h"
#define TRAP USER_SYSCALL
#define RESULTS 0x00020000
#define BLOCK 0x00020100

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        /* eax at entry: 0 the main run, 1 the writer and 2 the reader of the shared page, 3 the
         * run under a fault handler. */
        cmpl $1, %eax
        je writer
        cmpl $2, %eax
        je reader
        cmpl $3, %eax
        je handled
        cmpl $4, %eax
        je waiter
        /* The builtin console write: code, descriptor, buffer, length in eax, edx, ecx, ebx. */
        movl $0x00040001, %eax
        movl $0xffffdffd, %edx
        movl $hello, %ecx
        movl $hello_end - hello, %ebx
        TRAP
        movl %eax, RESULTS

        /* GetFreePageCount (0x78) on object 1, the space itself: {0, 0x78}, W {0, 1, 0},
         * O {3, 1}, >v {0, 0}, Error {0x80, 0x5a5a}. */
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
        movl $0x5a5a, BLOCK + 64 + 4
        movl $1, %eax
        movl $BLOCK, %edx
        xorl %ecx, %ecx
        TRAP
        movl %eax, RESULTS + 4
        movl BLOCK + 48 + 4, %eax
        movl %eax, RESULTS + 8
        movl BLOCK + 64 + 4, %eax
        movl %eax, RESULTS + 12
        movl $0x600d, RESULTS + 16

        /* Sixty pages, one read each: sixty refills. */
        movl $0x00100000, %esi
        movl $60, %ecx
2:      movl (%esi), %eax
        addl $0x4000, %esi
        loop 2b
        movl $60, RESULTS + 20

        /* Nothing is mapped here: the task stops with the address fault. */
        movl 0x00400000, %eax
        movl $0xbad, RESULTS + 16
1:      jmp 1b

/* The writer stores a word in the page it shares with the reader, then stops at the unmapped
 * address; the reader copies the word to its results and then writes to its read-only view
 * of the same page, which stops it. */
writer: movl $0x5eed0001, 0x00030000
        movl 0x00400000, %eax
3:      jmp 3b
reader: movl 0x00030000, %eax
        movl %eax, RESULTS + 24
        movl $1, 0x00034000
        movl $0xbad, RESULTS + 28
4:      jmp 4b

/* Under a fault handler: the first read waits until the handler has mapped the page and
 * resumed the task, then runs again and finds the handler's word; the second is turned down
 * by the handler and stops the task. */
handled:
        movl 0x00400000, %eax
        movl %eax, RESULTS + 32
        movl $0x600d0003, RESULTS + 36
        movl 0x00404000, %eax
        movl $0xbad, RESULTS + 40
5:      jmp 5b

/* A blocking wait for a completed activity (the second form of 0x38) on the task's own Task
 * object, whose handle is in edx: {0, 0x38} {3, 0} {0, 1} {0, &user word} {0x40, &status}
 * >v user word >v status, Error {0x80}.  The results are written where the block says when
 * the wait ends. */
waiter: movl %edx, %ebp
        movl $BLOCK, %edi
        movl $40, %ecx
        xorl %eax, %eax
        rep stosl
        movl $0x38, BLOCK + 4
        movl $3, BLOCK + 16
        movl $1, BLOCK + 32 + 4
        movl $BLOCK + 80 + 4, BLOCK + 48 + 4
        movl $0x40, BLOCK + 64
        movl $BLOCK + 96 + 4, BLOCK + 64 + 4
        movl $0x80, BLOCK + 112
        movl $0x5a5a, BLOCK + 112 + 4
        movl %ebp, %eax
        movl $BLOCK, %edx
        xorl %ecx, %ecx
        TRAP
        movl %eax, RESULTS + 44
        movl BLOCK + 80 + 4, %eax
        movl %eax, RESULTS + 48
        movl BLOCK + 96 + 4, %eax
        movl %eax, RESULTS + 52
        movl BLOCK + 112 + 4, %eax
        movl %eax, RESULTS + 56
        movl 0x00400000, %eax
6:      jmp 6b

hello:  .ascii "hello from user space\n"
hello_end:

        .section .note.GNU-stack,"",@progbits
