// Mapping physical regions onto virtual ones page by page, unmapping, and a virtual
// AddressSpace made from one free kernel page.
#include <stdlib.h>

#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"
#include "tests/unit/kernel/memory/region_world.h"

namespace {

constexpr uint32_t kSlice = 0x800000;  // a slice of the user space with no table yet

class RegionMapping : public RegionTest {
 protected:
  void SetUp() override {
    RegionTest::SetUp();
    spare = static_cast<uint8_t*>(aligned_alloc(kPageSize, kPageSize));
    ReturnPageToAddressSpace(W.user, spare);
    W.user->SecondLevelTables = 1;  // the world's own table for its first slice
  }
  void TearDown() override {
    RegionTest::TearDown();
    free(spare);
  }
  uint32_t Entry(uint32_t va) {
    uint32_t* slot = PageTableSlot(W.user->PageTableRoot, va, 2);
    return slot ? *slot : 0;
  }
  uint8_t* spare = nullptr;
};

TEST_F(RegionMapping, PagesAreMappedOneByOneAndUnmappedAgain) {
  AsUser();
  KernelObject* virt = UserRegion(kSlice, 2 * kPageSize, kRegionRead | kRegionWrite);
  KernelObject* phys = PoolRegion(W.user, 2, 2);
  uint32_t free_before = W.user->FreePageCount;
  ASSERT_EQ(MapMemoryRegion(virt, phys), Success);
  EXPECT_EQ(Entry(kSlice), PoolPage(2) | kPageUserRead | kPageUserWrite);
  EXPECT_EQ(Entry(kSlice + kPageSize), PoolPage(3) | kPageUserRead | kPageUserWrite);
  EXPECT_EQ(W.user->FreePageCount, free_before - 1) << "one second-level table";
  EXPECT_TRUE(RegionIsMapped(virt));
  EXPECT_TRUE(RegionIsMappedOnto(phys));
  EXPECT_EQ(MapMemoryRegion(virt, phys), MemoryRegionIsMapped);
  ASSERT_EQ(UnmapMemoryRegionMappings(phys), Success);
  EXPECT_EQ(Entry(kSlice), 0u);
  EXPECT_EQ(Entry(kSlice + kPageSize), 0u);
  EXPECT_FALSE(RegionIsMapped(virt));
  EXPECT_EQ(W.user->FreePageCount, free_before) << "the table page went back";
}

TEST_F(RegionMapping, ChecksComeInTheirOrder) {
  AsUser();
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
    va += 4 * kPageSize;
    page += c.physical_pages;
  }
  KernelObject* virt = UserRegion(va, kPageSize);
  KernelObject* phys = PoolRegion(W.user, page, 1);
  EXPECT_EQ(MapMemoryRegion(phys, virt), VirtualMemoryRegionRequired);
  EXPECT_EQ(MapMemoryRegion(virt, virt), NotAPhysicalMemoryRegion);
}

TEST_F(RegionMapping, AVirtualAddressSpaceIsMadeFromOneFreePage) {
  AsKernel();
  KernelObject* two = PoolRegion(KernelSpace, 4, 2);
  Object space = 0, whole = 0;
  EXPECT_EQ(CreateVirtualAddressSpace(two, KernelSpace, &space, &whole), PageIsWrongSize);
  KernelObject* page = PoolRegion(KernelSpace, 6, 1);
  memset(reinterpret_cast<void*>(uintptr_t(PoolPage(6))), 0xa5, kPageSize);
  ASSERT_EQ(CreateVirtualAddressSpace(page, KernelSpace, &space, &whole), Success);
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
  EXPECT_EQ(RegionSpace(region), record);
  EXPECT_EQ(RegionFirst(region), 0u);
  EXPECT_EQ(RegionLast(region), 0xffffffffu);
  EXPECT_EQ(RegionOwner(region), KernelSpace) << "the creator holds the virtual region";
}

}  // namespace
