// The Net2272 driver.
#include "bsp/usb/net2272.h"

#include "bsp/interrupts/interrupt_controller.h"
#include "kernel/processor/processor.h"

#include <initializer_list>

Net2272Controller Net2272Instance;

namespace {

bool instance_taken = false;

// Direct registers.
constexpr uint32_t kAddress = 0x00, kData = 0x01, kIrqStat0 = 0x02, kIrqStat1 = 0x03,
                   kPage = 0x04, kEpData = 0x05, kEpStat0 = 0x06, kEpStat1 = 0x07,
                   kTransfer0 = 0x08, kTransfer1 = 0x09, kTransfer2 = 0x0A, kEpIrqEnable = 0x0B,
                   kAvail0 = 0x0C, kAvail1 = 0x0D, kResponseClear = 0x0E, kResponseSet = 0x0F,
                   kUsbCtl0 = 0x18, kUsbCtl1 = 0x19, kFrame0 = 0x1A, kFrame1 = 0x1B;
// Indirect registers.
constexpr uint32_t kIrqEnable0 = 0x20, kIrqEnable1 = 0x21, kLocalControl = 0x22,
                   kMaxPacket0 = 0x28, kMaxPacket1 = 0x29, kEpConfig = 0x2A,
                   kBufferStates = 0x2C, kOurAddress = 0x30, kTestMode = 0x32,
                   kTransceiver = 0x33, kVirtualOut0 = 0x34, kSetup0 = 0x40;

constexpr uint8_t kTransmitted = 0x04, kReceived = 0x08;
constexpr uint8_t kConfigIn = 0x10, kConfigEnable = 0x80;
constexpr uint8_t kHalt = 0x01, kHold = 0x08, kAutoValidate = 0x20;
constexpr uint8_t kSetupInterrupt = 0x20, kVirtualInterrupt = 0x10;

// The test packet of USB 2.0 section 7.1.20 (without its PID and CRC, which the chip adds).
const uint8_t kTestPacket[53] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
    0xAA, 0xAA, 0xAA, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xFE, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xBF, 0xDF, 0xEF, 0xF7,
    0xFB, 0xFD, 0xFC, 0x7E, 0xBF, 0xDF, 0xEF, 0xF7, 0xFB, 0xFD, 0x7E};

Net2272Controller* Of(UsbDeviceController* d) {
  return static_cast<Net2272Controller*>(d->ChipContext);
}

// --- Register access ----------------------------------------------------------------------------

uint32_t At(uint32_t r) { return kNet2272Base + 2 * r; }
uint8_t RawRead(uint32_t r) { return uint8_t(BoardOperations->ReadDevice8(At(r))); }
void RawWrite(uint32_t r, uint32_t v) { BoardOperations->WriteDevice8(At(r), v & 0xFF); }

uint8_t Read(uint32_t r) {
  IOSynchronize();
  uint8_t v = RawRead(r);
  IOSynchronize();
  return v;
}
void Write(uint32_t r, uint32_t v) {
  IOSynchronize();
  RawWrite(r, v);
  IOSynchronize();
}
uint8_t ReadIndirect(uint32_t r) {
  Write(kAddress, r);
  return Read(kData);
}
void WriteIndirect(uint32_t r, uint32_t v) {
  Write(kAddress, r);
  Write(kData, v);
}

void Page(Net2272Controller* c, uint32_t chip) {
  if (c->PageCache == chip) return;
  Write(kPage, chip);
  c->PageCache = chip;
}

void Width(bool wide) {
  uint8_t v = ReadIndirect(kLocalControl);
  if (bool(v & 1) != wide) WriteIndirect(kLocalControl, wide ? (v | 1) : (v & ~1u));
}

uint16_t ReadData16() {
  IOSynchronize();
  uint16_t v = uint16_t(BoardOperations->ReadDevice16(At(kEpData)));
  IOSynchronize();
  return v;
}
void WriteData16(uint32_t v) {
  IOSynchronize();
  BoardOperations->WriteDevice16(At(kEpData), v & 0xFFFF);
  IOSynchronize();
}

// Reads until the bit reads clear, a bounded number of times; false when it never did.
bool WaitClear(uint32_t r, uint8_t bit) {
  for (uint32_t i = 0; i < kNet2272WaitReads; i++)
    if (!(ReadIndirect(r) & bit)) return true;
  return false;
}

// The bytes of the current packet: a leading byte when `done` is odd, then 16-bit words (the
// first byte in the high half), then a trailing byte.
void ReadFifo(uint8_t* to, uint32_t n, uint32_t done) {
  if ((done & 1) && n) {
    Width(false);
    *to++ = Read(kEpData);
    n--;
  }
  if (n >= 2) {
    Width(true);
    for (; n >= 2; n -= 2) {
      uint16_t v = ReadData16();
      *to++ = uint8_t(v >> 8);
      *to++ = uint8_t(v);
    }
  }
  if (n) {
    Width(false);
    *to = Read(kEpData);
  }
}

void WriteFifo(const uint8_t* from, uint32_t n, uint32_t done) {
  if ((done & 1) && n) {
    Width(false);
    Write(kEpData, *from++);
    n--;
  }
  if (n >= 2) {
    Width(true);
    for (; n >= 2; n -= 2, from += 2) WriteData16(uint32_t(from[0]) << 8 | from[1]);
  }
  if (n) {
    Width(false);
    Write(kEpData, *from);
  }
}

void EndShortPacket() {
  Write(kTransfer2, 0);
  Write(kTransfer1, 0);
  Write(kTransfer0, 0);
}

// --- The lock and the mask ---------------------------------------------------------------------

void Mask(Net2272Controller* c) {
  c->MaskDepth = c->MaskDepth + 1;
  if (c->MaskDepth == 1) {
    WriteIndirect(kIrqEnable0, 0);
    WriteIndirect(kIrqEnable1, 0);
  }
}

void Unmask(Net2272Controller* c) {
  if (!c->MaskDepth) return;
  c->MaskDepth = c->MaskDepth - 1;
  if (c->MaskDepth == 0) {
    WriteIndirect(kIrqEnable1, c->InterruptEnable1);
    WriteIndirect(kIrqEnable0, c->InterruptEnable0);
  }
}

void Lock(Net2272Controller* c) { c->LockDepth = c->LockDepth + 1; }

void Unlock(Net2272Controller* c) {
  c->LockDepth = c->LockDepth - 1;
  if (c->LockDepth || !c->Deferred || c->InHandler) return;
  // The handler put work that needs the chip-endpoint map aside while we held the lock: lift
  // its mask and do it now.  It runs here rather than being waited for, so that an operation
  // called with external interrupts off cannot wait for ever.
  Unmask(c);
  uint32_t state = GetInterruptState();
  DisableInterrupts();
  c->Deferred = 0;
  net2272InterruptHandler(nullptr, &c->Handler);
  SetInterruptState(state);
}

struct Locked {
  Net2272Controller* c;
  explicit Locked(Net2272Controller* controller) : c(controller) { Lock(c); }
  ~Locked() { Unlock(c); }
};

// --- Endpoint interrupts -----------------------------------------------------------------------

Net2272Endpoint* RecordOf(Net2272Controller* c, uint32_t chip, bool in) {
  if (chip == 0) return in ? &c->In[0] : &c->Out[0];
  return c->ChipMap[chip];
}

void SetEndpointInterrupt(Net2272Controller* c, Net2272Endpoint* r, uint8_t bit, bool on) {
  r->InterruptShadow = uint8_t(on ? (r->InterruptShadow | bit) : (r->InterruptShadow & ~bit));
  bool ep0_out = r->Number == 0 && !r->Direction;
  if (ep0_out)
    c->InterruptEnable0 = uint8_t(on ? (c->InterruptEnable0 | kSetupInterrupt)
                                     : (c->InterruptEnable0 & ~kSetupInterrupt));
  if (r->ChipEndpoint == kNet2272NoChipEndpoint) return;
  Locked lock(c);
  Mask(c);
  Page(c, r->ChipEndpoint);
  uint8_t v = Read(kEpIrqEnable);
  Write(kEpIrqEnable, on ? (v | bit) : (v & ~bit));
  Read(kEpIrqEnable);
  Unmask(c);
}

// --- Transfer state the layer keeps ------------------------------------------------------------

bool OutHasRoom(Net2272Controller* c, uint32_t ep) {
  const UdcEndpointState& s = c->Udc.Out[ep];
  if (!s.Configured || !s.Busy) return false;
  const MessageBuffer& b = s.Buffers[s.CurrentBuffer];
  return b.Transferred < b.Length;
}

bool BufferHoldsData(uint8_t states, unsigned i) { return ((states >> (2 * i)) & 3) == 2; }

// --- FIFO moves ---------------------------------------------------------------------------------

