#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel/memory/address_space.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/vm.h"
#include "tests/unit/kernel/support/fake_board.h"

namespace {

// A TLB that keeps its 64 entries and their IDs, searched as the board does.
struct Tlb {
  uint32_t word[BOARD_TLB_SLOTS][3];
  uint32_t tid[BOARD_TLB_SLOTS];
} tlb;
BoardOps ops;

void WriteTlb(board_u32 slot, board_u32 w, board_u32 v) {
  tlb.word[slot][w] = v;
  if (w == 0) tlb.tid[slot] = fake_board.spr[BOARD_SPR_MMUCR] & BOARD_MMUCR_STID_MASK;
}
board_u32 ReadTlb(board_u32 slot, board_u32 w) {
  if (w == 0)
    fake_board.spr[BOARD_SPR_MMUCR] =
        (fake_board.spr[BOARD_SPR_MMUCR] & ~BOARD_MMUCR_STID_MASK) | tlb.tid[slot];
  return tlb.word[slot][w];
}
board_s32 SearchTlb(board_u32 address) {
  uint32_t mmucr = fake_board.spr[BOARD_SPR_MMUCR];
  uint32_t ts = (mmucr & BOARD_MMUCR_STS) ? BOARD_TLB0_TS : 0;
  for (uint32_t s = 0; s < BOARD_TLB_SLOTS; s++) {
    uint32_t w0 = tlb.word[s][0];
    if (!(w0 & BOARD_TLB0_V) || (w0 & BOARD_TLB0_TS) != ts) continue;
    if (tlb.tid[s] && tlb.tid[s] != (mmucr & BOARD_MMUCR_STID_MASK)) continue;
    uint32_t bytes = 1024u << (2 * ((w0 & BOARD_TLB0_SIZE_MASK) >> 4));
    if ((address & ~(bytes - 1)) == (w0 & ~(bytes - 1) & BOARD_TLB0_EPN_MASK)) return int32_t(s);
  }
  return -1;
}

struct alignas(16384) Page {
  uint8_t bytes[16384];
};

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeBoard();
    ops = *BoardOperations;
    ops.WriteTLB = WriteTlb;
    ops.ReadTLB = ReadTlb;
    ops.SearchTLB = SearchTlb;
    BoardOperations = &ops;
    memset(&tlb, 0, sizeof tlb);
    ResetTLB();
    InitializeVirtualMemory();
    fake_board.spr[BOARD_SPR_SPRG0 + 6] = 60;
    CurrentAddressSpace = nullptr;
  }
  AddressSpaceRecord* NewSpace(uint32_t free_pages) {
    auto* record = static_cast<AddressSpaceRecord*>(aligned_alloc(16384, sizeof(AddressSpaceRecord)));
    memset(record, 0, sizeof *record);
    InitializeAddressSpaceRecord(record);
    record->Virtual = 1;
    for (uint32_t i = 0; i < free_pages; i++) {
      pages.push_back(static_cast<Page*>(aligned_alloc(16384, sizeof(Page))));
      ReturnPageToAddressSpace(record, pages.back());
    }
    spaces.push_back(record);
    return record;
  }
  void TearDown() override {
    for (auto* s : spaces) free(s);
    for (auto* p : pages) free(p);
  }
  uint32_t Count(AddressSpaceRecord* s, uint32_t va) {
    return (*PageTableSlot(s->PageTableRoot, va, 1) & 0xffe) / 2;
  }
  std::vector<AddressSpaceRecord*> spaces;
  std::vector<Page*> pages;
  Page target;
};

TEST_F(VmTest, BitmapsHandOutTheirBitsMostSignificantFirst) {
  uint32_t storage[2];
  BitmapAllocator b;
  InitializeBitmap(&b, 35, storage);
  for (int32_t i = 0; i < 35; i++) EXPECT_EQ(AllocateBit(&b), i);
  EXPECT_EQ(AllocateBit(&b), -1) << "the last word offers only its used bits";
  EXPECT_EQ(storage[0], 0xffffffffu);
  EXPECT_EQ(storage[1], 0xe0000000u);
  EXPECT_EQ(ClearBit(&b, 33), 1);
  EXPECT_EQ(ClearBit(&b, 33), 0);
  EXPECT_EQ(AllocateBit(&b), 33);
  EXPECT_EQ(SetBit(&b, 33), 1);
}

TEST_F(VmTest, MappingCountsEntriesAndRefusesTheSameEntryTwice) {
  AddressSpaceRecord* s = NewSpace(3);
  uint32_t pa = uint32_t(uintptr_t(&target));
  EXPECT_EQ(MapPages(s, 0x10000, pa, 4096, kRegionRead), IllegalLength);
  EXPECT_EQ(MapPages(s, 0x10001, pa, kPageSize, kRegionRead), CannotMapVirtualMemoryRegionAddress);
  EXPECT_EQ(MapPages(s, 0x10000, pa + 1, kPageSize, kRegionRead), CannotMapToPhysicalMemoryRegionAddress);
  ASSERT_EQ(MapPages(s, 0x10000, pa, kPageSize, kRegionRead | kRegionWrite), Success);
  EXPECT_EQ(s->FreePageCount, 1u) << "a root and a second-level table";
  EXPECT_EQ(MapPages(s, 0x10000, pa, kPageSize, kRegionRead | kRegionWrite), PageIsMapped);
  EXPECT_EQ(Count(s, 0x10000), 1u);
  EXPECT_EQ(MapPages(s, 0x10000, pa, kPageSize, kRegionRead), Success) << "another entry replaces";
  EXPECT_EQ(Count(s, 0x10000), 1u) << "and keeps the count";
  uint32_t rights = 0;
  EXPECT_EQ(GetPageAccess(s, 0x10000, kPageSize, &rights), Success);
  EXPECT_EQ(rights, 1u);
  EXPECT_EQ(SetPageAttributes(s, 0x10000, kPageSize, kRegionRead | kRegionExecute), Success);
  EXPECT_EQ(GetPageAccess(s, 0x10000, kPageSize, &rights), Success);
  EXPECT_EQ(rights, 5u);
  EXPECT_EQ(GetPageAccess(s, 0x14000, kPageSize, &rights), AddressFault);
  EXPECT_EQ(MapPages(s, 0x800000, pa, kPageSize, kRegionRead), Success) << "a second slice";
  EXPECT_EQ(s->FreePageCount, 0u);
  EXPECT_EQ(MapPages(s, 0xc00000, pa, kPageSize, kRegionRead), NotEnoughPagesForMappingTables);
}

TEST_F(VmTest, UnmappingTheLastPageGivesBackEveryTableAndTheId) {
  AddressSpaceRecord* s = NewSpace(2);
  uint32_t pa = uint32_t(uintptr_t(&target));
  ASSERT_EQ(MapPages(s, 0x10000, pa, kPageSize, kRegionRead), Success);
  ActivateAddressSpace(s);
  CurrentAddressSpace = s;
  int32_t id = s->TranslationId;
  EXPECT_GE(id, 1) << "index 0 is reserved";
  EXPECT_EQ(fake_board.spr[BOARD_SPR_PID], uint32_t(id) + 1);
  EXPECT_EQ(fake_board.spr[BOARD_SPR_SPRG0 + 7], s->PageTableRoot);
  UnmapPage(s, 0x10000);
  EXPECT_EQ(s->PageTableRoot, 0u);
  EXPECT_EQ(s->FreePageCount, 2u);
  EXPECT_EQ(s->TranslationId, -1);
  EXPECT_EQ(fake_board.spr[BOARD_SPR_SPRG0 + 7], 0u) << "the refill never walks a freed table";
  ASSERT_EQ(MapPages(s, 0x10000, pa, kPageSize, kRegionRead), Success);
  ActivateAddressSpace(s);
  EXPECT_EQ(s->TranslationId, id) << "the next activation takes a fresh ID (the lowest free)";
}

TEST_F(VmTest, ARunningSpaceThatMapsAgainAfterLosingItsTablesNeverRunsUnderIdZero) {
  AddressSpaceRecord* s = NewSpace(2);
  uint32_t pa = uint32_t(uintptr_t(&target));
  ASSERT_EQ(MapPages(s, 0x10000, pa, kPageSize, kRegionRead), Success);
  ActivateAddressSpace(s);
  CurrentAddressSpace = s;
  UnmapPage(s, 0x10000);
  ASSERT_EQ(s->TranslationId, -1);
  // Its task maps a page again (a kernel call of the running space) and touches it.
  ASSERT_EQ(MapPages(s, 0x10000, pa, kPageSize, kRegionRead), Success);
  ASSERT_GE(s->TranslationId, 1);
  EXPECT_EQ(fake_board.spr[BOARD_SPR_PID], uint32_t(s->TranslationId) + 1);
  EXPECT_EQ(fake_board.spr[BOARD_SPR_SPRG0 + 7], s->PageTableRoot);
  ASSERT_TRUE(RefillTlb(0x10000));
  uint32_t w0, w1, w2, mmucr;
  ReadTLBEntry(fake_board.spr[BOARD_SPR_SPRG0 + 6], &w0, &w1, &w2, &mmucr);
  EXPECT_EQ(mmucr & BOARD_MMUCR_STID_MASK, uint32_t(s->TranslationId) + 1)
      << "an entry of ID 0 would match every space";
}

TEST_F(VmTest, ReleasingASpacesTablesGivesBackEveryPageItsEntriesAndItsId) {
  uint32_t pa = uint32_t(uintptr_t(&target));
  struct Row {
    const char* name;
    std::vector<uint32_t> pages;
    uint32_t tables;  // root and second-level pages
  } const rows[] = {
      {"one slice, its table the last to go", {0x10000, 0x14000}, 2},
      {"two slices", {0x10000, 0x14000, 0x800000}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InitializeVirtualMemory();
    AddressSpaceRecord* s = NewSpace(row.tables + 1);
    AddressSpaceRecord* other = NewSpace(0);
    for (uint32_t va : row.pages) ASSERT_EQ(MapPages(s, va, pa, kPageSize, kRegionRead), Success);
    ActivateAddressSpace(s);
    CurrentAddressSpace = s;
    ASSERT_TRUE(RefillTlb(0x14000));
    uint32_t slot = fake_board.spr[BOARD_SPR_SPRG0 + 6];
    int32_t id = s->TranslationId;
    CurrentAddressSpace = other;
    ReleasePageTable(s);
    EXPECT_EQ(s->PageTableRoot, 0u);
    EXPECT_EQ(s->SecondLevelTables, 0u);
    EXPECT_EQ(s->FreePageCount, row.tables + 1) << "every table page is back";
    EXPECT_EQ(s->TranslationId, -1);
    EXPECT_FALSE(tlb.word[slot][0] & BOARD_TLB0_V) << "no entry of the ID outlives it";
    ActivateAddressSpace(other);
    EXPECT_EQ(other->TranslationId, id) << "the ID is free for the next space";
  }

  // A space that was activated but never had a table gives its ID back too.
  AddressSpaceRecord* bare = NewSpace(0);
  ActivateAddressSpace(bare);
  int32_t bare_id = bare->TranslationId;
  ASSERT_GE(bare_id, 1);
  ReleaseTranslationId(bare);
  EXPECT_EQ(bare->TranslationId, -1);
  AddressSpaceRecord* next = NewSpace(0);
  ActivateAddressSpace(next);
  EXPECT_EQ(next->TranslationId, bare_id);
}

TEST_F(VmTest, RefillsRotateFromSlotSixtyAndNeverTouchTheStaticSlots) {
  AddressSpaceRecord* s = NewSpace(2);
  uint32_t pa = uint32_t(uintptr_t(&target));
  for (uint32_t i = 0; i < 60; i++)
    ASSERT_EQ(MapPages(s, 0x100000 + i * kPageSize, pa, kPageSize, kRegionRead), Success);
  ActivateAddressSpace(s);
  Tlb before = tlb;
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 60; i++) {
    ASSERT_TRUE(RefillTlb(0x100000 + i * kPageSize + 8));
    slots.push_back(fake_board.spr[BOARD_SPR_SPRG0 + 6]);
  }
  EXPECT_EQ(slots[0], 61u);
  EXPECT_EQ(slots[2], 63u);
  EXPECT_EQ(slots[3], 16u) << "after 63 the rotation goes back to 16";
  EXPECT_EQ(memcmp(before.word, tlb.word, 16 * sizeof tlb.word[0]), 0) << "slots 0-15 untouched";
  uint32_t w0, w1, w2, mmucr;
  ReadTLBEntry(slots[59], &w0, &w1, &w2, &mmucr);
  EXPECT_EQ(w0, (0x100000 + 59 * kPageSize) | BOARD_TLB0_V | BOARD_TLB0_TS | 0x20);
  EXPECT_EQ(w1, pa);
  EXPECT_EQ(w2, BOARD_TLB2_UR);
  EXPECT_EQ(mmucr & BOARD_MMUCR_STID_MASK, uint32_t(s->TranslationId) + 1);
  EXPECT_FALSE(RefillTlb(0x20000000)) << "no entry: the miss is the task's fault";
}

TEST_F(VmTest, WithEveryIdInUseTheLeastRecentlyActivatedSpaceLosesItsOwn) {
  uint32_t pa = uint32_t(uintptr_t(&target));
  std::vector<AddressSpaceRecord*> all;
  for (uint32_t i = 1; i < kTranslationIds; i++) {
    AddressSpaceRecord* s = NewSpace(0);
    ActivateAddressSpace(s);
    ASSERT_GE(s->TranslationId, 1);
    all.push_back(s);
  }
  ActivateAddressSpace(all[0]);  // the first is now the most recent; the second the least
  AddressSpaceRecord* extra = NewSpace(2);
  ASSERT_EQ(MapPages(extra, 0x10000, pa, kPageSize, kRegionRead), Success);
  // Something in a dynamic slot and in a static one.
  tlb.word[20][0] = 0x40000 | BOARD_TLB0_V;
  tlb.word[5][0] = 0x80000 | BOARD_TLB0_V;
  int32_t taken = all[1]->TranslationId;
  ActivateAddressSpace(extra);
  EXPECT_EQ(extra->TranslationId, taken);
  EXPECT_EQ(all[1]->TranslationId, -1);
  EXPECT_GE(all[0]->TranslationId, 1);
  EXPECT_EQ(tlb.word[20][0], 0u) << "slots 16-63 are flushed";
  EXPECT_EQ(tlb.word[5][0], 0x80000 | BOARD_TLB0_V) << "the static slots are not";
}

}  // namespace

// The task page at the top of a virtual space holds the register-14 word the kernel publishes:
// a mapping over it, or over a mapping already there, is refused with the same-entry answer
// and leaves the page and the counts as they were.
TEST_F(VmTest, TheTaskPageIsNeverMappedOver) {
  constexpr uint32_t kTaskPage = 0xbfffc000u;
  Page other;
  uint32_t pa = uint32_t(uintptr_t(&target)), elsewhere = uint32_t(uintptr_t(&other));
  struct Case {
    const char* what;
    bool published;  // the kernel has made the space's task page there
  } cases[] = {{"over the published task page", true},
               {"over a mapping made before the task page", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddressSpaceRecord* s = NewSpace(3);
    ASSERT_EQ(MapPages(s, kTaskPage, pa, kPageSize, kRegionRead), Success);
    if (c.published) s->TaskPage = pa;
    uint32_t before = *PageTableSlot(s->PageTableRoot, kTaskPage, 2);
    EXPECT_EQ(MapPages(s, kTaskPage, elsewhere, kPageSize, kRegionRead | kRegionWrite),
              PageIsMapped);
    EXPECT_EQ(*PageTableSlot(s->PageTableRoot, kTaskPage, 2), before);
    EXPECT_EQ(Count(s, kTaskPage), 1u);
    EXPECT_EQ(MapPages(s, kTaskPage - kPageSize, elsewhere, kPageSize, kRegionRead), Success)
        << "the page below is the space's own";
  }
}

// The board's page of a virtual space (its time base and call gate) is no page of the space's:
// a mapping there is refused before any table is taken, and the pages beside it stay the
// space's own.
TEST_F(VmTest, TheBoardsPageIsNeverMapped) {
  Page other;
  uint32_t pa = uint32_t(uintptr_t(&target));
  AddressSpaceRecord* s = NewSpace(3);
  uint32_t free_before = s->FreePageCount;
  EXPECT_EQ(MapPages(s, BOARD_TIMEBASE_RESERVED, pa, kPageSize, kRegionRead | kRegionExecute),
            CannotMapVirtualMemoryRegionAddress);
  EXPECT_EQ(s->PageTableRoot, 0u);
  EXPECT_EQ(s->FreePageCount, free_before);
  EXPECT_EQ(MapPages(s, BOARD_TIMEBASE_RESERVED + kPageSize, uint32_t(uintptr_t(&other)),
                     kPageSize, kRegionRead),
            Success);
  EXPECT_EQ(MapPages(s, BOARD_TIMEBASE_RESERVED - kPageSize, pa, kPageSize, kRegionRead), Success);
}

// Below the board's first user address an executor maps nothing (a boot-table pool segment at
// 0x4000 once handed out stack pages there that faulted on their first write): such a page is
// refused before any table is taken, and the first page at the boundary maps.
TEST_F(VmTest, PagesBelowTheFirstUserAddressAreNeverMapped) {
  Page other;
  uint32_t pa = uint32_t(uintptr_t(&target));
  AddressSpaceRecord* s = NewSpace(3);
  uint32_t free_before = s->FreePageCount;
  for (uint32_t va : {0x0u, 0x4000u, 0x8000u, BOARD_USER_FIRST - kPageSize}) {
    EXPECT_EQ(MapPages(s, va, pa, kPageSize, kRegionRead | kRegionWrite),
              CannotMapVirtualMemoryRegionAddress)
        << std::hex << va;
    EXPECT_EQ(s->PageTableRoot, 0u);
    EXPECT_EQ(s->FreePageCount, free_before);
  }
  EXPECT_EQ(MapPages(s, BOARD_USER_FIRST, uint32_t(uintptr_t(&other)), kPageSize,
                     kRegionRead | kRegionWrite),
            Success);
}
