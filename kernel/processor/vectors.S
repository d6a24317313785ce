/* The exception and interrupt vector entries of the kernel (x86).
 *
 * The board enters a vector at the return of one of its operations (or from an rfi), with the
 * interrupted code's registers as that return would have left them and its return address in
 * SRR0 (CSRR0, MCSRR0).  Each entry saves the interrupted state into the frame that SPRG3 names
 * (the running task's TaskContext, or the next nesting frame), moves SPRG3 on to that frame's
 * Next, switches to the stack the frame describes and enters its handler with the frame's
 * return routine as the return address.  Until the entry has written the MSR, external
 * interrupts are off; critical and machine-check interrupts may still arrive at any operation,
 * but they use frames of their own and leave SPRG3 and SRR0/SRR1 alone.
 *
 * On the interrupted stack the entry parks eax, edx, ecx and eflags, which the operations it
 * calls would clobber, before it copies them into the frame (x86 can push where the PowerPC
 * parks r3 in SPRG0).  The registers a C function preserves (ebx, esi, edi, ebp) stay live in
 * the processor: every handler keeps them, and a task switch saves them into the TaskContext. */
#include "kernel/processor/asm_offsets.h"

/* The common save.  On entry the stack holds, from the top: the interrupted ebx, the handler,
 * the options, the MSR to write, the kernel vector number, the frame source (0: SPRG3, else the
 * fixed frame), SRR0's and SRR1's numbers, eflags, ecx, edx, eax, and above them the
 * interrupted stack. */
#define P_EBX 0
#define P_TARGET 4
#define P_OPTIONS 8
#define P_MSR 12
#define P_VECTOR 16
#define P_FIXED 20
#define P_SRR0 24
#define P_SRR1 28
#define P_EFLAGS 32
#define P_ECX 36
#define P_EDX 40
#define P_EAX 44
#define P_INTERRUPTED 48

        .macro ENTRY name, vector, msr, options, target, fixed=0, srr0=SPR_SRR0, srr1=SPR_SRR1
        .p2align 4
        .globl \name
\name:
        pushl %eax
        pushl %edx
        pushl %ecx
        pushfl
        pushl $\srr1
        pushl $\srr0
        pushl $\fixed
        pushl $\vector
        pushl $\msr
        pushl $\options
        pushl $\target
        pushl %ebx
        jmp ExceptionEntry
        .endm

        .text
        .p2align 4
        .globl VectorSectionFirst, VectorSectionEnd
VectorSectionFirst:
ExceptionEntry:
        movl P_FIXED(%esp), %ebx
        testl %ebx, %ebx
        jnz 1f
        READ_SPR SPR_SPRG3
        movl %eax, %ebx                 /* ebx: the frame */
1:      movl P_EAX(%esp), %eax
        movl %eax, FRAME_R3(%ebx)
        movl P_EDX(%esp), %eax
        movl %eax, FRAME_R4(%ebx)
        movl P_ECX(%esp), %eax
        movl %eax, FRAME_R5(%ebx)
        movl P_EFLAGS(%esp), %eax
        movl %eax, FRAME_CR(%ebx)
        leal P_INTERRUPTED(%esp), %eax
        movl %eax, FRAME_R1(%ebx)
        pushl P_SRR0(%esp)
        BOARD_OP OPS_ReadSPR
        addl $4, %esp
        movl %eax, FRAME_PC(%ebx)
        pushl P_SRR1(%esp)
        BOARD_OP OPS_ReadSPR
        addl $4, %esp
        andl $~MSR_WE, %eax             /* returning never resumes a wait */
        movl %eax, FRAME_MSR(%ebx)
        cmpl $0, P_FIXED(%esp)
        jnz 2f
        WRITE_SPR SPR_SPRG3, FRAME_NEXT(%ebx)
2:      testl $ENTRY_CLEAR_DECREMENTER, P_OPTIONS(%esp)
        jz 3f
        WRITE_SPR SPR_TSR, $TSR_DIS
3:      testl $ENTRY_RECORD_DEAR, P_OPTIONS(%esp)
        jz 4f
        READ_SPR SPR_DEAR
        movl %eax, LastFaultAddress
4:      testl $ENTRY_RECORD_MCSR, P_OPTIONS(%esp)
        jz 5f
        READ_SPR SPR_MCSR
        movl %eax, SavedMachineCheckSyndrome
        WRITE_SPR SPR_MCSR, $0x80000000
