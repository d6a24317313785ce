// The driver's record of an IODevice, as far as the kernel core's object mechanics use it
// (closing, moving and the per-AddressSpace device reset).  The IODevice calls themselves
// work on the same record.
#pragma once

#include <stdint.h>

#include "kernel/callback.h"
#include "kernel/error.h"
#include "kernel/types.h"

struct KernelObject;
struct AddressSpaceRecord;

struct IODeviceRecord {
  Error (*Open)(IODeviceRecord* record);
  Error (*ReadMemoryRegion)(IODeviceRecord*, uint32_t type, uint32_t block, uint32_t physical,
                            uint32_t length);
  Error (*WriteMemoryRegion)(IODeviceRecord*, uint32_t type, uint32_t block, uint32_t physical,
                             uint32_t length);
  Error (*Read)(IODeviceRecord*, uint32_t type, uint32_t block, MessageBuffer* list);
  Error (*Write)(IODeviceRecord*, uint32_t type, uint32_t block, MessageBuffer* list);
  Error (*ReadRegister)(IODeviceRecord*, uint32_t number, uint32_t* value);
  Error (*WriteRegister)(IODeviceRecord*, uint32_t number, uint32_t value);
  Error (*ReadStatus)(IODeviceRecord*, uint32_t number, void* buffer, uint32_t length);
  Error (*WriteStatus)(IODeviceRecord*, uint32_t number, const void* buffer, uint32_t length);
  Error (*Reset)(IODeviceRecord* record);
  KernelObject* BoundObject;
  KernelCallback InterruptCallback;
  const char* Name;
  uint32_t NameLength;
  IODeviceRecord* RingNext;
  IODeviceRecord* RingPrev;
  uint8_t StatusBuffer[32];
  uint32_t IOCoherentNotRequired;
  uint32_t IOSynchronizationNotRequired;
  uint32_t TransfersOutstanding;  // set by a memory transfer, cleared by a reset
};

// The device record behind an IODevice object or a Link to one; 0 for other objects and for
// the universal IODevice.
IODeviceRecord* DeviceRecordOf(KernelObject* object);
// Devices that may work on memory that is not I/O coherent take part in the per-AddressSpace
// device reset and are kept on their AddressSpace's device lists.
bool DeviceTakesPartInReset(KernelObject* object);
bool OnDeviceList(KernelObject* object);
void DeviceListAppend(AddressSpaceRecord* space, KernelObject* object);
void DeviceListRemove(AddressSpaceRecord* space, KernelObject* object);
// Takes the object off its space's device list and, when the space had device activity and
// the device has transfers outstanding (or always, with check_activity false), resets it.
void DetachFromDeviceList(AddressSpaceRecord* list_space, AddressSpaceRecord* activity_space,
                          KernelObject* object, bool check_activity);

// The IODevice class's methods.
Error CloseIODevice(KernelObject* device, Object* output);
Error MoveIODevice(KernelObject* source, KernelObject* destination);
int32_t ConsumeIODeviceSignal(KernelObject* device, int32_t delta);

void BeginDeviceResetSweep(AddressSpaceRecord* space);
Error ResetUsedDevices(AddressSpaceRecord* space);
