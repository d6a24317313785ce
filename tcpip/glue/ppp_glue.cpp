// The PPP glue: the server start, the interface on its serial device, its options, and the
// interface's driver over the device (open, close, send, receive and the device's events).
#include "tcpip/glue/ppp_glue.h"

#include <stdio.h>
#include <string.h>

#include "tcpip/core/link/tf_ppp.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/glue/config_access.h"
#include "tcpip/glue/glue_port.h"

PppGlueRecord pppGlueRecord;
uint32_t pppGlueInterfaces;

namespace {

// Strings are read with a 32-byte limit; the returned length counts the terminating zero.
constexpr uint32_t kPppStringRoom = 32;
constexpr uint32_t kJobPriority = 50;
constexpr uint32_t kChunkSize = 1500;
constexpr uint16_t kInterfaceFlags = 0x0300;
constexpr int32_t kInterfaceBuffers = 5;
constexpr uint8_t kMessageData = 0x01, kMessageLast = 0x80;
// What the set-up answers when the interface could not be made or started.
constexpr Error kPppNotStarted = Error(1);

const char kTxFreeError[] = "QNET: PPP tx buffer free stack error: %d\n";

// Whether a string item holds any text.  A text too long for the limit still counts as
// non-empty: the device said it has that many bytes.
Error pppItemNonEmpty(uint32_t item, bool* nonEmpty) {
  char text[kPppStringRoom];
  uint32_t length = sizeof text;
  Error e = tfConfigReadString(item, &length, text);
  if (e == IllegalLength) e = Success;
  *nonEmpty = e == Success && length > 1;
  return e;
}

// One configured text: its bytes (zero-terminated) and their count without the zero.
struct PppText {
  char bytes[kPppStringRoom];
  uint32_t length;
};

Error pppReadText(uint32_t item, PppText* text) {
  uint32_t length = sizeof text->bytes;
  Error e = tfConfigReadString(item, &length, text->bytes);
  text->length = e == Success && length > 0 ? length - 1 : 0;
  if (e != Success) text->bytes[0] = 0;
  return e;
}

// A configured credential matches only exactly (length and every byte, in a time that does not
// depend on where they differ), and an empty one matches nothing.
bool pppTextMatches(const PppText& configured, const char* given) {
  if (configured.length == 0 || !given) return false;
  uint32_t length = uint32_t(strlen(given));
  return tfPppEqualConstantTime(reinterpret_cast<const uint8_t*>(configured.bytes),
                                configured.length, reinterpret_cast<const uint8_t*>(given),
                                length) != 0;
}

PppGlueRecord* recordOf(NetInterface* ifp) {
  return static_cast<PppGlueRecord*>(tfNetIfGetContext(ifp));
}

int32_t option(NetInterface* ifp, uint32_t protocol, int32_t side, int32_t which,
               const void* value, uint32_t length) {
  return tfPppConfigureOption(ifp, protocol, side, which, static_cast<const uint8_t*>(value),
                              int32_t(length));
}

int32_t option16(NetInterface* ifp, uint32_t protocol, int32_t side, int32_t which,
                 uint16_t value) {
  uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
  return option(ifp, protocol, side, which, bytes, 2);
}

int32_t option32(NetInterface* ifp, uint32_t protocol, int32_t side, int32_t which,
                 uint32_t value) {
  uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                      uint8_t(value)};
  return option(ifp, protocol, side, which, bytes, 4);
}

// A name, password or secret option; an empty text is left unset (it would match nothing).
int32_t optionText(NetInterface* ifp, uint32_t protocol, int32_t side, int32_t which,
                   const PppText& text) {
  if (text.length == 0) return 0;
  return option(ifp, protocol, side, which, text.bytes, text.length);
}

void releaseWithReport(NetPacket* packet, int32_t stream) {
  int32_t r = tfPacketReleaseDriver(packet);
  if (r != 0) gluePrintf(stream, kTxFreeError, int(r));
}

NetPacket* packetOf(uint32_t cookie) {
  return reinterpret_cast<NetPacket*>(uintptr_t(cookie));
}

// Posts one receive buffer (buffer mode): a fresh 128-byte driver packet when the record holds
// none.
Error postBuffer(PppGlueRecord* r, PppRxBuffer* b) {
  if (!b->packet) {
    uint8_t* data = tfGetDriverBuffer(&b->packet, kPppRxBufferBytes, 4);
    if (!data) return MemoryAllocationFailed;
  }
  b->buffer = {kMessageData | kMessageLast, uint32_t(uintptr_t(b->packet->data)),
               kPppRxBufferBytes, 0};
  return gluePortRead(r->device, 0, uint32_t(uintptr_t(b)), &b->buffer);
}

PppRxBuffer* bufferOf(PppGlueRecord* r, uint32_t cookie) {
  for (PppRxBuffer& b : r->rxBuffers)
    if (uint32_t(uintptr_t(&b)) == cookie) return &b;
  return nullptr;
}

// Writes a mode register, waiting (a bounded number of times) while the device is busy.
Error writeMode(PppGlueRecord* r, uint32_t number, uint32_t value) {
  Error e = gluePortWriteRegister(r->device, number, value);
  for (uint32_t waits = 0; e == TooManyOutstandingRequests && waits < kPppOpenWaits; waits++) {
    gluePortWaitDevice(r->device, kPppOpenWaitMs);
    e = gluePortWriteRegister(r->device, number, value);
  }
  return e;
}

// Every copy the device takes is noted until its event comes; with the table full the device
// counts as busy (the copy is held), so no copy is ever out unnoted.
Error writeCopy(PppGlueRecord* r, NetPacket* packet, uint32_t length) {
  NetPacket** free = nullptr;
  for (NetPacket*& slot : r->written) {
    if (!slot) {
      free = &slot;
      break;
    }
  }
  if (!free) return TooManyOutstandingRequests;
  MessageBuffer one = {kMessageData | kMessageLast, uint32_t(uintptr_t(packet->data)), length, 0};
  Error e = gluePortWrite(r->device, 0, uint32_t(uintptr_t(packet)), &one);
  if (e == Success) *free = packet;
  return e;
}

// The device's event for a copy frees it.  A copy not in the table was freed by the close
// before a device that reports its reset's aborts late: it is not freed twice.
void writeFinished(PppGlueRecord* r, NetPacket* packet) {
  for (NetPacket*& slot : r->written) {
    if (slot == packet) {
      slot = nullptr;
      releaseWithReport(packet, kGlueConsole);
      return;
    }
  }
}

// After the device's reset no event will come for the copies it had.
void releaseWritten(PppGlueRecord* r) {
  for (NetPacket*& slot : r->written) {
    if (slot) releaseWithReport(slot, kGlueDiagnostic);
    slot = nullptr;
  }
}

// Events read while the open waits for its acknowledgement: a finished or failed write still
// frees its copy; buffers of an earlier posting were freed by the close.
void eventDuringOpen(PppGlueRecord* r, const PppDeviceEvent& event) {
  if (event.type == kPppEventWriteDone || event.type == kPppEventWriteAborted)
    writeFinished(r, packetOf(event.c));
}

// Waits for the device's event {4, -, -, 0x54}; false when it does not come within the bound.
bool awaitTransmitMode(PppGlueRecord* r) {
  for (uint32_t waits = 0;; waits++) {
    for (;;) {
      PppDeviceEvent event = {};
      gluePortCheck(gluePortReadStatus(r->device, 2, &event, sizeof event));
      if (event.type == kPppEventNone) break;
      if (event.type == kPppEventRegisterWritten && event.c == kPppRegisterTransmitMode)
        return true;
      eventDuringOpen(r, event);
    }
    if (waits == kPppOpenWaits) return false;
    gluePortWaitDevice(r->device, kPppOpenWaitMs);
  }
}

void releaseBuffers(PppGlueRecord* r) {
  for (PppRxBuffer& b : r->rxBuffers) {
    if (b.packet) tfPacketReleaseDriver(b.packet);
    b.packet = nullptr;
  }
}

uint32_t heldCount(const PppGlueRecord* r) { return r->heldPut - r->heldTake; }

// Writes the held copies, oldest first, until the device is busy again.  A copy the device
// refuses for any other reason is freed: it would never be taken.
void writeHeld(PppGlueRecord* r) {
  while (heldCount(r)) {
    PppHeldWrite& h = r->held[r->heldTake % kPppHeldWrites];
    Error e = writeCopy(r, h.packet, h.length);
    if (e == TooManyOutstandingRequests) return;
    if (e != Success) releaseWithReport(h.packet, kGlueDiagnostic);
    h.packet = nullptr;
    r->heldTake++;
  }
}

// The held copies never went out: the device's reset (or the record's) leaves them to us.
void releaseHeld(PppGlueRecord* r) {
  for (; heldCount(r); r->heldTake++) {
    PppHeldWrite& h = r->held[r->heldTake % kPppHeldWrites];
    releaseWithReport(h.packet, kGlueDiagnostic);
    h.packet = nullptr;
  }
}

}  // namespace

// The receive buffers go back to the stack with the record: the interface it served stays in
// the stack, and nothing else holds them.
void pppGlueReset() {
  releaseBuffers(&pppGlueRecord);
  releaseHeld(&pppGlueRecord);
  pppGlueRecord = PppGlueRecord{};
  pppGlueInterfaces = 0;
}

Error pppGlueStart() {
  tfConfigOpen();
  if (!tfConfigState.configDevice) {
    gluePortWriteText(kGlueDiagnostic,
                      "TCP/IP: No configuration access provided by BSP.  PPP unsupported.\n");
    return Success;
  }
  uint32_t port = 0;
  Error e = tfConfigReadRegister(kPppItemPort, &port);
  if (e != Success) return e;
  if (int32_t(port) == -1) return Success;
  if (pppGlueInterfaces != 0) return MaximumNumberOfResourcesExceeded;
  ++pppGlueInterfaces;
  e = pppGlueCreate(&pppGlueRecord, int32_t(port));
  // A line whose interface would not start (its options, or a device that never took the
  // modes) is reported and left down: the server still serves its other interfaces.
  if (e == kPppNotStarted) {
    gluePortWriteText(kGlueConsole, "QRVNET: PPP: Failed to start PPP interface.\n");
    return Success;
  }
  return e;
}

Error pppGlueCreate(PppGlueRecord* record, int32_t port) {
  char name[24];
  snprintf(name, sizeof name, "SerialDev%d", int(port));
  Error e = gluePortProcure(name, &record->device);
  if (e != Success) return e;
  // Either client credential makes this end the client; with none it answers a client.
  bool secret = false, client = false;
  e = pppItemNonEmpty(kPppItemClientSecret, &secret);
  if (e != Success) return e;
  e = pppItemNonEmpty(kPppItemClientName, &client);
  if (e != Success) return e;
  record->server = secret || client ? 0 : 1;
  LinkLayer* link = tfPppLinkRegister(pppGlueLinkEvent, record->server);
  if (!link) return kPppNotStarted;
  snprintf(name, sizeof name, "ppp%d", int(port));
  int32_t error = 0;
  NetInterface* ifp =
      tfNetIfAdd(name, link, pppGlueOpen, pppGlueClose, pppGlueSend, pppGlueReceive,
                 [](NetInterface*, void*) {
                   tfOsFatal("etherGlueFreeReceiveBuffer",
                             "etherGlueFreeReceiveBuffer() should never be called.");
                 },
                 [](NetInterface*, int32_t, void*, int32_t) -> int32_t { return -1; },
                 [](NetInterface*, uint8_t*) -> int32_t { return -1; }, &error);
  if (!ifp || error != 0) return kPppNotStarted;
  record->interface = ifp;
  tfNetIfSetContext(ifp, record);
  e = gluePortCreateJob(pppHandleDeviceEvent, uint32_t(uintptr_t(record)), kJobPriority,
                        &record->activity);
  if (e != Success) return e;
  return pppGlueConfigure(record);
}

Error pppGlueConfigure(PppGlueRecord* record) {
  NetInterface* ifp = record->interface;
  if (option16(ifp, 0, TF_PPP_LOCAL, TF_PPP_CHUNK_SIZE, kChunkSize) != 0) return kPppNotStarted;
  uint32_t address = 0;
  Error e = tfConfigReadRegister(kPppItemAddress, &address);
  if (e != Success) return e;
  if (option32(ifp, TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_ADDRESS, 0) != 0 ||
      option32(ifp, TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, TF_PPP_IPCP_ADDRESS, address) != 0)
    return kPppNotStarted;
  PppText user, password, secret;
  if ((e = pppReadText(kPppItemUserName, &user)) != Success ||
      (e = pppReadText(kPppItemPapPassword, &password)) != Success ||
      (e = pppReadText(kPppItemChapSecret, &secret)) != Success)
    return e;
  if (secret.length != 0 &&
      (option16(ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_REMOTE, TF_PPP_LCP_AUTH, TF_PPP_PROTOCOL_CHAP) ||
       optionText(ifp, TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_NAME, user) ||
       optionText(ifp, TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_SECRET, secret)))
    return kPppNotStarted;
  if (password.length != 0 &&
      (option16(ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_REMOTE, TF_PPP_LCP_AUTH, TF_PPP_PROTOCOL_PAP) ||
       optionText(ifp, TF_PPP_PROTOCOL_PAP, TF_PPP_LOCAL, TF_PPP_PAP_USER, user) ||
       optionText(ifp, TF_PPP_PROTOCOL_PAP, TF_PPP_LOCAL, TF_PPP_PAP_PASSWORD, password)))
    return kPppNotStarted;
  uint32_t require = 0;
  if ((e = tfConfigReadRegister(kPppItemRequireChap, &require)) != Success) return e;
  if (require != 0 &&
      (option16(ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, TF_PPP_PROTOCOL_CHAP) ||
       optionText(ifp, TF_PPP_PROTOCOL_CHAP, TF_PPP_REMOTE, TF_PPP_CHAP_NAME, user) ||
       tfPppInstallAuthCheck(ifp, tfPppAuthCallback(pppGlueChapSecret), TF_PPP_PROTOCOL_CHAP)))
    return kPppNotStarted;
  if ((e = tfConfigReadRegister(kPppItemRequirePap, &require)) != Success) return e;
  if (require != 0 &&
      (option16(ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, TF_PPP_PROTOCOL_PAP) ||
       tfPppInstallAuthCheck(ifp, tfPppAuthCallback(pppGluePapCheck), TF_PPP_PROTOCOL_PAP)))
    return kPppNotStarted;
  int32_t r = tfNetIfConfigure(ifp, address, 0xFFFFFFFFu, kInterfaceFlags, kInterfaceBuffers, 0);
  return r == 0 || r == TF_EINPROGRESS ? Success : kPppNotStarted;
}