5:      testl $ENTRY_NO_VECTOR, P_OPTIONS(%esp)
        jnz 6f
        movl P_VECTOR(%esp), %eax
        movl %eax, FRAME_VECTOR(%ebx)
6:
        /* The handler's stack: (interrupted stack AND mask) + base, aligned, with room below
         * the words parked above so that the handler's frame never overlaps them.  Its first
         * words are the handler's return address (the frame's return routine) and arguments
         * (frame, depth, vector), then the MSR to write, the handler and the saved ebx. */
        movl FRAME_R1(%ebx), %eax
        andl FRAME_MASK(%ebx), %eax
        addl FRAME_BASE(%ebx), %eax
        andl $-16, %eax
        subl $100, %eax
        movl FRAME_RETURN(%ebx), %ecx
        movl %ecx, 0(%eax)
        movl %ebx, 4(%eax)
        movl FRAME_DEPTH(%ebx), %ecx
        movl %ecx, 8(%eax)
        movl P_VECTOR(%esp), %ecx
        movl %ecx, 12(%eax)
        movl P_MSR(%esp), %ecx
        movl %ecx, 16(%eax)
        movl P_TARGET(%esp), %ecx
        movl %ecx, 20(%eax)
        movl P_EBX(%esp), %ecx
        movl %ecx, 24(%eax)
        movl %eax, %esp
        movl 16(%esp), %ecx
        testl %ecx, %ecx                /* 0: the MSR stays as the entry left it */
        jz 7f
        pushl %ecx
        BOARD_OP OPS_WriteMSR
        addl $4, %esp
7:      movl 24(%esp), %ebx
        jmp *20(%esp)

/* Critical, watchdog and debug entries use the critical frame and CSRR0/CSRR1; the machine
 * check its own frame and MCSRR0/MCSRR1.  Neither changes SPRG3. */
        ENTRY VectorCriticalInput, 0, 0, ENTRY_NO_VECTOR, CriticalInputEntry, CriticalFrame, SPR_CSRR0, SPR_CSRR1
        ENTRY VectorMachineCheck, 2, 0, ENTRY_RECORD_MCSR, MachineCheckEntry, MachineCheckFrame, SPR_MCSRR0, SPR_MCSRR1
        ENTRY VectorDataStorage, 3, MSR_KERNEL_NO_EXTERNAL, ENTRY_RECORD_DEAR, DispatchException
        ENTRY VectorInstructionStorage, 4, MSR_KERNEL_NO_EXTERNAL, 0, DispatchException
        ENTRY VectorExternalInput, 0, MSR_KERNEL_NO_EXTERNAL, ENTRY_NO_VECTOR, ExternalInputEntry
        ENTRY VectorAlignment, 6, MSR_KERNEL, 0, DispatchException
        ENTRY VectorProgram, 7, MSR_KERNEL, 0, DispatchException
        ENTRY VectorFloatingPoint, 8, MSR_KERNEL, 0, DispatchException
        ENTRY VectorSystemCall, 0, MSR_KERNEL, ENTRY_NO_VECTOR, UnexpectedVectorEntry
        ENTRY VectorAuxiliary, 18, MSR_KERNEL, 0, DispatchException
        ENTRY VectorDecrementer, 9, MSR_KERNEL, ENTRY_CLEAR_DECREMENTER, DispatchException
        ENTRY VectorFixedInterval, 16, MSR_KERNEL, 0, DispatchException
        ENTRY VectorWatchdog, 17, 0, 0, MachineCheckEntry, CriticalFrame, SPR_CSRR0, SPR_CSRR1
        ENTRY VectorDataTlbMiss, 0, MSR_KERNEL_NO_EXTERNAL, ENTRY_NO_VECTOR, UnexpectedVectorEntry
        ENTRY VectorInstructionTlbMiss, 0, MSR_KERNEL_NO_EXTERNAL, ENTRY_NO_VECTOR, UnexpectedVectorEntry
        ENTRY VectorDebug, 0, 0, ENTRY_NO_VECTOR, CriticalInputEntry, CriticalFrame, SPR_CSRR0, SPR_CSRR1
VectorSectionEnd:

        .section .note.GNU-stack,"",@progbits
