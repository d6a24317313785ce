// IODevices: driver records registered with the kernel, the objects that open them, their
// interrupt signals and the waits on them, and the operations behind the IODevice calls.
#include "kernel/devices/iodevice.h"

#include <stddef.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/list.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/activities/semaphore.h"
#include "kernel/memory/user_memory.h"

IODeviceRecord* RegisteredIODevices;
uint32_t RegisteredIODeviceCount;

namespace {

const ListDescriptor RingDescriptor = {uint32_t(offsetof(IODeviceRecord, RingNext)),
                                       uint32_t(offsetof(IODeviceRecord, RingPrev))};

int32_t& Count(KernelObject* device) {
  return reinterpret_cast<int32_t&>(device->ClassWords[kIODeviceCountWord]);
}

IODeviceRecord* RecordOf(KernelObject* device) {
  return ClassPointer<IODeviceRecord>(device, kIODeviceRecordWord);
}

// Adds delta without letting the count wrap.
void AddToCount(int32_t* count, int32_t delta) {
  int32_t n = *count;
  if ((delta > 0 && n > INT32_MAX - delta) || (delta < 0 && n < INT32_MIN - delta)) return;
  *count = n + delta;
}

bool Unusable(const KernelObject* object) {
  return object->StateFlags & (kObjectBeingClosed | kObjectUseless);
}

// One signal, counted on the bound object.  A device in the middle of a move may still have
// its waiters on the other slot.
void CountSignal(KernelObject* device) {
  AddToCount(&Count(device), 1);
  if (!CompleteOneWaiter) return;
  if (device->Waiters) {
    CompleteOneWaiter(device, Success);
  } else if (KernelObject* partner = device->MovePartner) {
    if (partner->Waiters) CompleteOneWaiter(partner, Success);
  }
}

// "IODeviceInterruptHandler": every signal since the routine last ran is counted.
void InterruptHandlerRoutine(uint32_t argument) {
  auto* record = reinterpret_cast<IODeviceRecord*>(uintptr_t(argument));
  uint32_t signals = __atomic_exchange_n(&record->PendingSignals, 0u, __ATOMIC_SEQ_CST);
  for (; signals; signals--) {
    KernelObject* device = record->BoundObject;
    // Closed meanwhile: its waiters end with the close, and nothing more is counted.
    if (!device || Unusable(device)) return;
    CountSignal(device);
  }
}

// A posted callback is on the pending list: initialising it again would cut the list.
void PrepareInterruptCallback(IODeviceRecord* record) {
  if (record->InterruptCallback.State) return;
  InitializeKernelCallback(&record->InterruptCallback, InterruptHandlerRoutine,
                           "IODeviceInterruptHandler");
}

uint32_t BoundedLength(const char* text, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && text[n]) n++;
  return n;
}

// The checks every driver call begins with: a record, and the operation the call needs.
template <typename Slot>
Error CommonChecks(IODeviceRecord* record, Slot IODeviceRecord::*slot) {
  if (!record) return OperationNotAllowedOnTheUniversalIODevice;
  if (!(record->*slot)) return OperationNotImplemented;
  return Success;
}

// The transfer between a device and a MemoryRegion, in either direction.
Error RegionTransfer(KernelObject* device, AddressSpaceRecord* caller, uint32_t type,
                     uint32_t block, KernelObject* region, uint32_t address, uint32_t length,
                     bool from_device) {
  IODeviceRecord* record = RecordOf(device);
  Error error = CommonChecks(record, from_device ? &IODeviceRecord::ReadMemoryRegion
                                                 : &IODeviceRecord::WriteMemoryRegion);
  if (error != Success) return error;
  uint32_t attributes = RegionAttributes(region);
  bool region_coherent = attributes & kRegionIOCoherent;
  if (!record->IOCoherentNotRequired && !region_coherent) return TheMemoryRegionIsNotIOCoherent;
  if (!MemoryRegionBounds || !MemoryRegionPhysicalRange) return KernelCallNotImplemented;
  uint32_t first, last;
  error = MemoryRegionBounds(region, &first, &last);
  if (error != Success) return error;
  // The device writes the region on a read from it, and reads it on a write.
  if (!(attributes & (from_device ? kRegionWrite : kRegionRead))) return InsufficientPermissions;
  if (address == 0) address = first;
  if (address < first) return IllegalAddress;
  if (address > last) return IllegalLength;
  uint32_t room = last - address + 1;  // 0 only for a region of the whole 4 GB
  if (length == 0xffffffffu) length = room;
  if (length == 0 || (room != 0 && length > room)) return IllegalLength;
  uint32_t physical;
  error = MemoryRegionPhysicalRange(region, address - first, length, &physical);
  if (error != Success) return error;
  if (!record->IOSynchronizationNotRequired && !region_coherent)
    FlushDataCacheRange(physical, length);
  // The transfer may still be running when memory of the caller is unmapped: the device is
  // reset first.
  if (record->IOCoherentNotRequired) {
    caller->DeviceResetPending = 1;
    record->TransfersOutstanding = 1;
  }
  return from_device ? record->ReadMemoryRegion(record, type, block, physical, length)
                     : record->WriteMemoryRegion(record, type, block, physical, length);
}

