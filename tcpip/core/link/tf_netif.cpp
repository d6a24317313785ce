// Network interfaces: the ordered list and index hash, creation, opening, address
// configuration and its undoing, closing, and the queries other parts make.
#include <string.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/core/tf_upper.h"

namespace {
constexpr uint32_t kHashBuckets = 255;
// Together with the test in tfNetIfAdd, which refuses once the count reaches kMaxInterfaces - 1,
// this allows 254 interfaces at most.
constexpr uint32_t kMaxInterfaces = 255;
// The list runs in ascending index order and each interface is also chained in one hash bucket.
// nextIndex holds the last index handed out, so an all-zero structure is a valid empty list whose
// first interface gets index 1.
struct InterfaceList {
  NetInterface* first;
  NetInterface* last;
  uint32_t count;
  int32_t nextIndex;
  NetInterface* hash[kHashBuckets];
  TfLock lock;
};
InterfaceList g_ifs;

// Counts one bits from the top down to the first zero: 0xFFFFFF00 gives 24. Ones after a gap are
// ignored, so 0xFF00FF00 gives 8. Testing n < 32 first keeps the shift within the word.
uint8_t tfLeadingOnes(uint32_t mask) {
  uint8_t n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}
}  // namespace

// Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. Prefix 20 gives
// 0xFFFFF000, and anything from 32 up gives the host mask.
uint32_t tfNetmaskOfPrefix(uint32_t prefix) {
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix);
}
uint8_t tfPrefixOfNetmask(uint32_t netmask) { return tfLeadingOnes(netmask); }

NetInterface* tfNetIfFirst(void) { return g_ifs.first; }

// Takes no lock itself; tfNetIfAdd calls it with the list lock already held. Indexes 255 apart
// share a bucket (1 and 256 both land in bucket 1), so the chain is compared by full index.
NetInterface* tfNetIfFindByIndex(int32_t index) {
  if (index <= 0) return nullptr;
  for (NetInterface* i = g_ifs.hash[static_cast<uint32_t>(index) % kHashBuckets]; i; i = i->hashNext) {
    if (i->index == index) return i;
  }
  return nullptr;
}

// The interface of that name; the list lock is the caller's.  Names are unique (tfNetIfAdd
// refuses a second), so the first match is the only one.
static NetInterface* tfNetIfNamed(const char* name) {
  for (NetInterface* i = g_ifs.first; i; i = i->next) {
    if (strncmp(i->name, name, sizeof i->name) == 0) return i;
  }
  return nullptr;
}

NetInterface* tfNetIfFindByName(const char* name) {
  if (!name) return nullptr;
  tfLock(&g_ifs.lock);
  NetInterface* ifp = tfNetIfNamed(name);
  tfUnlock(&g_ifs.lock);
  return ifp;
}

// The pointer is only compared with the list entries, not dereferenced, so a pointer that is no
// interface is answered with TF_EINVAL. The list lock is not taken.
int32_t tfNetIfIsValid(const NetInterface* interface) {
  if (!interface) return TF_EINVAL;
  for (NetInterface* i = g_ifs.first; i; i = i->next) {
    if (i == interface) return 0;
  }
  return TF_EINVAL;
}

