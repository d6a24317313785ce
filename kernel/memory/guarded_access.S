/* The guarded accesses of the memory probe: one load or store each, at a known address, with
 * a known place to go on from.  When the access faults while the guard is active, the kernel's
 * exception processing finds the instruction in GuardedAccessTable, marks the guard faulted and
 * resumes the routine at its resume point, so the probe answers an error instead of the kernel
 * stopping (an x86 instruction has no fixed length to step over).
 *
 *   uint32_t GuardedRead8/16/32(uint32_t address);
 *   void GuardedWrite8/16/32(uint32_t address, uint32_t value);                              */

        .macro GUARDED name, access:vararg
        .text
        .globl \name
        .type \name, @function
        .p2align 4
\name:  movl 4(%esp), %ecx
        movl 8(%esp), %edx
        xorl %eax, %eax
1:      \access
2:      ret
        .size \name, . - \name
        .section .rodata.guarded_access, "a"
        .long 1b, 2b
        .endm

        .section .rodata.guarded_access, "a"
        .p2align 2
        .globl GuardedAccessTable
GuardedAccessTable:

        GUARDED GuardedRead8, movzbl (%ecx), %eax
        GUARDED GuardedRead16, movzwl (%ecx), %eax
        GUARDED GuardedRead32, movl (%ecx), %eax
        GUARDED GuardedWrite8, movb %dl, (%ecx)
        GUARDED GuardedWrite16, movw %dx, (%ecx)
        GUARDED GuardedWrite32, movl %edx, (%ecx)

        .section .rodata.guarded_access, "a"
        .globl GuardedAccessTableEnd
GuardedAccessTableEnd:

        .section .note.GNU-stack, "", @progbits
