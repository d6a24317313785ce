/* The board's interface to firmware: the operation table handed to the kernel image at reset and
 * the records its operations exchange.  This is the one header of machine/ that firmware includes;
 * it is freestanding (no includes) and its layouts are fixed.
 *
 * Calling convention: every operation is an ordinary cdecl function of the image's ABI.  An
 * operation may end in an interrupt instead of a return: when an interrupt is pending and the
 * soft MSR allows it, the board enters the vector that IVPR/IVORn name, with the registers as the
 * operation's return would have left them (eax and edx hold the result, ecx is undefined) and
 * SRR0 (CSRR0, MCSRR0 for critical and machine-check interrupts) holding the return address.
 *
 * Vectors: interrupt n enters at (IVPR & 0xFFFF0000) + (IVORn & ~0xF).  Unlike the 440, whose
 * IVORs hold only a 16-bit offset, an IVOR here may hold a whole address, because the first 64 KB
 * of the address space cannot hold code on this board; entries must be 16-byte aligned. */
#ifndef MACHINE_ABI_BOARD_ABI_H
#define MACHINE_ABI_BOARD_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int board_u32;
typedef int board_s32;
typedef unsigned long long board_u64;

#define BOARD_OPS_MAGIC 0x42524430u /* "BRD0" */
#define BOARD_OPS_VERSION 1u

/* MSR bits of the 440 core that the board models. */
#define BOARD_MSR_WE 0x00040000u /* wait state */
#define BOARD_MSR_CE 0x00020000u /* critical interrupts */
#define BOARD_MSR_EE 0x00008000u /* external, decrementer and fixed-interval interrupts */
#define BOARD_MSR_PR 0x00004000u /* problem state */
#define BOARD_MSR_FP 0x00002000u
#define BOARD_MSR_ME 0x00001000u /* machine check */
#define BOARD_MSR_DE 0x00000200u
#define BOARD_MSR_IS 0x00000020u
#define BOARD_MSR_DS 0x00000010u

/* Special-purpose register numbers (mfspr/mtspr). */
#define BOARD_SPR_DEC 22
#define BOARD_SPR_SRR0 26
#define BOARD_SPR_SRR1 27
#define BOARD_SPR_PID 48
#define BOARD_SPR_DECAR 54
#define BOARD_SPR_CSRR0 58
#define BOARD_SPR_CSRR1 59
#define BOARD_SPR_DEAR 61
#define BOARD_SPR_ESR 62
#define BOARD_SPR_IVPR 63
#define BOARD_SPR_TBL_READ 268
#define BOARD_SPR_TBU_READ 269
#define BOARD_SPR_SPRG0 272 /* SPRG0..SPRG7 are 272..279 */
#define BOARD_SPR_TBL_WRITE 284
#define BOARD_SPR_TBU_WRITE 285
#define BOARD_SPR_PIR 286
#define BOARD_SPR_PVR 287
#define BOARD_SPR_DBSR 304
#define BOARD_SPR_DBCR0 308
#define BOARD_SPR_TSR 336
#define BOARD_SPR_TCR 340
#define BOARD_SPR_IVOR0 400 /* IVOR0..IVOR15 are 400..415 */
#define BOARD_SPR_MCSRR0 570
#define BOARD_SPR_MCSRR1 571
#define BOARD_SPR_MCSR 572
#define BOARD_SPR_MMUCR 946
#define BOARD_SPR_CCR0 947

#define BOARD_PVR_440GX 0x51b21850u

/* TSR and TCR bits. */
#define BOARD_TSR_ENW 0x80000000u
#define BOARD_TSR_WIS 0x40000000u
#define BOARD_TSR_WRS 0x30000000u
#define BOARD_TSR_DIS 0x08000000u
#define BOARD_TSR_FIS 0x04000000u
#define BOARD_TCR_WP 0xc0000000u
#define BOARD_TCR_WRC 0x30000000u
#define BOARD_TCR_WIE 0x08000000u
#define BOARD_TCR_DIE 0x04000000u
#define BOARD_TCR_FP 0x03000000u
#define BOARD_TCR_FIE 0x00800000u
#define BOARD_TCR_ARE 0x00400000u

/* ESR bits set by the board on the exceptions it raises. */
#define BOARD_ESR_PIL 0x08000000u /* illegal instruction */
#define BOARD_ESR_PPR 0x04000000u /* privileged instruction in problem state */
#define BOARD_ESR_PTR 0x02000000u /* trap */
#define BOARD_ESR_ST 0x00800000u  /* the faulting access was a store */

/* MCSR bits of a machine check raised by a bus error. */
#define BOARD_MCSR_MCS 0x80000000u
#define BOARD_MCSR_DRB 0x00100000u /* data read bus error */
#define BOARD_MCSR_DWB 0x00080000u /* data write bus error */

#define BOARD_DBCR0_RST_MASK 0x30000000u /* any non-zero value resets */

/* TLB words (tlbwe/tlbre word numbers 0..2) of the 440 MMU. */
#define BOARD_TLB_SLOTS 64
#define BOARD_TLB0_EPN_MASK 0xfffffc00u
#define BOARD_TLB0_V 0x00000200u
#define BOARD_TLB0_TS 0x00000100u
#define BOARD_TLB0_SIZE_MASK 0x000000f0u
#define BOARD_TLB1_RPN_MASK 0xfffffc00u
#define BOARD_TLB1_ERPN_MASK 0x0000000fu
#define BOARD_TLB2_SR 0x001u
#define BOARD_TLB2_SW 0x002u
#define BOARD_TLB2_SX 0x004u
#define BOARD_TLB2_UR 0x008u
#define BOARD_TLB2_UW 0x010u
#define BOARD_TLB2_UX 0x020u
#define BOARD_MMUCR_STID_MASK 0x000000ffu
#define BOARD_MMUCR_STS 0x00010000u

/* The system-call trap of user code: int $BOARD_TRAP_VECTOR (the bytes 0xCD 0x81, see
 * user_trap.h).  The board reports it as a system-call exit with eip past the two bytes.  Any
 * other software interrupt, and any privileged instruction, is a program exception of the task;
 * the trap words of the kernel (ud2 and a meaning word) stay illegal instructions. */
#define BOARD_TRAP_VECTOR 0x81
#define BOARD_TRAP_OPCODE 0xCD
#define BOARD_TRAP_LENGTH 2

/* Exits of RunUserTask. */
enum BoardUserExitKind {
  BOARD_EXIT_SYSCALL = 1,         /* the trap above */
  BOARD_EXIT_DATA_TLB_MISS = 2,   /* no TLB entry for a data access: address, access */
  BOARD_EXIT_INSTR_TLB_MISS = 3,  /* no TLB entry for an instruction fetch */
  BOARD_EXIT_DATA_STORAGE = 4,    /* TLB entry without the right; ESR.ST for a store */
  BOARD_EXIT_INSTR_STORAGE = 5,   /* TLB entry without execute right */
  BOARD_EXIT_PROGRAM = 6,         /* illegal instruction other than the trap (ESR.PIL), a
                                     privileged instruction or a software interrupt other than
                                     the trap (ESR.PPR), or a divide error (detail 1) */
  BOARD_EXIT_BREAKPOINT = 7,      /* int3: eip is the address of the int3 */
  BOARD_EXIT_STEP = 8,            /* one instruction ran with the trap flag set */
  BOARD_EXIT_PREEMPT = 9,         /* an interrupt became deliverable while user code ran */
  BOARD_EXIT_MACHINE_CHECK = 10,  /* the access reached nothing: a device page's address no
                                     device answers (MCSR, DEAR and the bus's error status set),
                                     an instruction the board does not perform on a device page,
                                     or a fetch outside RAM */
  BOARD_EXIT_LOST = 11,           /* the executor ended; the AddressSpace cannot run again */
  BOARD_EXIT_ALIGNMENT = 12       /* a misaligned data access with eflags.AC set: address (also
                                     in DEAR) is the data address, eip the instruction's */
};

/* Access bits of a fault (the same values as the kernel's access rights). */
#define BOARD_ACCESS_READ 1u
#define BOARD_ACCESS_WRITE 2u
#define BOARD_ACCESS_EXECUTE 4u

/* The register file of a user task, as the x86 runs it.  fpu_state is the physical address of
 * the task's floating-point save area (BOARD_FPU_STATE_SIZE bytes, 16-byte aligned), or 0 to
 * run with whatever floating-point state the executor has.  A zeroed area starts the task with
 * the initial state; the board fills it at every exit and loads it at every run, so tasks of one
 * AddressSpace keep their own x87 and SSE registers. */
#define BOARD_FPU_STATE_SIZE 592u
struct BoardUserRegisters {
  board_u32 eax, ecx, edx, ebx, esp, ebp, esi, edi, eip, eflags;
  board_u32 fpu_state;
};

struct BoardUserExit {
  board_u32 kind;    /* BoardUserExitKind */
  board_u32 address; /* fault address (data address, or eip for fetches) */
  board_u32 access;  /* BOARD_ACCESS_* of a fault */
  board_u32 detail;  /* host signal detail, for diagnostics */
};

/* The registers that ReturnFromInterrupt restores; eip comes from SRR0 (CSRR0, MCSRR0). */
struct BoardInterruptReturn {
  board_u32 eax, ecx, edx, ebx, esi, edi, ebp, esp, eflags;
};

enum BoardReturnKind { BOARD_RETURN_RFI = 0, BOARD_RETURN_RFCI = 1, BOARD_RETURN_RFMCI = 2 };

enum BoardCacheOp { BOARD_CACHE_DCBST = 0, BOARD_CACHE_DCBF = 1, BOARD_CACHE_DCBI = 2,
                    BOARD_CACHE_ICBI = 3, BOARD_CACHE_ICCCI = 4, BOARD_CACHE_SYNC = 5 };

struct BoardOps {
  board_u32 magic;   /* BOARD_OPS_MAGIC */
  board_u32 version; /* BOARD_OPS_VERSION */
  board_u32 size;    /* sizeof(struct BoardOps) */
  board_u32 ram_size; /* bytes of RAM from physical 0 (the first 64 KB are never mapped) */

  /* Device registers at an effective address, translated by the TLB (space MSR[DS], ID PID or
   * 0, the entry's supervisor read or write right).  An address no entry translates raises a
   * data storage exception (DEAR, ESR[ST]); a translated one that reaches no device a machine
   * check.  Reads that fail answer all ones. */
  board_u32 (*ReadDevice8)(board_u32 address);
  board_u32 (*ReadDevice16)(board_u32 address);
  board_u32 (*ReadDevice32)(board_u32 address);
  void (*WriteDevice8)(board_u32 address, board_u32 value);
  void (*WriteDevice16)(board_u32 address, board_u32 value);
  void (*WriteDevice32)(board_u32 address, board_u32 value);

  /* Device control registers (mfdcr/mtdcr). */
  board_u32 (*ReadDCR)(board_u32 dcrn);
  void (*WriteDCR)(board_u32 dcrn, board_u32 value);

  /* Special-purpose registers (mfspr/mtspr) and the MSR (mfmsr/mtmsr/wrtee).  Writing the MSR
   * with BOARD_MSR_WE set enters the wait state with the new MSR, as WaitForInterrupt does. */
  board_u32 (*ReadSPR)(board_u32 sprn);
  void (*WriteSPR)(board_u32 sprn, board_u32 value);
  board_u32 (*ReadMSR)(void);
  void (*WriteMSR)(board_u32 value);

  /* The 64-bit time base in one read (upper word in edx). */
  board_u64 (*ReadTimeBase)(void);

  /* tlbwe, tlbre, tlbsx.  Writing word 0 takes the translation ID from MMUCR[STID]; reading
   * word 0 sets MMUCR[STID] to the entry's ID; a search uses MMUCR[STID] and MMUCR[STS] and
   * answers the slot or -1. */
  void (*WriteTLB)(board_u32 slot, board_u32 word, board_u32 value);
  board_u32 (*ReadTLB)(board_u32 slot, board_u32 word);
  board_s32 (*SearchTLB)(board_u32 address);

  /* Cache maintenance (no effect on this board; kept so that drivers say what they mean). */
  void (*CacheOp)(board_u32 op, board_u32 address, board_u32 length);

  /* Wait state: returns into the interrupt that ends it.  Waiting with no interrupt enabled
   * that could end the wait stops the board. */
  void (*WaitForInterrupt)(void);

  /* rfi / rfci / rfmci: restores the MSR from SRR1 (CSRR1, MCSRR1) and continues at SRR0
   * (CSRR0, MCSRR0) with the given registers.  Never returns to its caller. */
  void (*ReturnFromInterrupt)(board_u32 kind, const struct BoardInterruptReturn *regs);