// Creates an interface and links it into the list, without opening it or giving it an address. The
// result is null on failure and *error holds the reason; send and receive are required, while
// open, close, free_receive and ioctl may be null.
NetInterface* tfNetIfAdd(const char* name, LinkLayer* link, TfDriverOpen open,
                         TfDriverClose close, TfDriverSend send, TfDriverReceive receive,
                         TfDriverFreeReceive free_receive, TfDriverIoctl ioctl,
                         TfDriverGetPhysical get_physical, int32_t* error) {
  if (!error) return nullptr;
  size_t length = name ? strnlen(name, 16) : 0;
  // The registry check comes before link->flags is read, so an unknown link pointer is not
  // dereferenced. A name must have 1 to 15 characters, and an Ethernet II link must be able to
  // supply its physical address.
  if (!name || tfLinkLayerIsRegistered(link) != 0 ||
      (link->flags == TF_LINK_ETHDIX_FLAGS && !get_physical) || !send || !receive ||
      length == 0 || length >= 16) {
    *error = TF_EINVAL;
    return nullptr;
  }
  tfLock(&g_ifs.lock);
  int32_t code = 0;
  NetInterface* ifp = nullptr;
  if (tfNetIfNamed(name)) {
    code = TF_EALREADY;
  } else if (g_ifs.count >= kMaxInterfaces - 1) {
    code = TF_ENOSPC;
  } else {
    // The two extra word arrays live in the same block, right behind the structure. With 3 extra
    // words, 24 bytes are added: extraWords[0] starts at ifp + 1 and extraWords[1] three words
    // later.
    uint32_t extra = tfSettings.interfaceExtraWords;
    uint32_t bytes = sizeof(NetInterface) + 2 * extra * sizeof(uint32_t);
    ifp = static_cast<NetInterface*>(tfHeapAlloc(bytes));
    if (!ifp) {
      code = TF_ENOBUFS;
    } else {
      memset(ifp, 0, bytes);
      // Copies the characters without a terminator; the memset above has already supplied the zero
      // that follows them.
      memcpy(ifp->name, name, length);
      ifp->linkLayer = link;
      ifp->linkFlags = link->flags;
      ifp->linkHeaderLength = link->headerLength;
      ifp->mtu = link->mtu;
      ifp->driverOpen = open;
      ifp->driverClose = close;
      ifp->driverSend = send;
      ifp->driverReceive = receive;
      ifp->driverFreeReceive = free_receive;
      ifp->driverIoctl = ioctl;
      ifp->driverGetPhysical = get_physical;
      if (link->flags & TF_LINKF_ALIGN) ifp->alignment = static_cast<uint16_t>(tfSettings.dataAlignment);
      ifp->routesEnabled = 1;
      ifp->running = 1;
      ifp->dhcpRetryBase = 4;
      ifp->dhcpRetryLimit = -1;
      ifp->igmpVersion = 2;
      ifp->extraCount = extra;
      if (extra) {
        ifp->extraWords[0] = reinterpret_cast<uint32_t*>(ifp + 1);
        ifp->extraWords[1] = ifp->extraWords[0] + extra;
      }
      tfListInit(&ifp->memberships);
      // The counter moves on even if a check below then rejects the new interface, so an index may
      // be skipped but is not handed out again by this step.
      int32_t index = ++g_ifs.nextIndex;
      if (index <= 0) {
        code = TF_EINVAL;
      } else if (tfNetIfFindByIndex(index)) {
        code = TF_EALREADY;
      }
      if (code != 0) {
        tfOsHeapFree(ifp);
        ifp = nullptr;
      } else {
        ifp->index = index;
        // Ascending index order: a new index is the largest, so it goes last.
        ifp->prev = g_ifs.last;
        if (g_ifs.last) g_ifs.last->next = ifp; else g_ifs.first = ifp;
        g_ifs.last = ifp;
        g_ifs.count++;
        uint32_t bucket = static_cast<uint32_t>(index) % kHashBuckets;
        ifp->hashNext = g_ifs.hash[bucket];
        g_ifs.hash[bucket] = ifp;
      }
    }
  }
  tfUnlock(&g_ifs.lock);
  *error = code;
  return ifp;
}

// Opens the driver once; a later call on an open interface returns 0 and leaves gatherLimit as it
// was. If the driver's open fails, TF_IFF_OPENED stays clear and the next configuration tries
// again.
int32_t tfNetIfOpen(NetInterface* ifp, int32_t buffers) {
  if (ifp->flags & TF_IFF_OPENED) return 0;
  // One less than the buffer count: the loopback interface passes 1501 and gets a limit of 1500,
  // while a non-gathering interface passes 1 and gets 0.
  ifp->gatherLimit = buffers - 1;
  tfLock(&ifp->deviceLock);
  int32_t code = ifp->driverOpen ? ifp->driverOpen(ifp) : 0;
  tfUnlock(&ifp->deviceLock);
  if (code != 0) return code;
  // Links without addresses, such as the NULL link with its addressLength of 0, skip this, and
  // physicalLength stays 0.
  if (ifp->driverGetPhysical && ifp->linkLayer->addressLength != 0) {
    ifp->physicalLength = ifp->linkLayer->addressLength;
    ifp->driverGetPhysical(ifp, ifp->physical);
    // Bytes 2 to 5 are the last four of a six-byte Ethernet address, the part that differs between
    // cards of one maker.
    tfRandomSeed(tfGet16(ifp->physical + 2), tfGet16(ifp->physical + 4));
  }
  ifp->flags |= TF_IFF_OPENED;
  return 0;
}

