/* Traps as fast as it can: every trap is one user -> board -> user round trip. */
        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
1:      movl $1, %eax
        ud2
        .byte 0x73, 0x63
        jmp 1b
