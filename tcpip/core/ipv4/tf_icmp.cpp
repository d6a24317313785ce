// ICMP: answers echo requests (and, when switched on, address-mask requests and router
// solicitations), learns from redirects, router advertisements, address-mask replies and
// fragmentation-needed reports, passes error reports to the sockets they concern, and sends
// the error and control messages of the IPv4 layer.
#include <string.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/core/tf_upper.h"

// Handles the ICMP messages that tfIpInput delivers and builds those the stack originates.
// tfIcmpInput checks a message, then turns it round in place through tfIcmpReply, queues it to a
// socket, feeds the routing code, or maps it to an error that tfIcmpReportError takes to the
// socket behind the quoted datagram. tfIcmpError and tfIcmpSendControl write fresh messages. What
// goes out leaves through tfIpSend, which completes the IP header and consumes the packet, so
// nothing here touches a packet after that call.
TfIcmpStats tfIcmpStats;
static uint16_t g_control_sequence;

static void tfIcmpCountIn(uint8_t type) {
  if (type < 19) tfIcmpStats.inType[type]++;
}
static void tfIcmpCountOut(uint8_t type) {
  tfIcmpStats.out++;
  if (type < 19) tfIcmpStats.outType[type]++;
}

// Serves both directions: with the checksum field zeroed it gives the value to store, and over a
// received message it gives 0 when the message is intact. The first segment must be put back,
// since callers go on using packet->data as the IP header.
static uint16_t tfIcmpSum(NetPacket* packet, uint32_t hlen) {
  // The ICMP message starts hlen bytes into the packet; sum it as its own chain.
  uint8_t* saved_data = packet->data;
  uint32_t saved_length = packet->segmentLength;
  packet->data += hlen;
  packet->segmentLength -= hlen;
  uint16_t sum = tfPacketChecksum(packet, packet->totalLength - hlen, nullptr, 0);
  packet->data = saved_data;
  packet->segmentLength = saved_length;
  return sum;
}

