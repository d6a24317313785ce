/* The AddressSpace program of the user request/reply benchmark, as the kernel copies it into
 * each space's code page. */
        .section .rodata
        .p2align 4
        .globl UserProgramImage, UserProgramImageEnd
UserProgramImage:
        .incbin USER_PROGRAM_BIN
UserProgramImageEnd:

        .section .note.GNU-stack,"",@progbits
