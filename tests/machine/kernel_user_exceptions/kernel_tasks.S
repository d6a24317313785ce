/* Kernel tasks that stop at an exception: int3, the breakpoint trap word, an illegal
 * instruction that is no trap word.  Each label is the instruction's address. */
        .text
        .globl KernelInt3Task, KernelInt3At, KernelTrapWordTask, KernelTrapWordAt
        .globl KernelIllegalTask, KernelIllegalAt
KernelInt3Task:
KernelInt3At:
        int3
        jmp KernelInt3Task
KernelTrapWordTask:
KernelTrapWordAt:
        ud2
        .long 0x00000001
        jmp KernelTrapWordTask
KernelIllegalTask:
KernelIllegalAt:
        ud2
        .long 0x00000077
        jmp KernelIllegalTask

        .section .note.GNU-stack,"",@progbits
