/* The system-call trap that user code plants, in one place for assembly and C: every user
 * program and library stub uses these, so the instruction can change without touching them.
 * Assembly: USER_SYSCALL on a line of its own.  C: asm volatile(USER_SYSCALL_ASM ...). */
#ifndef MACHINE_ABI_USER_TRAP_H
#define MACHINE_ABI_USER_TRAP_H

#define USER_SYSCALL_ASM "ud2\n\t.byte 0x73, 0x63"

#ifdef __ASSEMBLER__
#define USER_SYSCALL ud2; .byte 0x73, 0x63
#endif

#endif
