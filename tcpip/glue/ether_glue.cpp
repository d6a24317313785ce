// The server's Ethernet interfaces: set-up from the driver list, and the interface glue.
#include "tcpip/glue/ether_glue.h"

#include <stdio.h>
#include <string.h>

#include "tcpip/core/ipv4/tf_dhcp.h"
#include "tcpip/core/socket/tf_route_messages.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/glue/config_access.h"
#include "tcpip/glue/glue_port.h"

// Binds network device drivers to the TCP/IP stack. SetupInterfaces opens the devices into
// EtherGlue.records, then makes each opened record a stack interface, reads its settings and
// starts DHCP or a static address. Stack calls reach their record through recordOf, while device
// completions reach it through the owner pointer. Frames come in through buffers posted by refill
// and finished in etherGlueReceiveDone; they go out piece by piece through etherGlueSend. The
// interrupt job runs the driver's event handler under the device lock, and the link poll reports
// changes to registered callbacks, by which DHCP restarts.
EtherGlueState EtherGlue;

namespace {

constexpr uint32_t kJobPriority = 50, kTransmitQueueEntries = 64;
constexpr uint16_t kBaseFlags = TF_IFF_GATHER | TF_IFF_MULTICAST;
// kLinkUnknown is stored as the last state at set-up, so the first poll that reads an up link
// counts as a change and calls the callbacks.
constexpr uint32_t kLinkUp = 1, kLinkUnknown = 2;
// Flags of one piece of a request: each piece carries kData, and the final one also kLast, so a
// single-piece request has 0x81.
constexpr uint32_t kLast = 0x80, kData = 0x01;
// Answers of the link-callback calls besides the stack's codes.
constexpr int32_t kNoMemory = 212, kLinkUnreadable = 245;

// Linear search by interface pointer. It gives null for a null interface, for one that is not the
// glue's, and for a record whose interface field is not yet filled in by setupInterface.
EtherGlueRecord* recordOf(NetInterface* ifp) {
  if (!ifp) return nullptr;
  for (uint32_t i = 0; i < EtherGlue.interfaces; i++)
    if (EtherGlue.records[i].interface == ifp) return &EtherGlue.records[i];
  return nullptr;
}

// The device information of a link record of one of the glue's interfaces: duplex, speed and
// link state as the driver reads them, then the driver's name in 32 bytes and 4 zero bytes.
// Other interfaces have none (1).
int32_t linkInfo(NetInterface* ifp, uint8_t out[48]) {
  EtherGlueRecord* r = recordOf(ifp);
  if (!r) return 1;
  uint32_t link = 0, speed = 0, duplex = 0;
  // A failed read is reported as three zeros, not as an error; the name is still filled in.
  if (r->descriptor->getLink(r->context, &link, &speed, &duplex) != Success) link = speed = duplex = 0;
  memset(out, 0, 48);
  tfPut32(out, duplex);
  tfPut32(out + 4, speed);
  tfPut32(out + 8, link);
  // At most 31 characters are copied into the zeroed 32 bytes, so the name always ends with a zero
  // byte.
  strncpy(reinterpret_cast<char*>(out + 12), r->descriptor->name, 31);
  return 0;
}

// The owner is the record pointer that SetupInterfaces gave to the driver's open; self must be set
// before that call.
EtherGlueRecord* ownerRecord(void* owner) {
  return static_cast<EtherGlueRecord*>(owner)->self;
}

uint32_t transferUnit() { return tfPortQueryMaximumTransferUnit(); }

// Puts a descriptor on the record's own free list, where refill looks before it allocates. The
// packet is only forgotten here, so the caller must have released it or handed it on.
void releaseDescriptor(EtherGlueRecord* r, EtherReceiveDescriptor* d) {
  d->packet = nullptr;
  d->next = r->freeDescriptors;
  r->freeDescriptors = d;
}

// Posts receive buffers until the target is met: 0, 210 without memory, 1 when the device
// refused one.
int32_t refill(EtherGlueRecord* r) {
  uint32_t mask = r->info->receiveMask;
  // The mask is alignment minus one, and 4 is the least: mask 0 asks for 4, mask 31 for 32.
  uint32_t alignment = mask + 1 > 4 ? mask + 1 : 4;
  while (r->receivePosted < r->receiveTarget) {
    EtherReceiveDescriptor* d = r->freeDescriptors;
    if (d) {
      r->freeDescriptors = d->next;
    } else {
      d = static_cast<EtherReceiveDescriptor*>(tfRawAlloc(sizeof *d));
      if (!d) return MemoryAllocationFailed;
    }
    NetPacket* packet = nullptr;
    // Two bytes beyond the transfer unit, for the shift below: the device takes only buffers
    // of the whole unit.
    uint32_t request = transferUnit() + 2;
    uint8_t* data = tfGetDriverBuffer(&packet, request, alignment);
    if (!data) {
      releaseDescriptor(r, d);
      return MemoryAllocationFailed;
    }
    // Two bytes on, the IP header behind the 14-byte Ethernet header lands 4-byte aligned.
    if (((uintptr_t(data) + 2) & mask) == 0) data += 2;
    // What is posted is what the packet holds from there on (what it was taken for, less the
    // shift, and never past the end of its block), at most the transfer unit.
    uint32_t room = request - uint32_t(data - packet->data);
    uint32_t block = uint32_t(packet->shared->end - data);
    // With a transfer unit of 1514, the request is 1516. If the packet's data starts at the
    // returned buffer, a shifted buffer has 1514 bytes of room and an unshifted one 1516, which
    // the next line cuts to 1514. A shorter block limits it further.
    uint32_t length = room < block ? room : block;
    if (length > transferUnit()) length = transferUnit();
    d->packet = packet;
    d->data = data;
    d->length = length;
    MessageBuffer one = {kData | kLast, uint32_t(uintptr_t(data)), length, 0};
    // The descriptor's address travels as the 32-bit argument and comes back as the first
    // parameter of etherGlueReceiveDone, so it must fit in 32 bits.
    Error e = r->postReceive(r->context, 0, &one, etherGlueReceiveDone, uint32_t(uintptr_t(d)));
    if (e != Success) {
      gluePrintf(kGlueDiagnostic, "Read request returned an error: %d\n", int(e));
      // The refused buffer is still owned here, so both the packet and the descriptor go back
      // before leaving. Buffers posted earlier in the loop stay posted.
      tfPacketReleaseDriver(packet);
      releaseDescriptor(r, d);
      return 1;
    }
    r->receivePosted++;
  }
  return 0;
}

// A shortfall is not fatal: the work hook is set to etherGlueRefillAll, which tries again for all
// records.
void refillOrHook(EtherGlueRecord* r) {
  if (refill(r) != 0) gluePortSetWorkHook(etherGlueRefillAll);
}

Error linkOf(EtherGlueRecord* r, uint32_t* link) {
  uint32_t speed = 0, duplex = 0;
  return r->descriptor->getLink(r->context, link, &speed, &duplex);
}

void promiscuousNote(EtherGlueRecord* r) {
  gluePrintf(kGlueDiagnostic,
             "INFO: Placing interface %d (driver %s) into promiscuous mode for multicast.\n",
             int(etherGlueInterfaceNumber(r->interface)), r->descriptor->name);
}

// The DHCP start of an interface whose settings ask for it (set-up step 9): 0, or 1.
int32_t startDhcp(EtherGlueRecord* r, uint32_t k, bool* deferred) {
  if (tfDhcpEnable(r->interface, etherGlueDhcpEvent) != 0) return 1;
  r->configurationFlags |= TF_IFF_DHCP;
  uint8_t base = 0;
  int32_t limit = 0;
  // Without retry values from the port, the client's own settings are left alone.
  if (gluePortDhcpRetry(&base, &limit) && tfDhcpSetRetry(r->interface, base, limit) != 0) return 1;
  const char* host = gluePortHostName();
  // The first interface uses the plain host name and later ones add their index: "board", then
  // "board1". Longer names are cut to 31 characters.
  char name[32];
  if (k == 0)
    snprintf(name, sizeof name, "%s", host);
  else
    snprintf(name, sizeof name, "%s%u", host, unsigned(k));
  // The terminating zero is counted, so "board1" is sent with length 7.
  uint32_t length = uint32_t(strlen(name)) + 1;
  // The client identifier is the client's own (type 0, the MAC address, kind and slot), so
  // that a server keeps the board's lease under one name whatever slot or interface asks.
  if (tfDhcpSetOptions(r->interface, 0, TF_DHCP_OPT_HOST_NAME, 0,
                       reinterpret_cast<const uint8_t*>(name), length) != 0 ||
      tfDhcpSetOptions(r->interface, 0, 0, 0, nullptr, 0) != 0)
    return 1;
  // If registration fails, deferred stays false and setupInterface starts DHCP at once; only the
  // restart on link-up is lost.
  if (etherGlueAddLinkCallback(r->interface, dhcpLinkEvent) != 0) {
    gluePrintf(kGlueDiagnostic, "TCP/IP: Failed to register dhcpLinkEvent callback\n");
    return 0;
  }
  // With the link already up, the start is left to the first link poll, which calls dhcpLinkEvent.
  // Starting here as well would configure the interface twice.
  uint32_t link = 0;
  *deferred = linkOf(r, &link) == Success && link == kLinkUp;
  return 0;
}

int32_t setupInterface(EtherGlueRecord* r, uint32_t k) {
  r->busy = 0;
  r->configurationFlags = kBaseFlags;
  LinkLayer* link = tfLinkEthDixRegister();
  if (!link) return 1;
  char name[16];
  snprintf(name, sizeof name, "et%u", unsigned(k));
  int32_t error = 0;
  NetInterface* ifp = tfNetIfAdd(name, link, etherGlueOpen, etherGlueClose, etherGlueSend,
                                 etherGlueReceive, etherGlueFreeReceiveBuffer, etherGlueIoctl,
                                 etherGlueGetPhysicalAddress, &error);
  if (!ifp || error != 0) return 1;
  // This must come before the job is created, because etherGlueInterrupt reads the field, and
  // before startDhcp, whose callback registration looks the record up by it.
  r->interface = ifp;
  tfNetIfSetContext(ifp, r);
  Error e = gluePortCreateJob(etherGlueInterrupt, uint32_t(uintptr_t(r)), kJobPriority,
                              &r->activity);
  if (e == Success) e = r->getObject(r->context, &r->deviceObject);
  if (e == Success) e = gluePortArmWait(r->activity, r->deviceObject);
  if (e != Success) return e;
  r->receiveTarget = r->info->receiveTarget;
  r->buffersPerRequest = r->info->buffersPerRequest ? r->info->buffersPerRequest : 1;
  // A device that takes one piece per request uses the descriptor inside the record; others need
  // an array from the heap.
  if (r->buffersPerRequest == 1) {
    r->descriptors = &r->inlineDescriptor;
  } else {
    r->descriptors =
        static_cast<MessageBuffer*>(tfOsHeapAlloc(r->buffersPerRequest * sizeof(MessageBuffer)));
    if (!r->descriptors) return 1;
  }
  r->descriptorCount = r->buffersPerRequest;
  r->nextDescriptor = 0;
  refillOrHook(r);
  r->descriptor->postPoolBuffers(r->context);
  int32_t unit = int32_t(r->description->unit);
  uint32_t address = 0, netmask = 0, flags = 0;
  e = tfConfigGetAddress(unit, &address, 0);
  if (e == Success) e = tfConfigGetNetmask(unit, &netmask, 0);
  if (e == Success) e = tfConfigGetFlags(unit, &flags);
  if (e != Success) return e;
  // Set before any link poll can compare against it; see the deferred start in startDhcp.
  r->lastLinkState = kLinkUnknown;
  bool dhcp = (flags & 1) != 0, deferred = false;
  if (dhcp) {
    if (startDhcp(r, k, &deferred) != 0) return 1;
    // Under DHCP the stored address and netmask are ignored, and the interface is configured with
    // zeros.
    address = netmask = 0;
  }
  if (tfNetIfSetTransmitQueue(ifp, kTransmitQueueEntries) != 0) return 1;
  bool static_address = !dhcp && address != 0;
  bool dhcp_now = dhcp && !deferred;
  // Nothing to configure yet is a success: either no address is stored, or the DHCP start waits
  // for the link poll.
  if (!static_address && !dhcp_now && !(r->configurationFlags & 0x40)) return 0;
  int32_t c = tfNetIfConfigure(ifp, address, netmask, r->configurationFlags,
                               int32_t(r->buffersPerRequest), 0);
  // A configuration still in progress counts as success, since a DHCP start need not have its
  // lease yet.
  return c == 0 || c == TF_EINPROGRESS ? 0 : 1;
}

}  // namespace

// Works in two passes. The first opens all devices and registers settings providers; the second
// sets up the interfaces, whose settings may come from those providers. A failing driver init ends
// the whole set-up before any interface is made, while a failing interface is only reported and
// the rest go on.
Error SetupInterfaces() {
  tfConfigOpen();
  tfLinkInfoHook = linkInfo;
  for (const NetDriverInit* init = NetDriverList(); *init; init++) {
    if (EtherGlue.descriptorsUsed >= kGlueDescriptors) break;
    NetDriverDescriptor* d = &EtherGlue.descriptors[EtherGlue.descriptorsUsed];
    uint32_t result = (*init)(d);
    if (result != 0) {
      tfOsWarning("SetupInterfaces", "Driver failed to initialize");
      return Error(result);
    }
    gluePrintf(kGlueDiagnostic, "Driver: %s\n", d->name);
    uint32_t opened = 0;
    // Unit numbers are tried from 0 until the driver answers NotSupported, another error occurs,
    // or the record table is full.
    for (uint32_t n = 0; EtherGlue.interfaces < kGlueInterfaces; n++) {
      EtherGlueRecord* r = &EtherGlue.records[EtherGlue.interfaces];
      // The slot may hold remains of an open that failed, since the count moves on only after
      // success.
      memset(r, 0, sizeof *r);
      r->self = r;
      r->descriptor = d;
      Error e = d->open(r, n, &r->context, &r->info, &r->description);
      if (e == NotSupported) break;
      if (e != Success) {
        gluePortWriteText(kGlueConsole, "Device failed to initialize!\n");
        break;
      }
      r->postReceive = d->postReceive;
      r->transmit = d->transmit;
      r->getObject = d->getObject;
      r->handleEvents = d->handleEvents;
      gluePrintf(kGlueDiagnostic, " Device:   %s", r->description->driverName);
      if (r->description->busKind == kNetBusIODevice) {
        Object device = 0;
        r->getObject(r->context, &device);
        gluePrintf(kGlueDiagnostic, "  Bus: IODevice  Number: %d\n", int(r->description->number));
        tfConfigAddProvider(device);
      } else if (r->description->busKind == kNetBusPci) {
        // The location word packs bus, device and function: 0x00021900 prints as 2:3:1.
        uint32_t w = r->description->location;
        gluePrintf(kGlueDiagnostic, "  Bus: PCI  DevID: 0x%08x  Location:  %d:%d:%d\n",
                   unsigned(r->description->deviceId), int((w >> 16) & 0xff), int((w >> 11) & 0x1f),
                   int((w >> 8) & 7));
      }
      EtherGlue.interfaces++;
      opened++;
      // The masks become alignments, for example 3 becomes 4, and the largest over all devices is
      // kept.
      uint32_t rx = r->info->receiveMask + 1, tx = r->info->transmitMask + 1;
      if (rx > EtherGlue.largestReceiveAlignment) EtherGlue.largestReceiveAlignment = rx;
      if (tx > EtherGlue.largestTransmitAlignment) EtherGlue.largestTransmitAlignment = tx;
    }
    // A driver without an opened device does not keep its slot; the next driver's init writes over
    // it.
    if (opened) EtherGlue.descriptorsUsed++;
  }
  for (uint32_t k = 0; k < EtherGlue.interfaces; k++) {
    if (setupInterface(&EtherGlue.records[k], k) != 0)
      gluePrintf(kGlueConsole, "Failed to initialize interface %d\n", int(k));
  }
  if (EtherGlue.interfaces > 0) etherGlueApplyDefaultRoute();
  return Success;
}

// Uses the configured gateway for the default route and sends multicast by default through the
// same interface, the first record's. Without interfaces it adds no route.
void etherGlueApplyDefaultRoute() {
  int32_t unit = 0;
  uint32_t gateway = 0;
  gluePortCheck(tfConfigGetGateway(&unit, &gateway, 0));
  if (EtherGlue.interfaces == 0) return;
  NetInterface* first = EtherGlue.records[0].interface;
  tfRouteSetDefault(first, gateway, TF_RSOURCE_DHCP);
  tfRouteAddMulticastDefault(first, 0);
}

uint32_t etherGlueRefillAll() {
  uint32_t failed = 0;
  // A record whose set-up failed before it got an interface is skipped. One failure does not stop
  // the others from being refilled.
  for (uint32_t k = 0; k < EtherGlue.interfaces; k++)
    if (EtherGlue.records[k].interface && refill(&EtherGlue.records[k]) != 0) failed = 1;
  return failed;
}

// Completes one posted buffer: bounds the length, aligns the frame, passes the packet to the stack
// and recycles the descriptor. The packet itself is not released here.
void etherGlueReceiveDone(uint32_t descriptor, int32_t length, void* owner) {
  EtherGlueRecord* r = ownerRecord(owner);
  auto* d = reinterpret_cast<EtherReceiveDescriptor*>(uintptr_t(descriptor));
  r->currentReceive = d;
  uint32_t offset = r->info->receiveCopyOffset;
  // A negative length is treated as an empty frame, which still goes to the stack with length 0.
  uint32_t n = length < 0 ? 0 : uint32_t(length);
  uint32_t mtu = transferUnit();
  // With a transfer unit of 1514 and a copy offset of 2, at most 1512 bytes are accepted.
  uint32_t most = mtu > offset ? mtu - offset : 0;
  if (n > most) n = most;
  uint8_t* data = d->data + offset;
  // The room the posted buffer leaves from the frame's start on; a frame moved up into
  // alignment gives up what it moves by.
  uint32_t room = d->length > offset ? d->length - offset : 0;
  if (n > room) n = room;
  if (n > 0) {
    uint32_t rest = uint32_t(uintptr_t(data) % 4);
    if (rest != 2) {
      // The frame must start at an address that is 2 modulo 4, so that the IP header after 14
      // bytes is aligned. Remainders 0, 1 and 3 move it by 2, 1 and -1.
      int32_t shift = rest == 3 ? -1 : int32_t(2 - rest);
      // With 1512 bytes of room and a shift of 2, a full frame is cut to 1510, so the move stays
      // inside the posted buffer.
      if (shift > 0 && n + uint32_t(shift) > room) n = room - uint32_t(shift);
      memmove(data + shift, data, n);
      data += shift;
    }
  }
  NetPacket* p = d->packet;
  p->data = data;
  p->segmentLength = p->totalLength = n;
  // The flag is 1 when the completion runs inside etherGlueInterrupt, which already holds the
  // device lock.
  tfDeviceReceiveLocked(r->interface, (r->busy & kGlueBusyEvents) ? 1 : 0);
  r->currentReceive = nullptr;
  releaseDescriptor(r, d);
  refillOrHook(r);
  r->receivePosted--;
}

int32_t etherGlueReceive(NetInterface* ifp, uint8_t** data, uint32_t* length, NetPacket** packet) {
  EtherGlueRecord* r = recordOf(ifp);
  EtherReceiveDescriptor* d = r ? r->currentReceive : nullptr;
  // A frame is available only while etherGlueReceiveDone has currentReceive set.
  if (!d) return TF_EINVAL;
  *data = d->packet->data;
  *length = d->packet->totalLength;
  *packet = d->packet;
  return 0;
}

// Collects a frame's pieces in the descriptor array and gives the request to the device with the
// last one. A return of 0 for an earlier piece means only that it was stored.
int32_t etherGlueSend(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last) {
  EtherGlueRecord* r = recordOf(ifp);
  if (!r) return -1;
  if (r->nextDescriptor >= r->descriptorCount) {
    // More pieces than the device takes in one request: the frame cannot go out whole.
    r->nextDescriptor = 0;
    return -1;
  }
  MessageBuffer& b = r->descriptors[r->nextDescriptor];
  b = {kData, uint32_t(uintptr_t(data)), length, 0};
  if (!last) {
    r->nextDescriptor++;
    return 0;
  }
  b.Flags = kData | kLast;
  r->nextDescriptor = 0;
  // The busy bit covers a completion that the driver calls from within transmit:
  // etherGlueSendComplete then passes 1 to the stack.
  r->busy |= kGlueBusySend;
  Error e = r->transmit(r->context, 0, etherGlueSendComplete, 0, r->descriptors);
  r->busy &= ~kGlueBusySend;
  return e == Success ? 0 : -1;
}

void etherGlueSendComplete(uint32_t, int32_t, void* owner) {
  EtherGlueRecord* r = ownerRecord(owner);
  tfDeviceSendComplete(r->interface, r->busy ? 1 : 0);
}

void etherGlueInterrupt(uint32_t record) {
  auto* r = reinterpret_cast<EtherGlueRecord*>(uintptr_t(record));
  NetInterface* ifp = r->interface;
  tfLock(&ifp->deviceLock);
  r->busy |= kGlueBusyEvents;
  r->handleEvents(r->context);
  r->busy &= ~kGlueBusyEvents;
  tfDeviceSendCompleteDrain(ifp);  // releases the device lock
  tfLoopbackDeliver();
  // The wait is armed again only after the events are handled and the device lock is released.
  gluePortCheck(gluePortArmWait(r->activity, r->deviceObject));
}

int32_t etherGlueOpen(NetInterface*) { return 0; }
int32_t etherGlueClose(NetInterface*) { return 0; }

void etherGlueFreeReceiveBuffer(NetInterface*, void*) {
  tfOsFatal("etherGlueFreeReceiveBuffer", "etherGlueFreeReceiveBuffer() should never be called.");
}

int32_t etherGlueIoctl(NetInterface* ifp, int32_t command, void* addresses, int32_t count) {
  EtherGlueRecord* r = recordOf(ifp);
  if (!r) return -1;
  NetDriverDescriptor* d = r->descriptor;
  if (command == kGlueIoctlAllMulticast) {
    if (d->setReceiveMode(r->context, 1, 1) != Success) return -1;
    promiscuousNote(r);
    return 0;
  }
  if (command != kGlueIoctlMulticastList) return -1;
  // The list command first selects the filtered mode and starts the device, even for a count of 0.
  d->setReceiveMode(r->context, 1, 0);
  if (d->start(r->context) != Success) return -1;
  const uint8_t* list = static_cast<const uint8_t*>(addresses);
  for (int32_t i = 0; i < count; i++) {
    // Addresses are packed 6 bytes apart, so the third starts at byte 12. If the device refuses
    // one, promiscuous mode replaces the filter and the command still succeeds.
    if (d->addMulticast(r->context, list + 6 * i) != Success) {
      if (d->setReceiveMode(r->context, 1, 1) != Success) return -1;
      promiscuousNote(r);
      return 0;
    }
  }
  gluePortCheck(d->setReceiveMode(r->context, 1, 0));
  return 0;
}

int32_t etherGlueGetPhysicalAddress(NetInterface* ifp, uint8_t* out) {
  EtherGlueRecord* r = recordOf(ifp);
  if (!r) return -1;
  memcpy(out, r->descriptor->getMac(r->context), 6);
  return 0;
}

void etherGluePollLinks() {
  for (uint32_t k = 0; k < EtherGlue.interfaces; k++) {
    EtherGlueRecord* r = &EtherGlue.records[k];
    // Without callbacks the state is not recorded, so a change is still seen once one is added.
    if (!r->linkCallbacks) continue;
    uint32_t link = 0;
    if (linkOf(r, &link) != Success) {
      gluePrintf(kGlueDiagnostic,
                 "Failed to poll ethernet device for a properly registered callback");
      continue;
    }
    if (link == r->lastLinkState) continue;
    r->lastLinkState = link;
    // States other than 0, 1 and 3 are reported as 2, but the raw value is remembered: going from
    // 5 to 6 reports 2 again.
    int32_t state = link == 0 || link == 1 || link == 3 ? int32_t(link) : 2;
    // The next pointer is read after the routine returns, so a routine must not remove its own
    // entry during the call.
    for (EtherLinkCallback* c = r->linkCallbacks; c; c = c->next) c->routine(r->interface, state);
  }
}

