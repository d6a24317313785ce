/*
 * Stands in for a real driver so that IODevice tests can see which operation was called and with
 * what arguments. MakeFakeDriver points a record at the operations here. Each operation casts the
 * record back to its FakeDriver, adds to a counter or stores its arguments there, and moves no
 * device data. BuildIODeviceWorld resets the global device ring and the pending callbacks.
 */
#include "tests/unit/kernel/devices/iodevice_world.h"

#include <string.h>

#include "kernel/scheduling/callback.h"

namespace {

// The cast holds only while record is the first member of FakeDriver.
FakeDriver* DriverOf(IODeviceRecord* record) { return reinterpret_cast<FakeDriver*>(record); }

Error Open(IODeviceRecord* r) {
  // Counted before the answer is given, so a refused open is counted too.
  DriverOf(r)->opens++;
  return DriverOf(r)->open_answer;
}

Error Reset(IODeviceRecord* r) {
  DriverOf(r)->resets++;
  return Success;
}

Error NoteRange(IODeviceRecord* r, uint32_t type, uint32_t block, uint32_t physical,
                uint32_t length) {
  FakeDriver* d = DriverOf(r);
  d->type = type;
  d->block = block;
  d->physical = physical;
  d->length = length;
  return Success;
}

Error ReadRange(IODeviceRecord* r, uint32_t type, uint32_t block, uint32_t physical,
                uint32_t length) {
  DriverOf(r)->reads++;
  return NoteRange(r, type, block, physical, length);
}

Error WriteRange(IODeviceRecord* r, uint32_t type, uint32_t block, uint32_t physical,
                 uint32_t length) {
  DriverOf(r)->writes++;
  return NoteRange(r, type, block, physical, length);
}

// Notes the physical list up to its last entry.
Error NoteList(IODeviceRecord* r, uint32_t type, uint32_t block, MessageBuffer* list) {
  FakeDriver* d = DriverOf(r);
  d->type = type;
  d->block = block;
  // Starting from 0 makes each call replace the list noted before it.
  d->piece_count = 0;
  for (;;) {
    // The entry is copied before its flag is tested, so the last entry is noted and counted as
    // well.
    d->pieces[d->piece_count++] = *list;
    if (list->Flags & kBufferLast) break;
    list++;
  }
  return Success;
}

Error ReadList(IODeviceRecord* r, uint32_t type, uint32_t block, MessageBuffer* list) {
  DriverOf(r)->reads++;
  return NoteList(r, type, block, list);
}

Error WriteList(IODeviceRecord* r, uint32_t type, uint32_t block, MessageBuffer* list) {
  DriverOf(r)->writes++;
  return NoteList(r, type, block, list);
}

Error ReadRegister(IODeviceRecord* r, uint32_t number, uint32_t* value) {
  if (number >= 4) return IllegalRegisterNumber;
  *value = DriverOf(r)->registers[number];
  return Success;
}

Error WriteRegister(IODeviceRecord* r, uint32_t number, uint32_t value) {
  if (number >= 4) return IllegalRegisterNumber;
  DriverOf(r)->registers[number] = value;
  return Success;
}

Error ReadStatus(IODeviceRecord* r, uint32_t number, void* buffer, uint32_t length) {
  FakeDriver* d = DriverOf(r);
  // Tested before the counter, so a refused number leaves reads unchanged.
  if (number != 1) return IllegalStatusNumber;
  d->reads++;
  memcpy(buffer, d->status, length);
  return Success;
}

Error WriteStatus(IODeviceRecord* r, uint32_t number, const void* buffer, uint32_t length) {
  FakeDriver* d = DriverOf(r);
  if (number != 1) return IllegalStatusNumber;
  d->writes++;
  d->status_number = number;
  d->status_length = length;
  memcpy(d->status, buffer, length);
  return Success;
}

}  // namespace

void MakeFakeDriver(FakeDriver* driver, const char* name, bool io_coherent_not_required) {
  // Must come first, since it would wipe the operations and the name set below.
  memset(driver, 0, sizeof *driver);
  IODeviceRecord& r = driver->record;
  r.Open = Open;
  r.ReadMemoryRegion = ReadRange;
  r.WriteMemoryRegion = WriteRange;
  r.Read = ReadList;
  r.Write = WriteList;
  r.ReadRegister = ReadRegister;
  r.WriteRegister = WriteRegister;
  r.ReadStatus = ReadStatus;
  r.WriteStatus = WriteStatus;
  r.Reset = Reset;
  // Only the pointer is kept, so the string must live as long as the driver.
  r.Name = name;
  r.IOCoherentNotRequired = io_coherent_not_required;
  driver->open_answer = Success;
}

void BuildIODeviceWorld() {
  BuildTransferWorld();
  RegisteredIODevices = nullptr;
  // The count and the ring pointer describe the same ring and are reset together.
  RegisteredIODeviceCount = 0;
  PendingCallbacks = nullptr;
}

// The handle's value is taken as the object's address, with no check.
KernelObject* Slot(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }
