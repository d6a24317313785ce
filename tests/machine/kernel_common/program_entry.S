/* The first instruction of the scenarios' AddressSpace programs: the initial task enters here
 * on its stack.  The two words after the jump tell the kernel side where the image's data
 * starts and where the image ends. */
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
