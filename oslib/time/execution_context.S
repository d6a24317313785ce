/* The library's non-local jump: SaveExecutionContext keeps the registers a function must
 * preserve (and, through the C half, the current activity's priority) in a JumpBuffer, and
 * RestoreExecutionContext returns from the matching Save.  cdecl. */

        .text

/* int32_t SaveExecutionContext(JumpBuffer*) */
        .globl SaveExecutionContext
        .type SaveExecutionContext, @function
SaveExecutionContext:
        movl 4(%esp), %eax
        movl (%esp), %ecx
        movl %ecx, 0(%eax)      /* Lr */
        leal 4(%esp), %ecx
        movl %ecx, 4(%eax)      /* Sp after the return */
        movl $0, 8(%eax)        /* r2 */
        movl %ebx, 16(%eax)     /* r14 */
        movl %esi, 20(%eax)     /* r15 */
        movl %edi, 24(%eax)     /* r16 */
        movl %ebp, 84(%eax)     /* r31 */
        pushl %eax
        call SaveActivityPriority
        addl $4, %esp
        xorl %eax, %eax
        ret
        .size SaveExecutionContext, .-SaveExecutionContext

/* void RestoreExecutionContext(JumpBuffer*, int32_t value): returns from the matching Save
 * with the value, 1 for 0. */
        .globl RestoreExecutionContext
        .type RestoreExecutionContext, @function
RestoreExecutionContext:
        movl 4(%esp), %eax
        pushl %eax
        call RestoreActivityPriority
        addl $4, %esp
        movl 4(%esp), %edx
        movl 8(%esp), %eax
        testl %eax, %eax
        jnz 1f
        movl $1, %eax
1:      movl 16(%edx), %ebx
        movl 20(%edx), %esi
        movl 24(%edx), %edi
        movl 84(%edx), %ebp
        movl 4(%edx), %esp
        jmp *0(%edx)
        .size RestoreExecutionContext, .-RestoreExecutionContext

        .section .note.GNU-stack, "", @progbits
