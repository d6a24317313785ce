/* The AddressSpace program of the debug-support scenario, linked at 0x10000.  eax at entry
 * picks a case; the driver finds the addresses it checks in the table after the first jump.
 * Every function keeps the ebp chain, as the frame walk expects. */
        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        jmp dispatch
        .p2align 3
/* The addresses the driver checks, in this order (kCodeVa + 8). */
table:  .long frames_call, outer_call, middle_call, inner_stop, step_stop, step_next
        .long step_after, outer, middle, inner

dispatch:
        jmp *cases(,%eax,4)
cases:  .long case_frames, case_step

/* 0: three frames deep, then a breakpoint in the innermost. */
case_frames:
        xorl %ebp, %ebp                 /* the chain ends here */
frames_call:
        call outer
        jmp .
outer:  pushl %ebp
        movl %esp, %ebp
outer_call:
        call middle
        popl %ebp
        ret
middle: pushl %ebp
        movl %esp, %ebp
middle_call:
        call inner
        popl %ebp
        ret
inner:  pushl %ebp
        movl %esp, %ebp
inner_stop:
        int3
        popl %ebp
        ret

/* 1: a breakpoint, then instructions of known lengths to step through, then another. */
case_step:
step_stop:
        int3
        movl $0x11111111, %eax          /* five bytes */
step_next:
        movl $0x22222222, %eax
        movl $0x33333333, %eax
step_after:
        int3
        jmp .

        .section .note.GNU-stack,"",@progbits
