// IODevices: the driver's record of a device, the IODevice objects that open it, their
// interrupt counts and the waits on them, and the per-AddressSpace device reset.  A driver
// fills an IODeviceRecord with its operations and registers it under a name; the kernel checks
// the calls, stages buffers between the caller and the driver, and counts the device's
// interrupts for the tasks that wait on its object.
#pragma once

#include <stdint.h>

#include "kernel/scheduling/callback.h"
#include "kernel/objects/error.h"
#include "kernel/objects/types.h"

struct KernelObject;
struct AddressSpaceRecord;

// Every operation answers an Error; an empty slot (0) makes a call that needs it answer
// OperationNotImplemented.  Open is required, and so is Reset for a device that works on memory
// that is not I/O coherent and has any of the four transfer operations.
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
  KernelObject* BoundObject;       // the one IODevice object open on the record, or 0
  KernelCallback InterruptCallback;  // "IODeviceInterruptHandler", argument the record
  const char* Name;
  uint32_t NameLength;             // 0 for a record registered without a name
  IODeviceRecord* RingNext;        // the kernel's device ring, in registration order
  IODeviceRecord* RingPrev;
  uint8_t StatusBuffer[32];        // status data staged for callers in virtual AddressSpaces
  uint32_t IOCoherentNotRequired;
  uint32_t IOSynchronizationNotRequired;
  uint32_t TransfersOutstanding;   // set by a memory transfer, cleared by a reset
  // Signals of the interrupt handler not yet counted by the callback: a post that finds the
  // callback still posted is refused, but the signal it stands for is counted all the same.
  volatile uint32_t PendingSignals;
};

// Class words of an IODevice object.
constexpr unsigned kIODeviceRecordWord = 0;     // its IODeviceRecord; 0: the universal IODevice
constexpr unsigned kIODeviceCountWord = 1;      // interrupts not consumed; negative: waiters
constexpr unsigned kIODevicePrivateWord = 2;    // four words of the device's users, moved along
constexpr unsigned kIODevicePrivateWords = 4;

constexpr uint32_t kIODeviceStatusBytes = 32;
constexpr uint32_t kIODeviceNameLimit = 32;     // a name has fewer characters than this
constexpr uint32_t kIODeviceMaximumPieces = 16; // physical pieces of one list transfer

// The registered records, a circular ring in registration order, and their number.  Kernel
// start-up opens them for the boot table.
extern IODeviceRecord* RegisteredIODevices;
extern uint32_t RegisteredIODeviceCount;

Error RegisterIODevice(IODeviceRecord* record, const char* name);
// True when the record is in the ring; record is only compared, never read.
bool IODeviceIsRegistered(const IODeviceRecord* record);
// A new IODevice object in space's table, bound to record (without a record: a universal
// IODevice).  *device receives its handle, 0 on failure.
Error CreateIODeviceObject(AddressSpaceRecord* space, IODeviceRecord* record, Object* device);
// The one routine a driver calls from its interrupt handler.
void SignalIODeviceInterrupt(IODeviceRecord* record);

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

// The device reset of one AddressSpace, in two steps: the start puts every device object of
// the space back on the list still to visit when the space has handed a device a transfer
// since its last sweep; the sweep resets each visited device that has transfers outstanding,
// one object at a time, answering Preempted between objects when a reschedule is due (the
// next call goes on where it stopped).
void BeginDeviceResetSweep(AddressSpaceRecord* space);
Error ResetUsedDevices(AddressSpaceRecord* space);
// Both steps: what runs before memory that the space's devices might still reach is unmapped
// or changes hands.  Restartable; Success at once for no space or a space without device
// activity since its last sweep.
Error ResetAddressSpaceDevices(AddressSpaceRecord* space);

// The operations behind the IODevice calls.  caller is the AddressSpace whose memory the
// buffer and list addresses name (KernelSpace: physical addresses).
Error OpenIODeviceRecord(KernelObject* universal, AddressSpaceRecord* caller, uint32_t record,
                         Object* device);
Error ReadIODeviceToMemoryRegion(KernelObject* device, AddressSpaceRecord* caller, uint32_t type,
                                 uint32_t block, KernelObject* region, uint32_t address,
                                 uint32_t length);
Error WriteIODeviceFromMemoryRegion(KernelObject* device, AddressSpaceRecord* caller,
                                    uint32_t type, uint32_t block, KernelObject* region,
                                    uint32_t address, uint32_t length);
Error ReadIODeviceRegister(KernelObject* device, uint32_t number, uint32_t* value);
Error WriteIODeviceRegister(KernelObject* device, uint32_t number, uint32_t value);
// *copied (when given) receives the bytes written to the buffer.
Error ReadIODeviceStatus(KernelObject* device, AddressSpaceRecord* caller, uint32_t number,
                         uint32_t buffer, uint32_t length, uint32_t* copied);
Error WriteIODeviceStatus(KernelObject* device, AddressSpaceRecord* caller, uint32_t number,
                          uint32_t buffer, uint32_t length);
Error GetIODeviceInterruptCount(KernelObject* device, uint32_t* count);
Error ClearIODeviceInterruptCount(KernelObject* device, uint32_t* count);
Error ReadIODevice(KernelObject* device, AddressSpaceRecord* caller, uint32_t type,
                   uint32_t block, uint32_t list);
Error WriteIODevice(KernelObject* device, AddressSpaceRecord* caller, uint32_t type,
                    uint32_t block, uint32_t list);

// What the memory-region transfers need of a MemoryRegion, bound weakly (the MemoryRegions
// provide them; without them the transfers answer KernelCallNotImplemented):
// the region's inclusive range, answering AddressSpaceIsUseless when its space is not usable
// and NotAPhysicalMemoryRegion for a virtual region;
Error MemoryRegionBounds(KernelObject* region, uint32_t* first, uint32_t* last)
    __attribute__((weak));
// the physical address of bytes offset .. offset + length - 1 of the region (offset counted
// from its first address), IllegalLength when the range runs past its end.
Error MemoryRegionPhysicalRange(KernelObject* region, uint32_t offset, uint32_t length,
                                uint32_t* physical) __attribute__((weak));

// --- Kernel-space forms ----------------------------------------------------------------------

Error ReadIODeviceRegister(Object device, uint32_t number, uint32_t* value);
Error ReadIODeviceStatus(Object device, uint32_t number, uint32_t buffer, uint32_t length);
