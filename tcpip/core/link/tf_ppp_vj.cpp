// Van Jacobson TCP/IP header compression (RFC 1144) for PPP: the compressor on the way out
// (0x002D compressed, 0x002F uncompressed with its slot in the protocol field), the
// decompressor on the way in, and their slot tables, one per direction.
#include <string.h>

#include "tcpip/core/link/tf_ppp_internal.h"

namespace {
// Bits of the change mask.
constexpr uint8_t kNewC = 0x40, kNewI = 0x20, kPush = 0x10, kNewS = 0x08, kNewA = 0x04,
                  kNewW = 0x02, kNewU = 0x01;
// These two masks are borrowed as codes: a segment whose real changes happen to form either
// pattern goes out whole, so the decompressor can read them as the special cases without doubt.
constexpr uint8_t kSpecialI = kNewS | kNewW | kNewU;          // echoed interactive traffic
constexpr uint8_t kSpecialD = kNewS | kNewA | kNewW | kNewU;  // unidirectional data
constexpr uint8_t kSpecialMask = kNewS | kNewA | kNewW | kNewU;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPush = 0x08, kTcpAck = 0x10,
                  kTcpUrg = 0x20;

struct Headers {
  uint32_t ipLength;  // IP header bytes
  uint32_t length;    // IP and TCP header bytes
};

// The IPv4 and TCP header lengths of a datagram whose headers lie in `p` (0 when they are not
// those of a TCP segment this compressor handles).
bool tfVjHeaders(const uint8_t* p, uint32_t available, Headers* h) {
  if (available < 20 || (p[0] >> 4) != 4) return false;
  uint32_t ihl = (p[0] & 0x0F) * 4u;
  if (ihl < 20 || available < ihl + 20 || p[9] != 6) return false;
  uint32_t thl = (p[ihl + 12] >> 4) * 4u;
  if (thl < 20 || available < ihl + thl || ihl + thl > sizeof(PppVjSlot::header)) return false;
  h->ipLength = ihl;
  h->length = ihl + thl;
  return true;
}

// Writes a value of 1 to 255 as one byte and others as a 0 marker and two bytes: 5 gives 05, 300
// gives 00 01 2C, 0 gives 00 00 00. Just the low 16 bits survive, so callers must catch larger
// differences first.
uint8_t* encode(uint8_t* cp, uint32_t n) {
  if (n >= 256 || n == 0) {
    *cp++ = 0;
    *cp++ = static_cast<uint8_t>(n >> 8);
    *cp++ = static_cast<uint8_t>(n);
  } else {
    *cp++ = static_cast<uint8_t>(n);
  }
  return cp;
}

// A field of the compressed header: one byte, or 0 and two bytes.  False when it runs past
// the end.
bool decode(const uint8_t** cp, const uint8_t* end, uint32_t* value) {
  if (*cp >= end) return false;
  if (**cp != 0) {
    *value = *(*cp)++;
    return true;
  }
  if (end - *cp < 3) return false;
  *value = (static_cast<uint32_t>((*cp)[1]) << 8) | (*cp)[2];
  *cp += 3;
  return true;
}

PppVjSlot* tfVjTable(uint16_t slots) {
  auto* t = static_cast<PppVjSlot*>(tfOsHeapAlloc(slots * sizeof(PppVjSlot)));
  if (t) memset(t, 0, slots * sizeof(PppVjSlot));
  return t;
}

// The addresses sit at bytes 12 to 19 of both IP headers, but the ports follow the IP options, so
// each side needs its own header length; that of `b` is read from its first byte.
bool sameConnection(const uint8_t* a, const uint8_t* b, uint32_t ihl_a) {
  uint32_t ihl_b = (b[0] & 0x0F) * 4u;
  return memcmp(a + 12, b + 12, 8) == 0 && memcmp(a + ihl_a, b + ihl_b, 4) == 0;
}
}  // namespace

// Starts with tfPppVjFree, so it can run again on the same link. The peer's options size the
// transmit table and our acknowledged ones the receive table; a maxSlot of 15 gives 16 slots. On
// TF_ENOBUFS a table already made stays until the next tfPppVjFree.
int32_t tfPppVjSetup(PppLink* link) {
  tfPppVjFree(link);
  PppVjState& vj = link->vj;
  if ((link->ipcpPeerFlags & TF_IPCP_FLAG_COMPRESSION) &&
      link->ipcpPeer.compression == TF_PPP_PROTOCOL_VJ_COMPRESSED) {
    vj.transmitSlots = static_cast<uint16_t>(link->ipcpPeer.maxSlot + 1);
    vj.transmitSlotCompression = link->ipcpPeer.slotCompression;
    vj.transmit = tfVjTable(vj.transmitSlots);
    if (!vj.transmit) return TF_ENOBUFS;
    vj.lastSent = 0xFF;
  }
  if ((link->ipcpWantFlags & TF_IPCP_FLAG_COMPRESSION) &&
      link->ipcpAcked.compression == TF_PPP_PROTOCOL_VJ_COMPRESSED) {
    vj.receiveSlots = static_cast<uint16_t>(link->ipcpAcked.maxSlot + 1);
    vj.receive = tfVjTable(vj.receiveSlots);
    if (!vj.receive) return TF_ENOBUFS;
    vj.toss = 1;  // nothing can be rebuilt before the peer names a slot
  }
  return 0;
}

