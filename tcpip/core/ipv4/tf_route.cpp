// The routing table: attached networks, gateway and default routes, host routes learned from
// ICMP, and the link-layer (ARP) entries of neighbours, broadcast and multicast destinations.
//
// Entries are kept in one chain ordered by key, then by prefix length (longest first).  That is
// the order of the walk and of entries sharing a key; a lookup takes the longest prefix that
// matches, so host routes beat network routes and the default route is found last.
#include <string.h>

#include "tcpip/core/tf_core.h"

// Holds the chain, its lock, the counts of link and dynamic entries with the aging timers they
// start and stop, and the cache flushes waiting for the unlock.
TfRouteTree tfRouteTree;
// Routes use list 0 for neighbours and list 1 for routes. An entry is on one list at most; its
// tableListIndex says which, with 0xFF for none.
TfTableList tfTableLists[4];
uint32_t tfTableRouteCount;
// Goes up whenever an entry other than a link entry is inserted or removed; a route cache stores
// the value it was filled under.
uint32_t tfRouteGeneration;

// Path MTU steps, which must stay in falling order for the scan in tfRoutePlateau; the closing 0
// means that there is no lower step.
static const uint32_t kPlateaus[11] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1006, 508, 296, 0};

// ---------------------------------------------------------------------------------------------
// Table lists.

void tfTableListInit(void) {
  // This zeroes the list locks too, so it may run only while nobody uses the lists.
  memset(tfTableLists, 0, sizeof tfTableLists);
  tfTableRouteCount = 0;
}

// List 0 sorts by interface index and then key, list 1 by key and then longest prefix. Equal
// entries give false both ways round, which tfTableListAddRoute relies on to place them.
static bool tfTableSortsBefore(const RouteEntry* a, const RouteEntry* b, uint8_t list) {
  if (list == 0) {
    int32_t ia = a->interface ? a->interface->index : 0;
    int32_t ib = b->interface ? b->interface->index : 0;
    if (ia != ib) return ia < ib;
    return a->key < b->key;
  }
  if (a->key != b->key) return a->key < b->key;
  return a->prefixLength > b->prefixLength;
}

void tfTableListAddRoute(RouteEntry* e, uint8_t list) {
  if (e->tableListIndex != 0xFF || list > 1) return;
  TfTableList* t = &tfTableLists[list];
  tfLock(&t->lock);
  RouteEntry* before = static_cast<RouteEntry*>(t->first);
  // A new entry goes before the first entry that does not sort before it; on the route list it
  // goes after the entries with the same key and prefix length.
  while (before) {
    bool place = list == 1 ? tfTableSortsBefore(e, before, list)
                           : !tfTableSortsBefore(before, e, list);
    if (place) break;
    before = before->listNext;
  }
  e->listNext = before;
  // With no successor the entry goes to the end, so its predecessor is the old last entry.
  e->listPrev = before ? before->listPrev : static_cast<RouteEntry*>(t->last);
  if (e->listPrev) e->listPrev->listNext = e; else t->first = e;
  if (before) before->listPrev = e; else t->last = e;
  e->tableListIndex = list;
  t->changes++;
  tfTableRouteCount++;
  tfUnlock(&t->lock);
}

void tfTableListRemoveRoute(RouteEntry* e) {
  if (e->tableListIndex > 1) return;
  TfTableList* t = &tfTableLists[e->tableListIndex];
  tfLock(&t->lock);
  if (e->listPrev) e->listPrev->listNext = e->listNext; else t->first = e->listNext;
  if (e->listNext) e->listNext->listPrev = e->listPrev; else t->last = e->listPrev;
  e->listNext = e->listPrev = nullptr;
  e->tableListIndex = 0xFF;
  t->changes++;
  tfTableRouteCount--;
  tfUnlock(&t->lock);
}

// ---------------------------------------------------------------------------------------------
// Tree state.

static void tfRouteLinkAgingTimer(StackTimer*, uint32_t*, uint32_t*) { tfRouteLinkAgingPass(); }
static void tfRouteAgingTimer(StackTimer*, uint32_t*, uint32_t*) { tfRouteAgingPass(); }

void tfRouteTreeInit(void) {
  memset(&tfRouteTree, 0, sizeof tfRouteTree);
}

void tfRouteTreeLock(void) { tfLock(&tfRouteTree.lock); }

// The pending masks are taken and cleared while the lock is still held, so a request by the next
// holder is not lost. The flush itself runs after the unlock.
void tfRouteTreeUnlock(void) {
  uint16_t route_mask = tfRouteTree.pendingRouteMask;
  uint16_t family_mask = tfRouteTree.pendingFamilyMask;
  tfRouteTree.pendingRouteMask = 0;
  tfRouteTree.pendingFamilyMask = 0;
  tfUnlock(&tfRouteTree.lock);
  if (route_mask) tfRouteCachesFlush(route_mask, family_mask, 1);
}

static void tfRouteFlushAtUnlock(uint16_t route_mask, uint16_t family_mask) {
  tfRouteTree.pendingRouteMask |= route_mask;
  tfRouteTree.pendingFamilyMask |= family_mask;
}

static bool tfRouteIsDynamic(const RouteEntry* e) { return (e->flags & TF_ROUTE_DYNAMIC_MASK) != 0; }
static bool tfRouteMatches(const RouteEntry* e, uint32_t destination) {
  return ((e->key ^ destination) & e->netmask) == 0;
}

// Walks the whole chain, since key order alone does not put the longest match first. The result
// carries no reference of its own: use it under the tree lock, or take one with tfRouteHold before
// unlocking.
RouteEntry* tfRouteLookup(uint32_t destination) {
  RouteEntry* best = nullptr;
  for (RouteEntry* e = tfRouteTree.first; e; e = e->tableNext) {
    if (tfRouteMatches(e, destination) && (!best || e->prefixLength > best->prefixLength)) best = e;
  }
  return best;
}

RouteEntry* tfRouteFindExact(uint32_t key, uint32_t mask) {
  key &= mask;
  for (RouteEntry* e = tfRouteTree.first; e; e = e->tableNext) {
    if (e->key == key && e->netmask == mask) return e;
    // Keys rise along the chain, so nothing further on can match.
    if (e->key > key) break;
  }
  return nullptr;
}

void tfRouteHold(RouteEntry* e) { tfPortAtomicModify(&e->references, 1); }

// The last release also gives back the reference that a gateway route holds on its gateway's
// entry, which may free that entry in turn.
void tfRouteRelease(RouteEntry* e) {
  if (!e) return;
  if (tfPortAtomicModify(&e->references, -1) != 0) return;
  if ((e->flags & RouteGateway) && e->gatewayEntry) tfRouteRelease(e->gatewayEntry);
  tfRecordFree(e, TF_RECORD_ROUTE);
}

// The new entry starts with one reference, owned by the caller. A successful insert hands it to
// the chain, and tfRouteRemove drops it; after a failed insert the caller must release it.
static RouteEntry* tfRouteNew(void) {
  auto* e = static_cast<RouteEntry*>(tfRecordAlloc(TF_RECORD_ROUTE));
  if (!e) return nullptr;
  e->references = 1;
  e->tableListIndex = 0xFF;
  return e;
}

// Expects key and prefixLength to be set already, since they decide the position. For the same key
// the longer prefix comes first.
static void tfRouteChainLink(RouteEntry* e) {
  RouteEntry** link = &tfRouteTree.first;
  RouteEntry* prev = nullptr;
  while (*link && ((*link)->key < e->key ||
                   ((*link)->key == e->key && (*link)->prefixLength > e->prefixLength))) {
    prev = *link;
    link = &(*link)->tableNext;
  }
  e->tableNext = *link;
  e->tablePrev = prev;
  if (*link) (*link)->tablePrev = e;
  *link = e;
}

static void tfRouteChainUnlink(RouteEntry* e) {
  if (e->tablePrev) e->tablePrev->tableNext = e->tableNext; else tfRouteTree.first = e->tableNext;
  if (e->tableNext) e->tableNext->tablePrev = e->tablePrev;
  e->tableNext = e->tablePrev = nullptr;
}

// Takes an entry out of the chain and its table list, then drops the chain's reference. Someone
// else holding a reference can still read the entry and see from the cleared TF_RSTATE_LINKED that
// it was removed; a second call then does nothing.
void tfRouteRemove(RouteEntry* e) {
  if (!(e->entryState & TF_RSTATE_LINKED)) return;
  if (e->flags & RouteLinkEntry) {
    // Counterpart of the count in tfRouteInsert: the aging timer runs only while there are link
    // entries to age.
    if (tfRouteTree.linkCount > 0 && --tfRouteTree.linkCount == 0 && tfRouteTree.linkAgingTimer) {
      tfTimerCancel(tfRouteTree.linkAgingTimer);
      tfRouteTree.linkAgingTimer = nullptr;
    }
  }
  if (tfRouteIsDynamic(e) && (e->flags & RouteGateway)) {
    if (tfRouteTree.dynamicCount > 0 && --tfRouteTree.dynamicCount == 0 && tfRouteTree.routeAgingTimer) {
      tfTimerCancel(tfRouteTree.routeAgingTimer);
      tfRouteTree.routeAgingTimer = nullptr;
    }
  }
  // The entry leaves the chain and loses its linked mark before the cascade below, so the rescans
  // from the head cannot come across it again.
  tfRouteChainUnlink(e);
  e->entryState &= static_cast<uint16_t>(~TF_RSTATE_LINKED);
  e->nodeFlags &= static_cast<uint8_t>(~0x04);
  if (e->flags & RouteInterface) {
    // Entries cloned from or learned through this interface address go with it.
    RouteEntry* x = tfRouteTree.first;
    while (x) {
      RouteEntry* next = x->tableNext;
      if (x->interface == e->interface && x->multihomeIndex == e->multihomeIndex &&
          !(x->flags & (RouteInterface | RouteStatic))) {
        tfRouteRemove(x);
        next = tfRouteTree.first;  // the chain changed: start again
      }
      x = next;
    }
  }
  tfTableListRemoveRoute(e);
  if (!(e->flags & RouteLinkEntry)) tfRouteGeneration++;
  // Requests a flush for any route flag. The family mask 0x1A includes the 0x02 bit that
  // tfRouteCachesFlush tests.
  tfRouteFlushAtUnlock(0xFFFF, 0x1A);
  // This may have been the last reference, so e must not be touched afterwards unless the caller
  // holds its own.
  tfRouteRelease(e);
}

// With fewer than two references only the chain holds the entry, and it is removed. An entry in
// use stays linked; a neighbour with a valid link address loses that validity, so the address has
// to be learned again.
void tfRouteExpire(RouteEntry* e) {
  if (e->references < 2) {
    tfRouteRemove(e);
  } else if ((e->flags & RouteNeighbour) && (e->flags & RouteLinkValid)) {
    e->flags &= static_cast<uint16_t>(~RouteLinkValid);
    e->lifetime = 0;
  } else {
    e->lifetime = 0;
  }
}

// Inserts an entry whose fields other than the tree's are filled; the lock is held.
static int32_t tfRouteInsert(RouteEntry* e, NetInterface* ifp, uint32_t destination, uint32_t mask,
                             uint16_t multihome, uint32_t hops, uint32_t lifetime, uint16_t flags) {
  uint32_t key = destination & mask;
  RouteEntry* existing = tfRouteFindExact(key, mask);
  // An ordinary add never replaces an entry with the same key and mask; a repeat with the same
  // compared flags only renews the lifetime. An interface route does displace an ordinary entry,
  // but not another interface route.
  if (existing) {
    if (!(flags & RouteInterface)) {
      if ((existing->flags & 0x29F1) == flags) existing->lifetime = lifetime;
      return TF_EALREADY;
    }
    if (existing->flags & RouteInterface) return TF_EALREADY;
    tfRouteRemove(existing);
  }
  bool dynamic = (flags & TF_ROUTE_DYNAMIC_MASK) != 0;
  if (dynamic && (flags & RouteGateway) && tfRouteTree.dynamicCount >= tfSettings.dynamicRouteLimit) {
    tfRouteTree.refusedDynamic++;
    return TF_ENOBUFS;
  }
  uint8_t prefix = tfPrefixOfNetmask(mask);
  // Converting the mask to a prefix and back must give the same mask, which refuses masks with
  // holes such as 255.0.255.0.
  if (tfNetmaskOfPrefix(prefix) != mask) return TF_EINVAL;
  e->interface = ifp;
  e->multihomeIndex = multihome;
  e->key = key;
  e->hops = hops;
  e->lifetime = lifetime;
  e->netmask = mask;
  e->prefixLength = prefix;
  // Entries cloned from this one get a full mask, so each covers a single host.
  if (flags & RouteCloning) e->cloneMask = 0xFFFFFFFFu;
  e->flags = flags;
  e->entryState = prefix == 32 ? (TF_RSTATE_LINKED | TF_RSTATE_HOST) : TF_RSTATE_LINKED;
  e->nodeFlags = prefix == 32 ? 0x04 : 0x0C;
  e->stamp = tfClock.now;
  tfRouteChainLink(e);
  if (flags & RouteLinkEntry) {
    if (tfRouteTree.linkCount++ == 0) {
      tfRouteTree.linkAgingTimer = tfTimerStartSimple(tfRouteLinkAgingTimer, nullptr, nullptr,
                                                      tfSettings.linkAgingPeriod, TF_TIMER_PERIODIC);
    }
  }
  if (flags & RouteGateway) {
    // The gateway must be reachable directly. The lookup may clone a neighbour entry for it; no
    // entry, one that itself needs a gateway, or e matching its own gateway address is refused. As
    // e is already linked, it has to be taken out again.
    RouteEntry* g = tfRouteLookupClone(e->gateway);
    if (!g || (g->flags & RouteGateway) || g == e) {
      if (flags & RouteLinkEntry) tfRouteTree.linkCount--;
      tfRouteChainUnlink(e);
      e->entryState = 0;
      return TF_EHOSTUNREACH;
    }
    // The reference keeps the gateway's entry alive as long as this route; tfRouteRelease gives it
    // back while RouteGateway is set.
    tfRouteHold(g);
    e->gatewayEntry = g;
    // The gateway's entry decides interface, address slot and MTU, overriding what the caller
    // passed.
    e->multihomeIndex = g->multihomeIndex;
    e->interface = g->interface;
    e->pathMtu = g->pathMtu;
    if ((g->flags & RouteNeighbour) && !(g->flags & RouteStatic) && g->lifetime == TF_INFINITE) {
      g->lifetime = tfSettings.dynamicLifetime;
    }
    e->stamp = tfClock.now;
    tfRouteFlushAtUnlock(RouteGateway, 0x1A);
    if (dynamic) {
      if (tfRouteTree.dynamicCount++ == 0) {
        tfRouteTree.routeAgingTimer = tfTimerStartSimple(tfRouteAgingTimer, nullptr, nullptr,
                                                         tfSettings.routeAgingPeriod, TF_TIMER_PERIODIC);
      }
    } else if (ifp && (ifp->linkFlags & TF_LINKF_RESOLVES) && g->interface == tfLoopbackInterface() &&
               tfNetIfFindAddress(ifp, e->gateway, nullptr) == 0) {
      // A static route through one of the interface's own addresses reaches its destinations
      // directly on that interface.
      e->flags = static_cast<uint16_t>((e->flags | RouteCloning) & ~RouteGateway);
      e->cloneMask = 0xFFFFFFFFu;
      e->interface = ifp;
      // RouteGateway was just cleared, so tfRouteRelease would no longer give this reference back;
      // it has to be dropped here.
      tfRouteRelease(g);
      e->gatewayEntry = nullptr;
    }
  }
  if (!(flags & RouteLinkEntry)) tfRouteGeneration++;
  return 0;
}

// Builds an entry, inserts it and puts it on the route list; the caller holds the tree lock. The
// entry's own reference passes to the chain on success and is released on failure.
static int32_t tfRouteAddLocked(NetInterface* ifp, uint32_t destination, uint32_t netmask,
                                uint32_t gateway, uint16_t multihome, uint32_t hops, uint32_t lifetime,
                                uint16_t flags, uint8_t source, const uint8_t* hardware, uint8_t hw_length) {
  RouteEntry* e = tfRouteNew();
  if (!e) return TF_ENOBUFS;
  e->linkAddressLength = ifp ? ifp->physicalLength : 0;
  if (hardware) {
    memcpy(e->linkAddress, hardware, hw_length);
    e->linkAddressLength = hw_length;
  } else if ((flags & RouteInterface) && (flags & RouteLinkEntry) && (flags & RouteLinkValid) && ifp) {
    memcpy(e->linkAddress, ifp->physical, 6);
  } else {
    e->gateway = gateway;
  }
  // Starting value from the interface; tfRouteInsert replaces it with the gateway entry's MTU for
  // a gateway route.
  e->pathMtu = ifp ? ifp->mtu : 0;
  e->source = source;
  int32_t code = tfRouteInsert(e, ifp, destination, netmask, multihome, hops, lifetime, flags);
  if (code == 0) {
    tfTableListAddRoute(e, 1);
  } else if (code == TF_EALREADY && (flags & RouteInterface)) {
    // The network is already served: this address is still reachable as a host route.
    NetInterface* lo = tfLoopbackInterface();
    RouteEntry* h = tfRouteNew();
    if (h && lo) {
      h->gateway = gateway;
      h->pathMtu = lo->mtu;
      h->source = source;
      int32_t c2 = tfRouteInsert(h, lo, gateway, 0xFFFFFFFFu, multihome, hops, TF_INFINITE,
                                 RouteStatic | RouteLinkValid);
      if (c2 == 0) tfTableListAddRoute(h, 1); else tfRouteRelease(h);
      code = c2;
    } else if (h) {
      tfRouteRelease(h);
    }
  }
  // After a successful fallback code is 0 although e was never linked; its entryState of 0 shows
  // this, and e is released.
  if (code != 0 || (flags & RouteInterface && e->entryState == 0)) tfRouteRelease(e);
  return code;
}

// Pass take_lock as 0 only when already holding the tree lock. Taking it here also means that the
// unlock carries out any flush the change asked for.
int32_t tfRouteAdd(NetInterface* ifp, uint32_t destination, uint32_t netmask, uint32_t gateway,
                   uint16_t multihome, uint32_t hops, uint32_t lifetime, uint16_t flags,
                   int32_t take_lock, uint8_t source) {
  if (take_lock) tfRouteTreeLock();
  int32_t code = tfRouteAddLocked(ifp, destination, netmask, gateway, multihome, hops, lifetime,
                                  flags, source, nullptr, 0);
  if (take_lock) tfRouteTreeUnlock();
  return code;
}

int32_t tfRouteAddInterface(NetInterface* ifp, uint32_t network, uint32_t netmask,
                            uint32_t own_address, uint16_t multihome) {
  if (!ifp->routesEnabled) return 0;
  if ((own_address >> 24) == 127 && ifp != tfLoopbackInterface()) return TF_EADDRNOTAVAIL;
  uint16_t flags = RouteInterface;
  // On a broadcast link a network route clones an entry per destination. A /32 there has nothing
  // to clone, so on a resolving link it becomes a finished link entry carrying the interface's own
  // hardware address.
  if (ifp->linkFlags & TF_LINKF_BROADCAST) {
    if (netmask != 0xFFFFFFFFu) flags = RouteInterface | RouteCloning;
    else if (ifp->linkFlags & TF_LINKF_RESOLVES) flags = RouteInterface | RouteLinkEntry | RouteLinkValid;
  }
  return tfRouteAdd(ifp, network, netmask, own_address, multihome, 0, TF_INFINITE, flags, 1,
                    TF_RSOURCE_INTERFACE);
}

int32_t tfRouteAddLinkEntry(NetInterface* ifp, uint32_t address, const uint8_t* hardware,
                            uint8_t length, uint16_t multihome, uint32_t lifetime, uint16_t flags) {
  tfRouteTreeLock();
  int32_t code = tfRouteAddLocked(ifp, address, 0xFFFFFFFFu, 0, multihome, 0, lifetime, flags, 0,
                                  hardware, length);
  tfRouteTreeUnlock();
  return code;
}

// A netmask of 0 selects the default route, and a nonzero destination must then equal its gateway.
// The entry goes only if it has at least one flag of flag_mask; neighbour entries are refused with
// TF_EPERM.
int32_t tfRouteDelete(uint32_t destination, uint32_t netmask, uint16_t flag_mask) {
  tfRouteTreeLock();
  RouteEntry* e = tfRouteFindExact(netmask == 0 ? 0 : destination, netmask);
  int32_t code;
  if (!e || (netmask == 0 && destination != 0 && e->gateway != destination)) {
    code = TF_ENOENT;
  } else if (!(e->flags & RouteNeighbour) && (e->flags & flag_mask)) {
    tfRouteRemove(e);
    code = 0;
  } else {
    code = TF_EPERM;
  }
  tfRouteTreeUnlock();
  return code;
}

RouteEntry* tfRouteLookupClone(uint32_t destination) {
  RouteEntry* e = tfRouteLookup(destination);
  if (!e) return nullptr;
  if (e->flags & RouteReject) return nullptr;
  if ((e->flags & RouteCloning) && e->prefixLength != 32) return tfRouteClone(e, destination);
  return e;
}

// Picks the entry to give up when the link entry limit is reached. One reference means that only
// the chain holds it, so neither a cache nor a gateway route depends on it.
static RouteEntry* tfRouteOldestLinkEntry(void) {
  RouteEntry* oldest = nullptr;
  for (RouteEntry* e = tfRouteTree.first; e; e = e->tableNext) {
    if (!(e->flags & RouteLinkEntry) || e->prefixLength != 32 || (e->flags & RouteStatic) ||
        e->references != 1) continue;
    if (!oldest || tfClock.now - e->stamp > tfClock.now - oldest->stamp) oldest = e;
  }
  return oldest;
}

RouteEntry* tfRouteClone(RouteEntry* parent, uint32_t destination) {
  NetInterface* ifp = parent->interface;
  uint32_t lifetime = tfSettings.linkEntryLifetime;
  uint16_t flags;
  uint8_t hardware[6] = {0, 0, 0, 0, 0, 0};
  NetInterface* through = ifp;
  uint16_t multihome = parent->multihomeIndex;
  // An interface route keeps the interface's own address in gateway, so this is traffic to
  // ourselves: it gets a lasting host entry on the loopback interface.
  bool loop_clone = destination == parent->gateway;
  if (loop_clone) {
    through = tfLoopbackInterface();
    if (!through) return nullptr;
    flags = RouteLinkValid;
    lifetime = TF_INFINITE;
    multihome = 0;
  } else {
    int32_t klass = tfIpLinkClass(destination, ifp, parent->multihomeIndex, hardware);
    if (klass == 0) {
      // Without link addresses to resolve there is nothing to keep per host, so the network route
      // itself serves.
      if (!(ifp->linkFlags & TF_LINKF_RESOLVES)) return parent;
      flags = RouteLinkEntry | RouteNeighbour;
    } else if (klass == 1) {
      flags = RouteBroadcast | RouteLinkEntry | RouteLinkValid;
    } else {
      flags = RouteMulticast | RouteLinkEntry | RouteLinkValid;
    }
    if (tfRouteTree.linkCount >= tfSettings.linkEntryLimit) {
      RouteEntry* victim = tfRouteOldestLinkEntry();
      if (!victim) {
        tfRouteFlushAtUnlock(RouteLinkEntry, 0x1A);
        victim = tfRouteOldestLinkEntry();
      }
      if (!victim) return nullptr;
      tfRouteRemove(victim);
    }
  }
  RouteEntry* e = tfRouteNew();
  if (!e) return nullptr;
  e->gateway = parent->gateway;
  e->linkAddressLength = parent->linkAddressLength;
  e->pathMtu = parent->pathMtu;
  e->source = parent->source;
  // Broadcast and multicast clones take the hardware address tfIpLinkClass supplied and are usable
  // at once. A neighbour clone lacks RouteLinkValid until tfRouteSetLinkAddress fills it in.
  if (!loop_clone && (flags & RouteLinkValid) && (ifp->linkFlags & TF_LINKF_RESOLVES)) {
    memcpy(e->linkAddress, hardware, 6);
    e->linkAddressLength = 6;
  }
  int32_t code = tfRouteInsert(e, through, destination, parent->cloneMask ? parent->cloneMask : 0xFFFFFFFFu,
                               multihome, parent->hops, lifetime, flags);
  if (code != 0) {
    tfRouteRelease(e);
    return nullptr;
  }
  // Broadcast and multicast clones go on neither table list.
  if (loop_clone) tfTableListAddRoute(e, 1);
  else if (flags & RouteNeighbour) tfTableListAddRoute(e, 0);
  return e;
}

// Visits entries in chain order until the callback returns 0, which makes the walk return 0; if
// none does, the result is TF_ENOENT.
int32_t tfRouteWalk(int32_t (*callback)(RouteEntry* entry, void* argument), void* argument,
                    int32_t take_lock) {
  if (take_lock) tfRouteTreeLock();
  int32_t code = TF_ENOENT;
  RouteEntry* e = tfRouteTree.first;
  while (e) {
    RouteEntry* next = e->tableNext;
    // The extra reference keeps e readable after the callback, even if the callback removed it.
    tfRouteHold(e);
    int32_t r = callback(e, argument);
    bool gone = !(e->entryState & TF_RSTATE_LINKED);
    tfRouteRelease(e);
    if (r == 0) {
      code = 0;
      break;
    }
    // The callback may have removed entries; a removed successor means starting over is safe
    // only from a linked entry, so continue from the successor when it is still linked.
    if (gone && next && !(next->entryState & TF_RSTATE_LINKED)) next = tfRouteTree.first;
    e = next;
  }
  if (take_lock) tfRouteTreeUnlock();
  return code;
}

// ---------------------------------------------------------------------------------------------
// Caches.

int32_t tfRouteCacheFill(RouteCache* cache) {
  // Without a fixed interface the route comes from the table. The hold is taken and the generation
  // noted under the same lock, so the entry cannot be freed in between.
  if (!cache->interface) {
    tfRouteTreeLock();
    RouteEntry* e = tfRouteLookupClone(cache->destination);
    if (e) tfRouteHold(e);
    cache->route = e;
    cache->generation = tfRouteGeneration;
    tfRouteTreeUnlock();
    return e ? 0 : TF_EHOSTUNREACH;
  }
  NetInterface* ifp = cache->interface;
  RouteEntry* e = tfRouteNew();
  if (!e) return TF_EHOSTUNREACH;
  e->hops = 1;
  e->lifetime = TF_INFINITE;
  e->pathMtu = ifp->mtu;
  e->interface = ifp;
  e->key = cache->destination;
  e->netmask = 0xFFFFFFFFu;
  e->prefixLength = 32;
  e->flags = RouteStatic;
  // This entry belongs to the cache alone and is never in the chain. TF_RSTATE_LINKED is set all
  // the same, so that tfRouteCacheClear does not take it for a removed route; TF_RSTATE_DETACHED
  // makes tfRouteSetLinkAddress refuse it.
  e->entryState = TF_RSTATE_DETACHED | TF_RSTATE_HOST | TF_RSTATE_LINKED;
  e->linkAddressLength = ifp->physicalLength;
  e->stamp = tfClock.now;
  cache->generation = tfRouteGeneration;
  if (ifp->linkFlags & TF_LINKF_RESOLVES) {
    e->flags = 0x0C20;
    int32_t index;
    // Broadcasts need no resolution: the all-ones hardware address is valid from the start.
    if (cache->destination == 0xFFFFFFFFu || tfIpBroadcastIndex(ifp, cache->destination, &index) == 0) {
      e->flags |= RouteBroadcast | RouteLinkValid;
      memset(e->linkAddress, 0xFF, 6);
    }
  }
  cache->route = e;
  return 0;
}

// Gives up the cached route when its flags meet the mask or when it has been removed from the
// table.
void tfRouteCacheClear(RouteCache* cache, uint16_t route_mask) {
  if (cache->route && (cache->route->flags & route_mask)) {
    tfRouteRelease(cache->route);
    cache->route = nullptr;
    cache->interface = nullptr;
  } else if (cache->route && !(cache->route->entryState & TF_RSTATE_LINKED)) {
    tfRouteRelease(cache->route);
    cache->route = nullptr;
    cache->interface = nullptr;
  }
}

void tfRouteCachesFlush(uint16_t route_mask, uint16_t family_mask, int32_t) {
  if (family_mask & 0x02) {
    tfRouteCacheClear(&tfIpSendCache, route_mask);
    tfRouteCacheClear(&tfIpForwardCache, route_mask);
  }
}

NetInterface* tfRouteInterfaceFor(uint32_t destination) {
  tfRouteTreeLock();
  RouteEntry* e = tfRouteLookup(destination);
  NetInterface* ifp = e ? e->interface : nullptr;
  tfRouteTreeUnlock();
  return ifp;
}

int32_t tfRouteDefaultGateway(uint32_t* address) {
  tfRouteTreeLock();
  RouteEntry* e = tfRouteFindExact(0, 0);
  int32_t code = TF_ENOENT;
  if (e && (e->flags & RouteGateway)) {
    *address = e->gateway;
    code = 0;
  }
  tfRouteTreeUnlock();
  return code;
}

void tfRouteRefresh(uint32_t destination) {
  tfRouteTreeLock();
  RouteEntry* e = tfRouteLookup(destination);
  if (e && tfRouteIsDynamic(e)) e->lifetime = tfSettings.dynamicLifetime;
  tfRouteTreeUnlock();
}

// Call with the tree lock held. Only a host neighbour entry in the chain qualifies; the address
// counts as invalid while its bytes change, and the lifetime and refresh state start afresh.
int32_t tfRouteSetLinkAddress(RouteEntry* e, const uint8_t* hardware, uint32_t lifetime, uint8_t length) {
  if (!(e->flags & RouteLinkEntry) || !(e->flags & RouteNeighbour) ||
      (e->entryState & (TF_RSTATE_LINKED | TF_RSTATE_HOST)) != (TF_RSTATE_LINKED | TF_RSTATE_HOST) ||
      (e->entryState & TF_RSTATE_DETACHED)) {
    return TF_EINVAL;
  }
  e->flags &= static_cast<uint16_t>(~RouteLinkValid);
  if (length > 8) length = 8;
  memcpy(e->linkAddress, hardware, length);
  e->linkAddressLength = length;
  e->flags |= RouteLinkValid;
  e->refreshDue = 0;
  e->lifetime = lifetime;
  e->stamp = tfClock.now;
  return 0;
}

int32_t tfRouteLinkUpdate(uint32_t destination, const uint8_t* hardware, uint32_t lifetime, uint8_t length) {
  RouteCache cache = {destination, nullptr, nullptr};
  // The cache is only a local holder: its reference keeps the entry alive between the two locked
  // sections. If the entry is removed in that gap, tfRouteSetLinkAddress finds it unlinked and
  // returns TF_EINVAL.
  if (tfRouteCacheFill(&cache) != 0) return TF_EHOSTUNREACH;
  tfRouteTreeLock();
  int32_t code = tfRouteSetLinkAddress(cache.route, hardware, lifetime, length);
  // An infinite lifetime also makes the entry static, which keeps it from being chosen by
  // tfRouteOldestLinkEntry.
  if (code == 0 && lifetime == TF_INFINITE) cache.route->flags |= RouteStatic;
  tfRouteTreeUnlock();
  tfRouteRelease(cache.route);
  return code;
}

int32_t tfRouteLinkCommand(TfLinkRequest* r) {
  if (r->command >= 65) return TF_EINVAL;
  tfRouteTreeLock();
  int32_t code = TF_ENOENT;
  // Commands 2 and 8 search by hardware address, to expire the first match or to report its IP
  // address. The others start from the IP address and work only on neighbour entries.
  if (r->command & (0x02 | 0x08)) {
    for (RouteEntry* e = tfRouteTree.first; e; e = e->tableNext) {
      if (e->prefixLength != 32 || (e->flags & (RouteNeighbour | RouteLinkValid)) != (RouteNeighbour | RouteLinkValid)) continue;
      // A length of 0 would compare equal with everything, so it matches nothing.
      if (r->length == 0 || memcmp(e->linkAddress, r->hardware, r->length) != 0) continue;
      if (r->command == 2) {
        tfRouteExpire(e);
      } else if (r->command == 8) {
        r->address = e->key;
        r->interfaceIndex = e->interface ? static_cast<uint32_t>(e->interface->index) : 0;
      }
      code = 0;
      break;
    }
  } else {
    RouteEntry* e = tfRouteFindExact(r->address, 0xFFFFFFFFu);
    if (e && (e->flags & RouteNeighbour)) {
      if (r->command & 0x01) {
        tfRouteExpire(e);
        code = 0;
      } else if (r->command & 0x40) {
        code = 0;
      } else if (!(e->flags & RouteLinkValid)) {
        code = TF_ENOENT;
      } else if (r->command == 4) {
        // A buffer that is too short gets the needed length back together with TF_EINVAL.
        if (r->length < e->linkAddressLength) {
          r->length = e->linkAddressLength;
          code = TF_EINVAL;
        } else {
          memcpy(r->hardware, e->linkAddress, e->linkAddressLength);
          r->length = e->linkAddressLength;
          r->interfaceIndex = e->interface ? static_cast<uint32_t>(e->interface->index) : 0;
          r->lifetime = e->lifetime;
          code = 0;
        }
      } else if (r->command == 0x10) {
        // The lifetime changes only if the caller names the hardware address now stored; the
        // answer is 0 either way.
        if (memcmp(r->hardware, e->linkAddress, e->linkAddressLength) == 0) {
          e->lifetime = r->lifetime;
          if (r->lifetime == TF_INFINITE) {
            e->flags |= RouteStatic;
          } else {
            e->flags &= static_cast<uint16_t>(~RouteStatic);
            e->stamp = tfClock.now;
          }
        }
        code = 0;
      } else if (r->command == 0x20) {
        uint8_t n = r->length > 6 ? 6 : r->length;
        memcpy(e->linkAddress, r->hardware, n);
        e->linkAddressLength = n;
        code = 0;
      } else {
        code = TF_EINVAL;
      }
    }
  }
  tfRouteTreeUnlock();
  return code;
}

// ---------------------------------------------------------------------------------------------
// Aging.

// Both passes first lower every lifetime, marking the entries whose time is up with 0, then
// deal with the marked ones; entries made during the second step start afresh.
void tfRouteLinkAgingPass(void) {
  tfRouteTreeLock();
  uint32_t period = tfSettings.linkAgingPeriod;
  for (RouteEntry* e = tfRouteTree.first; e; e = e->tableNext) {
    if (!(e->flags & RouteLinkEntry) || e->prefixLength != 32 || e->lifetime == TF_INFINITE) continue;
    // With a period of 100, a neighbour's lifetime of 250 falls to 150, then to 50 with refreshDue
    // = 1, and the third pass marks it for expiry. The refresh is thus announced one pass ahead.
    if (e->lifetime > period) {
      e->lifetime -= period;
      if ((e->flags & RouteNeighbour) && e->lifetime <= period) e->refreshDue = 1;
    } else {
      e->lifetime = 0;
      e->refreshDue = 2;  // marked for expiry by this pass
    }
  }
  for (RouteEntry* e = tfRouteTree.first; e;) {
    RouteEntry* next = e->tableNext;
    if ((e->flags & RouteLinkEntry) && e->refreshDue == 2) {
      // Clearing the mark first keeps a restart of the scan from expiring an entry that stays
      // linked twice.
      e->refreshDue = 0;
      tfRouteExpire(e);
      if (!(e->entryState & TF_RSTATE_LINKED)) next = tfRouteTree.first;
    }
    e = next;
  }
  tfRouteTreeUnlock();
}

void tfRouteAgingPass(void) {
  tfRouteTreeLock();
  uint32_t period = tfSettings.routeAgingPeriod;
  for (RouteEntry* e = tfRouteTree.first; e; e = e->tableNext) {
    if (!tfRouteIsDynamic(e) || e->lifetime == TF_INFINITE) continue;
    e->lifetime = e->lifetime > period ? e->lifetime - period : 0;
  }
  // Searches from the head each round, since removing or replacing one entry can change the rest
  // of the chain.
  for (;;) {
    RouteEntry* e = tfRouteTree.first;
    while (e && !(tfRouteIsDynamic(e) && e->lifetime == 0)) e = e->tableNext;
    if (!e) break;
    // An expired path MTU is tried one step higher before the route is dropped. On a 1500-byte
    // interface 1006 rises to 1492; from 1492 the next step, 2002, is too large and the route is
    // removed.
    uint32_t higher = tfRoutePlateau(e->pathMtu, 1);
    NetInterface* ifp = e->interface;
    if ((e->flags & RoutePathMtu) && !(e->flags & RouteMtuLocked) && higher != 0 && ifp &&
        higher <= ifp->mtu) {
      if (tfRouteSetHostMtu(e, e->key, tfSettings.pathMtuRaiseLifetime, RoutePathMtu | RouteGateway,
                            higher) != 0 && (e->entryState & TF_RSTATE_LINKED)) {
        tfRouteRemove(e);
      }
    } else {
      tfRouteRemove(e);
    }
  }
  tfRouteTreeUnlock();
}

// ---------------------------------------------------------------------------------------------
// Path MTU, redirects, interface MTU.

uint32_t tfRoutePlateau(uint32_t value, int32_t upward) {
  // Stops at the first step not above value. For 1500 that is 1492: downward gives 1492, upward
  // 2002. A value that is itself a step moves on, so 1492 gives 1006 downward.
  uint32_t i = 0;
  while (i < 10 && kPlateaus[i] > value) ++i;
  if (upward) return i == 0 ? 0 : kPlateaus[i - 1];
  if (kPlateaus[i] == value && i < 10) return kPlateaus[i + 1];
  return kPlateaus[i];
}

int32_t tfRouteSetHostMtu(RouteEntry* entry, uint32_t destination, uint32_t lifetime, uint16_t flags,
                          uint32_t mtu) {
  NetInterface* ifp = entry->interface;
  uint32_t gateway = entry->gateway;
  uint16_t multihome = entry->multihomeIndex;
  uint8_t source = entry->source;
  if (entry->gatewayEntry && (entry->flags & RouteGateway)) gateway = entry->gateway;
  // Keeps the entry alive through its own removal and the insert that follows.
  tfRouteHold(entry);
  // An old host entry has to go first, or tfRouteInsert would answer TF_EALREADY. A network or
  // default route stays and merely lends its gateway to the new host route.
  if (entry->prefixLength == 32 && (entry->entryState & TF_RSTATE_LINKED)) tfRouteRemove(entry);
  int32_t code = tfRouteAddLocked(ifp, destination, 0xFFFFFFFFu, gateway, multihome, 1, lifetime, flags,
                                  source, nullptr, 0);
  tfRouteRelease(entry);
  if (code != 0) return code;
  RouteEntry* host = tfRouteFindExact(destination, 0xFFFFFFFFu);
  if (!host) return TF_EPERM;
  if (mtu != 0) host->pathMtu = static_cast<uint16_t>(mtu);
  return 0;
}

int32_t tfRoutePathMtu(uint32_t destination, uint32_t mtu, const uint8_t* header) {
  tfRouteTreeLock();
  RouteEntry* e = tfRouteLookup(destination);
  int32_t code;
  if (!e) {
    code = TF_EHOSTUNREACH;
  } else if (!(e->flags & RouteGateway)) {
    code = TF_EPERM;
  } else if (!header) {
    // Without a quoted header this is a setting made by hand: the host route is static and locked,
    // so later reports cannot change it.
    code = tfRouteSetHostMtu(e, destination, TF_INFINITE, RouteStatic | RouteMtuLocked | RouteGateway, mtu);
  } else if (e->prefixLength == 32 && (e->flags & RouteMtuLocked)) {
    code = TF_EPERM;
  } else {
    uint16_t flags = RoutePathMtu | RouteGateway;
    uint32_t value = mtu;
    // A report without an MTU leaves a guess from the length of the quoted datagram. With a length
    // and current path MTU of 1500, the next lower step gives 1492.
    if (value == 0) {
      uint32_t total = tfGet16(header + 2);
      uint32_t ihl16 = 16u * (header[0] & 0x0F);
      if (total <= e->pathMtu) value = total;
      else if (total > ihl16) value = total - ihl16;
      else value = e->pathMtu;
      value = tfRoutePlateau(value, 0);
    }
    bool raised = false;
    // Values below 296 are lifted to 296 and the route is locked, so the aging pass will not try a
    // larger MTU. A report of 100 therefore yields a locked 296.
    if (value < 296) {
      value = 296;
      flags = RoutePathMtu | RouteGateway | RouteMtuLocked;
      raised = true;
    }
    // A report may only lower the path MTU. One that would not is refused, except after the lift
    // to 296, where the current MTU is kept and the locked route is still made.
    if (value >= e->pathMtu) {
      value = e->pathMtu;
      if (!raised) {
        tfRouteTreeUnlock();
        return TF_EPERM;
      }
    }
    code = tfRouteSetHostMtu(e, destination, tfSettings.pathMtuLifetime, flags, value);
  }
  tfRouteTreeUnlock();
  return code;
}

int32_t tfRouteRedirect(NetInterface* ifp, uint16_t multihome, uint32_t destination,
                        uint32_t new_gateway, uint32_t old_gateway) {
  if (multihome > 3) return TF_EINVAL;
  uint32_t mask = ifp->netmask[multihome];
  // The new gateway must lie in the subnet of this address slot and must not be our own address
  // there.
  if (((new_gateway ^ ifp->address[multihome]) & mask) != 0 || new_gateway == ifp->address[multihome]) {
    return TF_EINVAL;
  }
  tfRouteTreeLock();
  int32_t code = TF_EINVAL;
  RouteEntry* e = tfRouteLookup(destination);
  // A redirect counts only if it comes from the gateway now used for this destination, over the
  // same interface and address slot, and does not point at one of our own addresses.
  if (e && (e->flags & RouteGateway) && e->gateway == old_gateway && e->interface == ifp &&
      e->multihomeIndex == multihome && !tfNetIfOwningAddress(new_gateway, nullptr)) {
    RouteEntry* host = tfRouteFindExact(destination, 0xFFFFFFFFu);
    if (host) tfRouteRemove(host);
    code = tfRouteAddLocked(ifp, destination, 0xFFFFFFFFu, new_gateway, multihome, 1,
                            tfSettings.dynamicLifetime, RouteRedirect | RouteGateway, TF_RSOURCE_ICMP,
                            nullptr, 0);
  }
  tfRouteTreeUnlock();
  return code;
}

void tfRouteSetInterfaceMtu(NetInterface* ifp, uint16_t mtu, uint16_t family_mask) {
  tfRouteTreeLock();
  for (RouteEntry* e = tfRouteTree.first; e; e = e->tableNext) {
    if (e->interface != ifp || (e->flags & RouteMtuLocked)) continue;
    // A smaller MTU learned for the path stays, since the limit lies beyond this interface.
    if ((e->flags & RoutePathMtu) && e->pathMtu < mtu) continue;
    e->pathMtu = mtu;
  }
  tfRouteTreeUnlock();
  tfRouteCachesFlush(RouteLinkEntry | RouteGateway, family_mask, 1);
}

int32_t tfRouteAddStatic(NetInterface* ifp, uint32_t destination, uint32_t netmask, uint32_t gateway,
                         uint32_t hops, uint8_t source, uint16_t extra_flags) {
  if (tfNetIfAddressState(ifp, 0) != 0) return TF_EINVAL;
  // A default route or a destination that masks to 0 cannot be added through here.
  if (destination == 0 || netmask == 0 || (destination & netmask) == 0 || gateway == 0) return TF_EINVAL;
  if (!(ifp->linkFlags & TF_LINKF_POINT_TO_POINT)) {
    for (int32_t i = 0; i < 4; ++i) {
      if (!(ifp->addressFlags[i] & TF_ADDR_CONFIGURED)) continue;
      if (gateway != 0x7F000001 && gateway == (ifp->address[i] & ifp->netmask[i]) &&
          ifp->netmask[i] != 0xFFFFFFFFu) return TF_EINVAL;
    }
    int32_t index;
    if (tfIpBroadcastIndex(ifp, gateway, &index) == 0) return TF_EINVAL;
  }
  if (hops == 0 || static_cast<int32_t>(hops) < 0) return TF_EINVAL;
  uint16_t flags = static_cast<uint16_t>(extra_flags | RouteStatic | RouteGateway);
  // Destinations in 127/8 are marked so that tfRouteLookupClone finds no usable route for them.
  if ((destination >> 24) == 127) flags |= RouteReject;
  return tfRouteAdd(ifp, destination, netmask, gateway, 0, hops, TF_INFINITE, flags, 1, source);
}