uint32_t ReadOutFifo(Net2272Controller* c, uint32_t chip) {
  Net2272Endpoint* r = RecordOf(c, chip, false);
  if (!r) return 0;
  uint32_t ep = r->Number;
  UsbDeviceController* d = &c->Udc;
  if (chip == 0 && !c->OutDataStageExpected) {
    UdcOutShortPacket(d, 0);  // the status-stage packet ends the transfer
    return 0;
  }
  uint32_t address, room;
  UdcGetOutBuffer(d, ep, 0, &address, &room, 0);
  if (!room) return 0;
  Page(c, chip);
  uint32_t available = Read(kAvail0) | uint32_t(Read(kAvail1)) << 8;
  bool short_packet = available < r->MaximumPacketSize;
  if (available == 0) {
    Width(false);
    Read(kEpData);  // consumes the zero-length packet
  }
  uint32_t done = 0;
  while (room && available) {
    uint32_t piece = available < room ? available : room;
    ReadFifo(reinterpret_cast<uint8_t*>(uintptr_t(address)), piece, done);
    done += piece;
    available -= piece;
    UdcOutDataReceived(d, ep, piece, 0);
    UdcGetOutBuffer(d, ep, 0, &address, &room, 0);
  }
  if (available) {
    Width(false);
    while (available--) Read(kEpData);
  }
  if (short_packet) UdcOutShortPacket(d, ep);
  return OutHasRoom(c, ep) ? 1 : 0;
}

uint32_t WriteInFifo(Net2272Controller* c, uint32_t chip) {
  Net2272Endpoint* r = RecordOf(c, chip, true);
  if (!r) return 0;
  uint32_t ep = r->Number;
  UsbDeviceController* d = &c->Udc;
  uint32_t address, length, owed;
  UdcGetInBuffer(d, ep, &address, &length, &owed, 0);
  if (!length && !owed) return 0;
  Page(c, chip);
  if (chip == 0) {
    Write(kTransfer0, 0xFF);
    Write(kTransfer1, 0xFF);
    Write(kTransfer2, 0xFF);
  }
  uint32_t in_packet = 0, size = r->MaximumPacketSize;
  if (!length) UdcInDataSent(d, ep, 0);
  while (length && in_packet < size) {
    uint32_t piece = size - in_packet < length ? size - in_packet : length;
    WriteFifo(reinterpret_cast<const uint8_t*>(uintptr_t(address)), piece, in_packet);
    UdcInDataSent(d, ep, piece);
    in_packet += piece;
    UdcGetInBuffer(d, ep, &address, &length, &owed, 0);
  }
  if (in_packet < size) EndShortPacket();
  return 1;
}

// --- Chip endpoints ------------------------------------------------------------------------------

void Activate(Net2272Controller* c, uint32_t chip, Net2272Endpoint* r) {
  Locked lock(c);
  Page(c, chip);
  Write(kEpIrqEnable, r->InterruptShadow);
  Write(kResponseClear, uint8_t(~r->ResponseShadow));
  Write(kResponseSet, r->ResponseShadow);
  WriteIndirect(kMaxPacket0, r->MaximumPacketSize & 0xFF);
  WriteIndirect(kMaxPacket1, r->MaximumPacketSize >> 8);
  WriteIndirect(kEpConfig, r->ConfigShadow & ~kConfigEnable);
  Write(kEpStat1, 0x80);
  WriteIndirect(kEpConfig, r->ConfigShadow);
  r->ChipEndpoint = chip;
  c->ChipMap[chip] = r;
  r->PacketCount = 0;
  if (r->Direction && WriteInFifo(c, chip)) WriteInFifo(c, chip);
}

// Takes the chip endpoint away from its record, keeping what it holds: unsent IN packets go
// back to the transfer, received OUT packets go into the transfer or the record's stash.
// False when the chip never let go of the endpoint's enable bit (the endpoint stays mapped).
bool Release(Net2272Controller* c, uint32_t chip) {
  Locked lock(c);
  Net2272Endpoint* r = c->ChipMap[chip];
  if (!r) return true;
  UsbDeviceController* d = &c->Udc;
  Page(c, chip);
  r->InterruptShadow = Read(kEpIrqEnable);
  Write(kEpIrqEnable, 0);
  uint8_t config = ReadIndirect(kEpConfig);
  r->ConfigShadow = config | kConfigEnable;
  WriteIndirect(kEpConfig, config & ~kConfigEnable);
  if (!WaitClear(kEpConfig, kConfigEnable)) {
    Write(kEpIrqEnable, r->InterruptShadow);
    return false;
  }
  r->ResponseShadow = Read(kResponseSet);
  if (r->Direction) {
    // Turned round, the chip hands the packets it has not sent back as local data.
    WriteIndirect(kEpConfig, config & ~(kConfigEnable | kConfigIn));
    for (unsigned pass = 0; pass < 2; pass++) {
      uint8_t states = ReadIndirect(kBufferStates);
      if (!BufferHoldsData(states, 0) && !BufferHoldsData(states, 1)) break;
      uint32_t available = Read(kAvail0) | uint32_t(Read(kAvail1)) << 8;
      UdcInDataUnsent(d, r->Number, available);
      Width(false);
      for (uint32_t i = 0; i < (available ? available : 1); i++) Read(kEpData);
    }
    uint32_t address, length, owed;
    UdcGetInBuffer(d, r->Number, &address, &length, &owed, 0);
    if (UdcTransferBusy(d, r->Number, 1) && !length && !owed) UdcInComplete(d, r->Number);
  } else {
    for (unsigned pass = 0; pass < 2; pass++) {
      uint8_t states = ReadIndirect(kBufferStates);
      if (!BufferHoldsData(states, 0) && !BufferHoldsData(states, 1)) break;
      if (!OutHasRoom(c, r->Number) || !ReadOutFifo(c, chip)) break;
    }
    Net2272OutStash& stash = c->Stash[r->Number];
    uint8_t states = ReadIndirect(kBufferStates);
    uint32_t held = BufferHoldsData(states, 0) + BufferHoldsData(states, 1);
    stash.Count = 0;
    for (uint32_t i = 0; i < held; i++) {
      Page(c, chip);
      uint32_t slot = 2 - held + i;
      uint32_t available = Read(kAvail0) | uint32_t(Read(kAvail1)) << 8;
      if (available > kNet2272PacketBytes) available = kNet2272PacketBytes;
      stash.Lengths[slot] = available;
      if (available) {
        ReadFifo(stash.Packets[slot], available, 0);
      } else {
        Width(false);
        Read(kEpData);
      }
      stash.Count++;
    }
  }
  Page(c, chip);
  Write(kEpStat1, 0x80);
  r->ChipEndpoint = kNet2272NoChipEndpoint;
  c->ChipMap[chip] = nullptr;
  return true;
}

void Assign(Net2272Controller* c, uint32_t ep, bool in) {
  Net2272Endpoint* r = in ? &c->In[ep] : &c->Out[ep];
  if (!r->Allocated || r->ChipEndpoint != kNet2272NoChipEndpoint) return;
  for (uint32_t chip = 1; chip <= 3; chip++)
    if (!c->ChipMap[chip]) return Activate(c, chip, r);
  if (!(r->InterruptShadow & (kTransmitted | kReceived))) return;
  for (uint32_t chip = 1; chip <= 3; chip++) {
    Page(c, chip);
    if (Read(kEpIrqEnable) == 0) {
      if (Release(c, chip)) Activate(c, chip, r);
      return;
    }
  }
  // Rotation: only from a record that has moved a packet since it got its chip endpoint, so
  // two busy endpoints cannot take one away from each other before either gets anywhere.
  for (uint32_t step = 0; step < 3; step++) {
    uint32_t chip = c->LastVictim % 3 + 1;
    c->LastVictim = chip;
    if (c->ChipMap[chip] && c->ChipMap[chip]->PacketCount >= 1) {
      if (Release(c, chip)) Activate(c, chip, r);
      return;
    }
  }
  // Every holder is still waiting for its first packet: this record waits its turn.
}

void DispatchVirtual(Net2272Controller* c, uint32_t reg, uint32_t first, bool in) {
  uint8_t v = ReadIndirect(reg);
  for (uint32_t i = 0; i < 8; i++)
    if (v & (1u << i)) Assign(c, first + i, in);
  WriteIndirect(reg, v);
}

bool AnyWaiting(Net2272Controller* c) {
  for (uint32_t ep = 1; ep < kUdcEndpoints; ep++)
    for (Net2272Endpoint* r : {&c->In[ep], &c->Out[ep]})
      if (r->Allocated && r->ChipEndpoint == kNet2272NoChipEndpoint &&
          (r->InterruptShadow & (kTransmitted | kReceived)))
        return true;
  return false;
}

// Gives up a record's chip endpoint without keeping its data (the endpoint is unconfigured).
Error ReleaseEndpoint(Net2272Controller* c, Net2272Endpoint* r) {
  SetEndpointInterrupt(c, r, kTransmitted | kReceived, false);
  if (r->ChipEndpoint != kNet2272NoChipEndpoint) {
    Locked lock(c);
    uint32_t chip = r->ChipEndpoint;
    Page(c, chip);
    WriteIndirect(kEpConfig, ReadIndirect(kEpConfig) & ~kConfigEnable);
    if (!WaitClear(kEpConfig, kConfigEnable)) return OperationTimedOut;
    Write(kEpStat1, 0x80);
    c->ChipMap[chip] = nullptr;
    r->ChipEndpoint = kNet2272NoChipEndpoint;
  }
  r->Allocated = 0;
  return Success;
}

