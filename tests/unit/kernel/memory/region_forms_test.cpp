// The kernel-space forms: handles are slot addresses, a Link is followed once, and the
// preemption point is this binary's own, which plays the main loop's pass for a parked form.
#include <string.h>

#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/support/form_preemption_point.h"
#include "tests/unit/kernel/memory/region_world.h"


namespace {

class RegionForms : public RegionTest {
 protected:
  void SetUp() override {
    RegionTest::SetUp();
    // Both are globals of this binary and would carry over from the test before.
    form_parks = 0;
    form_rearm = 0;
    // Follows the base SetUp, which builds the world it works in.
    AsKernel();
  }
  // Fits the kernel-space forms only: there the object's address is its handle.
  static Object H(KernelObject* o) { return Object(uintptr_t(o)); }
};

TEST_F(RegionForms, FillRepeatsUntilDoneAndKeepsItsPosition) {
  KernelObject* region = PoolRegion(KernelSpace, 0, 1);
  // Two settings are needed: RescheduleTestCountdown governs the first attempt, and form_rearm the
  // attempts after a park.
  form_rearm = 4;
  RescheduleTestCountdown = 4;
  // Address and length are passed by value, so the form itself has to keep the position between
  // attempts. 1024 bytes make 8 pieces of 128.
  ASSERT_EQ(FillMemoryRegion(H(region), PoolPage(0), 1024, 0x11), Success);
  EXPECT_EQ(form_parks, 1u) << "8 pieces, 4 per attempt, the last without a test";
  for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(W.pool[i], 0x11) << i;
  EXPECT_EQ(W.pool[1024], 0xa5);
}

TEST_F(RegionForms, CopiesBetweenKernelBuffersAndRegions) {
  KernelObject* region = PoolRegion(KernelSpace, 0, 1);
  uint8_t source[300], back[300];
  for (uint32_t i = 0; i < sizeof source; i++) source[i] = uint8_t(3 * i);
  form_rearm = 1;
  RescheduleTestCountdown = 1;
  ASSERT_EQ(WriteMemoryRegion(H(region), PoolPage(0) + 40, Phys(source), sizeof source), Success);
  // Offset 40 does not shorten the first piece, as it would in a fill, which would begin with 128
  // - 40 = 88 bytes. The count is checked before the read, which can park too.
  EXPECT_EQ(form_parks, 2u) << "pieces of 128, 128 and 44";
  ASSERT_EQ(ReadMemoryRegion(H(region), PoolPage(0) + 40, Phys(back), sizeof back), Success);
  EXPECT_EQ(memcmp(source, back, sizeof back), 0);
}

TEST_F(RegionForms, ObjectChecksOfTheForms) {
  KernelObject* region = PoolRegion(KernelSpace, 0, 2);
  // The Link stands in for the region's own handle in the first call below.
  KernelObject* link = CreateLinkObject(region, KernelSpace, nullptr);
  uint32_t first = 0, last = 0, shift = 0;
  EXPECT_EQ(GetMemoryRegionAddresses(H(link), &first, &last), Success) << "through a Link";
  EXPECT_EQ(first, PoolPage(0));
  EXPECT_EQ(last, PoolPage(2) - 1);
  EXPECT_EQ(GetMemoryRegionPageShift(H(region), &shift), Success);
  // A shift of 14 means pages of 16384 bytes.
  EXPECT_EQ(shift, 14u);
  EXPECT_EQ(GetMemoryRegionPageShift(H(region), nullptr), MustNotBeNULL);
  // The missing output pointer does not matter in these two calls, because the object is refused
  // first.
  EXPECT_EQ(SplitMemoryRegion(0, 1, nullptr), NULLObjectSpecified);
  EXPECT_EQ(SplitMemoryRegion(H(KernelSpace->Object), 1, nullptr), IncorrectObjectType);
  EXPECT_EQ(ReturnMemoryRegionToAddressSpace(H(KernelSpace->Object), H(W.user_object)),
            IncorrectObjectType)
      << "the region argument is checked too";
  EXPECT_EQ(CombineMemoryRegions(H(region), 0), NULLObjectSpecified);
}

TEST_F(RegionForms, PagesComeAndGoThroughTheForms) {
  // Gives the kernel space a free page, which the allocation below then hands out: pool page 5.
  ReturnPageToAddressSpace(KernelSpace, W.pool + 5 * kPageSize);
  Object page = 0;
  ASSERT_EQ(AllocatePageRegion(H(KernelSpace->Object), &page), Success);
  auto* region = reinterpret_cast<KernelObject*>(uintptr_t(page));
  EXPECT_EQ(RegionFirst(region), PoolPage(5));
  Object half;
  ASSERT_EQ(SplitMemoryRegion(page, kPageSize / 2, &half), Success);
  // After the split this handle covers only half a page, and a page can be freed only whole.
  // Combining the halves makes it whole again.
  EXPECT_EQ(FreeMemoryRegionPages(page), PageIsWrongSize);
  ASSERT_EQ(CombineMemoryRegions(page, half), Success);
  form_rearm = 10;
  RescheduleTestCountdown = 10;
  ASSERT_EQ(ReturnMemoryRegionToAddressSpace(H(KernelSpace->Object), page), Success);
  // Returning a page makes more than 10 reschedule tests, so it parks at least once and must still
  // finish.
  EXPECT_GT(form_parks, 0u);
  // The page taken from the free list is back on it, and counted once.
  EXPECT_EQ(KernelSpace->FreePageCount, 1u);
  uint32_t progress = 0;
  KernelObject* physical = PoolRegion(KernelSpace, 0, 1);
  EXPECT_EQ(SetMemoryRegionAttributes(H(physical), kRegionRead, progress),
            CantChangeAttributesOnAPhysicalMemoryRegion);
}

}  // namespace
