// The table walk over the four table lists (link-layer entries, routes, TCP sockets, UDP
// sockets) and the interface list, one fixed row per entry; and the socket lists.
//
// The callback runs with no list lock held, so an entry may leave its list meanwhile: the walk
// then goes on from the entry that followed it, and ends when neither is listed any more.
#include <string.h>

#include "tcpip/core/socket/tf_route_messages.h"
#include "tcpip/core/transport/tf_tcp.h"

namespace {
void tfRowSockaddr(uint8_t* out, uint16_t port, uint32_t address) { tfSocketAddressPut(out, port, address); }

// A null interface leaves the name as the zeros that tfTableWalk put in the row before it was
// built.
void tfRowName(char* out, const NetInterface* ifp) {
  if (ifp) memcpy(out, ifp->name, 16);
}

// Translates the entry's own flag bits into the row's. Two row bits have another source: LINKED
// comes from entryState and HOST from a prefix length of 32.
uint16_t tfRouteRowFlags(const RouteEntry* e) {
  uint16_t f = e->flags, r = 0;
  if (e->entryState & TF_RSTATE_LINKED) r |= TF_ROW_LINKED;
  if (e->prefixLength == 32) r |= TF_ROW_HOST;
  if (f & RouteGateway) r |= TF_ROW_GATEWAY;
  // Several origins fold into one bit, so a redirected route carries both DYNAMIC and REDIRECT.
  if (f & (RouteRedirect | RouteRouterAdvert | 0x0040 | 0x2000)) r |= TF_ROW_DYNAMIC;
  if (f & RouteReject) r |= TF_ROW_REJECT;
  if (f & RouteRedirect) r |= TF_ROW_REDIRECT;
  if (f & RouteCloning) r |= TF_ROW_CLONING;
  if (f & RouteLinkEntry) r |= TF_ROW_LINK_ENTRY;
  if (f & RouteStatic) r |= TF_ROW_STATIC;
  if (f & RouteLinkValid) r |= TF_ROW_LINK_VALID;
  if (f & RouteMulticast) r |= TF_ROW_MULTICAST;
  if (f & RouteBroadcast) r |= TF_ROW_BROADCAST;
  if (f & RouteInterface) r |= TF_ROW_INTERFACE;
  return r;
}

// Runs under the list lock and expects a zeroed buffer, since fields that do not apply are simply
// not written.
void tfBuildRouteRow(const RouteEntry* e, void* buffer) {
  auto* row = static_cast<TfRouteRow*>(buffer);
  tfRowSockaddr(row->destination, 0, e->key);
  row->references = e->references;
  row->multihome = e->multihomeIndex;
  tfRowName(row->interfaceName, e->interface);
  row->interface = e->interface;
  // The gateway field shares its room with the link-layer address of neighbour entries.
  tfRowSockaddr(row->gateway, 0, (e->flags & RouteLinkEntry) ? 0 : e->gateway);
  // Must come after the gateway write: the two share room, so in the other order the socket
  // address could overwrite these six bytes.
  if (e->flags & RouteLinkEntry) memcpy(row->linkAddress, e->linkAddress, 6);
  row->rowFlags = tfRouteRowFlags(e);
  row->mtu = e->pathMtu;
  row->hops = e->hops;
  row->lifetime = e->lifetime;
  row->prefixLength = tfPrefixOfNetmask(e->netmask);
  row->clonePrefixLength = tfPrefixOfNetmask(e->cloneMask);
  row->source = e->source;
  row->sourceDetail = e->sourceDetail;
}

// Fills the row of a neighbour entry under the list lock. The length is 6 even when no valid
// hardware address is known; the address bytes are then zeros.
void tfBuildLinkRow(const RouteEntry* e, void* buffer) {
  auto* row = static_cast<TfLinkRow*>(buffer);
  tfRowSockaddr(row->address, 0, e->key);
  if (e->flags & RouteLinkValid) memcpy(row->hardware, e->linkAddress, 6);
  row->hardwareLength = 6;
  // An entry without an interface gets the same type, 3, as one whose interface lacks the RESOLVES
  // flag.
  row->hardwareType = (e->interface && (e->interface->linkFlags & TF_LINKF_RESOLVES)) ? 0 : 3;
  row->interface = e->interface;
  row->references = e->references;
  tfRowName(row->interfaceName, e->interface);
  row->lifetime = e->lifetime;
}

// The shared fields are written through the UDP row type even for TCP, so both row types must keep
// them at the same offsets.
void tfBuildSocketRow(const StackSocket* s, void* buffer) {
  // Both socket rows begin with the same counters and the local address.
  auto* row = static_cast<TfUdpRow*>(buffer);
  row->receiveQueueBytes = s->receiveQueueBytes;
  row->sendQueueBytes = s->sendQueueBytes;
  row->receiveBufferSize = s->receiveBufferSize;
  row->sendBufferSize = s->sendBufferSize;
  tfRowSockaddr(row->local, s->localPort, s->localAddress);
  // Everything but TCP ends here. The TCP row stores its references and descriptor at its own
  // offsets further down.
  if (s->protocol != 6) {
    row->references = static_cast<uint16_t>(s->references);
    row->descriptor = s->descriptor;
    return;
  }
  auto* t = static_cast<TfTcpRow*>(buffer);
  // The cast relies on the socket being the first part of the control block, which the protocol
  // check above has to establish before any of these fields is read.
  const auto* tcb = reinterpret_cast<const TcpControlBlock*>(s);
  tfRowSockaddr(t->remote, s->remotePort, s->remoteAddress);
  t->rto = tcb->rto;
  t->backoff = static_cast<uint32_t>(tcb->backoff);
  t->sndUna = tcb->sndUna;
  t->iss = tcb->iss;
  t->sndNxt = tcb->sndNxt;
  t->sndMax = tcb->sndMax;
  t->irs = tcb->irs;
  t->sndWl1 = tcb->sndWl1;
  t->sndWl2 = tcb->sndWl2;
  t->maxSndWnd = tcb->maxSndWnd;
  t->rcvNxt = tcb->rcvNxt;
  t->rcvWnd = tcb->rcvWnd;
  t->rcvAdv = tcb->rcvAdv;
  t->cwnd = tcb->cwnd;
  t->ssthresh = tcb->ssthresh;
  t->descriptor = s->descriptor;
  t->references = static_cast<uint16_t>(s->references);
  t->options = tcb->options;
  t->queuedConnections = s->queuedConnections;
  t->dupAcks = tcb->dupAcks;
  t->recoveryPhase = tcb->recoveryPhase;
  // States 0 to 10 pass through unchanged and anything larger is reported as 20, so a reader sees
  // no other values.
  t->state = tcb->state <= 10 ? tcb->state : 20;
}

// Takes the interface's own lock so that addresses, flags and state in the row belong to the same
// moment. The lock is dropped again before the walk calls back.
void tfBuildInterfaceRow(NetInterface* ifp, void* buffer) {
  auto* row = static_cast<TfInterfaceRow*>(buffer);
  tfLock(&ifp->interfaceLock);
  memcpy(row->name, ifp->name, 16);
  memcpy(row->hardware, ifp->physical, 8);
  for (int32_t i = 0; i < 4; ++i) {
    uint8_t f = ifp->addressFlags[i];
    row->slots[i].address = ifp->address[i];
    row->slots[i].prefixLength = ifp->prefixLength[i];
    row->slots[i].configured = (f & TF_ADDR_CONFIGURED) ? 1 : 0;
    row->slots[i].index = static_cast<uint8_t>(i);
    // DHCP is tested before BOOTP, and any other nonzero flag gives 1. A slot with both the DHCP
    // and CONFIGURED flags reports 3, one with CONFIGURED alone reports 1, and one without flags
    // reports 0.
    row->slots[i].method = (f & TF_ADDR_DHCP) ? 3 : (f & TF_ADDR_BOOTP) ? 2 : f ? 1 : 0;
  }
  row->mtu = ifp->mtu;
  row->hardwareLength = ifp->physicalLength;
  // The furthest stage is tested first, so an interface flagged both OPENED and CONFIGURED reports
  // 3 and not 1.
  row->state = (ifp->flags & TF_IFF_CONFIGURED)    ? 3
               : (ifp->flags & TF_IFF_CONFIGURING) ? 2
               : (ifp->flags & TF_IFF_OPENED)      ? 1
                                                   : 0;
  row->routesEnabled = ifp->routesEnabled;
  tfUnlock(&ifp->interfaceLock);
}

// Links of the two kinds of listed records.
void* tfNextOf(int32_t kind, void* entry) {
  // The entry is untyped, so the kind has to belong to the list it came from: kinds up to ROUTES
  // are route entries, later ones are sockets.
  return kind <= TF_WALK_ROUTES ? static_cast<void*>(static_cast<RouteEntry*>(entry)->listNext)
                                : static_cast<void*>(static_cast<StackSocket*>(entry)->listNext);
}

// Searches by address only and never reads through the entry it is asked about, so it can be
// called for one that has already left the list. The caller holds the list lock. As the walk calls
// it after each row, 100 entries cost about 5000 comparisons.
bool tfListed(const TfTableList* list, int32_t kind, void* entry) {
  for (void* e = list->first; e; e = tfNextOf(kind, e)) {
    if (e == entry) return true;
  }
  return false;
}

// Orders by local address, then local port, and for TCP by remote address and port as well.
// Testing one protocol is enough because a list holds a single protocol. Equal sockets compare
// false, which puts a new one ahead of its equals.
bool tfSocketSortsBefore(const StackSocket* a, const StackSocket* b) {
  if (a->localAddress != b->localAddress) return a->localAddress < b->localAddress;
  if (a->localPort != b->localPort) return a->localPort < b->localPort;
  if (a->protocol == 6) {
    if (a->remoteAddress != b->remoteAddress) return a->remoteAddress < b->remoteAddress;
    return a->remotePort < b->remotePort;
  }
  return false;
}
}  // namespace