int32_t tfNetIfSetMaskBroadcast(NetInterface* ifp, int32_t index) {
  uint32_t address = ifp->address[index];
  uint32_t mask = ifp->netmask[index];
  if ((ifp->linkFlags & TF_LINKF_BROADCAST) && address != 0) {
    uint32_t broadcast;
    if (mask == 0xFFFFFFFFu) {
      broadcast = 0xFFFFFFFFu;
    } else {
      uint32_t used = mask;
      if ((mask >> 24) != 0xFF) {
        if (!(address & 0x80000000u)) used = 0xFF000000u;
        else if ((address >> 30) == 2) used = 0xFFFF0000u;
        else if ((address >> 29) == 6) used = 0xFFFFFF00u;
        else used = 0xFFFFFFFFu;
      }
      broadcast = address | ~used;
      // A host part of all ones would make the interface's own address the broadcast address. The
      // return comes before broadcast and prefixLength are written.
      if (address == broadcast) return TF_EADDRNOTAVAIL;
    }
    ifp->broadcast[index] = broadcast;
  } else if (mask == 0) {
    ifp->netmask[index] = mask = 0xFFFFFFFFu;
  }
  ifp->prefixLength[index] = tfLeadingOnes(ifp->netmask[index]);
  return 0;
}

uint32_t tfNetIfPeerAddress(NetInterface* ifp) {
  return ifp->broadcast[0] ? ifp->broadcast[0] : ifp->address[0] + 1;
}

// Leaves the broadcast entry alone; tfNetIfClose resets the one of slot 0, which also serves as
// the peer address.
static void tfNetIfClearSlot(NetInterface* ifp, int32_t index) {
  ifp->addressFlags[index] = 0;
  ifp->address[index] = 0;
  ifp->netmask[index] = 0;
  ifp->prefixLength[index] = 0;
}