void ServiceEndpoint(Net2272Controller* c, uint32_t chip) {
  UsbDeviceController* d = &c->Udc;
  for (;;) {
    Page(c, chip);
    uint8_t status = Read(kEpStat0) & (Read(kEpIrqEnable) | 0xE0);
    Write(kEpStat0, status);
    bool handled = false;
    if (status & kTransmitted) {
      handled = true;
      Net2272Endpoint* r = RecordOf(c, chip, true);
      if (r) {
        r->PacketCount++;
        uint32_t free = 2;
        if (chip) {
          uint8_t states = ReadIndirect(kBufferStates);
          free = 0;
          for (unsigned i = 0; i < 2; i++) {
            uint8_t s = (states >> (2 * i)) & 3;
            free += s == 0 || s == 2;
          }
        }
        if (chip == 0 && c->Ep0InEndPending) {
          if (UdcTransferBusy(d, 0, 1)) UdcEndTransfer(d, 0, 1);
          SetEndpointInterrupt(c, r, kTransmitted, false);
        } else if (free >= 1) {
          uint32_t loaded = WriteInFifo(c, chip);
          if (free == 2) {
            if (!loaded) {
              if (UdcTransferBusy(d, r->Number, 1)) UdcInComplete(d, r->Number);
              SetEndpointInterrupt(c, r, kTransmitted, false);
            } else if (chip) {
              WriteInFifo(c, chip);
            }
          }
        }
      }
    }
    if (status & kReceived) {
      handled = true;
      Net2272Endpoint* r = RecordOf(c, chip, false);
      if (r) {
        r->PacketCount++;
        for (unsigned pass = 0; pass < 2; pass++) {
          Page(c, chip);
          uint8_t states = ReadIndirect(kBufferStates);
          if (!BufferHoldsData(states, 0) && !BufferHoldsData(states, 1)) break;
          if (!ReadOutFifo(c, chip)) {
            SetEndpointInterrupt(c, r, kReceived, false);
            break;
          }
        }
      }
    }
    if (!handled) return;
  }
}

void ReadSetupPacket(Net2272Controller* c) {
  uint8_t setup[8];
  c->SetupPending = 1;
  for (uint32_t i = 0; i < 8; i++) setup[i] = ReadIndirect(kSetup0 + i);
  c->OutDataStageExpected = !(setup[0] & 0x80);
  UdcOutCopyPacket(&c->Udc, 0, 1, setup, 8, 0);
}

// --- UdcChipOps ------------------------------------------------------------------------------

Error StartOutTransfer(UsbDeviceController* d, uint32_t ep, uint32_t) {
  Net2272Controller* c = Of(d);
  Net2272Endpoint* r = &c->Out[ep];
  if (ep == 0 && !c->OutDataStageExpected && c->SetupPending) {
    // The status stage of an IN request: let the chip complete it.
    c->SetupPending = 0;
    Page(c, 0);
    Write(kResponseClear, kHold);
    SetEndpointInterrupt(c, r, kReceived, true);
    return Success;
  }
  Net2272OutStash& stash = c->Stash[ep];
  while (stash.Count && OutHasRoom(c, ep)) {
    uint32_t slot = 2 - stash.Count;
    UdcOutCopyPacket(d, ep, 0, stash.Packets[slot], stash.Lengths[slot], 0);
    stash.Count--;
  }
  {
    Locked lock(c);
    if (r->ChipEndpoint == kNet2272NoChipEndpoint) {
      Write(kUsbCtl1, kVirtualInterrupt);
    } else if (ep != 0 || c->SetupPending) {
      for (unsigned pass = 0; pass < 2 && OutHasRoom(c, ep); pass++) {
        Page(c, r->ChipEndpoint);
        uint8_t states = ReadIndirect(kBufferStates);
        if (!BufferHoldsData(states, 0) && !BufferHoldsData(states, 1)) break;
        ReadOutFifo(c, r->ChipEndpoint);
      }
    }
    if (OutHasRoom(c, ep)) SetEndpointInterrupt(c, r, kReceived, true);
  }
  return Success;
}

Error StartInTransfer(UsbDeviceController* d, uint32_t ep) {
  Net2272Controller* c = Of(d);
  Net2272Endpoint* r = &c->In[ep];
  if (ep == 0 && c->OutDataStageExpected && c->SetupPending) {
    // The status stage of an OUT or no-data request: the chip sends the zero-length packet.
    // A "transmitted" bit standing now is an older packet's (the last status stage's, when a
    // setup packet ended it before its interrupt was taken): it would complete this stage
    // before the host has it.
    c->SetupPending = 0;
    Page(c, 0);
    Write(kEpStat0, kTransmitted);
    Write(kResponseClear, kHold);
    UdcInDataSent(d, 0, 0);
    SetEndpointInterrupt(c, r, kTransmitted, true);
    return Success;
  }
  Locked lock(c);
  if (r->ChipEndpoint == kNet2272NoChipEndpoint) {
    Write(kUsbCtl1, kVirtualInterrupt);
  } else {
    SetEndpointInterrupt(c, r, kTransmitted, false);
    if (WriteInFifo(c, r->ChipEndpoint) && r->ChipEndpoint) WriteInFifo(c, r->ChipEndpoint);
  }
  SetEndpointInterrupt(c, r, kTransmitted, true);
  return Success;
}

uint32_t GetAddress(UsbDeviceController*) { return ReadIndirect(kOurAddress) & 0x7F; }
Error SetAddress(UsbDeviceController*, uint32_t address) {
  WriteIndirect(kOurAddress, address | 0x80);
  return Success;
}
uint32_t GetBusPower(UsbDeviceController*) { return RawRead(kUsbCtl1) & 1; }
void SetSoftConnect(UsbDeviceController*, uint32_t on) {
  uint8_t v = RawRead(kUsbCtl0);
  RawWrite(kUsbCtl0, on ? (v | 0x08) : (v & ~0x08u));
  RawRead(kUsbCtl0);
}
uint32_t GetFrameNumber(UsbDeviceController*) {
  return RawRead(kFrame0) | (uint32_t(RawRead(kFrame1)) & 7) << 8;
}
uint32_t GetFullSpeed(UsbDeviceController*) {
  uint8_t v = RawRead(kUsbCtl1);
  if (v & 0x04) return 0;
  return (v & 0x02) ? 1 : 0;
}
uint32_t GetControlPacketSize(UsbDeviceController*) { return 64; }

Error StallControl(UsbDeviceController* d, uint32_t ep) {
  if (ep != 0) return Failure;
  Net2272Controller* c = Of(d);
  Page(c, 0);
  Write(kResponseSet, kHalt);
  Write(kResponseClear, kHold);
  c->SetupPending = 0;
  return Success;
}

Error SetHalt(UsbDeviceController* d, uint32_t ep, uint32_t is_in) {
  if (ep == 0) return Failure;
  Net2272Controller* c = Of(d);
  Net2272Endpoint* r = is_in ? &c->In[ep] : &c->Out[ep];
  Locked lock(c);
  if (r->ChipEndpoint != kNet2272NoChipEndpoint) {
    Page(c, r->ChipEndpoint);
    Write(kResponseSet, kHalt);
  } else {
    r->ResponseShadow |= kHalt;
  }
  return Success;
}

Error ClearHalt(UsbDeviceController* d, uint32_t ep, uint32_t is_in) {
  if (ep == 0) return Failure;
  Net2272Controller* c = Of(d);
  Net2272Endpoint* r = is_in ? &c->In[ep] : &c->Out[ep];
  Locked lock(c);
  if (r->ChipEndpoint != kNet2272NoChipEndpoint) {
    Page(c, r->ChipEndpoint);
    if (Read(kResponseSet) & kHalt) Write(kResponseClear, kHalt);
  } else if (r->ResponseShadow & kHalt) {
    r->ResponseShadow &= uint8_t(~0x03);
  }
  return Success;
}

Error AbortOut(UsbDeviceController* d, uint32_t ep) {
  Net2272Controller* c = Of(d);
  SetEndpointInterrupt(c, &c->Out[ep], kReceived, false);
  return Success;
}

Error AbortIn(UsbDeviceController* d, uint32_t ep) {
  Net2272Controller* c = Of(d);
  Net2272Endpoint* r = &c->In[ep];
  Locked lock(c);
  SetEndpointInterrupt(c, r, kTransmitted, false);
  if (r->ChipEndpoint != kNet2272NoChipEndpoint) {
    Page(c, r->ChipEndpoint);
    Write(kEpStat1, 0x80);
  }
  return Success;
}

Error ConfigureEndpoint(UsbDeviceController* d, UdcEndpointConfig* config) {
  Net2272Controller* c = Of(d);
  if (config->Type == kUdcTypeControl) return Failure;
  bool in = config->Direction == kUdcDirectionIn;
  Net2272Endpoint* table = in ? c->In : c->Out;
  if (config->Type == kUdcTypeUnconfigure) return ReleaseEndpoint(c, &table[config->Endpoint]);
  if (config->MaximumPacketSize > kNet2272PacketBytes) return Failure;
  Net2272Endpoint* r = nullptr;
  if (config->Endpoint == kUdcAnyEndpoint) {
    for (uint32_t ep = 1; ep < kUdcEndpoints && !r; ep++)
      if (!table[ep].Allocated) r = &table[ep];
    if (!r) return Failure;
    config->Endpoint = int16_t(r->Number);
  } else {
    r = &table[config->Endpoint];
    Error e = ReleaseEndpoint(c, r);
    if (e != Success) return e;
  }
  r->ConfigShadow = uint8_t((r->Number & 0x0F) | (in ? kConfigIn : 0) |
                            ((config->Type & 3) << 5) | kConfigEnable);
  r->InterruptShadow = 0;
  r->ResponseShadow = kAutoValidate;
  r->MaximumPacketSize = config->MaximumPacketSize;
  if (!in) c->Stash[r->Number].Count = 0;
  r->Allocated = 1;
  return Success;
}