// The transfer between a device and a list of caller buffers, in either direction: each buffer
// is cut into physical pieces that end at page boundaries.
Error ListTransfer(KernelObject* device, AddressSpaceRecord* caller, uint32_t type,
                   uint32_t block, uint32_t list, bool from_device) {
  IODeviceRecord* record = RecordOf(device);
  Error error = CommonChecks(record, from_device ? &IODeviceRecord::Read : &IODeviceRecord::Write);
  if (error != Success) return error;
  if (!record->IOCoherentNotRequired) return TheMemoryRegionIsNotIOCoherent;
  if (!list) return NotEnoughBuffers;
  uint32_t access = from_device ? kAccessWrite : kAccessRead;
  MessageBuffer pieces[kIODeviceMaximumPieces];
  uint32_t count = 0;
  uint32_t at = list;
  for (;;) {
    MessageBuffer entry;
    error = CopyFromAddressSpace(caller, &at, &entry, sizeof entry, kAccessRead, nullptr);
    if (error != Success) return error;
    if ((entry.Flags & kBufferTypeMask) != kBufferData || entry.Length == 0)
      return IncompatibleBufferTypes;
    uint32_t address = entry.Address, left = entry.Length;
    while (left) {
      uint32_t physical, bytes_left;
      error = TranslateOrOfferFault(caller, address, access, &physical, &bytes_left, nullptr);
      if (error != Success) return error;
      uint32_t piece = kPageSize - (address & kPageMask);
      if (bytes_left < piece) piece = bytes_left;
      if (left < piece) piece = left;
      if (count == kIODeviceMaximumPieces) return TooManyBuffers;
      pieces[count++] = {kBufferData, physical, piece, 0};
      address += piece;
      left -= piece;
    }
    if (entry.Flags & kBufferLast) break;
  }
  if (!record->IOSynchronizationNotRequired)
    for (uint32_t i = 0; i < count; i++) FlushDataCacheRange(pieces[i].Address, pieces[i].Length);
  pieces[count - 1].Flags |= kBufferLast;
  // The pieces are the caller's own pages: a device may still be moving data through them
  // when they are unmapped, so the next unmap of the caller resets it first.
  caller->DeviceResetPending = 1;
  record->TransfersOutstanding = 1;
  return from_device ? record->Read(record, type, block, pieces)
                     : record->Write(record, type, block, pieces);
}

}  // namespace

// --- Registration and objects ----------------------------------------------------------------

bool IODeviceIsRegistered(const IODeviceRecord* record) {
  IODeviceRecord* r = RegisteredIODevices;
  for (uint32_t i = 0; r && i < RegisteredIODeviceCount; i++, r = r->RingNext)
    if (r == record) return true;
  return false;
}

Error RegisterIODevice(IODeviceRecord* record, const char* name) {
  if (IODeviceIsRegistered(record)) return AlreadyRegistered;
  uint32_t length = name ? BoundedLength(name, kIODeviceNameLimit) : 0;
  if (length >= kIODeviceNameLimit) return IllegalLength;
  if (record->IOSynchronizationNotRequired && !record->IOCoherentNotRequired)
    return IOSynchronizationNotRequiredSetButIOCoherentNotRequiredUnset;
  if (record->IOCoherentNotRequired && !record->Reset &&
      (record->ReadMemoryRegion || record->WriteMemoryRegion || record->Read || record->Write))
    return NonIOCoherentIODeviceMustProvideResetFunction;
  RegisteredIODeviceCount++;
  record->RingNext = record->RingPrev = nullptr;
  ListInsertTail(&RingDescriptor, ListHead(&RegisteredIODevices), record);
  record->Name = name;
  record->NameLength = length;
  // A signal may come before the first open.
  PrepareInterruptCallback(record);
  return Success;
}

Error CreateIODeviceObject(AddressSpaceRecord* space, IODeviceRecord* record, Object* device) {
  if (device) *device = 0;
  // One object at a time: a second would share the record's signals and unbind it on close.
  if (record && record->BoundObject) return ObjectIsInUse;
  Object handle = 0;
  KernelObject* object = AllocateObject(space, &handle, ClassRecord(kClassIODevice));
  if (!object) return ObjectTableIsFull;
  if (record) {
    Error error = record->Open ? record->Open(record) : OperationNotImplemented;
    if (error != Success) {
      FreeObject(space, object);
      return error;
    }
    SetClassPointer(object, kIODeviceRecordWord, record);
    record->PendingSignals = 0;
    record->BoundObject = object;
    if (record->IOCoherentNotRequired) DeviceListAppend(space, object);
    PrepareInterruptCallback(record);
  }
  if (device) *device = handle;
  return Success;
}

void SignalIODeviceInterrupt(IODeviceRecord* record) {
  // Signals while no object is open on the record are not counted.
  KernelObject* device = record->BoundObject;
  if (!device) return;
  __atomic_add_fetch(&record->PendingSignals, 1u, __ATOMIC_SEQ_CST);
  PostKernelCallback(&record->InterruptCallback, uint32_t(uintptr_t(record)));
  // The woken task should not wait behind interrupts of lower priority.
  if (Unusable(device)) return;
  uint32_t priority;
  if (device->Waiters && BestWaiterPriority && BestWaiterPriority(device, &priority))
    RaiseInterruptLevel(priority);
}

// --- The class's methods ---------------------------------------------------------------------

Error CloseIODevice(KernelObject* device, Object*) {
  IODeviceRecord* record = RecordOf(device);
  if (record && record->BoundObject == device) {
    record->BoundObject = nullptr;
    record->PendingSignals = 0;
  }
  return Success;
}

Error MoveIODevice(KernelObject* source, KernelObject* destination) {
  // Run again after a preempted move: the count is cleared once it has been added, and the
  // other words are copies.
  IODeviceRecord* record = RecordOf(source);
  SetClassPointer(destination, kIODeviceRecordWord, record);
  int64_t sum = int64_t(Count(destination)) + Count(source);
  Count(destination) = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int32_t(sum);
  Count(source) = 0;
  for (unsigned i = 0; i < kIODevicePrivateWords; i++)
    destination->ClassWords[kIODevicePrivateWord + i] = source->ClassWords[kIODevicePrivateWord + i];
  if (record && record->BoundObject == source) record->BoundObject = destination;
  return Success;
}

int32_t ConsumeIODeviceSignal(KernelObject* device, int32_t delta) {
  int32_t* count = &Count(device);
  if (KernelObject* partner = device->MovePartner) {
    if (Count(partner) != 0) count = &Count(partner);
  }
  AddToCount(count, delta);
  return *count < 0 ? 1 : 0;
}

// --- The operations behind the calls ---------------------------------------------------------

Error OpenIODeviceRecord(KernelObject* universal, AddressSpaceRecord* caller, uint32_t record,
                         Object* device) {
  if (device) *device = 0;
  if (RecordOf(universal)) return UniversalIODeviceRequired;
  auto* r = reinterpret_cast<IODeviceRecord*>(uintptr_t(record));
  if (caller->Virtual) {
    if (!r) return CannotCreateUniversalIODeviceFromVirtualAddressSpace;
    // A record is a kernel address: a virtual AddressSpace may only name one the kernel knows.
    if (!IODeviceIsRegistered(r)) return NotRegistered;
  } else if (r && !IODeviceIsRegistered(r)) {
    Error error = RegisterIODevice(r, r->Name);
    if (error != Success) return error;
  }
  return CreateIODeviceObject(caller, r, device);
}

Error ReadIODeviceToMemoryRegion(KernelObject* device, AddressSpaceRecord* caller, uint32_t type,
                                 uint32_t block, KernelObject* region, uint32_t address,
                                 uint32_t length) {
  return RegionTransfer(device, caller, type, block, region, address, length, true);
}

