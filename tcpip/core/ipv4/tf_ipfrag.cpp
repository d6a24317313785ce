// IPv4 fragments: reassembly of received fragments with its timer, and fragmentation of
// datagrams larger than the interface MTU.
#include <string.h>

#include "tcpip/core/tf_core.h"

namespace {
// One datagram being put back together, matched by source, destination, protocol and
// identification. Each held packet carries its byte range in its shared block: addressWords[0] is
// the start, addressWords[1] the end (exclusive) and protocolBytes[0] the more-fragments flag.
struct ReassemblyRecord {
  ReassemblyRecord* next;
  NetPacket* first;  // held fragments in offset order, linked through nextPacket
  uint32_t source;
  uint32_t destination;
  // Counts the payload of each arrival, duplicates and overlaps included, and is not lowered when
  // held pieces are freed.
  uint32_t bytesReceived;
  uint16_t identification;
  uint16_t held;
  // Timer passes left. The pass that finds 1 or less expires the record, so a value of 30 lasts
  // until the 30th pass.
  uint8_t timeLeft;
  uint8_t protocol;
};
ReassemblyRecord* g_records;
uint32_t g_record_count;
StackTimer* g_timer;
TfLock g_lock;

uint32_t tfFragStart(const NetPacket* p) { return p->shared->addressWords[0]; }
uint32_t tfFragEnd(const NetPacket* p) { return p->shared->addressWords[1]; }
bool tfFragMore(const NetPacket* p) { return p->shared->protocolBytes[0] != 0; }

void tfReassemblyFailure(NetInterface* ifp) {
  tfIpStats.reassemblyFailures++;
  if (ifp) ifp->ip.reassemblyFailures++;
}

void tfFreeHeld(ReassemblyRecord* r) {
  tfPacketFreeQueue(r->first);
  r->first = nullptr;
  r->held = 0;
}

void tfRemoveRecord(ReassemblyRecord* r) {
  ReassemblyRecord** link = &g_records;
  while (*link && *link != r) link = &(*link)->next;
  if (*link) *link = r->next;
  g_record_count--;
  tfRawFree(r);
}

void tfReassemblyTimer(StackTimer*, uint32_t*, uint32_t*) { tfIpReassemblyTimerPass(); }

// Cuts bytes from the front of a held fragment's payload.
void tfFragCutFront(NetPacket* p, uint32_t bytes) {
  tfPacketTrimFront(p, bytes);
  p->shared->addressWords[0] += bytes;
}
}  // namespace

uint32_t tfIpReassemblyRecords(void) { return g_record_count; }

void tfIpReassemblyTimerPass(void) {
  if (tfLockWait(&g_lock, 0) != 0) return;  // busy: skip this tick
  // The timer is stopped here, by the first pass that finds no records, and not when the last
  // record goes; tfIpReassemble starts a new one only if g_timer is null.
  if (!g_records) {
    if (g_timer) tfTimerCancel(g_timer);
    g_timer = nullptr;
    tfUnlock(&g_lock);
    return;
  }
  NetPacket* expired_first = nullptr;
  for (ReassemblyRecord* r = g_records; r;) {
    ReassemblyRecord* next = r->next;
    if (r->timeLeft <= 1) {
      NetInterface* ifp = r->first ? r->first->interface : nullptr;
      tfReassemblyFailure(ifp);
      // Only a datagram whose beginning arrived is reported to its sender. The first fragment
      // moves to a private list because the ICMP errors are sent after the lock is released.
      if (r->first && tfFragStart(r->first) == 0) {
        NetPacket* f = r->first;
        r->first = f->nextPacket;
        f->nextPacket = expired_first;
        expired_first = f;
      }
      tfFreeHeld(r);
      tfRemoveRecord(r);
    } else {
      r->timeLeft--;
    }
    r = next;
  }
  tfUnlock(&g_lock);
  while (expired_first) {
    NetPacket* f = expired_first;
    expired_first = f->nextPacket;
    f->nextPacket = nullptr;
    // Steps back over the IP header, which still lies right before the payload: a piece that
    // starts at 0 has not been cut at the front. Type 11, code 1 is ICMP's reassembly time
    // exceeded.
    f->data -= f->ipHeaderLength;
    f->segmentLength += f->ipHeaderLength;
    f->totalLength = f->segmentLength;
    tfIcmpError(f, 11, 1, 0, f->interface, 0);
  }
}

// Takes one fragment with data at its IP header. Returns the whole datagram, headed by the first
// fragment, once this piece completes it; otherwise null, with the packet either held in the
// record or freed.
NetPacket* tfIpReassemble(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  uint8_t* h = packet->data;
  uint32_t hlen = (h[0] & 0x0F) * 4u;
  uint32_t source = tfGet32(h + 12), destination = tfGet32(h + 16);
  uint16_t id = tfGet16(h + 4);
  uint8_t protocol = h[9];
  uint16_t field = tfGet16(h + 6);
  tfLock(&g_lock);
  if (!g_records && !g_timer) {
    g_timer = tfTimerStartSimple(tfReassemblyTimer, nullptr, nullptr, tfSettings.reassemblyTick,
                                 TF_TIMER_PERIODIC);
  }
  ReassemblyRecord* r = g_records;
  while (r && !(r->identification == id && r->protocol == protocol && r->source == source &&
                r->destination == destination)) {
    r = r->next;
  }
  if (!r) {
    // All records taken: the oldest one gives way.  Held for its whole time by a sender that
    // never completes (stray first fragments), the records would otherwise stop every
    // fragmented datagram of every sender until they time out.
    if (g_record_count >= tfSettings.reassemblyRecords && g_records) {
      ReassemblyRecord* oldest = g_records;
      while (oldest->next) oldest = oldest->next;
      tfReassemblyFailure(oldest->first ? oldest->first->interface : nullptr);
      tfIpStats.reassemblyEvicted++;
      tfFreeHeld(oldest);
      tfRemoveRecord(oldest);
    }
    if (g_record_count < tfSettings.reassemblyRecords) {
      r = static_cast<ReassemblyRecord*>(tfRawAlloc(sizeof(ReassemblyRecord)));
    }
    if (!r) {
      tfUnlock(&g_lock);
      tfReassemblyFailure(ifp);
      tfPacketFree(packet);
      return nullptr;
    }
    memset(r, 0, sizeof *r);
    r->source = source;
    r->destination = destination;
    r->identification = id;
    r->protocol = protocol;
    r->timeLeft = static_cast<uint8_t>(tfSettings.reassemblyTime);
    r->next = g_records;
    g_records = r;
    g_record_count++;
  }
  uint32_t payload = packet->totalLength - hlen;
  r->bytesReceived += payload;
  // Over either limit the held pieces go, but the record stays with its byte count. Once the byte
  // limit is passed, later pieces of the same datagram are refused as well until the record
  // expires or is evicted.
  if (r->bytesReceived > tfSettings.reassemblyBytes || r->held >= tfSettings.fragmentsPerDatagram) {
    tfFreeHeld(r);
    tfUnlock(&g_lock);
    tfReassemblyFailure(ifp);
    tfPacketFree(packet);
    return nullptr;
  }
  packet->ipHeaderLength = static_cast<uint8_t>(hlen);
  packet->data += hlen;
  packet->segmentLength -= hlen;
  packet->totalLength -= hlen;
  // The low 13 bits give the offset in units of 8 bytes and 0x2000 is the more-fragments bit: a
  // field of 0x20B9 means offset 185 * 8 = 1480 with more to follow.
  uint32_t offset = (field & 0x1FFFu) * 8u;
  packet->shared->addressWords[0] = offset;
  packet->shared->addressWords[1] = offset + payload;
  packet->shared->protocolBytes[0] = (field & 0x2000) ? 1 : 0;

  // Insert after the last fragment whose offset is not larger.
  NetPacket* prev = nullptr;
  for (NetPacket* q = r->first; q && tfFragStart(q) <= offset; q = q->nextPacket) prev = q;
  // At the front, held data wins over new. With 0-1480 held, a piece for 1000-2000 loses its first
  // 480 bytes and becomes 1480-2000.
  if (prev && tfFragEnd(prev) > offset) {
    if (tfFragEnd(prev) >= offset + payload) {
      tfUnlock(&g_lock);
      tfReassemblyFailure(ifp);  // wholly covered: a duplicate
      tfPacketFree(packet);
      return nullptr;
    }
    tfFragCutFront(packet, tfFragEnd(prev) - offset);
  }
  NetPacket* next = prev ? prev->nextPacket : r->first;
  // At the back the new piece wins: if it covers 1480-2960, a held 2000-2400 is dropped and a held
  // 2800-4000 is cut to 2960-4000. After a cut the loop can stop, because held pieces do not
  // overlap each other.
  while (next && tfFragStart(next) < tfFragEnd(packet)) {
    if (tfFragEnd(next) <= tfFragEnd(packet)) {
      NetPacket* after = next->nextPacket;
      next->nextPacket = nullptr;
      tfPacketFree(next);
      r->held--;
      next = after;
    } else {
      tfFragCutFront(next, tfFragEnd(packet) - tfFragStart(next));
      break;
    }
  }
  packet->nextPacket = next;
  if (prev) prev->nextPacket = packet; else r->first = packet;
  r->held++;

  // Complete when the pieces run from 0 without a gap and the last has no MF.
  uint32_t reach = 0;
  // Ends up null on a gap: 0-1480 followed by 2960-4000 stops with reach at 1480, and the pieces
  // go on waiting in the record.
  NetPacket* last = nullptr;
  for (NetPacket* q = r->first; q; q = q->nextPacket) {
    if (tfFragStart(q) != reach) {
      last = nullptr;
      break;
    }
    reach = tfFragEnd(q);
    last = q;
  }
  if (!last || tfFragMore(last)) {
    tfUnlock(&g_lock);
    return nullptr;
  }
  NetPacket* first = r->first;
  r->first = nullptr;
  r->held = 0;
  tfRemoveRecord(r);
  tfUnlock(&g_lock);

  uint32_t first_hlen = first->ipHeaderLength;
  first->data -= first_hlen;
  first->segmentLength += first_hlen;
  int32_t extra = 0;
  NetPacket* tail = first;
  // Turns the nextPacket list of fragments into one nextSegment chain. Each joined fragment adds
  // itself and its own extra segments, so three single-segment fragments give extra = 2.
  while (tail->nextPacket) {
    NetPacket* n = tail->nextPacket;
    tail->nextPacket = nullptr;
    // A fragment may itself be a chain of segments; link them all.
    NetPacket* end = tail;
    while (end->nextSegment) end = end->nextSegment;
    end->nextSegment = n;
    extra += 1 + n->extraSegments;
    n->extraSegments = 0;
    tail = n;
  }
  first->extraSegments += extra;
  first->totalLength = reach + first_hlen;
  first->ipHeaderLength = static_cast<uint8_t>(first_hlen);
  uint8_t* fh = first->data;
  // Clears the more-fragments bit and the offset, keeping the top two bits.
  tfPut16(fh + 6, tfGet16(fh + 6) & 0xC000);
  tfIpStats.reassemblyOk++;
  if (ifp) ifp->ip.reassemblyOk++;
  return first;
}

