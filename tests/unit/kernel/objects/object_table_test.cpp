// Object tables: the built-in slots, the paged extension and its page counts, the order in
// which indices are handed out, and table shrinking.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/support/fake_board.h"

namespace {

constexpr int kPages = 8;
alignas(16384) AddressSpaceRecord record;
alignas(16384) uint8_t pages[kPages][16384];

class KernelObjectTable : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeBoard();
    RescheduleRequested = 0;
    RescheduleTestCountdown = 0;
    CurrentTaskRecord = nullptr;
    memset(&record, 0, sizeof record);
    InitializeAddressSpaceRecord(&record);
    record.Virtual = 1;
    for (auto& page : pages) ReturnPageToAddressSpace(&record, page);
  }
  Error Resize(uint32_t size) {
    Error e;
    while ((e = SetObjectTableSizeOf(&record, size)) == Preempted) RescheduleRequested = 0;
    return e;
  }
  uint32_t PagesTaken() { return kPages - record.FreePageCount; }
};

TEST_F(KernelObjectTable, ExtensionPageCounts) {
  struct {
    uint32_t entries, pages;
  } const cases[] = {{0, 0}, {1, 1}, {256, 1}, {257, 3}, {4096 * 256, 4097},
                     {4096 * 256 + 1, 4097 + 1 + 2}};
  for (const auto& c : cases) EXPECT_EQ(ExtensionPagesFor(c.entries), c.pages) << c.entries;
}

TEST_F(KernelObjectTable, GrowthTakesPagesAsTheLevelsNeed) {
  ASSERT_EQ(Resize(235), Success);
  EXPECT_EQ(PagesTaken(), 0u);
  ASSERT_EQ(Resize(236), Success);
  EXPECT_EQ(PagesTaken(), 1u);  // one leaf, which is the root
  EXPECT_EQ(record.Extension.Levels, 1u);
  ASSERT_EQ(Resize(491), Success);
  EXPECT_EQ(PagesTaken(), 1u);
  ASSERT_EQ(Resize(492), Success);  // the 257th extension entry
  EXPECT_EQ(PagesTaken(), 3u);      // a second leaf and an index page as the new root
  EXPECT_EQ(record.Extension.Levels, 2u);
  EXPECT_EQ(record.Extension.TopShift, 8u);
  // Every index resolves to its own slot.
  for (uint32_t i = 1; i <= 492; i++) {
    KernelObject* slot = LookupObjectIndex(&record, i);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->Index, i);
  }
  EXPECT_EQ(LookupObjectIndex(&record, 0), nullptr);
  EXPECT_EQ(LookupObjectIndex(&record, 493), nullptr);
  // Shrinking gives the pages back in reverse and drops the level.
  ASSERT_EQ(Resize(300), Success);
  EXPECT_EQ(PagesTaken(), 1u);
  EXPECT_EQ(record.Extension.Levels, 1u);
  ASSERT_EQ(Resize(10), Success);
  EXPECT_EQ(PagesTaken(), 0u);
  EXPECT_EQ(record.TableSize, 10u);
}

TEST_F(KernelObjectTable, NotEnoughPages) {
  // 8 pages serve 7 leaves under an index page: 7 * 256 extension entries.
  EXPECT_EQ(Resize(235 + 7 * 256), Success);
  EXPECT_EQ(Resize(235 + 7 * 256 + 1), NotEnoughPagesOnAddressSpaceFreeList);
}

TEST_F(KernelObjectTable, FreedIndicesReusedFirstFreedFirst) {
  ASSERT_EQ(Resize(6), Success);
  Object h[6];
  KernelObject* o[6];
  for (int i = 0; i < 6; i++) {
    o[i] = AllocateObject(&record, &h[i], ClassRecord(kClassClock));
    ASSERT_NE(o[i], nullptr);
    EXPECT_EQ(h[i], Object(i + 1));  // new indices go out lowest first
  }
  FreeObject(&record, o[4]);
  FreeObject(&record, o[1]);
  FreeObject(&record, o[3]);
  Object next;
  uint32_t unused = 0;
  KernelObject space_object{};
  SetClassPointer(&space_object, kRecordWord, &record);
  EXPECT_EQ(GetUnusedObjectIndex(&space_object, &unused), Success);
  EXPECT_EQ(unused, 5u);
  EXPECT_EQ(GetUnusedObjectIndex(&space_object, &unused), Success);
  EXPECT_EQ(unused, 5u);  // asking again without an allocation gives the same index
  std::vector<Object> order;
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(AllocateObject(&record, &next, ClassRecord(kClassClock)), nullptr);
    order.push_back(next);
  }
  EXPECT_EQ(order, (std::vector<Object>{5, 2, 4}));
  // A full table grows by one entry for the next allocation.
  ASSERT_NE(AllocateObject(&record, &next, ClassRecord(kClassClock)), nullptr);
  EXPECT_EQ(next, 7u);
  EXPECT_EQ(record.TableSize, 7u);
}

TEST_F(KernelObjectTable, TwoUnusedObjectsBeforeAPair) {
  ASSERT_EQ(Resize(3), Success);
  Object h;
  for (int i = 0; i < 3; i++) ASSERT_NE(AllocateObject(&record, &h, ClassRecord(kClassClock)), nullptr);
  EXPECT_TRUE(EnsureTwoUnusedObjects(&record));  // none free: two more entries
  EXPECT_EQ(record.TableSize, 5u);
  EXPECT_TRUE(EnsureTwoUnusedObjects(&record));  // two free: nothing to do
  EXPECT_EQ(record.TableSize, 5u);
  ASSERT_NE(AllocateObject(&record, &h, ClassRecord(kClassClock)), nullptr);
  EXPECT_TRUE(EnsureTwoUnusedObjects(&record));  // one free: one more
  EXPECT_EQ(record.TableSize, 6u);
}

TEST_F(KernelObjectTable, ShrinkStopsAtAnEntryInUse) {
  ASSERT_EQ(Resize(300), Success);
  Object h = 0;
  KernelObject* o[251];
  for (uint32_t i = 1; i <= 250; i++) o[i] = AllocateObject(&record, &h, ClassRecord(kClassClock));
  ASSERT_EQ(h, 250u);
  // The free entries above 250 go; entry 250 stops the shrink.
  EXPECT_EQ(Resize(100), ObjectIsInUse);
  EXPECT_EQ(record.TableSize, 250u);
  EXPECT_EQ(PagesTaken(), 1u);
  for (uint32_t i = 241; i <= 250; i++) FreeObject(&record, o[i]);
  EXPECT_EQ(Resize(240), Success);
  EXPECT_EQ(record.TableSize, 240u);
  EXPECT_EQ(PagesTaken(), 1u);
}

TEST_F(KernelObjectTable, FreePagesLastInFirstOutAndTheSpaceList) {
  // The pages went on in order 0 to 7; the last one given back is the first taken, its link
  // word cleared.
  void* taken = TakePageFromAddressSpace(&record);
  EXPECT_EQ(taken, pages[kPages - 1]);
  EXPECT_EQ(*static_cast<void**>(taken), nullptr);
  EXPECT_EQ(record.FreePageCount, uint32_t(kPages - 1));
  ReturnPageToAddressSpace(&record, taken);
  EXPECT_EQ(TakePageFromAddressSpace(&record), taken);
  for (int i = kPages - 2; i >= 0; i--) EXPECT_EQ(TakePageFromAddressSpace(&record), pages[i]);
  EXPECT_EQ(TakePageFromAddressSpace(&record), nullptr);
  EXPECT_EQ(record.FreePageCount, 0u);
  EXPECT_EQ(record.HighestFreePageCount, uint32_t(kPages));
  for (auto& page : pages) ReturnPageToAddressSpace(&record, page);

  // Every insertion into the list of all AddressSpaces and every removal counts one change.
  uint32_t changes = AddressSpaceListChanges;
  AddToAddressSpaceList(&record);
  EXPECT_EQ(AddressSpaceListChanges, changes + 1);
  EXPECT_EQ(record.AllSpacesNext->AllSpacesPrev, &record);
  EXPECT_EQ(record.AllSpacesPrev->AllSpacesNext, &record);
  RemoveFromAddressSpaceList(&record);
  EXPECT_EQ(AddressSpaceListChanges, changes + 2);
  EXPECT_EQ(record.AllSpacesNext, nullptr);
  EXPECT_EQ(record.AllSpacesPrev, nullptr);
}

TEST_F(KernelObjectTable, GrowthIsRestartable) {
  // The reschedule test after each new entry stops the growth; a repeat always makes one more
  // step before it looks again, and goes on from where the last attempt stopped.
  ASSERT_EQ(Resize(4), Success);
  RescheduleTestCountdown = 2;
  EXPECT_EQ(SetObjectTableSizeOf(&record, 10), Preempted);
  EXPECT_EQ(record.TableSize, 6u);
  EXPECT_EQ(SetObjectTableSizeOf(&record, 10), Preempted);
  EXPECT_EQ(record.TableSize, 7u);
  RescheduleRequested = 0;
  EXPECT_EQ(SetObjectTableSizeOf(&record, 10), Success);
  EXPECT_EQ(record.TableSize, 10u);
  for (uint32_t i = 1; i <= 10; i++) EXPECT_EQ(LookupObjectIndex(&record, i)->Index, i);
}

}  // namespace
