/* The AddressSpace program of the run-control scenario, linked at 0x10000.  eax at entry picks
 * a case; ebx names the task's data block (its exit-routine word at 0x104, the counts the
 * driver reads at 0x130-0x13c).  The driver finds the addresses it checks in the table after
 * the first jump. */
#define TRAP_WORD(w) ud2; .long w
#define EXIT_ROUTINE 0x104
#define MAIN_ARGUMENT 0x130
#define MAIN_RAN 0x134
#define EXIT_RAN 0x138
#define WENT_PAST 0x13c

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        jmp dispatch
        .p2align 3
/* The addresses the driver checks, in this order (kCodeVa + 8). */
table:  .long run_control_at, main, exit_breakpoint, waiter_breakpoint

dispatch:
        jmp *cases(,%eax,4)
cases:  .long case_single, case_space, case_bad_form, case_waiter

/* 0, 1, 2: the start-up's way into main: the exit routine in the data block, main's argument
 * and return address (the return-from-main trap word) on the stack, and the run-control trap
 * word of the form in eax (0 the task alone, 1 its AddressSpace, 2 no form) with main as its
 * continuation. */
case_single:
        xorl %ecx, %ecx
        jmp start
case_space:
        movl $1, %ecx
        jmp start
case_bad_form:
        movl $2, %ecx
start:
        movl $exit_routine, EXIT_ROUTINE(%ebx)
        pushl $0x0a
        pushl $main_return
        movl %ecx, %eax
run_control_at:
        TRAP_WORD(0x00000003)
        .long main
        movl $0xbad, WENT_PAST(%ebx)
        jmp .

main:
        movl 4(%esp), %eax
        movl %eax, MAIN_ARGUMENT(%ebx)
        incl MAIN_RAN(%ebx)
        ret

main_return:
        TRAP_WORD(0x0000fffd)
        movl $0xbad, WENT_PAST(%ebx)
        jmp .

exit_routine:
        incl EXIT_RAN(%ebx)
exit_breakpoint:
        int3
        jmp .

/* 3: a task that waits under run control: it counts its run and stops. */
case_waiter:
        incl MAIN_RAN(%ebx)
waiter_breakpoint:
        int3
        jmp .

        .section .note.GNU-stack,"",@progbits