int32_t tfIpFragment(NetPacket* packet, uint32_t mtu) {
  NetInterface* ifp = packet->interface;
  uint8_t* h = packet->data;
  uint32_t hlen = (h[0] & 0x0F) * 4u;
  RouteEntry* route = packet->shared->route;
  // With the link address still unknown on a resolving link, the packet carries a route reference
  // that has to be passed on or released on each way out.
  bool held_route = !(packet->destFlags & TF_DEST_LINK_KNOWN) && (ifp->linkFlags & TF_LINKF_RESOLVES);

  // Later fragments carry only the options marked to be copied into every fragment.
  uint8_t later_options[40];
  uint32_t later_length = 0;
  // Type 0 ends the options, type 1 is a single byte, others give their length in the second byte;
  // 0x80 in the type marks an option to copy. A malformed length ends the scan.
  for (uint32_t i = 20; i < hlen;) {
    uint8_t type = h[i];
    if (type == 0) break;
    if (type == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= hlen || h[i + 1] < 2 || i + h[i + 1] > hlen) break;
    if (type & 0x80) {
      memcpy(later_options + later_length, h + i, h[i + 1]);
      later_length += h[i + 1];
    }
    i += h[i + 1];
  }
  while (later_length % 4) later_options[later_length++] = 0;
  uint32_t later_hlen = 20 + later_length;

  // Payload sizes are rounded down to a multiple of 8, the unit of the offset field. With an MTU
  // of 1500 and a 60-byte header without copied options, the first fragment carries up to 1440
  // bytes and later ones 1480.
  uint32_t first_unit = mtu > hlen ? ((mtu - hlen) & ~7u) : 0;
  uint32_t later_unit = mtu > later_hlen ? ((mtu - later_hlen) & ~7u) : 0;
  uint32_t payload = packet->totalLength - hlen;
  // An MTU that leaves no room for eight payload bytes cannot carry any fragment.
  if (first_unit < 8 || later_unit < 8) {
    if (held_route && route) tfRouteRelease(route);
    packet->shared->route = nullptr;
    tfPacketFree(packet);
    return TF_EMSGSIZE;
  }
  uint16_t field = tfGet16(h + 6);
  // The packet may itself be a fragment, so new offsets count from its own, and its last piece
  // keeps the more-fragments bit if the packet had it.
  uint32_t base = (field & 0x1FFFu);
  bool datagram_more = (field & 0x2000) != 0;
  NetPacket* chain = nullptr;
  NetPacket* chain_tail = nullptr;
  int32_t code = 0;
  uint32_t sent = 0;
  bool first_fragment = true;
  while (sent < payload) {
    uint32_t fhlen = first_fragment ? hlen : later_hlen;
    uint32_t unit = first_fragment ? first_unit : later_unit;
    uint32_t n = payload - sent > unit ? unit : payload - sent;
    bool last = sent + n == payload;
    NetPacket* f = tfPacketAlloc(ifp->linkHeaderLength + 16, fhlen + n, 0);
    if (!f) {
      code = TF_ENOBUFS;
      break;
    }
    uint8_t* fh = f->data;
    memcpy(fh, h, 20);
    if (first_fragment) memcpy(fh + 20, h + 20, hlen - 20);
    else memcpy(fh + 20, later_options, later_length);
    fh[0] = static_cast<uint8_t>(0x40 | (fhlen / 4));
    tfPut16(fh + 2, static_cast<uint16_t>(fhlen + n));
    uint16_t ffield = static_cast<uint16_t>((field & 0x4000) | ((base + sent / 8) & 0x1FFF));
    if (!last || datagram_more) ffield |= 0x2000;
    tfPut16(fh + 6, ffield);
    tfPut16(fh + 10, 0);
    tfPacketCopyOut(packet, hlen + sent, fh + fhlen, n);
    f->ipHeaderLength = static_cast<uint8_t>(fhlen);
    tfPut16(fh + 10, tfPacketChecksum(f, fhlen, nullptr, 0));
    f->interface = ifp;
    f->addressIndex = packet->addressIndex;
    f->destFlags = packet->destFlags;
    f->linkProtocol = TF_LINK_IPV4;
    memcpy(f->shared->linkAddress, packet->shared->linkAddress, 6);
    f->shared->addressWords[1] = packet->shared->addressWords[1];
    // The socket send mark and its owner move to the last fragment and leave the original, so that
    // only one packet carries them.
    if (last && (packet->shared->blockFlags & TF_BLOCK_SOCKET_SEND)) {
      f->shared->ownerSocket = packet->shared->ownerSocket;
      f->shared->requestedSize = packet->shared->requestedSize;
      f->shared->blockFlags |= TF_BLOCK_SOCKET_SEND;
      packet->shared->blockFlags &= static_cast<uint16_t>(~TF_BLOCK_SOCKET_SEND);
      packet->shared->ownerSocket = nullptr;
    }
    tfIpStats.fragmentsCreated++;
    ifp->ip.fragmentsCreated++;
    sent += n;
    first_fragment = false;
    // Fragments awaiting a link address are collected and handed to the resolver as one chain;
    // others go out at once, so an error midway leaves the earlier ones sent.
    if (held_route) {
      if (chain_tail) chain_tail->nextPacket = f; else chain = f;
      chain_tail = f;
    } else {
      code = tfDeviceSend(f);
      if (code != 0) break;
    }
  }
  packet->shared->route = nullptr;
  tfPacketFree(packet);
  if (!held_route) return code;
  if (code != 0 || !ifp->linkLayer->resolve) {
    tfPacketFreeQueue(chain);
    if (route) tfRouteRelease(route);
    return code != 0 ? code : TF_ENORESOLVE;
  }
  chain->shared->route = route;  // the held reference travels with the first fragment
  return ifp->linkLayer->resolve(chain);
}