int32_t etherGlueAddLinkCallback(NetInterface* ifp, EtherLinkRoutine routine) {
  EtherGlueRecord* r = recordOf(ifp);
  if (!routine || !r) return TF_EINVAL;
  uint32_t link = 0;
  // The device must be readable even if the routine is already registered; a duplicate is
  // otherwise accepted without a second entry.
  if (linkOf(r, &link) != Success) return kLinkUnreadable;
  for (EtherLinkCallback* c = r->linkCallbacks; c; c = c->next)
    if (c->routine == routine) return 0;
  auto* c = static_cast<EtherLinkCallback*>(tfOsHeapAlloc(sizeof(EtherLinkCallback)));
  if (!c) return kNoMemory;
  c->routine = routine;
  // New entries go to the front, so the latest registered routine is called first.
  c->next = r->linkCallbacks;
  r->linkCallbacks = c;
  return 0;
}

int32_t etherGlueRemoveLinkCallback(NetInterface* ifp, EtherLinkRoutine routine) {
  EtherGlueRecord* r = recordOf(ifp);
  if (!routine || !r) return TF_EINVAL;
  // Walking the links rather than the entries lets the head be removed like any other.
  for (EtherLinkCallback** at = &r->linkCallbacks; *at; at = &(*at)->next) {
    if ((*at)->routine != routine) continue;
    EtherLinkCallback* gone = *at;
    *at = gone->next;
    tfOsHeapFree(gone);
    return 0;
  }
  return TF_ENOENT;
}

int32_t etherGlueSetFlags(NetInterface* ifp, uint32_t flags) {
  EtherGlueRecord* r = recordOf(ifp);
  if (!r) return -1;
  bool had_dhcp = r->configurationFlags & TF_IFF_DHCP;
  r->configurationFlags = uint16_t(flags);
  // Once the DHCP flag is cleared, a link-up must no longer restart the client. Setting the flag
  // here does not register the callback again.
  if (had_dhcp && !(flags & TF_IFF_DHCP))
    etherGlueRemoveLinkCallback(ifp, dhcpLinkEvent);
  return 0;
}

// Either output may be null, and the third argument is ignored. The buffer count is at least 1,
// even before setupInterface has filled it in.
int32_t etherGlueGetSettings(NetInterface* ifp, uint32_t* flags, uint32_t*, uint32_t* buffers) {
  EtherGlueRecord* r = recordOf(ifp);
  if (!r) return -1;
  if (flags) *flags = r->configurationFlags;
  if (buffers) *buffers = r->buffersPerRequest ? r->buffersPerRequest : 1;
  return 0;
}

void* etherGlueFindRecord(NetInterface* ifp) { return recordOf(ifp); }

// Gives the device's unit number, under which its settings are stored, not its index in the
// records; -1 means the interface is not the glue's.
int32_t etherGlueInterfaceNumber(NetInterface* ifp) {
  EtherGlueRecord* r = recordOf(ifp);
  return r ? int32_t(r->description->unit) : -1;
}

void etherGlueReset() { memset(&EtherGlue, 0, sizeof EtherGlue); }
