/* RegisterProbe(ops, upper, &lower): loads a pattern into every register a C function keeps,
 * makes one board operation (a point where an interrupt, and with it a task switch, may come
 * in) that reads the time base into eax:edx, and answers 0 when the pattern came back and the
 * upper half is the one expected; the lower half goes to *lower. */
        .text
        .globl RegisterProbe
RegisterProbe:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 20(%esp), %eax             /* the operation table */
        movl 64(%eax), %ecx             /* ReadTimeBase: its result comes back in eax:edx */
        movl $0x13579bdf, %ebx
        movl $0x2468ace0, %esi
        movl $0x0f1e2d3c, %edi
        movl $0x4b5a6978, %ebp
        call *%ecx
        movl 28(%esp), %ecx
        movl %eax, (%ecx)
        movl %edx, %ecx
        xorl %eax, %eax
        cmpl $0x13579bdf, %ebx
        jne 1f
        cmpl $0x2468ace0, %esi
        jne 1f
        cmpl $0x0f1e2d3c, %edi
        jne 1f
        cmpl $0x4b5a6978, %ebp
        jne 1f
        cmpl 24(%esp), %ecx
        jne 1f
        jmp 2f
1:      movl $1, %eax
2:      popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

        .section .note.GNU-stack,"",@progbits
