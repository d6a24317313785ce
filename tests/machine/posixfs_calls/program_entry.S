/* The program's first instruction: the initial task enters here on its stack.  The two words
 * after the jump tell the loader where the private part of the image starts and ends. */
        .section .text.entry, "ax", @progbits
        .globl ProgramEntry
ProgramEntry:
        jmp 1f
        .p2align 2
        .long __data_start
        .long __image_end
1:      andl $-16, %esp
        call ProgramMain
2:      jmp 2b
        .section .note.GNU-stack, "", @progbits