int32_t pppGlueOpen(NetInterface* ifp) {
  PppGlueRecord* r = recordOf(ifp);
  // The job's wait must not take the device's signals while the open waits on them itself.
  if (!r->inHandler) gluePortCancelWait(r->activity);
  gluePortCheck(gluePortClearInterruptCount(r->device));
  Error e = gluePortWriteRegister(r->device, kPppRegisterTransmitMode, 1);
  if (e != Success && e != TooManyOutstandingRequests) return -1;
  if (!awaitTransmitMode(r)) {
    tfOsWarning("pppGlueOpen", "The serial device did not acknowledge the transmit mode.");
    return -1;
  }
  gluePortCheck(gluePortClearInterruptCount(r->device));
  uint32_t value = 0;
  if (gluePortReadRegister(r->device, kPppRegisterBufferCount, &value) == Success &&
      gluePortWriteRegister(r->device, kPppRegisterBufferCount, kPppRxBuffers + 1) == Success) {
    r->bufferMode = 1;
    if (writeMode(r, kPppRegisterReceiveMode, 1) != Success) {
      tfOsWarning("pppGlueOpen", "Failed to configure rx buffer mode.");
      return -1;
    }
    if (gluePortReadRegister(r->device, kPppRegisterBufferSize, &value) == Success &&
        gluePortWriteRegister(r->device, kPppRegisterBufferSize, kPppRxBufferBytes) != Success) {
      tfOsWarning("pppGlueOpen", "Failed to configure rx buffer size.");
      return -1;
    }
    for (PppRxBuffer& b : r->rxBuffers)
      if (postBuffer(r, &b) != Success) return -1;
  } else {
    r->bufferMode = 0;
    r->pendingCharacters = 0;
    if (writeMode(r, kPppRegisterReceiveMode, 0) != Success) {
      tfOsWarning("pppGlueOpen", "Failed to configure rx buffer mode.");
      return -1;
    }
  }
  // Inside the job's handler the handler arms the job as it returns.
  if (!r->inHandler && gluePortArmWait(r->activity, r->device) != Success) return -1;
  return 0;
}

int32_t pppGlueClose(NetInterface* ifp) {
  PppGlueRecord* r = recordOf(ifp);
  if (gluePortWriteRegister(r->device, kPppRegisterReset, 1) != Success) return -1;
  r->currentEvent = nullptr;
  r->pendingCharacters = 0;
  releaseBuffers(r);
  releaseHeld(r);
  releaseWritten(r);
  return 0;
}

int32_t pppGlueSend(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last) {
  PppGlueRecord* r = recordOf(ifp);
  NetPacket* packet = nullptr;
  uint8_t* copy = tfGetDriverBuffer(&packet, length, 4);
  if (!copy) return -1;
  memcpy(copy, data, length);
  // Behind copies still held the frame waits its turn; a busy device (its queue full until a
  // write finishes) has the copy held rather than lost.
  Error e = heldCount(r) ? TooManyOutstandingRequests : writeCopy(r, packet, length);
  if (e == TooManyOutstandingRequests && heldCount(r) < kPppHeldWrites) {
    r->held[r->heldPut % kPppHeldWrites] = {packet, length};
    r->heldPut++;
    e = Success;
  }
  if (e != Success) {
    releaseWithReport(packet, kGlueDiagnostic);
    return -1;
  }
  if (last) tfDeviceSendComplete(ifp, 1);
  return 0;
}

