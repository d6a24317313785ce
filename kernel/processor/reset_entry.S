/* The reset entry of the kernel image: ResetEntry(const BoardOps *ops), entered by the board's
 * boot ROM on a small boot stack with the MSR at 0x1000.  It keeps the operation table, sets up
 * the processor and the kernel stack, and jumps to the start-up code with the start-up
 * argument block.  The debug shell's "rstart" enters here again. */

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        movl 4(%esp), %eax
        movl %eax, BoardOperations
        movl $KernelStackTop - 16, %esp
        call EarlyCpuSetup
        /* The load offset: where the entry runs less where it was linked. */
        call 1f
1:      popl %eax
        subl $1b, %eax
        /* The nine start-up words as the start-up code's r15 to r23: all nine in
         * StartupRegisters, and the two with an x86 counterpart (r15 is esi, r16 edi) in their
         * registers as well. */
        xorl %ecx, %ecx
2:      movl StartupWords(%eax,%ecx,4), %edx
        movl %edx, StartupRegisters(,%ecx,4)
        incl %ecx
        cmpl $9, %ecx
        jb 2b
        movl StartupWords + 0(%eax), %esi
        movl StartupWords + 4(%eax), %edi
        leal StartupArguments(%eax), %ecx
        /* The start-up code's frame: a zero return address ends the back chain. */
        movl $KernelStackTop - 20, %esp
        movl $0, 8(%esp)
        movl %ecx, 4(%esp)
        movl $0, 0(%esp)
        leal 4(%esp), %edx
        movl %edx, StartupStackWord
        jmp StartKernel

        .p2align 2
        .globl StartupWords, StartupArguments
StartupWords:
        .long 0, 0, 0, 0, 0, 0, 0, 0, 0
StartupArguments:
        .long 0, ImageExecutableName, 0, 0x0000fffd
        .weak ImageExecutableName

/* FixLinkAddress: when called from the image's ROM window, return into the RAM copy. */
        .text
        .p2align 4
        .globl FixLinkAddress
FixLinkAddress:
        movl (%esp), %eax
        cmpl $0xff000000, %eax
        jb 1f
        cmpl $0xfff80000, %eax
        jae 1f
        addl $(0x8000 - 0xff000000), %eax
        movl %eax, (%esp)
1:      ret

/* The kernel's stacks: kernel calls and exception processing, critical interrupts, machine
 * checks.  Outside .bss: the start-up code clears .bss while it runs on the kernel stack. */
        .section .startup_state.kernel_stacks, "aw", @nobits
        .p2align 14
        .globl KernelStackTop, CriticalStackTop, MachineCheckStackTop, StartupStackWord
KernelStack:
        .skip 16384
KernelStackTop:
CriticalStack:
        .skip 16384
CriticalStackTop:
MachineCheckStack:
        .skip 16384
MachineCheckStackTop:
        .p2align 2
StartupStackWord:
        .skip 4

        .section .note.GNU-stack,"",@progbits