// Inserts the socket in sorted position. A listIndex of 0xFF means unlisted, so adding twice does
// nothing, as does adding a protocol other than 6 or 17. A listed socket is not moved when its
// addresses or ports change; it has to be removed and added again.
void tfTableSocketAdd(StackSocket* s) {
  uint8_t list = s->protocol == 6 ? 2 : s->protocol == 17 ? 3 : 0xFF;
  if (list == 0xFF || s->listIndex != 0xFF) return;
  TfTableList* t = &tfTableLists[list];
  tfLock(&t->lock);
  auto* before = static_cast<StackSocket*>(t->first);
  while (before && tfSocketSortsBefore(before, s)) before = before->listNext;
  s->listNext = before;
  // With no later socket the new one goes behind the old last. In an empty list both neighbours
  // are null, and the two lines below make it first and last at once.
  s->listPrev = before ? before->listPrev : static_cast<StackSocket*>(t->last);
  if (s->listPrev) s->listPrev->listNext = s; else t->first = s;
  if (before) before->listPrev = s; else t->last = s;
  s->listIndex = list;
  t->changes++;
  tfUnlock(&t->lock);
}

// Unlisted sockets are ignored, so a second removal has no effect. The list and its lock are
// chosen from listIndex, which is why that is reset only at the end.
void tfTableSocketRemove(StackSocket* s) {
  if (s->listIndex != 2 && s->listIndex != 3) return;
  TfTableList* t = &tfTableLists[s->listIndex];
  tfLock(&t->lock);
  if (s->listPrev) s->listPrev->listNext = s->listNext; else t->first = s->listNext;
  if (s->listNext) s->listNext->listPrev = s->listPrev; else t->last = s->listPrev;
  s->listNext = s->listPrev = nullptr;
  s->listIndex = 0xFF;
  t->changes++;
  tfUnlock(&t->lock);
}

// Returns the callback's first nonzero result, which also stops the walk, or 0 when it reaches the
// end. A failed row allocation gives 0 too, without any callback. The row is reused and then
// freed, so a callback must copy what it wants to keep.
int32_t tfTableWalk(int32_t kind, int32_t (*callback)(const void* row, uint32_t* a, uint32_t* b),
                    uint32_t a, uint32_t b) {
  if (!callback || kind < TF_WALK_LINK_ENTRIES || kind > TF_WALK_INTERFACES) return TF_EINVAL;
  auto* row = static_cast<uint8_t*>(tfHeapAlloc(TF_TABLE_ROW_BYTES));
  if (!row) return 0;
  int32_t result = 0;
  if (kind == TF_WALK_INTERFACES) {
    // Interfaces in ascending index order; indexes are handed out in order and never reused,
    // so each step looks for the smallest index above the last one.
    int32_t last = 0;
    for (;;) {
      NetInterface* next = nullptr;
      for (NetInterface* i = tfNetIfFirst(); i; i = i->next) {
        // With interfaces listed as 3, 1, 2 the passes pick 1, 2 and 3. The search starts above 0,
        // so only positive indexes are visited.
        if (i->index > last && (!next || i->index < next->index)) next = i;
      }
      if (!next) break;
      last = next->index;
      memset(row, 0, TF_TABLE_ROW_BYTES);
      tfBuildInterfaceRow(next, row);
      // Fresh copies for each call: what the callback writes through the two pointers does not
      // reach the next row.
      uint32_t ca = a, cb = b;
      result = callback(row, &ca, &cb);
      if (result != 0) break;
    }
    tfOsHeapFree(row);
    return result;
  }
  // The kind is also the index into the lists, so its values must agree with the 2 and 3 that
  // tfTableSocketAdd uses for TCP and UDP.
  TfTableList* list = &tfTableLists[kind];
  tfLock(&list->lock);
  void* entry = list->first;
  while (entry) {
    memset(row, 0, TF_TABLE_ROW_BYTES);
    if (kind == TF_WALK_LINK_ENTRIES) tfBuildLinkRow(static_cast<RouteEntry*>(entry), row);
    else if (kind == TF_WALK_ROUTES) tfBuildRouteRow(static_cast<RouteEntry*>(entry), row);
    else tfBuildSocketRow(static_cast<StackSocket*>(entry), row);
    // Remembered while the lock is held, because the entry may not be readable once the callback
    // has run.
    void* following = tfNextOf(kind, entry);
    tfUnlock(&list->lock);
    uint32_t ca = a, cb = b;
    result = callback(row, &ca, &cb);
    // Retaken before the result is looked at, so that every way out of the loop reaches the final
    // unlock with the lock held.
    tfLock(&list->lock);
    if (result != 0) break;
    // A still listed entry is asked for its successor again, so entries inserted right behind it
    // during the callback are visited too.
    if (tfListed(list, kind, entry)) entry = tfNextOf(kind, entry);
    else if (following && tfListed(list, kind, following)) entry = following;
    else entry = nullptr;
  }
  tfUnlock(&list->lock);
  tfOsHeapFree(row);
  return result;
}