static bool tfIcmpIsError(uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Takes over packet and frees it whether or not a message goes out. A caller that may still need
// an error later passes a copy, as tfIpForwardPacket does.
void tfIcmpError(NetPacket* packet, uint8_t type, uint8_t code, uint32_t pointer,
                 NetInterface* ifp, uint32_t gateway) {
  uint8_t* h = packet->data;
  uint32_t hlen = (h[0] & 0x0F) * 4u;
  uint32_t source = tfGet32(h + 12);
  uint32_t destination = tfGet32(h + 16);
  uint16_t field = tfGet16(h + 6);
  bool about_error = false;
  if (h[9] == 1 && packet->totalLength > hlen) {
    uint8_t quoted_type = 0;
    tfPacketCopyOut(packet, hlen, &quoted_type, 1);
    about_error = tfIcmpIsError(quoted_type);
  }
  int32_t bi;
  bool broadcast = (packet->destFlags & (TF_DEST_LINK_BROADCAST | TF_DEST_LINK_MULTICAST |
                                         TF_DEST_IP_BROADCAST | TF_DEST_IP_MULTICAST)) ||
                   destination == 0xFFFFFFFFu || (destination >> 28) == 0xE ||
                   (ifp && tfIpBroadcastIndex(ifp, destination, &bi) == 0);
  // No error is sent about another ICMP error, a broadcast or multicast, a later fragment, or a
  // source that cannot be answered. Otherwise one bad broadcast could draw an answer from each
  // host that hears it. 0x1FFF isolates the fragment offset, so a first fragment, with offset 0,
  // still qualifies.
  if (!ifp || about_error || broadcast || (field & 0x1FFF) != 0 || source == 0 || (source >> 24) == 127) {
    tfPacketFree(packet);
    return;
  }
  // The quote is the IP header plus 8 bytes, enough for the ports: a 100-byte datagram with a
  // 20-byte header gives 28 quoted bytes and a 56-byte message. A shorter datagram is quoted
  // whole.
  uint32_t quoted = hlen + 8 < packet->totalLength ? hlen + 8 : packet->totalLength;
  NetPacket* m = tfPacketAlloc(ifp->linkHeaderLength + 16, 20 + 8 + quoted, 0);
  if (!m) {
    tfIcmpStats.allocationFailures++;
    tfPacketFree(packet);
    return;
  }
  uint8_t* ip = m->data;
  uint8_t* icmp = ip + 20;
  memset(ip, 0, 28);
  icmp[0] = type;
  icmp[1] = code;
  if (type == 5) tfPut32(icmp + 4, gateway);
  else if (type == 12) icmp[4] = static_cast<uint8_t>(pointer);
  else if (type == 3 && code == 4) tfPut16(icmp + 6, ifp->mtu);
  tfPacketCopyOut(packet, 0, icmp + 8, quoted);
  // The packet is narrowed to the ICMP part for the checksum, whose own field is still zero, and
  // then widened again to take in the IP header.
  m->data = icmp;
  m->segmentLength = m->totalLength = 8 + quoted;
  tfPut16(icmp + 2, tfPacketChecksum(m, 8 + quoted, nullptr, 0));
  m->data = ip;
  m->segmentLength = m->totalLength = 28 + quoted;
  ip[0] = 0x45;
  ip[1] = 0xE0;
  ip[8] = 255;
  ip[9] = 1;
  int32_t index = 0;
  uint32_t from;
  int32_t own;
  // Source address, in order of preference: the datagram's own destination if the setting asks for
  // it and it is ours, this interface's address on the sender's subnet, its first configured
  // address, slot 0.
  if (tfSettings.icmpErrorSourceFromDestination && tfNetIfOwningAddress(destination, &own)) {
    from = destination;
  } else if (tfIpSubnetIndex(ifp, source, &index) == 0) {
    from = ifp->address[index];
  } else {
    int32_t first = -1;
    for (int32_t i = 0; i < 4 && first < 0; ++i) {
      if (ifp->addressFlags[i] & TF_ADDR_CONFIGURED) first = i;
    }
    index = first < 0 ? 0 : first;
    from = ifp->address[index];
  }
  tfPut32(ip + 12, from);
  tfPut32(ip + 16, source);
  m->ipHeaderLength = 20;
  m->interface = ifp;
  m->addressIndex = static_cast<uint16_t>(index);
  m->linkProtocol = TF_LINK_IPV4;
  // Marked as routed, so tfIpSend takes the interface as given. The error returns to the link
  // address stored with the datagram, which is why packet is freed only after that copy.
  m->destFlags = TF_DEST_ROUTED | TF_DEST_INTERFACE_CHOSEN;
  if (ifp->linkFlags & TF_LINKF_RESOLVES) {
    memcpy(m->shared->linkAddress, packet->shared->linkAddress, 6);
    m->destFlags |= TF_DEST_LINK_KNOWN;
  }
  tfPacketFree(packet);
  tfIcmpCountOut(type);
  tfIpSend(m, nullptr);
}

// Turns a request into its reply in the same buffer; the caller has already changed the ICMP type
// and gives the packet up. A non-zero adjust is added to the old checksum, which suffices when one
// word changed by a known amount; 0 has the message summed afresh.
void tfIcmpReply(NetPacket* packet, int32_t adjust) {
  uint8_t* h = packet->data;
  uint32_t hlen = (h[0] & 0x0F) * 4u;
  uint8_t* icmp = h + hlen;
  if (adjust) {
    tfPut16(icmp + 2, tfChecksumAdd(tfGet16(icmp + 2), static_cast<uint16_t>(adjust)));
  } else {
    tfPut16(icmp + 2, 0);
    tfPut16(icmp + 2, tfIcmpSum(packet, hlen));
  }
  uint32_t source = tfGet32(h + 12);
  if (source == 0) source = 0xFFFFFFFFu;
  // tfIpInput stored the local interface's address here. It matters for a request sent to a
  // broadcast address, which cannot serve as the reply's source.
  uint32_t local = packet->shared->addressWords[1];
  if (local == 0) local = tfGet32(h + 16);
  bool source_routed = hlen > 20 && tfIpReverseSourceRoute(h, hlen, local, nullptr) > 0;
  NetInterface* ifp = packet->interface;
  packet->ipHeaderLength = static_cast<uint8_t>(hlen);
  packet->linkProtocol = TF_LINK_IPV4;
  h[8] = 255;
  tfPut16(h + 6, 0);
  h[1] = 0xE0;
  tfPut32(h + 12, local);
  tfPut32(h + 16, source);
  // Left set, this flag would make tfIpSend skip link addressing as though a finished link header
  // stood before the data.
  packet->shared->blockFlags &= static_cast<uint16_t>(~TF_BLOCK_LINK_HEADER_VALID);
  packet->shared->route = nullptr;
  if (!tfSettings.icmpRouteReplies && !source_routed) {
    // Straight back on the receiving interface to the sender's link address.
    packet->destFlags = TF_DEST_ROUTED | TF_DEST_INTERFACE_CHOSEN;
    if (ifp->linkFlags & TF_LINKF_RESOLVES) packet->destFlags |= TF_DEST_LINK_KNOWN;
  } else {
    // Routed like any datagram of ours (a source route picks its first hop); a routing failure
    // drops the reply.
    packet->destFlags = 0;
  }
  tfIcmpCountOut(icmp[0]);
  tfIpSend(packet, nullptr);
}

int32_t tfIcmpSendControl(NetInterface* ifp, uint16_t multihome, uint16_t dest_flags,
                          uint32_t source, uint32_t destination, uint8_t type, uint8_t code,
                          uint32_t parameter) {
  uint32_t length = type == 9 ? 16 : (type == 17 || type == 18) ? 12 : 8;
  NetPacket* m = tfPacketAlloc(ifp->linkHeaderLength + 16, 20 + length, 0);
  if (!m) {
    tfIcmpStats.allocationFailures++;
    return TF_ENOBUFS;
  }
  uint8_t* ip = m->data;
  uint8_t* icmp = ip + 20;
  memset(ip, 0, 20 + length);
  icmp[0] = type;
  icmp[1] = code;
  if (type == 9) {
    icmp[4] = 1;
    icmp[5] = 2;
    tfPut16(icmp + 6, 1800);
    tfPut32(icmp + 8, source);
  } else if (type != 10) {
    // Identifier 0xFFFF marks the stack's own echoes: tfIcmpInput passes a reply that carries it
    // to tfRouteRefresh instead of looking for a socket.
    tfPut16(icmp + 4, 0xFFFF);
    tfPut16(icmp + 6, ++g_control_sequence);
    if (type == 18) tfPut32(icmp + 8, parameter);
  }
  m->data = icmp;
  m->segmentLength = m->totalLength = length;
  tfPut16(icmp + 2, tfPacketChecksum(m, length, nullptr, 0));
  m->data = ip;
  m->segmentLength = m->totalLength = 20 + length;
  ip[0] = 0x45;
  // An echo may cross routers; the other messages concern the local link, and a TTL of 1 keeps
  // them there.
  ip[8] = type == 8 ? 255 : 1;
  ip[9] = 1;
  tfPut32(ip + 12, source);
  tfPut32(ip + 16, destination);
  m->ipHeaderLength = 20;
  m->interface = ifp;
  m->addressIndex = multihome;
  m->destFlags = dest_flags;
  m->linkProtocol = TF_LINK_IPV4;
  if (dest_flags & TF_DEST_LINK_BROADCAST) memset(m->shared->linkAddress, 0xFF, 6);
  // Set before the send, so that a quick answer already finds its request outstanding. tfIcmpInput
  // ignores mask replies while this is clear.
  if (type == 17) ifp->maskRequestOutstanding = 1;
  tfIcmpCountOut(type);
  return tfIpSend(m, nullptr);
}

// Error reports: the socket the quoted datagram came from learns of the error.
static void tfIcmpReportError(NetPacket* packet, uint32_t hlen, uint32_t icmp_length, int32_t error,
                              uint8_t type, uint8_t code) {
  uint8_t quote[8 + 60 + 8];
  uint32_t n = tfPacketCopyOut(packet, hlen, quote, sizeof quote < icmp_length ? sizeof quote : icmp_length);
  uint8_t* e = quote + 8;
  // The quoted transport header follows the quoted datagram's own header, whose length is its
  // own IHL, not ours.
  uint32_t ehlen = (e[0] & 0x0F) * 4u;
  // Needs the 8-byte ICMP header, the complete quoted IP header and 8 bytes of its payload: 40
  // bytes for a 24-byte quoted header. With less, t would lead to bytes that did not arrive.
  if (n < 8 + 20 || ehlen < 20 || icmp_length < 8 + ehlen + 8 || n < 8 + ehlen + 8) return;
  uint8_t protocol = e[9];
  uint32_t esrc = tfGet32(e + 12), edst = tfGet32(e + 16);
  const uint8_t* t = e + ehlen;
  StackSocket* s;
  // The quoted datagram was ours, so its source is the local side of the lookup. TCP needs both
  // ends to pick the connection; for UDP the local address and port do, and for an echo request
  // the identifier stands in for the port.
  if (protocol == 6) {
    s = tfSocketLookup(6, esrc, tfGet16(t), edst, tfGet16(t + 2), 0x5000);
  } else if (protocol == 17) {
    s = tfSocketLookup(17, esrc, tfGet16(t), 0, 0, 0);
  } else if (protocol == 1 && t[0] == 8) {
    s = tfSocketLookup(1, esrc, tfGet16(t + 4), 0, 0, 0);
  } else {
    s = tfSocketLookup(protocol, esrc, 0x7FFF, 0, 0, 0);
  }
  if (!s) return;
  tfSocketIcmpReport(s, error, type, code, packet->shared->addressWords[0], edst, t, nullptr);
}

void tfIcmpInput(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  // tfIpInput lends this field to the interface that owns the destination; here it is not a
  // function.
  auto* local = static_cast<NetInterface*>(packet->shared->freeCallback);
  if (packet->linkProtocol == TF_LINK_IPV4) {
    tfCounterAdd(&tfIpStats.delivered, 1);
    if (local) tfCounterAdd(&local->ip.delivered, 1);
  }
  tfIcmpStats.in++;
  uint8_t* h = packet->data;
  uint32_t hlen = (h[0] & 0x0F) * 4u;
  uint32_t length = packet->totalLength - hlen;
  NetPacket* raw = tfPacketDuplicateChain(packet);
  // The ICMP header is read through a plain pointer below, so its 8 bytes must lie in the first
  // segment. A damaged message still goes to raw input.
  if (length < 8 || packet->segmentLength < hlen + 8 || tfIcmpSum(packet, hlen) != 0) {
    tfIcmpStats.inErrors++;
    tfPacketFree(packet);
    if (raw) tfRawInput(raw);
    return;
  }
  uint8_t* icmp = h + hlen;
  uint8_t type = icmp[0], code = icmp[1];
  uint32_t sender = packet->shared->addressWords[0];
  uint16_t multihome = packet->addressIndex;
  bool arrived_on_local = local == ifp;
  tfIcmpCountIn(type);
  int32_t error = 0;
  switch (type) {
    case 0:
      if (tfGet16(icmp + 4) == 0xFFFF) {
        tfRouteRefresh(sender);
      } else if (StackSocket* s = tfSocketLookup(1, packet->shared->addressWords[1], tfGet16(icmp + 4), 0, 0, 0)) {
        if (tfSocketQueueReceive(s, packet) == 0) tfSocketNotify(s, 1, 0x04, 0);
        tfSocketFinish(s, 0x7FFF, 0, 0);
        packet = nullptr;
      }
      break;
    case 3:
      if (code == 4) {
        uint8_t quote[8 + 60];
        uint32_t n = tfPacketCopyOut(packet, hlen, quote, sizeof quote);
        if (n >= 8 + 20 && tfRoutePathMtu(tfGet32(quote + 8 + 16), tfGet16(quote + 6), quote + 8) == 0) {
          error = TF_EMSGSIZE;
        }
      } else {
        error = code <= 12 ? TF_EHOSTUNREACH : TF_ICMP_UNREACH_OTHER;
      }
      break;
    case 4: error = TF_ICMP_SOURCE_QUENCH; break;
    case 5:
      // A router keeps to its own routes and ignores redirects. The 36 bytes are the ICMP header,
      // a 20-byte quoted header and 8 bytes of its payload.
      if (!tfSettings.forwarding && !tfSettings.icmpIgnoreRedirects && length >= 36) {
        tfRouteRedirect(ifp, multihome, tfGet32(icmp + 8 + 16), tfGet32(icmp + 4), sender);
      }
      break;
    case 8:
      // Raw input is not shown echo requests. The duplicate shares its blocks with packet, so it
      // is dropped before the message is rewritten in place.
      if (raw) {
        tfPacketFree(raw);
        raw = nullptr;
      }
      if (packet->destFlags & (TF_DEST_LINK_BROADCAST | TF_DEST_IP_BROADCAST | TF_DEST_IP_MULTICAST)) break;
      icmp[0] = 0;
      if (!tfSettings.fragmentation && packet->totalLength > ifp->mtu) {
        tfPacketTrimTo(packet, ifp->mtu);
        tfPut16(h + 2, ifp->mtu);
        // Trimming changed what the checksum covers: it is computed afresh.
        tfIcmpReply(packet, 0);
      } else {
        // Type 8 became 0, so the first word fell by 0x0800 and the complemented checksum rises by
        // as much, for example from 0xB000 to 0xB800.
        tfIcmpReply(packet, 0x0800);
      }
      packet = nullptr;
      break;
    case 9:
      if (!tfSettings.forwarding && !tfSettings.icmpIgnoreRedirects && length >= 16) {
        // Installs a default route, destination and mask 0, through the first advertised address.
        // The lifetime arrives in seconds and is passed in milliseconds: 1800 becomes 1,800,000.
        tfRouteAdd(ifp, 0, 0, tfGet32(icmp + 8), multihome, 1, tfGet16(icmp + 6) * 1000u,
                   RouteRouterAdvert | RouteGateway, 1, TF_RSOURCE_ICMP);
      }
      break;
    case 10:
      if (tfSettings.forwarding && (ifp->flags & TF_IFF_FORWARD) && packet->shared->addressWords[1] != 0 &&
          arrived_on_local) {
        // A solicitor without an address hears the advertisement as a link broadcast; one with
        // an address is reached like any other destination.
        uint16_t flags = sender == 0 ? TF_DEST_ROUTED | TF_DEST_INTERFACE_CHOSEN | TF_DEST_LINK_KNOWN |
                                           TF_DEST_LINK_BROADCAST
                                     : 0;
        tfIcmpSendControl(ifp, multihome, flags, packet->shared->addressWords[1],
                          sender == 0 ? 0xFFFFFFFFu : sender, 9, 0, 0);
      }
      break;
    case 11: error = code == 0 ? TF_ICMP_TTL_EXCEEDED : TF_ICMP_REASSEMBLY_EXCEEDED; break;
    case 12: error = TF_ENOPROTOOPT; break;
    case 17:
      if (raw) {
        tfPacketFree(raw);
        raw = nullptr;
      }
      if (tfSettings.icmpAnswerMask && length >= 12 && arrived_on_local && multihome < 4) {
        icmp[0] = 18;
        tfPut32(icmp + 8, ifp->netmask[multihome]);
        tfIcmpReply(packet, 0);
        packet = nullptr;
      }
      break;
    case 18: {
      uint32_t mask = length >= 12 ? tfGet32(icmp + 8) : 0xFFFFFFFFu;
      // A reply nobody asked for must not reconfigure the interface.
      if (!ifp->maskRequestOutstanding) {
        tfIcmpStats.ignoredMaskReplies++;
      } else if (!tfSettings.forwarding && length >= 12 && mask != 0xFFFFFFFFu &&
                 (mask == 0 || (mask >> 24) == 0xFF) && arrived_on_local && multihome < 4) {
        // The mask is 0 or has a top byte of all ones: 0xFFFFFF00 passes, 0xFE000000 does not.
        // After a refusal the request stays outstanding, so a later acceptable reply can still be
        // used.
        ifp->netmask[multihome] = mask;
        ifp->prefixLength[multihome] = tfPrefixOfNetmask(mask);
        ifp->maskRequestOutstanding = 0;
      }
      break;
    }
    default:
      break;
  }
  if (error && packet && (type == 3 || type == 4 || type == 11 || type == 12)) {
    tfIcmpReportError(packet, hlen, length, error, type, code);
  }
  if (raw) tfRawInput(raw);
  if (packet) tfPacketFree(packet);
}
