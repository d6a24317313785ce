/*
 * Drives the TLB model one entry at a time: put() writes an entry's three words, then search()
 * looks an address up or user_view() lists one ID's mappings. A search takes its ID and address
 * space from an MMUCR value and returns the matching slot, or -1 when no valid entry matches. Each
 * test builds its own Tlb, so no entry carries over between tests. The cases sit on page bounds,
 * ID and space matching, overlapping entries and the generation count.
 */
#include "machine/cpu/tlb.h"

#include <gtest/gtest.h>

namespace machine {
namespace {

constexpr uint32_t k16K = 0x20, kUserSpace = BOARD_TLB0_TS;

// Word 0 carries the valid bit and goes last, so an unused slot turns valid only once its real
// address and permissions are in. Each call makes three writes, which the generation count relies
// on.
void put(Tlb& t, unsigned slot, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t tid) {
  t.write(slot, 1, w1, 0);
  t.write(slot, 2, w2, 0);
  t.write(slot, 0, w0, tid);  // word 0 takes the ID from MMUCR[STID]
}

TEST(Tlb, WordZeroTakesTheSearchIdAndReadingItGivesItBack) {
  Tlb t;
  put(t, 5, 0x00010000 | BOARD_TLB0_V | kUserSpace | k16K, 0x00400000, BOARD_TLB2_UR, 7);
  uint32_t mmucr = 0x00010000;
  // Reading word 0 also puts the entry's ID in the low bits of mmucr and keeps the upper ones:
  // 0x00010000 becomes 0x00010007.
  EXPECT_EQ(t.read(5, 0, &mmucr), 0x00010000u | BOARD_TLB0_V | kUserSpace | k16K);
  EXPECT_EQ(mmucr, 0x00010007u);
  EXPECT_EQ(t.read(5, 1, &mmucr), 0x00400000u);
}

TEST(Tlb, SearchHonoursSpaceIdAndGlobalEntries) {
  Tlb t;
  put(t, 3, 0x00010000 | BOARD_TLB0_V | kUserSpace | k16K, 0x00400000, BOARD_TLB2_UR, 7);
  put(t, 4, 0x00020000 | BOARD_TLB0_V | kUserSpace | k16K, 0x00404000, BOARD_TLB2_UR, 0);
  put(t, 0, 0x00000000 | BOARD_TLB0_V | 0x90, 0x00000000, 7, 0);  // 256 MB, space 0
  // 16 KB from 0x00010000 ends at 0x00013fff, so 0x00013ffc hits slot 3 and 0x00014000 misses.
  struct Case { uint32_t address, mmucr; int slot; } cases[] = {
      {0x00013ffc, BOARD_MMUCR_STS | 7, 3},
      {0x00014000, BOARD_MMUCR_STS | 7, -1},
      {0x00013ffc, BOARD_MMUCR_STS | 8, -1},
      {0x00020010, BOARD_MMUCR_STS | 8, 4},  // ID 0 matches every search ID
      {0x00013ffc, 0, 0},                    // space 0: the kernel's identity page
      {0x0ffffffc, 0, 0},
      {0x10000000, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(t.search(c.address, c.mmucr), c.slot) << std::hex << c.address;
}

// Searches answer from the entries as they are now: a small page at a lower slot inside a large
// one answers for its own granules only, whatever was asked before, and a write counts at once.
TEST(Tlb, RepeatedSearchesFollowTheEntriesAsTheyAre) {
  Tlb t;
  put(t, 9, 0x40000000 | BOARD_TLB0_V | 0x90, 0x40000000, 7, 0);  // 256 MB
  // Covers 0x40000400 to 0x400007ff: 0x400003fc and 0x40000800 lie just outside and fall to slot
  // 9.
  put(t, 2, 0x40000400 | BOARD_TLB0_V | 0x00, 0x80000000, 7, 0);  // 1 KB inside it
  struct Case { uint32_t address, mmucr; int slot; } cases[] = {
      {0x40000000, 0, 9}, {0x40000000, 0, 9}, {0x400007fc, 0, 2}, {0x400003fc, 0, 9},
      {0x40000400, 0, 2}, {0x40000400, BOARD_MMUCR_STS, -1}, {0x40000400, 0, 2},
      {0x40000800, 0, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(t.search(c.address, c.mmucr), c.slot) << std::hex << c.address;
  t.write(2, 0, 0x40000400, 0);  // no longer valid
  EXPECT_EQ(t.search(0x40000400, 0), 9);
  put(t, 1, 0x40000400 | BOARD_TLB0_V | 0x00, 0x80001000, 7, 0);
  EXPECT_EQ(t.search(0x40000400, 0), 1);
  t.reset();
  EXPECT_EQ(t.search(0x40000400, 0), -1);
}

TEST(Tlb, UserViewHoldsOnlyRamBackedEntriesOfTheRunningId) {
  Tlb t;
  // 64 MB is 0x04000000, so slot 22's real page at 0xE0000000 lies past RAM and stays out of the
  // view.
  const uint32_t ram = 64 << 20;
  // The view keeps this entry's user bits and drops BOARD_TLB2_SR. Slot 23 maps the same page and
  // loses to this lower slot.
  put(t, 20, 0x00010000 | BOARD_TLB0_V | kUserSpace | k16K, 0x00400000,
      BOARD_TLB2_UR | BOARD_TLB2_UX | BOARD_TLB2_SR, 1);
  put(t, 21, 0x00080000 | BOARD_TLB0_V | kUserSpace | k16K, 0x00404000, BOARD_TLB2_UW, 2);
  put(t, 22, 0x00090000 | BOARD_TLB0_V | kUserSpace | k16K, 0xE0000000, BOARD_TLB2_UR, 1);  // I/O
  put(t, 23, 0x00010000 | BOARD_TLB0_V | kUserSpace | k16K, 0x00500000, BOARD_TLB2_UR, 1);  // overlap
  put(t, 24, 0x000A0000 | kUserSpace | k16K, 0x00504000, BOARD_TLB2_UR, 1);  // invalid
  put(t, 25, 0x000B0000 | BOARD_TLB0_V | k16K, 0x00508000, BOARD_TLB2_UR, 1);  // kernel space
  put(t, 26, 0xC0000000 | BOARD_TLB0_V | kUserSpace | k16K, 0x0050C000, BOARD_TLB2_UR, 1);  // executor's
  auto view = t.user_view(1, ram);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0], (UserMapping{0x00010000, 0x4000, 0x00400000, BOARD_TLB2_UR | BOARD_TLB2_UX}));
  view = t.user_view(2, ram);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].va, 0x00080000u);
}

TEST(Tlb, EverySizeCodeCoversItsPageAndGenerationCountsWrites) {
  Tlb t;
  uint32_t before = t.generation();
  for (uint32_t size = 0; size <= 9; size++) {
    // Each code is four times the one before: code 0 is 1 KB, code 9 is 1 KB << 18 = 256 MB.
    uint64_t bytes = uint64_t(1024) << (2 * size);
    uint32_t epn = 0x40000000;  // aligned for every size
    put(t, 10, epn | BOARD_TLB0_V | (size << 4), epn, 7, 0);
    EXPECT_EQ(t.entry(10).size(), bytes);
    EXPECT_EQ(t.search(uint32_t(epn + bytes - 1), 0), 10) << size;
    EXPECT_EQ(t.search(uint32_t(epn + bytes), 0), -1) << size;
  }
  // Ten size codes at three word writes each make 30.
  EXPECT_EQ(t.generation(), before + 30);
}

}  // namespace
}  // namespace machine
