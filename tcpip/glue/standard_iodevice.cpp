// The StandardIODevice: the server's driver for the kernel's Ethernet IODevices.
//
// Receive buffers of the stack wait in a copy queue while the device still holds frames in its
// pool buffers (a device just opened or reset has some); each such frame is copied into the
// oldest waiting buffer.  In direct mode every further buffer goes to the device itself, whose
// completions name the buffer's slot (block numbers from 0x20000000 on); in block-call mode
// every frame arrives in a pool buffer, is copied, and the pool buffer goes straight back.
#include "tcpip/glue/standard_iodevice.h"

#include <string.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/glue/glue_port.h"

// Drives the Ethernet devices through two sets of 32 slots for each device: a posted buffer takes
// a slot holding its callback, and the completion frees the slot and runs the callback. Init maps
// the shared region before an open can build pool tables from it, and open reads the device's
// registers to choose direct or block calls. Received frames come in through the event handler,
// from status reads or an external ring, which calls back the stack; sent frames leave from the
// stack's buffers or as copies. The two objects below hold the state the operations share.
StandardIODeviceContext StandardIODeviceContexts[kStandardDevices];
StandardIODeviceRegion StandardIODeviceBuffers;

namespace {

constexpr char kDriverName[] = "StandardIODevice";
constexpr char kBufferRegion[] = "__qrv_tcpip_buffers";

// Register and status numbers of the Ethernet IODevice.
namespace Reg {
// Statistics is the first of four consecutive registers, 0x1a to 0x1d; the statistic calls add
// their index to it.
constexpr uint32_t Start = 5, Control = 7, TransmitBuffers = 0x16, ReceiveCredits = 0x17,
                   LinkState = 0x18, LinkSpeed = 0x19, Statistics = 0x1a, PoolOffset = 0x2a,
                   ReceiveMask = 0x32, TransmitMask = 0x33, Duplex = 0x36, ReceiveBuffers = 0x38,
                   DeviceWord = 0x39, MaximumTransmitBuffers = 0x3f, BufferSize = 0x52,
                   Configure = 0x55, ReceiveOffset = 0x56, TransmitOffset = 0x57, Unit = 0x5f;
}
namespace Status {
constexpr uint32_t Record = 1, Event = 2, TakeTransmit = 4, AddFilter = 6, DriverName = 0x1e;
}
constexpr uint32_t kReadBlockComplete = 1, kWriteBlockComplete = 2, kRegisterWriteComplete = 4,
                   kReadAborted = 0xd, kWriteAborted = 0xe, kDeviceReset = 0x13;
// 64 entries of 16 bytes make 1024 bytes, the size of one Event per entry, so an entry can be
// copied out whole.
constexpr uint32_t kRingEntries = 64, kRingHeaderBytes = 8, kRingBytes = kRingEntries * 16;
constexpr uint32_t kDefaultBuffers = 16;
constexpr uint32_t kLast = 0x80, kData = 0x01;

struct Event {
  uint32_t type, a, b, c;
};
// One buffer serves the status reads of all devices. readStatusEvent copies it out at once, so a
// further read cannot change an event that is still being handled.
Event StatusEvent;

StandardIODeviceContext* of(void* context) {
  return static_cast<StandardIODeviceContext*>(context);
}

// ---- slot maps: slot 0 is the most significant bit ----

int32_t takeSlot(uint32_t* map) {
  uint32_t n = 0;
  while (n < 32 && (*map & (0x80000000u >> n))) n++;
  if (n == 32) return -1;
  *map |= 0x80000000u >> n;
  return int32_t(n);
}
void freeSlot(uint32_t* map, uint32_t slot) { *map &= ~(0x80000000u >> slot); }
// The range test comes first because slot numbers arrive from the device, and a shift by 32 or
// more is undefined.
bool slotTaken(uint32_t map, uint32_t slot) { return slot < 32 && (map & (0x80000000u >> slot)); }

// Any failed read yields the fallback, so a register the device does not have is no error here.
uint32_t readOr(Object device, uint32_t number, uint32_t otherwise) {
  uint32_t value = 0;
  return gluePortReadRegister(device, number, &value) == Success ? value : otherwise;
}

// Both counters run freely and wrap; the unsigned difference stays right across the wrap (put 2,
// take 0xFFFFFFFF gives 3). Entries are found modulo 32, which divides 2^32, so positions stay
// continuous too.
uint32_t copyQueued(const StandardIODeviceContext* c) { return c->copyPut - c->copyTake; }

// Gives a receive pool buffer to the device with its index as block number. The completion brings
// that index back, and being below kSlotBase it is told apart from a stack buffer's slot.
Error handBack(StandardIODeviceContext* c, uint32_t index) {
  const PoolBuffer& p = c->receivePool[index];
  return gluePortReadToRegion(c->device, 0, index, StandardIODeviceBuffers.region, p.physical,
                              c->stride);
}

// ---- set-up ----

bool buildPool(PoolBuffer** table, uint32_t entries, uint32_t* server, uint32_t* physical,
               uint32_t stride) {
  *table = static_cast<PoolBuffer*>(tfOsHeapAlloc(entries * sizeof(PoolBuffer)));
  if (!*table) return false;
  for (uint32_t i = 0; i < entries; i++) {
    (*table)[i] = {*server, *physical};
    *server += stride;
    *physical += stride;
  }
  return true;
}

// Reads what the device offers and settles the mode. The order matters: the pool offset moves the
// addresses before the tables are built, and the masks are dropped last, once direct mode can no
// longer be refused.
Error setUp(StandardIODeviceContext* c) {
  Object d = c->device;
  c->eventSource = 1;
  c->ringHeader = nullptr;
  uint32_t server = StandardIODeviceBuffers.server, physical = StandardIODeviceBuffers.physical;
  uint32_t offset = 0;
  if (gluePortReadRegister(d, Reg::PoolOffset, &offset) == Success) {
    server += offset;
    physical += offset;
  }
  uint32_t buffers = 0;
  bool buffers_known = gluePortReadRegister(d, Reg::ReceiveBuffers, &buffers) == Success;
  // The limit is how many stack buffers wait for copied frames before further ones may go straight
  // to the device. It falls as direct mode uses up the pool buffers, so savedLimit keeps the
  // starting value for restoreLimit.
  uint32_t limit = buffers_known ? buffers : readOr(d, Reg::ReceiveCredits, kDefaultBuffers);
  c->receiveLimit = int32_t(limit);
  c->savedLimit = limit;
  c->restorePending = 1;
  // The count says how many buffers get posted, the entries how many the table holds. They come
  // from different registers and may differ, so posting stops at the smaller.
  c->receivePoolCount = readOr(d, Reg::ReceiveCredits, kDefaultBuffers);
  c->receivePoolEntries = buffers_known ? buffers : kDefaultBuffers;
  c->transmitPoolEntries = readOr(d, Reg::TransmitBuffers, kDefaultBuffers);
  // The pool buffers lie one device buffer apart: that is register 0x52.  The transfer unit
  // is only the kernel's idea of it, and a driver may have raised the buffers beyond it.
  c->stride = readOr(d, Reg::BufferSize, tfPortQueryMaximumTransferUnit());
  if (!buildPool(&c->receivePool, c->receivePoolEntries, &server, &physical, c->stride) ||
      !buildPool(&c->transmitPool, c->transmitPoolEntries, &server, &physical, c->stride))
    return MemoryAllocationFailed;
  c->receiveOffset = readOr(d, Reg::ReceiveOffset, 0);
  c->transmitOffset = readOr(d, Reg::TransmitOffset, 0);
  // A probe with no buffer list: NotEnoughBuffers is taken to mean that the device accepts reads
  // into the caller's own buffers, and any other answer selects block calls.
  c->direct = gluePortRead(d, 0, 0, nullptr) == NotEnoughBuffers;
  uint32_t combined = 0;
  if (c->direct) {
    c->info.receiveMask = readOr(d, Reg::ReceiveMask, 0);
    c->info.transmitMask = readOr(d, Reg::TransmitMask, 0);
    combined = c->info.receiveMask | c->info.transmitMask;
  }
  // A device with a transmit offset gets block calls, and its received frames are copied to the
  // very start of the stack's buffer.
  if (c->transmitOffset != 0) {
    c->direct = 0;
    c->info.receiveCopyOffset = 0;
  } else {
    c->info.receiveCopyOffset = c->receiveOffset;
  }
  // A mask of 31 asks for 32-byte alignment and passes; a mask of 63 asks for 64 and falls back to
  // block calls.
  if (c->direct && combined + 1 > 32) {
    gluePrintf(kGlueDiagnostic,
               "TCP/IP: NOTE:  Stack could not meet the device requirement of\n"
               "TCP/IP: NOTE:    %d-byte alignment.  Falling back to Block calls.\n",
               int(combined + 1));
    c->direct = 0;
  }
  c->info.receiveTarget = uint32_t(c->receiveLimit);
  // Copying puts no demand on the alignment of the stack's buffers, so block calls announce none.
  if (!c->direct) c->info.receiveMask = c->info.transmitMask = 0;
  // A device that takes a frame in pieces says how many (the stack then hands chained segments
  // over without copying them); block calls copy every frame into one pool buffer.
  c->info.buffersPerRequest = c->direct ? readOr(d, Reg::MaximumTransmitBuffers, 1) : 1;
  if (c->info.buffersPerRequest == 0) c->info.buffersPerRequest = 1;
  return Success;
}

// The external event ring: a header and 64 entries inside one page, so that the kernel sees
// them as the two buffers it takes.
void learnGeometry() {
  StandardIODeviceRegion& r = StandardIODeviceBuffers;
  // A line size of zero means not yet asked; the answer is kept in the shared region record for
  // later devices.
  if (r.lineSize) return;
  gluePortCheck(gluePortMemoryGeometry(&r.lineSize, &r.pageSize));
}

// Sets up the ring and offers it to the kernel. Where memory runs out or the kernel refuses,
// ringHeader stays null, and events go on being fetched by status reads.
void armRing(StandardIODeviceContext* c) {
  learnGeometry();
  uint32_t line = StandardIODeviceBuffers.lineSize, page = StandardIODeviceBuffers.pageSize;
  // The two extra lines leave room to round the start up to a line boundary: with 32-byte lines
  // this is 8 + 1024 + 64 = 1096 bytes.
  uint32_t want = kRingHeaderBytes + kRingBytes + 2 * line;
  auto* block = static_cast<uint8_t*>(tfOsHeapAlloc(want));
  if (!block) return;
  uint32_t at = uint32_t(uintptr_t(block));
  uint32_t start = (at + line - 1) & ~(line - 1);
  // With 4096-byte pages, a start of 0x1F20 would put the last byte at 0x2327, in the next page,
  // so this block is given back and a larger one requested.
  if (start / page != (start + kRingHeaderBytes + kRingBytes - 1) / page) {
    tfOsHeapFree(block);
    block = static_cast<uint8_t*>(tfOsHeapAlloc(2 * want));
    if (!block) return;
    at = uint32_t(uintptr_t(block));
    start = (at + line - 1) & ~(line - 1);
    if ((at & (page - 1)) > page / 2) start = (at + page - 1) & ~(page - 1);
  }
  // The heap's own address is kept apart from the aligned start, since it is the one that must be
  // freed.
  c->ringBlock = block;
  c->ringHeader = reinterpret_cast<uint32_t*>(uintptr_t(start));
  c->ringEntries = reinterpret_cast<uint8_t*>(uintptr_t(start + kRingHeaderBytes));
  c->ringRead = 0;
  c->ringHeader[0] = c->ringHeader[1] = 0;
  MessageBuffer list[2] = {{kData, start, kRingHeaderBytes, 0},
                           {kData | kLast, start + kRingHeaderBytes, kRingBytes, 0}};
  if (gluePortRead(c->device, 0x80000001u, kRingEntries, list) != Success) {
    tfOsHeapFree(block);
    c->ringBlock = nullptr;
    c->ringHeader = nullptr;
    c->ringEntries = nullptr;
  }
}

// Re-arms a ring the kernel let go of (a device reset): the same block, read from the start.
void rearmRing(StandardIODeviceContext* c) {
  uint32_t start = uint32_t(uintptr_t(c->ringHeader));
  c->ringRead = 0;
  c->ringHeader[0] = c->ringHeader[1] = 0;
  MessageBuffer list[2] = {{kData, start, kRingHeaderBytes, 0},
                           {kData | kLast, start + kRingHeaderBytes, kRingBytes, 0}};
  if (gluePortRead(c->device, 0x80000001u, kRingEntries, list) != Success) {
    tfOsHeapFree(c->ringBlock);
    c->ringBlock = nullptr;
    c->ringHeader = nullptr;
    c->ringEntries = nullptr;
    c->eventSource = 1;
  }
}

// ---- events ----

void readStatusEvent(StandardIODeviceContext* c, Event* e) {
  gluePortCheck(gluePortReadStatus(c->device, Status::Event, &StatusEvent, sizeof StatusEvent));
  *e = StatusEvent;
}

// The next event; false when the external ring holds nothing new.
bool nextEvent(StandardIODeviceContext* c, Event* e) {
  // By status there is an answer each time; an empty queue shows as an event of type 0, which
  // handleEvent judges.
  if (c->eventSource == 1) {
    readStatusEvent(c, e);
    return true;
  }
  // The kernel writes the header behind the compiler's back, so each look must load it from
  // memory.
  volatile uint32_t* header = c->ringHeader;
  // Equal indices mean that all entries are consumed. The reset word is looked at only then, so
  // entries already in the ring are delivered before it is re-armed.
  if (header[1] == c->ringRead) {
    if (header[0] != 1) return false;
    // The kernel let the ring go: one event by status, then the ring again.
    c->eventSource = 1;
    readStatusEvent(c, e);
    rearmRing(c);
    return true;
  }
  memcpy(e, c->ringEntries + (c->ringRead % kRingEntries) * 16, sizeof *e);
  c->ringRead++;
  return true;
}

// Ends a posted buffer's life. The entry is copied and the slot freed before the callback runs,
// because the callback may post a new buffer that takes the same slot and overwrites the entry.
void finishSlot(StandardIODeviceContext* c, SlotEntry* slots, uint32_t* map, uint32_t slot,
                int32_t length) {
  SlotEntry s = slots[slot];
  freeSlot(map, slot);
  if (s.callback) s.callback(s.argument, length, c->owner);
}

void receiveComplete(StandardIODeviceContext* c, const Event& e) {
  // Block number 0x20000003 stands for slot 3. A slot nobody holds, or a length beyond the buffer
  // posted there, is counted and reaches no callback.
  if (e.c >= kSlotBase) {
    uint32_t slot = e.c - kSlotBase;
    if (!slotTaken(c->receiveSlotMap, slot) || e.b > c->receiveSlots[slot].length) {
      c->droppedReceives++;
      return;
    }
    finishSlot(c, c->receiveSlots, &c->receiveSlotMap, slot, int32_t(e.b));
    return;
  }
  // A pool buffer: its index and length come from the device, and are checked against the
  // pool and the buffer they are copied into before a byte moves.
  if (e.c >= c->receivePoolEntries) {
    c->droppedReceives++;
    return;
  }
  if (copyQueued(c) == 0) {
    gluePrintf(kGlueDiagnostic, "TCP/IP: Dropping packet, no buffer on rx queue\n");
  } else {
    CopyEntry& q = c->copyQueue[c->copyTake % kCopyQueueEntries];
    // The offset takes away from the room: a 1536-byte buffer with offset 2 takes 1534 bytes. An
    // offset past the end gives 0 instead of wrapping to a huge number.
    uint32_t room = q.length > c->info.receiveCopyOffset ? q.length - c->info.receiveCopyOffset : 0;
    uint32_t pool_room = c->stride > c->receiveOffset ? c->stride - c->receiveOffset : 0;
    if (e.b > room || e.b > pool_room) {
      c->droppedReceives++;
    } else {
      const PoolBuffer& p = c->receivePool[e.c];
      memcpy(reinterpret_cast<uint8_t*>(uintptr_t(q.address + c->info.receiveCopyOffset)),
             reinterpret_cast<const uint8_t*>(uintptr_t(p.serverAddress + c->receiveOffset)), e.b);
      uint32_t slot = q.slot;
      // The queue entry and the limit must be settled before the callback, which may post again.
      // In direct mode with 16 waiting and a limit of 16, one copied frame leaves 15 and 15, so
      // the buffer posted next goes to the device itself.
      c->copyTake++;
      if (c->direct && c->receiveLimit > 0) c->receiveLimit--;
      finishSlot(c, c->receiveSlots, &c->receiveSlotMap, slot, int32_t(e.b));
    }
  }
  // Block calls return the pool buffer even when its frame was dropped, or the device would run
  // short of buffers. In direct mode it is not returned, which is how the pool drains.
  if (!c->direct && handBack(c, e.c) != Success)
    gluePrintf(kGlueDiagnostic, "TCP/IP: Re-post of rx buffer failed.\n");
}

// Works once per reset: the first caller restores the full limit and later ones find the flag
// cleared, so frames copied in between do not have their reductions undone.
void restoreLimit(StandardIODeviceContext* c) {
  if (!c->restorePending) return;
  c->receiveLimit = int32_t(c->savedLimit);
  c->restorePending = 0;
}

// Handles one event; false for the end of the events (type 0 without a ring to turn to).
bool handleEvent(StandardIODeviceContext* c, const Event& e) {
  switch (e.type) {
    case 0:
      // The status queue is now empty, so the ring takes over. Returning true keeps the loop
      // running to read what the ring already holds.
      if (c->ringHeader && c->eventSource == 1) {
        c->eventSource = 2;
        return true;
      }
      return false;
    case kReadBlockComplete: receiveComplete(c, e); return true;
    case kWriteAborted:
      gluePrintf(kGlueDiagnostic, "TCP/IP: WriteBlockAbortedDueToDeviceError\n");
      [[fallthrough]];
    case kWriteBlockComplete:
      // Copied frames had their callback when they were written, so a completion below kSlotBase
      // has nothing left to finish.
      if (e.c >= kSlotBase && slotTaken(c->transmitSlotMap, e.c - kSlotBase))
        finishSlot(c, c->transmitSlots, &c->transmitSlotMap, e.c - kSlotBase,
                   e.type == kWriteBlockComplete ? int32_t(e.b) : -1);
      return true;
    case kRegisterWriteComplete:
      if (e.c != Reg::Start) gluePortCheck(Failure);
      return true;
    case kReadAborted:
      // The limit goes up before the callback below gets its -1, so a buffer posted from that
      // callback already joins the copy queue.
      if (e.a == 2) restoreLimit(c);
      if (e.c >= kSlotBase && slotTaken(c->receiveSlotMap, e.c - kSlotBase))
        finishSlot(c, c->receiveSlots, &c->receiveSlotMap, e.c - kSlotBase, -1);
      return true;
    case kDeviceReset:
      // After a reset the pool buffers are posted afresh, so frames will again need copying. The
      // limit is restored unless an aborted read did it already, and the flag is set for the next
      // reset.
      StandardIODevicePostPoolBuffers(c);
      restoreLimit(c);
      c->restorePending = 1;
      return true;
    default: gluePortCheck(Failure); return true;
  }
}

// Gathers the list into one transmit pool buffer and sends that. The list must end in an entry
// flagged kLast, which is all that stops the loops. On an error the callback does not run.
Error copyOut(StandardIODeviceContext* c, NetDeviceCallback callback, uint32_t argument,
              MessageBuffer* list) {
  uint32_t total = 0;
  for (MessageBuffer* b = list;; b++) {
    total += b->Length;
    if (b->Flags & kLast) break;
  }
  // A frame the pool buffer cannot hold past the device's offset is refused, not written over
  // the next buffer.
  if (c->stride <= c->transmitOffset || total > c->stride - c->transmitOffset) {
    c->oversizedTransmits++;
    return Failure;
  }
  uint32_t index = 0;
  // The device picks the buffer to fill; its index is checked against the table before use.
  Error e = gluePortReadStatus(c->device, Status::TakeTransmit, &index, sizeof index);
  if (e != Success) return e;
  if (index >= c->transmitPoolEntries) return Failure;
  const PoolBuffer& p = c->transmitPool[index];
  uint32_t at = p.serverAddress + c->transmitOffset;
  for (MessageBuffer* b = list;; b++) {
    memcpy(reinterpret_cast<uint8_t*>(uintptr_t(at)),
           reinterpret_cast<const uint8_t*>(uintptr_t(b->Address)), b->Length);
    at += b->Length;
    if (b->Flags & kLast) break;
  }
  e = gluePortWriteFromRegion(c->device, total, index, StandardIODeviceBuffers.region, p.physical,
                              total);
  // The data has left the caller's buffers, so they are released here, before the transmit call
  // returns, with length 0.
  if (e == Success && callback) callback(argument, 0, c->owner);
  return e;
}

}  // namespace

// ---- the descriptor's operations ----

uint32_t StandardIODeviceInit(NetDriverDescriptor* d) {
  // Clearing first leaves the unused fifth slot null.
  memset(d, 0, sizeof *d);
  d->name = kDriverName;
  d->open = StandardIODeviceOpen;
  d->postReceive = StandardIODevicePostReceive;
  d->transmit = StandardIODeviceTransmit;
  d->postPoolBuffers = StandardIODevicePostPoolBuffers;
  d->getObject = StandardIODeviceGetObject;
  d->handleEvents = StandardIODeviceHandleEvents;
  d->getMac = StandardIODeviceGetMac;
  d->readStatistic = StandardIODeviceReadStatistic;
  d->writeStatistic = StandardIODeviceWriteStatistic;
  d->getLink = StandardIODeviceGetLink;
  d->setLink = StandardIODeviceSetLink;
  d->start = StandardIODeviceStart;
  d->addMulticast = StandardIODeviceAddMulticast;
  d->setReceiveMode = StandardIODeviceSetReceiveMode;
  // Zero means the region is ready; 1 means that some step of obtaining it failed.
  return StandardIODeviceMapBuffers();
}

uint32_t StandardIODeviceMapBuffers() {
  StandardIODeviceRegion& r = StandardIODeviceBuffers;
  if (gluePortProcure(kBufferRegion, &r.region) != Success) {
    gluePrintf(kGlueDiagnostic, "Unable to obtain tcpip buffer resource.\n");
    return 1;
  }
  if (gluePortRegionFirst(r.region, &r.physical) != Success) {
    gluePrintf(kGlueDiagnostic, "Unable to access TCP/IP physical region.\n");
    return 1;
  }
  // The physical address serves as it is unless the server has an address space of its own; then
  // the mapping supplies another, while the device is still given physical ones.
  r.server = r.physical;
  if (gluePortOwnSpace() && gluePortMapRegion(r.region, &r.server) != Success) {
    gluePrintf(kGlueDiagnostic, "Unable to map TCPIP packet buffers.\n");
    return 1;
  }
  return 0;
}

Error StandardIODeviceOpen(void* owner, uint32_t n, void** context, NetDeviceInfo** info,
                           NetDeviceDescription** description) {
  if (n >= kStandardDevices) return MaximumNumberOfResourcesExceeded;
  char name[12] = "EtherDev";
  if (n > 0) {
    // Number 0 is plain "EtherDev", number 1 is "EtherDev2" and number 5 is "EtherDev6"; there is
    // no "EtherDev1". One digit is enough because n stays below 6.
    name[8] = char('0' + n + 1);
    name[9] = 0;
  }
  StandardIODeviceContext* c = &StandardIODeviceContexts[n];
  memset(c, 0, sizeof *c);
  if (gluePortProcure(name, &c->device) != Success) return NotSupported;
  c->owner = owner;
  c->number = n;
  c->info.version = 1;
  *context = c;
  *info = &c->info;
  *description = &c->description;
  if (gluePortReadStatus(c->device, Status::DriverName, c->driverName, sizeof c->driverName) !=
      Success)
    strcpy(c->driverName, "Unknown");
  // Ends the text even if the device filled the whole field.
  c->driverName[sizeof c->driverName - 1] = 0;
  c->description = {c->driverName, readOr(c->device, Reg::Unit, n), kNetBusIODevice, 0, 0, n, n, 0};
  Error e = setUp(c);
  if (e != Success) return e;
  if (c->direct) armRing(c);
  c->info.deviceWord = readOr(c->device, Reg::DeviceWord, 0);
  gluePortCheck(gluePortClearInterruptCount(c->device));
  // What the device queued before we came is stale: drained and dropped.
  Event ev;
  // These reads bypass handleEvent, so no callback runs and the type 0 at the end does not yet
  // switch to the ring.
  do {
    readStatusEvent(c, &ev);
  } while (ev.type != 0);
  StandardIODeviceBuffers.opened++;
  return Success;
}

// Queues a stack buffer for copying while fewer wait than the limit, else passes it to the device.
// Both ways draw on the same 32 slots. An error means the buffer was not taken and its callback
// will not run.
Error StandardIODevicePostReceive(void* context, uint32_t, MessageBuffer* list,
                                  NetDeviceCallback callback, uint32_t argument) {
  StandardIODeviceContext* c = of(context);
  if (int32_t(copyQueued(c)) < c->receiveLimit) {
    if (copyQueued(c) >= kCopyQueueEntries) return TooManyOutstandingRequests;
    int32_t slot = takeSlot(&c->receiveSlotMap);
    if (slot < 0) return TooManyOutstandingRequests;
    c->copyQueue[c->copyPut % kCopyQueueEntries] = {list->Address, list->Length, uint32_t(slot)};
    c->copyPut++;
    c->receiveSlots[slot] = {argument, callback, list->Length};
    return Success;
  }
  // Block calls have no second route: beyond the limit the stack must wait for a completion before
  // posting more.
  if (!c->direct) return TooManyOutstandingRequests;
  int32_t slot = takeSlot(&c->receiveSlotMap);
  if (slot < 0) return TooManyOutstandingRequests;
  Error e = gluePortRead(c->device, 0, kSlotBase + uint32_t(slot), list);
  if (e != Success) {
    freeSlot(&c->receiveSlotMap, uint32_t(slot));
    return e;
  }
  // Filling the entry after the read is in time, since completions are looked at only when the
  // event handler runs.
  c->receiveSlots[slot] = {argument, callback, list->Length};
  return Success;
}

Error StandardIODeviceTransmit(void* context, uint32_t, NetDeviceCallback callback,
                               uint32_t argument, MessageBuffer* list) {
  StandardIODeviceContext* c = of(context);
  uint32_t entries = 0;
  bool aligned = true;
  for (MessageBuffer* b = list;; b++) {
    entries++;
    // One misaligned piece sends the whole frame through the copy: with a mask of 3, address
    // 0x1002 leaves 2 and fails the test.
    if (b->Address & c->info.transmitMask) aligned = false;
    if (b->Flags & kLast) break;
    // Reached when the list goes on past what one request may carry; with a limit of 1, any second
    // entry is refused.
    if (entries >= c->info.buffersPerRequest) return Failure;
  }
  if (c->direct && aligned) {
    int32_t slot = takeSlot(&c->transmitSlotMap);
    if (slot < 0) return TooManyOutstandingRequests;
    // Stored before the write, so the entry is complete by the time the device has the buffer. If
    // the write fails, the slot is freed and the caller gets the error without a callback.
    c->transmitSlots[slot] = {argument, callback, 0};
    Error e = gluePortWrite(c->device, 0, kSlotBase + uint32_t(slot), list);
    if (e != Success) {
      // The trace routine that would take "failed to write buffer to device" prints nothing.
      freeSlot(&c->transmitSlotMap, uint32_t(slot));
    }
    return e;
  }
  return copyOut(c, callback, argument, list);
}

Error StandardIODevicePostPoolBuffers(void* context) {
  StandardIODeviceContext* c = of(context);
  // An empty pool therefore reports Failure. The loop stops at the first buffer refused, leaving
  // the earlier ones posted.
  Error e = Failure;
  for (uint32_t i = 0; i < c->receivePoolCount && i < c->receivePoolEntries; i++) {
    e = handBack(c, i);
    if (e != Success) return e;
  }
  return e;
}

Error StandardIODeviceGetObject(void* context, Object* object) {
  *object = of(context)->device;
  return Success;
}

Error StandardIODeviceHandleEvents(void* context) {
  StandardIODeviceContext* c = of(context);
  Event e;
  // Ends when the ring has nothing new or when a type 0 event finds no ring to turn to. Callbacks
  // run inside this loop and may post or transmit.
  while (nextEvent(c, &e) && handleEvent(c, e)) {
  }
  return Success;
}

// The address is the first six bytes of the device's record. The pointer returned leads into the
// context, so the caller does not free it.
const uint8_t* StandardIODeviceGetMac(void* context) {
  StandardIODeviceContext* c = of(context);
  uint8_t record[32];
  gluePortCheck(gluePortReadStatus(c->device, Status::Record, record, sizeof record));
  memcpy(c->mac, record, sizeof c->mac);
  return c->mac;
}