Error SetTestMode(UsbDeviceController* d, uint32_t mode) {
  if (mode < 1 || mode > 5) return Failure;
  Net2272Controller* c = Of(d);
  Mask(c);  // and it stays masked: the port does nothing else until it is reset
  WriteIndirect(kTestMode, mode);
  if (mode == 4) {
    Page(c, 0);
    Write(kEpStat1, 0x80);
    Width(false);
    for (uint8_t b : kTestPacket) Write(kEpData, b);
    EndShortPacket();
  }
  return Success;
}

Error ResetController(UsbDeviceController* d) {
  Net2272Controller* c = Of(d);
  Mask(c);
  for (uint32_t ep = 1; ep < kUdcEndpoints; ep++) {
    if (!UdcTransferBusy(d, ep, 1)) continue;
    Net2272Endpoint* r = &c->In[ep];
    if (r->ChipEndpoint != kNet2272NoChipEndpoint) Release(c, r->ChipEndpoint);
    SetEndpointInterrupt(c, r, kTransmitted, false);
    if (UdcTransferBusy(d, ep, 1)) UdcEndTransfer(d, ep, 1);
  }
  if (UdcTransferBusy(d, 0, 1)) c->Ep0InEndPending = 1;
  for (uint32_t ep = 0; ep < kUdcEndpoints; ep++) {
    if (!UdcTransferBusy(d, ep, 0)) continue;
    SetEndpointInterrupt(c, &c->Out[ep], kReceived, false);
    UdcEndTransfer(d, ep, 0);
  }
  Unmask(c);
  return Success;
}

UdcChipOps MakeOps() {
  UdcChipOps o = {};
  o.StartOutTransfer = StartOutTransfer;
  o.StartInTransfer = StartInTransfer;
  o.GetAddress = GetAddress;
  o.SetAddress = SetAddress;
  o.GetBusPower = GetBusPower;
  o.SetSoftConnect = SetSoftConnect;
  o.GetFrameNumber = GetFrameNumber;
  o.GetFullSpeed = GetFullSpeed;
  o.GetControlPacketSize = GetControlPacketSize;
  o.StallControl = StallControl;
  o.SetHalt = SetHalt;
  o.ClearHalt = ClearHalt;
  o.AbortOut = AbortOut;
  o.AbortIn = AbortIn;
  o.ConfigureEndpoint = ConfigureEndpoint;
  o.SetTestMode = SetTestMode;
  o.ResetController = ResetController;
  o.HaltedTransfersAllowed = 0;
  o.InfoWord4 = 0;
  o.InfoWord5 = 0;
  o.InfoWord6 = 32;
  o.NeedsCoherentMemory = 0;
  return o;
}

}  // namespace

int net2272InterruptHandler(ExceptionFrame*, ForwardedInterruptHandler* handler) {
  Net2272Controller* c = reinterpret_cast<Net2272Controller*>(uintptr_t(handler->Argument));
  UsbDeviceController* d = &c->Udc;
  uint32_t was_in_handler = c->InHandler;
  c->InHandler = 1;
  uint8_t saved_address = Read(kAddress);
  uint8_t saved_page = Read(kPage);
  uint8_t saved_width = ReadIndirect(kLocalControl) & 1;
  uint8_t s0 = Read(kIrqStat0) & c->InterruptEnable0;
  uint8_t s1 = Read(kIrqStat1) & c->InterruptEnable1;
  bool handled = false;

  // A root-port reset first: whatever else is pending came after it (a host sends its first
  // SETUP right after the reset), and the layer's reset would drop an event posted for it.
  if (s1 & 0x40) {
    handled = true;
    if (!(Read(kIrqStat1) & 0x80)) {
      Page(c, 0);
      Write(kEpStat1, 0x80);
      WriteIndirect(kMaxPacket0, 64);
      WriteIndirect(kMaxPacket1, 0);
      for (uint32_t i = 0; i < 4; i++) WriteIndirect(kVirtualOut0 + i, 0xFF);
      c->SetupPending = 0;
      c->Ep0InEndPending = 0;
      UdcBusReset(d);
    }
    Write(kIrqStat1, 0x40);
  }
  if (s0 & kVirtualInterrupt) {
    handled = true;
    if (c->LockDepth) {
      if (!c->Deferred) Mask(c);
      c->Deferred = 1;
    } else {
      c->Deferred = 0;
      if (!AnyWaiting(c)) Write(kUsbCtl1, 0);
      DispatchVirtual(c, kVirtualOut0, 0, false);
      DispatchVirtual(c, kVirtualOut0 + 1, 8, false);
      DispatchVirtual(c, kVirtualOut0 + 2, 0, true);
      DispatchVirtual(c, kVirtualOut0 + 3, 8, true);
    }
  }
  if (s0 & kSetupInterrupt) {
    handled = true;
    // A new setup packet makes the last one's status stage moot, whatever the client makes
    // of it; and an IN data stage the host has given up on ends here (the layer ends it).
    c->SetupPending = 0;
    c->Ep0InEndPending = 0;
    uint32_t was_busy = UdcTransferBusy(d, 0, 1);
    uint32_t address, room;
    UdcGetOutBuffer(d, 0, 1, &address, &room, 0);
    if (was_busy && !UdcTransferBusy(d, 0, 1))
      SetEndpointInterrupt(c, &c->In[0], kTransmitted, false);
    if (!room) {
      // No receive queued: the packet waits in the chip until one is.
      SetEndpointInterrupt(c, &c->Out[0], kReceived, false);
    } else {
      ReadSetupPacket(c);
      Write(kIrqStat0, kSetupInterrupt);
    }
  }
  if (s0 & 0x01) {
    handled = true;
    ServiceEndpoint(c, 0);
  }
  for (uint32_t chip = 1; chip <= 3; chip++) {
    if (!(s0 & (1u << chip))) continue;
    handled = true;
    Locked lock(c);
    ServiceEndpoint(c, chip);
  }
  if (s1 & 0x10) {
    handled = true;
    if (Read(kIrqStat1) & 0x08) UdcBusSuspend(d);
    Write(kIrqStat1, 0x10);
  }
  if (s1 & 0x20) {
    handled = true;
    UdcBusResume(d);
    Write(kIrqStat1, 0x20);
  }

  Width(saved_width);
  Write(kAddress, saved_address);
  Write(kPage, saved_page);
  c->PageCache = saved_page;
  c->InHandler = was_in_handler;
  return handled ? 0 : 1;
}

