// Processor support over the board's operations: special-purpose registers, the MSR, atomic
// word operations, the time base, cache maintenance, delays and the reboot.
#include "kernel/processor/processor.h"

#include <stddef.h>

#include "kernel/board/bsp.h"
#include "kernel/processor/asm_offsets.h"
#include "kernel/objects/error.h"

// Kept by the reset entry before the start-up code clears .bss.
const BoardOps* BoardOperations __attribute__((section(".startup_state.board")));
TimerHardware TimerHardwareDescription;

static_assert(offsetof(BoardOps, ReadSPR) == OPS_ReadSPR &&
                  offsetof(BoardOps, WriteSPR) == OPS_WriteSPR &&
                  offsetof(BoardOps, ReadMSR) == OPS_ReadMSR &&
                  offsetof(BoardOps, WriteMSR) == OPS_WriteMSR &&
                  offsetof(BoardOps, WaitForInterrupt) == OPS_WaitForInterrupt &&
                  offsetof(BoardOps, ReturnFromInterrupt) == OPS_ReturnFromInterrupt,
              "the entry code's operation slots match the board's table");
static_assert(BOARD_SPR_SPRG0 + 3 == SPR_SPRG3 && BOARD_SPR_TSR == SPR_TSR &&
                  BOARD_SPR_MCSR == SPR_MCSR && BOARD_TSR_DIS == TSR_DIS,
              "the entry code's register numbers match the board's");

// The board's reset and the library's halt are hooks, bound weakly.
#include "kernel/hooks/board_hooks.h"
#include "kernel/hooks/library_hooks.h"

namespace {
inline const BoardOps* Ops() { return BoardOperations; }
}  // namespace

uint32_t AtomicUpdate(volatile uint32_t* address, uint32_t mask, uint32_t addend) {
  uint32_t old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, (old & ~mask) + addend, false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}

uint32_t CompareAndSwap(volatile uint32_t* address, uint32_t expected, uint32_t value) {
  return __atomic_compare_exchange_n(address, &expected, value, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED)
             ? 0
             : 1;
}

uint32_t GetDEAR() { return Ops()->ReadSPR(BOARD_SPR_DEAR); }
uint32_t GetSRR0() { return Ops()->ReadSPR(BOARD_SPR_SRR0); }
uint32_t GetSRR1() { return Ops()->ReadSPR(BOARD_SPR_SRR1); }
uint32_t GetSPRG0() { return Ops()->ReadSPR(BOARD_SPR_SPRG0 + 0); }
uint32_t GetSPRG1() { return Ops()->ReadSPR(BOARD_SPR_SPRG0 + 1); }
uint32_t GetSPRG2() { return Ops()->ReadSPR(BOARD_SPR_SPRG0 + 2); }
uint32_t GetSPRG3() { return Ops()->ReadSPR(BOARD_SPR_SPRG0 + 3); }
uint32_t GetDecrementer() { return Ops()->ReadSPR(BOARD_SPR_DEC); }
uint32_t GetMSR() { return Ops()->ReadMSR(); }
uint32_t GetPVR() { return Ops()->ReadSPR(BOARD_SPR_PVR); }
extern "C" __attribute__((noinline)) uint32_t GetLinkRegister() {
  return uint32_t(uintptr_t(__builtin_return_address(0)));
}
void SetSRR0(uint32_t value) { Ops()->WriteSPR(BOARD_SPR_SRR0, value); }
void SetSRR1(uint32_t value) { Ops()->WriteSPR(BOARD_SPR_SRR1, value); }
void SetSPRG0(uint32_t value) { Ops()->WriteSPR(BOARD_SPR_SPRG0 + 0, value); }
void SetSPRG1(uint32_t value) { Ops()->WriteSPR(BOARD_SPR_SPRG0 + 1, value); }
void SetSPRG2(uint32_t value) { Ops()->WriteSPR(BOARD_SPR_SPRG0 + 2, value); }
void SetDecrementer(uint32_t value) { Ops()->WriteSPR(BOARD_SPR_DEC, value); }
void SetMSR(uint32_t value) { Ops()->WriteMSR(value); }

