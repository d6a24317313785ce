// Processor support that works the same on any board: the atomic word operations, the time
// base read as two halves, the delay on it, and the interrupt level the scheduler sets.
#include <gtest/gtest.h>

#include "kernel/board/bsp.h"
#include "kernel/processor/processor.h"
#include "tests/unit/kernel/support/fake_board.h"

// The interrupt framework's side, as a host fake: sources at levels 256 and 400.
uint32_t reprogrammed_to[8];
int reprograms;
uint32_t InterruptLevelFloor(uint32_t level) { return level >= 400 ? 400 : level >= 256 ? 256 : 0; }
Error ReprogramInterruptControllers(uint32_t level) {
  if (reprograms < 8) reprogrammed_to[reprograms] = level;
  reprograms++;
  return Success;
}

namespace {

TEST(KernelProcessor, AtomicUpdateAndCompareAndSwap) {
  volatile uint32_t word = 10;
  EXPECT_EQ(AtomicUpdate(&word, 0, uint32_t(-1)), 10u);  // mask 0: an atomic add
  EXPECT_EQ(word, 9u);
  EXPECT_EQ(AtomicUpdate(&word, 0xffffffffu, 77), 9u);   // all ones: an exchange
  EXPECT_EQ(word, 77u);
  EXPECT_EQ(AtomicUpdate(&word, 0x0000000fu, 0x100), 77u);
  EXPECT_EQ(word, (77u & ~0xfu) + 0x100);
  word = 5;
  EXPECT_EQ(CompareAndSwap(&word, 4, 9), 1u);
  EXPECT_EQ(word, 5u);
  EXPECT_EQ(CompareAndSwap(&word, 5, 9), 0u);
  EXPECT_EQ(word, 9u);
}

TEST(KernelProcessor, TimeBaseHalvesAcrossTheCarry) {
  InstallFakeBoard();
  // The lower half wraps between the first read of the upper half and the read of the lower.
  fake_board.time_base = 0x00000001fffffffeull;
  fake_board.time_step = 4;
  uint64_t t = ReadTimeBase();
  EXPECT_GE(t, 0x0000000200000000ull);
  EXPECT_LT(t, 0x0000000200000010ull);
}

TEST(KernelProcessor, SpinDelay) {
  InstallFakeBoard();
  fake_board.time_base = 1000;
  SpinDelay(0);
  EXPECT_LT(fake_board.time_base, 1010u);
  // 100 x 50 ticks across a carry of the lower word: the whole time passes.
  fake_board.time_base = 0x00000000ffffff00ull;
  fake_board.time_step = 3;
  SpinDelay(100);
  EXPECT_GE(fake_board.time_base, 0x00000000ffffff00ull + 5000);
  EXPECT_LT(fake_board.time_base, 0x00000000ffffff00ull + 5000 + 20);
  const uint32_t set[2] = {0x1234, 7};
  WriteTimeBase(set);
  EXPECT_EQ(fake_board.time_base, 0x0000000700001234ull);
}

TEST(KernelInterruptLevel, FollowsTheTaskAndTheRaises) {
  InstallFakeBoard();
  InterruptLevels = {512, 512, 0};
  reprograms = 0;
  EXPECT_EQ(SetInterruptLevel(512), ExceedsMaximumPriority);
  EXPECT_EQ(SetInterruptLevel(300), Success);  // only the source at 400 stays enabled
  EXPECT_EQ(SetInterruptLevel(310), Success);  // the same effective level: nothing to do
  EXPECT_EQ(reprograms, 1);
  EXPECT_EQ(reprogrammed_to[0], 256u);
  EXPECT_EQ(RaiseInterruptLevel(100), Success);  // below what is applied: recorded only
  EXPECT_EQ(reprograms, 1);
  EXPECT_EQ(RaiseInterruptLevel(450), Success);  // above: at once
  EXPECT_EQ(reprograms, 2);
  EXPECT_EQ(reprogrammed_to[1], 400u);
  EXPECT_EQ(InterruptLevels.Raised, 400u);
  EXPECT_EQ(SetInterruptLevel(300), Success);  // the next task level drops the raise
  EXPECT_EQ(InterruptLevels.Raised, 0u);
  EXPECT_EQ(reprograms, 3);
  EXPECT_EQ(reprogrammed_to[2], 256u);
  EXPECT_EQ(SetInterruptLevel(0), Success);
  EXPECT_EQ(InterruptLevels.Applied, 0u);
}

TEST(KernelBoardSupport, TickRateAndWatchdog) {
  InstallFakeBoard();
  uint32_t rate, second, high, low;
  BSP_GetTickRate(&rate, &second, &high, &low);
  EXPECT_EQ(rate, 60u);
  EXPECT_EQ(second, 0u);
  // 2^64 / 60 as a binary fraction of a second.
  EXPECT_EQ((uint64_t(high) << 32 | low), ~0ull / 60);
  EXPECT_EQ(BSP_GetDecrementerInterval(), 500000000u / 60);
  BSP_KickWatchdog();
  EXPECT_EQ(fake_board.spr[BOARD_SPR_TSR], 0xc0000000u);
}

}  // namespace
