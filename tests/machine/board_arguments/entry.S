/* Reset entry and vectors of the firmware-argument and boot-stack images. */
#define OPS_RETURN_FROM_INTERRUPT 88   /* offset in the board's operation table */

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        movl 4(%esp), %eax
        movl %eax, board_ops
        movl %esp, boot_stack_entry    /* the board's boot stack, kept: the images run on it */
        andl $-16, %esp
        subl $12, %esp
        pushl %eax
        call image_main
1:      jmp 1b

/* The storage and program vectors save the interrupted registers as the board's return
 * record, let image_vector look at them, and return with rfi.  They run on a stack of their
 * own: the boot-stack image enters with its stack pointer in the guard below the boot stack. */
.macro VECTOR n
        .align 16
        .globl vector_\n
vector_\n:
        movl %esp, vector_saved_esp
        movl $vector_stack_top, %esp
        pushfl
        pushl vector_saved_esp
        pushl %ebp
        pushl %edi
        pushl %esi
        pushl %ebx
        pushl %edx
        pushl %ecx
        pushl %eax
        movl %esp, %ebx
        andl $-16, %esp
        subl $8, %esp
        pushl %ebx
        pushl $\n
        call image_vector
        addl $16, %esp
        subl $8, %esp
        pushl %ebx
        pushl $0
        movl board_ops, %eax
        call *OPS_RETURN_FROM_INTERRUPT(%eax)
.endm

        .text
        VECTOR 2
        VECTOR 6

/* deep_frame(bytes): a frame of that size on the current stack, its lowest word written. */
        .globl deep_frame
deep_frame:
        movl 4(%esp), %eax
        movl %esp, %ecx
        subl %eax, %esp
        movl $0x5a5a5a5a, (%esp)
        movl %ecx, %esp
        ret

        .data
        .globl boot_stack_entry
boot_stack_entry: .long 0
vector_saved_esp: .long 0
        .bss
        .align 16
vector_stack:
        .skip 16384
vector_stack_top:
