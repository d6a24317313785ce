        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        movl 4(%esp), %eax
        movl $bench_stack_top, %esp
        subl $12, %esp
        pushl %eax
        call bench_main
1:      jmp 1b

        .bss
        .align 16
        .skip 65536
bench_stack_top:

        .section .rodata
        .globl user_program_image, user_program_image_end
        .align 16
user_program_image:
        .incbin USER_PROGRAM_BIN
user_program_image_end:
