// Address resolution for the Ethernet link: answers requests for the interface's addresses,
// learns neighbours into the routing table's link-layer entries, holds datagrams while a
// neighbour is resolved, retries, and rejects an unreachable neighbour for a while.
#include <string.h>

#include "tcpip/core/tf_core.h"

// A datagram whose neighbour's address is unknown enters at tfArpResolve, which parks it on an
// ArpPending record or turns it away, and a periodic timer repeats the broadcast request.
// tfArpInput takes the neighbour's message, stores the address in the route and sends the parked
// queue; tfArpRetry and tfArpFlush drop the queue instead. These endings share tfArpEnd. Records
// of different interfaces sit in one list. tfArpRequest and tfArpEnd are entered with the
// interface lock held and return with it released, so a caller must take what it needs from the
// record beforehand.
TfArpMonitor tfArpMonitor;

namespace {
ArpPending* g_pending;  // newest first; each record names its interface

// The record stores no address of its own: the first queued datagram decides which neighbour is
// asked for and whose message completes the resolution.
uint32_t tfArpNextHop(const NetPacket* p) { return p->shared->addressWords[1]; }
// The route is also reached through the first queued datagram, so it reads as null once the queue
// is detached.
RouteEntry* tfArpRoute(const ArpPending* a) { return a->queue ? a->queue->shared->route : nullptr; }

void tfArpDropQueue(NetInterface* ifp, NetPacket* queue) {
  for (NetPacket* p = queue; p; p = p->nextPacket) {
    if (ifp) ifp->ip.discards++;
    tfIpStats.arpDropped++;
  }
  tfPacketFreeQueue(queue);
}

// A record starts with two references, one for the pending list and one for its timer. The timer's
// storage lies inside the record, so the memory must last until both have let go.
void tfArpUnref(ArpPending* a) {
  if (--a->references == 0) tfRawFree(a);
}

void tfArpTimerRelease(StackTimer* t) {
  ArpPending* a = reinterpret_cast<ArpPending*>(reinterpret_cast<uint8_t*>(t) - offsetof(ArpPending, timerStorage));
  tfArpUnref(a);
}

// Ends a pending resolution: unlinks it, stops its timer and releases the interface lock.
// Answers its queue, which the caller sends or drops, and the route it held.
NetPacket* tfArpEnd(ArpPending* a, RouteEntry** route) {
  // Kept in a local because the unref below may free the record while its interface lock still has
  // to be released.
  NetInterface* ifp = a->interface;
  // Must be read before the queue is cleared, since the route is found through the queue.
  RouteEntry* r = tfArpRoute(a);
  // A reject flag left behind would make tfArpResolve refuse further datagrams for this route
  // although no record is left to lift it.
  if (r) r->flags &= static_cast<uint16_t>(~RouteReject);
  if (a->prev) a->prev->next = a->next; else g_pending = a->next;
  if (a->next) a->next->prev = a->prev;
  a->next = a->prev = nullptr;
  NetPacket* queue = a->queue;
  // The empty queue tells an expiry already waiting for the lock in tfArpRetry that the resolution
  // is over.
  a->queue = nullptr;
  tfTimerCancel(a->timer);
  tfArpUnref(a);
  tfUnlock(&ifp->interfaceLock);
  *route = r;
  return queue;
}

// Picks the local address whose subnet holds the next hop, so that the request names a sender on
// the neighbour's own subnet; otherwise the datagram's own index serves.
int32_t tfArpMultihomeFor(NetInterface* ifp, uint32_t next_hop, int32_t fallback) {
  int32_t index;
  return tfIpSubnetIndex(ifp, next_hop, &index) == 0 ? index : fallback;
}

// With arpRetries at 3, tfArpResolve sends the first request and the next three expiries send one
// each. The third also starts the reject period, and the fourth expiry finds no retries left and
// ends the record.
void tfArpRetry(StackTimer* t, uint32_t*, uint32_t*) {
  ArpPending* a = reinterpret_cast<ArpPending*>(reinterpret_cast<uint8_t*>(t) - offsetof(ArpPending, timerStorage));
  NetInterface* ifp = a->interface;
  tfLock(&ifp->interfaceLock);
  if (t->cancelled || !a->queue) {
    tfUnlock(&ifp->interfaceLock);
    return;
  }
  RouteEntry* route = tfArpRoute(a);
  if (a->retriesLeft == 0) {
    if (route) route->lifetime = 0;
    RouteEntry* held;
    NetPacket* queue = tfArpEnd(a, &held);
    // The route reference travels with the first datagram; freeing the queue drops the rest.
    tfArpDropQueue(ifp, queue);
    tfRouteRelease(held);
    return;
  }
  // The last request still goes out and the record stays listed, so a late answer can complete it.
  // Meanwhile the flag makes tfArpResolve refuse new datagrams, for as long as the changed period
  // lasts.
  if (--a->retriesLeft == 0) {
    if (route) route->flags |= RouteReject;
    t->period = tfSettings.arpRejectTime;
  }
  uint32_t next_hop = tfArpNextHop(a->queue);
  int32_t index = tfArpMultihomeFor(ifp, next_hop, a->queue->addressIndex);
  tfArpRequest(ifp, index, next_hop, route);  // releases the interface lock
}

bool tfArpAnyFromSocket(const NetPacket* queue) {
  for (const NetPacket* p = queue; p; p = p->nextPacket) {
    if (p->shared->ownerSocket) return true;
  }
  return false;
}

void tfArpSendQueue(NetPacket* queue, const uint8_t* hardware) {
  while (queue) {
    // The link is read and cut before sending, because the device takes over the datagram.
    NetPacket* next = queue->nextPacket;
    queue->nextPacket = nullptr;
    memcpy(queue->shared->linkAddress, hardware, 6);
    queue->destFlags |= TF_DEST_LINK_KNOWN;
    tfDeviceSend(queue);
    queue = next;
  }
}
}  // namespace

uint32_t tfArpPendingCount(NetInterface* ifp) {
  uint32_t n = 0;
  for (ArpPending* a = g_pending; a; a = a->next) {
    if (a->interface == ifp) ++n;
  }
  return n;
}

// Expects the interface lock and releases it on both paths, before the device is called. The
// 28-byte message is padded with zeros to 46, the smallest Ethernet payload.
int32_t tfArpRequest(NetInterface* ifp, int32_t multihome, uint32_t target, RouteEntry* route) {
  NetPacket* p = tfPacketAlloc(ifp->linkHeaderLength, 46, 0);
  if (!p) {
    tfUnlock(&ifp->interfaceLock);
    return TF_ENOBUFS;
  }
  memset(p->data, 0, 46);
  uint8_t* a = p->data;
  tfPut16(a, 1);
  tfPut16(a + 2, 0x0800);
  a[4] = 6;
  a[5] = 4;
  tfPut16(a + 6, 1);
  memcpy(a + 8, ifp->physical, 6);
  // An index outside 0 to 3 gives a zero sender address, the form of a probe: it asks for an
  // address without claiming one, and tfArpInput learns nothing from it.
  tfPut32(a + 14, multihome >= 0 && multihome < 4 ? ifp->address[multihome] : 0);
  tfPut32(a + 24, target);
  memcpy(p->shared->linkAddress, ifp->linkLayer->broadcastAddress, 6);
  p->shared->route = route;
  p->interface = ifp;
  p->destFlags = TF_DEST_LINK_BROADCAST;
  p->linkProtocol = TF_LINK_ARP;
  tfUnlock(&ifp->interfaceLock);
  return tfDeviceSend(p);
}

