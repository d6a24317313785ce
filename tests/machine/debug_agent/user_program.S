/* The AddressSpace program of the agent's target scenario, linked at 0x10000: it calls one
 * function for ever, which counts in the data page at 0x30000.  The driver finds the
 * function's address and the counter's in the table after the first jump.  The function
 * reads the word after the counter first, so a watch on the page sees two accesses in a row. */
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
        movl 4(%esi), %eax      /* a read of the data page a write watch lets through */
        incl (%esi)
        ret