  /* Executors of virtual AddressSpaces.  CreateExecutor answers an executor number (>= 1) or
   * -1 when none can be started; DestroyExecutor ends it. */
  board_s32 (*CreateExecutor)(void);
  void (*DestroyExecutor)(board_u32 executor);

  /* Runs user code of that executor with the given registers until an exit.  The executor sees
   * exactly the valid translation-space-1 TLB entries of the current PID (and of ID 0), with
   * their user rights.  Loads and stores (mov of 8, 16 and 32 bits, movzx, movsx) through an
   * entry of device registers are performed by the board with the entry's user rights, and the
   * task goes on past them in the same run.  msr is the task's MSR: with EE set, a pending interrupt ends the run
   * with BOARD_EXIT_PREEMPT.  On data faults the board also sets DEAR and ESR, as the MMU does.
   * Answers the exit kind; regs holds the registers at the exit. */
  board_u32 (*RunUserTask)(board_u32 executor, struct BoardUserRegisters *regs, board_u32 msr,
                           struct BoardUserExit *exit);

  /* A task of that executor has become ready and will soon be run: the board wakes the
   * executor's process ahead, so that it is already waiting for the run when RunUserTask comes
   * instead of sleeping.  It changes nothing the firmware can see, costs no more than a call,
   * and may be made for any executor number (unknown ones are ignored). */
  void (*WakeExecutor)(board_u32 executor);
};

/* The lowest address an executor maps for user code: its host keeps every process out of the
 * pages below (they stay unmapped to catch null pointers), so a virtual space's mapping there
 * could never be reached by its tasks. */
#define BOARD_USER_FIRST 0x00010000u

/* The time base as user code reads it without a trap: a read-only page that every executor
 * maps at BOARD_TIMEBASE_PAGE (the 16 KB from BOARD_TIMEBASE_RESERVED belong to the board; a TLB
 * entry there is not mapped).  The board rewrites it only between runs of user code, bumping
 * sequence to an odd value before and to an even one after, so a reader that sees the same even
 * sequence on both sides of its reads has a consistent page.
 *   BOARD_TIMEBASE_COUNTER: time base = base + board_timebase_scale(rdtsc - counter_base, mult),
 *     exactly the board's own reading (the processor's time base counts with the host's
 *     invariant cycle counter).
 *   BOARD_TIMEBASE_FIXED: time base = base, the value when the run began (with the virtual clock,
 *     whose time is the processor's running time, which user code cannot read); it moves on at
 *     the next run, which an enabled interrupt always brings. */
#define BOARD_TIMEBASE_RESERVED 0xBFFF4000u
#define BOARD_TIMEBASE_PAGE 0xBFFF4000u
#define BOARD_TIMEBASE_COUNTER 1u
#define BOARD_TIMEBASE_FIXED 2u
struct BoardTimeBasePage {
  board_u32 sequence;
  board_u32 mode;
  board_u32 mult;   /* time-base ticks per counter cycle, times 2^32 */
  board_u32 ticks_per_second;
  board_u64 counter_base;
  board_u64 base;
};

/* Counter cycles to time-base ticks: (cycles x mult) / 2^32, in 32 x 32 products. */
static inline board_u64 board_timebase_scale(board_u64 cycles, board_u32 mult) {
  board_u64 high = (cycles >> 32) * mult;
  board_u64 low = ((cycles & 0xffffffffu) * (board_u64)mult) >> 32;
  return high + low;
}

/* The kernel image's reset entry: void ResetEntry(const struct BoardOps *ops), entered on the
 * CPU thread with a small boot stack (the entry sets up its own) and the soft MSR at 0x1000. */

#ifdef __cplusplus
}
#endif

#endif

#ifdef __cplusplus
static_assert(sizeof(BoardOps) == 27 * 4, "BoardOps layout is fixed");
static_assert(sizeof(BoardUserRegisters) == 11 * 4, "BoardUserRegisters layout is fixed");
static_assert(sizeof(BoardInterruptReturn) == 9 * 4, "BoardInterruptReturn layout is fixed");
static_assert(sizeof(BoardTimeBasePage) == 32, "BoardTimeBasePage layout is fixed");
#endif
