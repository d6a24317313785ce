// With virtual-memory management linked in, closing a mapped region goes through its unmap,
// whose Preempted makes the close repeat.
#include "kernel/scheduling/list.h"
#include "tests/unit/kernel/memory/region_world.h"

namespace {

int unmap_calls;

}  // namespace

Error UnmapMemoryRegionMappings(KernelObject* region) {
  // The first attempt unmaps one page and is cut short.
  if (unmap_calls++ == 0) {
    region->ClassWords[kRegionPagesMappedWord]--;
    return Preempted;
  }
  auto* physical = ClassPointer<KernelObject>(region, kRegionMappingWord);
  ListRemove(&RegionMappingListDescriptor,
             reinterpret_cast<void**>(&physical->ClassWords[kRegionMappedHeadWord]), region);
  region->ClassWords[kRegionMappingWord] = 0;
  region->ClassWords[kRegionPagesMappedWord] = 0;
  return Success;
}

namespace {

using RegionUnmap = RegionTest;

TEST_F(RegionUnmap, ClosingAMappedRegionRepeatsWhileItsUnmapIsCutShort) {
  AsUser();
  unmap_calls = 0;
  KernelObject* physical = PoolRegion(W.user, 0, 2);
  Object handle;
  KernelObject* view = UserRegion(0x40000, 2 * kPageSize, kRwx, &handle);
  RecordMapping(view, physical, 2);
  ASSERT_EQ(BeginCloseObject(W.user_object, handle, 0), Success);
  EXPECT_EQ(EndCloseObject(W.user_object, handle, 0, nullptr), Preempted);
  EXPECT_EQ(view->ClassWords[kRegionPagesMappedWord], 1u);
  EXPECT_EQ(Regions(W.user), std::vector<KernelObject*>{view}) << "still listed until unmapped";
  EXPECT_EQ(EndCloseObject(W.user_object, handle, 0, nullptr), Success);
  EXPECT_EQ(unmap_calls, 2);
  EXPECT_EQ(view->Class, nullptr);
  EXPECT_TRUE(Regions(W.user).empty());
  EXPECT_FALSE(RegionIsMappedOnto(physical));
}

}  // namespace