int32_t pppGlueReceive(NetInterface* ifp, uint8_t** data, uint32_t* length, NetPacket** packet) {
  PppGlueRecord* r = recordOf(ifp);
  if (r->bufferMode) {
    const PppDeviceEvent* event = static_cast<const PppDeviceEvent*>(r->currentEvent);
    if (!event) return -1;
    PppRxBuffer* b = bufferOf(r, event->c);
    // A count beyond the buffer would hand up bytes the device never wrote.
    if (!b || !b->packet || event->b > kPppRxBufferBytes) return -1;
    NetPacket* filled = b->packet;
    filled->segmentLength = filled->totalLength = event->b;
    *data = filled->data;
    *length = event->b;
    *packet = filled;
    b->packet = nullptr;
    return postBuffer(r, b) == Success ? 0 : -1;
  }
  uint32_t count = r->pendingCharacters;
  r->pendingCharacters = 0;
  if (count == 0) return -1;
  NetPacket* p = nullptr;
  uint8_t* bytes = tfGetDriverBuffer(&p, count, 1);
  if (!bytes) return -1;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t c = 0;
    if (gluePortReadRegister(r->device, kPppRegisterCharacter, &c) != Success) {
      tfPacketReleaseDriver(p);
      return -1;
    }
    bytes[i] = uint8_t(c);
  }
  p->segmentLength = p->totalLength = count;
  *data = bytes;
  *length = count;
  *packet = p;
  return 0;
}

void pppHandleDeviceEvent(uint32_t argument) {
  PppGlueRecord* r = reinterpret_cast<PppGlueRecord*>(uintptr_t(argument));
  r->inHandler = 1;
  gluePortClearInterruptCount(r->device);
  for (;;) {
    PppDeviceEvent event = {};
    gluePortCheck(gluePortReadStatus(r->device, 2, &event, sizeof event));
    if (event.type == kPppEventNone) break;
    switch (event.type) {
      case kPppEventReadDone:
        r->currentEvent = &event;
        tfDeviceReceive(r->interface);
        r->currentEvent = nullptr;
        break;
      case kPppEventCharacters:
        r->pendingCharacters += event.b;
        tfDeviceReceive(r->interface);
        break;
      case kPppEventWriteDone:
      case kPppEventWriteAborted:
        writeFinished(r, packetOf(event.c));
        writeHeld(r);  // the finished write left room in the device
        break;
      case kPppEventReadAborted: {
        PppRxBuffer* b = bufferOf(r, event.c);
        // A buffer the close took back stays down: the next open posts fresh ones.
        if (b && b->packet && postBuffer(r, b) != Success)
          tfOsWarning("pppHandleDeviceEvent", "unable to repost rx buffer");
        break;
      }
      case kPppEventRegisterWritten:
      case kPppEventReset:
        break;
      default:
        gluePrintf(kGlueConsole, "Unknown interrupt status reported by PPP.  Status Cause: %d\n",
                   int(event.type));
        break;
    }
  }
  r->inHandler = 0;
  gluePortCheck(gluePortArmWait(r->activity, r->device));
}

int32_t pppGlueLinkEvent(NetInterface* ifp, int32_t event) {
  if (event != TF_PPP_EVENT_FINISHED) return 0;
  PppGlueRecord* r = recordOf(ifp);
  if (!r || pppGlueConfigure(r) != Success)
    gluePortWriteText(kGlueConsole, "QRVNET: PPP: Failed to restart PPP interface.\n");
  return 0;
}

const char* pppGlueChapSecret(const char* userName) {
  static PppText secret;
  PppText user;
  if (pppReadText(kPppItemUserName, &user) != Success || !pppTextMatches(user, userName))
    return nullptr;
  if (pppReadText(kPppItemChapSecret, &secret) != Success || secret.length == 0) return nullptr;
  return secret.bytes;
}

int32_t pppGluePapCheck(const char* userName, const char* password) {
  PppText user, configured;
  if (pppReadText(kPppItemUserName, &user) != Success ||
      pppReadText(kPppItemPapPassword, &configured) != Success)
    return 0;
  // Both compared in full whatever the first says, so the time tells nothing.
  bool a = pppTextMatches(user, userName);
  bool b = pppTextMatches(configured, password);
  return a && b ? 1 : 0;
}
