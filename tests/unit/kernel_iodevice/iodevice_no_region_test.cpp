// Without the MemoryRegion side the memory-region transfers are not available; the driver is
// never handed a range.  Once the MemoryRegions provide both of their parts there is nothing
// left to test here.
#include <gtest/gtest.h>

#include "kernel/address_space.h"
#include "kernel/iodevice.h"
#include "kernel/object.h"
#include "tests/unit/kernel_iodevice/iodevice_world.h"

namespace {

TEST(KernelIODevicesWithoutRegions, RegionTransfersAreNotImplemented) {
  if (&MemoryRegionBounds && &MemoryRegionPhysicalRange) GTEST_SKIP() << "the regions are linked";
  BuildIODeviceWorld();
  FakeDriver dma;
  MakeFakeDriver(&dma, "dma0", true);
  ASSERT_EQ(RegisterIODevice(&dma.record, "dma0"), Success);
  Object handle = 0;
  ASSERT_EQ(CreateIODeviceObject(KernelSpace, &dma.record, &handle), Success);
  KernelObject* device = Slot(handle);
  KernelObject* region = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassMemoryRegion));
  region->StateFlags = 0x003;
  EXPECT_EQ(ReadIODeviceToMemoryRegion(device, KernelSpace, 0, 0, region, 0, 4),
            KernelCallNotImplemented);
  EXPECT_EQ(WriteIODeviceFromMemoryRegion(device, KernelSpace, 0, 0, region, 0, 4),
            KernelCallNotImplemented);
  EXPECT_EQ(dma.reads + dma.writes, 0);
  EXPECT_EQ(dma.record.TransfersOutstanding, 0u);
}

}  // namespace
