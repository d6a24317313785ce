/* The AddressSpace program of the call-gate scenario, linked at 0x10000.  eax at entry picks a
 * case, and each case makes the same system call through the gate (USER_SYSCALL) and through
 * the trap older images use (USER_SYSCALL_TRAP), storing what each left in the registers, so
 * that the driver can hold the two side by side.  The driver finds the addresses it checks in
 * the table after the first jump; results go to the bottom of the stack page (0x20000). */
#include "machine/abi/user_trap.h"
#define TRAP_WORD(w) ud2; .long w
#define RESULTS 0x00020000
#define BLOCK 0x00020400
#define NOWHERE 0x00050000      /* mapped by nothing */
#define ALIGN_CHECK 0x40000

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        jmp dispatch
        .p2align 3
/* The addresses the driver checks, in this order (kCodeVa + 8). */
table:  .long gate_step_at, gate_after, trap_step_at, trap_after, done, loop_done

dispatch:
        movl %esp, RESULTS + 0x1f0
        jmp *cases(,%eax,4)
cases:  .long case_calls, case_bad_stack, case_bad_pointer, case_step, case_loop, case_high_jump

/* GetFreePageCount (0x78) on object 1, mode 2, into BLOCK; the flags and every register set to
 * known values before the call. */
fill_block:
        pushl %edi
        pushl %ecx
        pushl %eax
        movl $BLOCK, %edi
        movl $40, %ecx
        xorl %eax, %eax
        rep stosl
        movl $0x78, BLOCK + 4
        movl $1, BLOCK + 16 + 4
        movl $3, BLOCK + 32
        movl $1, BLOCK + 32 + 4
        movl $0x40, BLOCK + 48
        movl $0x80, BLOCK + 64
        popl %eax
        popl %ecx
        popl %edi
        ret

#define SET_REGISTERS \
        call fill_block; \
        movl $0x22220014, %ebx; \
        movl $0x33330015, %esi; \
        movl $0x44440016, %edi; \
        movl $0x55550031, %ebp; \
        movl $1, %eax; \
        movl $BLOCK, %edx; \
        movl $2, %ecx

/* What a call left: eax, edx, ecx, ebx, esi, edi, ebp, the flags, esp and the block's answer,
 * at RESULTS + base; then the stack pointer the case began with. */
#define STORE_REGISTERS(base) \
        movl %eax, RESULTS + base + 0x00; \
        movl %edx, RESULTS + base + 0x04; \
        movl %ecx, RESULTS + base + 0x08; \
        movl %ebx, RESULTS + base + 0x0c; \
        movl %esi, RESULTS + base + 0x10; \
        movl %edi, RESULTS + base + 0x14; \
        movl %ebp, RESULTS + base + 0x18; \
        movl %esp, RESULTS + base + 0x20; \
        movl RESULTS + 0x1f0, %esp; \
        pushfl; \
        popl RESULTS + base + 0x1c; \
        movl BLOCK + 48 + 4, %eax; \
        movl %eax, RESULTS + base + 0x24

/* 0: the call through the gate at 0x000, through the trap at 0x040; both with the zero and
 * carry flags set beforehand. */
case_calls:
        SET_REGISTERS
        stc
        USER_SYSCALL
        STORE_REGISTERS(0x000)
        SET_REGISTERS
        stc
        USER_SYSCALL_TRAP
        STORE_REGISTERS(0x040)
        jmp done

/* 1: the same with a stack pointer that points at nothing (gate at 0x080, trap at 0x0c0), and
 * the gate once more from a misaligned stack with the alignment check on (0x100). */
case_bad_stack:
        SET_REGISTERS
        movl $NOWHERE, %esp
        USER_SYSCALL
        STORE_REGISTERS(0x080)
        SET_REGISTERS
        movl $NOWHERE, %esp
        USER_SYSCALL_TRAP
        STORE_REGISTERS(0x0c0)
        SET_REGISTERS
        pushfl
        orl $ALIGN_CHECK, (%esp)
        popfl
        subl $2, %esp
        USER_SYSCALL
        addl $2, %esp
        pushfl
        andl $~ALIGN_CHECK, (%esp)
        popfl
        STORE_REGISTERS(0x100)
        jmp done

/* 2: the call with a block address that points at nothing (gate at 0x140, trap at 0x180). */
case_bad_pointer:
        SET_REGISTERS
        movl $NOWHERE + 0x100, %edx
        USER_SYSCALL
        STORE_REGISTERS(0x140)
        SET_REGISTERS
        movl $NOWHERE + 0x100, %edx
        USER_SYSCALL_TRAP
        STORE_REGISTERS(0x180)
        jmp done

/* 3: a breakpoint just before each call: the driver steps from there. */
case_step:
        SET_REGISTERS
        int3
gate_step_at:
        USER_SYSCALL
gate_after:
        movl %eax, RESULTS + 0x1c0
        movl BLOCK + 48 + 4, %eax
        movl %eax, RESULTS + 0x1c4
        SET_REGISTERS
        int3
trap_step_at:
        USER_SYSCALL_TRAP
trap_after:
        movl %eax, RESULTS + 0x1c8
        movl BLOCK + 48 + 4, %eax
        movl %eax, RESULTS + 0x1cc
        jmp done

/* 4: many calls through the gate and then the trap, each checking that the registers it does
 * not answer in came back as they went (counts at 0x1d0 and 0x1d4, mismatches at 0x1d8). */
#define LOOP_CALLS 2000
#define CHECKED_CALL(how, counter) \
        movl $0x33330015, %esi; \
        movl $0x44440016, %edi; \
        movl $0x55550031, %ebp; \
        movl $0x22220014, %ebx; \
        movl $1, %eax; \
        movl $BLOCK, %edx; \
        movl $2, %ecx; \
        movl %esp, RESULTS + 0x1e0; \
        how; \
        cmpl $0x33330015, %esi; jne 8f; \
        cmpl $0x44440016, %edi; jne 8f; \
        cmpl $0x55550031, %ebp; jne 8f; \
        cmpl $0x22220014, %ebx; jne 8f; \
        cmpl RESULTS + 0x1e0, %esp; jne 8f; \
        testl %eax, %eax; jne 8f; \
        jmp 9f; \
8:      incl RESULTS + 0x1d8; \
9:      incl RESULTS + counter
case_loop:
        call fill_block
1:      CHECKED_CALL(USER_SYSCALL, 0x1d0)
        cmpl $LOOP_CALLS, RESULTS + 0x1d0
        jb 1b
2:      CHECKED_CALL(USER_SYSCALL_TRAP, 0x1d4)
        cmpl $LOOP_CALLS, RESULTS + 0x1d4
        jb 2b
loop_done:
        int3
        jmp .

/* 5: a jump above the space's range, where the executor's own code lives: the task's fault,
 * not the executor's. */
case_high_jump:
        movl $0xE0000000, %eax
        jmp *%eax

done:
        int3
        jmp .