// Gives one of the four slots an address, opening the interface first if needed. The steps run as
// a chain on code: the first failure skips the rest and the slot is cleared at the end.
// TF_EINPROGRESS is not a failure, since the slot then stays reserved until the configuration is
// finished.
int32_t tfNetIfConfigure(NetInterface* ifp, uint32_t address, uint32_t netmask, uint16_t flags,
                         int32_t buffers, int32_t index) {
  if (index < 0 || index > 3 || tfNetIfIsValid(ifp) != 0) return TF_EINVAL;
  if (address == 0xFFFFFFFFu || (address >> 29) == 7) return TF_EADDRNOTAVAIL;
  // The 16 flag bits are split three ways: these are refused, 0x3F00 goes to the interface flags
  // and 0xE0 to the slot flags.
  if (flags & 0xC01F) return TF_EINVAL;
  // Without TF_IFF_GATHER the count must be exactly 1; with it, 1 or more.
  if (!(flags & TF_IFF_GATHER) ? buffers != 1 : buffers < 1) return TF_EINVAL;
  bool p2p = (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) != 0;
  tfLock(&ifp->interfaceLock);
  int32_t code = 0;
  // A fixed address may not equal the peer's on a point-to-point link, and elsewhere may be 0 only
  // with TF_ADDR_KEEP. A BOOTP or DHCP request must pass address 0, name just one of the two
  // protocols and not be on a point-to-point link.
  if (!(flags & (TF_ADDR_BOOTP | TF_ADDR_DHCP))) {
    if (p2p ? (address == tfNetIfPeerAddress(ifp)) : (address == 0 && !(flags & TF_ADDR_KEEP))) {
      code = TF_EINVAL;
    }
  } else if (address != 0 || p2p || (flags & (TF_ADDR_BOOTP | TF_ADDR_DHCP)) == (TF_ADDR_BOOTP | TF_ADDR_DHCP)) {
    code = TF_EINVAL;
  }
  // A slot that is already configured is left as it is and reported as success, whatever address
  // was passed.
  if (code == 0 && (ifp->addressFlags[index] & TF_ADDR_CONFIGURED)) {
    tfUnlock(&ifp->interfaceLock);
    return 0;
  }
  // An error stored earlier is reported once, by the next attempt, and then forgotten.
  if (code == 0 && ifp->pendingError != 0) {
    code = ifp->pendingError;
    ifp->pendingError = 0;
  }
  if (code == 0) {
    if (!(ifp->flags & TF_IFF_OPENED)) {
      // Slot 0 must come first on a point-to-point link, because the peer address is worked out
      // from it.
      if (p2p && index != 0) code = TF_EINVAL;
      else code = tfNetIfOpen(ifp, buffers);
    } else if (ifp->addressFlags[index] & TF_ADDR_CONFIGURING) {
      code = TF_EINPROGRESS;
    } else if ((ifp->flags & TF_IFF_CONFIGURING) || (ifp->addressFlags[index] & TF_ADDR_CONFIGURED)) {
      code = TF_EALREADY;
    }
  }
  if (code == 0) {
    ifp->address[index] = address;
    ifp->netmask[index] = netmask;
    code = tfNetIfSetMaskBroadcast(ifp, index);
  }
  if (code == 0) {
    ifp->flags |= flags & 0x3F00;
    ifp->addressFlags[index] = static_cast<uint8_t>((flags & 0xE0) | TF_ADDR_CONFIGURING);
    // The link's addressOpen runs only while the interface as a whole is not configured. The
    // default, tfLinkSetConfigured, sets TF_IFF_CONFIGURED at once, so the block below goes on in
    // this same call; a link that answers TF_EINPROGRESS leaves the slot marked as configuring.
    if (!(ifp->flags & TF_IFF_CONFIGURED)) {
      ifp->flags |= TF_IFF_CONFIGURING;
      LinkLayer* link = ifp->linkLayer;
      int32_t r = link->addressOpen ? link->addressOpen(ifp, index, 2) : 0;
      if (r != 0 && r != TF_EINPROGRESS && r != TF_EALREADY) {
        ifp->flags &= static_cast<uint16_t>(~TF_IFF_CONFIGURING);
        code = r;
      } else if (r == TF_EINPROGRESS) {
        code = r;  // the link finishes the configuration later
      }
    }
  }
  if (code == 0 && (ifp->flags & TF_IFF_CONFIGURED)) {
    ifp->configuredTime = tfClock.now / 10;
    // The hook gets command 1 to start and is called with the interface lock held. If no hook is
    // installed the result is TF_EPERM and the slot is cleared below.
    if (flags & (TF_ADDR_BOOTP | TF_ADDR_DHCP)) {
      TfDhcpHooks* hooks = (flags & TF_ADDR_DHCP) ? &ifp->dhcpHooks : &ifp->bootpHooks;
      if (!hooks->operation) {
        code = TF_EPERM;
      } else {
        ifp->flags |= (flags & TF_ADDR_DHCP) ? TF_IFF_DHCP : TF_IFF_BOOTP;
        code = hooks->operation(ifp, 1, index);
      }
    } else if (!(flags & TF_ADDR_KEEP)) {
      // Finishing takes the interface lock itself (the announce releases it around its send).
      tfUnlock(&ifp->interfaceLock);
      // Returns directly, since the lock is already released and must not be unlocked again at the
      // end of this function.
      code = tfNetIfConfigureFinish(ifp, index, 2);
      if (code != 0) tfNetIfClearSlot(ifp, index);
      return code;
    }
  }
  if (code != 0 && code != TF_EINPROGRESS) {
    if (!(ifp->addressFlags[index] & TF_ADDR_CONFIGURED)) tfNetIfClearSlot(ifp, index);
  }
  tfUnlock(&ifp->interfaceLock);
  return code;
}

