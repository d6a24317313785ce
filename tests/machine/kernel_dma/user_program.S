/* The AddressSpace program of the DMA scenario, linked at 0x10000.  Each task of it gets in
 * edi the address of its own block, which the kernel fills before the task runs:
 *   +0x00 the Object of the DMA IODevice (a Link in this space's table)
 *   +0x04 the Object of a physical MemoryRegion (a Link)
 *   +0x08 the address and +0x0c the length of a transfer into that region
 *   +0x10 the address of a MessageBuffer list of this space's own buffers
 *   +0x40 on: the results, one word each, in the order below
 *   +0x100 the CallBlock of the task's calls (160 bytes)
 * and in eax what to do:
 *   1  wait on the device; read its interrupt count; wait again; read from the device into the
 *      buffers of the list; wait for that transfer's interrupt; then stop at an unmapped read
 *   2  read from the device into the region; wait on the device; then stop as 1 does */
#include "machine/abi/user_trap.h"
#define TRAP USER_SYSCALL
#define DEVICE 0x00(%edi)
#define REGION 0x04(%edi)
#define ADDRESS 0x08(%edi)
#define LENGTH 0x0c(%edi)
#define LIST 0x10(%edi)
#define RESULT(n) (0x40 + 4 * (n))(%edi)
#define BLOCK 0x100
#define ENTRY(n) (BLOCK + 16 * (n))(%edi)
#define VALUE(n) (BLOCK + 16 * (n) + 4)(%edi)

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        cmpl $2, %eax
        je into_region

        /* 1: a wait woken by the device's interrupt, its count, a wait on a counted interrupt,
         * a read into this space's own buffers and the wait for its end. */
        call wait
        movl %eax, RESULT(0)
        call count
        movl %eax, RESULT(1)
        movl VALUE(3), %eax
        movl %eax, RESULT(2)
        movl VALUE(4), %eax
        movl %eax, RESULT(3)
        call wait
        movl %eax, RESULT(4)
        call read_list
        movl %eax, RESULT(5)
        movl VALUE(5), %eax
        movl %eax, RESULT(6)
        call wait
        movl %eax, RESULT(7)
        movl $0x600d, RESULT(8)
        /* Nothing is mapped here: the task stops with the address fault. */
        movl 0x00400000, %eax
1:      jmp 1b

        /* 2: ReadIODeviceToMemoryRegion (0x4c, "O v v oM v v"), then a wait. */
into_region:
        call clear_block
        movl $0x4c, VALUE(0)
        movl $3, ENTRY(1)
        movl DEVICE, %eax
        movl %eax, VALUE(1)
        movl $3, ENTRY(4)
        movl REGION, %eax
        movl %eax, VALUE(4)
        movl ADDRESS, %eax
        movl %eax, VALUE(5)
        movl $0x40, ENTRY(6)
        movl LENGTH, %eax
        movl %eax, VALUE(6)
        movl $0x80, ENTRY(7)
        movl $0x5a5a, VALUE(7)
        call execute
        movl %eax, RESULT(0)
        movl VALUE(7), %eax
        movl %eax, RESULT(1)
        movl $0x600d, RESULT(2)
        call wait
        movl %eax, RESULT(3)
        movl 0x00400000, %eax
2:      jmp 2b

/* A wait on the device: the receive trap (eax the Object, edx no list, ecx 1).  The result is
 * the wait's status, in eax when the task runs again. */
wait:   movl DEVICE, %eax
        xorl %edx, %edx
        movl $1, %ecx
        TRAP
        ret

/* GetIODeviceInterruptCount (0x52, "W O >v"): the count in entry 3, the Error in entry 4. */
count:  call clear_block
        movl $0x52, VALUE(0)
        movl $1, VALUE(1)
        movl $3, ENTRY(2)
        movl DEVICE, %eax
        movl %eax, VALUE(2)
        movl $0x80, ENTRY(4)
        movl $0x5a5a, VALUE(4)
        jmp execute

/* ReadIODevice (0x73, "O v v v"): type 0, block 0, the list; the Error in entry 5. */
read_list:
        call clear_block
        movl $0x73, VALUE(0)
        movl $3, ENTRY(1)
        movl DEVICE, %eax
        movl %eax, VALUE(1)
        movl $0x40, ENTRY(4)
        movl LIST, %eax
        movl %eax, VALUE(4)
        movl $0x80, ENTRY(5)
        movl $0x5a5a, VALUE(5)
        jmp execute

/* The call in the block on the device: eax the Object, edx the block, ecx 0; the trap result
 * in eax. */
execute:
        movl DEVICE, %eax
        leal BLOCK(%edi), %edx
        xorl %ecx, %ecx
        TRAP
        ret

clear_block:
        pushl %edi
        leal BLOCK(%edi), %edi
        movl $40, %ecx
        xorl %eax, %eax
        rep stosl
        popl %edi
        ret

        .section .note.GNU-stack,"",@progbits