Error WriteIODeviceFromMemoryRegion(KernelObject* device, AddressSpaceRecord* caller,
                                    uint32_t type, uint32_t block, KernelObject* region,
                                    uint32_t address, uint32_t length) {
  return RegionTransfer(device, caller, type, block, region, address, length, false);
}

Error ReadIODeviceRegister(KernelObject* device, uint32_t number, uint32_t* value) {
  IODeviceRecord* record = RecordOf(device);
  Error error = CommonChecks(record, &IODeviceRecord::ReadRegister);
  if (error != Success) return error;
  if (!value) return MustNotBeNULL;
  uint32_t v = 0;
  error = record->ReadRegister(record, number, &v);
  if (error == Success) *value = v;
  return error;
}

Error WriteIODeviceRegister(KernelObject* device, uint32_t number, uint32_t value) {
  IODeviceRecord* record = RecordOf(device);
  Error error = CommonChecks(record, &IODeviceRecord::WriteRegister);
  if (error != Success) return error;
  return record->WriteRegister(record, number, value);
}

Error ReadIODeviceStatus(KernelObject* device, AddressSpaceRecord* caller, uint32_t number,
                         uint32_t buffer, uint32_t length, uint32_t* copied) {
  IODeviceRecord* record = RecordOf(device);
  if (!record) return OperationNotAllowedOnTheUniversalIODevice;
  if (length == 0 || length > kIODeviceStatusBytes) return IllegalLength;
  uint32_t at = buffer;
  if (number == 0) {
    // The name and its terminating NUL.
    if (length <= record->NameLength) return IllegalLength;
    uint8_t name[kIODeviceNameLimit];
    if (record->NameLength) memcpy(name, record->Name, record->NameLength);
    name[record->NameLength] = 0;
    Error error = CopyToAddressSpace(caller, &at, name, record->NameLength + 1, nullptr);
    if (error == Success && copied) *copied = record->NameLength + 1;
    return error;
  }
  if (!record->ReadStatus) return OperationNotImplemented;
  if (!caller->Virtual) {
    Error error = record->ReadStatus(record, number, reinterpret_cast<void*>(uintptr_t(buffer)),
                                     length);
    if (error == Success && copied) *copied = length;
    return error;
  }
  // Reading a status may clear it in the device: the caller's buffer must be able to take it
  // before the driver is asked.
  Error error = CheckAddressSpaceRange(caller, buffer, length, kAccessWrite, nullptr);
  if (error != Success) return error;
  error = record->ReadStatus(record, number, record->StatusBuffer, length);
  if (error != Success) return error;
  error = CopyToAddressSpace(caller, &at, record->StatusBuffer, length, nullptr);
  if (error == Success && copied) *copied = length;
  return error;
}

Error WriteIODeviceStatus(KernelObject* device, AddressSpaceRecord* caller, uint32_t number,
                          uint32_t buffer, uint32_t length) {
  IODeviceRecord* record = RecordOf(device);
  if (!record) return OperationNotAllowedOnTheUniversalIODevice;
  if (length == 0 || length > kIODeviceStatusBytes) return IllegalLength;
  if (!record->WriteStatus) return OperationNotImplemented;
  uint32_t at = buffer;
  Error error = CopyFromAddressSpace(caller, &at, record->StatusBuffer, length, kAccessRead, nullptr);
  if (error != Success) return error;
  return record->WriteStatus(record, number, record->StatusBuffer, length);
}

Error GetIODeviceInterruptCount(KernelObject* device, uint32_t* count) {
  if (!count) return MustNotBeNULL;
  int32_t n = Count(device);
  *count = n < 0 ? 0 : uint32_t(n);
  return Success;
}

Error ClearIODeviceInterruptCount(KernelObject* device, uint32_t* count) {
  if (!count) return MustNotBeNULL;
  int32_t n = Count(device);
  *count = n < 0 ? 0 : uint32_t(n);
  // A negative count stands for waits outstanding, which stay.
  if (n > 0) Count(device) = 0;
  return Success;
}

Error ReadIODevice(KernelObject* device, AddressSpaceRecord* caller, uint32_t type,
                   uint32_t block, uint32_t list) {
  return ListTransfer(device, caller, type, block, list, true);
}

Error WriteIODevice(KernelObject* device, AddressSpaceRecord* caller, uint32_t type,
                    uint32_t block, uint32_t list) {
  return ListTransfer(device, caller, type, block, list, false);
}