// Takes over the datagram in each outcome: queued (0), refused because the neighbour is being
// rejected, or dropped for lack of memory.
int32_t tfArpResolve(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  RouteEntry* route = packet->shared->route;
  tfLock(&ifp->interfaceLock);
  if (route && (route->flags & RouteReject)) {
    tfUnlock(&ifp->interfaceLock);
    packet->shared->route = nullptr;
    tfArpDropQueue(ifp, packet);
    tfRouteRelease(route);
    return TF_EHOSTDOWN;
  }
  for (ArpPending* a = g_pending; a; a = a->next) {
    if (a->interface != ifp || tfArpRoute(a) != route) continue;
    // Decides who may wait. Datagrams from a socket are appended; a datagram without one is
    // dropped if a socket's datagram already waits, and otherwise replaces the old queue, so such
    // traffic cannot pile up.
    bool new_socket = tfArpAnyFromSocket(packet);
    bool old_socket = tfArpAnyFromSocket(a->queue);
    // The datagram's reference goes; the queue's first datagram keeps the pending one.
    packet->shared->route = nullptr;
    if (new_socket) {
      NetPacket* tail = a->queue;
      while (tail->nextPacket) tail = tail->nextPacket;
      tail->nextPacket = packet;
      for (NetPacket* p = packet; p; p = p->nextPacket) p->shared->route = route;
      tfUnlock(&ifp->interfaceLock);
      // Each queued datagram names the route; only the first holds its reference.
      for (NetPacket* p = tail->nextPacket; p; p = p->nextPacket) p->shared->route = nullptr;
    } else if (old_socket) {
      tfUnlock(&ifp->interfaceLock);
      tfArpDropQueue(ifp, packet);
    } else {
      NetPacket* old_queue = a->queue;
      // The route moves to the new head before the old one lets go of it, since the record finds
      // its route through the head.
      packet->shared->route = route;
      a->queue = packet;
      old_queue->shared->route = nullptr;
      tfUnlock(&ifp->interfaceLock);
      tfArpDropQueue(ifp, old_queue);
    }
    tfRouteRelease(route);
    return 0;
  }
  auto* a = static_cast<ArpPending*>(tfRawAlloc(sizeof(ArpPending)));
  if (!a) {
    if (route) route->lifetime = 0;
    tfUnlock(&ifp->interfaceLock);
    packet->shared->route = nullptr;
    tfArpDropQueue(ifp, packet);
    tfRouteRelease(route);
    return TF_ENOBUFS;
  }
  memset(a, 0, sizeof *a);
  a->interface = ifp;
  a->queue = packet;
  a->retriesLeft = tfSettings.arpRetries;
  a->references = 2;
  a->next = g_pending;
  if (g_pending) g_pending->prev = a;
  g_pending = a;
  a->timer = tfTimerStart(&a->timerStorage, tfArpRetry, tfArpTimerRelease, nullptr, nullptr,
                          tfSettings.arpRetryInterval, TF_TIMER_PERIODIC);
  uint32_t next_hop = tfArpNextHop(packet);
  int32_t index = tfArpMultihomeFor(ifp, next_hop, packet->addressIndex);
  return tfArpRequest(ifp, index, next_hop, route);
}

void tfArpFlush(NetInterface* ifp, uint32_t address, uint32_t mask) {
  tfLock(&ifp->interfaceLock);
  for (ArpPending* a = g_pending; a;) {
    RouteEntry* r = tfArpRoute(a);
    if (a->interface == ifp && r && ((r->key ^ address) & mask) == 0) {
      r->lifetime = 0;
      RouteEntry* held;
      NetPacket* queue = tfArpEnd(a, &held);
      tfArpDropQueue(ifp, queue);
      tfRouteRelease(held);
      tfLock(&ifp->interfaceLock);
      // The lock was released in between, so the old next pointer may be stale; the walk starts
      // again. It ends because each restart has removed one record.
      a = g_pending;
      continue;
    }
    a = a->next;
  }
  tfUnlock(&ifp->interfaceLock);
}

// Turns the received request into the reply in place. The sender's fields are saved first because
// our own address overwrites them.
int32_t tfArpReply(NetPacket* packet, NetInterface* ifp) {
  uint8_t* a = packet->data;
  uint8_t sender_hw[6];
  memcpy(sender_hw, a + 8, 6);
  uint32_t sender_ip = tfGet32(a + 14);
  uint32_t target_ip = tfGet32(a + 24);
  tfPut16(a + 6, 2);
  memcpy(a + 18, sender_hw, 6);
  tfPut32(a + 24, sender_ip);
  memcpy(a + 8, ifp->physical, 6);
  tfPut32(a + 14, target_ip);
  // Cuts the padding: 8 header bytes and two pairs of a 6-byte and a 4-byte address make 28.
  tfPacketTrimTo(packet, 28);
  // Link-local addresses are answered to everyone: others on the link must see the claim.
  if ((target_ip >> 16) == 0xA9FE) memcpy(packet->shared->linkAddress, ifp->linkLayer->broadcastAddress, 6);
  else memcpy(packet->shared->linkAddress, sender_hw, 6);
  packet->destFlags &= static_cast<uint16_t>(~(TF_DEST_LINK_BROADCAST | TF_DEST_LINK_MULTICAST));
  packet->interface = ifp;
  packet->linkProtocol = TF_LINK_ARP;
  packet->shared->blockFlags &= static_cast<uint16_t>(~TF_BLOCK_LINK_HEADER_VALID);
  return tfDeviceSend(packet);
}

int32_t tfArpInput(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  packet->linkProtocol = TF_LINK_ARP;
  uint8_t* a = packet->data;
  // Only Ethernet/IPv4 ARP is understood; anything else would be read with the wrong layout.
  if (packet->segmentLength < 28 || packet->totalLength < 28 || tfGet16(a) != 1 ||
      tfGet16(a + 2) != 0x0800 || a[4] != 6 || a[5] != 4) {
    ifp->arpDropped++;
    tfIpStats.arpDropped++;
    tfPacketFree(packet);
    return TF_EPROTONOSUPPORT;
  }
  uint16_t op = tfGet16(a + 6);
  if (op != 1 && op != 2) {
    ifp->arpDropped++;
    tfIpStats.arpDropped++;
    tfPacketFree(packet);
    return TF_EPROTONOSUPPORT;
  }
  uint8_t sender_hw[6];
  memcpy(sender_hw, a + 8, 6);
  uint32_t sender_ip = tfGet32(a + 14);
  uint32_t target_ip = tfGet32(a + 24);
  if (tfArpMonitor) tfArpMonitor(op, sender_ip, target_ip, sender_hw);

  bool answered = false;
  int32_t index;
  if (op == 1 && tfNetIfFindAddress(ifp, target_ip, &index) == 0) answered = true;

  // A sender claiming a broadcast or multicast hardware address, or our own, is not learned.
  bool bad_sender = (sender_hw[0] & 0x01) != 0 || memcmp(sender_hw, ifp->physical, 6) == 0;
  tfLock(&ifp->interfaceLock);
  ArpPending* found = nullptr;
  for (ArpPending* p = g_pending; p; p = p->next) {
    // Matches on the sender's address and not on the operation, so a request coming from the
    // awaited neighbour completes the resolution as well as a reply does.
    if (p->interface == ifp && p->queue && tfArpNextHop(p->queue) == sender_ip) {
      found = p;
      break;
    }
  }
  if (found && !bad_sender) {
    RouteEntry* r = tfArpRoute(found);
    tfRouteTreeLock();
    if (r) tfRouteSetLinkAddress(r, sender_hw, tfSettings.linkEntryLifetime, 6);
    tfRouteTreeUnlock();
    RouteEntry* held;
    NetPacket* queue = tfArpEnd(found, &held);  // releases the interface lock
    if (queue) queue->shared->route = nullptr;
    tfArpSendQueue(queue, sender_hw);
    tfRouteRelease(held);
  } else {
    tfUnlock(&ifp->interfaceLock);
    // A zero sender address is a probe and names no neighbour.
    if (!bad_sender && sender_ip != 0) {
      // A new entry may be made for a reply, for a request to one of our addresses, or when
      // learning from all traffic is on. Other requests only correct a neighbour entry that exists
      // with a different hardware address, and leave its lifetime as it was.
      if (tfSettings.arpLearnAll || op == 2 || answered) {
        tfRouteLinkUpdate(sender_ip, sender_hw, tfSettings.linkEntryLifetime, 6);
      } else {
        tfRouteTreeLock();
        RouteEntry* e = tfRouteFindExact(sender_ip, 0xFFFFFFFFu);
        if (e && (e->flags & RouteNeighbour) && memcmp(e->linkAddress, sender_hw, 6) != 0) {
          tfRouteSetLinkAddress(e, sender_hw, e->lifetime, 6);
        }
        tfRouteTreeUnlock();
      }
    }
  }
  if (answered) {
    packet->addressIndex = static_cast<uint16_t>(index);
    return tfArpReply(packet, ifp);
  }
  tfPacketFree(packet);
  return 0;
}