// Turns a slot that holds an address into a working one: route, multicast membership, then the
// flags. Call it without the interface lock; it takes the lock itself and has released it on every
// return. On failure the address stays in the slot, and tfNetIfConfigure clears it.
int32_t tfNetIfConfigureFinish(NetInterface* ifp, int32_t index, int32_t command) {
  if (command != 2) return TF_EAFNOSUPPORT;
  if (index < 0 || index > 3) return TF_EINVAL;
  tfLock(&ifp->interfaceLock);
  // Cleared before anything can fail, so an error return does not leave the slot looking busy.
  ifp->addressFlags[index] &= static_cast<uint8_t>(~TF_ADDR_CONFIGURING);
  bool p2p = (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) != 0;
  uint32_t address = ifp->address[index];
  uint32_t destination = p2p ? tfNetIfPeerAddress(ifp) : address;
  int32_t code = 0;
  // Mask and broadcast are worked out again from what the slot holds now, and a slot still without
  // an address cannot be finished.
  if (address == 0 || tfNetIfSetMaskBroadcast(ifp, index) != 0) {
    ifp->flags &= static_cast<uint16_t>(~TF_IFF_CONFIGURING);
    tfUnlock(&ifp->interfaceLock);
    return TF_EADDRNOTAVAIL;
  }
  tfRandomSeed(static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address));
  if (!p2p || index == 0) {
    uint32_t mask = ifp->netmask[index];
    code = tfRouteAddInterface(ifp, destination & mask, mask, address, static_cast<uint16_t>(index));
    if (code != 0) {
      ifp->flags &= static_cast<uint16_t>(~TF_IFF_CONFIGURING);
      tfUnlock(&ifp->interfaceLock);
      return code;
    }
  }
  ifp->addressFlags[index] |= TF_ADDR_CONFIGURED;
  // One past the highest configured slot, not a count: configuring slot 2 alone gives 3, so scans
  // up to it must still test each slot's flags.
  if (ifp->slotsInUse < index + 1) ifp->slotsInUse = static_cast<uint16_t>(index + 1);
  // tfLoopbackStart stores the loopback pointer before it configures lo0, so this comparison
  // already holds during that first configuration.
  bool loopback = ifp == tfLoopbackInterface();
  if (!loopback) tfIgmpInterfaceStart(ifp, index);
  if (ifp->flags & TF_IFF_CONFIGURING) {
    ifp->flags = static_cast<uint16_t>((ifp->flags & ~TF_IFF_CONFIGURING) | TF_IFF_CONFIGURED);
  }
  ifp->flags |= TF_IFF_CONFIGURED;
  ifp->configuredTime = tfClock.now / 10;
  // The network route here leads out to the link, so the interface's own address gets a host route
  // through lo0 to bring such packets back in. With a 32-bit mask this step is skipped. The
  // interface lock is released before the route is added.
  if ((p2p || !(ifp->linkFlags & TF_LINKF_BROADCAST)) && !loopback &&
      ifp->netmask[index] != 0xFFFFFFFFu) {
    tfUnlock(&ifp->interfaceLock);
    NetInterface* lo = tfLoopbackInterface();
    if (lo) tfRouteAdd(lo, address, 0xFFFFFFFFu, 0x7F000001, 0, 1, TF_INFINITE,
                       RouteStatic | RouteGateway, 1, TF_RSOURCE_INTERFACE);
    return 0;
  }
  // For Ethernet II this sends an ARP request for the new address. Its result is ignored: the
  // address is configured whether or not the request went out.
  if ((ifp->linkFlags & TF_LINKF_RESOLVES) && ifp->linkLayer->announce) {
    ifp->linkLayer->announce(ifp, index, address, 0);  // leaves the interface lock released
    return 0;
  }
  tfUnlock(&ifp->interfaceLock);
  return code;
}

