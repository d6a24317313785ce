/* A kernel image with nothing but a table section, for the image builder's tests. */
        .section .text.entry,"ax",@progbits
        .globl ResetEntry
ResetEntry:
        movl $BootTableSection, %eax
        hlt
        .section .note.GNU-stack,"",@progbits
