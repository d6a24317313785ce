// The Ethernet IODevice layer: registration, pool buffers, events, and the IODevice slots.
#include "bsp/ethernet/ether_device.h"

#include <string.h>

#include "bsp/board/network_settings.h"
#include "bsp/memory/memory_map.h"
#include "kernel/processor/processor.h"

// The board's console formatter (bsp/board/soc.h, which host tests cannot include).
void BspPrintf(const char* format, ...);

// The mini-stack's and the debug agent's entries: absent until the network boot and the agent
// define them.
uint32_t NetGetCurrentInterface() __attribute__((weak));
uint32_t NetReceiveFrame(uint8_t* frame, uint32_t unit, uint32_t length) __attribute__((weak));
// Takes length before unit, the reverse of NetReceiveFrame. Both are uint32_t, so swapped
// arguments would compile without complaint.
uint32_t NetReceiveIcmpEcho(uint8_t* frame, uint32_t length, uint32_t unit) __attribute__((weak));
void AgentUdpTransmitNext() __attribute__((weak));

// Indexed by unit number. An entry is filled only after its IODevice was registered, so entries
// below EtherDeviceCount are set.
EtherDevice* EtherDevices[kEtherMaximumDevices];
uint32_t EtherDeviceCount;
// Zero until the first driver registers, then fixed: the pool addresses of all devices are
// computed from it.
uint32_t EtherBufferSize;

