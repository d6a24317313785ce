/* An AddressSpace program with recognisable text, data and zero-filled parts. */
        .section .text.entry,"ax",@progbits
        .globl ResetEntry
ResetEntry:
        .ascii "TEXT-OF-PROGRAM!"
        movl $data, %eax
        jmp ResetEntry
        .data
data:   .ascii "DATA-OF-PROGRAM!"
        .bss
        .space 256
        .section .note.GNU-stack,"",@progbits
