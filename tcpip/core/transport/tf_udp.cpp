// UDP output and input, and delivery of other IP protocols to raw sockets.
#include <string.h>

#include "tcpip/core/socket/tf_socket.h"

// Builds and sends UDP datagrams and hands received ones to sockets. Outgoing data gets its UDP
// and IP headers written backwards into the room in front of it, then is routed, checksummed and
// sent. Incoming datagrams are checked and matched to a socket through a one-entry cache or a
// lookup; broadcasts and multicasts walk the chain of sockets sharing a key. Raw input uses the
// same chain walk but keeps the IP header on.
TfUdpStats tfUdpStats;

namespace {
// The socket that took the last unicast datagram, with a reference of its own.
StackSocket* g_cache;
TfLock g_cache_lock;

void tfUdpDiscard(NetPacket* packet) {
  tfUdpStats.inErrors++;
  tfPacketFree(packet);
}

// Offers a datagram to one socket; answers 1 when the socket took it.
int32_t tfDeliverOne(StackSocket* s, NetPacket* packet) {
  // Word 1 holds the destination address, so both input paths must fill it before delivery; a
  // socket outside that group refuses the packet.
  if ((packet->destFlags & TF_DEST_IP_MULTICAST) &&
      !tfSocketIsMember(s, packet->shared->addressWords[1])) {
    tfPacketFree(packet);
    return 0;
  }
  if (s->stateFlags & TF_SS_NO_RECEIVE) {
    tfPacketFree(packet);
    return 0;
  }
  if (tfSocketQueueReceive(s, packet) != 0) return 0;
  tfSocketNotify(s, 1, 0x004, 0);
  return 1;
}

// Broadcast mode: each member of the same-key chain from `s` is offered the datagram in turn.
// `accept` says whether a member wants it at all.
void tfDeliverChain(StackSocket* s, NetPacket* packet,
                    int32_t (*accept)(StackSocket*, NetPacket*), bool count_loss) {
  while (s) {
    bool more = s->chainNext != nullptr;
    // The copy is made first because delivery gives the packet away. The last member gets the
    // original, so a chain of three costs two copies.
    NetPacket* copy = more ? tfPacketDuplicateChain(packet) : nullptr;
    int32_t taken = 0;
    if (accept(s, packet)) taken = tfDeliverOne(s, packet);
    else tfPacketFree(packet);
    if (!taken && !more && count_loss) tfUdpStats.inErrors++;
    // No copy means the last member or a failed duplication; either way the walk ends and later
    // members get nothing.
    if (!copy) {
      tfSocketRelease(s);
      return;
    }
    packet = copy;
    s = tfSocketChainNext(s);
    if (!s) tfPacketFree(packet);
  }
}

int32_t tfUdpAcceptAll(StackSocket*, NetPacket*) { return 1; }
}  // namespace

void tfUdpCacheDrop(StackSocket* s) {
  // Called with the socket locked; the cache's reference is dropped without ending the socket
  // (its caller still holds one).
  tfLock(&g_cache_lock);
  if (g_cache == s) {
    g_cache = nullptr;
    tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), -1);
  }
  tfUnlock(&g_cache_lock);
}

int32_t tfUdpOutput(StackSocket* s, NetPacket* packet) {
  uint32_t data_length = packet->totalLength;
  uint32_t udp_length = data_length + 8;
  uint32_t hlen = 20u + s->ipOptionsLength;
  // Both headers must fit in front of the data: 28 bytes without options, 36 with 8 bytes of them.
  // Otherwise the pointer moves below would leave the buffer.
  if (static_cast<uint32_t>(packet->data - packet->shared->start) < hlen + 8) {
    tfPacketFree(packet);
    return TF_ENOBUFS;
  }
  packet->data -= 8;
  packet->segmentLength += 8;
  packet->totalLength += 8;
  uint8_t* u = packet->data;
  uint16_t source_port = s->localPort;
  // A socket on TF_ANY_PORT has no single port to send from, so a nonzero tag in the packet
  // supplies it.
  if (source_port == TF_ANY_PORT && packet->shared->protocolTag[1]) source_port = packet->shared->protocolTag[1];
  tfPut16(u, source_port);
  tfPut16(u + 2, s->remotePort);
  tfPut16(u + 4, static_cast<uint16_t>(udp_length));
  // The field must be 0 while the sum is computed, and stays 0 when checksums are switched off.
  tfPut16(u + 6, 0);
  uint32_t source = (packet->flags & 0x2000) ? packet->shared->addressWords[0] : s->localAddress;
  packet->data -= hlen;
  packet->segmentLength += hlen;
  packet->totalLength += hlen;
  uint8_t* h = packet->data;
  memset(h, 0, 20);
  // Version 4 sits in the high half and the length in 32-bit words in the low half: 20 bytes give
  // 0x45, 28 give 0x47. The options length must be a multiple of 4.
  h[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
  if (s->ipOptionsLength) memcpy(h + 20, s->ipOptions, s->ipOptionsLength);
  packet->ipHeaderLength = static_cast<uint8_t>(hlen);
  if (s->multicastInterface && (s->remoteAddress >> 28) == 0xE) {
    packet->interface = s->multicastInterface;
    packet->addressIndex = s->multicastIndex;
    packet->destFlags |= TF_DEST_INTERFACE_CHOSEN;
  }
  // Routing must precede the checksum, which reads the source address from h + 12; nothing else in
  // this function fills that field.
  int32_t code = tfIpRoute(packet, source, s->remoteAddress, s->tos, &s->routeCache, h);
  if (code) {
    tfPacketFree(packet);
    return code;
  }
  h[9] = 17;
  tfPut16(h + 6, 0);
  if (tfSettings.udpSendChecksums) {
    // The IP header is stepped over so the sum covers the UDP header and data, then uncovered
    // again for sending.
    packet->data += hlen;
    packet->segmentLength -= hlen;
    packet->totalLength -= hlen;
    uint16_t sum =
        tfTransportChecksum(packet, tfGet32(h + 12), s->remoteAddress, kIpProtocolUdp, udp_length);
    // 0 in the field means "no checksum", so a sum that comes out as 0 travels as its
    // one's-complement twin.
    if (sum == 0) sum = 0xFFFF;
    tfPut16(u + 6, sum);
    packet->data -= hlen;
    packet->segmentLength += hlen;
    packet->totalLength += hlen;
  }
  bool multicast = (packet->destFlags & TF_DEST_IP_MULTICAST) != 0;
  h[8] = multicast ? s->multicastTtl : s->ttl;
  tfCounterAdd(&tfUdpStats.sent, 1);
  if (multicast && s->multicastLoop == 1) tfIpLoopMulticast(packet);
  return tfIpSend(packet, &s->lock);
}

void tfUdpInput(NetPacket* packet) {
  bool broadcast = (packet->destFlags & (TF_DEST_IP_BROADCAST | TF_DEST_IP_MULTICAST)) != 0;
  uint8_t* h = packet->data;
  uint32_t hlen = packet->ipHeaderLength ? packet->ipHeaderLength : 20;
  uint32_t source = tfGet32(h + 12);
  uint32_t destination = tfGet32(h + 16);
  // The headers are read straight through pointers, so they must lie within the first segment.
  if (packet->totalLength < hlen + 8 || packet->segmentLength < hlen + 8) {
    tfUdpDiscard(packet);
    return;
  }
  uint8_t* u = h + hlen;
  uint32_t udp_length = tfGet16(u + 4);
  // With 60 bytes in all and a 20-byte IP header, lengths 8 to 40 pass. A length of 30 leaves 10
  // surplus bytes, trimmed below before the checksum.
  if (udp_length < 8 || udp_length > packet->totalLength - hlen) {
    tfUdpDiscard(packet);
    return;
  }
  uint16_t source_port = tfGet16(u);
  uint16_t destination_port = tfGet16(u + 2);
  packet->data += hlen;
  packet->segmentLength -= hlen;
  packet->totalLength -= hlen;
  if (packet->totalLength > udp_length) tfPacketTrimTo(packet, udp_length);
  if (tfSettings.udpVerifyChecksums && tfGet16(u + 6) != 0 &&
      tfTransportChecksum(packet, source, destination, kIpProtocolUdp, udp_length) != 0) {
    tfUdpDiscard(packet);
    return;
  }
  // The hook gets a plain pointer and length, so the datagram must lie whole in the first segment.
  if (tfPortUdpKernelInput && packet->segmentLength >= udp_length &&
      tfPortUdpKernelInput(source, source_port, destination_port, u + 8, udp_length - 8)) {
    tfPacketFree(packet);
    return;
  }
  StackSocket* s = nullptr;
  StackSocket* replaced = nullptr;
  tfLock(&g_cache_lock);
  // A socket bound to address 0 is taken from the cache only when it stands alone; among several
  // sharing a key, the lookup has to choose.
  if (g_cache && !broadcast && g_cache->localPort == destination_port &&
      (g_cache->localAddress == destination ||
       (g_cache->localAddress == 0 && !g_cache->inChain && !g_cache->chainNext))) {
    s = g_cache;
    tfLock(&s->lock);
    tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), 1);
  } else {
    s = tfSocketLookup(17, destination, destination_port, 0, 0, broadcast ? TF_LOOKUP_CHAIN_HEAD : 0);
    // The lookup may find the cached socket itself (one bound to every port is never taken from
    // the cache, whose port test it fails): then the cache stays as it is.
    if (s && !broadcast && s != g_cache) {
      replaced = g_cache;
      g_cache = s;
      tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), 1);
    }
  }
  tfUnlock(&g_cache_lock);
  if (replaced) {
    tfLock(&replaced->lock);
    tfSocketRelease(replaced);
  }
  if (!s) {
    tfUdpStats.noPorts++;
    // The IP header is uncovered again so that the ICMP error (type 3, code 3: port unreachable)
    // can quote it.
    packet->data -= hlen;
    packet->segmentLength += hlen;
    packet->totalLength += hlen;
    if (broadcast) {
      tfPacketFree(packet);  // never answered: a broadcast would draw an answer from every host
    } else {
      tfIcmpError(packet, 3, 3, 0, packet->interface, 0);
    }
    return;
  }
  if (!broadcast && (s->stateFlags & TF_SS_CONNECTED) &&
      (s->remotePort != source_port || s->remoteAddress != source)) {
    tfSocketRelease(s);
    tfUdpDiscard(packet);
    return;
  }
  packet->shared->protocolTag[0] = source_port;
  packet->shared->protocolTag[1] = destination_port;
  packet->shared->addressWords[0] = source;
  packet->shared->addressWords[1] = destination;
  packet->data += 8;
  packet->segmentLength -= 8;
  packet->totalLength -= 8;
  tfCounterAdd(&tfUdpStats.delivered, 1);
  if (!broadcast) {
    tfDeliverOne(s, packet);
    tfSocketRelease(s);
    return;
  }
  tfDeliverChain(s, packet, tfUdpAcceptAll, true);
}

namespace {
// Unicast packets are matched on addresses here because the lookup in tfRawInput passes none. Word
// 0 must hold the source before tfRawInput runs, which fills word 1 alone.
int32_t tfRawAccept(StackSocket* s, NetPacket* packet) {
  if (packet->destFlags & (TF_DEST_IP_BROADCAST | TF_DEST_IP_MULTICAST)) return 1;
  uint32_t source = packet->shared->addressWords[0];
  uint32_t destination = tfGet32(packet->data + 16);
  bool peer_ok = !(s->stateFlags & TF_SS_CONNECTED) || source == s->remoteAddress;
  bool local_ok = !(s->stateFlags & TF_SS_BOUND) || s->localAddress == 0 || s->localAddress == destination;
  return peer_ok && local_ok;
}
}  // namespace

void tfRawInput(NetPacket* packet) {
  bool broadcast = (packet->destFlags & (TF_DEST_IP_BROADCAST | TF_DEST_IP_MULTICAST)) != 0;
  uint8_t protocol = packet->data[9];
  StackSocket* s = tfSocketLookup(protocol, 0, TF_RAW_PORT, 0, 0, broadcast ? TF_LOOKUP_CHAIN_HEAD : 0);
  if (!s) {
    if (packet->interface) packet->interface->inUnknownProtocol++;
    tfPacketFree(packet);
    return;
  }
  packet->shared->addressWords[1] = tfGet32(packet->data + 16);
  tfDeliverChain(s, packet, tfRawAccept, false);
}
