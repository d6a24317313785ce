/* The trap sequences of an AddressSpace image.  Arguments come on the stack (cdecl); the trap
 * registers are r3 eax, r4 edx, r5 ecx, r6 ebx, r7 esi.  An object call leaves r6 alone (the
 * kernel reads only r7, the calling site), so ebx is never touched by it. */
#include "machine/abi/user_trap.h"

#if FIRMWARE_USER

        .text
        .globl SystemCallTrap
        .type SystemCallTrap, @function
/* int32_t SystemCallTrap(object, block, mode, site) */
SystemCallTrap:
        pushl %esi
        movl 8(%esp), %eax
        movl 12(%esp), %edx
        movl 16(%esp), %ecx
        movl 20(%esp), %esi
        USER_SYSCALL
        popl %esi
        ret
        .size SystemCallTrap, .-SystemCallTrap

/* The builtin trap piece: CR0.EQ (the zero flag) is set before the trap, r7 is the caller's
 * site, and the kernel's answer comes back in r3 and the zero flag.
 * int32_t BuiltinSystemCall(code, a1, a2, a3, uint32_t* ok) */
        .section .text.builtin_trap, "ax", @progbits
        .globl BuiltinSystemCall
        .type BuiltinSystemCall, @function
BuiltinSystemCall:
        pushl %ebx
        pushl %esi
        movl 12(%esp), %eax
        movl 16(%esp), %edx
        movl 20(%esp), %ecx
        movl 24(%esp), %ebx
        movl 8(%esp), %esi
        cmpl %eax, %eax
        USER_SYSCALL
        sete %cl
        movzbl %cl, %ecx
        movl 28(%esp), %edx
        testl %edx, %edx
        jz 1f
        movl %ecx, (%edx)
1:      popl %esi
        popl %ebx
        ret
        .size BuiltinSystemCall, .-BuiltinSystemCall
#endif
        .section .note.GNU-stack, "", @progbits
