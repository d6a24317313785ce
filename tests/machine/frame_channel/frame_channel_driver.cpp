#include "tests/machine/frame_channel/frame_channel_driver.h"

#include "bsp/interrupts/interrupt_controller.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"

namespace {

// The device, in the board's test window (mapped by every scenario's start-up).
constexpr uint32_t kChannel = 0xD0000100;
constexpr uint32_t kId = 0x00, kStatus = 0x04, kControl = 0x08, kRxLength = 0x0C,
                   kRxData = 0x10, kRxDone = 0x14, kTxData = 0x18, kTxSend = 0x1C,
                   kTxLength = 0x20;
constexpr uint32_t kChannelId = 0x4652414D;  // "FRAM"
constexpr uint32_t kTxFull = 2, kTxRefused = 4;
constexpr uint32_t kRxInterrupt = 1;

uint32_t In(uint32_t reg) { return BoardOperations->ReadDevice32(kChannel + reg); }
void Out(uint32_t reg, uint32_t value) { BoardOperations->WriteDevice32(kChannel + reg, value); }

Error ChannelOpen(IODeviceRecord*) {
  if (In(kId) != kChannelId) return ResourceNotAvailable;
  Out(kControl, kRxInterrupt);
  return Success;
}

Error ChannelReadRegister(IODeviceRecord*, uint32_t number, uint32_t* value) {
  if (number == kFrameChannelWaiting) *value = In(kRxLength);
  else if (number == kFrameChannelStatus) *value = In(kStatus);
  else return IllegalRegisterNumber;
  return Success;
}

// The pieces are physical, which is where KernelSpace addresses point on this board.
uint8_t* PieceBytes(const MessageBuffer& piece) {
  return reinterpret_cast<uint8_t*>(uintptr_t(piece.Address));
}

Error ChannelRead(IODeviceRecord*, uint32_t, uint32_t, MessageBuffer* pieces) {
  uint32_t length = In(kRxLength);
  if (length == 0) return ResourceNotAvailable;
  uint32_t room = 0;
  for (const MessageBuffer* p = pieces;; p++) {
    room += p->Length;
    if (p->Flags & kBufferLast) break;
  }
  if (room < length) return IllegalLength;
  uint32_t left = length;
  for (const MessageBuffer* p = pieces; left; p++) {
    uint8_t* bytes = PieceBytes(*p);
    for (uint32_t i = 0; i < p->Length && left; i++, left--)
      bytes[i] = BoardOperations->ReadDevice8(kChannel + kRxData);
  }
  Out(kRxDone, 1);
  // The handler took the line down; the next frame may raise it again.
  Out(kControl, kRxInterrupt);
  return Success;
}

Error ChannelWrite(IODeviceRecord*, uint32_t, uint32_t, MessageBuffer* pieces) {
  uint32_t length = 0;
  for (const MessageBuffer* p = pieces;; p++) {
    length += p->Length;
    if (p->Flags & kBufferLast) break;
  }
  if (length > kFrameChannelFrameLimit) return IllegalLength;
  if (In(kStatus) & kTxFull) return ResourceNotAvailable;
  for (const MessageBuffer* p = pieces;; p++) {
    const uint8_t* bytes = PieceBytes(*p);
    for (uint32_t i = 0; i < p->Length; i++)
      BoardOperations->WriteDevice8(kChannel + kTxData, bytes[i]);
    if (p->Flags & kBufferLast) break;
  }
  Out(kTxSend, 1);
  return (In(kStatus) & kTxRefused) ? ResourceNotAvailable : Success;
}

// Transfers run to their end inside the calls; all a reset has to drop is a frame half built.
Error ChannelReset(IODeviceRecord*) {
  Out(kTxLength, 0);
  return Success;
}

// The line stays up while a frame waits: it is taken down here and raised again by the read.
int ChannelInterrupt(ExceptionFrame*, uint32_t) {
  Out(kControl, 0);
  SignalIODeviceInterrupt(&FrameChannelRecord);
  return 0;
}

KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }

}  // namespace

IODeviceRecord FrameChannelRecord;

Error RegisterFrameChannel() {
  FrameChannelRecord.Open = ChannelOpen;
  FrameChannelRecord.Read = ChannelRead;
  FrameChannelRecord.Write = ChannelWrite;
  FrameChannelRecord.ReadRegister = ChannelReadRegister;
  FrameChannelRecord.Reset = ChannelReset;
  // Its transfers are copies by the processor: no cache or coherence work is needed around them.
  FrameChannelRecord.IOCoherentNotRequired = 1;
  FrameChannelRecord.IOSynchronizationNotRequired = 1;
  Error e = RegisterIODevice(&FrameChannelRecord, "FrameChannel");
  if (e != Success) return e;
  SetExceptionHandler(kFrameChannelVector, ChannelInterrupt, 0, "frame channel");
  return EnableInterrupt(kFrameChannelVector);
}

Error ReceiveFrame(Object device, uint8_t* buffer, uint32_t size, uint32_t* length) {
  uint32_t waiting = 0;
  for (;;) {
    Error e = ReadIODeviceRegister(device, kFrameChannelWaiting, &waiting);
    if (e != Success) return e;
    if (waiting) break;
    // A signal may be left from a frame already taken: the register is asked again.
    e = SynchronousReceive(device, 0);
    if (e != Success) return e;
  }
  if (waiting > size) return IllegalLength;
  MessageBuffer list[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(buffer)), waiting, 0}};
  Error e = ReadIODevice(K(device), KernelSpace, 0, 0, uint32_t(uintptr_t(list)));
  if (e == Success) *length = waiting;
  return e;
}

Error SendFrame(Object device, const uint8_t* data, uint32_t length) {
  if (length == 0) return IllegalLength;
  MessageBuffer list[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(data)), length, 0}};
  return WriteIODevice(K(device), KernelSpace, 0, 0, uint32_t(uintptr_t(list)));
}