Error StandardIODeviceReadStatistic(void* context, uint32_t k, uint32_t* value) {
  if (k > 3) return Failure;
  return gluePortReadRegister(of(context)->device, Reg::Statistics + k, value);
}

Error StandardIODeviceWriteStatistic(void* context, uint32_t k, uint32_t value) {
  if (k > 3) return Failure;
  return gluePortWriteRegister(of(context)->device, Reg::Statistics + k, value);
}

Error StandardIODeviceGetLink(void* context, uint32_t* link, uint32_t* speed, uint32_t* duplex) {
  Object d = of(context)->device;
  Error e = gluePortReadRegister(d, Reg::LinkState, link);
  if (e != Success) return e;
  // For these two states speed and duplex are filled with fixed values, and their registers are
  // not read.
  if (*link == 0 || *link == 2) {
    *speed = 0;
    *duplex = 2;
    return Success;
  }
  e = gluePortReadRegister(d, Reg::LinkSpeed, speed);
  if (e == Success) e = gluePortReadRegister(d, Reg::Duplex, duplex);
  return e;
}

// Stops at the first refusal; registers written before it keep their new values.
Error StandardIODeviceSetLink(void* context, uint32_t link, uint32_t speed, uint32_t duplex) {
  Object d = of(context)->device;
  Error e = gluePortWriteRegister(d, Reg::LinkState, link);
  if (e == Success) e = gluePortWriteRegister(d, Reg::LinkSpeed, speed);
  if (e == Success) e = gluePortWriteRegister(d, Reg::Duplex, duplex);
  return e;
}

Error StandardIODeviceStart(void* context) {
  // The completion of this write comes back as an event, and it is the one register the event
  // handler accepts such a completion for.
  return gluePortWriteRegister(of(context)->device, Reg::Start, 0);
}

Error StandardIODeviceAddMulticast(void* context, const uint8_t* address) {
  return gluePortWriteStatus(of(context)->device, Status::AddFilter, address, 6);
}

Error StandardIODeviceSetReceiveMode(void* context, uint32_t enable, uint32_t value) {
  if (enable == 0) return NotSupported;
  Object d = of(context)->device;
  Error e = gluePortWriteRegister(d, Reg::Configure, value);
  // A device without the Configure register still passes when the value is 0, as nothing special
  // was asked of it; any other value returns the error, and Control is not written.
  if (e == Success || (e == NotSupported && value == 0))
    return gluePortWriteRegister(d, Reg::Control, 0);
  return e;
}

// The heap blocks go first, because clearing the contexts loses the pointers to them. Clearing the
// region also forgets the line size, so the geometry is asked for again.
void StandardIODeviceReset() {
  for (auto& c : StandardIODeviceContexts) {
    if (c.receivePool) tfOsHeapFree(c.receivePool);
    if (c.transmitPool) tfOsHeapFree(c.transmitPool);
    if (c.ringBlock) tfOsHeapFree(c.ringBlock);
  }
  memset(StandardIODeviceContexts, 0, sizeof StandardIODeviceContexts);
  memset(&StandardIODeviceBuffers, 0, sizeof StandardIODeviceBuffers);
}