uint64_t ReadTimeBase() {
  // The board reads both halves at once; the upper half is still read twice so that a board
  // whose time base is read word by word gives a consistent pair.
  for (;;) {
    uint32_t upper = Ops()->ReadSPR(BOARD_SPR_TBU_READ);
    uint32_t lower = Ops()->ReadSPR(BOARD_SPR_TBL_READ);
    if (Ops()->ReadSPR(BOARD_SPR_TBU_READ) == upper) return (uint64_t(upper) << 32) | lower;
  }
}

void WriteTimeBase(const uint32_t* lower_upper) {
  Ops()->WriteSPR(BOARD_SPR_TBL_WRITE, 0);
  Ops()->WriteSPR(BOARD_SPR_TBU_WRITE, lower_upper[1]);
  Ops()->WriteSPR(BOARD_SPR_TBL_WRITE, lower_upper[0]);
}

void IOSynchronize() { Ops()->CacheOp(BOARD_CACHE_SYNC, 0, 0); }

namespace {
void AlignRange(uint32_t* address, uint32_t* length) {
  uint32_t cut = *address & 31;
  *address -= cut;
  *length += cut;
  if (*length == 0) *length = 1;
}
}  // namespace

int SynchronizeCodeRange(uint32_t address, uint32_t length) {
  AlignRange(&address, &length);
  Ops()->CacheOp(BOARD_CACHE_DCBST, address, length);
  Ops()->CacheOp(BOARD_CACHE_SYNC, 0, 0);
  Ops()->CacheOp(BOARD_CACHE_ICCCI, 0, 0);
  Ops()->CacheOp(BOARD_CACHE_SYNC, 0, 0);
  return 1;
}

int FlushDataCacheRange(uint32_t address, uint32_t length) {
  AlignRange(&address, &length);
  Ops()->CacheOp(BOARD_CACHE_DCBF, address, length);
  Ops()->CacheOp(BOARD_CACHE_SYNC, 0, 0);
  return 1;
}

void SpinDelay(uint32_t n) {
  uint64_t end = ReadTimeBase() + uint64_t(n) * 50;
  while (ReadTimeBase() < end) {
  }
}

void Reboot() {
  // The board resets the chip on a DBCR0 reset request; BSP_ResetBoard quiesces the devices
  // first and makes that request.
  if (BSP_ResetBoard) BSP_ResetBoard();
  else Ops()->WriteSPR(BOARD_SPR_DBCR0, 0x20000000);
  DisableInterrupts();
  Ops()->WriteMSR(Ops()->ReadMSR() & 0x40);
  // The reset is taken at the next operation.
  Ops()->ReadMSR();
  if (CheckSuccess) CheckSuccess(Failure, "Reboot");
  for (;;) Ops()->ReadMSR();
}

void RestartThroughResetEntry() {
  // A core reset: the board resets the processor and the devices, places the image's loadable
  // sections again (so initialised data is as built, whatever the run wrote there) and enters
  // the reset entry as at power-up; the rest of RAM is kept.
  DisableInterrupts();
  Ops()->WriteSPR(BOARD_SPR_DBCR0, 0x10000000);
  // The reset is taken at the next operation; a board that took none returns to the caller.
  Ops()->ReadMSR();
}

uint32_t ReturnZero() { return 0; }

uint32_t GetInterruptState() { return Ops()->ReadMSR(); }
void SetInterruptState(uint32_t state) { Ops()->WriteMSR(state); }
void EnableInterrupts() { Ops()->WriteMSR(kMsrKernel); }
void DisableInterrupts() { Ops()->WriteMSR(kMsrKernelNoExternal); }
void WaitForInterrupt() { Ops()->WaitForInterrupt(); }
