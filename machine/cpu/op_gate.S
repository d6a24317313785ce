/* The gates through which firmware enters the board's operations.
 *
 * Firmware calls an operation as a cdecl function on its own (small, RAM-resident) stack.  The
 * gate moves to the board stack, runs the operation, and then either returns to the caller or,
 * when an interrupt is to be taken, enters its vector with the registers a return would have
 * left (eax:edx the result) and the return address saved in SRR0 by the board.
 * Only the CPU thread calls operations, so one board stack serves every call.
 *
 * The gates also keep the CPU thread's system-call selector: "allow" while board code runs,
 * "block" while firmware does, so that the host refuses every system call firmware makes,
 * whichever instruction it uses (see Board::run).  Both stores leave the flags alone. */
#define SELECTOR_ALLOW 0
#define SELECTOR_BLOCK 1
        .text
        .section .bss
        .align 16
board_stack:
        .skip 262144
board_stack_top:
        .align 4
board_gate_vector:
        .skip 4
        .globl board_syscall_selector
board_syscall_selector:
        .skip 4

        .text
        .align 16
board_gate_ReadDevice8:
        movl $0, %eax
        jmp board_op_common
        .align 16
board_gate_ReadDevice16:
        movl $1, %eax
        jmp board_op_common
        .align 16
board_gate_ReadDevice32:
        movl $2, %eax
        jmp board_op_common
        .align 16
board_gate_WriteDevice8:
        movl $3, %eax
        jmp board_op_common
        .align 16
board_gate_WriteDevice16:
        movl $4, %eax
        jmp board_op_common
        .align 16
board_gate_WriteDevice32:
        movl $5, %eax
        jmp board_op_common
        .align 16
board_gate_ReadDCR:
        movl $6, %eax
        jmp board_op_common
        .align 16
board_gate_WriteDCR:
        movl $7, %eax
        jmp board_op_common
        .align 16
board_gate_ReadSPR:
        movl $8, %eax
        jmp board_op_common
        .align 16
board_gate_WriteSPR:
        movl $9, %eax
        jmp board_op_common
        .align 16
board_gate_ReadMSR:
        movl $10, %eax
        jmp board_op_common
        .align 16
board_gate_WriteMSR:
        movl $11, %eax
        jmp board_op_common
        .align 16
board_gate_ReadTimeBase:
        movl $12, %eax
        jmp board_op_common
        .align 16
board_gate_WriteTLB:
        movl $13, %eax
        jmp board_op_common
        .align 16
board_gate_ReadTLB:
        movl $14, %eax
        jmp board_op_common
        .align 16
board_gate_SearchTLB:
        movl $15, %eax
        jmp board_op_common
        .align 16
board_gate_CacheOp:
        /* Cache operations have no effect on this board; with nothing for the processor to look
         * at (no interrupt can be due) the return is all that is left, without the board stack.
         * Start-up's clear makes four of them for every 128 bytes. */
        movl board_attention_word, %ecx
        cmpl $0, (%ecx)
        jne 1f
        xorl %eax, %eax
        xorl %edx, %edx
        ret
1:      movl $16, %eax
        jmp board_op_common
        .align 16
board_gate_WaitForInterrupt:
        movl $17, %eax
        jmp board_op_common
        .align 16
board_gate_CreateExecutor:
        movl $19, %eax
        jmp board_op_common
        .align 16
board_gate_DestroyExecutor:
        movl $20, %eax
        jmp board_op_common
        .align 16
board_gate_RunUserTask:
        movl $21, %eax
        jmp board_op_common
        .align 16
board_gate_WakeExecutor:
        movl $22, %eax
        jmp board_op_common

        .align 16
board_op_common:
        movb $SELECTOR_ALLOW, board_syscall_selector
        movl %esp, %ecx
        movl $board_stack_top, %esp
        pushl %ecx                  /* the firmware's stack pointer */
        subl $4, %esp
        pushl %ecx                  /* operation(index, firmware stack) */
        pushl %eax
        call board_op_dispatch
        addl $8, %esp
        movl 4(%esp), %ecx
        pushl %edx                  /* keep the result */
        pushl %eax
        subl $12, %esp
        pushl (%ecx)                /* the return address */
        call board_op_vector
        addl $16, %esp
        movl %eax, board_gate_vector
        popl %eax
        popl %edx
        addl $4, %esp
        popl %esp                   /* back on the firmware stack, at the return address */
        movb $SELECTOR_BLOCK, board_syscall_selector
        cmpl $0, board_gate_vector
        jne 1f
        ret
