// IGMP (version 2, version 1 while a version-1 router is heard) and multicast membership: the
// group records of each interface, the memberships of sockets, and the Ethernet mapping of
// groups to link addresses.
#include <string.h>

#include "tcpip/core/socket/tf_socket.h"

// Keeps one record per joined group on an interface's membership list, beside an array in the
// socket of the groups it joined. tfIgmpJoin and tfIgmpLeave tie the two together: the record
// counts its users, and the link's multicast table is updated when a record comes or goes. Queries
// reach tfIgmpInput, which sets a random report timer per group; tfReportExpired sends the report
// unless another member's report cancelled it first. The interface lock guards list, timers and
// version, and tfIgmpSend opens it while sending.
struct MulticastGroup {
  // Must stay the first member, because list nodes are cast straight to MulticastGroup.
  TfListNode links;
  NetInterface* interface;
  uint32_t group;
  StackTimer* reportTimer;
  int32_t references;
  uint16_t addressIndex;
  // 0: the group is not reported, as with all-hosts; 1: no report pending; 2: reportTimer is
  // running.
  uint8_t reportState;
};

TfIgmpStats tfIgmpStats;

namespace {
constexpr uint32_t kAllHosts = 0xE0000001u, kAllRouters = 0xE0000002u;

bool tfIsGroup(uint32_t a) { return (a >> 28) == 0xE; }

MulticastGroup* tfGroupFind(NetInterface* ifp, uint32_t group) {
  TfList* list = &ifp->memberships;
  for (TfListNode* n = list->first; n && n != reinterpret_cast<TfListNode*>(list); n = n->next) {
    auto* g = reinterpret_cast<MulticastGroup*>(n);
    if (g->group == group) return g;
  }
  return nullptr;
}

// Sends one IGMP message for `group` on ifp; the interface lock, when held, is released
// around the send.
int32_t tfIgmpSend(NetInterface* ifp, uint16_t index, uint8_t type, uint32_t group,
                   uint32_t destination, bool lock_held) {
  NetPacket* p = tfPacketAlloc(ifp->linkHeaderLength + 40u, 32, 0);
  if (!p) return TF_ENOBUFS;
  uint8_t* h = p->data;
  memset(h, 0, 32);
  // Version 4 with a 24-byte header: the usual 20 bytes plus the 4-byte router-alert option. The
  // TTL of 1 set below keeps the message on the link.
  h[0] = 0x46;
  h[1] = 0xC0;
  h[8] = 1;
  h[9] = 2;
  tfPut32(h + 12, index < 4 ? ifp->address[index] : 0);
  tfPut32(h + 16, destination);
  h[20] = 0x94;  // router alert: routers look at the message even when not members
  h[21] = 0x04;
  uint8_t* m = h + 24;
  m[0] = type;
  tfPut32(m + 4, group);
  p->data = m;
  p->segmentLength = p->totalLength = 8;
  tfPut16(m + 2, tfPacketChecksum(p, 8, nullptr, 0));
  p->data = h;
  p->segmentLength = p->totalLength = 32;
  p->ipHeaderLength = 24;
  p->interface = ifp;
  p->addressIndex = index;
  p->destFlags = TF_DEST_ROUTED | TF_DEST_INTERFACE_CHOSEN;
  p->linkProtocol = TF_LINK_IPV4;
  tfIgmpStats.sent++;
  // The list may change while the lock is open, so callers finish their updates of a record before
  // sending and do not use it afterwards.
  if (lock_held) tfUnlock(&ifp->interfaceLock);
  int32_t r = tfIpSend(p, nullptr);
  if (lock_held) tfLock(&ifp->interfaceLock);
  return r;
}

// A version-1 router does not understand the version-2 report, so the type follows the version
// last heard. The report goes to the group itself, where other members hear it and hold theirs
// back.
int32_t tfReport(MulticastGroup* g, bool lock_held) {
  uint8_t type = g->interface->igmpVersion == 1 ? 0x12 : 0x16;
  return tfIgmpSend(g->interface, g->addressIndex, type, g->group, g->group, lock_held);
}

void tfReportExpired(StackTimer* timer, uint32_t* first, uint32_t*) {
  auto* g = reinterpret_cast<MulticastGroup*>(static_cast<uintptr_t>(*first));
  NetInterface* ifp = g->interface;
  tfLock(&ifp->interfaceLock);
  // A timer that was cancelled or replaced may still reach this handler; it then no longer matches
  // and does nothing. The fields are settled first because tfReport opens the lock.
  if (g->reportTimer == timer) {
    g->reportTimer = nullptr;
    g->reportState = 1;
    tfReport(g, true);
  }
  tfUnlock(&ifp->interfaceLock);
}

void tfReportLater(MulticastGroup* g, uint32_t delay) {
  uint32_t record = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g));
  g->reportState = 2;
  g->reportTimer = tfTimerStartSimple(tfReportExpired, &record, nullptr, delay, 0);
}

void tfCancelReport(MulticastGroup* g) {
  if (g->reportTimer) {
    tfTimerCancel(g->reportTimer);
    g->reportTimer = nullptr;
  }
  g->reportState = 1;
}

// No version-1 query has come for the whole timeout, so the interface returns to version 2. Each
// such query restarts the timer in tfIgmpInput.
void tfRouterTimerExpired(StackTimer* timer, uint32_t* first, uint32_t*) {
  auto* ifp = reinterpret_cast<NetInterface*>(static_cast<uintptr_t>(*first));
  tfLock(&ifp->interfaceLock);
  if (ifp->igmpRouterTimer == timer) {
    ifp->igmpRouterTimer = nullptr;
    ifp->igmpVersion = 2;
  }
  tfUnlock(&ifp->interfaceLock);
}

// Operation 0 adds and 1 removes. A link without a multicast table answers success, so joins work
// there as well.
int32_t tfLinkMap(NetInterface* ifp, uint32_t group, int32_t operation) {
  // Only a link that maps groups to link addresses (Ethernet) keeps a multicast table.
  LinkLayer* l = ifp->linkLayer;
  if (!l || !l->multicastMap || !(ifp->flags & TF_IFF_MULTICAST)) return 0;
  return tfLinkEthDixMulticast(ifp, group, operation, nullptr);
}

// Holds one entry per interface and group. The array grows by four: when 4 of 4 are used, a block
// of 8 is filled before the old one is freed, so a failed allocation leaves the memberships as
// they were.
int32_t tfMembershipAdd(StackSocket* s, NetInterface* ifp, uint32_t group) {
  for (uint16_t i = 0; i < s->membershipCount; ++i) {
    if (s->memberships[i].interface == ifp && s->memberships[i].group == group) return TF_EADDRINUSE;
  }
  if (s->membershipCount == s->membershipCapacity) {
    uint16_t capacity = static_cast<uint16_t>(s->membershipCapacity + 4);
    auto* grown = static_cast<SocketMembership*>(tfOsHeapAlloc(capacity * sizeof(SocketMembership)));
    if (!grown) return TF_ENOMEM_TEMP;
    if (s->memberships) {
      memcpy(grown, s->memberships, s->membershipCount * sizeof(SocketMembership));
      tfOsHeapFree(s->memberships);
    }
    s->memberships = grown;
    s->membershipCapacity = capacity;
  }
  s->memberships[s->membershipCount++] = {ifp, group};
  return 0;
}
}  // namespace

// Group 0 stands for all multicasts and is passed on without a link address. For the rest, class 2
// is the answer of tfIpLinkClass that means a mapped group address.
int32_t tfLinkEthDixMulticast(NetInterface* ifp, uint32_t group, int32_t operation, void*) {
  if (group == 0) return tfLinkMulticastUpdate(ifp, nullptr, operation);
  uint8_t link[8];
  if (tfIpLinkClass(group, ifp, 0, link) != 2) return TF_EADDRNOTAVAIL;
  return tfLinkMulticastUpdate(ifp, link, operation);
}

void tfIgmpInit(void) {
  // Both settings are in seconds and are multiplied by 1000 where a timer is set.
  tfSettings.igmpUnsolicitedInterval = 10;
  tfSettings.igmpV1RouterTimeout = 400;
}

// The interface lock must be held, since reporting opens and retakes it. A null s is a join by the
// interface itself, which records no socket membership.
int32_t tfIgmpJoin(StackSocket* s, uint32_t group, NetInterface* ifp, uint16_t index) {
  if (!tfIsGroup(group)) return TF_EINVAL;
  MulticastGroup* g = tfGroupFind(ifp, group);
  if (g) {
    if (!s) return TF_EADDRINUSE;
    int32_t e = tfMembershipAdd(s, ifp, group);
    if (e == 0) g->references++;
    return e;
  }
  // The first report is sent from a record on the stack, before anything is allocated or listed,
  // so a failed send leaves nothing to undo. A join without a socket carries on after such a
  // failure.
  if (group != kAllHosts) {
    MulticastGroup probe = {};
    probe.interface = ifp;
    probe.group = group;
    probe.addressIndex = index;
    int32_t e = tfReport(&probe, true);
    if (s && e) return e;
  }
  g = static_cast<MulticastGroup*>(tfOsHeapAlloc(sizeof(MulticastGroup)));
  if (!g) return TF_ENOBUFS;
  memset(g, 0, sizeof *g);
  g->interface = ifp;
  g->group = group;
  g->addressIndex = index;
  g->references = 1;
  if (tfLinkMap(ifp, group, 0) != 0) {
    tfOsHeapFree(g);
    return TF_ENOBUFS;
  }
  tfListAppend(&ifp->memberships, &g->links);
  if (s) {
    int32_t e = tfMembershipAdd(s, ifp, group);
    if (e) {
      tfLinkMap(ifp, group, 1);
      tfListRemove(&g->links, &ifp->memberships);
      tfOsHeapFree(g);
      return e;
    }
  }
  // A second report covers the loss of the first; with an interval of 10 it follows within 10,000
  // ms. This call also moves reportState off 0, without which queries would pass the group over.
  if (group != kAllHosts) tfReportLater(g, tfRandom() % (tfSettings.igmpUnsolicitedInterval * 1000u));
  return 0;
}

// With a socket, its membership goes and the record lives until the last reference is dropped.
// Without one the record is removed whatever its count. The interface lock must be held.
int32_t tfIgmpLeave(StackSocket* s, uint32_t group, NetInterface* ifp) {
  if (!tfIsGroup(group)) return TF_EINVAL;
  MulticastGroup* g = tfGroupFind(ifp, group);
  if (!g) return TF_ENOENT;
  if (s) {
    int32_t found = -1;
    for (int32_t i = s->membershipCount - 1; i >= 0; --i) {
      if (s->memberships[i].interface == ifp && s->memberships[i].group == group) {
        found = i;
        break;
      }
    }
    if (found < 0) return TF_ENOENT;
    for (int32_t i = found; i + 1 < s->membershipCount; ++i) s->memberships[i] = s->memberships[i + 1];
    s->membershipCount--;
    if (--g->references != 0) return 0;
  }
  if (g->reportTimer) tfTimerCancel(g->reportTimer);
  tfListRemove(&g->links, &ifp->memberships);
  tfLinkMap(ifp, group, 1);
  // Saved because the leave message goes out after the record is freed.
  uint8_t state = g->reportState;
  uint16_t index = g->addressIndex;
  tfOsHeapFree(g);
  // Version 1 has no leave message, and a group in state 0 was not reported, so there is nothing
  // to take back.
  if (state != 0 && ifp->igmpVersion != 1) tfIgmpSend(ifp, index, 0x17, group, kAllRouters, true);
  return 0;
}

int32_t tfIgmpIsMember(StackSocket* s, uint32_t group) { return tfSocketIsMember(s, group) ? 0 : TF_ENOENT; }

// Takes the lock itself, so callers must not hold it. index stays unwritten when the group is
// unknown.
int32_t tfIgmpGroupIndex(NetInterface* ifp, uint32_t group, int32_t* index) {
  tfLock(&ifp->interfaceLock);
  MulticastGroup* g = tfGroupFind(ifp, group);
  if (g) *index = g->addressIndex;
  tfUnlock(&ifp->interfaceLock);
  return g ? 0 : TF_ENOENT;
}

// The reference this join starts with belongs to no socket, so sockets joining and leaving
// all-hosts cannot bring the count to zero.
void tfIgmpInterfaceStart(NetInterface* ifp, int32_t index) {
  ifp->allMulticastCount = 0;
  ifp->igmpVersion = 2;
  tfIgmpJoin(nullptr, kAllHosts, ifp, static_cast<uint16_t>(index));
}

// Consumes packet. The duplicate for raw input is made first, while the data still begins with the
// IP header.
void tfIgmpInput(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  NetPacket* raw = tfPacketDuplicateChain(packet);
  uint32_t hlen = packet->ipHeaderLength ? packet->ipHeaderLength : 20;
  uint32_t destination = tfGet32(packet->data + 16);
  tfIgmpStats.received++;
  bool usable = packet->totalLength >= hlen + 8 && packet->segmentLength >= hlen + 8 &&
                ifp && ifp != tfLoopbackInterface();
  if (usable) {
    packet->data += hlen;
    packet->segmentLength -= hlen;
    packet->totalLength -= hlen;
    usable = tfPacketChecksum(packet, packet->totalLength, nullptr, 0) == 0;
  }
  if (!usable) {
    tfIgmpStats.dropped++;
  } else {
    const uint8_t* m = packet->data;
    uint32_t group = tfGet32(m + 4);
    tfLock(&ifp->interfaceLock);
    if (m[0] == 0x11) {
      uint32_t max_delay = 0;
      // A zero response time marks a version-1 query. It switches the interface to version 1,
      // starts or extends the timeout, and allows 10 seconds for the reports.
      if (m[1] == 0) {
        if (group == 0 && destination == kAllHosts) {
          uint32_t timeout = tfSettings.igmpV1RouterTimeout * 1000u;
          if (ifp->igmpRouterTimer) {
            tfTimerRestart(ifp->igmpRouterTimer, timeout);
          } else {
            uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ifp));
            ifp->igmpRouterTimer = tfTimerStartSimple(tfRouterTimerExpired, &word, nullptr, timeout, 0);
          }
          ifp->igmpVersion = 1;
          max_delay = 10000;
        }
      } else if (group == 0 || tfIsGroup(group)) {
        // The byte counts tenths of a second: 100 gives 10,000 ms. A query that sets no max_delay
        // is ignored.
        max_delay = m[1] * 100u;
      }
      if (max_delay) {
        TfList* list = &ifp->memberships;
        for (TfListNode* n = list->first; n && n != reinterpret_cast<TfListNode*>(list); n = n->next) {
          auto* g = reinterpret_cast<MulticastGroup*>(n);
          if (g->reportState == 0 || (group != 0 && g->group != group)) continue;
          uint32_t delay = tfRandom() % max_delay;
          // A report already due in time is left alone: with a limit of 1000 ms, 500 remaining
          // stays, while 8000 is drawn anew below 1000.
          if (!g->reportTimer) tfReportLater(g, delay);
          else if (tfTimerRemaining(g->reportTimer) > max_delay) tfTimerRestart(g->reportTimer, delay);
        }
      }
    } else if (m[0] == 0x12 || m[0] == 0x16) {
      if (MulticastGroup* g = tfGroupFind(ifp, group)) {
        if (g->reportState != 0) tfCancelReport(g);
      }
    }
    tfUnlock(&ifp->interfaceLock);
  }
  tfPacketFree(packet);
  if (raw) tfRawInput(raw);
}

int32_t tfIgmpSetOption(StackSocket* s, int32_t option, const void* value, int32_t length) {
  const uint8_t* v = static_cast<const uint8_t*>(value);
  if (option == 9) {
    if (length < 4) return TF_EINVAL;
    uint32_t address = tfGet32(v);
    // A cached route may lead out of the former interface, so it is dropped even if the new
    // address is then refused.
    tfRouteCacheClear(&s->routeCache, 0xFFFF);
    if (address == 0) {
      s->multicastInterface = nullptr;
      s->multicastIndex = 0;
      return 0;
    }
    int32_t index = 0;
    NetInterface* ifp = tfNetIfOwningAddress(address, &index);
    if (!ifp) return TF_EINVAL;
    s->multicastInterface = ifp;
    s->multicastIndex = static_cast<uint16_t>(index);
    return 0;
  }
  if (option == 10) {
    if (length < 1) return TF_EINVAL;
    s->multicastTtl = v[0];
    return 0;
  }
  if (option != 12 && option != 13) return TF_ENOPROTOOPT;
  if (length < 8) return TF_EINVAL;
  uint32_t group = tfGet32(v);
  uint32_t local = tfGet32(v + 4);
  NetInterface* ifp = nullptr;
  int32_t index = 0;
  // The interface is the owner of the address given, else the socket's chosen multicast interface,
  // else the one the route to the group uses.
  if (local) {
    ifp = tfNetIfOwningAddress(local, &index);
  } else if (s->multicastInterface) {
    ifp = s->multicastInterface;
    index = s->multicastIndex;
  } else if (RouteEntry* route = tfRouteLookup(group)) {
    ifp = route->interface;
    index = route->multihomeIndex;
    tfRouteRelease(route);
  }
  if (!ifp) return TF_ENETDOWN;
  if (!(ifp->flags & TF_IFF_MULTICAST)) return TF_EPERM;
  tfLock(&ifp->interfaceLock);
  int32_t r = option == 12 ? tfIgmpJoin(s, group, ifp, static_cast<uint16_t>(index)) : tfIgmpLeave(s, group, ifp);
  tfUnlock(&ifp->interfaceLock);
  return r;
}

int32_t tfIgmpGetOption(StackSocket* s, int32_t option, void* value, int32_t* length) {
  uint8_t* v = static_cast<uint8_t*>(value);
  if (option == 9) {
    if (*length < 4) return TF_EINVAL;
    uint32_t address = s->multicastInterface && s->multicastIndex < 4
                           ? s->multicastInterface->address[s->multicastIndex] : 0;
    tfPut32(v, address);
    *length = 4;
    return 0;
  }
  if (option == 10) {
    v[0] = s->multicastTtl;
    *length = 1;
    return 0;
  }
  return TF_ENOPROTOOPT;
}

void tfIgmpDropMemberships(StackSocket* s) {
  while (s->membershipCount) {
    SocketMembership m = s->memberships[s->membershipCount - 1];
    tfLock(&m.interface->interfaceLock);
    // A failed leave has not removed the entry, so the count is lowered here; otherwise the loop
    // would not end. On success tfIgmpLeave has already lowered it.
    if (tfIgmpLeave(s, m.group, m.interface) != 0) s->membershipCount--;
    tfUnlock(&m.interface->interfaceLock);
  }
  if (s->memberships) tfOsHeapFree(s->memberships);
  s->memberships = nullptr;
  s->membershipCapacity = 0;
}
