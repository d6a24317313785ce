#include "bsp/trace_dma/trace_dma.h"

#include "bsp/interrupts/interrupt_controller.h"
#include "bsp/interrupts/uic.h"
#include "kernel/board/bsp.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"

TraceDmaDevice TraceDma;

namespace {

void WriteDcr(uint32_t dcr, uint32_t value) { BoardOperations->WriteDCR(dcr, value); }
uint32_t ReadDcr(uint32_t dcr) { return BoardOperations->ReadDCR(dcr); }

TraceDmaDevice* DeviceOf(IODeviceRecord* record) {
  return reinterpret_cast<TraceDmaDevice*>(record);
}

Error Open(IODeviceRecord*) {
  WriteDcr(kTraceDmaControl, kTraceDmaStop);
  WriteDcr(kTraceDmaSourceHighDcr, kTraceDmaSourceHigh);
  WriteDcr(kTraceDmaDestinationHighDcr, 0);
  WriteDcr(kTraceDmaCount, 0);
  return Success;
}

// Starts a copy of length bytes from the trace buffer at source to destination plus the
// base, which must stay inside the room bytes from destination that the kernel resolved.
Error Start(TraceDmaDevice* device, uint32_t source, uint32_t length, uint32_t destination,
            uint32_t room) {
  if (ReadDcr(kTraceDmaCount) & kTraceDmaCountMask) return TooManyOutstandingRequests;
  if (length / 4 > kTraceDmaCountMask) return Failure;
  uint32_t base = device->PhysicalBase;
  if (base > room || length > room - base) return IllegalAddress;
  uint32_t target = destination + base;
  FlushDataCacheRange(target, length);
  WriteDcr(kTraceDmaSourceLowDcr, source + kTraceDmaSource);
  WriteDcr(kTraceDmaDestinationLowDcr, target);
  WriteDcr(kTraceDmaCount, 0x20000000u | (length / 4));
  WriteDcr(kTraceDmaStatus, 0x88888880u);
  WriteDcr(kTraceDmaControl, kTraceDmaStart);
  return Success;
}

Error ReadMemoryRegion(IODeviceRecord* record, uint32_t source, uint32_t length,
                       uint32_t physical, uint32_t room) {
  return Start(DeviceOf(record), source, length, physical, room);
}

Error Read(IODeviceRecord* record, uint32_t source, uint32_t length, MessageBuffer* list) {
  if (!(list[0].Flags & kBufferLast)) return TooManyOutstandingRequests;
  return Start(DeviceOf(record), source, length, list[0].Address, list[0].Length);
}

Error WriteFailedAlways(IODeviceRecord*, uint32_t, uint32_t, uint32_t, uint32_t) {
  return WriteFailed;
}
Error WriteListFailed(IODeviceRecord*, uint32_t, uint32_t, MessageBuffer*) { return WriteFailed; }

Error ReadRegister(IODeviceRecord* record, uint32_t number, uint32_t* value) {
  if (number != 0) return Failure;
  *value = DeviceOf(record)->PhysicalBase;
  return Success;
}

Error WriteRegister(IODeviceRecord* record, uint32_t number, uint32_t value) {
  if (number != 0) return Failure;
  DeviceOf(record)->PhysicalBase = value;
  return Success;
}

Error ReadStatus(IODeviceRecord*, uint32_t, void*, uint32_t) { return Success; }
Error WriteStatus(IODeviceRecord*, uint32_t, const void*, uint32_t) { return Success; }

Error Reset(IODeviceRecord*) {
  WriteDcr(kTraceDmaControl, kTraceDmaStop);
  WriteDcr(kTraceDmaStatus, 0x88888800u);
  return Success;
}

int TraceDmaInterrupt(ExceptionFrame*, uint32_t argument) {
  WriteDcr(kTraceDmaControl, kTraceDmaStop);
  WriteDcr(0x0C0 + kUicStatus, 0x00080000u);
  SignalIODeviceInterrupt(reinterpret_cast<IODeviceRecord*>(uintptr_t(argument)));
  return 0;
}

}  // namespace

Error BSP_CreateTraceDma() {
  IODeviceRecord& r = TraceDma.Record;
  SetExceptionHandler(kTraceDmaVector, TraceDmaInterrupt, uint32_t(uintptr_t(&r)),
                      "vesk trace DMA handler");
  r.Open = Open;
  r.ReadMemoryRegion = ReadMemoryRegion;
  r.WriteMemoryRegion = WriteFailedAlways;
  r.Read = Read;
  r.Write = WriteListFailed;
  r.ReadRegister = ReadRegister;
  r.WriteRegister = WriteRegister;
  r.ReadStatus = ReadStatus;
  r.WriteStatus = WriteStatus;
  r.Reset = Reset;
  r.IOCoherentNotRequired = 1;
  r.IOSynchronizationNotRequired = 1;
  TraceDma.PhysicalBase = 0;
  Error e = RegisterIODevice(&r, "vesk trace DMA device");
  if (e != Success) return e;
  return EnableInterrupt(kTraceDmaVector);
}