// The caller holds the interface lock and gets it back held, but it is released for a while around
// the flush, so state read before the call may have changed. An unused slot gives TF_ENOENT.
static int32_t tfNetIfUnconfigureLocked(NetInterface* ifp, int32_t index) {
  uint8_t slot = ifp->addressFlags[index];
  if (slot & TF_ADDR_DHCP && ifp->dhcpHooks.operation) ifp->dhcpHooks.operation(ifp, 8, index);
  if (slot & TF_ADDR_BOOTP && ifp->bootpHooks.operation) ifp->bootpHooks.operation(ifp, 8, index);
  if (!(slot & (TF_ADDR_CONFIGURED | TF_ADDR_CONFIGURING))) return TF_ENOENT;
  // Only a configured slot has routes to take down; one that is still configuring is just cleared.
  if (slot & TF_ADDR_CONFIGURED) {
    uint32_t address = ifp->address[index];
    uint32_t mask = ifp->netmask[index];
    bool p2p = (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) != 0;
    if (p2p) {
      if (index == 0) tfRouteDelete(tfNetIfPeerAddress(ifp), 0xFFFFFFFFu, 0xFFFF);
    } else {
      RouteEntry* net = nullptr;
      tfRouteTreeLock();
      net = tfRouteFindExact(address & mask, mask);
      // The network route may belong to another interface or another slot on the same subnet, and
      // is then left in place.
      if (net && net->interface == ifp && net->multihomeIndex == index) tfRouteRemove(net);
      tfRouteTreeUnlock();
      if ((ifp->linkFlags & TF_LINKF_RESOLVES) && ifp->linkLayer->flush) {
        // The flush takes the interface lock itself.
        tfUnlock(&ifp->interfaceLock);
        ifp->linkLayer->flush(ifp, address, mask);
        tfLock(&ifp->interfaceLock);
      }
      for (int32_t other = 0; other < 4; ++other) {
        if (other == index || !(ifp->addressFlags[other] & TF_ADDR_CONFIGURED)) continue;
        if (ifp->netmask[other] == mask && ((ifp->address[other] ^ address) & mask) == 0) {
          tfRouteAddInterface(ifp, address & mask, mask, ifp->address[other], static_cast<uint16_t>(other));
          break;
        }
      }
    }
    tfRouteTreeLock();
    RouteEntry* host = tfRouteFindExact(address, 0xFFFFFFFFu);
    // Matches a host route on this interface or the one through lo0 that finishing the
    // configuration may have added; a host route through some other interface stays.
    if (host && (host->flags & (RouteInterface | RouteStatic)) &&
        (host->interface == ifp || host->interface == tfLoopbackInterface())) {
      tfRouteRemove(host);
    }
    tfRouteTreeUnlock();
    // Only losing the highest slot changes the bound. With slots 0 and 2 configured it is 3, and
    // dropping slot 2 brings it to 1.
    if (ifp->slotsInUse == index + 1) {
      uint16_t highest = 0;
      for (int32_t i = 0; i < 4; ++i) {
        if (i != index && (ifp->addressFlags[i] & TF_ADDR_CONFIGURED)) highest = static_cast<uint16_t>(i + 1);
      }
      ifp->slotsInUse = highest;
    }
  }
  // Comes last because the route and flush steps above read the address and mask from the slot's
  // values.
  tfNetIfClearSlot(ifp, index);
  return 0;
}

int32_t tfNetIfUnconfigure(NetInterface* ifp, int32_t index) {
  if (tfNetIfIsValid(ifp) != 0 || index < 0 || index > 3) return TF_EINVAL;
  tfLock(&ifp->interfaceLock);
  int32_t code = tfNetIfUnconfigureLocked(ifp, index);
  tfUnlock(&ifp->interfaceLock);
  return code;
}

// Only family 2 (IPv4) is accepted; a negative index is caught by tfNetIfUnconfigure.
int32_t tfNetIfUnconfigureFamily(NetInterface* ifp, int32_t family, int32_t index) {
  if (family != 2) return TF_EAFNOSUPPORT;
  if (index > 3) return TF_EINVAL;
  return tfNetIfUnconfigure(ifp, index);
}

// Takes down the addresses, then the link, then the driver. It carries on after an error and
// returns the first one. The interface stays on the list, so it can be configured again later.
int32_t tfNetIfClose(NetInterface* ifp) {
  if (tfNetIfIsValid(ifp) != 0) return TF_EINVAL;
  if (!(ifp->flags & TF_IFF_OPENED)) return 0;
  int32_t first = 0;
  tfLock(&ifp->interfaceLock);
  for (int32_t i = 3; i >= 0; --i) {
    if (ifp->addressFlags[i] & (TF_ADDR_CONFIGURED | TF_ADDR_CONFIGURING)) {
      int32_t r = tfNetIfUnconfigureLocked(ifp, i);
      if (r != 0 && first == 0) first = r;
    }
  }
  // If the link refuses to close, the driver stays open and the send queue is kept, although the
  // addresses are already gone.
  int32_t r = ifp->linkLayer->close ? ifp->linkLayer->close(ifp) : 0;
  if (r != 0 && first == 0) first = r;
  NetPacket* queue = nullptr;
  if (r == 0) {
    tfLock(&ifp->deviceLock);
    if (ifp->driverClose) {
      int32_t c = ifp->driverClose(ifp);
      if (c != 0 && first == 0) first = c;
    }
    ifp->flags &= 0xC011;
    ifp->configuredTime = tfClock.now / 10;
    // The queue is detached under the device lock and freed after both locks are released.
    // lastToDriver is dropped in the same step, because a loopback send reads the length of the
    // packet it points to.
    queue = ifp->sendQueueHead;
    ifp->sendQueueHead = ifp->sendQueueTail = nullptr;
    ifp->sendQueueLength = 0;
    ifp->lastToDriver = nullptr;
    int32_t deferred = ifp->deferredCompletions;
    ifp->deferredCompletions = 0;
    tfUnlock(&ifp->deviceLock);
    (void)deferred;  // their packets are on the emptied queue, freed below
    ifp->broadcast[0] = 0;
    ifp->pendingError = 0;
  }
  tfUnlock(&ifp->interfaceLock);
  tfPacketFreeQueue(queue);
  return first;
}

