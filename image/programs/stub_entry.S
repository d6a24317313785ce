/* The first instruction of a stub AddressSpace program: its initial task enters here on the
 * stack its boot table gave it. */
        .section .text.entry, "ax", @progbits
        .globl ResetEntry
ResetEntry:
        andl $-16, %esp
        call StubMain
1:      jmp 1b
        .section .note.GNU-stack, "", @progbits
