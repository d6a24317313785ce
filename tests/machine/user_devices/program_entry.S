/* The AddressSpace program's entry, linked at 0x10000: eax picks the case, which runs as an
 * ordinary compiled function; the breakpoint after it tells the driver that the case ran to its
 * end (a fault stops the task before it). */
        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        andl $~15, %esp
        subl $12, %esp
        pushl %eax
        call DeviceCase
        int3
        jmp .

        .section .note.GNU-stack,"",@progbits