namespace {

constexpr char kPoolRegion[] = "__qrv_tcpip_buffers";
constexpr uint32_t kRecordBytes = kEtherInterfaceRecordBytes;

// The kernel hands back the address of the Record member, so this cast holds only while Record is
// the first member of EtherDevice.
EtherDevice* of(IODeviceRecord* r) { return reinterpret_cast<EtherDevice*>(r); }
// Used for DriverHeld, one bit for a pool buffer in a 32-bit word. n must be below 32, so callers
// compare it with kEtherPoolBuffers first.
uint32_t bit(uint32_t n) { return 1u << n; }

// Atomic steps on the words that driver callbacks and kernel calls share.  AtomicUpdate gives
// (old AND NOT mask) + addend.
void atomicAdd(volatile uint32_t* word, int32_t delta) { AtomicUpdate(word, 0, uint32_t(delta)); }
// Starts over with a fresh value when another context changed the word between the read and the
// swap, so no one else's bits are lost. A bit in both set and clear ends up clear.
void atomicBits(volatile uint32_t* word, uint32_t set, uint32_t clear) {
  for (;;) {
    uint32_t old = *word;
    if (CompareAndSwap(word, old, (old | set) & ~clear) == 0) return;
  }
}

// Without the mini-stack's entry unit 0 counts as the current interface.
bool isCurrentInterface(const EtherDevice* d) {
  uint32_t current = NetGetCurrentInterface ? NetGetCurrentInterface() : 0;
  return current == d->Unit;
}

void flush(const EtherDevice* d, uint32_t address, uint32_t length) {
  if (d->Ops.NeedsCacheMaintenance) FlushDataCacheRange(address, length);
}

// Events the internal ring may yet have to take: those unread, and one for every unit of the
// receive claim and every user transmit not yet reported.
uint32_t eventsOwed(const EtherDevice* d) {
  // The two event counts run freely and are reduced only when a slot is picked, so their unsigned
  // difference stays right over a wrap: write 2 and read 0xFFFFFFFF give 3 unread.
  return (d->EventWrite - d->EventRead) + d->ReceiveClaim + d->TransmitsOwed;
}

// Whether a request that will owe one more event may be accepted.
bool roomForOneMore(const EtherDevice* d) {
  // The limit guards the internal ring alone. With an external ring installed requests are
  // accepted without a count, and postEvent does not check that ring for unread entries.
  return d->ExternalRing != 0 || eventsOwed(d) < kEtherEvents;
}

// Stores one event in the user's external ring if one is installed, else in the internal ring.
// atomic asks for an interlocked step of the write count, for callers that can meet another
// poster. set_ab false leaves A and B as the slot last had them. The interrupt is not raised here
// but by etherDevSignal, so several events can share one.
void postEvent(EtherDevice* d, uint32_t type, uint32_t a, uint32_t b, uint32_t c, bool atomic,
               bool set_ab = true) {
  if (d->ExternalRing != 0) {
    uint32_t index = d->ExternalWrite;
    if (atomic)
      index = AtomicUpdate(&d->ExternalWrite, 0, 1);
    else
      d->ExternalWrite = index + 1;
    // The mask works as a modulo because installExternalRing accepts only powers of two: with 64
    // entries the mask is 63, and count 70 lands in slot 6.
    EtherDevEvent* e = reinterpret_cast<EtherDevEvent*>(uintptr_t(d->ExternalRing)) +
                       (index & d->ExternalMask);
    e->Type = type;
    if (set_ab) {
      e->A = a;
      e->B = b;
    }
    e->C = c;
    // The count in the user's header moves after the entry is filled, so a reader that follows the
    // count does not take an entry before its contents are written.
    reinterpret_cast<volatile uint32_t*>(uintptr_t(d->ExternalHeader))[1] = d->ExternalWrite;
  } else {
    // Never over an unread event: a full ring drops the new one (a request never gets here
    // without room kept for its event, see roomForOneMore).
    if (d->EventWrite - d->EventRead >= kEtherEvents) {
      ++d->EventsLost;
      // The flag is set even though the event is lost, so the next etherDevSignal still wakes the
      // user to drain the full ring.
      d->EventsPending = 1;
      return;
    }
    // The slot is filled before EventWrite moves, since slotReadStatus takes a difference between
    // the counts as a finished event.
    EtherDevEvent& e = d->Events[d->EventWrite % kEtherEvents];
    e.Type = type;
    if (set_ab) {
      e.A = a;
      e.B = b;
    }
    e.C = c;
    if (atomic)
      atomicAdd(&d->EventWrite, 1);
    else
      d->EventWrite = d->EventWrite + 1;
  }
  d->EventsPending = 1;
}

// TransmitTake and TransmitReturn are running counts, and their difference is the number of
// buffers out. The pool is empty when that reaches kEtherPoolBuffers. The buffer index is the take
// count modulo the pool size.
bool takeTransmitBuffer(EtherDevice* d, uint32_t* index) {
  for (;;) {
    uint32_t take = d->TransmitTake, back = d->TransmitReturn;
    if (take - back >= kEtherPoolBuffers) return false;
    // A failed swap means another context took this index first, so both counts are read again.
    if (CompareAndSwap(&d->TransmitTake, take, take + 1) == 0) {
      *index = take % kEtherPoolBuffers;
      return true;
    }
  }
}

// Only advances a count and names no buffer. The pool therefore relies on buffers coming back in
// the order they were taken.
void returnTransmitBuffer(EtherDevice* d) { AtomicUpdate(&d->TransmitReturn, 0, 1); }

// Refuses all zeros, which marks an unknown address, and all ones, which is broadcast.
bool validMac(const uint8_t* a) {
  bool nonzero = false, nonff = false;
  for (int i = 0; i < 6; ++i) {
    nonzero |= a[i] != 0;
    nonff |= a[i] != 0xFF;
  }
  return nonzero && nonff;
}

// When the driver has the capability bit, the cached field is used as it stands. Otherwise the
// driver is asked, and that call refreshes state, speed and duplex together.
Error refreshLink(EtherDevice* d, uint32_t capability) {
  if (d->Ops.Capabilities & capability) return Success;
  if (!d->Ops.LinkStatus) return Failure;
  return d->Ops.LinkStatus(d, &d->LinkState, &d->LinkSpeed, &d->LinkDuplex);
}

// ---- IODevice slots ----

Error slotOpen(IODeviceRecord*) { return Success; }

// The user gives receive buffer n back and thereby asks for one more frame. An accepted call
// raises ReceiveClaim by one, which etherDevReceiveComplete or etherDevReceiveAborted later spends
// on an event.
Error slotReadMemoryRegion(IODeviceRecord* r, uint32_t, uint32_t n, uint32_t, uint32_t length) {
  EtherDevice* d = of(r);
  if (d->ResetInProgress) return Failure;
  if (n >= kEtherPoolBuffers) return IllegalBlockNumber;
  if (!roomForOneMore(d)) return TooManyOutstandingRequests;
  // From here on etherDevReceiveComplete offers frames to the user, where before it dropped them
  // or passed them to the echo handler.
  d->Started = 1;
  ++d->ReceiveReturns;
  if (d->ReceiveCredits > 0) {
    // The driver still holds the buffer; the user only spends a credit.
    --d->ReceiveCredits;
    atomicAdd(&d->ReceiveClaim, 1);
    return Success;
  }
  // A buffer the driver already holds is not the user's to return: posting it again would put
  // one buffer behind two descriptors.
  if (d->DriverHeld & bit(n)) return IllegalBlockNumber;
  // The whole buffer is posted whatever length the caller gave.
  MessageBuffer one = {kEtherLastBuffer, d->ReceivePool[n], EtherBufferSize, 0};
  (void)length;
  flush(d, one.Address, one.Length);
  // Marked before the driver gets the buffer: a completion may clear the bit at once, and setting
  // it afterwards would leave the buffer looking held for good.
  atomicBits(&d->DriverHeld, bit(n), 0);
  Error e = d->Ops.Receive(d, &one, 1, n);
  if (e != Success) {
    // Undone so that the user can offer the same buffer again.
    atomicBits(&d->DriverHeld, 0, bit(n));
    return e;
  }
  atomicAdd(&d->ReceiveClaim, 1);
  return Success;
}

// Sends pool buffer n, which the user must have obtained through status 4 of slotReadStatus. The
// completion carries n back in the event's C word.
Error slotWriteMemoryRegion(IODeviceRecord* r, uint32_t frame_length, uint32_t n, uint32_t,
                            uint32_t) {
  EtherDevice* d = of(r);
  if (d->ResetInProgress) return Failure;
  if (n >= kEtherPoolBuffers) return IllegalBlockNumber;
  // Only a buffer the user took, and the oldest of those: buffers go back in ring order.
  if (d->UserTakenCount == 0 || d->UserTaken[d->UserTakenFirst] != n) return IllegalBlockNumber;
  // The data offset is taken out of the usable size: with buffers of 2048 bytes and an offset of
  // 2, the longest frame is 2046.
  if (frame_length == 0 || frame_length > EtherBufferSize - d->Config.TransmitDataOffset)
    return IllegalLength;
  if (!roomForOneMore(d)) return TooManyOutstandingRequests;
  // The buffer leaves the user's queue before the driver is called. If the transmit then fails it
  // goes back to the pool, so the user has to take a buffer again rather than retry with n.
  d->UserTakenFirst = (d->UserTakenFirst + 1) % kEtherPoolBuffers;
  --d->UserTakenCount;
  MessageBuffer one = {kEtherLastBuffer, d->TransmitPool[n], frame_length, 0};
  flush(d, one.Address, one.Length);
  // Counted before the call because the completion may arrive before Transmit returns, and it
  // lowers the count only when that is above zero. A later increment would then never be matched.
  atomicAdd(&d->TransmitsOwed, 1);
  Error e = d->Ops.Transmit(d, &one, 1, n, kEtherSourcePool);
  if (e != Success) {
    atomicAdd(&d->TransmitsOwed, -1);
    returnTransmitBuffer(d);
  }
  return e;
}

// Walks the list to the entry flagged kEtherLastBuffer. The masks hold bits that must be zero, so
// an address mask of 3 demands multiples of 4. The count is stored only on success.
Error checkList(const MessageBuffer* list, uint32_t address_mask, uint32_t length_mask,
                uint32_t maximum, uint32_t* count) {
  uint32_t n = 0;
  for (;;) {
    const MessageBuffer& b = list[n];
    if (b.Address & address_mask) return IllegalAddress;
    if ((b.Length & length_mask) || b.Length == 0) return IllegalLength;
    ++n;
    if (b.Flags & kEtherLastBuffer) break;
    // Stops a list that has no last flag from being read beyond the driver's maximum.
    if (n >= maximum) return TooManyBuffers;
  }
  // Reached with a maximum of 0, where a single flagged entry leaves the loop before the test
  // above.
  if (n > maximum) return TooManyBuffers;
  *count = n;
  return Success;
}

// Takes a list of exactly two buffers: a header of two words, then the ring itself. Nothing in the
// device changes until all checks have passed.
Error installExternalRing(EtherDevice* d, uint32_t type, uint32_t entries, MessageBuffer* list) {
  if ((type & 0x7fffffffu) != 1) return IllegalBlockType;
  // At least 64 and a power of two, as postEvent masks the index: 64 & 63 is 0 and passes, 96 & 95
  // is 64 and is refused.
  if (entries < 64 || (entries & (entries - 1)) != 0) return IllegalBlockNumber;
  if (list[0].Flags & kEtherLastBuffer) return NotEnoughBuffers;
  if (!(list[1].Flags & kEtherLastBuffer)) return TooManyBuffers;
  // An entry takes 16 bytes, so 64 entries need a ring buffer of at least 1024 bytes.
  if (list[0].Length < 8 || list[1].Length / 16 < entries) return IllegalLength;
  uint32_t* header = reinterpret_cast<uint32_t*>(uintptr_t(list[0].Address));
  // Word 0 is set to 1 by slotReset when the ring is given up; word 1 carries the write count from
  // postEvent.
  header[0] = 0;
  header[1] = 0;
  d->ExternalHeader = list[0].Address;
  d->ExternalMask = entries - 1;
  d->ExternalWrite = 0;
  // Set last: a non-zero ring address is what switches postEvent over, and by then the header,
  // mask and count are valid.
  d->ExternalRing = list[1].Address;
  return Success;
}

// With the top bit of type set this installs an event ring and block is its number of entries.
// Otherwise it posts the caller's own buffers, and block is the cookie that returns in the event.
Error slotRead(IODeviceRecord* r, uint32_t type, uint32_t block, MessageBuffer* list) {
  EtherDevice* d = of(r);
  if (d->ResetInProgress) return Failure;
  if (type & 0x80000000u) return installExternalRing(d, type, block, list);
  d->Started = 1;
  uint32_t count = 0;
  Error e = checkList(list, d->Ops.ReceiveAddressMask, d->Ops.ReceiveLengthMask,
                      d->Ops.MaximumReceiveBuffers, &count);
  if (e != Success) return e;
  if (!roomForOneMore(d)) return TooManyOutstandingRequests;
  e = d->Ops.Receive(d, list, count, block);
  if (e == Success) atomicAdd(&d->ReceiveClaim, 1);
  return e;
}

Error slotWrite(IODeviceRecord* r, uint32_t, uint32_t block, MessageBuffer* list) {
  EtherDevice* d = of(r);
  if (d->ResetInProgress) return Failure;
  uint32_t count = 0;
  Error e = checkList(list, d->Ops.TransmitAddressMask, d->Ops.TransmitLengthMask,
                      d->Ops.MaximumTransmitBuffers, &count);
  if (e != Success) return e;
  if (!roomForOneMore(d)) return TooManyOutstandingRequests;
  // Raised before Transmit for the same reason as in slotWriteMemoryRegion, and taken back if the
  // driver refuses.
  atomicAdd(&d->TransmitsOwed, 1);
  // Marked as the caller's buffers, so that completion does not return a pool buffer that was
  // never taken.
  e = d->Ops.Transmit(d, list, count, block, kEtherSourceCaller);
  if (e != Success) atomicAdd(&d->TransmitsOwed, -1);
  return e;
}

Error slotReadRegister(IODeviceRecord* r, uint32_t number, uint32_t* value) {
  EtherDevice* d = of(r);
  namespace R = EthernetRegister;
  Error e = Success;
  switch (number) {
    case R::TransmitBuffers: *value = kEtherPoolBuffers; return Success;
    case R::ReceiveCredits: *value = kEtherReceiveCredits; return Success;
    // The value is stored even when the refresh fails, so the caller then gets the last known
    // state along with the error.
    case R::LinkState: e = refreshLink(d, kEtherKeepsLink); *value = d->LinkState; return e;
    case R::LinkSpeed: e = refreshLink(d, kEtherKeepsSpeed); *value = d->LinkSpeed; return e;
    case R::Duplex: e = refreshLink(d, kEtherKeepsDuplex); *value = d->LinkDuplex; return e;
    case R::ReceivedBytes: *value = d->ReceivedBytes; return Success;
    case R::TransmittedBytes: *value = d->TransmittedBytes; return Success;
    case R::ReceivedFrames: *value = d->ReceivedFrames; return Success;
    case R::TransmittedFrames: *value = d->TransmittedFrames; return Success;
    // Byte offset of this unit's buffers in the pool region. It must match the stride in
    // etherDevRegisterDriver, where the receive buffers come first and the transmit buffers
    // follow.
    case R::PoolOffset: *value = d->Unit * 2 * kEtherPoolBuffers * EtherBufferSize; return Success;
    case R::ReceiveAddressMask: *value = d->Ops.ReceiveAddressMask; return Success;
    case R::TransmitAddressMask: *value = d->Ops.TransmitAddressMask; return Success;
    case R::Sixteen: *value = 16; return Success;
    case R::ReceiveBuffers: *value = kEtherPoolBuffers; return Success;
    case R::DeviceWord: *value = d->Config.DeviceWord; return Success;
    case R::ReceiveLengthMask: *value = d->Ops.ReceiveLengthMask; return Success;
    case R::TransmitLengthMask: *value = d->Ops.TransmitLengthMask; return Success;
    case R::MaximumReceiveBuffers: *value = d->Ops.MaximumReceiveBuffers; return Success;
    case R::MaximumTransmitBuffers: *value = d->Ops.MaximumTransmitBuffers; return Success;
    case R::BufferSize: *value = EtherBufferSize; return Success;
    case R::ReceiveDataOffset: *value = d->Config.ReceiveDataOffset; return Success;
    case R::TransmitDataOffset: *value = d->Config.TransmitDataOffset; return Success;
    case R::Unit: *value = d->Unit; return Success;
    default: return IllegalRegisterNumber;
  }
}

Error startPort(EtherDevice* d) {
  if (!d->Ops.Start) return Failure;
  Error e = d->Ops.Start(d);
  if (e != Success) return e;
  static const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  uint8_t mac[6];
  // The port needs filters for its own address and for broadcast. The caller gets either an error
  // or the completion event, as a failure here returns before the event is posted.
  if (!d->Ops.AddFilter || etherDevGetMacAddress(d, mac) != 0 ||
      d->Ops.AddFilter(d, mac) != Success || d->Ops.AddFilter(d, kBroadcast) != Success)
    return WriteFailed;
  postEvent(d, kEtherRegisterWriteComplete, 0, 0, EthernetRegister::Start, true);
  // Signalled directly, because this runs in the user's call and not in a driver callback that
  // would signal afterwards.
  etherDevSignal(d);
  return Success;
}

Error slotWriteRegister(IODeviceRecord* r, uint32_t number, uint32_t value) {
  EtherDevice* d = of(r);
  namespace R = EthernetRegister;
  switch (number) {
    case R::Start:
      // Start answers with an event, so it needs room in the ring just as a transfer does.
      if (!roomForOneMore(d)) return TooManyOutstandingRequests;
      return startPort(d);
    case R::Control: return d->Ops.Control ? d->Ops.Control(d, R::Control, value) : Failure;
    case R::ReceivedBytes: d->ReceivedBytes = value; return Success;
    case R::TransmittedBytes: d->TransmittedBytes = value; return Success;
    case R::ReceivedFrames: d->ReceivedFrames = value; return Success;
    case R::TransmittedFrames: d->TransmittedFrames = value; return Success;
    // Configure was cleared at registration for drivers whose Config.Version is below 1, and those
    // answer NotSupported.
    case R::Configure: return d->Config.Configure ? d->Config.Configure(d, value) : NotSupported;
    default: return IllegalRegisterNumber;
  }
}

Error slotReadStatus(IODeviceRecord* r, uint32_t number, void* buffer, uint32_t length) {
  EtherDevice* d = of(r);
  switch (number & 0xffff) {
    case 1: {
      // The upper half of the number picks a 32-byte block of the interface record: 0x00020001
      // reads from offset 64.
      uint32_t offset = 32 * (number >> 16);
      if (offset >= kRecordBytes) return IllegalStatusNumber;
      // The last block is short: copy no further than the record's end.
      uint32_t n = length < kRecordBytes - offset ? length : kRecordBytes - offset;
      memcpy(buffer, reinterpret_cast<const uint8_t*>(&NetInterfaceConfigs[d->Unit]) + offset, n);
      return Success;
    }
    case 2: {
      if (length != sizeof(EtherDevEvent)) return IllegalLength;
      // An empty ring is no error: the caller gets Success and an event of all zeros.
      EtherDevEvent e = {0, 0, 0, 0};
      if (d->EventRead != d->EventWrite) {
        // Copied out before EventRead moves, since postEvent may reuse the slot as soon as it
        // counts as read.
        e = d->Events[d->EventRead % kEtherEvents];
        d->EventRead = d->EventRead + 1;
      }
      memcpy(buffer, &e, sizeof e);
      return Success;
    }
    case 4: {
      if (length < 4) return IllegalLength;
      uint32_t index = 0;
      if (!takeTransmitBuffer(d, &index)) return Failure;
      // Appends to a queue kept in a circle, so slotWriteMemoryRegion can insist on the oldest
      // buffer first. It cannot overflow, as no more than kEtherPoolBuffers are out at once.
      d->UserTaken[(d->UserTakenFirst + d->UserTakenCount) % kEtherPoolBuffers] = index;
      ++d->UserTakenCount;
      memcpy(buffer, &index, 4);
      return Success;
    }
    case 0x1e: {
      uint32_t n = 0;
      const char* name = d->DriverName ? d->DriverName : "";
      while (n < length && name[n]) {
        static_cast<char*>(buffer)[n] = name[n];
        ++n;
      }
      // A name that fills the buffer is cut and gets no NUL, so the reader must go by the length.
      if (n < length) static_cast<char*>(buffer)[n] = 0;
      return Success;
    }
    default: return IllegalStatusNumber;
  }
}

Error slotWriteStatus(IODeviceRecord* r, uint32_t number, const void* buffer, uint32_t length) {
  EtherDevice* d = of(r);
  // Compares the whole number, unlike slotReadStatus, which looks at the low 16 bits.
  switch (number) {
    case 6:
      if (length != 6) return IllegalLength;
      if (!d->Ops.AddFilter) return Failure;
      return d->Ops.AddFilter(d, static_cast<const uint8_t*>(buffer));
    case 8: {
      if (length != 16) return IllegalLength;
      uint32_t words[4];
      // The first of the four words is not used. The settings change in memory only; nothing here
      // writes them to the EEPROM.
      memcpy(words, buffer, 16);
      NetInterfaceConfig& c = NetInterfaceConfigs[d->Unit];
      c.IpAddress = words[1];
      c.DefaultGateway = words[2];
      c.Netmask = words[3];
      return Success;
    }
    default: return IllegalStatusBuffer;
  }
}

Error slotReset(IODeviceRecord* r) {
  EtherDevice* d = of(r);
  if (d->ResetInProgress) return Success;
  // Turns away reads and writes until etherDevResetDone. It is set before the driver is called,
  // because a driver that finished inside the call would otherwise leave it set for good.
  d->ResetInProgress = 1;
  if (d->ExternalRing != 0) {
    // Tells the user through the header that the ring is no longer served. Later events go to the
    // internal ring until a new one is installed.
    reinterpret_cast<volatile uint32_t*>(uintptr_t(d->ExternalHeader))[0] = 1;
    d->ExternalRing = 0;
  }
  d->Ops.Reset(d);
  return Success;
}

// Picks the largest of the starting transfer unit and the sizes in the null-terminated list, so
// one buffer size fits all drivers. Later calls change nothing.
void computeBufferSize() {
  if (EtherBufferSize != 0) return;
  uint32_t size = etherStartingTransferUnit();
  for (const uint32_t* const* e = etherBufferSizeList(); *e != nullptr; ++e)
    if (**e > size) size = **e;
  EtherBufferSize = size;
  etherStoreTransferUnit(size);
}

}  // namespace

