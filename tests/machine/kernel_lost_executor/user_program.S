/* The AddressSpace program of the lost-executor scenario, linked at 0x10000: it counts in the
 * first word of its stack page (0x20000) for ever, so that the kernel sees it has run and its
 * executor is busy with it when it is killed. */
        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
1:      incl 0x00020000
        jmp 1b
