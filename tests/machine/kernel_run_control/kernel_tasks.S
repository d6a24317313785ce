/* A kernel task that enters its main routine through the run-control trap word (single form,
 * eax 0); main counts its run and returns to a breakpoint. */
        .text
        .globl KernelRunControlTask, KernelMainReturnedAt, KernelMainRan
KernelRunControlTask:
        pushl $KernelMainReturned
        xorl %eax, %eax
        ud2
        .long 0x00000003
        .long KernelMain
        jmp .
KernelMain:
        incl KernelMainRan
        ret
KernelMainReturned:
KernelMainReturnedAt:
        int3
        jmp KernelMainReturned

        .bss
        .p2align 2
KernelMainRan:
        .skip 4

        .section .note.GNU-stack,"",@progbits
