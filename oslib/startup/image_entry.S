/* The first instruction of an AddressSpace image that uses the start-up, and the two ways out
 * of main: the run-control trap word into it and the main-return trap word back. */
#define TRAP_WORD(w) ud2; .long w

        .section .text.entry, "ax", @progbits
        .globl ResetEntry
        .globl ProgramEntry
ResetEntry:
ProgramEntry:
        jmp 1f
        .p2align 2
/* The start-up block: text link address, 0, data link address, the main-return trap word. */
        .globl ImageStartupBlock
ImageStartupBlock:
        .long __image_start
        .long 0
        .long __data_start
        .long 0x0000fffd
/* The load offset (run address minus link address): i386 code addresses its globals
 * absolutely, so an image runs where it was linked and the offset is only checked. */
1:      call 2f
2:      popl %eax
        subl $2b, %eax
        jnz 3f
        xorl %ebp, %ebp                 /* the frame chain ends here */
        movl %esp, InitialStackPointerWord
        andl $-16, %esp
        subl $4, %esp
        pushl $0                        /* argv */
        pushl $0                        /* argc 0: the start-up finds the arguments */
        pushl $ImageStartupBlock
        call StartupEntry
3:      TRAP_WORD(0x0000ffff)           /* loaded away from its link address: never runs */
        jmp 3b

/* int32_t EnterMainThroughTrap(argc, argv, envp, form): main's frame is built as a call's, with
 * the main-return trap as its return address, and the run-control trap word continues the task
 * at main.  The caller takes this way only for a task the kernel lets take the trap word (a
 * refused trap word stops the task); the words after the trap are never reached. */
        .text
        .globl EnterMainThroughTrap
EnterMainThroughTrap:
        pushl %ebp
        movl %esp, %ebp
        andl $-16, %esp
        subl $4, %esp
        pushl 16(%ebp)                  /* envp */
        pushl 12(%ebp)                  /* argv */
        pushl 8(%ebp)                   /* argc */
        pushl $MainReturn
        movl 20(%ebp), %eax             /* the form */
        TRAP_WORD(0x00000003)
        .long main
        movl $-1, %eax
        leave
        ret

/* main returns here with its result in eax: kept, then the trap word sends the task to the
 * exit routine its data block names (MainReturnRoutine).  A program that wants to know how its
 * main was entered compares its return address with MainReturn. */
        .globl MainReturn
MainReturn:
        movl %eax, MainResultWord
        TRAP_WORD(0x0000fffd)
        /* Not reached: the kernel refuses the trap only without an exit routine, which the
         * start-up sets before it enters main. */
        call MainReturnRoutine
4:      jmp 4b

        .section .note.GNU-stack, "", @progbits
