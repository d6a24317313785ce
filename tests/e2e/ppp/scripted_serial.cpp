// A scripted serial IODevice "SerialDev2" for the PPP glue's buffer mode, registered by a
// device hook of the PPP images of scenarios 4 and 5 (ppp_items.h).  Unlike the board's 16550
// ports it has registers 0x50 and 0x34, so the glue posts receive buffers.  Its script:
//   - register 0x54 is acknowledged with event {4, 0, 0, 0x54} (scenario 4) or never
//     (scenario 5: the open must give up and the server serve on);
//   - once four reads are posted, the third is filled with a peer's LCP Configure-Request
//     (event 1 with its count) and the first ends without data (event 0x0D);
//   - the first write is refused, the others complete with event 2.
// It says what the glue did on the console, one "scripted serial: " line each.
#include <string.h>

#include "kernel/devices/iodevice.h"
#include "kernel_services/console/console.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

struct Event {
  uint32_t type, a, b, c;
};
// A posted read: its cookie and its physical pieces (a buffer may cross a page).
struct Post {
  uint32_t cookie, length, pieces;
  MessageBuffer piece[2];
};

IODeviceRecord Record;
Event Events[32];
uint32_t EventPut, EventTake;
Post Posts[16];
uint32_t PostCount, WriteCount;

void Queue(Event e) {
  if (EventPut - EventTake < 32) Events[EventPut++ % 32] = e;
}

uint16_t Fcs(const uint8_t* p, uint32_t n) {
  uint16_t fcs = 0xFFFF;
  for (uint32_t i = 0; i < n; i++) {
    fcs ^= p[i];
    for (int b = 0; b < 8; b++) fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
  }
  return fcs;
}

// A Configure-Request without options, framed with every control character escaped.
uint32_t PeerRequest(uint8_t* out) {
  uint8_t raw[10] = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x42, 0x00, 0x04};
  uint16_t fcs = uint16_t(~Fcs(raw, 8));
  raw[8] = uint8_t(fcs);
  raw[9] = uint8_t(fcs >> 8);
  uint32_t n = 0;
  out[n++] = 0x7E;
  for (uint8_t b : raw) {
    if (b < 0x20 || b == 0x7D || b == 0x7E) {
      out[n++] = 0x7D;
      out[n++] = b ^ 0x20;
    } else {
      out[n++] = b;
    }
  }
  out[n++] = 0x7E;
  return n;
}

int32_t IndexOf(uint32_t cookie) {
  for (uint32_t i = 0; i < PostCount && i < 4; i++)
    if (Posts[i].cookie == cookie) return int32_t(i);
  return -1;
}

Error Read(IODeviceRecord*, uint32_t, uint32_t block, MessageBuffer* list) {
  if (PostCount == 16) return TooManyOutstandingRequests;
  Post& post = Posts[PostCount];
  post = {block, 0, 0, {}};
  for (const MessageBuffer* b = list;; b++) {
    post.length += b->Length;
    if (post.pieces < 2) post.piece[post.pieces++] = *b;
    if (b->Flags & 0x80) break;
  }
  PostCount++;
  if (PostCount > 4) {
    KernelPrintf("scripted serial: read posted again for buffer %d\n", int(IndexOf(block)));
    return Success;
  }
  if (PostCount < 4) return Success;
  bool whole = true;
  for (uint32_t i = 0; i < 4; i++) whole = whole && Posts[i].length == 128;
  KernelPrintf("scripted serial: 4 reads posted%s\n", whole ? ", 128 bytes each" : "");
  uint8_t frame[32];
  uint32_t n = PeerRequest(frame);
  uint32_t at = 0;
  for (uint32_t k = 0; k < Posts[2].pieces && at < n; k++) {
    uint32_t room = Posts[2].piece[k].Length < n - at ? Posts[2].piece[k].Length : n - at;
    memcpy(reinterpret_cast<uint8_t*>(uintptr_t(Posts[2].piece[k].Address)), frame + at, room);
    at += room;
  }
  Queue({1, 0, n, Posts[2].cookie});
  Queue({0x0D, 2, 0, Posts[0].cookie});
  SignalIODeviceInterrupt(&Record);
  return Success;
}

// Whether the bytes hold an escaped LCP Configure-Ack (0xC0 0x21, code 2 escaped).
bool HoldsAck(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i + 4 <= n; i++)
    if (p[i] == 0xC0 && p[i + 1] == 0x21 && p[i + 2] == 0x7D && p[i + 3] == 0x22) return true;
  return false;
}

Error Write(IODeviceRecord*, uint32_t, uint32_t block, MessageBuffer* list) {
  if (WriteCount++ == 0) {
    KernelPrintf("scripted serial: write refused\n");
    return Failure;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(list[0].Address));
  if (HoldsAck(p, list[0].Length)) KernelPrintf("scripted serial: LCP Configure-Ack written\n");
  Queue({2, 0, list[0].Length, block});
  SignalIODeviceInterrupt(&Record);
  return Success;
}

uint32_t Registers[0x60];

Error ReadRegister(IODeviceRecord*, uint32_t number, uint32_t* value) {
  if (number != 0x50 && number != 0x34 && number != 0x4D) return IllegalRegisterNumber;
  *value = Registers[number];
  return Success;
}

Error WriteRegister(IODeviceRecord*, uint32_t number, uint32_t value) {
  switch (number) {
    case 0x54:
#if PPP_SCENARIO == 4
      Queue({4, 0, 0, 0x54});
      SignalIODeviceInterrupt(&Record);
#else
      KernelPrintf("scripted serial: transmit mode left unacknowledged\n");
#endif
      return Success;
    case 0x50:
    case 0x34:
    case 0x4D:
      Registers[number] = value;
      KernelPrintf("scripted serial: register %d = %d\n", int(number), int(value));
      return Success;
    case 0x4F:
      return Success;
    default:
      return IllegalRegisterNumber;
  }
}

Error ReadStatus(IODeviceRecord*, uint32_t number, void* buffer, uint32_t length) {
  if (number != 2) return IllegalStatusNumber;
  if (length != 16) return IllegalLength;
  Event e = {0, 0, 0, 0};
  if (EventTake != EventPut) e = Events[EventTake++ % 32];
  memcpy(buffer, &e, sizeof e);
  return Success;
}

Error Open(IODeviceRecord*) { return Success; }
// Nothing is held across calls: every posted buffer is written, if at all, inside its Read.
Error Reset(IODeviceRecord*) { return Success; }

void RegisterScriptedSerial() {
  // Its buffers are the caller's own pages, taken as they are (no cache to keep).
  Record.IOCoherentNotRequired = 1;
  Record.IOSynchronizationNotRequired = 1;
  Record.Open = Open;
  Record.Reset = Reset;
  Record.Read = Read;
  Record.Write = Write;
  Record.ReadRegister = ReadRegister;
  Record.WriteRegister = WriteRegister;
  Record.ReadStatus = ReadStatus;
  RegisterIODevice(&Record, "SerialDev2");
}

InitHook scripted_serial_hook = {RegisterScriptedSerial};

constexpr uint32_t kIp4Server = 4;
RESOURCE_ACCESS_ROWS(scripted_serial_names) = {
    {"SerialDev2", kResourceProcurer, kIp4Server},
};

}  // namespace

DEVICE_INIT_HOOK(91, scripted_serial_hook);