void tfPppVjFree(PppLink* link) {
  PppVjState& vj = link->vj;
  if (vj.transmit) tfOsHeapFree(vj.transmit);
  if (vj.receive) tfOsHeapFree(vj.receive);
  memset(&vj, 0, sizeof vj);
}

// ---------------------------------------------------------------------------------------------
// Compressor.

int32_t tfPppVjCompress(PppLink* link, NetPacket** packet_ref, uint16_t* protocol) {
  PppVjState& vj = link->vj;
  NetPacket* p = *packet_ref;
  Headers h;
  // The header is rewritten where it lies: only a block nobody else reads is touched.
  if (!vj.transmit || p->shared->references != 1 || !tfVjHeaders(p->data, p->segmentLength, &h)) return 0;
  uint8_t* ip = p->data;
  uint8_t* tcp = ip + h.ipLength;
  uint8_t flags = tcp[13];
  // 0x3FFF covers the more-fragments bit and the fragment offset, so a datagram with just
  // don't-fragment set (0x4000) passes. SYN, FIN and RST segments and those without ACK leave as
  // they are, with *protocol unchanged.
  if ((tfGet16(ip + 6) & 0x3FFF) != 0 || (flags & (kTcpSyn | kTcpFin | kTcpRst)) || !(flags & kTcpAck)) return 0;

  // The connection's slot: the last one used first, else a match, else the oldest.
  int32_t found = -1;
  for (uint16_t i = 0; i < vj.transmitSlots; ++i) {
    uint16_t s = static_cast<uint16_t>((vj.lastSent + i) % vj.transmitSlots);
    if (vj.transmit[s].valid && sameConnection(ip, vj.transmit[s].header, h.ipLength)) {
      found = s;
      break;
    }
  }
  // Saves the headers before byte 9 is overwritten, so the slot keeps the real protocol number 6.
  // The decompressor puts the 6 back, which makes the untouched IP checksum right again.
  auto uncompressed = [&](uint16_t slot) {
    PppVjSlot& cs = vj.transmit[slot];
    memcpy(cs.header, ip, h.length);
    cs.length = static_cast<uint16_t>(h.length);
    cs.valid = 1;
    vj.lastSent = static_cast<uint8_t>(slot);
    ip[9] = static_cast<uint8_t>(slot);
    *protocol = TF_PPP_PROTOCOL_VJ_UNCOMPRESSED;
    return 0;
  };
  if (found < 0) {
    // Round-robin replacement: the slot after the last one used.
    uint16_t slot = 0;
    for (uint16_t i = 0; i < vj.transmitSlots; ++i) {
      if (!vj.transmit[i].valid) {
        slot = i;
        break;
      }
      slot = static_cast<uint16_t>((vj.lastSent + 1) % vj.transmitSlots);
    }
    return uncompressed(slot);
  }
  PppVjSlot& cs = vj.transmit[found];
  const uint8_t* oip = cs.header;
  const uint8_t* otcp = oip + ((oip[0] & 0x0F) * 4u);
  uint32_t old_length = cs.length;
  // Anything beyond the fields the encoding carries sends the header whole.
  if (old_length != h.length || ip[0] != oip[0] || ip[1] != oip[1] || tfGet16(ip + 6) != tfGet16(oip + 6) ||
      ip[8] != oip[8] || memcmp(ip + 20, oip + 20, h.ipLength - 20) != 0 ||
      (tcp[12] >> 4) != (otcp[12] >> 4) || memcmp(tcp + 20, otcp + 20, h.length - h.ipLength - 20) != 0) {
    return uncompressed(static_cast<uint16_t>(found));
  }
  // Five fields of at most three bytes take 15 bytes at most. They are written in the order U, W,
  // A, S, I, and the decompressor must read them in that order.
  uint8_t deltas[16];
  uint8_t* cp = deltas;
  uint8_t changes = 0;
  // The urgent pointer travels as its value, not as a difference. Without URG there is no bit to
  // announce a new pointer, so a changed one sends the header whole.
  if (flags & kTcpUrg) {
    cp = encode(cp, tfGet16(tcp + 18));
    changes |= kNewU;
  } else if (tfGet16(tcp + 18) != tfGet16(otcp + 18)) {
    return uncompressed(static_cast<uint16_t>(found));
  }
  uint16_t dw = static_cast<uint16_t>(tfGet16(tcp + 14) - tfGet16(otcp + 14));
  if (dw) {
    cp = encode(cp, dw);
    changes |= kNewW;
  }
  uint32_t da = tfGet32(tcp + 8) - tfGet32(otcp + 8);
  if (da) {
    // A backward step wraps to a huge unsigned value, so it is caught here together with jumps
    // over 65535.
    if (da > 0xFFFF) return uncompressed(static_cast<uint16_t>(found));
    cp = encode(cp, da);
    changes |= kNewA;
  }
  uint32_t ds = tfGet32(tcp + 4) - tfGet32(otcp + 4);
  if (ds) {
    if (ds > 0xFFFF) return uncompressed(static_cast<uint16_t>(found));
    cp = encode(cp, ds);
    changes |= kNewS;
  }
  uint32_t old_data = tfGet16(oip + 2) - old_length;
  switch (changes) {
    case 0:
      // A segment with data after one without is new data; anything else repeated is a
      // retransmission the peer may have missed compressed.
      if (tfGet16(ip + 2) != tfGet16(oip + 2) && old_data == 0) break;
      return uncompressed(static_cast<uint16_t>(found));
    case kSpecialI:
    case kSpecialD:
      return uncompressed(static_cast<uint16_t>(found));
    case kNewS | kNewA:
      // Both numbers moved by the size of the last segment, as with echoed keystrokes. The
      // decompressor knows that amount from its saved header, so both deltas are dropped.
      if (ds == da && ds == old_data) {
        changes = kSpecialI;
        cp = deltas;
      }
      break;
    case kNewS:
      // In a steady stream of 1460-byte segments ds and old_data are both 1460, so the sequence
      // delta need not be sent.
      if (ds == old_data) {
        changes = kSpecialD;
        cp = deltas;
      }
      break;
    default:
      break;
  }
  uint16_t di = static_cast<uint16_t>(tfGet16(ip + 4) - tfGet16(oip + 4));
  if (di != 1) {
    cp = encode(cp, di);
    changes |= kNewI;
  }
  if (flags & kTcpPush) changes |= kPush;
  // Read now because the compressed header is written over the tail of the TCP header, which can
  // include these bytes; the save below has to come first for the same reason.
  uint16_t checksum = tfGet16(tcp + 16);
  memcpy(cs.header, ip, h.length);
  // The compressed header replaces the headers in place, ending where the data starts.
  uint32_t n = static_cast<uint32_t>(cp - deltas);
  bool name_slot = !vj.transmitSlotCompression || vj.lastSent != found;
  // Mask, optional slot, checksum and deltas take at most 1 + 1 + 2 + 15 = 19 bytes, less than the
  // 40 the headers occupy at least. A steady stream with the slot left out needs 3, so with 40
  // header bytes `out` starts 37 bytes in.
  uint32_t clen = 1 + (name_slot ? 1 : 0) + 2 + n;
  uint8_t* out = ip + h.length - clen;
  uint8_t* w = out;
  *w++ = static_cast<uint8_t>(changes | (name_slot ? kNewC : 0));
  if (name_slot) *w++ = static_cast<uint8_t>(found);
  tfPut16(w, checksum);
  w += 2;
  memcpy(w, deltas, n);
  vj.lastSent = static_cast<uint8_t>(found);
  uint32_t cut = h.length - clen;
  p->data += cut;
  p->segmentLength -= cut;
  p->totalLength -= cut;
  *protocol = TF_PPP_PROTOCOL_VJ_COMPRESSED;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Decompressor.

NetPacket* tfPppVjUncompress(PppLink* link, NetPacket* p, uint16_t protocol) {
  // Takes over `p`: it comes back for an uncompressed segment, and is freed on failure or once its
  // data is copied into the rebuilt packet.
  PppVjState& vj = link->vj;
  const uint8_t* in = p->data;
  uint32_t length = p->totalLength;
  if (p->segmentLength != length) {
    tfPacketFree(p);
    return nullptr;
  }
  if (protocol == TF_PPP_PROTOCOL_VJ_UNCOMPRESSED) {
    Headers h;
    // The slot travels in the protocol field; it must name one of ours.
    uint8_t slot = length >= 20 ? p->data[9] : 0xFF;
    // The 6 goes back before the check, since tfVjHeaders rejects other protocols and the slot
    // must save the real header.
    if (length >= 20) p->data[9] = 6;
    if (slot >= vj.receiveSlots || !tfVjHeaders(p->data, length, &h)) {
      vj.toss = 1;
      tfPacketFree(p);
      return nullptr;
    }
    PppVjSlot& cs = vj.receive[slot];
    memcpy(cs.header, p->data, h.length);
    cs.length = static_cast<uint16_t>(h.length);
    cs.valid = 1;
    vj.lastReceived = slot;
    vj.toss = 0;
    return p;
  }
  const uint8_t* cp = in;
  const uint8_t* end = in + length;
  if (length < 3) {
    vj.toss = 1;
    tfPacketFree(p);
    return nullptr;
  }
  uint8_t changes = *cp++;
  // A named slot ends tossing. Without one the segment belongs to lastReceived, which cannot be
  // relied on while toss is set, since the lost frame may have switched slots.
  if (changes & kNewC) {
    uint8_t slot = *cp++;
    if (slot >= vj.receiveSlots) {
      vj.toss = 1;
      tfPacketFree(p);
      return nullptr;
    }
    vj.lastReceived = slot;
    vj.toss = 0;
  } else if (vj.toss) {
    tfPacketFree(p);
    return nullptr;
  }
  PppVjSlot& cs = vj.receive[vj.lastReceived];
  if (!cs.valid || end - cp < 2) {
    vj.toss = 1;
    tfPacketFree(p);
    return nullptr;
  }
  // The fields are updated in a copy, so a segment that fails to decode leaves the saved header as
  // it was.
  uint8_t header[sizeof cs.header];
  memcpy(header, cs.header, cs.length);
  uint32_t hl = cs.length;
  uint8_t* ip = header;
  uint32_t ihl = (ip[0] & 0x0F) * 4u;
  uint8_t* tcp = ip + ihl;
  tcp[16] = cp[0];
  tcp[17] = cp[1];
  cp += 2;
  if (changes & kPush) tcp[13] |= kTcpPush; else tcp[13] &= static_cast<uint8_t>(~kTcpPush);
  uint32_t v = 0;
  bool ok = true;
  uint32_t old_data = tfGet16(ip + 2) - hl;
  switch (changes & kSpecialMask) {
    case kSpecialI:
      tfPut32(tcp + 8, tfGet32(tcp + 8) + old_data);
      tfPut32(tcp + 4, tfGet32(tcp + 4) + old_data);
      break;
    case kSpecialD:
      tfPut32(tcp + 4, tfGet32(tcp + 4) + old_data);
      break;
    default:
      if (changes & kNewU) {
        tcp[13] |= kTcpUrg;
        if ((ok = decode(&cp, end, &v))) tfPut16(tcp + 18, static_cast<uint16_t>(v));
      } else {
        tcp[13] &= static_cast<uint8_t>(~kTcpUrg);
      }
      // Once a decode fails, ok stops the later reads and the segment is dropped below.
      // Differences add modulo the field's width, as they were formed: a window going from 1000 to
      // 900 arrives as 0xFF9C, and the 16-bit sum is 900.
      if (ok && (changes & kNewW) && (ok = decode(&cp, end, &v))) tfPut16(tcp + 14, static_cast<uint16_t>(tfGet16(tcp + 14) + v));
      if (ok && (changes & kNewA) && (ok = decode(&cp, end, &v))) tfPut32(tcp + 8, tfGet32(tcp + 8) + v);
      if (ok && (changes & kNewS) && (ok = decode(&cp, end, &v))) tfPut32(tcp + 4, tfGet32(tcp + 4) + v);
      break;
  }
  if (ok && (changes & kNewI)) {
    if ((ok = decode(&cp, end, &v))) tfPut16(ip + 4, static_cast<uint16_t>(tfGet16(ip + 4) + v));
  } else if (ok) {
    tfPut16(ip + 4, static_cast<uint16_t>(tfGet16(ip + 4) + 1));
  }
  uint32_t data = static_cast<uint32_t>(end - cp);
  if (!ok || hl + data > 0xFFFF) {
    vj.toss = 1;
    tfPacketFree(p);
    return nullptr;
  }
  // The length is not sent but follows from the frame: 40 header bytes and 100 left over give 140.
  // Saving it lets the next segment find old_data.
  tfPut16(ip + 2, static_cast<uint16_t>(hl + data));
  ip[10] = ip[11] = 0;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < ihl; i += 2) sum += tfGet16(ip + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  tfPut16(ip + 10, static_cast<uint16_t>(~sum));
  // Saved before the allocation, so that losing this packet for want of memory still leaves the
  // slot in step with the sender's.
  memcpy(cs.header, header, hl);
  NetPacket* out = tfPacketAlloc(8, hl + data, 0);
  if (!out) {
    tfPacketFree(p);
    return nullptr;
  }
  memcpy(out->data, header, hl);
  memcpy(out->data + hl, cp, data);
  tfPacketFree(p);
  return out;
}
