// The per-AddressSpace device reset: before memory that a device might still reach through a
// transfer in flight is unmapped, every device of the space that has been used since its last
// reset is reset.  The sweep visits the space's device objects one at a time, so it can stop
// for a reschedule and go on where it stopped.
#include <stddef.h>

#include "kernel/memory/address_space.h"
#include "kernel/devices/iodevice.h"
#include "kernel/scheduling/list.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"

namespace {

const ListDescriptor DeviceListDescriptor = {
    uint32_t(offsetof(KernelObject, ClassWords) + kDeviceListNextWord * 4),
    uint32_t(offsetof(KernelObject, ClassWords) + kDeviceListPrevWord * 4)};

void** DoneHead(AddressSpaceRecord* space) { return ListHead(&space->DevicesDone); }
void** ToVisitHead(AddressSpaceRecord* space) { return ListHead(&space->DevicesToVisit); }

// A device with transfers outstanding is reset, and has none after.
void ResetIfTransfersOutstanding(IODeviceRecord* record) {
  if (!record || !record->TransfersOutstanding) return;
  if (record->Reset) record->Reset(record);
  record->TransfersOutstanding = 0;
}

}  // namespace

IODeviceRecord* DeviceRecordOf(KernelObject* object) {
  if (IsClass(object, kClassLink)) {
    object = LinkTarget(object);
    if (!object) return nullptr;
  }
  if (!IsClass(object, kClassIODevice)) return nullptr;
  return ClassPointer<IODeviceRecord>(object, kRecordWord);
}

bool DeviceTakesPartInReset(KernelObject* object) {
  IODeviceRecord* record = DeviceRecordOf(object);
  return record && record->IOCoherentNotRequired;
}

bool OnDeviceList(KernelObject* object) { return object->ClassWords[kDeviceListNextWord] != 0; }

void DeviceListAppend(AddressSpaceRecord* space, KernelObject* object) {
  ListInsertTail(&DeviceListDescriptor, DoneHead(space), object);
}

void DeviceListRemove(AddressSpaceRecord* space, KernelObject* object) {
  ListRemoveFromEither(&DeviceListDescriptor, DoneHead(space), ToVisitHead(space), object);
}

void DetachFromDeviceList(AddressSpaceRecord* list_space, AddressSpaceRecord* activity_space,
                          KernelObject* object, bool check_activity) {
  if (!DeviceTakesPartInReset(object) || !OnDeviceList(object)) return;
  DeviceListRemove(list_space, object);
  bool activity = !check_activity || (activity_space && activity_space->DeviceResetPending);
  if (activity) ResetIfTransfersOutstanding(DeviceRecordOf(object));
}

void BeginDeviceResetSweep(AddressSpaceRecord* space) {
  if (!space->DeviceResetPending) return;
  ListMoveAll(&DeviceListDescriptor, ToVisitHead(space), DoneHead(space));
  space->DeviceResetPending = 0;
}

Error ResetUsedDevices(AddressSpaceRecord* space) {
  while (space->DevicesToVisit) {
    auto* object = static_cast<KernelObject*>(ListPopHead(&DeviceListDescriptor, ToVisitHead(space)));
    ResetIfTransfersOutstanding(DeviceRecordOf(object));
    ListInsertTail(&DeviceListDescriptor, DoneHead(space), object);
    if (RescheduleDue()) return Preempted;
  }
  return Success;
}

Error ResetAddressSpaceDevices(AddressSpaceRecord* space) {
  if (!space) return Success;
  BeginDeviceResetSweep(space);
  return ResetUsedDevices(space);
}