// Returns the interface at which the function gave a nonzero result, or null if none did. The
// function runs with the list lock held, so it should not call tfNetIfAdd or tfNetIfFindByName,
// which take the same lock.
NetInterface* tfNetIfForEach(int32_t (*function)(NetInterface*, void*, void*), void* a, void* b) {
  tfLock(&g_ifs.lock);
  NetInterface* found = nullptr;
  for (NetInterface* i = g_ifs.first; i; i = i->next) {
    if (function(i, a, b) != 0) {
      found = i;
      break;
    }
  }
  tfUnlock(&g_ifs.lock);
  return found;
}

// A slot still being configured does not match, and on a miss *index is left untouched.
int32_t tfNetIfFindAddress(NetInterface* ifp, uint32_t address, int32_t* index) {
  for (int32_t i = 0; i < 4; ++i) {
    if ((ifp->addressFlags[i] & TF_ADDR_CONFIGURED) && ifp->address[i] == address) {
      if (index) *index = i;
      return 0;
    }
  }
  return TF_ENOENT;
}

// If two interfaces hold the address, the one with the lower index wins. The list lock is not
// taken.
NetInterface* tfNetIfOwningAddress(uint32_t address, int32_t* index) {
  for (NetInterface* i = g_ifs.first; i; i = i->next) {
    if (tfNetIfFindAddress(i, address, index) == 0) return i;
  }
  return nullptr;
}

// The selector works both ways: its low byte names the slot flags wanted, all of which must be
// set, and on success is replaced by the slot number. A selector of 0xAB80 that matches slot 2
// comes back as 0xAB02.
int32_t tfNetIfFindFlags(NetInterface* ifp, uint16_t* selector) {
  if (ifp == tfLoopbackInterface()) return TF_ENOENT;
  uint8_t wanted = static_cast<uint8_t>(*selector);
  // slotsInUse covers configured slots only, so a search for other flags has to look at all four.
  int32_t slots = wanted == TF_ADDR_CONFIGURED ? ifp->slotsInUse : 4;
  for (int32_t i = 0; i < slots; ++i) {
    if ((ifp->addressFlags[i] & wanted) == wanted) {
      *selector = static_cast<uint16_t>((*selector & 0xFF00) | i);
      return 0;
    }
  }
  return TF_ENOENT;
}

int32_t tfNetIfAddressState(NetInterface* ifp, int32_t index) {
  if (tfNetIfIsValid(ifp) != 0 || index < 0 || index > 3) return TF_EINVAL;
  if (ifp->addressFlags[index] & TF_ADDR_CONFIGURED) return 0;
  if (ifp->addressFlags[index] & TF_ADDR_CONFIGURING) return TF_EINPROGRESS;
  return TF_ENETDOWN;
}

// Runs the reader under the interface lock, and only for a configured slot; otherwise the slot's
// state is returned and *out is not written.
int32_t tfNetIfReadSlot(NetInterface* ifp, int32_t slot,
                        uint32_t (*read)(const NetInterface* interface, int32_t slot),
                        uint32_t* out) {
  if (!ifp || !out) return TF_EINVAL;
  int32_t state = tfNetIfAddressState(ifp, slot);
  if (state != 0) return state;
  tfLock(&ifp->interfaceLock);
  *out = read(ifp, slot);
  tfUnlock(&ifp->interfaceLock);
  return 0;
}

int32_t tfNetIfGetAddress(NetInterface* ifp, uint32_t* address, int32_t slot) {
  return tfNetIfReadSlot(ifp, slot, [](const NetInterface* i, int32_t k) { return i->address[k]; },
                         address);
}

