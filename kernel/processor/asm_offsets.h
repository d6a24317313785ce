/* Offsets and constants shared by the kernel's x86 entry and return code and its C++ side
 * (which checks them against the records), and the assembler macros of that code. */
#ifndef KERNEL_ASM_OFFSETS_H
#define KERNEL_ASM_OFFSETS_H

/* ExceptionFrame and TaskContext words. */
#define FRAME_PREVIOUS 0
#define FRAME_NEXT 4
#define FRAME_DEPTH 8
#define FRAME_RETURN 12
#define FRAME_MASK 16
#define FRAME_BASE 20
#define FRAME_R1 24
#define FRAME_PC 28
#define FRAME_MSR 32
#define FRAME_LR 36
#define FRAME_R3 40
#define FRAME_R4 44
#define FRAME_R5 48
#define FRAME_CR 84
#define FRAME_VECTOR 96
#define CONTEXT_R14 112
#define CONTEXT_R15 116
#define CONTEXT_R16 120
#define CONTEXT_R17 124
#define CONTEXT_R31 180

/* Operation slots of the board's table. */
#define OPS_ReadSPR 48
#define OPS_WriteSPR 52
#define OPS_ReadMSR 56
#define OPS_WriteMSR 60
#define OPS_WaitForInterrupt 84
#define OPS_ReturnFromInterrupt 88

/* Board registers and bits the entry code uses. */
#define SPR_SRR0 26
#define SPR_SRR1 27
#define SPR_CSRR0 58
#define SPR_CSRR1 59
#define SPR_DEAR 61
#define SPR_SPRG3 275
#define SPR_TSR 336
#define SPR_MCSRR0 570
#define SPR_MCSRR1 571
#define SPR_MCSR 572
#define MSR_WE 0x00040000
#define MSR_PR 0x00004000
#define TSR_DIS 0x08000000
#define RETURN_RFI 0
#define RETURN_RFCI 1
#define RETURN_RFMCI 2

#define MSR_KERNEL 0x29000
#define MSR_KERNEL_NO_EXTERNAL 0x21000

/* Entry options. */
#define ENTRY_CLEAR_DECREMENTER 1
#define ENTRY_RECORD_DEAR 2
#define ENTRY_NO_VECTOR 4
#define ENTRY_RECORD_MCSR 8

#ifdef __ASSEMBLER__
/* The board's operations as the entry and return code calls them: the table's slot with its
 * arguments on the stack, the result in eax. */
        .macro BOARD_OP slot
        movl BoardOperations, %eax
        call *\slot(%eax)
        .endm

        .macro READ_SPR spr
        pushl $\spr
        BOARD_OP OPS_ReadSPR
        addl $4, %esp
        .endm

        .macro WRITE_SPR spr, value
        pushl \value
        pushl $\spr
        BOARD_OP OPS_WriteSPR
        addl $8, %esp
        .endm
#endif

#endif
