// The USB device-controller IODevice layer.
#include "bsp/usb/udc_layer.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kernel/hooks/console_hooks.h"
#include "kernel/processor/processor.h"

namespace {

UsbDeviceController* Of(IODeviceRecord* record) {
  return reinterpret_cast<UsbDeviceController*>(record);
}

void Post(UsbDeviceController* d, uint32_t type, uint32_t flags, uint32_t length, uint32_t id) {
  UdcEvent e = {type, flags, length, id};
  UdcPostEvent(d, &e);
}

// Events each transfer in progress may still post (one each), and those already queued: a
// new transfer is refused while they would fill the ring, so no event is ever overwritten.
uint32_t EventsOwed(const UsbDeviceController* d) {
  uint32_t owed = d->WriteCount - d->ReadCount;
  for (uint32_t n = 0; n < kUdcEndpoints; n++) owed += d->In[n].Busy + d->Out[n].Busy;
  return owed;
}

// Steps 1-4 and 6 of a transfer start, shared by both directions.
Error CheckStart(UsbDeviceController* d, UdcEndpointState* s, UdcEndpointState* other0,
                 uint32_t endpoint) {
  // A transfer started before the client has read the reset would be lost in it.
  if (d->BusResetPending) return TransferFailed;
  if (endpoint >= kUdcEndpoints || !s->Configured) return IllegalBlockNumber;
  if (s->Busy || (endpoint == 0 && other0->Busy)) return TooManyOutstandingRequests;
  if (EventsOwed(d) >= kUdcEventRingRecords) return TooManyOutstandingRequests;
  if (s->Halted && !d->Ops.HaltedTransfersAllowed) return UserSuspended;
  return Success;
}

Error CopyBuffers(UdcEndpointState* s, const MessageBuffer* list, uint32_t* total) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kUdcMaximumBuffers; i++) {
    s->Buffers[i] = {list[i].Flags, list[i].Address, list[i].Length, 0};
    sum += list[i].Length;
    if (list[i].Flags & kUdcLastBuffer) {
      *total = sum;
      return Success;
    }
  }
  return TooManyBuffers;
}

void StartCommon(UdcEndpointState* s, uint32_t block) {
  s->TransferId = block;
  s->CurrentBuffer = 0;
  s->Transferred = 0;
  s->SetupFlag = 0;
  s->Busy = 1;
}

Error Open(IODeviceRecord*) { return Success; }

Error Read(IODeviceRecord* record, uint32_t flags, uint32_t block, MessageBuffer* list) {
  UsbDeviceController* d = Of(record);
  uint32_t endpoint = block & kUdcEndpointMask;
  UdcEndpointState* s = endpoint < kUdcEndpoints ? &d->Out[endpoint] : nullptr;
  Error e = s ? CheckStart(d, s, &d->In[0], endpoint)
              : (d->BusResetPending ? TransferFailed : IllegalBlockNumber);
  if (e != Success) return e;
  if (flags & ~kUdcReadEndOnShortPacket) return IllegalBlockType;
  uint32_t total;
  e = CopyBuffers(s, list, &total);
  if (e != Success) return e;
  s->ShortFlag = flags & kUdcReadEndOnShortPacket;
  StartCommon(s, block);
  e = d->Ops.StartOutTransfer(d, endpoint, total);
  if (e != Success) s->Busy = 0;
  return e;
}

// r mod size, by mask for a power of two and by shift-and-subtract otherwise (no divide).
uint32_t Remainder(uint32_t r, uint32_t size) {
  if ((size & (size - 1)) == 0) return r & (size - 1);
  uint32_t d = size;
  while (d <= r / 2) d <<= 1;
  while (d >= size) {
    if (r >= d) r -= d;
    d >>= 1;
  }
  return r;
}

Error Write(IODeviceRecord* record, uint32_t flags, uint32_t block, MessageBuffer* list) {
  UsbDeviceController* d = Of(record);
  uint32_t endpoint = block & kUdcEndpointMask;
  UdcEndpointState* s = endpoint < kUdcEndpoints ? &d->In[endpoint] : nullptr;
  Error e = s ? CheckStart(d, s, &d->Out[0], endpoint)
              : (d->BusResetPending ? TransferFailed : IllegalBlockNumber);
  if (e != Success) return e;
  if (flags & ~(kUdcWriteZeroLengthWhenExact | kUdcWriteZeroLengthOnly)) return IllegalBlockType;
  uint32_t total;
  e = CopyBuffers(s, list, &total);
  if (e != Success) return e;
  if (flags & kUdcWriteZeroLengthOnly) {
    s->Buffers[0].Flags |= kUdcLastBuffer;
    s->Buffers[0].Length = 0;
    total = 0;
  }
  uint32_t owed = (flags & kUdcWriteZeroLengthWhenExact) &&
                  Remainder(total, s->MaximumPacketSize) == 0;
  if (total == 0 && !owed) return IllegalLength;
  s->ShortFlag = owed;
  s->ZeroLengthSent = 0;
  StartCommon(s, block);
  e = d->Ops.StartInTransfer(d, endpoint);
  if (e != Success) s->Busy = 0;
  return e;
}

Error ReadMemoryRegion(IODeviceRecord* record, uint32_t type, uint32_t block, uint32_t physical,
                       uint32_t length) {
  MessageBuffer one = {0x81, physical, length, 0};
  return Read(record, type, block, &one);
}

Error WriteMemoryRegion(IODeviceRecord* record, uint32_t type, uint32_t block, uint32_t physical,
                        uint32_t length) {
  MessageBuffer one = {0x81, physical, length, 0};
  return Write(record, type, block, &one);
}

Error ReadRegister(IODeviceRecord* record, uint32_t number, uint32_t* value) {
  UsbDeviceController* d = Of(record);
  const UdcChipOps& o = d->Ops;
  switch (number) {
    case UdcRegister::Address: *value = o.GetAddress(d); return Success;
    case UdcRegister::BusPower:
      if (!o.GetBusPower) return IllegalRegisterNumber;
      *value = o.GetBusPower(d) ? 1 : 0;
      return Success;
    case UdcRegister::Connected: *value = d->Connected; return Success;
    case UdcRegister::InfoWord4: *value = o.InfoWord4; return Success;
    case UdcRegister::InfoWord5: *value = o.InfoWord5; return Success;
    case UdcRegister::InfoWord6: *value = o.InfoWord6; return Success;
    case UdcRegister::FrameNumber:
      if (!o.GetFrameNumber) return IllegalRegisterNumber;
      *value = o.GetFrameNumber(d);
      return Success;
    case UdcRegister::FullSpeed: *value = o.GetFullSpeed(d); return Success;
    case UdcRegister::ControlPacketSize: *value = o.GetControlPacketSize(d); return Success;
    case UdcRegister::EndpointCount: *value = kUdcEndpoints; return Success;
    case UdcRegister::LastConfigured: *value = d->LastConfiguredEndpoint; return Success;
    default: return IllegalRegisterNumber;
  }
}

Error WriteRegister(IODeviceRecord* record, uint32_t number, uint32_t value) {
  UsbDeviceController* d = Of(record);
  const UdcChipOps& o = d->Ops;
  switch (number) {
    case UdcRegister::Address:
      if (value - 1 >= 127) return IllegalAddress;
      if (!o.SetAddress) return IllegalRegisterNumber;
      return o.SetAddress(d, value);
    case UdcRegister::Connected:
      if (!o.SetSoftConnect) return IllegalRegisterNumber;
      o.SetSoftConnect(d, value != 0);
      d->Connected = value != 0;
      return Success;
    case UdcRegister::StallControl: {
      if (value >= kUdcEndpoints) return IllegalAddress;
      const UdcEndpointState& s = d->Out[value];
      if (s.Type != kUdcTypeControl || s.Busy) return Failure;
      return o.StallControl(d, value);
    }
    case UdcRegister::HaltIn:
    case UdcRegister::HaltOut: {
      if (value >= kUdcEndpoints) return IllegalAddress;
      uint32_t is_in = number == UdcRegister::HaltIn;
      UdcEndpointState& s = is_in ? d->In[value] : d->Out[value];
      if (s.Halted || s.Busy) return Failure;
      Error e = o.SetHalt(d, value, is_in);
      if (e == Success) s.Halted = 1;
      return e;
    }
    case UdcRegister::ClearHaltIn:
    case UdcRegister::ClearHaltOut: {
      if (value >= kUdcEndpoints) return IllegalAddress;
      uint32_t is_in = number == UdcRegister::ClearHaltIn;
      UdcEndpointState& s = is_in ? d->In[value] : d->Out[value];
      if (!s.Halted) return Success;
      Error e = o.ClearHalt(d, value, is_in);
      if (e == Success) s.Halted = 0;
      return e;
    }
    case UdcRegister::AbortIn:
    case UdcRegister::AbortOut: {
      bool is_in = number == UdcRegister::AbortIn;
      if (value >= kUdcEndpoints) return IllegalAddress;
      UdcEndpointState& s = is_in ? d->In[value] : d->Out[value];
      if (!s.Configured) return IllegalAddress;
      Error e = is_in ? o.AbortIn(d, value) : o.AbortOut(d, value);
      if (e == Success) s.Busy = 0;
      return e;
    }
    case UdcRegister::ControlPacketSize:
      if (o.SetControlPacketSize) return o.SetControlPacketSize(d, value);
      return value == o.GetControlPacketSize(d) ? Success : Failure;
    case UdcRegister::TestMode:
      if (value < 1 || value > 5 || !o.SetTestMode) return IllegalRegisterNumber;
      return o.SetTestMode(d, value);
    default: return IllegalRegisterNumber;
  }
}

Error ReadStatus(IODeviceRecord* record, uint32_t number, void* buffer, uint32_t length) {
  UsbDeviceController* d = Of(record);
  if ((number & 0xFFFF) != kUdcStatusEvent) return IllegalStatusNumber;
  if (length != sizeof(UdcEvent)) return IllegalLength;
  UdcEvent e = {kUdcEventNone, 0, 0, 0};
  if (d->BusResetPending) {
    d->BusResetPending = 0;
    e = {kUdcEventBusState, 0, 0, kUdcBusReset};
  } else if (d->SuspendPending) {
    d->SuspendPending = 0;
    e = {kUdcEventBusState, 0, 0, kUdcBusSuspend};
  } else if (d->ResumePending) {
    d->ResumePending = 0;
    e = {kUdcEventBusState, 0, 0, kUdcBusResume};
  } else if (d->ReadCount != d->WriteCount) {
    e = d->Events[d->ReadCount % kUdcEventRingRecords];
    d->ReadCount = d->ReadCount + 1;
  }
  memcpy(buffer, &e, sizeof e);
  return Success;
}

Error WriteStatus(IODeviceRecord* record, uint32_t number, const void* buffer, uint32_t length) {
  UsbDeviceController* d = Of(record);
  if ((number & 0xFFFF) != kUdcStatusEndpointConfig) return IllegalStatusNumber;
  if (length != sizeof(UdcEndpointConfig)) return IllegalLength;
  UdcEndpointConfig c;
  memcpy(&c, buffer, sizeof c);
  if (c.Endpoint < kUdcAnyEndpoint || c.Endpoint == 0 || c.Endpoint > 15) return IllegalBlockNumber;
  if (c.Type > kUdcTypeUnconfigure) return IllegalBlockType;
  if (c.Direction > 1 || (c.Type == kUdcTypeUnconfigure && c.Endpoint == kUdcAnyEndpoint))
    return Failure;
  // A packet size of 0 would leave every later transfer dividing by it.
  if (c.Type != kUdcTypeUnconfigure && c.MaximumPacketSize == 0) return IllegalLength;
  uint32_t size = c.MaximumPacketSize, type = c.Type, direction = c.Direction;
  Error e = d->Ops.ConfigureEndpoint(d, &c);
  if (e != Success) return e;
  if (c.Endpoint < 1 || c.Endpoint > 15) return Failure;
  uint32_t endpoint = uint32_t(c.Endpoint);
  UdcEndpointState& s = direction == kUdcDirectionIn ? d->In[endpoint] : d->Out[endpoint];
  if (type == kUdcTypeUnconfigure) {
    s.Configured = 0;
    return Success;
  }
  s.Halted = 0;
  s.Busy = 0;
  s.ShortFlag = 0;
  s.MaximumPacketSize = size;
  s.Type = type;
  s.Configured = 1;
  d->LastConfiguredEndpoint = endpoint;
  return Success;
}

Error Reset(IODeviceRecord* record) {
  UsbDeviceController* d = Of(record);
  return d->Ops.ResetController(d);
}

void Signal(UsbDeviceController* d) { SignalIODeviceInterrupt(&d->Record); }

// The entry `ahead` places on from the current buffer, or null when the list ends first.
MessageBuffer* Ahead(UdcEndpointState* s, uint32_t ahead) {
  uint32_t i = s->CurrentBuffer;
  for (uint32_t step = 0; step < ahead; step++) {
    if (s->Buffers[i].Flags & kUdcLastBuffer) return nullptr;
    i++;
  }
  return i < kUdcMaximumBuffers ? &s->Buffers[i] : nullptr;
}

}  // namespace

