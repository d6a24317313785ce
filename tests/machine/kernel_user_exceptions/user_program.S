/* The AddressSpace program of the scenario, linked at 0x10000.  eax at entry picks a case; the
 * driver finds the addresses it checks in the table after the first jump.  Results go to the
 * bottom of the stack page (0x20000). */
#include "machine/abi/user_trap.h"
#define TRAP USER_SYSCALL
#define TRAP_WORD(w) ud2; .long w
#define RESULTS 0x00020000
#define BLOCK 0x00020100
#define TASK_DATA 0x00020200
#define OTHER_TASK (RESULTS + 0x80)
#define NO_RIGHTS 0x00030000
#define READ_ONLY 0x00034000
#define NO_EXECUTE 0x00038000
#define ALIGN_CHECK 0x40000

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        jmp dispatch
        .p2align 3
/* The addresses the driver checks, in this order (kCodeVa + 8). */
table:  .long illegal, divide, align_load, align_store, storage_read, storage_write
        .long int3_at, step_next, breakpoint_word, after_call, exit_routine, main_return
        .long main_return_bare, caller_done, align_done, privileged

dispatch:
        jmp *cases(,%eax,4)
cases:  .long case_illegal, case_divide, case_align_load, case_align_store, case_read
        .long case_write, case_execute, case_registers, case_main_return
        .long case_main_return_bare, case_register_caller, case_privileged

/* 0: an illegal instruction that is no trap word. */
case_illegal:
illegal: TRAP_WORD(0x00000077)
        jmp .

/* 11: a privileged instruction, which faults in the processor as the system-call trap does. */
case_privileged:
privileged: hlt
        jmp .

/* 1: a divide error. */
case_divide:
        xorl %ecx, %ecx
        movl $1, %eax
        xorl %edx, %edx
divide: divl %ecx
        jmp .

/* 2 and 3: with the alignment check on, an aligned access runs, a misaligned one faults: a load
 * through a base register, a store through base, index and displacement. */
case_align_load:
        pushfl
        orl $ALIGN_CHECK, (%esp)
        popfl
        movl $0xa11, RESULTS + 0x60
        movl $RESULTS + 1, %esi
align_load:
        movl (%esi), %eax
        movl $0xbad, RESULTS + 0x64
        jmp .
case_align_store:
        pushfl
        orl $ALIGN_CHECK, (%esp)
        popfl
        movl $RESULTS, %esi
        movl $2, %ecx
align_store:
        movl %eax, 0x43(%esi,%ecx,4)
align_done:
        movl $0xbad, RESULTS + 0x64
        jmp .

/* 4, 5, 6: a page without the right: read, write, execute. */
case_read:
storage_read:
        movl NO_RIGHTS + 4, %eax
        jmp .
case_write:
        movl READ_ONLY + 8, %eax        /* reading the page is allowed */
        movl %eax, RESULTS + 0x68
storage_write:
        movl $1, READ_ONLY + 8
        jmp .
case_execute:
        movl $NO_EXECUTE, %eax
        jmp *%eax

/* 7: known values in the registers, a breakpoint, one instruction to step, the breakpoint
 * trap word, a kernel call, and a breakpoint after it. */
case_registers:
        movl $0x11110003, %eax
        movl $0x22220014, %ebx
        movl $0x33330015, %esi
        movl $0x44440016, %edi
        movl $0x55550031, %ebp
int3_at:
        int3
        movl %eax, RESULTS + 0x40       /* the instruction stepped (5 bytes) */
step_next:
        movl %ebx, RESULTS + 0x44
        movl %esi, RESULTS + 0x48
        movl %edi, RESULTS + 0x4c
        movl %ebp, RESULTS + 0x50
breakpoint_word:
        TRAP_WORD(0x00000001)
        /* GetFreePageCount (0x78) on object 1 with mode 2 (executes on a non-Connection), the
         * flags set before the trap. */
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
        movl $0x44440016, %edi
        movl $1, %eax
        movl $BLOCK, %edx
        movl $2, %ecx
        movl $0xffffffff, %ebx
        addl $1, %ebx                   /* carry, zero, parity and adjust set */
        movl $0x22220014, %ebx
        TRAP
        movl %eax, RESULTS + 0x00
        movl %edx, RESULTS + 0x04
        movl %ecx, RESULTS + 0x08
        movl %ebx, RESULTS + 0x0c
        movl %esi, RESULTS + 0x10
        movl %edi, RESULTS + 0x14
        movl %ebp, RESULTS + 0x18
        pushfl
        popl RESULTS + 0x1c
        movl BLOCK + 48 + 4, %eax
        movl %eax, RESULTS + 0x20
after_call:
        int3
        jmp .

/* 8: return from the main routine with an exit routine in the task's data block. */
case_main_return:
        movl $TASK_DATA, %ebx
        movl $exit_routine, TASK_DATA + 0x104
main_return:
        TRAP_WORD(0x0000fffd)
        movl $0xbad, RESULTS + 0x70
        jmp .
exit_routine:
        movl $0xe817, RESULTS + 0x70
        int3
        jmp .

/* 9: the same without an exit routine. */
case_main_return_bare:
        movl $TASK_DATA + 0x800, %ebx
main_return_bare:
        TRAP_WORD(0x0000fffd)
        movl $0xbad, RESULTS + 0x74
        jmp .

/* 10: register calls from this space on another task (its handle at OTHER_TASK): a saved
 * register, a live one, the MSR, and a block of two. */
#define CALL_RESULT(n) movl %eax, RESULTS + 0x90 + 4 * n; movl BLOCK + 0x70 + 4, %eax; movl %eax, RESULTS + 0xc0 + 4 * n
case_register_caller:
        /* ReadTaskRegister (0x33): {0,0x33} W{0,1} O{3,t} v{number} >v{0} v{live 0} E{0x80}. */
        movl $3, %eax
        call read_register
        CALL_RESULT(0)
        movl BLOCK + 64 + 4, %eax
        movl %eax, RESULTS + 0xb0
        movl $110, %eax                 /* SPRG3: a live register */
        call read_register
        CALL_RESULT(1)
        /* WriteTaskRegister (0x34): {0,0x34} O{3,t} v{number} v{value} v{live 0} E{0x80}. */
        movl $167, %eax                 /* the MSR */
        call write_register
        CALL_RESULT(2)
        movl $104, %eax                 /* the decrementer: live */
        call write_register
        CALL_RESULT(3)
        movl $4, %eax                   /* r4: a word of the saved context */
        call write_register
        CALL_RESULT(4)
        /* ReadTaskRegisters (0x8b): {0,0x8b} O{3,t} v{96} >d{1,addr,8} E{0x80}: PC and CR. */
        call clear_block
        movl $0x8b, BLOCK + 4
        movl $3, BLOCK + 16
        movl OTHER_TASK, %eax
        movl %eax, BLOCK + 16 + 4
        movl $0x40, BLOCK + 32
        movl $96, BLOCK + 32 + 4
        movl $1, BLOCK + 48
        movl $RESULTS + 0xe0, BLOCK + 48 + 4
        movl $8, BLOCK + 48 + 8
        movl $0x80, BLOCK + 64
        movl $0xeeee, BLOCK + 64 + 4
        call trap_block
        movl %eax, RESULTS + 0xa4
        movl BLOCK + 64 + 4, %eax
        movl %eax, RESULTS + 0xd4
caller_done:
        int3
        jmp .

clear_block:
        pushl %edi
        pushl %ecx
        pushl %eax
        movl $BLOCK, %edi
        movl $40, %ecx
        xorl %eax, %eax
        rep stosl
        popl %eax
        popl %ecx
        popl %edi
        ret

trap_block:
        movl OTHER_TASK, %eax
        movl $BLOCK, %edx
        xorl %ecx, %ecx
        TRAP
        ret

read_register:
        call clear_block
        movl $0x33, BLOCK + 4
        movl $1, BLOCK + 16 + 4
        movl $3, BLOCK + 32
        movl OTHER_TASK, %ecx
        movl %ecx, BLOCK + 32 + 4
        movl %eax, BLOCK + 48 + 4
        movl $0xdddd, BLOCK + 64 + 4
        movl $0x40, BLOCK + 80
        movl $0x80, BLOCK + 96
        movl $0xeeee, BLOCK + 96 + 4
        call trap_block
        movl BLOCK + 96 + 4, %ecx
        movl %ecx, BLOCK + 0x70 + 4
        ret

write_register:
        call clear_block
        movl $0x34, BLOCK + 4
        movl $3, BLOCK + 16
        movl OTHER_TASK, %ecx
        movl %ecx, BLOCK + 16 + 4
        movl %eax, BLOCK + 32 + 4
        movl $0x77770004, BLOCK + 48 + 4
        movl $0x40, BLOCK + 64
        movl $0x80, BLOCK + 80
        movl $0xeeee, BLOCK + 80 + 4
        call trap_block
        movl BLOCK + 80 + 4, %ecx
        movl %ecx, BLOCK + 0x70 + 4
        ret

        .section .note.GNU-stack,"",@progbits
