/* The AddressSpace program of the call scenario, linked at 0x10000: builtin calls trapped by a
 * user task, one after the other, each trap's eax and eflags (the zero flag stands for CR0.EQ)
 * stored in a pair of words at the bottom of its stack page.  The calls: host I/O (a write to
 * descriptor 3, the host close of descriptor 3, a read, an open), a console write to
 * descriptor 1 and the close of standard stream 2.  Then it stops on an unmapped read. */
#include "machine/abi/user_trap.h"
#define RESULTS 0x00020000
#define TEXT (RESULTS + 0x100)
#define UNMAPPED 0x00400000

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        movl $0x6c6c6568, TEXT          /* "hell" */
        movl $0x0000006f, TEXT + 4      /* "o" */
        movl $RESULTS, %edi
        movl $0x00040001, %eax          /* write (descriptor, buffer, length) */
        movl $3, %edx
        call builtin
        movl $0x00020005, %eax          /* host close (descriptor) */
        movl $3, %edx
        call builtin
        movl $0x00030002, %eax          /* read (descriptor, buffer, length) */
        xorl %edx, %edx
        call builtin
        movl $0x00030000, %eax          /* open (path, flags, mode) */
        movl $TEXT, %edx
        call builtin
        movl $0x00040001, %eax          /* the console through descriptor 1 */
        movl $1, %edx
        call builtin
        movl $0x00020005, %eax          /* close of standard stream 2 */
        movl $2, %edx
        call builtin
        movl $0x600d, RESULTS + 0xf0
        movl UNMAPPED, %eax
1:      jmp 1b

/* One builtin trap: code in eax, first argument in edx, the text and its length as the others;
 * stores eax and eflags at (%edi) and moves edi on. */
builtin:
        movl $TEXT, %ecx
        movl $5, %ebx
        USER_SYSCALL
        pushfl
        movl %eax, (%edi)
        popl 4(%edi)
        addl $8, %edi
        ret

        .section .note.GNU-stack,"",@progbits