Error CreateUsbDeviceController(UsbDeviceController* d, const UdcChipOps* ops, const char* name,
                                void* chip_context) {
  memset(d, 0, sizeof *d);
  d->Ops = *ops;
  d->ChipContext = chip_context;
  IODeviceRecord& r = d->Record;
  r.Open = Open;
  r.ReadMemoryRegion = ReadMemoryRegion;
  r.WriteMemoryRegion = WriteMemoryRegion;
  r.Read = Read;
  r.Write = Write;
  r.ReadRegister = ReadRegister;
  r.WriteRegister = WriteRegister;
  r.ReadStatus = ReadStatus;
  r.WriteStatus = WriteStatus;
  r.Reset = Reset;
  r.IOCoherentNotRequired = ops->NeedsCoherentMemory == 0;
  r.IOSynchronizationNotRequired = 0;
  d->LastConfiguredEndpoint = 0;
  if (d->Ops.SetSoftConnect) {
    d->Ops.SetSoftConnect(d, 0);
    d->Connected = 0;
  } else {
    d->Connected = 1;
  }
  UdcResetEndpoints(d);
  return RegisterIODevice(&d->Record, name);
}

void UdcResetEndpoints(UsbDeviceController* d) {
  d->WriteCount = 0;
  d->ReadCount = 0;
  d->BusResetPending = 0;
  d->SuspendPending = 0;
  d->ResumePending = 0;
  // Transfers in progress end with the reset (the client hears of it first and starts
  // again); a busy flag left behind would count against the ring for ever.
  for (uint32_t n = 0; n < kUdcEndpoints; n++) {
    d->In[n].Configured = 0;
    d->Out[n].Configured = 0;
    d->In[n].Busy = 0;
    d->Out[n].Busy = 0;
  }
  UdcEndpointState& in0 = d->In[0];
  in0.Configured = 1;
  in0.Halted = 0;
  in0.ShortFlag = 0;
  in0.MaximumPacketSize = d->Ops.GetControlPacketSize(d);
  in0.Type = kUdcTypeControl;
  d->Out[0] = in0;
}

void UdcBusReset(UsbDeviceController* d) {
  UdcResetEndpoints(d);
  d->BusResetPending = 1;
  Signal(d);
}

void UdcBusSuspend(UsbDeviceController* d) {
  d->SuspendPending = 1;
  Signal(d);
}

void UdcBusResume(UsbDeviceController* d) {
  d->ResumePending = 1;
  Signal(d);
}

void UdcGetOutBuffer(UsbDeviceController* d, uint32_t endpoint, uint32_t setup_flag,
                     uint32_t* address, uint32_t* length, uint32_t ahead) {
  *address = *length = 0;
  // A setup packet ends an endpoint-0 IN transfer the host has given up on: left pending it
  // would refuse the receive the setup packet needs, and the pipe would be wedged until a
  // bus reset.
  if (setup_flag && endpoint == 0 && d->In[0].Busy) {
    UdcEndpointState& in0 = d->In[0];
    in0.Busy = 0;
    Post(d, kUdcEventInEndedEarly, kUdcEventFlagEndedByController, in0.Transferred,
         in0.TransferId);
  }
  UdcEndpointState* s = &d->Out[endpoint];
  if (!s->Configured || !s->Busy) return;
  if (setup_flag && s->Transferred) {
    s->Busy = 0;
    Post(d, kUdcEventOutEndedEarly, 0, s->Transferred, s->TransferId);
    return;
  }
  s->SetupFlag = setup_flag != 0;
  MessageBuffer* b = Ahead(s, ahead);
  if (!b) return;
  *length = b->Length - b->Transferred;
  *address = b->Address + b->Transferred;
}

void UdcOutDataReceived(UsbDeviceController* d, uint32_t endpoint, uint32_t count,
                        uint32_t flags) {
  UdcEndpointState* s = &d->Out[endpoint];
  while (count && s->Busy) {
    MessageBuffer& b = s->Buffers[s->CurrentBuffer];
    uint32_t room = b.Length - b.Transferred;
    uint32_t piece = count < room ? count : room;
    b.Transferred += piece;
    s->Transferred += piece;
    count -= piece;
    if (b.Transferred < b.Length) continue;
    if ((b.Flags & kUdcLastBuffer) || (s->SetupFlag && s->Transferred == 8)) {
      s->Busy = 0;
      Post(d, kUdcEventOutComplete, (s->SetupFlag ? kUdcEventFlagSetup : 0) | flags,
           s->Transferred, s->TransferId);
      return;
    }
    s->CurrentBuffer++;
  }
}

void UdcOutShortPacket(UsbDeviceController* d, uint32_t endpoint) {
  UdcEndpointState* s = &d->Out[endpoint];
  if (!s->Busy || !s->ShortFlag) return;
  s->Busy = 0;
  Post(d, kUdcEventOutComplete, 0, s->Transferred, s->TransferId);
}