Error net2272Start(Net2272Controller* c, uint32_t vector) {
  c->Vector = vector;
  c->Handler = {net2272InterruptHandler, uint32_t(uintptr_t(c)), vector, nullptr, 0, nullptr,
                nullptr};
  Error e = InstallForwardedInterruptHandler(&c->Handler);
  if (e != Success) return e;
  c->OutDataStageExpected = c->SetupPending = c->Ep0InEndPending = 0;
  c->LockDepth = 0;
  c->Deferred = 0;
  c->MaskDepth = 1;
  c->InHandler = 0;
  c->LastVictim = 3;
  c->PageCache = kNet2272NoChipEndpoint;
  for (Net2272Endpoint*& m : c->ChipMap) m = nullptr;
  for (uint32_t ep = 0; ep < kUdcEndpoints; ep++) {
    c->In[ep] = {0, ep, 1, 0, 0, kNet2272NoChipEndpoint, 0, 0, 0};
    c->Out[ep] = {0, ep, 0, 0, 0, kNet2272NoChipEndpoint, 0, 0, 0};
    c->Stash[ep].Count = 0;
  }
  for (Net2272Endpoint* r : {&c->In[0], &c->Out[0]}) {
    r->ChipEndpoint = 0;
    r->Allocated = 1;
    r->MaximumPacketSize = 64;
  }
  Write(kIrqStat0, 0xFF);
  Write(kIrqStat1, 0xF7);
  Page(c, 0);
  WriteIndirect(kMaxPacket0, 0x40);
  WriteIndirect(kMaxPacket1, 0);
  c->InterruptEnable0 = 0x1F;
  c->InterruptEnable1 = 0x70;
  WriteIndirect(kIrqEnable0, c->InterruptEnable0);
  WriteIndirect(kIrqEnable1, c->InterruptEnable1);
  Write(kEpIrqEnable, 0);
  for (uint32_t i = 0; i < 4; i++) WriteIndirect(kVirtualOut0 + i, 0xFF);
  {
    Locked lock(c);
    for (uint32_t chip = 1; chip <= 3; chip++) {
      Page(c, chip);
      WriteIndirect(kEpConfig, ReadIndirect(kEpConfig) & ~kConfigEnable);
      if (!WaitClear(kEpConfig, kConfigEnable)) return OperationTimedOut;
      Write(kEpStat0, 0x1F);
    }
  }
  WriteIndirect(kTransceiver, 0);
  UdcChipOps ops = MakeOps();
  e = CreateUsbDeviceController(&c->Udc, &ops, USB_DEVICE_CONTROLLER_NAME, c);
  if (e != Success) {
    UdcPrint("Error %d initializing the common UDC code\n", int(e));
    return e;
  }
  Unmask(c);
  return EnableInterrupt(vector);
}

Error net2272Initialize(uint32_t vector) {
  if (instance_taken) return MaximumNumberOfResourcesExceeded;
  instance_taken = true;
  return net2272Start(&Net2272Instance, vector);
}
