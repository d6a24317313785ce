// Interface, route and buffer calls of the stack, for the server glue and the DHCP client.
#include <string.h>

#include "tcpip/core/socket/tf_socket.h"

// Checks arguments and then reads or changes one interface's settings, adds or removes routes,
// hands out buffers, and can place a software transmit ring in front of a driver. Setters that
// touch shared fields hold the interface lock just for the store and release it before calling on
// into the route or configuration code. The ring works by swapping the interface's driverSend
// pointer: sends then pass through the ring, which calls the saved driver function and is drained
// again by the next send or by the transmitReady hook. It can be installed, resized or removed
// only while the interface is not open.
int32_t tfNetIfSetMtu(NetInterface* ifp, uint32_t mtu) {
  if (!ifp || tfNetIfIsValid(ifp) != 0 || mtu < 68) return TF_EINVAL;
  // The link layer bounds what one frame can carry; a larger MTU would only make IPv4 build
  // datagrams that the driver must drop.
  if (ifp->linkLayer && ifp->linkLayer->mtu && mtu > ifp->linkLayer->mtu) return TF_EINVAL;
  tfLock(&ifp->interfaceLock);
  ifp->mtu = static_cast<uint16_t>(mtu);
  tfUnlock(&ifp->interfaceLock);
  tfRouteSetInterfaceMtu(ifp, static_cast<uint16_t>(mtu), 2);
  return 0;
}

int32_t tfNetIfGetMtu(NetInterface* ifp, uint32_t* mtu) {
  if (!ifp || !mtu) return TF_EINVAL;
  *mtu = ifp->mtu;
  return 0;
}

// One call answers with either of two fields: the broadcast address when the link has
// TF_LINKF_RESOLVES set, otherwise the netmask.
int32_t tfNetIfGetMaskOrBroadcast(NetInterface* ifp, uint32_t* address, int32_t slot) {
  return tfNetIfReadSlot(ifp, slot, [](const NetInterface* i, int32_t k) {
    return (i->linkFlags & TF_LINKF_RESOLVES) ? i->broadcast[k] : i->netmask[k];
  }, address);
}

int32_t tfNetIfGetPrefixLength(NetInterface* ifp, uint8_t* length, int32_t family, int32_t slot) {
  if (!ifp || !length) return TF_EINVAL;
  if (family != 2) return TF_EAFNOSUPPORT;
  uint32_t prefix = 0;
  int32_t code = tfNetIfReadSlot(ifp, slot, [](const NetInterface* i, int32_t k) {
    return uint32_t{i->prefixLength[k]};
  }, &prefix);
  // The caller's byte is written only on success, so a failed read leaves its old value in place.
  if (code == 0) *length = static_cast<uint8_t>(prefix);
  return code;
}

// Fills a 16-byte socket address: total length in byte 0, family in byte 1, the IPv4 address from
// byte 4, the rest zero. The buffer is cleared before the family check, so it is overwritten even
// when the call fails.
int32_t tfNetIfGetSockaddr(NetInterface* ifp, uint8_t* sockaddr, int32_t family, int32_t slot) {
  if (!ifp || !sockaddr) return TF_EINVAL;
  memset(sockaddr, 0, 16);
  sockaddr[1] = static_cast<uint8_t>(family);
  if (family != 2) return TF_EAFNOSUPPORT;
  sockaddr[0] = 16;
  uint32_t address = 0;
  int32_t code = tfNetIfGetAddress(ifp, &address, slot);
  if (code == 0) tfPut32(sockaddr + 4, address);
  return code;
}

int32_t tfNetIfAddressSockaddr(uint8_t* sockaddr, NetInterface* ifp, int32_t family) {
  if (!sockaddr || family != 2 || tfNetIfIsValid(ifp) != 0) return TF_EINVAL;
  uint32_t address = 0;
  // Only slot 0 is consulted, and an address of 0 counts as having none. The caller's buffer is
  // untouched on this path.
  if (tfNetIfGetAddress(ifp, &address, 0) != 0 || address == 0) return TF_ENOENT;
  tfSocketAddressPut(sockaddr, 0, address);
  return 0;
}

char* tfNetIfIndexToName(int32_t index, char* buffer) {
  int32_t code = 0;
  NetInterface* ifp = nullptr;
  if (!buffer) code = TF_EINVAL;
  else if (!(ifp = tfNetIfFindByIndex(index))) code = TF_ENXIO;
  else memcpy(buffer, ifp->name, sizeof ifp->name);
  // Runs on success too, with code 0, so an earlier error value does not outlive a good call.
  tfSocketSetError(-1, code);
  return code ? nullptr : buffer;
}

int32_t tfNetIfSetAddress(NetInterface* ifp, uint32_t address, uint32_t netmask, int32_t slot) {
  if (slot < 0 || slot > 3 || tfNetIfIsValid(ifp) != 0) return TF_EINVAL;
  tfLock(&ifp->interfaceLock);
  int32_t code = 0;
  // A slot takes an address only if it is marked TF_ADDR_KEEP and is not configured yet; a
  // configured one is refused, not overwritten.
  if (!(ifp->addressFlags[slot] & TF_ADDR_KEEP)) code = TF_EPERM;
  else if (ifp->addressFlags[slot] & TF_ADDR_CONFIGURED) code = TF_EALREADY;
  if (code == 0) {
    ifp->address[slot] = address;
    ifp->netmask[slot] = netmask;
    ifp->prefixLength[slot] = tfPrefixOfNetmask(netmask);
  }
  tfUnlock(&ifp->interfaceLock);
  // Called after the unlock, and only when the address, mask and prefix length have been stored
  // together.
  return code ? code : tfNetIfConfigureFinish(ifp, slot, 2);
}

int32_t tfNetIfSetAddress(NetInterface* ifp, uint32_t address, uint32_t netmask) {
  return tfNetIfSetAddress(ifp, address, netmask, 0);
}

int32_t tfNetIfSetContext(NetInterface* ifp, void* context) {
  if (!ifp) return TF_EINVAL;
  // The context can be set once: a non-null value is never replaced here, while storing null
  // leaves the field open for a later call.
  if (ifp->userContext) return TF_EALREADY;
  ifp->userContext = context;
  return 0;
}
void* tfNetIfGetContext(NetInterface* ifp) { return ifp->userContext; }

int32_t tfRouteAddPrefix(NetInterface* ifp, const uint8_t* destination, uint32_t prefix,
                         const uint8_t* gateway, uint32_t hops, uint8_t source, uint16_t extra) {
  if (!destination || !gateway || destination[1] != gateway[1]) return TF_EINVAL;
  if (destination[1] != 2) return TF_EAFNOSUPPORT;
  if (prefix > 32) return TF_EINVAL;
  // Both socket addresses hold their IPv4 address at byte 4. The prefix becomes a mask, so 24
  // gives 0xFFFFFF00.
  return tfRouteAddStatic(ifp, tfGet32(destination + 4), tfNetmaskOfPrefix(prefix),
                          tfGet32(gateway + 4), hops, source, extra);
}

int32_t tfRouteSetDefault(NetInterface* ifp, uint32_t gateway, uint8_t source) {
  uint16_t selector = 0x01;
  if (!ifp || tfNetIfFindFlags(ifp, &selector) != 0 || ifp == tfLoopbackInterface()) return TF_EINVAL;
  // On a point-to-point link the peer is the only possible next hop, so it replaces the caller's
  // gateway, which may then be 0.
  if (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) gateway = tfNetIfPeerAddress(ifp);
  if (!gateway) return TF_EINVAL;
  return tfRouteAdd(ifp, 0, 0, gateway, 0, 1, 0x7FFFFFFF, RouteStatic | RouteGateway, 1, source);
}

int32_t tfRouteDeleteDefault(uint32_t gateway) {
  if (!gateway) return TF_EINVAL;
  return tfRouteDelete(gateway, 0, RouteStatic);
}

int32_t tfRouteAddMulticast(NetInterface* ifp, uint32_t group, uint32_t netmask, uint16_t slot) {
  if ((group >> 28) != 0xE) return TF_EADDRNOTAVAIL;
  // A full mask names a single group, whose 6-byte link address can be worked out now and stored
  // as a finished link entry. A wider mask gets a cloning route instead.
  if (netmask == 0xFFFFFFFFu) {
    uint8_t link[8];
    tfIpLinkClass(group, ifp, slot, link);
    return tfRouteAddLinkEntry(ifp, group, link, 6, slot, 0x7FFFFFFF,
                               RouteMulticast | RouteLinkEntry | RouteStatic | RouteLinkValid);
  }
  return tfRouteAdd(ifp, group & netmask, netmask, group & netmask, slot, 0, 0x7FFFFFFF,
                    RouteMulticast | RouteCloning | RouteStatic, 1, 7);
}

int32_t tfRouteAddMulticastDefault(NetInterface* ifp, uint16_t slot) {
  return tfRouteAddMulticast(ifp, 0xE0000000u, 0xF0000000u, slot);
}

uint8_t* tfGetDriverBuffer(NetPacket** packet, uint32_t size, uint32_t alignment) {
  NetPacket* p = tfPacketAlloc(alignment + 16, size, 0x0400);
  *packet = p;
  if (!p) return nullptr;
  // The packet itself carries the driver-buffer mark: tfPacketReleaseDriver frees only such.
  p->flags |= 0x0400;
  // Only a power of two can be used as a mask. Rounding down moves data back by at most alignment
  // - 1 bytes, less than the alignment + 16 requested in the allocation: with 16, an address
  // ending in 0x13 becomes 0x10.
  if (alignment && (alignment & (alignment - 1)) == 0) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p->data) & ~static_cast<uintptr_t>(alignment - 1);
    p->data = reinterpret_cast<uint8_t*>(a);
  }
  return p->data;
}

void* tfGetSmallBuffer(uint32_t size) { return tfRawAlloc(size); }

// ------------------------------------------------------------------------------------------
// Device transmit queue: a ring of segments in front of a driver that refuses sends while its
// own ring is full.  A frame that meets a full ring is cut short (the driver sees it ended,
// padded to the minimum Ethernet frame) so that the next frame starts cleanly on the wire.
struct TransmitEntry {
  // Borrowed, not copied: the bytes must stay valid until the driver has accepted the entry.
  uint8_t* data;
  uint32_t length;
  int32_t last;
};
// head == tail holds both for an empty and for a full ring, so state must be updated with every
// move of either index.
struct DeviceTransmitQueue {
  TransmitEntry* entries;
  uint32_t capacity;
  uint32_t head;
  uint32_t tail;
  // Bytes of the current frame accepted so far in segments other than its last; back to 0 once the
  // last one is handled.
  uint32_t frameBytes;
  uint8_t state;     // 0 empty, 0x10 holding entries, 0x20 full
  uint8_t overflow;  // the current frame met a full ring
  uint8_t pad[60];   // the end of a cut-short frame, padded to the minimum frame
};

