// Regions as coins: splitting and combining (their errors in order, round trips, Links and the
// device reset of their holders), closing, moving between AddressSpaces, walking a space's
// regions, attributes and the physical range other parts ask for.
#include <string.h>

#include <vector>

#include "kernel/devices/iodevice.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/memory/region_world.h"

namespace {

using RegionObjects = RegionTest;

TEST_F(RegionObjects, SplitErrorsComeInOrder) {
  AsUser();
  KernelObject* physical = PoolRegion(W.user, 0, 2);
  KernelObject* virtual_region = UserRegion(0x40000, 2 * kPageSize);
  KernelObject* onto = UserRegion(0x80000, kPageSize);
  KernelObject* mapped_onto = PoolRegion(W.user, 4, 1);
  RecordMapping(onto, mapped_onto, 1);
  // Kept for the full-table check after the loop; it is allocated now because no slot will be left
  // by then.
  KernelObject* dying = PoolRegion(W.user, 6, 1);
  // Apart from the two length rows, the lengths are valid, so the error comes from the state of
  // the region or the space. The last row asks for 0x8001 bytes of a region of 0x8000.
  struct Case {
    const char* what;
    KernelObject* region;
    uint32_t length;
    Error error;
  } cases[] = {
      {"space being closed", virtual_region, 1, AddressSpaceIsUseless},
      {"physical region with a mapping onto it", mapped_onto, 1, MemoryRegionIsMappedTo},
      {"mapped virtual region", onto, 1, MemoryRegionIsMapped},
      {"length 0", physical, 0, MemoryRegionMayNotBeEmpty},
      {"one byte more than the region", physical, 2 * kPageSize + 1, SizeIsTooLarge},
  };
  for (const Case& c : cases) {
    // Only the first row closes the space, and the flag is cleared at the end of each pass so that
    // it cannot hide the errors of later rows.
    if (c.error == AddressSpaceIsUseless) W.user_object->StateFlags |= kObjectBeingClosed;
    Object out = 0x1234;
    // Noted before the call, as a refused split must leave both ends where they were.
    uint32_t first = RegionFirst(c.region), last = RegionLast(c.region);
    EXPECT_EQ(SplitMemoryRegion(c.region, W.user, c.length, &out), c.error) << c.what;
    EXPECT_EQ(out, 0u) << c.what << ": the output is written always";
    EXPECT_EQ(RegionFirst(c.region), first) << c.what;
    EXPECT_EQ(RegionLast(c.region), last) << c.what;
    W.user_object->StateFlags &= ~kObjectBeingClosed;
  }
  // A table that cannot grow.
  while (AllocateObject(W.user, nullptr, ClassRecord(kClassSemaphore))) {
  }
  Object out;
  // Half a page is a valid length, so only the missing slot can stop this split.
  EXPECT_EQ(SplitMemoryRegion(dying, W.user, kPageSize / 2, &out), ObjectTableIsFull);
  // The region must not shrink unless there is a slot for the piece, or the bytes cut off would
  // belong to no region.
  EXPECT_EQ(RegionFirst(dying), PoolPage(6));
}

TEST_F(RegionObjects, SplitAndCombineRoundTrip) {
  AsUser();
  Object whole_handle;
  KernelObject* whole = PoolRegion(W.user, 0, 3, kRwx, &whole_handle);
  // Counted with only the whole region allocated; the split takes one slot and the combine has to
  // give it back.
  uint32_t free_before = FreeSlots(W.user);
  Object piece_handle;
  // The piece is cut from the low end and gets the new handle, while the old region keeps the
  // rest. Pages 0 to 2 become page 0 for the piece and pages 1 to 2 for the old region.
  ASSERT_EQ(SplitMemoryRegion(whole, W.user, kPageSize, &piece_handle), Success);
  KernelObject* piece = LookupObjectIndex(W.user, piece_handle);
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(RegionFirst(piece), PoolPage(0));
  EXPECT_EQ(RegionLast(piece), PoolPage(1) - 1);
  EXPECT_EQ(RegionFirst(whole), PoolPage(1));
  EXPECT_EQ(whole->ClassWords[kRegionBaseWord], PoolPage(1)) << "the base follows First";
  EXPECT_EQ(RegionLast(whole), PoolPage(3) - 1);
  EXPECT_EQ(RegionSpace(piece), KernelSpace);
  EXPECT_EQ(RegionOwner(piece), W.user);
  EXPECT_EQ(RegionAttributes(piece), kRwx);
  // The piece follows the region it was cut from on the list, although its addresses are lower.
  EXPECT_EQ(Regions(KernelSpace), (std::vector<KernelObject*>{whole, piece}));

  // The piece lies below: combining it onto the rest gives the whole back and frees its slot.
  EXPECT_EQ(CombineMemoryRegions(piece, whole), MemoryRegionsNotContiguous) << "wrong order";
  // The second region must end right below the first: the piece ends at PoolPage(1) - 1 and the
  // rest begins at PoolPage(1). The first region grows downwards and the second disappears.
  ASSERT_EQ(CombineMemoryRegions(whole, piece), Success);
  EXPECT_EQ(RegionFirst(whole), PoolPage(0));
  EXPECT_EQ(RegionLast(whole), PoolPage(3) - 1);
  EXPECT_EQ(whole->ClassWords[kRegionBaseWord], PoolPage(0));
  EXPECT_EQ(piece->Class, nullptr);
  EXPECT_EQ(FreeSlots(W.user), free_before);
  EXPECT_EQ(Regions(KernelSpace), (std::vector<KernelObject*>{whole}));
}

TEST_F(RegionObjects, SplittingOffTheWholeLengthLeavesTheOldHandleUseless) {
  AsUser();
  Object old_handle;
  KernelObject* old_region = PoolRegion(W.user, 2, 1, kRwx, &old_handle);
  Object new_handle;
  // The length is that of the whole region, so nothing is left for the old one. It is closed in
  // place, and its slot stays taken because the caller still holds the handle.
  ASSERT_EQ(SplitMemoryRegion(old_region, W.user, kPageSize, &new_handle), Success);
  KernelObject* fresh = LookupObjectIndex(W.user, new_handle);
  EXPECT_EQ(RegionFirst(fresh), PoolPage(2));
  EXPECT_EQ(RegionLast(fresh), PoolPage(3) - 1);
  EXPECT_EQ(GetObjectStateError(old_region), ObjectIsUseless);
  EXPECT_EQ(old_region->Class, ClassRecord(kClassMemoryRegion)) << "the handle stays";
  // The new region is alone on the list; two entries would describe the same page twice.
  EXPECT_EQ(Regions(KernelSpace), (std::vector<KernelObject*>{fresh}));
  // Closing the old handle later finds the region's own close already done.
  ASSERT_EQ(BeginCloseObject(W.user_object, old_handle, 0), Success);
  ASSERT_EQ(EndCloseObject(W.user_object, old_handle, 0, nullptr), Success);
  EXPECT_EQ(old_region->Class, nullptr);
  // The late close must not take the new region off the list or touch its page.
  EXPECT_EQ(Regions(KernelSpace), (std::vector<KernelObject*>{fresh}));
}

TEST_F(RegionObjects, SplitOfAWholeVirtualSpaceDoesNotOverflow) {
  AsUser();
  // This region has 2^32 bytes, a length that wraps to 0 in 32 bits.
  KernelObject* all = CreateMemoryRegionObject(W.user, W.user, 0, 0xffffffffu, kRwx, nullptr);
  Object piece;
  // The piece takes 0 to 0xfffffffe and leaves the byte at 0xffffffff. A size computed as last -
  // first + 1 would be 0 here, and the length would be refused as too large.
  EXPECT_EQ(SplitMemoryRegion(all, W.user, 0xffffffffu, &piece), Success);
  EXPECT_EQ(RegionFirst(all), 0xffffffffu);
  EXPECT_EQ(RegionLast(all), 0xffffffffu);
  EXPECT_EQ(GetObjectStateError(all), Success) << "one byte is left";
}

TEST_F(RegionObjects, SplitOfALinkedPhysicalRegionResetsTheLinkHoldersDevices) {
  AsKernel();
  KernelObject* region = PoolRegion(KernelSpace, 0, 2);
  // The Link stays with the old region, which is about to lose its low page. The holder's devices
  // may still be using that page, so they are reset before the split.
  CreateLinkObject(region, W.user, nullptr);
  ArmDevice();
  RescheduleTestCountdown = 1;  // the sweep stops after its first (and only) device
  Object piece;
  // The cut comes after the reset and before any change of bounds, so the call can be repeated
  // with the same arguments.
  EXPECT_EQ(SplitMemoryRegion(region, KernelSpace, kPageSize, &piece), Preempted);
  EXPECT_EQ(W.device_resets, 1);
  EXPECT_EQ(RegionFirst(region), PoolPage(0)) << "nothing split yet";
  RescheduleRequested = 0;
  // The device was dealt with in the first attempt, so the repeat goes straight on to the split.
  EXPECT_EQ(SplitMemoryRegion(region, KernelSpace, kPageSize, &piece), Success);
  EXPECT_EQ(W.device_resets, 1) << "the repeat resets nothing twice";
  EXPECT_EQ(RegionFirst(region), PoolPage(1));
}

TEST_F(RegionObjects, CombineErrorsComeInOrder) {
  AsUser();
  KernelObject* low = PoolRegion(W.user, 0, 1);
  KernelObject* high = PoolRegion(W.user, 1, 1);
  KernelObject* read_only_high = PoolRegion(W.user, 2, 1, kRegionRead);
  KernelObject* read_only_low = PoolRegion(W.user, 1, 1, kRegionRead);
  KernelObject* user_low = UserRegion(0x40000, kPageSize);
  KernelObject* user_high = UserRegion(0x44000, kPageSize);
  KernelObject* at_zero = UserRegion(0, kPageSize);
  // The last address is 0xffffffff, so last + 1 wraps to 0, just where at_zero begins. Without a
  // guard the two would pass for neighbours.
  KernelObject* top = CreateMemoryRegionObject(W.user, W.user, 0xffffc000u, 0xffffffffu, kRwx,
                                               nullptr);
  KernelObject* mapped_low = PoolRegion(W.user, 4, 1);
  KernelObject* mapped_high = PoolRegion(W.user, 5, 1);
  KernelObject* onto = UserRegion(0x80000, kPageSize);
  KernelObject* onto_high = UserRegion(0x84000, kPageSize);
  // Marks mapped_high as mapped onto and onto as mapped. Each has a free neighbour one page away,
  // so the mapping is the only thing that stops those two rows.
  RecordMapping(onto, mapped_high, 1);
  // The rows run in turn on shared regions, so a row that succeeds changes what later ones see. In
  // the second row pages 2 and 0 are not adjacent either, which shows that attributes are compared
  // before addresses.
  struct Case {
    const char* what;
    KernelObject* region;
    KernelObject* second;
    Error error;
  } cases[] = {
      {"physical and virtual", high, user_low, TheMemoryRegionsAreNotFromTheSameAddressSpace},
      {"different attributes", read_only_high, low, MemoryRegionsHaveDifferentAttributes},
      {"second above the first", low, high, MemoryRegionsNotContiguous},
      {"adjacent physical regions", read_only_high, read_only_low, Success},
      {"onto a region at address 0", at_zero, top, MemoryRegionsNotContiguous},
      {"itself", high, high, MemoryRegionsNotContiguous},
      {"mapped onto", mapped_high, mapped_low, MemoryRegionIsMappedTo},
      {"mapped", onto_high, onto, MemoryRegionIsMapped},
      {"adjacent virtual regions", user_high, user_low, Success},
  };
  for (const Case& c : cases) {
    uint32_t first = RegionFirst(c.region);
    EXPECT_EQ(CombineMemoryRegions(c.region, c.second), c.error) << c.what;
    if (c.error != Success) {
      // A refused combine leaves the first region's start where it was.
      EXPECT_EQ(RegionFirst(c.region), first) << c.what;
    }
  }
  // The upper region grew down from 0x44000 by one page of 0x4000 bytes.
  EXPECT_EQ(RegionFirst(user_high), 0x40000u);
  // Page 2 took in page 1, so the region now begins one page lower.
  EXPECT_EQ(RegionFirst(read_only_high), PoolPage(1));
}

TEST_F(RegionObjects, CombineBreaksLinksAndFreesTheSlotWhereItLives) {
  // The caller holds a Link to the lower region, whose slot lies in KernelSpace's table.
  AsUser();
  KernelObject* upper = PoolRegion(W.user, 1, 1);
  Object lower_handle;
  // Both regions are physical and on KernelSpace's list, so they can be combined, although their
  // slots are in different tables.
  KernelObject* lower = PoolRegion(KernelSpace, 0, 1, kRwx, &lower_handle);
  Object link_handle;
  KernelObject* link = CreateLinkObject(lower, W.user, &link_handle);
  ArmDevice();
  // Counted after the Link has taken its slot, so only the combine can change the numbers.
  uint32_t user_free = FreeSlots(W.user), kernel_free = FreeSlots(KernelSpace);
  ASSERT_EQ(CombineMemoryRegions(upper, lower), Success);
  EXPECT_EQ(RegionFirst(upper), PoolPage(0));
  EXPECT_EQ(W.device_resets, 1) << "the Link holder's devices were reset";
  // The Link does not pass to the grown region. That would give its holder the upper page as well,
  // which it was never given.
  EXPECT_EQ(GetObjectStateError(link), ObjectIsUseless);
  EXPECT_EQ(LinkTarget(link), nullptr);
  EXPECT_EQ(lower->Class, nullptr);
  // The slot must go back to the table it came from; counting it in the caller's would upset both
  // tables.
  EXPECT_EQ(FreeSlots(KernelSpace), kernel_free + 1) << "freed in the table that held it";
  EXPECT_EQ(FreeSlots(W.user), user_free) << "the caller's table is left as it was";
  EXPECT_EQ(LookupObjectIndex(W.user, link_handle), link);
}

TEST_F(RegionObjects, CloseLeavesTheListAndDropsMappingRelations) {
  AsUser();
  KernelObject* physical = PoolRegion(W.user, 0, 1);
  KernelObject* a = UserRegion(0x40000, kPageSize);
  KernelObject* b = UserRegion(0x80000, kPageSize);
  // Two views of one page, recorded in the order a, b, so a is at the head of the mapping list.
  RecordMapping(a, physical, 1);
  RecordMapping(b, physical, 1);
  // This calls the class's own close and not the two-part object close, so the slot stays taken
  // and the state can still be read.
  ASSERT_EQ(CloseMemoryRegion(a, nullptr), Success);
  EXPECT_EQ(GetObjectStateError(a), ObjectIsUseless);
  EXPECT_EQ(RegionOwner(a), nullptr);
  EXPECT_FALSE(RegionIsMapped(a));
  EXPECT_EQ(Regions(W.user), (std::vector<KernelObject*>{b}));
  // The head moves on from a to b. The word holds a physical address, hence Phys, and one left
  // pointing to a would lead to a closed region.
  EXPECT_EQ(physical->ClassWords[kRegionMappedHeadWord], Phys(b)) << "b stays mapped onto it";
  ASSERT_EQ(CloseMemoryRegion(physical, nullptr), Success);
  // Closing the physical region also ends the mapping of the views that remain.
  EXPECT_FALSE(RegionIsMapped(b));
  EXPECT_EQ(Regions(KernelSpace), std::vector<KernelObject*>{});
  EXPECT_EQ(CloseMemoryRegion(physical, nullptr), Success) << "a repeated close finds it done";
}

TEST_F(RegionObjects, MoveKeepsThePlaceInTheListAndResetsTheOldOwnersDevices) {
  AsKernel();
  KernelObject* before = PoolRegion(KernelSpace, 0, 1);
  Object handle;
  // Put between two KernelSpace regions, so that a move which appended the region to the list
  // would show in the order.
  KernelObject* moving = PoolRegion(W.user, 1, 2, kRwx | kRegionVolatile, &handle);
  KernelObject* after = PoolRegion(KernelSpace, 3, 1);
  ArmDevice();
  Object progress = 0;
  ASSERT_EQ(MoveObjectToAddressSpace(W.user, moving, KernelSpace, &progress), Success);
  auto* moved = reinterpret_cast<KernelObject*>(uintptr_t(progress));
  EXPECT_EQ(moving->Class, nullptr);
  // The new object takes over the place of the old one, with its neighbours on both sides.
  EXPECT_EQ(Regions(KernelSpace), (std::vector<KernelObject*>{before, moved, after}));
  EXPECT_EQ(RegionOwner(moved), KernelSpace);
  // The move changes the owner alone: a physical region belongs to KernelSpace before and after.
  EXPECT_EQ(RegionSpace(moved), KernelSpace);
  EXPECT_EQ(RegionFirst(moved), PoolPage(1));
  EXPECT_EQ(RegionLast(moved), PoolPage(3) - 1);
  EXPECT_EQ(moved->ClassWords[kRegionBaseWord], PoolPage(1));
  EXPECT_EQ(RegionAttributes(moved), kRwx | kRegionVolatile);
  // The old owner loses the memory, so its devices are stopped.
  EXPECT_EQ(W.device_resets, 1);

  // An I/O-coherent region needs no reset.
  Object coherent_handle;
  KernelObject* coherent = PoolRegion(W.user, 5, 1, kRwx | kRegionIOCoherent, &coherent_handle);
  // Armed again, so that a reset would be counted; the number staying at 1 shows that none took
  // place.
  ArmDevice();
  progress = 0;
  ASSERT_EQ(MoveObjectToAddressSpace(W.user, coherent, KernelSpace, &progress), Success);
  EXPECT_EQ(W.device_resets, 1);
}

TEST_F(RegionObjects, MoveCarriesMappingsAcrossPreemptions) {
  AsUser();
  KernelObject* physical = PoolRegion(W.user, 0, 1);
  // Three views at 0x40000, 0x80000 and 0xc0000, all mapped onto the one physical region that
  // moves.
  KernelObject* views[3];
  for (int i = 0; i < 3; i++) {
    views[i] = UserRegion(0x40000 + i * 0x40000, kPageSize);
    RecordMapping(views[i], physical, 1);
  }
  Object progress = 0;
  RescheduleTestCountdown = 1;
  int attempts = 0;
  Error error;
  do {
    RescheduleRequested = 0;
    if (attempts) RescheduleTestCountdown = 1;
    // The same progress word goes into each attempt; with a word cleared in between, the move
    // could not find the new object it has already begun to fill.
    error = MoveObjectToAddressSpace(W.user, physical, KernelSpace, &progress);
    attempts++;
  } while (error == Preempted && attempts < 10);
  ASSERT_EQ(error, Success);
  EXPECT_GT(attempts, 2) << "one mapping repointed per attempt";
  auto* moved = reinterpret_cast<KernelObject*>(uintptr_t(progress));
  // Each view stores the physical address of the region behind it. The old object's slot goes with
  // the move, so a view left out would point to a freed slot.
  for (KernelObject* v : views) EXPECT_EQ(v->ClassWords[kRegionMappingWord], Phys(moved));
  // The order of the mapping list is kept: the first view recorded is still its head.
  EXPECT_EQ(moved->ClassWords[kRegionMappedHeadWord], Phys(views[0]));

  // A mapped virtual region takes its place in the physical region's mapping list.
  progress = 0;
  // The middle view is moved, so it has a neighbour on each side, and both of their links must be
  // changed to the new object.
  ASSERT_EQ(MoveObjectToAddressSpace(W.user, views[1], KernelSpace, &progress), Success);
  auto* moved_view = reinterpret_cast<KernelObject*>(uintptr_t(progress));
  EXPECT_EQ(moved_view->ClassWords[kRegionMappingWord], Phys(moved));
  EXPECT_EQ(views[0]->ClassWords[kRegionMapNextWord], Phys(moved_view));
  EXPECT_EQ(views[2]->ClassWords[kRegionMapPrevWord], Phys(moved_view));
}

TEST_F(RegionObjects, GetNextMemoryRegionWalksTheSpacesList) {
  AsUser();
  KernelObject* a = UserRegion(0x40000, kPageSize);
  KernelObject* b = UserRegion(0x80000, kPageSize);
  // The user owns this region, but it is on KernelSpace's list, so the walk of the user space's
  // list refuses it below.
  KernelObject* physical = PoolRegion(W.user, 0, 1);
  Object link = 0x77;
  ASSERT_EQ(GetNextMemoryRegion(W.user_object, W.user, a, &link), Success);
  KernelObject* next = LookupObjectIndex(W.user, link);
  ASSERT_NE(next, nullptr);
  // The walk does not hand out the region itself but a new Link to it in the caller's table.
  EXPECT_EQ(LinkTarget(next), b);
  link = 0x77;
  EXPECT_EQ(GetNextMemoryRegion(W.user_object, W.user, b, &link), Success);
  // The end of the list is a Success with a handle of 0, so a caller has to test the handle as
  // well as the result.
  EXPECT_EQ(link, 0u) << "after the last region";
  link = 0x77;
  EXPECT_EQ(GetNextMemoryRegion(W.user_object, W.user, physical, &link),
            MemoryRegionMustBeFromAddressSpace);
  // The handle is cleared on failure too, so the 0x77 does not survive.
  EXPECT_EQ(link, 0u);
}

TEST_F(RegionObjects, SetAttributesOfVirtualRegions) {
  AsUser();
  // It is volatile and has no execute right, which is what the two refused changes of the mapped
  // region run into.
  KernelObject* physical = PoolRegion(W.user, 0, 3, kRegionRead | kRegionWrite | kRegionVolatile);
  KernelObject* mapped = UserRegion(0x40000, 3 * kPageSize);
  RecordMapping(mapped, physical, 3);
  KernelObject* unmapped = UserRegion(0x80000, kPageSize, kRegionRead);
  // A mapped view may not have more rights than the physical region, nor drop its volatile mark.
  // The unmapped one has nothing behind it to be compared with, so the last row may add rights.
  struct Case {
    const char* what;
    KernelObject* region;
    uint32_t attributes;
    Error error;
  } cases[] = {
      {"physical region", physical, kRegionRead, CantChangeAttributesOnAPhysicalMemoryRegion},
      {"I/O space", unmapped, kRegionRead | kRegionIOSpace, IOSpaceNotAllowedOnAVirtualMemoryRegion},
      {"execute beyond the physical region", mapped, kRegionRead | kRegionExecute | kRegionVolatile,
       PhysicalMemoryRegionHasLessPermissions},
      {"volatile dropped", mapped, kRegionRead, PhysicalMemoryRegionIsVolatile},
      {"unmapped", unmapped, kRwx | kRegionIOCoherent, Success},
  };
  for (const Case& c : cases) {
    uint32_t progress = 0, before = RegionAttributes(c.region);
    EXPECT_EQ(SetMemoryRegionAttributes(c.region, c.attributes, &progress), c.error) << c.what;
    // A refused change leaves the old attributes, an accepted one stores exactly those asked for.
    EXPECT_EQ(RegionAttributes(c.region), c.error == Success ? c.attributes : before) << c.what;
  }
  // A mapped region goes page by page, keeping its progress in the caller's word.
  uint32_t progress = 0;
  // The first test stops the call, so one page of the three is done.
  RescheduleTestCountdown = 1;
  EXPECT_EQ(SetMemoryRegionAttributes(mapped, kRegionRead | kRegionVolatile, &progress), Preempted);
  EXPECT_EQ(progress, 1u);
  // Until the last page is done the region still reports its old attributes, so a cut does not
  // claim a change that is only partly made.
  EXPECT_EQ(RegionAttributes(mapped), kRwx) << "stored only at the end";
  RescheduleRequested = 0;
  // Called with the same word, the change goes on at page 1 and counts up to 3.
  EXPECT_EQ(SetMemoryRegionAttributes(mapped, kRegionRead | kRegionVolatile, &progress), Success);
  EXPECT_EQ(progress, 3u);
  EXPECT_EQ(RegionAttributes(mapped), kRegionRead | kRegionVolatile);
}

TEST_F(RegionObjects, PhysicalRangeOfARegion) {
  AsUser();
  KernelObject* physical = PoolRegion(W.user, 2, 2);
  KernelObject* virtual_region = UserRegion(0x40000, kPageSize);
  // The region is 0x8000 bytes long. Offset 0x4000 with length 0x4001 ends one byte too far, while
  // 0x7fff with 1 just fits. 0xfffffff0 + 0x20 wraps to 0x10, which would look in range if only
  // the sum were tested.
  struct Case {
    const char* what;
    KernelObject* region;
    uint32_t offset, length;
    Error error;
  } cases[] = {
      {"virtual region", virtual_region, 0, 1, NotAPhysicalMemoryRegion},
      {"empty", physical, 0, 0, IllegalLength},
      {"one byte past the end", physical, kPageSize, kPageSize + 1, IllegalLength},
      {"offset and length wrap", physical, 0xfffffff0u, 0x20, IllegalLength},
      {"the last byte", physical, 2 * kPageSize - 1, 1, Success},
      {"all of it", physical, 0, 2 * kPageSize, Success},
  };
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(MemoryRegionPhysicalRange(c.region, c.offset, c.length, &address), c.error) << c.what;
    if (c.error == Success) {
      // The result is the region's first address plus the offset.
      EXPECT_EQ(address, PoolPage(2) + c.offset) << c.what;
    }
  }
  uint32_t first = 0, last = 0;
  EXPECT_EQ(MemoryRegionBounds(virtual_region, &first, &last), NotAPhysicalMemoryRegion);
  ASSERT_EQ(MemoryRegionBounds(physical, &first, &last), Success);
  EXPECT_EQ(first, PoolPage(2));
  // The upper bound is the last byte of the region, not the one after it.
  EXPECT_EQ(last, PoolPage(4) - 1);
  // The physical region belongs to KernelSpace, so marking that space useless makes both queries
  // fail although the region itself is unchanged.
  KernelSpace->Object->StateFlags |= kObjectUseless;
  uint32_t address;
  EXPECT_EQ(MemoryRegionPhysicalRange(physical, 0, 1, &address), AddressSpaceIsUseless);
  EXPECT_EQ(MemoryRegionBounds(physical, &first, &last), AddressSpaceIsUseless);
  // This one has no error to return; it answers 0 where the others report a useless space.
  EXPECT_EQ(MemoryRegionIsResource(physical), 0);
  // The flag is lifted again, and the next check gives 1 for the same region, so the 0 above came
  // from the space alone.
  KernelSpace->Object->StateFlags &= ~kObjectUseless;
  EXPECT_EQ(MemoryRegionIsResource(physical), 1);
  EXPECT_EQ(MemoryRegionIsResource(virtual_region), 0);
}

}  // namespace
