/* The interrupt vector routine of the scenario's kernel tasks: the kernel enters it with the
 * stack pointer at the five-word interrupt frame.  It keeps every register, lets the C handler
 * read and change the frame, and ends with the finish trap word. */
        .text
        .globl ScenarioInterruptVector
ScenarioInterruptVector:
        pushl %eax                       /* frame address, before anything is pushed */
        movl %esp, %eax
        addl $4, %eax
        xchgl %eax, (%esp)
        pushal
        pushfl
        movl 36(%esp), %eax              /* the frame */
        pushl %eax
        call ScenarioInterruptHandler
        addl $4, %esp
        popfl
        popal
        leal 4(%esp), %esp               /* back at the frame; the flags stay */
        ud2
        .long 0x0000ffff

        .section .note.GNU-stack,"",@progbits
