// Work on packet data: the Internet checksum over a segment chain and its incremental form, and
// the operations that trim, extend, prepend and read packet data across segments.
#include <string.h>

#include "tcpip/core/tf_core.h"

// Sums 16-bit big-endian words and folds the sum to 16 bits.  The one's-complement sum does not
// depend on byte order except for a final swap (RFC 1071), so the words are added as they lie
// in memory, four bytes at a time into a wide accumulator, and the result is swapped on a
// little-endian processor.
uint32_t tfChecksumCore(uint32_t halfwords, const uint8_t* p, uint32_t sum) {
  // The high halves of the 32-bit words need no separate handling, because 65536 counts as 1 in a
  // one's-complement sum. On a little-endian processor the bytes 00 01 00 02 load as 0x02000100,
  // fold to 0x0300 and swap to 0x0003, which is 1 + 2.
  uint64_t acc = 0;
  uint32_t n = halfwords * 2u;
  while (n >= 16) {
    // Copying through memcpy allows packet data at any address, aligned or not.
    uint32_t w[4];
    memcpy(w, p, 16);
    acc += static_cast<uint64_t>(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  // The length started even, so exactly one halfword can be left here.
  if (n) {
    uint16_t h;
    memcpy(&h, p, 2);
    acc += h;
  }
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  uint32_t native = static_cast<uint32_t>(acc);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  native = ((native >> 8) | (native << 8)) & 0xFFFF;
#endif
  // The incoming sum is already in swapped form, so it joins after the swap; this lets calls be
  // chained over several pieces.
  uint64_t total = static_cast<uint64_t>(sum) + native;
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<uint32_t>(total);
}

uint16_t tfTransportChecksum(const NetPacket* packet, uint32_t source, uint32_t destination,
                             uint8_t protocol, uint32_t length) {
  // This is the IPv4 pseudo header: both addresses, a zero byte, the protocol and the length. It
  // is summed but never stored in the packet.
  uint8_t pseudo[12];
  tfPut32(pseudo, source);
  tfPut32(pseudo + 4, destination);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  tfPut16(pseudo + 10, static_cast<uint16_t>(length));
  return tfPacketChecksum(packet, length, pseudo, 1);
}

uint16_t tfPacketChecksum(const NetPacket* packet, uint32_t length, const uint8_t* pseudo,
                          int32_t use_pseudo) {
  // Six halfwords cover the 12 bytes of the pseudo header.
  return tfPacketChecksumFrom(packet, length, use_pseudo && pseudo ? tfChecksumCore(6, pseudo, 0) : 0);
}

uint16_t tfPacketChecksumFrom(const NetPacket* packet, uint32_t length, uint32_t initial) {
  uint32_t sum = initial;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  bool odd = false;  // a byte is waiting for its partner from the next segment
  uint8_t carry = 0;
  for (const NetPacket* s = packet; s && length > 0; s = s->nextSegment) {
    const uint8_t* p = s->data;
    // The last segment counted may hold more than the length asks for, so it is clipped. A chain
    // that ends early is summed as far as it goes.
    uint32_t n = s->segmentLength < length ? s->segmentLength : length;
    length -= n;
    // An empty segment must be passed over before p[0] is read, and a waiting byte goes on
    // waiting.
    if (n == 0) continue;
    if (odd) {
      // Words run across segment borders. With segments of 3 and 5 bytes, the third byte pairs
      // with the first byte of the second segment, and the other 4 bytes make two whole words.
      const uint8_t pair[2] = {carry, p[0]};
      sum = tfChecksumCore(1, pair, sum);
      ++p;
      --n;
      odd = false;
    }
    sum = tfChecksumCore(n / 2, p, sum);
    if (n & 1) {
      carry = p[n - 1];
      odd = true;
    }
  }
  if (odd) {
    // An odd total is padded with a zero byte, as the Internet checksum requires.
    const uint8_t pair[2] = {carry, 0};
    sum = tfChecksumCore(1, pair, sum);
  }
  // Summing data that already contains its correct checksum gives 0 here, which is how a received
  // packet can be tested.
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t tfChecksumAdd(uint16_t checksum, uint16_t delta) {
  // The delta is the amount by which the covered data fell: lowering a TTL by one takes 0x0100 off
  // its word, so the checksum rises by 0x0100. One fold is enough, since the largest sum 0x1FFFE
  // folds to 0xFFFF. As an example, 0xFFF0 + 0x0020 = 0x10010 folds to 0x0011.
  uint32_t sum = static_cast<uint32_t>(checksum) + delta;
  sum = (sum & 0xFFFF) + (sum >> 16);
  // 0xFFFF and 0 are the same value in one's complement; the result is kept to the form 0.
  if (sum == 0xFFFF) sum = 0;
  return static_cast<uint16_t>(sum);
}

uint16_t tfIpHeaderChecksum(const uint8_t* header) {
  uint32_t sum = 0;
  // Covers the fixed 20 bytes and no options. The checksum field is summed too, so it must be zero
  // when a new checksum is computed.
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>((header[i] << 8) | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint32_t tfPacketCopyOut(const NetPacket* packet, uint32_t offset, void* out, uint32_t length) {
  auto* o = static_cast<uint8_t*>(out);
  uint32_t copied = 0;
  for (const NetPacket* s = packet; s && copied < length; s = s->nextSegment) {
    // Whole segments before the offset are skipped. With segments of 10 and 20 bytes and offset
    // 12, the copy starts at byte 2 of the second.
    if (offset >= s->segmentLength) {
      offset -= s->segmentLength;
      continue;
    }
    uint32_t n = s->segmentLength - offset;
    if (n > length - copied) n = length - copied;
    memcpy(o + copied, s->data + offset, n);
    copied += n;
    offset = 0;
  }
  // The count is below the requested length if the chain ends first, so callers need to compare
  // it.
  return copied;
}

void tfPacketTrimTo(NetPacket* packet, uint32_t length) {
  if (length >= packet->totalLength) return;
  packet->totalLength = length;
  uint32_t left = length;
  NetPacket* s = packet;
  while (s) {
    // Equality ends the packet here too, so no empty segment is left behind the cut. Trimming
    // segments of 100, 50 and 30 to 120 leaves 100 and 20 and frees the third.
    if (left <= s->segmentLength) {
      s->segmentLength = left;
      NetPacket* rest = s->nextSegment;
      s->nextSegment = nullptr;
      while (rest) {
        NetPacket* next = rest->nextSegment;
        tfPacketFreeSegment(rest, 0);
        packet->extraSegments--;
        rest = next;
      }
      return;
    }
    left -= s->segmentLength;
    s = s->nextSegment;
  }
}

void tfPacketTrimFront(NetPacket* packet, uint32_t bytes) {
  if (bytes > packet->totalLength) bytes = packet->totalLength;
  packet->totalLength -= bytes;
  while (bytes > 0) {
    // The last segment is only shortened, never removed, so a packet trimmed to nothing keeps its
    // descriptor.
    if (bytes < packet->segmentLength || !packet->nextSegment) {
      uint32_t n = bytes < packet->segmentLength ? bytes : packet->segmentLength;
      packet->data += n;
      packet->segmentLength -= n;
      return;
    }
    bytes -= packet->segmentLength;
    packet->data += packet->segmentLength;
    packet->segmentLength = 0;
    NetPacket* second = packet->nextSegment;
    // The first descriptor stays (it carries the packet); it takes over the second's data.
    packet->nextSegment = second->nextSegment;
    // The two descriptors trade data blocks, so freeing the second one releases the block whose
    // data is used up. Trimming 30 bytes from segments of 20 and 100 leaves the head with the
    // second block, 10 bytes in and 90 long.
    PacketDataBlock* old_block = packet->shared;
    packet->shared = second->shared;
    packet->data = second->data;
    packet->segmentLength = second->segmentLength;
    second->shared = old_block;
    second->nextSegment = nullptr;
    tfPacketFreeSegment(second, 0);
    packet->extraSegments--;
  }
}

int32_t tfPacketAppendZeros(NetPacket* packet, uint32_t bytes) {
  NetPacket* z = tfPacketAlloc(0, bytes, 0x10);
  // Nothing has been linked yet, so on failure the packet is unchanged.
  if (!z) return TF_ENOBUFS;
  memset(z->data, 0, bytes);
  NetPacket* last = packet;
  while (last->nextSegment) last = last->nextSegment;
  last->nextSegment = z;
  packet->totalLength += bytes;
  packet->extraSegments++;
  return 0;
}

int32_t tfPacketMakeRoom(NetPacket** packet_ref, uint32_t header_bytes, uint32_t front_room,
                         uint32_t tail_room) {
  if (!packet_ref || !*packet_ref) return TF_EINVAL;
  NetPacket* p = *packet_ref;
  // If the space before the data is too small, a new head segment is put in front, and just the
  // header bytes are copied into it. The rest of the data stays where it is.
  if (static_cast<uint32_t>(p->data - p->shared->start) < front_room + 16) {
    if (header_bytes > p->segmentLength) header_bytes = p->segmentLength;
    NetPacket* n = tfPacketAlloc(front_room + 16, header_bytes, 0x10);
    if (!n) return TF_EHEADER;
    memcpy(n->data, p->data, header_bytes);
    p->data += header_bytes;
    p->segmentLength -= header_bytes;
    p->shared->blockFlags &= static_cast<uint16_t>(~TF_BLOCK_RECYCLE);
    n->flags = p->flags;
    n->destFlags = p->destFlags;
    n->moreFlags = p->moreFlags;
    n->interface = p->interface;
    n->loopInterface = p->loopInterface;
    n->addressIndex = p->addressIndex;
    n->linkProtocol = p->linkProtocol;
    // The bytes were moved, not added, so the total stays the same while the segment count grows
    // by one.
    n->totalLength = p->totalLength;
    n->extraSegments = p->extraSegments + 1;
    n->ipHeaderLength = static_cast<uint8_t>(header_bytes);
    n->nextPacket = p->nextPacket;
    PacketDataBlock* ob = p->shared;
    PacketDataBlock* nb = n->shared;
    // The route moves rather than being shared; clearing the old pointer leaves one block holding
    // it.
    nb->route = ob->route;
    ob->route = nullptr;
    memcpy(nb->linkAddress, ob->linkAddress, 6);
    nb->ownerInterface = ob->ownerInterface;
    nb->requestedSize = ob->requestedSize;
    nb->addressWords[0] = ob->addressWords[0];
    nb->addressWords[1] = ob->addressWords[1];
    // These three flags are tied to the old block's own storage and must not be applied to the new
    // one.
    nb->blockFlags = static_cast<uint16_t>(ob->blockFlags & ~(TF_BLOCK_RECYCLE | TF_BLOCK_DRIVER_BUFFER | TF_BLOCK_FREE_CALLBACK));
    if (ob->blockFlags & TF_BLOCK_SOCKET_SEND) {
      nb->ownerSocket = ob->ownerSocket;
      ob->ownerSocket = nullptr;
      ob->blockFlags &= static_cast<uint16_t>(~TF_BLOCK_SOCKET_SEND);
    }
    if (ob->attachedRecords.count) {
      nb->attachedRecords = ob->attachedRecords;
      // The end records point back at the list head inside the old block. After the head is
      // copied, both must point at the new one, and the old list is made empty so that the records
      // sit on one list only.
      nb->attachedRecords.first->prev = reinterpret_cast<TfListNode*>(&nb->attachedRecords);
      nb->attachedRecords.last->next = reinterpret_cast<TfListNode*>(&nb->attachedRecords);
      tfListInit(&ob->attachedRecords);
    }
    n->nextSegment = p;
    p->nextPacket = nullptr;
    p->extraSegments = 0;
    *packet_ref = p = n;
  }
  if (tail_room) {
    NetPacket* last = p;
    while (last->nextSegment) last = last->nextSegment;
    uint32_t free_after = static_cast<uint32_t>(last->shared->end - (last->data + last->segmentLength));
    // A segment marked this way gets no credit for its free space, so the full tail room is
    // allocated separately.
    if ((p->moreFlags & TF_MORE_NO_GATHER) || (last->moreFlags & TF_MORE_NO_GATHER)) free_after = 0;
    if (free_after < tail_room) {
      // Only the shortfall is allocated: with 12 bytes wanted and 4 free, the new segment has room
      // for 8. It is linked with length 0, so the packet's total does not change.
      NetPacket* t = tfPacketAlloc(0, tail_room - free_after, 0x10);
      // A new head made above stays in place on this failure, and *packet_ref already names it.
      if (!t) return TF_EHEADER;
      t->segmentLength = 0;
      t->totalLength = 0;
      t->moreFlags = 0x0100;
      last->nextSegment = t;
      p->extraSegments++;
    }
  }
  return 0;
}
