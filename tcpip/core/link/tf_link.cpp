// Link layers: the registry, the NULL link with the loopback interface "lo0" and its driver,
// the Ethernet II link "ETHDIX", and the stream loopback driver that works under any link.
#include <string.h>

#include "tcpip/core/tf_core.h"

namespace {
LinkLayer* g_links;
TfLock g_links_lock;
NetInterface* g_loopback;
volatile uint32_t g_loop_pending;     // frames on every interface's loopback queue
volatile uint32_t g_loop_delivering;  // 1 while a delivery runs

int32_t tfLinkAnswerZero(NetInterface*, int32_t, void*) { return 0; }
int32_t tfLinkErrorZero(NetInterface*, int32_t) { return 0; }
int32_t tfLinkCloseZero(NetInterface*) { return 0; }

int32_t tfLinkEthDixAnnounce(NetInterface* ifp, int32_t index, uint32_t address, int32_t) {
  return tfArpRequest(ifp, index, address, nullptr);  // releases the interface lock
}

int32_t tfLinkEthDixMulticastMap(NetInterface*, uint32_t group, uint8_t* link_address) {
  link_address[0] = 0x01;
  link_address[1] = 0x00;
  link_address[2] = 0x5E;
  link_address[3] = static_cast<uint8_t>((group >> 16) & 0x7F);
  link_address[4] = static_cast<uint8_t>(group >> 8);
  link_address[5] = static_cast<uint8_t>(group);
  return 0;
}

LinkLayer* tfLinkFind(const char* name) {
  for (LinkLayer* l = g_links; l; l = l->next) {
    if (strcmp(l->name, name) == 0) return l;
  }
  return nullptr;
}

}  // namespace

LinkLayer* tfLinkRegister(const char* name, void (*fill)(LinkLayer*)) {
  tfLock(&g_links_lock);
  LinkLayer* link = tfLinkFind(name);
  if (!link) {
    link = static_cast<LinkLayer*>(tfHeapAlloc(sizeof(LinkLayer)));
    if (link) {
      memset(link, 0, sizeof *link);
      strncpy(link->name, name, sizeof link->name - 1);
      link->control = tfLinkAnswerZero;
      link->error = tfLinkErrorZero;
      link->close = tfLinkCloseZero;
      link->addressOpen = tfLinkSetConfigured;
      fill(link);
      link->next = g_links;
      g_links = link;
    }
  }
  tfUnlock(&g_links_lock);
  return link;
}

namespace {
void tfFillNull(LinkLayer* l) {
  l->flags = TF_LINK_NULL_FLAGS;
  l->mtu = 9216;
  l->receive = tfLinkNullReceive;
  l->deviceSend = tfLinkNullDeviceSend;
}

void tfFillEthDix(LinkLayer* l) {
  l->flags = TF_LINK_ETHDIX_FLAGS;
  l->mtu = 1500;
  l->headerLength = 14;
  l->addressLength = 6;
  memset(l->broadcastAddress, 0xFF, 6);
  l->send = tfLinkEthDixSend;
  l->receive = tfLinkEthDixReceive;
  l->resolve = tfArpResolve;
  l->flush = tfArpFlush;
  l->announce = tfLinkEthDixAnnounce;
  l->multicastMap = tfLinkEthDixMulticastMap;
  l->deviceSend = tfDeviceGatherSend;
}
}  // namespace

LinkLayer* tfLinkNullRegister(void) { return tfLinkRegister("NULL", tfFillNull); }
LinkLayer* tfLinkEthDixRegister(void) { return tfLinkRegister("ETHDIX", tfFillEthDix); }

int32_t tfLinkLayerIsRegistered(const LinkLayer* link) {
  for (LinkLayer* l = g_links; l; l = l->next) {
    if (l == link) return 0;
  }
  return TF_EINVAL;
}

int32_t tfLinkSetConfigured(NetInterface* ifp, int32_t, int32_t) {
  ifp->flags = static_cast<uint16_t>((ifp->flags & ~(TF_IFF_CONFIGURING | TF_IFF_CONFIGURED)) | TF_IFF_CONFIGURED);
  return 0;
}

NetInterface* tfLoopbackInterface(void) { return g_loopback; }

int32_t tfLoopbackStart(void) {
  LinkLayer* null_link = tfLinkNullRegister();
  if (!null_link) return TF_ENOBUFS;
  int32_t error = 0;
  NetInterface* lo = tfNetIfAdd("lo0", null_link, nullptr, nullptr, tfLoopbackDriverSend,
                                tfLoopbackDriverReceive, nullptr, nullptr, nullptr, &error);
  if (!lo) return error;
  g_loopback = lo;
  error = tfNetIfConfigure(lo, 0x7F000001, 0xFFFFFFFFu, TF_IFF_GATHER, 1501, 0);
  if (error != 0) return error;
  return tfRouteAddStatic(lo, 0x7F000000, 0xFF000000u, 0x7F000001, 1, TF_RSOURCE_INTERFACE, 0);
}

int32_t tfLinkNullReceive(NetInterface* ifp, NetPacket* packet) {
  packet->interface = ifp;
  ifp->unicastFramesIn++;
  if (packet->segmentLength > 0 && (packet->data[0] >> 4) == 4) {
    tfIpInput(packet);
    return 0;
  }
  ifp->inUnknownProtocol++;
  tfPacketFree(packet);
  return TF_EPROTONOSUPPORT;
}

int32_t tfLinkNullDeviceSend(NetPacket* packet) {
  packet->interface->loopReceive = packet->loopInterface;
  return tfDeviceGatherSend(packet);
}

// Shared by both loopback drivers: copies one segment into the packet being assembled and, on
// the last one, completes the send and queues the copy for delivery.  The copy never goes up
// the stack inside the send: the sender may hold its socket's lock (or a listener's, for a
// reply made from a received segment), and a datagram that answers itself (a SYN from our own
// address and port to a listener) would come round again for ever.  It is delivered by
// tfLoopbackDeliver once the send has returned, as a frame from a wire would be.
static int32_t tfLoopAssemble(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last,
                              bool stream) {
  if (!ifp->assembly) {
    uint32_t sent = ifp->lastToDriver ? ifp->lastToDriver->totalLength : length;
    NetPacket* p;
    if (stream) {
      uint32_t size = ifp->linkFlags == TF_LINK_PPP_FLAGS ? 5002 : sent + 2;
      p = tfPacketAlloc(20, size, 0);
      if (p && (ifp->linkFlags & TF_LINKF_ALIGN)) {
        p->data = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p->data) & ~uintptr_t(3)) + 2;
      }
    } else {
      p = tfPacketAlloc(0, sent, 0);
    }
    if (!p) {
      ifp->outNoBuffer++;
      return TF_ENOBUFS;
    }
    ifp->assembly = p;
    ifp->assemblyWrite = p->data;
    ifp->assemblyCount = 0;
  }
  NetPacket* p = ifp->assembly;
  uint32_t room = static_cast<uint32_t>(p->shared->end - ifp->assemblyWrite);
  uint32_t n = length < room ? length : room;
  memcpy(ifp->assemblyWrite, data, n);
  ifp->assemblyWrite += n;
  uint32_t count = static_cast<uint32_t>(ifp->assemblyWrite - p->data);
  ifp->assemblyCount = static_cast<uint16_t>(count);
  if (!last) return 0;
  ifp->assembly = nullptr;
  tfDeviceSendComplete(ifp, 1);
  p->loopInterface = stream ? nullptr : (ifp->loopReceive ? ifp->loopReceive : ifp);
  p->segmentLength = p->totalLength = count;
  if (ifp->loopQueueLength >= TF_LOOP_QUEUE_LIMIT) {
    // A receive side that cannot keep up loses the frame, as a wire's would; the send went.
    ifp->loopQueueDrops++;
    ifp->inDiscards++;
    tfUnlock(&ifp->deviceLock);
    tfPacketFree(p);
    tfLock(&ifp->deviceLock);
    return 0;
  }
  p->nextPacket = nullptr;
  if (ifp->loopQueueTail) ifp->loopQueueTail->nextPacket = p; else ifp->loopQueueHead = p;
  ifp->loopQueueTail = p;
  ifp->loopQueueLength++;
  tfPortAtomicModify(&g_loop_pending, 1);
  return 0;
}

// The next looped frame of the interface, or null; the device lock is held.
static NetPacket* tfLoopTake(NetInterface* ifp) {
  NetPacket* p = ifp->loopQueueHead;
  if (!p) return nullptr;
  ifp->loopQueueHead = p->nextPacket;
  if (!ifp->loopQueueHead) ifp->loopQueueTail = nullptr;
  ifp->loopQueueLength--;
  p->nextPacket = nullptr;
  tfPortAtomicModify(&g_loop_pending, -1);
  return p;
}

uint32_t tfLoopbackPending(void) { return g_loop_pending; }

uint32_t tfLoopbackDeliver(void) {
  // Two sockets that answer each other over the loopback would keep one delivery going for
  // ever: each call takes a bounded number, the next drain point takes the rest.
  constexpr uint32_t kFramesPerCall = 256;
  uint32_t delivered = 0;
  while (g_loop_pending != 0 && delivered < kFramesPerCall) {
    if (!tfPortCompareAndSwap(&g_loop_delivering, 0, 1)) break;
    for (NetInterface* i = tfNetIfFirst(); i && delivered < kFramesPerCall; i = i->next) {
      while (delivered < kFramesPerCall) {
        tfLock(&i->deviceLock);
        NetPacket* p = tfLoopTake(i);
        tfUnlock(&i->deviceLock);
        if (!p) break;
        tfCounterAdd(&i->octetsIn, p->totalLength);
        tfCounterAdd(&tfGlobals.octetsIn, p->totalLength);
        i->linkLayer->receive(i, p);
        delivered++;
      }
    }
    tfPortCompareAndSwap(&g_loop_delivering, 1, 0);
  }
  return delivered;
}

int32_t tfLoopbackDriverSend(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last) {
  return tfLoopAssemble(ifp, data, length, last, false);
}

// An owner that drives the loopback interface like any other device takes the queued frames
// here (tfDeviceReceive); the device lock is held.
int32_t tfLoopbackDriverReceive(NetInterface* ifp, uint8_t** data, uint32_t* length,
                                NetPacket** packet) {
  NetPacket* p = tfLoopTake(ifp);
  if (!p) return TF_EWOULDBLOCK;
  *packet = p;
  *data = p->data;
  *length = p->totalLength;
  return 0;
}

int32_t tfStreamLoopDriverSend(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last) {
  return tfLoopAssemble(ifp, data, length, last, true);
}

int32_t tfLinkEthDixSend(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  if (packet->data - 14 < packet->shared->start) return TF_EHEADER;
  packet->data -= 14;
  packet->segmentLength += 14;
  packet->totalLength += 14;
  if (packet->totalLength < 60) {
    uint32_t missing = 60 - packet->totalLength;
    if (!packet->nextSegment && packet->shared->end - packet->data >= 60) {
      memset(packet->data + packet->segmentLength, 0, missing);
      packet->segmentLength = packet->totalLength = 60;
    } else if (tfPacketAppendZeros(packet, missing) != 0) {
      return TF_ENOBUFS;
    }
  }
  if (!(packet->shared->blockFlags & TF_BLOCK_LINK_HEADER_VALID)) {
    uint16_t type;
    if (packet->linkProtocol == TF_LINK_IPV4) type = 0x0800;
    else if (packet->linkProtocol == TF_LINK_ARP) type = 0x0806;
    else return TF_EPROTONOSUPPORT;
    memcpy(packet->data, packet->shared->linkAddress, 6);
    memcpy(packet->data + 6, ifp->physical, 6);
    tfPut16(packet->data + 12, type);
  }
  return 0;
}

int32_t tfLinkEthDixReceive(NetInterface* ifp, NetPacket* packet) {
  packet->interface = ifp;
  // A frame shorter than its own header carries nothing to read.
  if (packet->totalLength < 14 || packet->segmentLength < 14) {
    ifp->inRunts++;
    tfPacketFree(packet);
    return 0;
  }
  uint8_t* frame = packet->data;
  uint16_t type = tfGet16(frame + 12);
  packet->data += 14;
  packet->segmentLength -= 14;
  packet->totalLength -= 14;
  memcpy(packet->shared->linkAddress, frame + 6, 6);
  static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint16_t klass;
  if (memcmp(frame, kBroadcast, 6) == 0) {
    klass = TF_DEST_LINK_BROADCAST;
  } else if (frame[0] == 0x01 && frame[1] == 0x00 && frame[2] == 0x5E) {
    klass = TF_DEST_LINK_MULTICAST;
  } else if (memcmp(frame, ifp->physical, 6) == 0) {
    klass = TF_DEST_UNICAST;
    ifp->unicastFramesIn++;
  } else {
    tfPacketFree(packet);
    return 0;
  }
  if (type == 0x0800) {
    packet->destFlags = klass;
    tfIpInput(packet);
    return 0;
  }
  if (type == 0x0806) {
    packet->destFlags = 0;
    return tfArpInput(packet);
  }
  ifp->inUnknownProtocol++;
  tfPacketFree(packet);
  return TF_EPROTONOSUPPORT;
}

void tfLinkReset(void) {
  g_links = nullptr;
  g_loopback = nullptr;
  g_loop_pending = 0;
  g_loop_delivering = 0;
}