// Fills in the device, carves its buffers out of the shared pool and registers it under the next
// unit number. The structure is cleared first, so anything the caller stored in it before is lost.
Error etherDevRegisterDriver(EtherDevice* d, const EtherDriverOps* ops, const char* driver_name) {
  computeBufferSize();
  memset(d, 0, sizeof *d);
  d->Ops = *ops;
  if (ops->Config) d->Config = *ops->Config;
  // Fields newer than the driver's stated version are treated as absent, whatever the driver's
  // table holds there.
  if (d->Config.Version < 1) d->Config.Configure = nullptr;
  if (d->Config.Version < 2) d->Config.ReceiveDataOffset = d->Config.TransmitDataOffset = 0;
  d->DriverName = driver_name;
  // Receive and Transmit are mandatory. Reset may be missing only when the driver requires
  // coherent memory, and the Reset slot then stays null.
  if (!ops->Receive || !ops->Transmit || (!ops->RequiresCoherentMemory && !ops->Reset))
    return Failure;
  // The table holds as many devices as the mini-stack has interface records.
  if (EtherDeviceCount >= kEtherMaximumDevices) return MaximumNumberOfResourcesExceeded;
  uint32_t unit = EtherDeviceCount;
  d->Unit = unit;
  if (unit == 0) {
    memcpy(d->Name, "EtherDev", 9);
  } else {
    // "EtherDev%d" with unit + 1 (at most 5: one digit).
    memcpy(d->Name, "EtherDev", 8);
    d->Name[8] = char('0' + (unit + 1) % 10);
    d->Name[9] = 0;
  }

  uint32_t count = 0, first_ram = 0;
  const MemoryMapEntry* map = BSP_GetMemoryMap(&count, &first_ram);
  const MemoryMapEntry* pool = nullptr;
  for (uint32_t i = 0; map && i < count; ++i)
    if (map[i].Name && strcmp(map[i].Name, kPoolRegion) == 0) pool = &map[i];
  if (!pool) return Failure;
  uint32_t stride = 2 * kEtherPoolBuffers * EtherBufferSize;
  // Computed in 64 bits so that a pool near the top of the address space cannot wrap. Last is
  // inclusive, hence the -1: a stride of 0x8000 for unit 1 needs First + 0xFFFF to be no higher
  // than Last.
  if (uint64_t(pool->First) + uint64_t(unit + 1) * stride - 1 > pool->Last) {
    BspPrintf("%s[%d]: Tcpip buffer pool is too small!\n", driver_name, int(unit));
    return Failure;
  }
  uint32_t base = pool->First + unit * stride;
  for (uint32_t i = 0; i < kEtherPoolBuffers; ++i) {
    d->ReceivePool[i] = base + i * EtherBufferSize;
    d->TransmitPool[i] = base + (kEtherPoolBuffers + i) * EtherBufferSize;
  }

  IODeviceRecord& r = d->Record;
  r.Open = slotOpen;
  r.ReadMemoryRegion = slotReadMemoryRegion;
  r.WriteMemoryRegion = slotWriteMemoryRegion;
  r.Read = slotRead;
  r.Write = slotWrite;
  r.ReadRegister = slotReadRegister;
  r.WriteRegister = slotWriteRegister;
  r.ReadStatus = slotReadStatus;
  r.WriteStatus = slotWriteStatus;
  r.Reset = ops->Reset ? slotReset : nullptr;
  r.IOCoherentNotRequired = ops->RequiresCoherentMemory == 0;
  r.IOSynchronizationNotRequired = ops->NeedsCacheMaintenance == 0;
  Error e = RegisterIODevice(&r, d->Name);
  if (e != Success) return e;
  // Published only after the kernel accepted the device, so a failed registration leaves the unit
  // number and its pool share to the next driver.
  EtherDevices[unit] = d;
  ++EtherDeviceCount;
  return Success;
}

// Offers a received frame first to the mini-stack, if this is its interface, then to the user once
// started, and otherwise to the echo handler. Returns 1 when the frame went to the user, whose
// buffer it then is, and 0 in the other cases.
uint32_t etherDevReceiveComplete(EtherDevice* d, uint32_t buffer, uint32_t length,
                                 uint32_t index) {
  ++d->ReceivedFrames;
  d->ReceivedBytes += length;
  uint32_t frame = buffer + d->Config.ReceiveDataOffset;
  flush(d, frame, length);
  bool current = isCurrentInterface(d);
  if (current && NetReceiveFrame) {
    uint32_t consumed =
        NetReceiveFrame(reinterpret_cast<uint8_t*>(uintptr_t(frame)), d->Unit, length);
    // The mini-stack has touched the frame through the cache, so the range is flushed again before
    // the buffer is used further.
    flush(d, frame, length);
    if (consumed) return 0;
  }
  if (d->Started) {
    // The user has no read outstanding, so the frame is dropped without an event.
    if (d->ReceiveClaim == 0) return 0;
    atomicAdd(&d->ReceiveClaim, -1);
    // An index outside the pool is the cookie of a caller's own buffer and has no held bit.
    if (index < kEtherPoolBuffers) atomicBits(&d->DriverHeld, 0, bit(index));
    ++d->FramesToUser;
    postEvent(d, kEtherReadBlockComplete, 1, length, index, false);
    return 1;
  }
  if (current && NetReceiveIcmpEcho) {
    NetReceiveIcmpEcho(reinterpret_cast<uint8_t*>(uintptr_t(frame)), length, d->Unit);
    flush(d, frame, length);
  }
  return 0;
}

// Status 1 changes nothing and returns 0. For other values the buffer is no longer held by the
// driver, and the user hears of it only if a read was claimed.
uint32_t etherDevReceiveAborted(EtherDevice* d, uint32_t cookie, uint32_t status) {
  if (status == 1) return 0;
  if (cookie < kEtherPoolBuffers) atomicBits(&d->DriverHeld, 0, bit(cookie));
  if (d->Started && d->ReceiveClaim > 0) {
    atomicAdd(&d->ReceiveClaim, -1);
    postEvent(d, kEtherReadAborted, status, 0, cookie, false);
  }
  return 1;
}

// The source decides what follows: mini-stack and pool frames give a transmit buffer back, and a
// mini-stack frame produces no user event but lets the debug agent send its next one.
void etherDevTransmitComplete(EtherDevice* d, uint32_t length, uint32_t source, uint32_t cookie) {
  if (source == kEtherSourceMiniStack || source == kEtherSourcePool) returnTransmitBuffer(d);
  ++d->TransmittedFrames;
  d->TransmittedBytes += length;
  if (source == kEtherSourceMiniStack) {
    if (isCurrentInterface(d) && AgentUdpTransmitNext) AgentUdpTransmitNext();
    return;
  }
  // The test keeps the count from passing below zero, for instance when a completion arrives after
  // etherDevResetDone has cleared it.
  if (d->TransmitsOwed > 0) atomicAdd(&d->TransmitsOwed, -1);
  // A and B are left as they were in the slot, so only Type and C mean anything for this event.
  postEvent(d, kEtherWriteBlockComplete, 0, 0, cookie, false, false);
}

void etherDevTransmitAborted(EtherDevice* d, uint32_t source, uint32_t cookie, uint32_t status) {
  if (source == kEtherSourceMiniStack || source == kEtherSourcePool) returnTransmitBuffer(d);
  if (source == kEtherSourceMiniStack) return;
  if (d->TransmitsOwed > 0) atomicAdd(&d->TransmitsOwed, -1);
  postEvent(d, kEtherWriteAborted, status, 0, cookie, false);
}

// Puts the device in its starting state: receive buffers posted to the driver, the transmit pool
// full, no user activity. Resetting the counts forgets buffers the user had taken, so they must be
// taken again.
void etherDevPostAllReceiveBuffers(EtherDevice* d) {
  d->ReceiveReturns = d->FramesToUser = 0;
  d->TransmitTake = 0;
  d->TransmitReturn = 0;
  d->UserTakenFirst = d->UserTakenCount = 0;
  uint32_t held = 0;
  for (uint32_t i = 0; i < kEtherPoolBuffers; ++i) {
    MessageBuffer one = {kEtherLastBuffer, d->ReceivePool[i], EtherBufferSize, 0};
    flush(d, one.Address, one.Length);
    // A buffer the driver refuses is not marked as held, so the user may still post it through
    // slotReadMemoryRegion.
    if (d->Ops.Receive(d, &one, 1, i) == Success) held |= bit(i);
  }
  d->DriverHeld = held;
  // The driver now holds the buffers without any request from the user, so the user's first
  // returns spend these credits instead of posting a buffer twice.
  d->ReceiveCredits = kEtherReceiveCredits;
  d->Started = 0;
  d->ReceiveClaim = 0;
}

