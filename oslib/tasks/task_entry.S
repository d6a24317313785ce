/* The library's task entry points: the interrupt vector of every library task and the exit
 * shim an entry routine returns into.  cdecl throughout; ebx, esi, edi and ebp are preserved
 * by every C routine they call. */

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

        .section .note.GNU-stack, "", @progbits
