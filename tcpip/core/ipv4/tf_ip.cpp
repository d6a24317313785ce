// IPv4: input checks, options, classification, forwarding and local delivery; the output route
// step and send with address resolution and fragmentation; the link multicast table.
#include <string.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/core/tf_upper.h"

// Carries IPv4 datagrams between interfaces, protocol handlers and local senders. tfIpInput
// validates a datagram, classes its destination, then delivers it, passes it to tfIpForwardPacket,
// or does both. Local datagrams are routed by tfIpRoute unless already marked as routed; tfIpSend
// then settles MTU, link address, fragmentation or resolution for them and for forwarded ones. Two
// route caches, each with a lock, own the reference that keeps a bound route alive, so the lock
// stays held until tfIpSend has what it needs from the route.
TfIpStats tfIpStats;
RouteCache tfIpSendCache;
// Kept apart from the send cache, so transit traffic does not displace the entry that local sends
// use. g_forward_cache_lock guards it.
RouteCache tfIpForwardCache;
static TfLock g_send_cache_lock;
static TfLock g_forward_cache_lock;
static volatile uint32_t g_identifier;

// Bare option numbers. The walkers mask the type byte with 0x1F, which strips the copy flag and
// class, so 0x83 compares equal to 3 and 0x89 to 9.
enum : uint8_t { OPT_END = 0, OPT_NOP = 1, OPT_LSRR = 3, OPT_TS = 4, OPT_RR = 7, OPT_SSRR = 9 };

static bool tfIsMulticast(uint32_t a) { return (a >> 28) == 0xE; }

// Answers 1 for broadcast, 2 for multicast and 0 for anything else, in which case link stays
// unwritten and the caller has to resolve the address. On an interface without multicast support a
// group falls back to link broadcast, so members still hear it.
int32_t tfIpLinkClass(uint32_t destination, NetInterface* ifp, uint16_t multihome, uint8_t* link) {
  bool mapping = (ifp->flags & TF_IFF_MULTICAST) != 0;
  if (destination == 0xFFFFFFFFu || (multihome < 4 && ifp->broadcast[multihome] == destination &&
                                     (ifp->addressFlags[multihome] & TF_ADDR_CONFIGURED)) ||
      (tfIsMulticast(destination) && !mapping)) {
    memset(link, 0xFF, 6);
    return 1;
  }
  if (tfIsMulticast(destination)) {
    link[0] = 0x01;
    link[1] = 0x00;
    link[2] = 0x5E;
    // Just the low 23 bits of the group fit: 0xE0810203 gives 01:00:5E:01:02:03, and so does
    // 0xE0010203. That is why the link table counts users per address.
    link[3] = static_cast<uint8_t>((destination >> 16) & 0x7F);
    link[4] = static_cast<uint8_t>(destination >> 8);
    link[5] = static_cast<uint8_t>(destination);
    return 2;
  }
  return 0;
}

// Slots with an all-ones netmask name a single host and have no broadcast address, so they are
// passed over. index is written on success alone.
int32_t tfIpBroadcastIndex(NetInterface* ifp, uint32_t address, int32_t* index) {
  if (!(ifp->linkFlags & TF_LINKF_BROADCAST)) return TF_ENOENT;
  for (int32_t i = 0; i < 4; ++i) {
    if ((ifp->addressFlags[i] & TF_ADDR_CONFIGURED) && ifp->broadcast[i] == address &&
        ifp->netmask[i] != 0xFFFFFFFFu) {
      *index = i;
      return 0;
    }
  }
  return TF_ENOENT;
}

int32_t tfIpSubnetIndex(NetInterface* ifp, uint32_t address, int32_t* index) {
  bool p2p = (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) != 0;
  for (int32_t i = 0; i < ifp->slotsInUse && i < 4; ++i) {
    if (!(ifp->addressFlags[i] & TF_ADDR_CONFIGURED)) continue;
    if (p2p) {
      if (tfNetIfPeerAddress(ifp) == address) {
        *index = i;
        return 0;
      }
      continue;
    }
    // The XOR leaves the differing bits: 0x0A000105 and 0x0A000142 differ by 0x47, which mask
    // 0xFFFFFF00 clears, so they share a subnet. A zero mask would match any address and is
    // excluded.
    if (ifp->netmask[i] != 0 && ((ifp->address[i] ^ address) & ifp->netmask[i]) == 0) {
      *index = i;
      return 0;
    }
  }
  return TF_ENOENT;
}

// Succeeds for an address whose network part is zero, such as 0x00000005 under mask 0xFFFFFF00.
// tfIpInput does not forward datagrams from such a source, since no answer could be routed back to
// it.
int32_t tfIpZeroNetIndex(NetInterface* ifp, uint32_t address, int32_t* index) {
  for (int32_t i = 0; i < 4; ++i) {
    if ((ifp->addressFlags[i] & TF_ADDR_CONFIGURED) && ifp->netmask[i] != 0xFFFFFFFFu &&
        (address & ifp->netmask[i]) == 0) {
      *index = i;
      return 0;
    }
  }
  return TF_ENOENT;
}

uint32_t tfIpTimestamp(void) {
  uint32_t seconds, fraction;
  // Without a time of day the tick count serves, and the top bit marks the value as something
  // other than milliseconds since midnight.
  if (tfPortTimeOfDay(&seconds, &fraction) != 0) return 0x80000000u | tfClock.now;
  // fraction counts units of 1/2^32 second, hence the 64-bit product: 0x80000000 gives 500 ms.
  // With seconds at 86401 the result is 1500.
  uint32_t ms = (seconds % 86400u) * 1000u + static_cast<uint32_t>((static_cast<uint64_t>(fraction) * 1000u) >> 32);
  return ms;
}

