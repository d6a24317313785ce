/* The AddressSpace program of the serial holder scenario, linked at 0x10000.  It gets in edi
 * the address of its block, which the kernel fills before the task runs:
 *   +0x00 the Object of the console's serial IODevice (a Link in this space's table)
 *   +0x40 on: the results, one word each: the trap's result, the call's Error, 0x600d
 *   +0x100 the CallBlock of its call (160 bytes)
 * It claims both sides of the port in block mode (register 0x4c, 1) and then stops at an
 * unmapped read, holding the port, until the kernel closes its space. */
#include "machine/abi/user_trap.h"
#define TRAP USER_SYSCALL
#define DEVICE 0x00(%edi)
#define RESULT(n) (0x40 + 4 * (n))(%edi)
#define BLOCK 0x100
#define ENTRY(n) (BLOCK + 16 * (n))(%edi)
#define VALUE(n) (BLOCK + 16 * (n) + 4)(%edi)

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        /* WriteIODeviceRegister (0x4f, "O v v"): the device, register 0x4c, value 1; the Error
         * in entry 4. */
        pushl %edi
        leal BLOCK(%edi), %edi
        movl $40, %ecx
        xorl %eax, %eax
        rep stosl
        popl %edi
        movl $0x4f, VALUE(0)
        movl $3, ENTRY(1)
        movl DEVICE, %eax
        movl %eax, VALUE(1)
        movl $0x4c, VALUE(2)
        movl $0x40, ENTRY(3)
        movl $1, VALUE(3)
        movl $0x80, ENTRY(4)
        movl $0x5a5a, VALUE(4)
        movl DEVICE, %eax
        leal BLOCK(%edi), %edx
        xorl %ecx, %ecx
        TRAP
        movl %eax, RESULT(0)
        movl VALUE(4), %eax
        movl %eax, RESULT(1)
        movl $0x600d, RESULT(2)
        /* Nothing is mapped here: the task stops with the address fault, the port still its. */
        movl 0x00400000, %eax
1:      jmp 1b

        .section .note.GNU-stack,"",@progbits
