/* The AddressSpace program of the machine self-test, linked at 0x10000.  Each trap (USER_SYSCALL,
 * the board's software interrupt, see user_trap.h) asks the self-test kernel for something; eax says what:
 *   1 print (ebx string, ecx length)   3 report a value (ebx)   4 ready to be stepped
 *   5 done                             99 something was wrong (ebx says what)
 *   6 a number is on the x87 stack     7 here it is again (ebx) */
#include "machine/abi/user_trap.h"
#define TRAP USER_SYSCALL

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        movl $1, %eax
        movl $hello, %ebx
        movl $hello_end - hello, %ecx
        TRAP
        cmpl $0x600d, %eax          /* the kernel's answer comes back in eax */
        je 1f
        movl $99, %eax
        movl $1, %ebx
        TRAP
1:
        /* Loop without trapping until the kernel, which preempted us, sets the flag. */
        .globl user_busy_loop
user_busy_loop:
        incl %esi
        cmpl $0, 0x00083000
        je user_busy_loop

        /* Touch a page nobody mapped; the kernel maps it and we read its word. */
        movl 0x00200000, %ebx
        movl $3, %eax
        TRAP

        /* Write into a read-only page; the kernel grants the write and we go on. */
        movl $0x77, 0x00090000

        /* Two instructions to be single-stepped, then a breakpoint and an illegal instruction. */
        movl $0x1234, %ebx
        movl $0xabcd, %edi
        movl $4, %eax
        TRAP
        incl %eax
        addl $5, %eax
        int3
        ud2
        movl $20, %eax              /* a Linux system call (getpid) must not reach Linux */
        int $0x80
        /* Privileged instructions and software interrupts other than the trap: each one is a
         * program exception at its own address (the kernel steps over it). */
        hlt
        cli
        int $0x82
        inb $0x60, %al
        int $0x0d
        movl $5, %eax
        TRAP
2:      jmp 2b

        /* Run as two tasks of this AddressSpace: each keeps its number (ebx) in the x87 stack
         * across the other's run, then gives it back. */
        .org 0x800
        .globl fpu_task
fpu_task:
        pushl %ebx
        fildl (%esp)
        movl $6, %eax
        TRAP
        fistpl (%esp)
        popl %ebx
        movl $7, %eax
        TRAP
3:      jmp 3b

        .section .rodata
hello:  .ascii "hello from user space"
hello_end:
