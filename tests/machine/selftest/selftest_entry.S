/* Reset entry and interrupt vectors of the machine self-test image. */
#define OPS_RETURN_FROM_INTERRUPT 88   /* offset in the board's operation table */

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        movl 4(%esp), %eax
        movl $selftest_stack_top, %esp
        movl %eax, board_ops
        subl $12, %esp
        pushl %eax
        call selftest_main
1:      jmp 1b

/* Every vector saves the interrupted registers as the board's return record, lets
 * selftest_vector look at them, and returns with rfi (rfci for the critical classes). */
.macro VECTOR n, kind
        .align 16
        .globl vector_\n
vector_\n:
        pushfl
        pushl %esp
        addl $4, (%esp)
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
        call selftest_vector
        addl $16, %esp
        subl $8, %esp
        pushl %ebx
        pushl $\kind
        movl board_ops, %eax
        call *OPS_RETURN_FROM_INTERRUPT(%eax)
.endm

        .text
        VECTOR 0, 1
        VECTOR 1, 2
        VECTOR 2, 0
        VECTOR 3, 0
        VECTOR 4, 0
        VECTOR 6, 0
        VECTOR 10, 0
        VECTOR 11, 0
        VECTOR 12, 1

        .bss
        .align 16
selftest_stack:
        .skip 65536
selftest_stack_top:

        .section .rodata
        .globl user_program_image, user_program_image_end
        .align 16
user_program_image:
        .incbin USER_PROGRAM_BIN
user_program_image_end:
