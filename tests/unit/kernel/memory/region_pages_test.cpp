// Pages as regions: a free page of an AddressSpace becomes a one-page region of KernelSpace,
// and a region that passes the free-page checks goes back zero-filled, its slot freed.
#include <string.h>

#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/support/fake_board.h"
#include "tests/unit/kernel/memory/region_world.h"

namespace {

using PageRegions = RegionTest;

// The 32-bit address is widened straight to a pointer, so the memory it names has to lie in the
// low 4 GiB of the test process. A length of 0 gives true.
bool AllBytes(uint32_t address, uint32_t length, uint8_t value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(address));
  for (uint32_t i = 0; i < length; i++)
    if (p[i] != value) return false;
  return true;
}

TEST_F(PageRegions, AllocateAndReturnKeepTheFreePageCount) {
  AsUser();
  ReturnPageToAddressSpace(W.user, W.pool + 3 * kPageSize);
  // Page 4 goes back after page 3, and the free list hands out the last page returned first, so
  // the region below has to be page 4.
  ReturnPageToAddressSpace(W.user, W.pool + 4 * kPageSize);
  Object handle = 0x55;
  ASSERT_EQ(AllocatePageRegion(W.user_object, W.user, &handle), Success);
  EXPECT_EQ(W.user->FreePageCount, 1u);
  KernelObject* region = LookupObjectIndex(W.user, handle);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(RegionFirst(region), PoolPage(4)) << "the head of the free list";
  EXPECT_EQ(RegionLast(region), PoolPage(5) - 1);
  EXPECT_EQ(RegionAttributes(region), kRwx);
  // Space and owner differ: the region is physical and sits on KernelSpace's list, while its slot
  // is in the user's table.
  EXPECT_EQ(RegionSpace(region), KernelSpace);
  EXPECT_EQ(RegionOwner(region), W.user);
  EXPECT_EQ(Regions(KernelSpace).back(), region);

  // Counted while the region still holds its slot, so the return has to raise the number by
  // exactly one.
  uint32_t free_slots = FreeSlots(W.user);
  ASSERT_EQ(ReturnMemoryRegionToAddressSpace(W.user_object, W.user, region), Success);
  EXPECT_EQ(W.user->FreePageCount, 2u);
  EXPECT_EQ(W.user->FreePages, W.pool + 4 * kPageSize);
  // The first word of a free page links to the next one, here page 3, so the check starts 4 bytes
  // in.
  EXPECT_TRUE(AllBytes(PoolPage(4) + 4, kPageSize - 4, 0)) << "zero-filled (but the link word)";
  EXPECT_EQ(region->Class, nullptr);
  EXPECT_EQ(FreeSlots(W.user), free_slots + 1);
  EXPECT_TRUE(Regions(KernelSpace).empty());

  // FreeMemoryRegionPages gives the page to KernelSpace.
  ASSERT_EQ(AllocatePageRegion(W.user_object, W.user, &handle), Success);
  region = LookupObjectIndex(W.user, handle);
  ASSERT_EQ(FreeMemoryRegionPages(region, W.user), Success);
  EXPECT_EQ(KernelSpace->FreePageCount, 1u);
  // Two pages were free before this allocation took one; the free gave that page to KernelSpace,
  // so the user stays at 1.
  EXPECT_EQ(W.user->FreePageCount, 1u);
}

TEST_F(PageRegions, AllocateErrors) {
  AsUser();
  // A nonzero start value shows that a failing call still writes 0 to the handle.
  Object handle = 0x55;
  EXPECT_EQ(AllocatePageRegion(W.user_object, W.user, &handle), NoPagesOnFreeList);
  EXPECT_EQ(handle, 0u);
  ReturnPageToAddressSpace(W.user, W.pool);
  // A page is on the list by now, so the error can come only from KernelSpace, the space the new
  // region would belong to.
  KernelSpace->Object->StateFlags |= kObjectBeingClosed;
  EXPECT_EQ(AllocatePageRegion(W.user_object, W.user, &handle), AddressSpaceIsUseless);
  KernelSpace->Object->StateFlags &= ~kObjectBeingClosed;
  // A table that cannot grow, and then the page (which growing would have taken).
  TakePageFromAddressSpace(W.user);
  // With no page on the free list the table cannot grow, so the loop ends when the last slot is
  // taken.
  while (AllocateObject(W.user, nullptr, ClassRecord(kClassSemaphore))) {
  }
  ReturnPageToAddressSpace(W.user, W.pool);
  // The call takes the only page for the region first, which leaves none for the table to grow
  // into. The failure must then undo that step, or the page would be lost to the space.
  EXPECT_EQ(AllocatePageRegion(W.user_object, W.user, &handle), ObjectTableIsFull);
  EXPECT_EQ(W.user->FreePageCount, 1u) << "the page went back";
  EXPECT_EQ(W.user->FreePages, W.pool);
}

TEST_F(PageRegions, ReturnChecksComeInOrderAndChangeNothing) {
  AsUser();
  KernelObject* two_pages = PoolRegion(W.user, 0, 2);
  // It runs from 0x100 inside page 2 to 0xff inside page 3, both included, which is one page in
  // length. It therefore passes the size check and fails on alignment alone.
  KernelObject* unaligned = CreateMemoryRegionObject(W.user, KernelSpace, PoolPage(2) + 0x100,
                                                     PoolPage(3) + 0xff, kRwx, nullptr);
  KernelObject* virtual_page = UserRegion(0x40000, kPageSize);
  KernelObject* mapped_onto = PoolRegion(W.user, 9, 1);
  RecordMapping(UserRegion(0x80000, kPageSize), mapped_onto, 1);
  // Each region has one fault: apart from the property named it is a single aligned physical page
  // with full access and no mapping.
  struct Case {
    const char* what;
    KernelObject* region;
    Error error;
  } cases[] = {
      {"two pages", two_pages, PageIsWrongSize},
      {"not page aligned", unaligned, NotAlignedOnAPageBoundary},
      {"virtual", virtual_page, NotAPhysicalMemoryRegion},
      {"no read", PoolRegion(W.user, 3, 1, kRegionWrite | kRegionExecute), PageDoesNotHaveReadAccess},
      {"no write", PoolRegion(W.user, 4, 1, kRegionRead | kRegionExecute), PageDoesNotHaveWriteAccess},
      {"no execute", PoolRegion(W.user, 5, 1, kRegionRead | kRegionWrite), PageDoesNotHaveExecuteAccess},
      {"volatile", PoolRegion(W.user, 6, 1, kRwx | kRegionVolatile), PageContainsVolatileMemory},
      {"I/O space", PoolRegion(W.user, 7, 1, kRwx | kRegionIOSpace), PageIsInIOSpace},
      {"I/O coherent", PoolRegion(W.user, 8, 1, kRwx | kRegionIOCoherent), PageIsIOCoherent},
      {"mapped onto", mapped_onto, PageIsMapped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReturnMemoryRegionToAddressSpace(W.user_object, W.user, c.region), c.error) << c.what;
    EXPECT_EQ(W.user->FreePageCount, 0u) << c.what;
    EXPECT_EQ(c.region->Class, ClassRecord(kClassMemoryRegion)) << c.what;
  }
  // The ten pages used above still hold the 0xa5 pattern, so a refusal comes before the first byte
  // is cleared.
  EXPECT_TRUE(AllBytes(PoolPage(0), 10 * kPageSize, 0xa5)) << "no page was filled";
}

TEST_F(PageRegions, AReturnCutShortResumesItsFillAndResetsTheCallersDevices) {
  AsUser();
  Object handle;
  KernelObject* region = PoolRegion(W.user, 1, 1, kRwx, &handle);
  // This Link belongs to KernelSpace, so the one reset expected below is owed to the caller's own
  // device.
  CreateLinkObject(region, KernelSpace, nullptr);
  ArmDevice();
  int attempts = 0;
  Error error;
  // Every attempt gets a fresh allowance of 20 tests. The first fills 19 pieces, the next five 100
  // more, which makes 119, and the seventh the last 9 of 128. The limit of 100 ends the loop if no
  // progress is made.
  do {
    RescheduleRequested = 0;
    RescheduleTestCountdown = 20;  // 20 pieces of 128 bytes per attempt
    error = ReturnMemoryRegionToAddressSpace(W.user_object, W.user, region);
    attempts++;
    if (error == Preempted && attempts == 1) {
      // The progress is kept in the region itself, in bytes: 19 * 128 = 2432. The next attempt
      // goes on from there.
      EXPECT_EQ(region->ClassWords[kRegionFillProgressWord], 19u * 128) << "after the 20th test";
      EXPECT_EQ(W.user->FreePageCount, 0u);
    }
  } while (error == Preempted && attempts < 100);
  ASSERT_EQ(error, Success);
  EXPECT_EQ(attempts, 7) << "128 pieces: 19 in the first attempt (the device sweep takes a test), "
                            "20 in each further one";
  EXPECT_GE(fake_board.watchdog_kicks, 128u);
  // Seven attempts still make one reset, since the repeats must not sweep the device again.
  EXPECT_EQ(W.device_resets, 1);
  EXPECT_TRUE(AllBytes(PoolPage(1) + 4, kPageSize - 4, 0));
  EXPECT_EQ(W.user->FreePageCount, 1u);
  EXPECT_EQ(KernelSpace->Regions, nullptr);
}

TEST_F(PageRegions, BootPagesAreTakenAsTheyAre) {
  AsKernel();
  KernelObject* region = PoolRegion(KernelSpace, 2, 1);
  // The flag makes the free skip the fill, and it has to be cleared again before other tests free
  // pages.
  BootPagesBeingAdded = 1;
  ASSERT_EQ(FreeMemoryRegionPages(region, KernelSpace), Success);
  BootPagesBeingAdded = 0;
  EXPECT_EQ(KernelSpace->FreePageCount, 1u);
  EXPECT_TRUE(AllBytes(PoolPage(2) + 4, kPageSize - 4, 0xa5));
}

TEST_F(PageRegions, ASplitBetweenTwoAttemptsStartsTheFillAfresh) {
  // A fill cut short, then the region changes shape: its old progress must not skip bytes
  // of the page it is returned as later.
  AsKernel();
  KernelObject* region = PoolRegion(KernelSpace, 4, 1);
  // The third test cuts the fill short, which leaves some pieces zeroed and a progress in the
  // region.
  RescheduleTestCountdown = 3;
  ASSERT_EQ(FreeMemoryRegionPages(region, KernelSpace), Preempted);
  RescheduleRequested = 0;
  KernelObject* lower = PoolRegion(KernelSpace, 3, 1);
  // Puts the pattern back over what the first attempt zeroed, so old zeros cannot pass for a new
  // fill.
  memset(W.pool + 4 * kPageSize, 0xa5, kPageSize);
  ASSERT_EQ(CombineMemoryRegions(region, lower), Success);
  Object upper_handle;
  // Combining made the region pages 3 and 4; splitting one page off the low end leaves it as page
  // 4 again. The bounds match those of the interrupted fill, so they cannot show that the old
  // progress is stale.
  ASSERT_EQ(SplitMemoryRegion(region, KernelSpace, kPageSize, &upper_handle), Success);
  ASSERT_EQ(RegionFirst(region), PoolPage(4));
  ASSERT_EQ(FreeMemoryRegionPages(region, KernelSpace), Success);
  // A fill resumed at the old progress would leave 0xa5 at the start of the page.
  EXPECT_TRUE(AllBytes(PoolPage(4) + 4, kPageSize - 4, 0));
}

}  // namespace