static int32_t tfFirstConfigured(NetInterface* ifp) {
  for (int32_t i = 0; i < 4; ++i) {
    if (ifp->addressFlags[i] & TF_ADDR_CONFIGURED) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Source routes.

int32_t tfIpReverseSourceRoute(uint8_t* header, uint32_t header_length, uint32_t address, uint8_t* copy) {
  // Rewrites the source route in place so that a reply can retrace it, and answers its new length,
  // or 0 if there is none or nothing remains. The result cannot outgrow the old option; freed
  // bytes become no-operations, so the header length still holds.
  uint8_t* o = header + 20;
  uint8_t* end = header + header_length;
  while (o < end) {
    uint8_t type = o[0] & 0x1F;
    if (type == OPT_END) break;
    if (type == OPT_NOP) {
      ++o;
      continue;
    }
    if (o + 1 >= end || o[1] < 2 || o + o[1] > end) break;
    uint8_t length = o[1];
    if ((type == OPT_LSRR || type == OPT_SSRR) && length > 6) {
      uint8_t pointer = o[2];
      // The pointer is 1-based and starts at 4, so 12 means two hops visited. The clamp below
      // keeps the copy inside the option when the pointer runs past it.
      uint32_t recorded = pointer > 4 ? (pointer - 4) / 4 : 0;
      uint32_t listed = (length - 3) / 4;
      if (recorded > listed) recorded = listed;
      uint8_t out[40];
      uint32_t n = 0;
      out[0] = o[0];
      out[2] = 4;
      // Visited hops are taken last to first: A, B becomes B, A. The final destination is not
      // among them; tfIpRoute appends it when the reply is routed.
      for (uint32_t i = recorded; i > 0; --i) {
        memcpy(out + 3 + 4 * n, o + 3 + 4 * (i - 1), 4);
        ++n;
      }
      uint32_t first = tfGet32(o + 3);
      if (recorded == 0 && first != address) {
        memcpy(out + 3 + 4 * n, o + 3, 4);
        ++n;
      }
      uint8_t new_length = n == 0 ? 0 : static_cast<uint8_t>(3 + 4 * n);
      out[1] = new_length;
      if (new_length) memcpy(o, out, new_length);
      memset(o + new_length, OPT_NOP, length - new_length);
      if (copy && new_length) memcpy(copy, out, new_length);
      return new_length;
    }
    o += length;
  }
  return 0;
}

// Answers the first listed address that is not ours, the first entry if they all are, and 0 if no
// usable source route is found.
uint32_t tfIpSourceRouteFinal(const uint8_t* options, uint32_t length) {
  const uint8_t* o = options;
  const uint8_t* end = options + length;
  while (o < end) {
    uint8_t type = o[0] & 0x1F;
    if (type == OPT_END) break;
    if (type == OPT_NOP) {
      ++o;
      continue;
    }
    if (o + 1 >= end || o[1] < 2 || o + o[1] > end) break;
    if ((type == OPT_LSRR || type == OPT_SSRR) && o[1] >= 7) {
      uint32_t listed = (o[1] - 3) / 4;
      for (uint32_t i = 0; i < listed; ++i) {
        uint32_t a = tfGet32(o + 3 + 4 * i);
        if (!tfNetIfOwningAddress(a, nullptr)) return a;
      }
      return tfGet32(o + 3);
    }
    o += o[1];
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Input.

struct OptionSlots {
  // These three point at places in the header that wait for one of our addresses. tfIpInput fills
  // them for a local destination, tfIpForwardPacket once the outgoing interface is known.
  uint8_t* sourceRoute;
  uint8_t* recordRoute;
  uint8_t* timestamp;
  // One bit per option number, such as 1 << 9 for a strict source route. A non-zero value also
  // makes the forwarder compute the header checksum in full.
  uint32_t kinds;
};

// Walks the options; answers 0, or the offset of the byte a parameter problem points at + 1.
static uint32_t tfIpOptions(NetPacket* packet, uint8_t* header, uint32_t hlen, bool for_us,
                            OptionSlots* slots, bool* unreachable_sr) {
  // Pointers and stamps are updated in the header during the walk, which leaves its checksum
  // stale. tfIpInput renews it for a local destination, tfIpForwardPacket for a transit one.
  uint8_t* o = header + 20;
  uint8_t* end = header + hlen;
  bool seen_source_route = false;
  while (o < end) {
    uint8_t type = o[0] & 0x1F;
    if (type == OPT_END) break;
    if (type == OPT_NOP) {
      ++o;
      continue;
    }
    if (o + 1 >= end) return static_cast<uint32_t>(o - header) + 1 + 1;
    uint8_t length = o[1];
    // Adding 1 leaves 0 free to mean success, and the caller takes it off again: a bad length byte
    // at offset 21 is returned as 22.
    if (length < 2 || o + length > end) return static_cast<uint32_t>(o + 1 - header) + 1;
    if (type == OPT_RR || type == OPT_LSRR || type == OPT_SSRR) {
      if (length < 3) return static_cast<uint32_t>(o + 1 - header) + 1;
      uint8_t pointer = o[2];
      if (pointer < 4) return static_cast<uint32_t>(o + 2 - header) + 1;
      if (type != OPT_RR) {
        if (seen_source_route) return static_cast<uint32_t>(o - header) + 1;
        seen_source_route = true;
        slots->kinds |= 1u << type;
        if (!for_us) {
          // We are not the addressed hop. A loose route may cross such a router untouched, but a
          // strict one requires each hop to be listed.
          if (type == OPT_SSRR) *unreachable_sr = true;
          o += length;
          continue;
        }
        bool took = false;
        // Swaps the next listed address with the destination. With pointer 4 and length 11 the
        // entry at o + 3 is exchanged and the pointer becomes 8. Addresses of ours are used up in
        // the same pass, so the loop ends at the first foreign hop or at the end of the list.
        while (pointer + 3 <= length) {
          uint32_t next = tfGet32(o + pointer - 1);
          uint32_t old_destination = tfGet32(header + 16);
          tfPut32(header + 16, next);
          tfPut32(o + pointer - 1, old_destination);
          slots->sourceRoute = o + pointer - 1;
          pointer = static_cast<uint8_t>(pointer + 4);
          o[2] = pointer;
          took = true;
          if (!tfNetIfOwningAddress(next, nullptr)) break;
        }
        (void)took;
      } else {
        slots->kinds |= 1u << type;
        if (pointer + 3 <= length) {
          slots->recordRoute = o + pointer - 1;
          o[2] = static_cast<uint8_t>(pointer + 4);
        }
      }
    } else if (type == OPT_TS) {
      if (length < 4) return static_cast<uint32_t>(o + 1 - header) + 1;
      uint8_t pointer = o[2];
      uint8_t overflow = o[3] >> 4;
      uint8_t flag = o[3] & 0x0F;
      if (pointer < 5) return static_cast<uint32_t>(o + 2 - header) + 1;
      // The overflow count has four bits; at 15 it cannot record another miss, so the datagram is
      // refused. Flag 3 does not use the count here.
      if (overflow == 15 && flag != 3) return static_cast<uint32_t>(o + 3 - header) + 1;
      slots->kinds |= 1u << type;
      if (flag == 0) {
        if (pointer + 3 <= length) {
          tfPut32(o + pointer - 1, tfIpTimestamp());
          o[2] = static_cast<uint8_t>(pointer + 4);
        } else if (overflow < 15) {
          o[3] = static_cast<uint8_t>(((overflow + 1) << 4) | flag);
        }
      } else if (flag == 1) {
        // Entries are eight bytes, address then time. With pointer 5 and length 12 the address
        // belongs at o + 4 and the time at o + 8; the address is filled in later through slots.
        if (pointer + 7 <= length) {
          slots->timestamp = o + pointer - 1;
          tfPut32(o + pointer + 3, tfIpTimestamp());
          o[2] = static_cast<uint8_t>(pointer + 8);
        } else if (overflow < 15) {
          o[3] = static_cast<uint8_t>(((overflow + 1) << 4) | flag);
        }
      } else if (flag == 3) {
        // The sender named the hosts that should stamp, so nothing is written unless the next
        // listed address is ours.
        if (pointer + 7 <= length && tfNetIfOwningAddress(tfGet32(o + pointer - 1), nullptr)) {
          tfPut32(o + pointer + 3, tfIpTimestamp());
          o[2] = static_cast<uint8_t>(pointer + 8);
        }
      } else {
        return static_cast<uint32_t>(o + 3 - header) + 1;
      }
    }
    o += length;
  }
  (void)packet;
  return 0;
}

static void tfIpHeaderError(NetInterface* ifp, NetPacket* packet) {
  tfIpStats.headerErrors++;
  ifp->ip.headerErrors++;
  tfPacketFree(packet);
}

static void tfIpDeliver(NetPacket* packet, uint8_t protocol) {
  switch (protocol) {
    case 1: tfIcmpInput(packet); break;
    case 2: tfIgmpInput(packet); break;
    case 6: tfTcpSegmentIn(packet); break;
    case 17: tfUdpInput(packet); break;
    default: tfRawInput(packet); break;
  }
}

void tfIpInput(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  tfCounterAdd(&tfIpStats.received, 1);
  tfCounterAdd(&ifp->datagramsIn, 1);
  uint8_t* h = packet->data;
  // At least one byte must follow the smallest header, and that header must lie in the first
  // segment because it is read through h.
  if (packet->totalLength < 21 || packet->segmentLength < 20) {
    tfIpHeaderError(ifp, packet);
    return;
  }
  uint32_t hlen = (h[0] & 0x0F) * 4u;
  uint32_t total = tfGet16(h + 2);
  uint32_t source = tfGet32(h + 12);
  uint32_t destination = tfGet32(h + 16);
  int32_t bindex;
  // Order matters: the length tests come first, so the checksums run over bytes that are present.
  // Group and reserved addresses, from 0xE0000000 up, cannot be a source, nor can a broadcast
  // address of this interface; loopback sources are accepted on the loopback alone.
  if ((h[0] >> 4) != 4 || hlen < 20 || total <= hlen || packet->totalLength < total ||
      packet->segmentLength < hlen ||
      (hlen == 20 ? tfIpHeaderChecksum(h) != 0 : tfPacketChecksum(packet, hlen, nullptr, 0) != 0) ||
      (source >> 29) == 7 || ((source >> 24) == 127 && ifp != tfLoopbackInterface()) ||
      ((ifp->linkFlags & TF_LINKF_BROADCAST) && tfIpBroadcastIndex(ifp, source, &bindex) == 0)) {
    tfIpHeaderError(ifp, packet);
    return;
  }
  // Our own address as the source of a datagram from outside is a forgery (or our own frame
  // reflected): answered, it would be answered by ourselves.  Only the loopback carries it.
  if (ifp != tfLoopbackInterface() && source != 0 && tfNetIfOwningAddress(source, nullptr)) {
    tfIpStats.ownSource++;
    ifp->ip.ownSource++;
    tfPacketFree(packet);
    return;
  }
  // Links may pad short frames: 46 bytes received for a total length of 40 are cut to 40, or the
  // padding would pass as payload.
  tfPacketTrimTo(packet, total);
  packet->ipHeaderLength = static_cast<uint8_t>(hlen);
  packet->linkProtocol = TF_LINK_IPV4;
  // A non-zero answer from the hook drops the datagram. The last argument is 2 on input and 1 in
  // tfIpSend.
  if ((ifp->hookFlags & 1) && ifp->ipHook && ifp->ipHook(ifp, packet, 2) != 0) {
    tfPacketFree(packet);
    return;
  }
  int32_t local_index = 0;
  NetInterface* local = tfNetIfOwningAddress(destination, &local_index);
  OptionSlots slots = {nullptr, nullptr, nullptr, 0};
  if (hlen > 20) {
    bool unreachable_sr = false;
    uint32_t problem = tfIpOptions(packet, h, hlen, local != nullptr, &slots, &unreachable_sr);
    // tfIcmpError takes over the packet here and in the branch below, so neither path may free it
    // again.
    if (problem) {
      tfIpStats.headerErrors++;
      ifp->ip.headerErrors++;
      tfIcmpError(packet, 12, 0, problem - 1, ifp, 0);
      return;
    }
    if (unreachable_sr) {
      tfIcmpError(packet, 3, 5, 0, ifp, 0);
      return;
    }
    // A source route may have moved the destination on to the next hop.
    destination = tfGet32(h + 16);
    if (slots.sourceRoute) local = tfNetIfOwningAddress(destination, &local_index);
    if (local) {
      uint32_t own = local->address[local_index];
      if (slots.recordRoute) tfPut32(slots.recordRoute, own);
      if (slots.timestamp) tfPut32(slots.timestamp, own);
      if (slots.sourceRoute) tfPut32(slots.sourceRoute, own);
      tfPut16(h + 10, 0);
      tfPut16(h + 10, tfPacketChecksum(packet, hlen, nullptr, 0));
    }
  }

  uint16_t cls = 0;
  uint16_t link_class = packet->destFlags & (TF_DEST_UNICAST | TF_DEST_LINK_BROADCAST | TF_DEST_LINK_MULTICAST);
  uint8_t protocol = h[9];
  int32_t index = 0;
  if (local) {
    cls = TF_DEST_DELIVER | TF_DEST_THIS_HOST;
    index = local_index;
  } else if (ifp->flags & TF_IFF_ACCEPT_ALL) {
    local = ifp;
    cls = TF_DEST_DELIVER | TF_DEST_THIS_HOST;
  } else if (destination == 0xFFFFFFFFu ||
             // A DHCP or BOOTP server may answer a client that has no address yet at the
             // address it offers: while the client runs, its port takes that as a broadcast.
             (protocol == 17 && (ifp->flags & (TF_IFF_DHCP | TF_IFF_BOOTP)) &&
              packet->segmentLength >= hlen + 4 && tfGet16(h + hlen + 2) == 68)) {
    local = ifp;
    cls = TF_DEST_DELIVER | TF_DEST_IP_BROADCAST;
    // Prefers the slot on the sender's subnet, so an answer carries a source address the sender
    // can reach directly.
    if (tfIpSubnetIndex(ifp, source, &index) != 0) index = tfFirstConfigured(ifp) < 0 ? 0 : tfFirstConfigured(ifp);
  } else if (tfIsMulticast(destination)) {
    tfCounterAdd(&ifp->multicastPacketsIn, 1);
    tfCounterAdd(&ifp->multicastOctetsIn, packet->totalLength);
    local = ifp;
    // A datagram from tfIpLoopMulticast arrives on the loopback, but the membership belongs to the
    // interface it was sent on.
    NetInterface* ask = (ifp == tfLoopbackInterface() && packet->loopInterface) ? packet->loopInterface : ifp;
    int32_t group_index;
    if (tfIgmpGroupIndex(ask, destination, &group_index) == 0) {
      cls = TF_DEST_DELIVER | TF_DEST_IP_MULTICAST;
      index = group_index;
      if ((destination >> 8) == 0xE00000 && tfIpSubnetIndex(ifp, source, &group_index) == 0) index = group_index;
    } else if (protocol == 2) {
      cls = TF_DEST_DELIVER | TF_DEST_IP_MULTICAST;
      // IGMP is taken even for groups not joined here. With -1 the test before delivery leaves
      // addressIndex and the local address word as they are.
      index = -1;
    } else {
      tfPacketFree(packet);
      return;
    }
  } else {
    NetInterface* owner = nullptr;
    int32_t bi = 0;
    for (NetInterface* i = tfNetIfFirst(); i; i = i->next) {
      if (tfIpBroadcastIndex(i, destination, &bi) == 0) {
        owner = i;
        break;
      }
    }
    if (owner) {
      local = owner;
      index = bi;
      cls = TF_DEST_DELIVER | TF_DEST_IP_BROADCAST;
      // A directed broadcast may be forwarded as well as delivered. It goes back to the link it
      // came from only if it arrived as link unicast, when the other hosts there have not heard it
      // yet.
      if (tfSettings.forwarding && tfSettings.directedBroadcastForwarding &&
          (ifp->flags & 0x0C00) == 0x0C00 && (owner->flags & 0x0C00) == 0x0C00 &&
          (owner != ifp || (link_class & TF_DEST_UNICAST))) {
        cls |= TF_DEST_FORWARD;
      }
    } else if (tfSettings.forwarding && (ifp->flags & TF_IFF_FORWARD) &&
               !(link_class & (TF_DEST_LINK_BROADCAST | TF_DEST_LINK_MULTICAST)) && destination != 0 &&
               (destination >> 28) != 0xF && (destination >> 16) != 0xA9FE && (destination >> 24) != 127) {
      // Transit. Frames sent to a link broadcast or multicast are kept out, since each router on
      // the link would forward its own copy.
      cls = TF_DEST_FORWARD | TF_DEST_THIS_HOST;
    } else if (tfFirstConfigured(ifp) < 0 && [&] {
                 for (int32_t i = 0; i < 4; ++i) {
                   if ((ifp->addressFlags[i] & (TF_ADDR_CONFIGURING | TF_ADDR_KEEP)) == (TF_ADDR_CONFIGURING | TF_ADDR_KEEP)) return true;
                 }
                 return false;
               }()) {
      local = ifp;
      cls = TF_DEST_DELIVER | TF_DEST_THIS_HOST;
    } else {
      tfIpStats.addressErrors++;
      ifp->ip.addressErrors++;
      tfPacketFree(packet);
      return;
    }
  }
  if (cls & TF_DEST_IP_BROADCAST) tfCounterAdd(&ifp->broadcastPacketsIn, 1);
  packet->destFlags = static_cast<uint16_t>(link_class | cls);

  if (cls & TF_DEST_FORWARD) {
    int32_t zi;
    // Sources that cannot be answered beyond their link are not forwarded: zero, the link-local
    // range 0xA9FE0000, or an address without a network part.
    bool forward = source != 0 && (source >> 16) != 0xA9FE && tfIpZeroNetIndex(ifp, source, &zi) != 0;
    if (forward) {
      if (cls & TF_DEST_DELIVER) {
        // Forwarding alters and consumes its packet, so a broadcast goes on as a copy while the
        // original is delivered. The option slots point into the original's header and cannot be
        // handed along. If no copy can be made, local delivery still happens.
        NetPacket* copy = tfPacketAlloc(ifp->linkHeaderLength + 16, packet->totalLength, 0);
        if (copy) {
          tfPacketCopy(packet, copy);
          copy->destFlags = static_cast<uint16_t>(packet->destFlags & ~TF_DEST_DELIVER);
          copy->ipHeaderLength = packet->ipHeaderLength;
          tfIpForwardPacket(copy, slots.kinds, nullptr, nullptr, nullptr);
        }
      } else {
        tfIpForwardPacket(packet, slots.kinds, slots.sourceRoute, slots.recordRoute, slots.timestamp);
        return;
      }
    } else if (!(cls & TF_DEST_DELIVER)) {
      tfIpHeaderError(ifp, packet);
      return;
    }
  }

  uint16_t fragment = tfGet16(h + 6);
  packet->shared->requestedSize = h[8];  // the received TTL
  // 0x3FFF covers more-fragments and the offset but not don't-fragment: 0x4000 is a whole
  // datagram, 0x2000 a first fragment. After reassembly the packet may be a different one, so h is
  // read again.
  if (fragment & 0x3FFF) {
    tfIpStats.reassemblyRequests++;
    ifp->ip.reassemblyRequests++;
    packet = tfIpReassemble(packet);
    if (!packet) return;
    h = packet->data;
  }
  // Set after reassembly, because they belong to the packet that is delivered. Handlers such as
  // tfIcmpInput read the sender, our own address and the local interface from these fields.
  packet->shared->addressWords[0] = source;
  if (index >= 0 && local) {
    packet->addressIndex = static_cast<uint16_t>(index);
    packet->shared->addressWords[1] = local->address[index < 4 ? index : 0];
  }
  packet->shared->freeCallback = local;
  tfIpDeliver(packet, h[9]);
}

// ---------------------------------------------------------------------------------------------
// Output.

int32_t tfIpCacheFill(RouteCache* cache, uint32_t destination) {
  // The cache owns one reference, which is given back before the next lookup. The caller must hold
  // the cache's lock. A miss in the forward cache is not counted here, as tfIpForwardPacket
  // records it under noRoutes.
  if (cache->route) {
    tfRouteRelease(cache->route);
    cache->route = nullptr;
  }
  cache->destination = destination;
  int32_t code = tfRouteCacheFill(cache);
  if (code != 0 && cache != &tfIpForwardCache) tfIpStats.routeFailures++;
  return code;
}

static NetInterface* tfIpFirstAddressed(bool configuring) {
  for (NetInterface* i = tfNetIfFirst(); i; i = i->next) {
    if (i == tfLoopbackInterface()) continue;
    for (int32_t s = 0; s < 4; ++s) {
      if (i->addressFlags[s] & (configuring ? TF_ADDR_CONFIGURING : TF_ADDR_CONFIGURED)) return i;
    }
  }
  return nullptr;
}

// Chooses interface, address slot and route, and writes TOS, source and destination into the
// header. On failure the packet stays with the caller. The route is bound without a reference of
// its own, so the cache must stay locked until tfIpSend has finished with it.
int32_t tfIpRoute(NetPacket* packet, uint32_t source, uint32_t destination, uint8_t tos,
                  RouteCache* cache, uint8_t* header) {
  if (tfIsMulticast(destination)) packet->destFlags |= TF_DEST_IP_MULTICAST;
  uint32_t hlen = packet->ipHeaderLength ? packet->ipHeaderLength : 20;
  if (hlen > 20) {
    // A source route given with a locally sent datagram: the first listed hop (passing over
    // our own addresses) becomes the destination, and the real destination ends the list.
    uint8_t* o = header + 20;
    uint8_t* end = header + hlen;
    while (o < end) {
      uint8_t type = o[0] & 0x1F;
      if (type == OPT_END) break;
      if (type == OPT_NOP) {
        ++o;
        continue;
      }
      if (o + 1 >= end || o[1] < 2 || o + o[1] > end) break;
      // Pointer 4 means no hop has been used yet. If length 11 lists A and B, the destination is D
      // and A is not ours, then A becomes the destination and the list turns into B, D. Entries
      // freed by skipping our own addresses are filled with D, which keeps the length unchanged.
      if ((type == OPT_LSRR || type == OPT_SSRR) && o[1] >= 7 && o[2] == 4) {
        if (destination == 0) return TF_EDESTADDRREQ;
        uint32_t listed = (o[1] - 3u) / 4u;
        uint32_t first = 0;
        while (first + 1 < listed && tfNetIfOwningAddress(tfGet32(o + 3 + 4 * first), nullptr)) ++first;
        uint32_t hop = tfGet32(o + 3 + 4 * first);
        for (uint32_t i = first; i + 1 < listed; ++i) memcpy(o + 3 + 4 * (i - first), o + 3 + 4 * (i + 1), 4);
        tfPut32(o + 3 + 4 * (listed - 1 - first), destination);
        for (uint32_t i = listed - first; i < listed; ++i) tfPut32(o + 3 + 4 * i, destination);
        destination = hop;
        break;
      }
      o += o[1];
    }
  }
  NetInterface* ifp = nullptr;
  RouteEntry* route = nullptr;
  if (cache && tfRouteCacheCurrent(cache, destination)) {
    route = cache->route;
  } else {
    if (destination == 0) return TF_EDESTADDRREQ;
    if (tfIsMulticast(destination)) {
      // For a group the interface has to be settled first: one already set on the packet,
      // otherwise the owner of the source address. If neither is known, the route lookup below
      // decides.
      if (packet->destFlags & TF_DEST_INTERFACE_CHOSEN) ifp = packet->interface;
      else if (packet->interface) ifp = packet->interface;
      else if (source) ifp = tfNetIfOwningAddress(source, nullptr);
      if (ifp) {
        packet->interface = ifp;
        packet->destFlags |= TF_DEST_INTERFACE_CHOSEN;
      }
    } else if (destination == 0xFFFFFFFFu) {
      ifp = (packet->destFlags & TF_DEST_INTERFACE_CHOSEN) ? packet->interface : nullptr;
      if (!ifp && source) ifp = tfNetIfOwningAddress(source, nullptr);
      // With no better hint the first addressed interface serves, then one still being configured,
      // which lets a client without an address broadcast its request.
      if (!ifp) ifp = tfIpFirstAddressed(false);
      if (!ifp) ifp = tfIpFirstAddressed(true);
      if (!ifp) return TF_ENOENT;
      packet->interface = ifp;
      packet->destFlags |= TF_DEST_INTERFACE_CHOSEN | TF_DEST_IP_BROADCAST;
      if ((ifp->linkFlags & TF_LINKF_POINT_TO_POINT) && ifp->broadcast[0]) destination = tfNetIfPeerAddress(ifp);
    }
    if (!ifp && !(packet->destFlags & TF_DEST_LINK_KNOWN) && cache) {
      if (tfIpCacheFill(cache, destination) == 0) {
        route = cache->route;
      } else {
        // Without a route, a multicast can still leave by the first addressed interface, and so
        // can other traffic if that link needs no address resolution.
        NetInterface* any = tfIpFirstAddressed(false);
        if (!any) any = tfIpFirstAddressed(true);
        if (any && (tfIsMulticast(destination) || !(any->linkFlags & TF_LINKF_RESOLVES))) {
          ifp = any;
          packet->interface = ifp;
          packet->destFlags |= TF_DEST_INTERFACE_CHOSEN;
        } else {
          return TF_EHOSTUNREACH;
        }
      }
    }
  }
  if (route) {
    packet->shared->route = route;
    // With TF_MORE_BIND_ONLY the route still supplies next hop and path MTU, but the interface and
    // slot set by the caller stand.
    if (!(packet->moreFlags & TF_MORE_BIND_ONLY)) {
      packet->destFlags |= TF_DEST_ROUTE_BOUND | TF_DEST_INTERFACE_CHOSEN;
      packet->interface = route->interface;
      packet->addressIndex = route->multihomeIndex;
      int32_t si;
      if (source && route->interface && tfNetIfFindAddress(route->interface, source, &si) == 0) {
        packet->addressIndex = static_cast<uint16_t>(si);
      }
    } else {
      packet->destFlags |= TF_DEST_ROUTE_BOUND;
    }
  }
  if (!packet->interface) return TF_EHOSTUNREACH;
  // An unset source takes the address of the chosen slot. With the keep flag the header carries
  // zero even if a source was passed in.
  if (!(packet->moreFlags & TF_MORE_KEEP_ZERO_SOURCE)) {
    if (source == 0 && packet->addressIndex < 4) source = packet->interface->address[packet->addressIndex];
  } else {
    source = 0;
  }
  header[1] = tos;
  tfPut32(header + 12, source);
  tfPut32(header + 16, destination);
  packet->destFlags |= TF_DEST_ROUTED;
  return 0;
}

// The atomic step gives concurrent senders different values until the 16 bits wrap.
uint16_t tfIpNextIdentifier(void) { return static_cast<uint16_t>(tfPortAtomicModify(&g_identifier, 1)); }

void tfIpLoopMulticast(NetPacket* packet) {
  NetInterface* loop = tfLoopbackInterface();
  if (!loop || packet->interface == loop || packet->totalLength + 40 > 9216) return;
  // The copy shares the datagram's blocks (and so the socket's send accounting, settled when
  // the last of the two lets go of them).
  NetPacket* copy = tfPacketDuplicateChain(packet);
  if (!copy) return;
  copy->interface = loop;
  copy->loopInterface = packet->interface;  // input asks this interface for the group
  copy->destFlags = static_cast<uint16_t>(TF_DEST_INTERFACE_CHOSEN | TF_DEST_IP_MULTICAST | TF_DEST_ROUTED);
  tfIpSend(copy, nullptr);
}

// Consumes the packet whatever it answers. caller_lock may be a cache lock, which is released for
// good, or a socket's lock, which is opened around the transmission and held again on return. The
// early exits return with the socket lock still held, so its owner sees one state in each case.
int32_t tfIpSend(NetPacket* packet, TfLock* caller_lock) {
  bool socket_lock = caller_lock && caller_lock != &g_send_cache_lock && caller_lock != &g_forward_cache_lock;
  TfLock* cache_lock = socket_lock ? nullptr : caller_lock;
  uint8_t* h = packet->data;
  if (!packet->ipHeaderLength) packet->ipHeaderLength = static_cast<uint8_t>((h[0] & 0x0F) * 4);
  uint32_t hlen = packet->ipHeaderLength;
  int32_t code = 0;
  bool forwarded = (packet->destFlags & TF_DEST_FORWARD) != 0;
  // The send cache lock is taken here and kept until link addressing is done, because the bound
  // route lives on the cache's reference.
  if (!forwarded && !(packet->destFlags & TF_DEST_ROUTED)) {
    tfLock(&g_send_cache_lock);
    cache_lock = &g_send_cache_lock;
    code = tfIpRoute(packet, tfGet32(h + 12), tfGet32(h + 16), static_cast<uint8_t>(tfSettings.defaultTos),
                     &tfIpSendCache, h);
    if (code != 0) {
      tfUnlock(cache_lock);
      tfPacketFree(packet);
      return code;
    }
  }
  NetInterface* ifp = packet->interface;
  if (!forwarded) {
    tfIpStats.sent++;
    ifp->ip.sent++;
    // A caller that built the header keeps its identifier and fragment bits. Otherwise a new
    // identifier is drawn, and the mask 0x4000 preserves don't-fragment while clearing the rest.
    if (!(packet->moreFlags & TF_MORE_HEADER_BUILT)) {
      tfPut16(h + 4, tfIpNextIdentifier());
      tfPut16(h + 6, tfGet16(h + 6) & 0x4000);
    }
    h[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
    tfPut16(h + 2, static_cast<uint16_t>(packet->totalLength));
  }
  RouteEntry* route = (packet->destFlags & TF_DEST_ROUTE_BOUND) ? packet->shared->route : nullptr;
  uint32_t mtu = ifp->mtu;
  // The smaller limit rules: 1500 on the interface and 1400 learned for the path give 1400.
  if (route && route->pathMtu && route->pathMtu < mtu) mtu = route->pathMtu;
  bool fits = packet->totalLength <= mtu;
  // An oversized datagram does not go out in this form, so it is not summed here. A forwarded one
  // already had its checksum adjusted by tfIpForwardPacket.
  if (fits && !forwarded) {
    tfPut16(h + 10, 0);
    tfPut16(h + 10, hlen == 20 ? tfIpHeaderChecksum(h) : tfPacketChecksum(packet, hlen, nullptr, 0));
  }
  if ((ifp->hookFlags & 1) && ifp->ipHook && ifp->ipHook(ifp, packet, 1) != 0) {
    if (cache_lock) tfUnlock(cache_lock);
    tfPacketFree(packet);
    return 0;
  }
  // The link header goes in front of the IP header and needs room there. Making room may change
  // the packet, hence the fresh h.
  if (static_cast<uint32_t>(packet->data - packet->shared->start) < ifp->linkHeaderLength) {
    if (tfPacketMakeRoom(&packet, hlen, ifp->linkHeaderLength, 0) != 0) {
      if (cache_lock) tfUnlock(cache_lock);
      tfPacketFree(packet);
      return TF_ENOBUFS;
    }
    h = packet->data;
  }
  bool unresolved = false;
  bool refresh = false;
  uint32_t next_hop = tfGet32(h + 16);
  RouteEntry* held = nullptr;  // a reference taken for a pending resolution
  if (ifp->linkFlags & TF_LINKF_RESOLVES) {
    packet->destFlags &= static_cast<uint16_t>(~(TF_DEST_UNICAST | TF_DEST_LINK_BROADCAST | TF_DEST_LINK_MULTICAST));
    if (packet->shared->blockFlags & TF_BLOCK_LINK_HEADER_VALID) {
      packet->destFlags |= TF_DEST_LINK_KNOWN;
    } else if (!(packet->destFlags & TF_DEST_LINK_KNOWN)) {
      if (!route) {
        // Without a route the destination itself is the next hop. Broadcast and mapped group
        // addresses follow from it directly; the rest must be resolved.
        int32_t k = tfIpLinkClass(next_hop, ifp, packet->addressIndex, packet->shared->linkAddress);
        if (k == 1) packet->destFlags |= TF_DEST_LINK_KNOWN | TF_DEST_LINK_BROADCAST;
        else if (k == 2) packet->destFlags |= TF_DEST_LINK_KNOWN | TF_DEST_LINK_MULTICAST;
        else unresolved = true;
      } else {
        // Behind a gateway the frame needs the gateway's link address, so the gateway's own entry
        // replaces the route for the steps below.
        if ((route->flags & RouteGateway) && route->gatewayEntry) {
          next_hop = route->gateway;
          route = route->gatewayEntry;
          packet->shared->route = route;
        } else if (packet->moreFlags & TF_MORE_NEXT_HOP_KEY) {
          next_hop = route->key;
        }
        if (route->entryState & TF_RSTATE_DETACHED) {
          packet->shared->blockFlags &= static_cast<uint16_t>(~TF_BLOCK_RECYCLE);
          // A detached entry ages here: past its lifetime the link address is dropped and resolved
          // anew. The unsigned subtraction keeps the age right when the clock wraps.
          if ((route->flags & RouteLinkValid) && !(route->flags & RouteBroadcast) &&
              tfClock.now - route->stamp > tfSettings.linkEntryLifetime) {
            route->flags &= static_cast<uint16_t>(~RouteLinkValid);
            route->stamp = tfClock.now;
          }
        }
        if (route->flags & RouteLinkValid) {
          memcpy(packet->shared->linkAddress, route->linkAddress, 6);
          packet->destFlags |= TF_DEST_LINK_KNOWN;
          if (route->flags & RouteBroadcast) packet->destFlags |= TF_DEST_LINK_BROADCAST;
          if (route->flags & RouteMulticast) packet->destFlags |= TF_DEST_LINK_MULTICAST;
          if (route->refreshDue) {
            route->refreshDue = 0;
            refresh = true;
          }
        } else {
          unresolved = true;
          route->lifetime = TF_INFINITE;
          // The cache lock is about to be released while resolution still needs the entry, so it
          // gets a reference of its own. Each branch below must pass that reference on or release
          // it.
          tfRouteHold(route);
          held = route;
        }
      }
      packet->shared->addressWords[1] = next_hop;
    }
  }
  if (cache_lock) tfUnlock(cache_lock);
  if (socket_lock) tfUnlock(caller_lock);
  if (refresh && ifp->linkLayer->resolve) {
    tfLock(&ifp->interfaceLock);
    tfArpRequest(ifp, packet->addressIndex, next_hop, route);  // releases the interface lock
  }
  if (!fits) {
    // 0x4000 is don't-fragment. The TF_EMSGSIZE of the other branch is what makes
    // tfIpForwardPacket report that fragmentation was needed.
    if (tfSettings.fragmentation && !(tfGet16(h + 6) & 0x4000)) {
      code = tfIpFragment(packet, mtu);  // passes a held route on to resolution
      if (code == 0) {
        tfIpStats.fragmentsOk++;
        ifp->ip.fragmentsOk++;
      } else {
        tfIpStats.fragmentFailures++;
        ifp->ip.fragmentFailures++;
      }
    } else {
      tfIpStats.fragmentFailures++;
      ifp->ip.fragmentFailures++;
      if (held) tfRouteRelease(held);
      packet->shared->route = nullptr;
      tfPacketFree(packet);
      code = TF_EMSGSIZE;
    }
  } else if (!unresolved) {
    code = tfDeviceSend(packet);
  } else if (ifp->linkLayer->resolve) {
    packet->shared->route = held;
    code = ifp->linkLayer->resolve(packet);
  } else {
    if (held) tfRouteRelease(held);
    tfPacketFree(packet);
    code = TF_ENORESOLVE;
  }
  if (socket_lock) tfLock(caller_lock);
  return code;
}

// Consumes packet. The forward cache lock is taken here and released by tfIpSend, so an exit
// before that call has to unlock it itself.
void tfIpForwardPacket(NetPacket* packet, uint32_t kinds, uint8_t* source_route_slot,
                       uint8_t* record_route_slot, uint8_t* timestamp_slot) {
  NetInterface* in = packet->interface;
  uint8_t* h = packet->data;
  uint32_t hlen = (h[0] & 0x0F) * 4u;
  uint32_t next_hop = source_route_slot ? tfGet32(source_route_slot) : tfGet32(h + 16);
  if (source_route_slot) tfPut32(h + 16, next_hop);
  tfLock(&g_forward_cache_lock);
  RouteEntry* route = nullptr;
  if (tfRouteCacheCurrent(&tfIpForwardCache, next_hop)) {
    route = tfIpForwardCache.route;
  } else if (tfIpCacheFill(&tfIpForwardCache, next_hop) == 0) {
    route = tfIpForwardCache.route;
  }
  if (!route) {
    tfUnlock(&g_forward_cache_lock);
    tfIpStats.noRoutes++;
    in->ip.noRoutes++;
    tfIcmpError(packet, 3, 1, 0, in, 0);
    return;
  }
  // A strict source route demands a directly attached next hop, and a route through a gateway
  // breaks that.
  if ((route->flags & RouteGateway) && (kinds & (1u << OPT_SSRR))) {
    tfUnlock(&g_forward_cache_lock);
    tfIcmpError(packet, 3, 5, 0, in, 0);
    return;
  }
  NetInterface* out = route->interface;
  if (!out) tfOsFatal("tfIpForwardPacket", "Null device pointer in routing entry");
  uint32_t out_address = route->multihomeIndex < 4 ? out->address[route->multihomeIndex] : 0;
  if (source_route_slot) tfPut32(source_route_slot, out_address);
  if (record_route_slot) tfPut32(record_route_slot, out_address);
  if (timestamp_slot) tfPut32(timestamp_slot, out_address);
  // Going back out of the arrival interface makes sense on a shared link, where the next hop may
  // be a neighbour. On a link without address resolution it would return the datagram to where it
  // came from.
  if (!(out->flags & TF_IFF_FORWARD) || (out == in && !(out->linkFlags & TF_LINKF_RESOLVES))) {
    tfUnlock(&g_forward_cache_lock);
    tfIpStats.noRoutes++;
    in->ip.noRoutes++;
    tfPacketFree(packet);
    return;
  }
  // Tested before the decrement, so a datagram arriving with TTL 1 ends here and none leaves with
  // 0.
  if (h[8] < 2) {
    tfUnlock(&g_forward_cache_lock);
    tfIpStats.headerErrors++;
    in->ip.headerErrors++;
    tfIcmpError(packet, 11, 0, 0, in, 0);
    return;
  }
  h[8]--;
  // Options may have been rewritten, so with any present the header is summed anew. Otherwise just
  // the TTL, the high byte of its word, fell by one; the word dropped by 0x0100 and the checksum
  // rises by as much, from 0xB1E6 to 0xB2E6.
  if (kinds) {
    tfPut16(h + 10, 0);
    tfPut16(h + 10, tfPacketChecksum(packet, hlen, nullptr, 0));
  } else {
    tfPut16(h + 10, tfChecksumAdd(tfGet16(h + 10), 0x0100));
  }
  // tfIpSend consumes the packet even when it fails, so the part an error would quote is saved
  // first, along with the receiving interface, flags and link address that tfIcmpError works from.
  // Without memory for it forwarding proceeds, but a failure goes unreported.
  NetPacket* copy = tfPacketAlloc(16 + 14, hlen + 8 < packet->totalLength ? hlen + 8 : packet->totalLength, 0);
  if (copy) {
    tfPacketCopyOut(packet, 0, copy->data, copy->totalLength);
    copy->interface = in;
    copy->destFlags = packet->destFlags;
    memcpy(copy->shared->linkAddress, packet->shared->linkAddress, 6);
    h[8]++;  // the copy quotes the datagram as it arrived
    copy->data[8] = h[8];
    h[8]--;
  }
  packet->interface = out;
  packet->addressIndex = route->multihomeIndex;
  packet->shared->route = route;
  // TF_DEST_FORWARD makes tfIpSend leave identifier, length and checksum alone and not count the
  // datagram as sent by this host.
  packet->destFlags = TF_DEST_FORWARD | TF_DEST_ROUTED | TF_DEST_ROUTE_BOUND | TF_DEST_INTERFACE_CHOSEN;
  packet->ipHeaderLength = static_cast<uint8_t>(hlen);
  int32_t code = tfIpSend(packet, &g_forward_cache_lock);
  if (code == 0) {
    tfIpStats.forwarded++;
    in->ip.forwarded++;
    if (copy) tfPacketFree(copy);
    return;
  }
  if (!copy) return;
  if (code == TF_EHEADER || code == TF_ENOBUFS) tfIcmpError(copy, 4, 0, 0, in, 0);
  else if (code == TF_EMSGSIZE) tfIcmpError(copy, 3, 4, 0, in, 0);
  else tfIcmpError(copy, 3, 1, 0, in, 0);
}

// ---------------------------------------------------------------------------------------------
// Link multicast addresses.

int32_t tfLinkMulticastUpdate(NetInterface* ifp, const uint8_t* link, int32_t operation) {
  // Keeps two parallel arrays, six-byte addresses in linkPrivate and their user counts in
  // multicastCounts. Operation 0 adds, anything else removes, and a null link asks for all
  // multicasts.
  auto* table = static_cast<uint8_t*>(ifp->linkPrivate);
  auto control = [&](int32_t code) -> int32_t {
    if (!ifp->driverIoctl) return 0;
    return ifp->driverIoctl(ifp, code, table, ifp->multicastUsed * 6);
  };
  if (!link) {
    // Requests for all multicasts are counted. While one is open, changes to the table are not
    // passed to the driver; when the last one goes, the 0x0800 call hands over the table as it
    // then stands.
    if (operation == 0) {
      ifp->allMulticastCount++;
      return control(0x1000);
    }
    if (ifp->allMulticastCount == 0) return 0;
    if (--ifp->allMulticastCount == 0) return control(0x0800);
    return 0;
  }
  int32_t found = -1;
  for (int32_t i = 0; i < ifp->multicastUsed; ++i) {
    if (memcmp(table + 6 * i, link, 6) == 0) {
      found = i;
      break;
    }
  }
  if (operation == 0) {
    // tfIpLinkClass maps 32 groups onto each link address, so one entry may have several users and
    // goes only when its count reaches zero.
    if (found >= 0) {
      ifp->multicastCounts[found]++;
      return 0;
    }
    if (ifp->multicastUsed == ifp->multicastCapacity) {
      // The table grows by 16 entries, twice at most: from a capacity of 0 it ends at 32. If
      // either new block cannot be had, the old table stays in use unchanged.
      if (ifp->multicastGrowSteps >= 2) return TF_ENOBUFS;
      uint16_t capacity = static_cast<uint16_t>(ifp->multicastCapacity + 16);
      auto* nt = static_cast<uint8_t*>(tfRawAlloc(capacity * 6u));
      auto* nc = static_cast<uint16_t*>(tfRawAlloc(capacity * 2u));
      if (!nt || !nc) {
        tfRawFree(nt);
        tfRawFree(nc);
        return TF_ENOBUFS;
      }
      if (table) memcpy(nt, table, ifp->multicastUsed * 6u);
      if (ifp->multicastCounts) memcpy(nc, ifp->multicastCounts, ifp->multicastUsed * 2u);
      tfRawFree(table);
      tfRawFree(ifp->multicastCounts);
      ifp->linkPrivate = table = nt;
      ifp->multicastCounts = nc;
      ifp->multicastCapacity = capacity;
      ifp->multicastGrowSteps++;
    }
    memcpy(table + 6 * ifp->multicastUsed, link, 6);
    ifp->multicastCounts[ifp->multicastUsed] = 1;
    ifp->multicastUsed++;
    return ifp->allMulticastCount ? 0 : control(0x0800);
  }
  if (found < 0) return TF_ENOENT;
  if (--ifp->multicastCounts[found] > 0) return 0;
  // Closes the gap in both arrays in step, because an index must name the same address in each.
  for (int32_t i = found; i + 1 < ifp->multicastUsed; ++i) {
    memcpy(table + 6 * i, table + 6 * (i + 1), 6);
    ifp->multicastCounts[i] = ifp->multicastCounts[i + 1];
  }
  ifp->multicastUsed--;
  return ifp->allMulticastCount ? 0 : control(0x0800);
}
