/* The library program, as the kernel copies it into the space's pages. */
        .section .rodata
        .p2align 4
        .globl UserProgramImage, UserProgramImageEnd
UserProgramImage:
        .incbin USER_PROGRAM_BIN
UserProgramImageEnd:

        .section .note.GNU-stack,"",@progbits
