/* The kernel's return paths and task switch (x86).
 *
 * SwitchToTask enters a task from the main loop; ReturnToMainLoop brings the loop back with the
 * task that leaves.  ReturnToTask is the return routine of every TaskContext, and
 * ReturnFromNestedException that of the nesting frames: both look at RescheduleRequested at a
 * point where the interrupted code may be left, so that a reschedule requested by any
 * interrupt is honoured.  PreemptionPoint parks a kernel task at the end of a kernel-space call
 * form when a reschedule is due.  Every return into interrupted code is a ReturnFromInterrupt
 * of the board with the frame's registers; the registers a C function preserves are live in
 * the processor at that point and go into the record as they are. */
#include "kernel/processor/asm_offsets.h"

        .macro WRITE_MSR value
        pushl $\value
        BOARD_OP OPS_WriteMSR
        addl $4, %esp
        .endm

/* The callee-saved registers from the TaskContext that eax names. */
        .macro LOAD_CALLEE_SAVED
        movl CONTEXT_R17(%eax), %ebx
        movl CONTEXT_R15(%eax), %esi
        movl CONTEXT_R16(%eax), %edi
        movl CONTEXT_R31(%eax), %ebp
        .endm

/* Returns into the code that frame \reg (not eax) saved: SRR0/SRR1 (or the critical pair)
 * must already hold its program counter and MSR. */
        .macro RETURN_WITH_FRAME reg, kind
        subl $36, %esp
        movl FRAME_R3(\reg), %eax
        movl %eax, 0(%esp)
        movl FRAME_R5(\reg), %eax
        movl %eax, 4(%esp)
        movl FRAME_R4(\reg), %eax
        movl %eax, 8(%esp)
        movl %ebx, 12(%esp)
        movl %esi, 16(%esp)
        movl %edi, 20(%esp)
        movl %ebp, 24(%esp)
        movl FRAME_R1(\reg), %eax
        movl %eax, 28(%esp)
        movl FRAME_CR(\reg), %eax
        movl %eax, 32(%esp)
        movl %esp, %eax
        pushl %eax
        pushl $\kind
        BOARD_OP OPS_ReturnFromInterrupt
        .endm

        .bss
        .p2align 2
        .globl MainLoopStackPointer
MainLoopStackPointer:
        .skip 4

        .text

/* SwitchToTask(task): the loop's callee-saved registers and return address stay on its stack;
 * the task's context becomes the outer frame of the first nesting frame. */
        .p2align 4
        .globl SwitchToTask
SwitchToTask:
        movl 4(%esp), %eax
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        movl %esp, MainLoopStackPointer
        movl %eax, NestingFrames + FRAME_PREVIOUS
        LOAD_CALLEE_SAVED
        jmp ReturnToTaskCheck

/* ReturnToMainLoop(context): keeps the leaving task's callee-saved registers in its context
 * and returns to the loop as the return of SwitchToTask. */
        .p2align 4
        .globl ReturnToMainLoop
ReturnToMainLoop:
        movl 4(%esp), %eax
ReturnToMainLoopEax:
        movl %ebx, CONTEXT_R17(%eax)
        movl %esi, CONTEXT_R15(%eax)
        movl %edi, CONTEXT_R16(%eax)
        movl %ebp, CONTEXT_R31(%eax)
        movl MainLoopStackPointer, %esp
        popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret

/* ReturnToTask: enable external interrupts; leave for the main loop when a reschedule is due
 * and allowed; otherwise return into the current task with its context. */
        .p2align 4
        .globl ReturnToTask, ReturnToTaskCheck, ReturnToTaskInterruptsOff
ReturnToTask:
        WRITE_MSR MSR_KERNEL
ReturnToTaskCheck:
        cmpl $0, RescheduleRequested
        je 1f
        cmpl $0, PreemptionAllowed
        je 1f
        movl CurrentTaskRecord, %eax
        jmp ReturnToMainLoopEax
1:      WRITE_MSR MSR_KERNEL_NO_EXTERNAL
ReturnToTaskInterruptsOff:
        movl CurrentTaskRecord, %eax
        testl $MSR_PR, FRAME_MSR(%eax)
        jz 2f
        /* A task of a virtual AddressSpace runs in its executor. */
        movl $EnterUserTask, %ecx
        testl %ecx, %ecx
        jz 3f
        pushl %eax
        call *%ecx
3:      pushl $UserTaskWithoutExecutor
        call KernelHaltText
