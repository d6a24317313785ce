/* The atomic word operations the library's locks are built on.  cdecl. */

        .text

/* uint32_t CompareAndSwap(volatile uint32_t* word, uint32_t expected, uint32_t desired) */
        .globl CompareAndSwap
        .type CompareAndSwap, @function
CompareAndSwap:
        movl 4(%esp), %edx
        movl 8(%esp), %eax
        movl 12(%esp), %ecx
        lock cmpxchgl %ecx, (%edx)
        setne %al
        movzbl %al, %eax
        ret
        .size CompareAndSwap, .-CompareAndSwap

/* uint32_t AtomicModify(volatile uint32_t* word, uint32_t* old, uint32_t mask, uint32_t addend) */
        .globl AtomicModify
        .type AtomicModify, @function
AtomicModify:
        pushl %ebx
        pushl %esi
        movl 12(%esp), %esi
        movl (%esi), %eax
1:      movl 20(%esp), %ebx
        notl %ebx
        andl %eax, %ebx
        addl 24(%esp), %ebx
        lock cmpxchgl %ebx, (%esi)
        jnz 1b
        movl 16(%esp), %edx
        movl %eax, (%edx)
        xorl %eax, %eax
        popl %esi
        popl %ebx
        ret
        .size AtomicModify, .-AtomicModify

        .section .note.GNU-stack, "", @progbits
