/* The AddressSpace program of the agent's target scenario, linked at 0x10000: it calls one
 * function for ever, which counts in the data page at 0x30000.  The driver finds the
 * function's address and the counter's in the table after the first jump. */
#define COUNTER 0x00030000

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        jmp start
        .p2align 3
table:  .long counted, COUNTER

start:
        movl $COUNTER, %esi
1:      call counted
        jmp 1b

counted:
        incl (%esi)
        ret