void etherDevResetDone(EtherDevice* d) {
  // Read first, because etherDevPostAllReceiveBuffers clears Started.
  bool was_active = d->Started != 0;
  etherDevPostAllReceiveBuffers(d);
  d->TransmitsOwed = 0;
  // Opened to requests only after the buffers and counts are rebuilt.
  d->ResetInProgress = 0;
  if (was_active) postEvent(d, kEtherDeviceReset, 0, 0, 0, true);
  // Forces the interrupt below even when the device was idle and no event was posted;
  // etherDevSignal would otherwise return at once.
  d->EventsPending = 1;
  etherDevSignal(d);
}

// Stores what refreshLink hands out unchanged for drivers that keep the link state themselves.
void etherDevSetLinkStatus(EtherDevice* d, uint32_t link, uint32_t speed, uint32_t duplex) {
  d->LinkState = link;
  d->LinkSpeed = speed;
  d->LinkDuplex = duplex;
}

void etherDevSignal(EtherDevice* d) {
  if (!d->EventsPending) return;
  // Cleared before the interrupt is raised, so that an event posted meanwhile marks the device
  // again and is not forgotten.
  d->EventsPending = 0;
  SignalIODeviceInterrupt(&d->Record);
}

// Prefers the address in the interface record and asks the driver only when that is not usable.
// Returns 0 with out filled, or 1 with out untouched.
uint32_t etherDevGetMacAddress(EtherDevice* d, uint8_t* out) {
  NetInterfaceConfig& c = NetInterfaceConfigs[d->Unit];
  if (validMac(c.MacAddress)) {
    memcpy(out, c.MacAddress, 6);
    return 0;
  }
  uint8_t mac[6];
  if (!d->Ops.GetMacAddress || d->Ops.GetMacAddress(d, mac) != 0) return 1;
  // The driver's answer is kept in the record, so a valid one is found there next time. An invalid
  // one fails validMac again and leads to a new query.
  memcpy(c.MacAddress, mac, 6);
  if (!validMac(mac)) return 1;
  memcpy(out, mac, 6);
  return 0;
}

// Sends a mini-stack frame by copying it into a pool buffer, so the caller may reuse its own
// memory on return. A bad unit or length, an empty pool or a refused transmit drops the frame with
// no report.
void etherDevSendRaw(uint32_t unit, const uint8_t* frame, uint32_t length) {
  if (unit >= EtherDeviceCount || !EtherDevices[unit]) return;
  EtherDevice* d = EtherDevices[unit];
  uint32_t index = 0;
  // Checked before a buffer is taken, so this exit has nothing to give back.
  if (length == 0 || length > EtherBufferSize - d->Config.TransmitDataOffset) return;
  if (!takeTransmitBuffer(d, &index)) return;
  uint32_t buffer = d->TransmitPool[index];
  memcpy(reinterpret_cast<uint8_t*>(uintptr_t(buffer + d->Config.TransmitDataOffset)), frame, length);
  flush(d, buffer + d->Config.TransmitDataOffset, length);
  MessageBuffer one = {kEtherLastBuffer, buffer, length + d->Config.TransmitDataOffset, 0};
  if (d->Ops.Transmit(d, &one, 1, 0, kEtherSourceMiniStack) != Success) returnTransmitBuffer(d);
}
