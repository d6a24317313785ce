/* The system call of user code, in one place for assembly and C: every user program and library
 * stub uses these, so the instruction can change without touching them.
 * Assembly: USER_SYSCALL on a line of its own.  C: asm volatile(USER_SYSCALL_ASM ...).
 *
 * The call goes through the call gate: a read-only, executable page that every executor maps at
 * BOARD_GATE_PAGE, whose first word holds the gate's entry.  The entry saves the task's
 * registers for the board and hands the processor over by the control page's spin and futex,
 * without a host signal; the board's answer comes back in the registers as it would after the
 * trap.  The call pushes its return address while it enters, and the gate takes it off again:
 * the task sees its stack pointer unchanged and its program counter past the call
 * (BOARD_GATE_CALL_LENGTH bytes).  A call whose push fails (a stack pointer that points
 * nowhere) is still the system call, as the trap would be.
 *
 * The trap (USER_SYSCALL_TRAP) stays a working path, the one older images use: a software
 * interrupt through a gate the host keeps closed to user code (BOARD_TRAP_VECTOR in
 * board_abi.h), which the processor answers with a general-protection fault whose error code
 * names the vector.  It costs a host signal each way. */
#ifndef MACHINE_ABI_USER_TRAP_H
#define MACHINE_ABI_USER_TRAP_H

/* The gate page shares the board's 16 KB at BOARD_TIMEBASE_RESERVED with the time-base page. */
#define BOARD_GATE_PAGE 0xBFFF5000
#define BOARD_GATE_CALL_LENGTH 6 /* ff 15 and the entry word's address */

#define USER_SYSCALL_ASM "call *0xBFFF5000"
#define USER_SYSCALL_TRAP_ASM "int $0x81"

#ifdef __ASSEMBLER__
#define USER_SYSCALL call *0xBFFF5000
#define USER_SYSCALL_TRAP int $0x81
#endif

#endif
