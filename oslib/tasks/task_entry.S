/* The library's processor-level routines: the interrupt vector of every library task, the
 * exit shim an entry routine returns into, the non-local jump, and the atomic word operations.
 * cdecl throughout; ebx, esi, edi and ebp are preserved by every C routine they call. */

        .text

/* Entered by the kernel on the task's stack to deliver an interrupt activity.  At the stack
 * pointer: the activity's user word, three further words, and (in word 4) the interrupted
 * program counter; the kernel's 32-byte frame.  The registers a call may clobber are kept
 * below it, the routine named by the user word's record is called with the user word and the
 * addresses of the three words, its result replaces the user word, and the finish trap word
 * ends the interrupt: the kernel resumes the interrupted code from the frame. */
        .globl TaskInterruptVector
        .type TaskInterruptVector, @function
TaskInterruptVector:
        pushfl
        pushl %eax
        pushl %ecx
        pushl %edx
        movl %esp, %edx
        addl $16, %edx          /* the kernel's frame */
        pushl %ebx
        movl %edx, %ebx
        andl $-16, %esp
        subl $12, %esp
        leal 12(%ebx), %eax
        pushl %eax
        leal 8(%ebx), %eax
        pushl %eax
        leal 4(%ebx), %eax
        pushl %eax
        pushl (%ebx)
        movl (%ebx), %eax
        call *4(%eax)
        movl %eax, (%ebx)
        leal -20(%ebx), %esp
        popl %ebx
        popl %edx
        popl %ecx
        popl %eax
        popfl
        ud2
        .long 0x0000ffff
1:      jmp 1b
        .size TaskInterruptVector, .-TaskInterruptVector

/* Where an entry routine returns to when SetTaskExitReturnAddress was made: its result (eax)
 * is the exit status. */
        .globl ExitCurrentTask
        .type ExitCurrentTask, @function
ExitCurrentTask:
        andl $-16, %esp
        subl $12, %esp
        pushl %eax
        call _Z15ExitCurrentTaski
1:      jmp 1b
        .size ExitCurrentTask, .-ExitCurrentTask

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
