// Mapping physical regions onto virtual ones page by page, unmapping, and a virtual
// AddressSpace made from one free kernel page.
#include <stdlib.h>

#include <functional>

#include "kernel/activities/transfer.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"
#include "tests/unit/kernel/memory/region_world.h"

namespace {

constexpr uint32_t kSlice = 0x800000;  // a slice of the user space with no table yet

// The debug agent as the mapping sees it: one watched page (0: none), and what it was told.
struct WatchedPage {
  uint32_t address;
  // Written only when a mapping of the watched page is accepted, so they stay 0 otherwise.
  uint32_t recorded_physical, recorded_attributes;
  // Counts the calls, so that a page reported twice would be noticed.
  uint32_t forgotten;
} watch;

}  // namespace

// Stands outside the unnamed namespace because the kernel's mapping code has to link to it.
// Answering 1 claims the page, which then gets no table entry; answering 0 lets the mapping go on
// as usual.
int AgentWatchPageMapped(AddressSpaceRecord* space, uint32_t address, uint32_t physical,
                         uint32_t size, uint32_t attributes) {
  // Only a single whole page of the user space at exactly the watched address is claimed.
  if (!watch.address || space != W.user || address != watch.address || size != kPageSize)
    return 0;
  watch.recorded_physical = physical;
  watch.recorded_attributes = attributes;
  return 1;
}

// The counterpart for unmapping, with external linkage for the same reason. It claims the same
// page and leaves the others to the mapping code.
int AgentWatchPageUnmapped(AddressSpaceRecord* space, uint32_t page) {
  if (!watch.address || space != W.user || page != watch.address) return 0;
  watch.forgotten++;
  return 1;
}

namespace {

class RegionMapping : public RegionTest {
 protected:
  void SetUp() override {
    watch = {};
    // Allocated once for each test, while Fresh may run many times and hand the same page to each
    // new world. The alignment lets it serve as a page table.
    spare = static_cast<uint8_t*>(aligned_alloc(kPageSize, kPageSize));
    Fresh(true);
  }
  // A fresh world, its user space with or without a spare page for a second-level table.
  void Fresh(bool with_spare_page) {
    // Calls the base class's SetUp and not this class's own, which would allocate another spare
    // page and call Fresh again.
    RegionTest::SetUp();
    // Must follow SetUp, which rebuilds the space and its list of free pages.
    if (with_spare_page) ReturnPageToAddressSpace(W.user, spare);
    W.user->SecondLevelTables = 1;  // the world's own table for its first slice
  }
  void TearDown() override {
    watch = {};
    RegionTest::TearDown();
    // Freed after the base TearDown, because until then the world's free list may still hold the
    // page.
    free(spare);
  }
  uint32_t Entry(uint32_t va) {
    uint32_t* slot = PageTableSlot(W.user->PageTableRoot, va, 2);
    // A missing second-level table and an empty entry both read as 0, so a check for 0 proves only
    // that the page is not mapped.
    return slot ? *slot : 0;
  }
  uint8_t* spare = nullptr;
};

TEST_F(RegionMapping, PagesAreMappedOneByOneAndUnmappedAgain) {
  AsUser();
  KernelObject* virt = UserRegion(kSlice, 2 * kPageSize, kRegionRead | kRegionWrite);
  KernelObject* phys = PoolRegion(W.user, 2, 2);
  // Taken before mapping, because kSlice has no table yet and the first page mapped there uses up
  // a free one.
  uint32_t free_before = W.user->FreePageCount;
  ASSERT_EQ(MapMemoryRegion(virt, phys), Success);
  EXPECT_EQ(Entry(kSlice), PoolPage(2) | kPageUserRead | kPageUserWrite);
  EXPECT_EQ(Entry(kSlice + kPageSize), PoolPage(3) | kPageUserRead | kPageUserWrite);
  EXPECT_EQ(W.user->FreePageCount, free_before - 1) << "one second-level table";
  EXPECT_TRUE(RegionIsMapped(virt));
  EXPECT_TRUE(RegionIsMappedOnto(phys));
  // Mapping the same pair a second time is refused, not silently accepted.
  EXPECT_EQ(MapMemoryRegion(virt, phys), MemoryRegionIsMapped);
  // Unmapping is asked for on the physical side and must still clear the entries of the virtual
  // region mapped onto it.
  ASSERT_EQ(UnmapMemoryRegionMappings(phys), Success);
  EXPECT_EQ(Entry(kSlice), 0u);
  EXPECT_EQ(Entry(kSlice + kPageSize), 0u);
  EXPECT_FALSE(RegionIsMapped(virt));
  // With its last entry gone, the second-level table is given back to the free list.
  EXPECT_EQ(W.user->FreePageCount, free_before) << "the table page went back";
}

// A page the debug agent watches is recorded by the agent instead of entered in the table,
// and counts as mapped; unmapping tells the agent, and leaves no entry behind even where the
// agent had put the page back.
TEST_F(RegionMapping, AWatchedPageIsLeftToTheDebugAgent) {
  AsUser();
  KernelObject* virt = UserRegion(kSlice, 3 * kPageSize, kRegionRead | kRegionWrite);
  KernelObject* phys = PoolRegion(W.user, 2, 3);
  // The middle one of three pages, so that the pages before and after it show that mapping carries
  // on around it.
  watch.address = kSlice + kPageSize;
  uint32_t free_before = W.user->FreePageCount;
  ASSERT_EQ(MapMemoryRegion(virt, phys), Success);
  // All three pages count as mapped, although only two have entries in the table.
  EXPECT_EQ(virt->ClassWords[kRegionPagesMappedWord], 3u);
  EXPECT_EQ(Entry(kSlice + kPageSize), 0u);
  // The second virtual page belongs to the second physical one, and the region starts at pool page
  // 2.
  EXPECT_EQ(watch.recorded_physical, PoolPage(3));
  EXPECT_EQ(watch.recorded_attributes, kRegionRead | kRegionWrite);
  EXPECT_EQ(Entry(kSlice), PoolPage(2) | kPageUserRead | kPageUserWrite);
  EXPECT_EQ(Entry(kSlice + 2 * kPageSize), PoolPage(4) | kPageUserRead | kPageUserWrite);

  // The agent maps the page for a moment (a single step of a task that touched it).
  ASSERT_EQ(MapPages(W.user, watch.address, PoolPage(3), kPageSize, kRegionRead), Success);
  ASSERT_EQ(UnmapMemoryRegionMappings(virt), Success);
  // The agent is told once, although the page had an entry of its own at that moment.
  EXPECT_EQ(watch.forgotten, 1u);
  for (uint32_t page = 0; page < 3; page++)
    EXPECT_EQ(Entry(kSlice + page * kPageSize), 0u) << page;
  EXPECT_EQ(W.user->FreePageCount, free_before) << "the table page went back";
}

TEST_F(RegionMapping, ChecksComeInTheirOrder) {
  AsUser();
  // Each row breaks one rule; the lengths and rights in the other columns are chosen to fit.
  struct Case {
    const char* what;
    uint32_t virtual_length, virtual_attributes, physical_pages, physical_attributes;
    Error answer;
  } const cases[] = {
      {"lengths differ", 2 * kPageSize, kRegionRead, 3, kRwx, MemoryRegionLengthsDiffer},
      {"fewer rights on the physical side", kPageSize, kRegionRead | kRegionWrite, 1,
       kRegionRead, PhysicalMemoryRegionHasLessPermissions},
      {"a volatile physical region needs a volatile virtual one", kPageSize, kRegionRead, 1,
       kRegionRead | kRegionVolatile, PhysicalMemoryRegionIsVolatileVirtualMemoryRegionIsNot},
  };
  uint32_t va = kSlice;
  uint32_t page = 2;
  for (const Case& c : cases) {
    KernelObject* virt = UserRegion(va, c.virtual_length, c.virtual_attributes);
    KernelObject* phys = PoolRegion(W.user, page, c.physical_pages, c.physical_attributes);
    EXPECT_EQ(MapMemoryRegion(virt, phys), c.answer) << c.what;
    EXPECT_FALSE(RegionIsMapped(virt)) << c.what;
    // The regions of refused rows are not removed, so each row moves on to addresses and pool
    // pages of its own. Four pages are more than the longest virtual region here, which has two.
    va += 4 * kPageSize;
    page += c.physical_pages;
  }
  KernelObject* virt = UserRegion(va, kPageSize);
  KernelObject* phys = PoolRegion(W.user, page, 1);
  // The arguments are swapped, and the first one is the one complained about.
  EXPECT_EQ(MapMemoryRegion(phys, virt), VirtualMemoryRegionRequired);
  // The first argument is now valid, so the check of the second one is reached.
  EXPECT_EQ(MapMemoryRegion(virt, virt), NotAPhysicalMemoryRegion);
}

// A region that arrives in a message is mapped the way MapMemoryRegion maps: the sender's
// (source) region onto the receiver's (destination) virtual region.
TEST_F(RegionMapping, ARegionFromAMessageIsMappedOntoTheReceiversVirtualRegion) {
  AsUser();
  KernelObject* phys = PoolRegion(KernelSpace, 2, 2);
  KernelObject* virt = UserRegion(kSlice, 2 * kPageSize, kRegionRead | kRegionWrite);
  // The physical region comes first here, the reverse of MapMemoryRegion's order.
  ASSERT_EQ(MapRegionIntoRegion(phys, virt), Success);
  // The leading colons are needed: inside the test the plain name means the fixture class, which
  // hides the kernel's function.
  EXPECT_EQ(::RegionMapping(virt), phys);
  EXPECT_EQ(Entry(kSlice + kPageSize), PoolPage(3) | kPageUserRead | kPageUserWrite);
  // Written through the user address and read back through the pool. Offset 8 in the second
  // virtual page is offset 8 in pool page 3.
  UserBytes(kSlice + kPageSize + 8)[0] = 0x5c;
  EXPECT_EQ(W.pool[3 * kPageSize + 8], 0x5c) << "both views are the same bytes";
  EXPECT_EQ(MapRegionIntoRegion(virt, phys), VirtualMemoryRegionRequired)
      << "the receiver's region is the one mapped onto";
}

// Every answer of the mapping, each from one fault; where a case has two faults the one
// checked first is named.  Nothing is left mapped by a refused mapping.
TEST_F(RegionMapping, ARegionFromAMessageIsRefusedForEachFault) {
  // Aligned to a whole 16384-byte page, as it serves as the record of a second address space.
  static uint8_t other_physical_space[kPageSize] __attribute__((aligned(16384)));
  struct Case {
    const char* what;
    bool spare_page;
    // Makes the two regions (and the fault); source is the sender's, destination the
    // receiver's.
    std::function<void(KernelObject** source, KernelObject** destination)> make;
    Error answer;
  };
  const uint32_t rw = kRegionRead | kRegionWrite;
  // The sizes keep the other checks quiet. In the row about whole pages both regions are 0x2000
  // bytes, half a page, so their lengths agree. In the rows that start inside a page, the shifted
  // region begins 0x1000 bytes in but is still 0x4000 bytes long.
  const Case cases[] = {
      {"the receiver's space is being closed", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1);
         *d = UserRegion(kSlice, kPageSize, rw);
         // The receiver's side is refused with kObjectBeingClosed, while the next row uses
         // kObjectUseless on the sender's side. Each flag is answered as a space being closed.
         W.user_object->StateFlags |= kObjectBeingClosed;
       },
       VirtualMemoryRegionAddressSpaceIsBeingClosed},
      {"KernelSpace is being closed", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1);
         *d = UserRegion(kSlice, kPageSize, rw);
         KernelSpace->Object->StateFlags |= kObjectUseless;
       },
       PhysicalMemoryRegionAddressSpaceIsBeingClosed},
      {"the receiver names a physical region (and so does the sender)", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1);
         *d = PoolRegion(W.user, 3, 1);
       },
       VirtualMemoryRegionRequired},
      {"the sender names a virtual region", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = UserRegion(kSlice + 4 * kPageSize, kPageSize, rw);
         *d = UserRegion(kSlice, kPageSize, rw);
       },
       NotAPhysicalMemoryRegion},
      {"the sender's region is of another physical space", true,
       [&](KernelObject** s, KernelObject** d) {
         auto* space = reinterpret_cast<AddressSpaceRecord*>(other_physical_space);
         // The array is static, so the record is cleared before it is set up.
         memset(space, 0, sizeof *space);
         InitializeAddressSpaceRecord(space);
         space->Object = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
         // Record and object have to point at each other before a region can be made in the space.
         // The region then covers pool page 2, as in other rows, so only its space is wrong.
         SetClassPointer(space->Object, kRecordWord, space);
         *s = CreateMemoryRegionObject(KernelSpace, space, PoolPage(2), PoolPage(3) - 1, kRwx,
                                       nullptr);
         *d = UserRegion(kSlice, kPageSize, rw);
       },
       PhysicalMemoryRegionIsFromTheWrongPhysicalSpace},
      {"the receiver's region is mapped already", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1);
         *d = UserRegion(kSlice, kPageSize, rw);
         // Records a mapping without entering any page, so the check below that kSlice has no
         // entry holds for this row too.
         RecordMapping(*d, PoolRegion(KernelSpace, 3, 1), 1);
       },
       MemoryRegionIsMapped},
      {"the sender's region has fewer rights", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1, kRegionRead | kRegionExecute);
         *d = UserRegion(kSlice, kPageSize, rw);
       },
       PhysicalMemoryRegionHasLessPermissions},
      {"the sender's region is volatile, the receiver's not", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1, kRwx | kRegionVolatile);
         *d = UserRegion(kSlice, kPageSize, rw);
       },
       PhysicalMemoryRegionIsVolatileVirtualMemoryRegionIsNot},
      {"the sender's region is I/O space", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1, kRwx | kRegionIOSpace);
         *d = UserRegion(kSlice, kPageSize, rw);
       },
       PhysicalMemoryRegionIsNotMappable},
      {"the lengths differ", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 2);
         *d = UserRegion(kSlice, kPageSize, rw);
       },
       MemoryRegionLengthsDiffer},
      {"the length is not whole pages", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = CreateMemoryRegionObject(KernelSpace, KernelSpace, PoolPage(2),
                                       PoolPage(2) + 0x1fff, kRwx, nullptr);
         *d = UserRegion(kSlice, 0x2000, rw);
       },
       NotAlignedOnAPageBoundary},
      {"the receiver's region starts inside a page", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1);
         *d = UserRegion(kSlice + 0x1000, kPageSize, rw);
       },
       CannotMapVirtualMemoryRegionAddress},
      {"the sender's region starts inside a page", true,
       [&](KernelObject** s, KernelObject** d) {
         *s = CreateMemoryRegionObject(KernelSpace, KernelSpace, PoolPage(2) + 0x1000,
                                       PoolPage(3) + 0xfff, kRwx, nullptr);
         *d = UserRegion(kSlice, kPageSize, rw);
       },
       CannotMapToPhysicalMemoryRegionAddress},
      {"the receiver's space has no page for a table", false,
       [&](KernelObject** s, KernelObject** d) {
         *s = PoolRegion(KernelSpace, 2, 1);
         *d = UserRegion(kSlice, kPageSize, rw);
       },
       NotEnoughPagesForMappingTables},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the world for each row, since some rows leave a space marked as closing. The last
    // row gets no spare page, so the table that kSlice needs cannot be made.
    Fresh(c.spare_page);
    AsUser();
    KernelObject *source = nullptr, *destination = nullptr;
    c.make(&source, &destination);
    ASSERT_TRUE(source && destination);
    // Null except in the row where the region is mapped already. Comparing with it afterwards
    // shows that a refusal neither adds a mapping nor drops the old one.
    KernelObject* mapped_before = ::RegionMapping(destination);
    EXPECT_EQ(MapRegionIntoRegion(source, destination), c.answer);
    EXPECT_EQ(::RegionMapping(destination), mapped_before);
    // The sender's region must not be left with the receiver's on its list of mappings.
    EXPECT_EQ(source->ClassWords[kRegionMappedHeadWord], 0u);
    EXPECT_EQ(Entry(kSlice), 0u);
  }
}

TEST_F(RegionMapping, AVirtualAddressSpaceIsMadeFromOneFreePage) {
  AsKernel();
  KernelObject* two = PoolRegion(KernelSpace, 4, 2);
  Object space = 0, whole = 0;
  // The size is checked before anything is made: the new space takes exactly one page, and two are
  // refused.
  EXPECT_EQ(CreateVirtualAddressSpace(two, KernelSpace, &space, &whole), PageIsWrongSize);
  KernelObject* page = PoolRegion(KernelSpace, 6, 1);
  // Fills the page with junk, so that a field of the new record left unset would not pass for a
  // zero.
  memset(reinterpret_cast<void*>(uintptr_t(PoolPage(6))), 0xa5, kPageSize);
  ASSERT_EQ(CreateVirtualAddressSpace(page, KernelSpace, &space, &whole), Success);
  // The caller is the kernel, so both returned handles are slot addresses and can be cast.
  auto* object = reinterpret_cast<KernelObject*>(uintptr_t(space));
  ASSERT_TRUE(IsClass(object, kClassAddressSpace));
  AddressSpaceRecord* record = SpaceOfObject(object);
  EXPECT_EQ(uint32_t(uintptr_t(record)), PoolPage(6)) << "the page is the new record";
  EXPECT_TRUE(record->Virtual);
  EXPECT_EQ(record->TranslationId, -1);
  EXPECT_EQ(record->Parent, KernelSpace);
  auto* region = reinterpret_cast<KernelObject*>(uintptr_t(whole));
  ASSERT_TRUE(IsClass(region, kClassMemoryRegion));
  EXPECT_TRUE(MemoryRegionIsVirtual(region));
  // The region describes addresses of the new space but is held by KernelSpace, as the owner check
  // below shows. Space and owner are separate things.
  EXPECT_EQ(RegionSpace(region), record);
  EXPECT_EQ(RegionFirst(region), 0u);
  // The last address is inclusive, so the region covers all 4 GB, a size that would not fit in 32
  // bits.
  EXPECT_EQ(RegionLast(region), 0xffffffffu);
  EXPECT_EQ(RegionOwner(region), KernelSpace) << "the creator holds the virtual region";
}

}  // namespace
