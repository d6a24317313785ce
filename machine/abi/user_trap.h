/* The system-call trap that user code plants, in one place for assembly and C: every user
 * program and library stub uses these, so the instruction can change without touching them.
 * Assembly: USER_SYSCALL on a line of its own.  C: asm volatile(USER_SYSCALL_ASM ...).
 *
 * The trap is a software interrupt through a gate the host keeps closed to user code
 * (BOARD_TRAP_VECTOR in board_abi.h): the processor answers it with a general-protection fault
 * whose error code names the vector, which the host delivers straight to the executor.  Unlike
 * an invalid opcode it is not intercepted by a hypervisor below the host, so it is the cheapest
 * way out of user code on this machine. */
#ifndef MACHINE_ABI_USER_TRAP_H
#define MACHINE_ABI_USER_TRAP_H

#define USER_SYSCALL_ASM "int $0x81"

#ifdef __ASSEMBLER__
#define USER_SYSCALL int $0x81
#endif

#endif