2:      WRITE_SPR SPR_SPRG3, %eax
        movl CurrentTaskRecord, %eax
        WRITE_SPR SPR_SRR0, FRAME_PC(%eax)
        movl CurrentTaskRecord, %eax
        WRITE_SPR SPR_SRR1, FRAME_MSR(%eax)
        movl CurrentTaskRecord, %ecx
        RETURN_WITH_FRAME %ecx, RETURN_RFI
        .weak EnterUserTask

/* LeaveUserTask(task): a task of a virtual AddressSpace whose registers are all in its context
 * leaves for the main loop; its callee-saved registers are loaded so that the loop's return
 * path keeps them as they are. */
        .p2align 4
        .globl LeaveUserTask
LeaveUserTask:
        movl 4(%esp), %eax
        LOAD_CALLEE_SAVED
        jmp ReturnToMainLoopEax

/* ReturnFromNestedException: the frame to release is the Previous of the frame SPRG3 names.
 * An interrupted return sequence starts over, so that a reschedule its interrupt requested is
 * not missed. */
        .p2align 4
        .globl ReturnFromNestedException
ReturnFromNestedException:
        READ_SPR SPR_SPRG3
        movl FRAME_PREVIOUS(%eax), %eax
        movl FRAME_PC(%eax), %ecx
        cmpl $ReturnToTaskCheck, %ecx
        jb 1f
        cmpl $ReturnToTaskInterruptsOff, %ecx
        jae 1f
        movl $ReturnToTaskCheck, FRAME_PC(%eax)
1:      pushl %eax
        WRITE_MSR MSR_KERNEL_NO_EXTERNAL
        movl (%esp), %eax
        WRITE_SPR SPR_SPRG3, %eax
        movl (%esp), %eax
        WRITE_SPR SPR_SRR0, FRAME_PC(%eax)
        movl (%esp), %eax
        WRITE_SPR SPR_SRR1, FRAME_MSR(%eax)
        popl %ecx
        RETURN_WITH_FRAME %ecx, RETURN_RFI

/* The critical and machine-check frames return with rfci and rfmci. */
        .p2align 4
        .globl ReturnFromCritical
ReturnFromCritical:
        WRITE_SPR SPR_CSRR0, CriticalFrame + FRAME_PC
        WRITE_SPR SPR_CSRR1, CriticalFrame + FRAME_MSR
        movl $CriticalFrame, %ecx
        RETURN_WITH_FRAME %ecx, RETURN_RFCI

        .p2align 4
        .globl ReturnFromMachineCheck
ReturnFromMachineCheck:
        WRITE_SPR SPR_MCSRR0, MachineCheckFrame + FRAME_PC
        WRITE_SPR SPR_MCSRR1, MachineCheckFrame + FRAME_MSR
        movl $MachineCheckFrame, %ecx
        RETURN_WITH_FRAME %ecx, RETURN_RFMCI

/* PreemptionPoint(result): the end of every kernel-space call form. */
        .p2align 4
        .globl PreemptionPoint
PreemptionPoint:
        /* Preemption stays off while the task is parked: an interrupt taken at one of the board
         * operations below must not leave for the main loop with the task half parked, or the
         * result the main loop gives the task would be overwritten by this one.  Nothing can
         * be delivered between the flag and the test, which use no board operation. */
        cmpl $0, RescheduleRequested
        jne 1f
0:      movl $1, PreemptionAllowed
        movl 4(%esp), %eax
        ret
1:      movl $0, PreemptionAllowed
        READ_SPR SPR_SPRG3
        cmpl $0, FRAME_DEPTH(%eax)
        jne 0b                          /* in an exception handler or the loop's own work */
        pushl %eax                      /* the calling task's context */
        WRITE_SPR SPR_SPRG3, FRAME_NEXT(%eax)
        BOARD_OP OPS_ReadMSR
        movl (%esp), %ecx
        movl %eax, FRAME_MSR(%ecx)
        movl 4(%esp), %eax              /* the task continues after its call */
        movl %eax, FRAME_PC(%ecx)
        leal 8(%esp), %eax
        movl %eax, FRAME_R1(%ecx)
        movl 8(%esp), %eax              /* with result */
        movl %eax, FRAME_R3(%ecx)
        pushfl
        popl %eax
        movl %eax, FRAME_CR(%ecx)
        movl %ecx, %eax
        movl $1, PreemptionAllowed
        jmp ReturnToMainLoopEax

        .section .rodata
UserTaskWithoutExecutor:
        .asciz "A task of a virtual AddressSpace cannot run without its executor"

        .section .note.GNU-stack,"",@progbits