namespace {
DeviceTransmitQueue* tfQueueOf(NetInterface* ifp) {
  return static_cast<DeviceTransmitQueue*>(ifp->transmitQueue);
}

int32_t tfQueueDriver(NetInterface* ifp, DeviceTransmitQueue* q, uint8_t* data, uint32_t length,
                      int32_t last) {
  // With 14 bytes already accepted and a last segment of 20, the frame would end at 34; want is
  // 46, so the 20 bytes go out followed by 26 zeros.
  if (q->overflow && last && (ifp->linkFlags & TF_LINKF_RESOLVES) && q->frameBytes + length < 60) {
    uint32_t want = 60 - q->frameBytes;
    memset(q->pad, 0, sizeof q->pad);
    memcpy(q->pad, data, length < want ? length : want);
    data = q->pad;
    length = want;
  }
  uint16_t before = ifp->flags;
  ifp->flags |= TF_IFF_NO_TRANSMIT_READY;
  int32_t r = ifp->savedDriverSend(ifp, data, length, last);
  // Restores only this bit to its earlier value, so other flags the driver changed during the call
  // are kept.
  ifp->flags = static_cast<uint16_t>((ifp->flags & ~TF_IFF_NO_TRANSMIT_READY) | (before & TF_IFF_NO_TRANSMIT_READY));
  return r;
}

// Sends from the oldest entry until the ring is empty or the driver refuses. A refused entry stays
// at the head for the next attempt; the result is TF_EINPROGRESS if something went before it, else
// the driver's own code.
int32_t tfQueueDrain(NetInterface* ifp, DeviceTransmitQueue* q) {
  bool some = false;
  while (q->state != 0) {
    TransmitEntry& e = q->entries[q->head];
    int32_t r = tfQueueDriver(ifp, q, e.data, e.length, e.last);
    if (r != 0) return some ? TF_EINPROGRESS : r;
    some = true;
    q->head = (q->head + 1) % q->capacity;
    q->state = q->head == q->tail ? 0 : 0x10;
  }
  return 0;
}

void tfQueueReady(NetInterface* ifp) {
  if (DeviceTransmitQueue* q = tfQueueOf(ifp)) tfQueueDrain(ifp, q);
}

int32_t tfQueueSend(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last) {
  DeviceTransmitQueue* q = tfQueueOf(ifp);
  // Older entries go first. If some remain, state stays non-zero and the new segment is queued
  // behind them, which keeps the order on the wire.
  if (q->state != 0) tfQueueDrain(ifp, q);
  bool went = false;
  if (q->overflow && (!last || q->frameBytes == 0)) {
    // dropped: the rest of a frame that can no longer be sent whole
  } else if (q->state == 0 && tfQueueDriver(ifp, q, data, length, last) == 0) {
    went = true;
    if (!last) q->frameBytes += length;
  } else {
    if (q->state == 0x20) {
      q->overflow = 1;
      if (q->frameBytes != 0) {
        // Adding the capacity first keeps the unsigned sum from wrapping: with capacity 4 and tail
        // 0 the newest entry is 3.
        uint32_t previous = (q->tail + q->capacity - 1) % q->capacity;
        // With frameBytes non-zero, a newest entry that is not a last segment belongs to the
        // current frame. It is given up to make room for the segment that ends the frame.
        if (!q->entries[previous].last) {
          q->frameBytes -= q->entries[previous].length;
          q->tail = previous;
          q->state = q->tail == q->head ? 0 : 0x10;
        }
      }
      if (q->frameBytes != 0 && last && q->state != 0x20) {
        q->entries[q->tail] = {data, length, last};
        q->tail = (q->tail + 1) % q->capacity;
        q->state = q->tail == q->head ? 0x20 : 0x10;
        went = true;
      }
    } else {
      q->entries[q->tail] = {data, length, last};
      if (!last) q->frameBytes += length;
      q->tail = (q->tail + 1) % q->capacity;
      q->state = q->tail == q->head ? 0x20 : 0x10;
      went = true;
    }
  }
  // Errors are reported only with the last segment, once per frame: TF_EIO when a cut-short frame
  // still got its end, TF_ENOBUFS when its last segment was dropped.
  if (!last) return 0;
  int32_t result = 0;
  if (q->overflow) {
    result = went ? TF_EIO : TF_ENOBUFS;
    q->overflow = 0;
  }
  q->frameBytes = 0;
  return result;
}
}  // namespace

int32_t tfNetIfSetTransmitQueue(NetInterface* ifp, int32_t entries) {
  if (!ifp || entries < 0) return TF_EINVAL;
  if ((ifp->flags & (TF_IFF_OPENED | 0x0001)) || (ifp->linkFlags & 0x1000)) return TF_EPERM;
  tfLock(&ifp->interfaceLock);
  tfLock(&ifp->deviceLock);
  if (DeviceTransmitQueue* old = tfQueueOf(ifp)) {
    tfOsHeapFree(old->entries);
    tfOsHeapFree(old);
    ifp->transmitQueue = nullptr;
    // The real driver function must be back in place before a new ring is installed; otherwise
    // tfQueueSend would be saved as the driver and would call itself.
    ifp->driverSend = ifp->savedDriverSend;
    ifp->transmitReady = nullptr;
  }
  int32_t result = 0;
  if (entries > 0) {
    auto* q = static_cast<DeviceTransmitQueue*>(tfOsHeapAlloc(sizeof(DeviceTransmitQueue)));
    auto* e = static_cast<TransmitEntry*>(tfOsHeapAlloc(static_cast<uint32_t>(entries) * sizeof(TransmitEntry)));
    if (!q || !e) {
      if (q) tfOsHeapFree(q);
      if (e) tfOsHeapFree(e);
      // The previous ring is already gone by now, so after this failure sends go straight to the
      // driver.
      result = TF_ENOBUFS;
    } else {
      memset(q, 0, sizeof *q);
      q->entries = e;
      q->capacity = static_cast<uint32_t>(entries);
      ifp->transmitQueue = q;
      ifp->savedDriverSend = ifp->driverSend;
      ifp->driverSend = tfQueueSend;
      ifp->transmitReady = tfQueueReady;
    }
  }
  tfUnlock(&ifp->deviceLock);
  tfUnlock(&ifp->interfaceLock);
  return result;
}
