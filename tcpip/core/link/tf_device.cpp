// The path between the protocols and a device driver: send with page splitting, gathering or
// flattening and the device send queue; completions (deferred while the driver holds the device
// lock); and receive, copying short frames and wrapping long ones in a bare descriptor.
#include <string.h>

#include "tcpip/core/tf_core.h"

static void tfCountOut(NetInterface* ifp, NetPacket* packet) {
  uint16_t d = packet->destFlags;
  // Unicast means none of the three flags is set; it is counted for every link protocol, while the
  // counters below are kept for IPv4 only. tfDeviceSend calls this before linkLayer->send and
  // before the driver is tried, so frames that later fail are included.
  if (!(d & (TF_DEST_LINK_BROADCAST | TF_DEST_LINK_MULTICAST | TF_DEST_IP_MULTICAST))) {
    ifp->unicastFramesOut++;
    tfGlobals.unicastFramesOut++;
  }
  if (packet->linkProtocol != TF_LINK_IPV4) return;
  if (d & TF_DEST_LINK_BROADCAST) {
    tfCounterAdd(&ifp->broadcastPacketsOut, 1);
    tfCounterAdd(&tfGlobals.broadcastPacketsOut, 1);
  }
  if (d & (TF_DEST_LINK_MULTICAST | TF_DEST_IP_MULTICAST)) {
    tfCounterAdd(&ifp->multicastPacketsOut, 1);
    tfCounterAdd(&ifp->multicastOctetsOut, packet->totalLength);
    tfCounterAdd(&tfGlobals.multicastPacketsOut, 1);
    tfCounterAdd(&tfGlobals.multicastOctetsOut, packet->totalLength);
  }
  tfCounterAdd(&ifp->packetsOut, 1);
  tfCounterAdd(&tfGlobals.packetsOut, 1);
}

static bool tfCrossesPage(const uint8_t* data, uint32_t length) {
  // An empty range has no last byte: at address 4096 with 4096-byte pages, a + length - 1 would be
  // 4095, reporting a crossing that tfPacketSplitPages would then try to split.
  if (length == 0) return false;
  uint32_t page = tfStaticState.pageSize;
  uintptr_t a = reinterpret_cast<uintptr_t>(data);
  // Compares the pages of the first and last byte. With 4096-byte pages, 6 bytes at 4090 end at
  // 4095 and stay inside; 7 bytes cross.
  return a / page != (a + length - 1) / page;
}

// Splits every segment whose data crosses a page boundary in two at the boundary.
static int32_t tfPacketSplitPages(NetPacket* packet) {
  uint32_t page = tfStaticState.pageSize;
  for (NetPacket* s = packet; s; s = s->nextSegment) {
    while (tfCrossesPage(s->data, s->segmentLength)) {
      uintptr_t a = reinterpret_cast<uintptr_t>(s->data);
      // Bytes left up to the next boundary. With 4096-byte pages, 5000 bytes at 4090 give first =
      // 6; the remaining 4994 start at 4096 and the loop splits them again into 4096 and 898.
      uint32_t first = static_cast<uint32_t>((a / page + 1) * page - a);
      NetPacket* rest = tfPacketDuplicate(s);
      // The splits made so far stay linked in the chain, so the caller can still free it as a
      // whole.
      if (!rest) return TF_ENOBUFS;
      rest->data = s->data + first;
      rest->segmentLength = s->segmentLength - first;
      rest->totalLength = 0;
      rest->nextSegment = s->nextSegment;
      s->segmentLength = first;
      s->nextSegment = rest;
      packet->extraSegments++;
      // Continue with the remainder, which may itself span several pages. When it fits, the outer
      // loop moves on to the original next segment.
      s = rest;
    }
  }
  return 0;
}

static bool tfAligned(const NetInterface* ifp, const uint8_t* data) {
  // An alignment of 2 or less counts as no constraint at all, so odd addresses pass too.
  return ifp->alignment <= 2 || reinterpret_cast<uintptr_t>(data) % ifp->alignment == 0;
}

// Makes the chain acceptable to the device: merged in place or copied into one segment.
static int32_t tfDeviceFlatten(NetPacket** packet_ref) {
  NetPacket* p = *packet_ref;
  NetInterface* ifp = p->interface;
  bool reserve_ok = tfSettings.linkHeaderReserve == 0 || !(p->moreFlags & TF_MORE_NO_GATHER);
  NetPacket* second = p->nextSegment;
  // The cheap case: exactly two segments, with enough room in front of the second one's data to
  // hold the first. If its data lies 64 bytes past the block start, a 54-byte first segment fits
  // and only those 54 bytes move.
  if (p->extraSegments == 1 && second && reserve_ok && (second->moreFlags & TF_MORE_ROOM_BEFORE) &&
      (reinterpret_cast<uintptr_t>(second->data) & 1) == 0 &&
      p->segmentLength <= static_cast<uint32_t>(second->data - second->shared->start)) {
    uint8_t* new_start = second->data - p->segmentLength;
    uint32_t total = p->segmentLength + second->segmentLength;
    // The merged frame must meet the same alignment and page rules as any other; otherwise fall
    // through to the full copy.
    if (tfAligned(ifp, new_start) && !tfCrossesPage(new_start, total)) {
      memmove(new_start, p->data, p->segmentLength);
      second->data = new_start;
      // The second segment becomes the head of the frame, so it takes over the per-packet fields
      // that until now were kept on the first.
      second->interface = p->interface;
      second->addressIndex = p->addressIndex;
      second->segmentLength = total;
      second->totalLength = total;
      second->extraSegments = 0;
      second->destFlags = p->destFlags;
      second->linkProtocol = p->linkProtocol;
      second->nextPacket = nullptr;
      // Unlink before freeing, since the second segment now lives on as the frame.
      p->nextSegment = nullptr;
      tfPacketFreeSegment(p, 0);
      *packet_ref = second;
      return 0;
    }
  }
  uint32_t align = ifp->alignment;
  // The align + 16 bytes in front leave room for the rounding down below, which moves the data
  // back by at most align - 1 bytes.
  NetPacket* n = tfPacketAlloc(align + 16, p->totalLength, 0);
  if (!n) {
    // The chain is consumed even on failure; the null reference tells tfDeviceSend that nothing is
    // left to free.
    tfPacketFree(p);
    *packet_ref = nullptr;
    return TF_ENOBUFS;
  }
  n->interface = p->interface;
  n->addressIndex = p->addressIndex;
  n->destFlags = p->destFlags;
  n->linkProtocol = p->linkProtocol;
  // Move the socket's claim to the new block and clear it on the old one before that is freed, so
  // that only one block carries it at a time.
  if (p->shared->blockFlags & TF_BLOCK_SOCKET_SEND) {
    n->shared->ownerSocket = p->shared->ownerSocket;
    n->shared->requestedSize = p->shared->requestedSize;
    n->shared->blockFlags |= TF_BLOCK_SOCKET_SEND;
    p->shared->blockFlags &= static_cast<uint16_t>(~TF_BLOCK_SOCKET_SEND);
    p->shared->ownerSocket = nullptr;
  }
  // For an alignment of 64, data at address 1000 moves back to 960.
  if (align > 2) n->data = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(n->data) / align * align);
  uint32_t off = 0;
  for (NetPacket* s = p; s; s = s->nextSegment) {
    memcpy(n->data + off, s->data, s->segmentLength);
    off += s->segmentLength;
  }
  n->segmentLength = n->totalLength = off;
  tfPacketFree(p);
  *packet_ref = n;
  return 0;
}

// Runs under the device lock after deviceSend refused a queued packet. Sets free_it only when the
// packet was taken off the queue here; otherwise it stays queued, or has already been completed,
// and the caller must not touch it.
static int32_t tfDeviceSendError(NetInterface* ifp, NetPacket* packet, int32_t code, bool* free_it) {
  if (code == TF_ENOBUFS || !ifp->transmitQueue) {
    // Only the pointer is compared, because the driver may already have completed and freed the
    // packet during the call.
    if (ifp->sendQueueTail == packet) {
      NetPacket* prev = nullptr;
      // The queue is singly linked, so the new tail has to be found by walking from the head.
      for (NetPacket* q = ifp->sendQueueHead; q && q != packet; q = q->nextPacket) prev = q;
      if (prev) prev->nextPacket = nullptr; else ifp->sendQueueHead = nullptr;
      ifp->sendQueueTail = prev;
      ifp->sendQueueLength--;
      if (ifp->lastToDriver == packet) ifp->lastToDriver = nullptr;
      *free_it = true;
    }
  }
  // Without a transmit queue each refusal is reported as TF_EIO, and so counts in outErrors even
  // if the driver said TF_ENOBUFS.
  if (!ifp->transmitQueue) code = TF_EIO;
  if (code == TF_ENOBUFS) ifp->outNoBuffer++; else ifp->outErrors++;
  return code;
}

// Consumes the packet. Link-layer output, page splitting and flattening run without the device
// lock; the lock is taken only for the queue and the driver call.
int32_t tfDeviceSend(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  tfCountOut(ifp, packet);
  int32_t code = ifp->linkLayer->send ? ifp->linkLayer->send(packet) : 0;
  if (code == 0) code = tfPacketSplitPages(packet);
  if (code == 0) {
    bool reserve_ok = tfSettings.linkHeaderReserve == 0 || !(packet->moreFlags & TF_MORE_NO_GATHER);
    // The driver gets the chain as it is only if the start is aligned and it is a single segment,
    // fits the gather limit, or goes out on a PPP link. The limit is checked after splitting,
    // which may have added segments.
    bool takes = tfAligned(ifp, packet->data) &&
                 (packet->segmentLength == packet->totalLength ||
                  ((ifp->flags & TF_IFF_GATHER) && packet->extraSegments <= ifp->gatherLimit && reserve_ok) ||
                  ifp->linkFlags == TF_LINK_PPP_FLAGS);
    if (takes) {
      packet->nextPacket = nullptr;
    } else {
      code = tfDeviceFlatten(&packet);
      if (code == 0) packet->nextPacket = nullptr;
    }
  }
  bool free_after = false;
  tfLock(&ifp->deviceLock);
  if (code != 0) {
    if (code == TF_ENOBUFS) ifp->outNoBuffer++; else ifp->outErrors++;
    free_after = packet != nullptr;
  } else if (!(ifp->flags & TF_IFF_OPENED)) {
    code = TF_ENXIO;
    ifp->outErrors++;
    free_after = true;
  } else if (ifp->linkFlags & TF_LINKF_BYPASS_QUEUE) {
    code = ifp->linkLayer->deviceSend(packet);
  } else {
    // Queue before calling the driver: it may complete the packet within the call, and
    // tfDeviceSendComplete takes the head of this queue.
    if (ifp->sendQueueTail) ifp->sendQueueTail->nextPacket = packet; else ifp->sendQueueHead = packet;
    ifp->sendQueueTail = packet;
    ifp->sendQueueLength++;
    ifp->lastToDriver = packet;
    int32_t r = ifp->linkLayer->deviceSend(packet);
    if (r != 0) code = tfDeviceSendError(ifp, packet, r, &free_after);
  }
  // Completions the driver reported while this lock was held were only counted; they are carried
  // out now.
  if (ifp->deferredCompletions > 0) {
    tfDeviceSendCompleteDrain(ifp);  // releases the device lock
  } else {
    tfUnlock(&ifp->deviceLock);
  }
  // Freed only once the device lock is released, since freeing may call back into the driver.
  if (free_after) tfPacketFree(packet);
  return code;
}

int32_t tfDeviceGatherSend(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  // The driver may complete (and free) the packet inside its last call.
  uint32_t total = packet->totalLength;
  // A frame missing a segment is worse than no frame: the first refusal ends the frame.
  for (NetPacket* s = packet, *next = nullptr; s; s = next) {
    // Read the link first, as the segment may be gone once the driver returns.
    next = s->nextSegment;
    int32_t last = next == nullptr;
    int32_t r = ifp->driverSend(ifp, s->data, s->segmentLength, last);
    if (r != 0) {
      if (!last) ifp->outGatherFailures++;
      return r;
    }
  }
  // Octets count only when the driver has accepted the last segment.
  tfCounterAdd(&ifp->octetsOut, total);
  tfCounterAdd(&tfGlobals.octetsOut, total);
  return 0;
}

void tfDeviceSendComplete(NetInterface* ifp, int32_t lock_held) {
  // Freeing could need the driver's free-receive, which runs under this same lock, so just count
  // the completion for tfDeviceSendCompleteDrain.
  if (lock_held && ifp->driverFreeReceive) {
    ifp->deferredCompletions++;
    return;
  }
  if (!lock_held) tfLock(&ifp->deviceLock);
  NetPacket* done = nullptr;
  // Completions carry no packet, so each one stands for the oldest queued packet. On a closed
  // interface or an empty queue nothing happens.
  if ((ifp->flags & TF_IFF_OPENED) && ifp->sendQueueHead) {
    done = ifp->sendQueueHead;
    ifp->sendQueueHead = done->nextPacket;
    if (!ifp->sendQueueHead) ifp->sendQueueTail = nullptr;
    ifp->sendQueueLength--;
    done->nextPacket = nullptr;
    if (ifp->lastToDriver == done) ifp->lastToDriver = nullptr;
    if (ifp->transmitReady && !(ifp->flags & TF_IFF_NO_TRANSMIT_READY) && ifp->transmitQueue) {
      ifp->transmitReady(ifp);
    }
  }
  if (!lock_held) tfUnlock(&ifp->deviceLock);
  if (done) {
    if (lock_held) {
      // Freeing may call the driver's free-receive under the device lock; the lock is ours.
      tfUnlock(&ifp->deviceLock);
      tfPacketFree(done);
      tfLock(&ifp->deviceLock);
    } else {
      tfPacketFree(done);
    }
  }
}

// Enter with the device lock held; it is released on return. The count is taken and zeroed under
// the lock, then each completion takes the lock for itself.
void tfDeviceSendCompleteDrain(NetInterface* ifp) {
  int32_t n = ifp->deferredCompletions;
  ifp->deferredCompletions = 0;
  tfUnlock(&ifp->deviceLock);
  for (int32_t i = 0; i < n; ++i) tfDeviceSendComplete(ifp, 0);
}

int32_t tfPacketReleaseDriver(NetPacket* packet) {
  // Returns -1 without freeing for a null packet or one without this bit; tfDeviceReleaseReceive
  // then does a plain free.
  if (!packet || !(packet->flags & 0x0400)) return -1;
  packet->flags &= static_cast<uint16_t>(~0x0400);
  tfPacketFree(packet);
  return 0;
}

// Gives back what driverReceive delivered: a bare buffer goes to the driver under the device lock,
// a packet is freed. A bare buffer is left alone if the driver has no free-receive call.
void tfDeviceReleaseReceive(NetInterface* ifp, NetPacket* packet, void* buffer) {
  if (!packet && ifp->driverFreeReceive) {
    tfLock(&ifp->deviceLock);
    ifp->driverFreeReceive(ifp, buffer);
    tfUnlock(&ifp->deviceLock);
  } else if (packet) {
    if (tfPacketReleaseDriver(packet) != 0) tfPacketFree(packet);
  }
}

int32_t tfDeviceReceiveLocked(NetInterface* ifp, int32_t lock_held) {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  NetPacket* packet = nullptr;
  if (!lock_held) tfLock(&ifp->deviceLock);
  int32_t code = ifp->driverReceive(ifp, &data, &length, &packet);
  if (!lock_held) tfUnlock(&ifp->deviceLock);
  // The interface may have been closed; a frame already handed over must still be given back.
  if (!(ifp->flags & TF_IFF_OPENED)) {
    if (code == 0) tfDeviceReleaseReceive(ifp, packet, data);
    return TF_ENXIO;
  }
  if (code != 0) return code;
  if (packet) {
    data = packet->data;
    length = packet->totalLength;
  }
  tfCounterAdd(&ifp->octetsIn, length);
  tfCounterAdd(&tfGlobals.octetsIn, length);
  NetPacket* copy = nullptr;
  // The second test guards the cast: a length of 65600 truncates to 64 and would pass as a short
  // frame.
  if (static_cast<uint16_t>(length) <= ifp->copyThreshold && length <= 0xFFFF) {
    copy = tfPacketAlloc(2, length, 0);
    // If this allocation fails the frame is not lost: it goes up in the driver's own buffer, like
    // a long one.
    if (copy) {
      if (packet) tfPacketCopyOut(packet, 0, copy->data, length);
      else memcpy(copy->data, data, length);
      tfDeviceReleaseReceive(ifp, packet, data);
      packet = copy;
    }
  }
  if (!copy && !packet) {
    // No data is copied: the descriptor points into the driver's buffer and records the interface
    // and buffer it belongs to.
    packet = tfPacketAlloc(0, 0, TF_BLOCK_DRIVER_BUFFER);
    if (!packet) {
      ifp->inDiscards++;
      tfDeviceReleaseReceive(ifp, nullptr, data);
      return TF_ENOBUFS;
    }
    packet->shared->ownerInterface = ifp;
    packet->shared->start = data;
    packet->shared->end = data + length;
    packet->shared->driverBuffer = data;
    packet->data = data;
  } else if (!copy) {
    packet->flags = 0;
  }
  packet->segmentLength = length;
  packet->totalLength = length;
  // The protocols run without the device lock, because a reply sent from there through
  // tfDeviceSend takes it again.
  if (lock_held) tfUnlock(&ifp->deviceLock);
  code = ifp->linkLayer->receive(ifp, packet);
  if (lock_held) tfLock(&ifp->deviceLock);
  return code;
}

int32_t tfDeviceReceive(NetInterface* ifp) {
  int32_t code = tfDeviceReceiveLocked(ifp, 0);
  // Whatever the frame's handling sent to ourselves goes up now that it has returned.
  tfLoopbackDeliver();
  return code;
}