// A slot that is still being configured counts as taken. The result is -1 when all four are
// configured or on their way.
int32_t tfNetIfFreeIndex(NetInterface* ifp, int32_t family) {
  (void)family;
  for (int32_t i = 0; i < 4; ++i) {
    uint32_t a;
    int32_t r = tfNetIfGetAddress(ifp, &a, i);
    if (r != 0 && r != TF_EINPROGRESS) return i;
  }
  return -1;
}

// Counts one for each interface plus one for each configured address: two interfaces with one and
// two addresses give 5.
int32_t tfNetIfCount(void) {
  int32_t n = 0;
  for (NetInterface* i = g_ifs.first; i; i = i->next) {
    ++n;
    for (int32_t s = 0; s < 4; ++s) {
      if (i->addressFlags[s] & TF_ADDR_CONFIGURED) ++n;
    }
  }
  return n;
}

// Returns the full address length even when fewer bytes were copied, so a caller can see the cut:
// a 4-byte buffer for a 6-byte address receives 4 bytes and the result is 6.
int32_t tfNetIfGetPhysical(NetInterface* ifp, uint32_t length, uint8_t* buffer) {
  uint32_t n = length < ifp->physicalLength ? length : ifp->physicalLength;
  memcpy(buffer, ifp->physical, n);
  return ifp->physicalLength;
}

// Adds or removes the network routes of the configured slots while the addresses stay in place. A
// failing slot does not stop the loop, and the first error is returned.
static int32_t tfNetIfRoutes(NetInterface* ifp, bool on) {
  ifp->routesEnabled = on ? 1 : 0;
  bool p2p = (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) != 0;
  int32_t first = 0;
  for (int32_t i = 0; i < 4; ++i) {
    if (!(ifp->addressFlags[i] & TF_ADDR_CONFIGURED)) continue;
    if (p2p && i != 0) continue;
    uint32_t mask = ifp->netmask[i];
    uint32_t destination = p2p ? tfNetIfPeerAddress(ifp) : ifp->address[i];
    int32_t r;
    if (on) {
      r = tfRouteAddInterface(ifp, destination & mask, mask, ifp->address[i], static_cast<uint16_t>(i));
    } else {
      tfRouteTreeLock();
      RouteEntry* e = tfRouteFindExact(destination & mask, mask);
      r = e ? 0 : TF_ENOENT;
      // A matching route that belongs to another interface is left alone and does not count as an
      // error.
      if (e && e->interface == ifp) tfRouteRemove(e);
      tfRouteTreeUnlock();
    }
    if (r != 0 && first == 0) first = r;
  }
  return first;
}

int32_t tfNetIfRoutesOn(NetInterface* ifp) { return tfNetIfRoutes(ifp, true); }
int32_t tfNetIfRoutesOff(NetInterface* ifp) { return tfNetIfRoutes(ifp, false); }

// Forgets the interfaces without freeing their memory and starts indexes again from 1. The list
// lock is zeroed too, so nothing else may be using the list at that moment.
void tfNetIfReset(void) { memset(&g_ifs, 0, sizeof g_ifs); }

// Reads the family from byte 1 of the socket address and the IPv4 address from bytes 4 to 7, then
// passes on the prefix as a mask: 24 becomes 0xFFFFFF00.
int32_t tfNetIfConfigureAddr(NetInterface* ifp, const uint8_t* sockaddr, uint32_t prefix_length,
                             uint16_t flags, int32_t buffers, int32_t index) {
  if (!sockaddr || prefix_length > 32) return TF_EINVAL;
  if (sockaddr[1] != 2) return TF_EAFNOSUPPORT;
  return tfNetIfConfigure(ifp, tfGet32(sockaddr + 4), tfNetmaskOfPrefix(prefix_length), flags,
                          buffers, index);
}

// Unlike tfNetIfFindAddress, this also matches a slot that is still being configured, since any
// slot flag is enough.
int32_t tfNetIfIndexOfSockaddr(NetInterface* ifp, const uint8_t* sockaddr) {
  // Only IPv4 addresses live in the slots; an IPv6 socket address (family 24) matches none.
  if (!ifp || !sockaddr || sockaddr[1] != 2) return -1;
  uint32_t address = tfGet32(sockaddr + 4);
  for (int32_t i = 0; i < 4; ++i) {
    // An empty slot holds no address, not 0.0.0.0.
    if (ifp->addressFlags[i] != 0 && ifp->address[i] == address) return i;
  }
  return -1;
}