1:      movl board_gate_vector, %ecx
        addl $4, %esp               /* the return address lives on in SRR0 */
        jmp *%ecx

/* rfi/rfci/rfmci: continue at the saved address with every register the record gives. */
        .align 16
        .globl board_op_rfi_gate
board_op_rfi_gate:
        movb $SELECTOR_ALLOW, board_syscall_selector
        movl %esp, %ecx
        movl $board_stack_top, %esp
        pushl %ecx                  /* the firmware's stack pointer, kept */
        subl $8, %esp
        pushl %ecx
        call board_op_rfi
        movl %eax, board_gate_vector
        cmpb $0, board_rfi_refused
        jne 2f
        call board_rfi_regs
        movb $SELECTOR_BLOCK, board_syscall_selector
        movl %eax, %ecx
        movl 28(%ecx), %esp
        pushl board_gate_vector
        pushl 32(%ecx)
        movl 0(%ecx), %eax
        movl 8(%ecx), %edx
        movl 12(%ecx), %ebx
        movl 16(%ecx), %esi
        movl 20(%ecx), %edi
        movl 24(%ecx), %ebp
        movl 4(%ecx), %ecx
        popfl
        ret
/* Refused (a bad kind or record): the exception's vector, entered as at an operation's return,
 * with the caller's registers (callee-saved ones untouched by the calls above). */
2:      movb $0, board_rfi_refused
        movl 12(%esp), %esp         /* back on the firmware stack, at the return address */
        movb $SELECTOR_BLOCK, board_syscall_selector
        addl $4, %esp               /* the return address lives on in SRR0 */
        jmp *board_gate_vector

/* board_enter_firmware(entry, stack top, ops): the boot ROM's jump to the reset entry. */
        .align 16
        .globl board_enter_firmware
board_enter_firmware:
        movl 4(%esp), %eax
        movl 8(%esp), %ecx
        movl 12(%esp), %edx
        movl %ecx, %esp
        pushl %edx
        pushl $board_reset_entry_returned
        xorl %ebx, %ebx
        xorl %esi, %esi
        xorl %edi, %edi
        xorl %ebp, %ebp
        xorl %ecx, %ecx
        movb $SELECTOR_BLOCK, board_syscall_selector
        jmp *%eax

/* The return of the board's signal handlers on the CPU thread: the one place from which a
 * system call is always let through, whatever the selector says (a handler puts back the
 * selector of the code it interrupted before it returns). */
        .align 16
        .globl board_signal_return, board_signal_return_end
board_signal_return:
        movl $173, %eax             /* rt_sigreturn */
        int $0x80
        hlt
board_signal_return_end:

        .section .rodata
        .align 4
        .globl board_op_gates
board_op_gates:
        .long board_gate_ReadDevice8
        .long board_gate_ReadDevice16
        .long board_gate_ReadDevice32
        .long board_gate_WriteDevice8
        .long board_gate_WriteDevice16
        .long board_gate_WriteDevice32
        .long board_gate_ReadDCR
        .long board_gate_WriteDCR
        .long board_gate_ReadSPR
        .long board_gate_WriteSPR
        .long board_gate_ReadMSR
        .long board_gate_WriteMSR
        .long board_gate_ReadTimeBase
        .long board_gate_WriteTLB
        .long board_gate_ReadTLB
        .long board_gate_SearchTLB
        .long board_gate_CacheOp
        .long board_gate_WaitForInterrupt
        .long board_op_rfi_gate
        .long board_gate_CreateExecutor
        .long board_gate_DestroyExecutor
        .long board_gate_RunUserTask
        .long board_gate_WakeExecutor

        .section .note.GNU-stack,"",@progbits
