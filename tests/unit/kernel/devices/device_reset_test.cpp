// The per-AddressSpace device reset sweep: only devices used since their last reset are reset,
// and a sweep cut short by a reschedule goes on with the next object.
#include <gtest/gtest.h>

#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/devices/iodevice.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/support/fake_board.h"

namespace {

int resets[4];
IODeviceRecord devices[4];

Error CountReset(IODeviceRecord* record) {
  resets[record - devices]++;
  return Success;
}

alignas(16384) AddressSpaceRecord space;

TEST(KernelDeviceReset, SweepIsRestartableAndResetsUsedDevicesOnce) {
  InstallFakeBoard();
  memset(&space, 0, sizeof space);
  InitializeAddressSpaceRecord(&space);
  SetObjectTableSizeOf(&space, 8);
  RescheduleRequested = 0;
  KernelObject* objects[4];
  for (int i = 0; i < 4; i++) {
    memset(&devices[i], 0, sizeof devices[i]);
    devices[i].Reset = CountReset;
    devices[i].IOCoherentNotRequired = 1;
    resets[i] = 0;
    objects[i] = AllocateObject(&space, nullptr, ClassRecord(kClassIODevice));
    SetClassPointer(objects[i], kRecordWord, &devices[i]);
    DeviceListAppend(&space, objects[i]);
  }
  devices[0].TransfersOutstanding = devices[2].TransfersOutstanding = devices[3].TransfersOutstanding = 1;
  BeginDeviceResetSweep(&space);
  EXPECT_EQ(space.DevicesToVisit, nullptr);  // nothing flagged: nothing to visit
  space.DeviceResetPending = 1;
  BeginDeviceResetSweep(&space);
  EXPECT_EQ(space.DevicesDone, nullptr);
  RescheduleTestCountdown = 2;
  EXPECT_EQ(ResetUsedDevices(&space), Preempted);
  EXPECT_EQ(resets[0] + resets[1] + resets[2] + resets[3], 1);  // objects 0 and 1 visited
  RescheduleRequested = 0;
  EXPECT_EQ(ResetUsedDevices(&space), Success);
  EXPECT_EQ(resets[0], 1);
  EXPECT_EQ(resets[1], 0);
  EXPECT_EQ(resets[2], 1);
  EXPECT_EQ(resets[3], 1);
  for (auto& d : devices) EXPECT_EQ(d.TransfersOutstanding, 0u);
  EXPECT_EQ(space.DevicesToVisit, nullptr);
  EXPECT_NE(space.DevicesDone, nullptr);
}

}  // namespace