uint32_t UdcOutCopyPacket(UsbDeviceController* d, uint32_t endpoint, uint32_t setup_flag,
                          const uint8_t* source, uint32_t count, uint32_t flags) {
  uint32_t taken = 0, address = 0, room = 0;
  for (;;) {
    UdcGetOutBuffer(d, endpoint, setup_flag, &address, &room, 0);
    if (!room || taken == count) break;
    uint32_t piece = count - taken < room ? count - taken : room;
    memcpy(reinterpret_cast<void*>(uintptr_t(address)), source + taken, piece);
    taken += piece;
    UdcOutDataReceived(d, endpoint, piece, flags);
  }
  if (count < d->Out[endpoint].MaximumPacketSize) UdcOutShortPacket(d, endpoint);
  const UdcEndpointState& s = d->Out[endpoint];
  if (!s.Configured || !s.Busy) return 0;
  const MessageBuffer& b = s.Buffers[s.CurrentBuffer];
  return b.Transferred < b.Length ? 1 : 0;
}

void UdcGetInBuffer(UsbDeviceController* d, uint32_t endpoint, uint32_t* address,
                    uint32_t* length, uint32_t* owed, uint32_t ahead) {
  *address = *length = *owed = 0;
  UdcEndpointState* s = &d->In[endpoint];
  if (!s->Configured || !s->Busy) return;
  MessageBuffer* b = Ahead(s, ahead);
  if (!b) return;
  *length = b->Length - b->Transferred;
  *address = b->Address + b->Transferred;
  *owed = s->ShortFlag && *length == 0 && !s->ZeroLengthSent;
}

void UdcInDataSent(UsbDeviceController* d, uint32_t endpoint, uint32_t count) {
  UdcEndpointState* s = &d->In[endpoint];
  if (count == 0) {
    s->ZeroLengthSent = 1;
    return;
  }
  s->Transferred += count;
  while (count) {
    MessageBuffer& b = s->Buffers[s->CurrentBuffer];
    uint32_t room = b.Length - b.Transferred;
    uint32_t piece = count < room ? count : room;
    b.Transferred += piece;
    count -= piece;
    if (b.Transferred < b.Length || (b.Flags & kUdcLastBuffer)) break;
    s->CurrentBuffer++;
  }
}

void UdcInDataUnsent(UsbDeviceController* d, uint32_t endpoint, uint32_t count) {
  UdcEndpointState* s = &d->In[endpoint];
  if (count == 0) {
    s->ZeroLengthSent = 0;
    return;
  }
  s->Transferred -= count < s->Transferred ? count : s->Transferred;
  while (count) {
    MessageBuffer* b = &s->Buffers[s->CurrentBuffer];
    if (b->Transferred == 0) {
      if (s->CurrentBuffer == 0) break;
      s->CurrentBuffer--;
      continue;
    }
    uint32_t piece = count < b->Transferred ? count : b->Transferred;
    b->Transferred -= piece;
    count -= piece;
  }
}

void UdcInComplete(UsbDeviceController* d, uint32_t endpoint) {
  UdcEndpointState* s = &d->In[endpoint];
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kUdcMaximumBuffers; i++) {
    sum += s->Buffers[i].Length;
    if (s->Buffers[i].Flags & kUdcLastBuffer) break;
  }
  s->Busy = 0;
  Post(d, kUdcEventInComplete, 0, sum, s->TransferId);
}

void UdcEndTransfer(UsbDeviceController* d, uint32_t endpoint, uint32_t is_in) {
  UdcEndpointState* s = is_in ? &d->In[endpoint] : &d->Out[endpoint];
  const MessageBuffer& b = s->Buffers[s->CurrentBuffer];
  bool complete = (b.Flags & kUdcLastBuffer) && b.Transferred == b.Length &&
                  (!is_in || !s->ShortFlag || s->ZeroLengthSent);
  s->Busy = 0;
  if (complete)
    Post(d, is_in ? kUdcEventInComplete : kUdcEventOutComplete, 0, s->Transferred, s->TransferId);
  else
    Post(d, is_in ? kUdcEventInEndedEarly : kUdcEventOutEndedEarly,
         kUdcEventFlagEndedByController, s->Transferred, s->TransferId);
}

uint32_t UdcTransferBusy(UsbDeviceController* d, uint32_t endpoint, uint32_t is_in) {
  UdcEndpointState* s = is_in ? &d->In[endpoint] : &d->Out[endpoint];
  return s->Configured ? s->Busy : 0;
}

void UdcPostEvent(UsbDeviceController* d, const UdcEvent* event) {
  uint32_t slot = AtomicUpdate(&d->WriteCount, 0, 1) % kUdcEventRingRecords;
  d->Events[slot] = *event;
  Signal(d);
}

void UdcPrint(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (ConsolePutString) ConsolePutString(text);
}
