// Asynchronous HDLC-like framing of PPP (RFC 1662): the PPP header on the way out, FCS-16,
// byte escaping under the ACCM and chunked hand-over to the driver; on the way in, de-framing
// of the line's bytes (flags, escapes, the ACCM filter, header insertion, the FCS check), the
// "CLIENT" greeting, and the dispatch of each good frame to its protocol.
#include <string.h>

#include "tcpip/core/link/tf_ppp_internal.h"

namespace {
// The FCS-16 table of RFC 1662 (polynomial x^16 + x^12 + x^5 + 1, reflected), built once at
// compile time.
struct FcsTable {
  uint16_t entry[256];
  constexpr FcsTable() : entry() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t v = b;
      for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
      entry[b] = static_cast<uint16_t>(v);
    }
  }
};
constexpr FcsTable kFcs;

constexpr uint8_t kFlag = 0x7E, kEscape = 0x7D;

inline uint16_t fcsStep(uint16_t fcs, uint8_t b) {
  return static_cast<uint16_t>((fcs >> 8) ^ kFcs.entry[(fcs ^ b) & 0xFF]);
}

// The control characters a map asks to have escaped; 0x7D and 0x7E always are.
inline bool mustEscape(uint8_t b, uint32_t accm) {
  return b == kFlag || b == kEscape || (b < 0x20 && (accm & (1u << b)));
}

// Writes a frame into the chunk buffer, handing each full chunk to the driver.
struct ChunkWriter {
  NetInterface* ifp;
  uint8_t* buffer;
  uint32_t size;
  uint32_t used = 0;
  uint32_t written = 0;
  int32_t error = 0;

  // A full chunk goes only once another byte follows, so that the last chunk of a frame,
  // which carries the last-segment flag, is never empty.
  void put(uint8_t b) {
    if (error) return;
    if (used == size) flush(0);
    buffer[used++] = b;
  }
  void flush(int32_t last) {
    if (error || (used == 0 && !last)) return;
    int32_t r = ifp->driverSend(ifp, buffer, used, last);
    if (r != 0) error = r;
    written += used;
    used = 0;
  }
};
}  // namespace

uint16_t tfPppFcs16(uint16_t fcs, const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) fcs = fcsStep(fcs, data[i]);
  return fcs;
}

// ---------------------------------------------------------------------------------------------
// Transmit.

int32_t tfPppLinkSend(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  PppLink* link = tfPppLinkOf(ifp);
  if (!link) return TF_ENETDOWN;
  uint16_t protocol;
  // Network-layer packets wait for their control protocol: before IPCP is up the peer would
  // only drop them.
  if (packet->linkProtocol != TF_LINK_PPP_CONTROL && link->ipcp.state != TF_PPP_OPENED) return TF_ENETDOWN;
  if (packet->linkProtocol == TF_LINK_IPV4) {
    protocol = TF_PPP_PROTOCOL_IP;
    if (link->vj.transmit) {
      int32_t r = tfPppVjCompress(link, &packet, &protocol);
      if (r != 0) return r;
    }
  } else if (packet->linkProtocol == TF_LINK_PPP_IP) {
    protocol = TF_PPP_PROTOCOL_IPV6;
  } else if (packet->linkProtocol == TF_LINK_PPP_CONTROL) {
    protocol = static_cast<uint16_t>(packet->shared->protocolWord);
  } else {
    return TF_EPROTONOSUPPORT;
  }
  bool lcp = protocol == TF_PPP_PROTOCOL_LCP;
  bool acfc = !lcp && (link->lcpPeerFlags & (1u << TF_PPP_LCP_ACFC));
  bool pfc = !lcp && (link->lcpPeerFlags & (1u << TF_PPP_LCP_PFC)) && (protocol >> 8) == 0;
  uint32_t header = (acfc ? 0 : 2) + (pfc ? 1 : 2);
  if (packet->data - header < packet->shared->start) return TF_EHEADER;
  packet->data -= header;
  packet->segmentLength += header;
  packet->totalLength += header;
  uint8_t* p = packet->data;
  if (!acfc) {
    *p++ = 0xFF;
    *p++ = 0x03;
  }
  if (!pfc) *p++ = static_cast<uint8_t>(protocol >> 8);
  *p = static_cast<uint8_t>(protocol);
  return 0;
}

int32_t tfPppAsyncTransmit(NetPacket* packet) {
  NetInterface* ifp = packet->interface;
  PppLink* link = tfPppLinkOf(ifp);
  if (!link) return TF_ENETDOWN;
  // LCP goes with every control character escaped: the peer's map applies to the rest only.
  bool lcp = packet->segmentLength >= 4 && packet->data[0] == 0xFF && packet->data[1] == 0x03 &&
             tfGet16(packet->data + 2) == TF_PPP_PROTOCOL_LCP;
  uint32_t accm = (!lcp && (link->lcpPeerFlags & (1u << TF_PPP_LCP_ACCM))) ? link->lcpPeer.accm
                                                                           : 0xFFFFFFFFu;
  ChunkWriter w{ifp, link->chunkBuffer, link->chunkSize};
  w.put(kFlag);
  uint16_t fcs = TF_PPP_FCS_INITIAL;
  for (NetPacket* s = packet; s; s = s->nextSegment) {
    for (uint32_t i = 0; i < s->segmentLength; ++i) {
      uint8_t b = s->data[i];
      fcs = fcsStep(fcs, b);
      if (mustEscape(b, accm)) {
        w.put(kEscape);
        w.put(static_cast<uint8_t>(b ^ 0x20));
      } else {
        w.put(b);
      }
    }
  }
  fcs = static_cast<uint16_t>(~fcs);
  const uint8_t trailer[2] = {static_cast<uint8_t>(fcs), static_cast<uint8_t>(fcs >> 8)};
  for (uint8_t b : trailer) {
    if (mustEscape(b, accm)) {
      w.put(kEscape);
      w.put(static_cast<uint8_t>(b ^ 0x20));
    } else {
      w.put(b);
    }
  }
  w.put(kFlag);
  // The driver may complete (and free) the packet in its last call: nothing of it is read after.
  uint32_t total = w.written + w.used;
  w.flush(1);
  if (w.error) return w.error;
  tfCounterAdd(&ifp->octetsOut, total);
  tfCounterAdd(&tfGlobals.octetsOut, total);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Receive.

namespace {
enum : uint8_t { kHeaderAddress = 0, kHeaderControl, kHeaderProtocolHigh, kHeaderProtocolLow, kHeaderDone };

const uint8_t kClient[6] = {'C', 'L', 'I', 'E', 'N', 'T'};
const uint8_t kClientServer[12] = {'C', 'L', 'I', 'E', 'N', 'T', 'S', 'E', 'R', 'V', 'E', 'R'};

// A Windows-style direct-cable peer says "CLIENT" before it speaks PPP and waits for the
// answer.  The answer is not a stack packet, so no chunk of it claims the last-segment flag
// (the driver would report a send queue packet complete that it never had).
void tfPppAnswerClient(PppLink* link) {
  NetInterface* ifp = link->interface;
  uint32_t chunk = link->chunkRequested ? link->chunkRequested : 1;
  tfLock(&ifp->deviceLock);
  for (uint32_t at = 0; at < sizeof kClientServer; at += chunk) {
    uint32_t n = sizeof kClientServer - at < chunk ? sizeof kClientServer - at : chunk;
    if (ifp->driverSend(ifp, const_cast<uint8_t*>(kClientServer + at), n, 0) != 0) break;
  }
  tfUnlock(&ifp->deviceLock);
}

void tfPppMatchClient(PppLink* link, uint8_t b) {
  if (b == kClient[link->clientMatched]) {
    link->clientBytes[link->clientMatched++] = b;
    if (link->clientMatched == sizeof kClient) {
      link->clientMatched = 0;
      tfPppAnswerClient(link);
    }
  } else {
    link->clientMatched = b == kClient[0] ? 1 : 0;
    if (link->clientMatched) link->clientBytes[0] = b;
  }
}

void tfPppStore(PppLink* link, uint8_t b) {
  NetPacket* f = link->rxFrame;
  if (link->rxWrite < f->shared->end) *link->rxWrite++ = b;
  link->rxCount++;
}

// One un-escaped byte of the frame: the header is completed to its full four bytes as the
// first bytes arrive.
void tfPppTakeByte(PppLink* link, uint8_t b) {
  link->rxFcs = fcsStep(link->rxFcs, b);
  link->rxReceived++;
  switch (link->rxHeaderPhase) {
    case kHeaderAddress:
      if (b == 0xFF) {
        tfPppStore(link, b);
        link->rxHeaderPhase = kHeaderControl;
        return;
      }
      tfPppStore(link, 0xFF);
      tfPppStore(link, 0x03);
      [[fallthrough]];
    case kHeaderProtocolHigh:
      if (b & 1) {  // a compressed protocol field: its high byte is 0
        tfPppStore(link, 0x00);
        tfPppStore(link, b);
        link->rxHeaderPhase = kHeaderDone;
      } else {
        tfPppStore(link, b);
        link->rxHeaderPhase = kHeaderProtocolLow;
      }
      return;
    case kHeaderControl:
      tfPppStore(link, b);
      link->rxHeaderPhase = kHeaderProtocolHigh;
      return;
    case kHeaderProtocolLow:
      tfPppStore(link, b);
      link->rxHeaderPhase = kHeaderDone;
      return;
    default:
      tfPppStore(link, b);
      return;
  }
}

void tfPppDispatch(PppLink* link, NetPacket* frame);

// A flag ends the frame in progress.
void tfPppEndFrame(PppLink* link) {
  NetInterface* ifp = link->interface;
  NetPacket* f = link->rxFrame;
  bool aborted = link->rxEscape;  // 0x7D 0x7E aborts the frame
  link->rxEscape = 0;
  if (!f) return;
  if (link->rxReceived == 0 && !aborted) return;  // flags between frames
  link->rxFrame = nullptr;
  uint32_t capacity = static_cast<uint32_t>(f->shared->end - f->data);
  // A frame shorter than its header and FCS carries nothing to dispatch; one longer than
  // the buffer has lost bytes.
  if (aborted || link->rxCount < 6 || link->rxCount > capacity) {
    if (!aborted && link->rxCount < 6) ifp->inRunts++;
    ifp->inErrors++;
    tfPacketFree(f);
    return;
  }
  if (link->rxFcs != TF_PPP_FCS_GOOD) {
    ifp->inErrors++;
    tfPacketFree(f);
    return;
  }
  f->segmentLength = f->totalLength = link->rxCount - 2;
  f->interface = ifp;
  tfPppDispatch(link, f);
}

void tfPppStartFrame(PppLink* link) {
  uint32_t mru = link->mruInUse ? link->mruInUse : 1500;
  NetPacket* f = tfPacketAlloc(0, mru + 46, 0);
  link->rxFrame = f;
  if (!f) return;
  link->rxWrite = f->data;
  link->rxCount = 0;
  link->rxReceived = 0;
  link->rxFcs = TF_PPP_FCS_INITIAL;
  link->rxHeaderPhase = kHeaderAddress;
}

void tfPppDispatch(PppLink* link, NetPacket* frame) {
  NetInterface* ifp = link->interface;
  if (frame->data[0] != 0xFF || frame->data[1] != 0x03) {
    ifp->inErrors++;
    tfPacketFree(frame);
    return;
  }
  uint16_t protocol = tfGet16(frame->data + 2);
  if (protocol != TF_PPP_PROTOCOL_LCP && link->lcp.state != TF_PPP_OPENED) {
    ifp->inErrors++;
    tfPacketFree(frame);
    return;
  }
  ifp->unicastFramesIn++;
  tfPacketTrimFront(frame, 4);
  // A request answered in place (an Ack, an Echo-Reply) goes back in its own protocol.
  frame->shared->protocolWord = protocol;
  switch (protocol) {
    case TF_PPP_PROTOCOL_IP:
      // Datagrams before IPCP is up are dropped quietly: the peer is only ahead of us.
      if (link->ipcp.state == TF_PPP_OPENED) tfPppDeliverIp(link, frame);
      else tfPacketFree(frame);
      return;
    case TF_PPP_PROTOCOL_VJ_COMPRESSED:
    case TF_PPP_PROTOCOL_VJ_UNCOMPRESSED: {
      // Only what this end agreed to receive is rebuilt; anything else is a protocol it does
      // not speak.
      if (!link->vj.receive) {
        tfPppSendProtocolReject(link, frame, protocol);
        return;
      }
      if (link->ipcp.state != TF_PPP_OPENED) {
        tfPacketFree(frame);
        return;
      }
      NetPacket* ip = tfPppVjUncompress(link, frame, protocol);
      if (ip) tfPppDeliverIp(link, ip);
      else ifp->inErrors++;
      return;
    }
    case TF_PPP_PROTOCOL_IPCP: tfPppIpcpInput(link, frame); return;
    case TF_PPP_PROTOCOL_LCP: tfPppLcpInput(link, frame); return;
    case TF_PPP_PROTOCOL_PAP: tfPppPapInput(link, frame); return;
    case TF_PPP_PROTOCOL_CHAP: tfPppChapInput(link, frame); return;
    default: tfPppSendProtocolReject(link, frame, protocol); return;
  }
}
}  // namespace

void tfPppLockedReceive(PppLink* link, NetPacket* packet) {
  NetInterface* ifp = link->interface;
  // The map this end asked for: control characters in it arrive escaped, so a bare one was
  // put in by the line and is dropped.
  uint32_t filter = link->lcpWant.accm;
  for (NetPacket* s = packet; s; s = s->nextSegment) {
    for (uint32_t i = 0; i < s->segmentLength; ++i) {
      uint8_t b = s->data[i];
      if (b == kFlag) {
        link->rxSeenFlag = 1;
        link->rxHunting = 0;
        link->clientMatched = 0;
        tfPppEndFrame(link);
        continue;
      }
      if (link->rxHunting) {
        // Before the first flag: only the "CLIENT" greeting means anything.
        if (!link->rxSeenFlag) tfPppMatchClient(link, b);
        continue;
      }
      if (!link->rxFrame) {
        tfPppStartFrame(link);
        if (!link->rxFrame) {
          ifp->inDiscards++;
          link->rxHunting = 1;
          tfPacketFree(packet);
          return;
        }
      }
      if (b == kEscape) {
        link->rxEscape = 1;
        continue;
      }
      if (b < 0x20 && (filter & (1u << b))) continue;
      if (link->rxEscape) {
        b ^= 0x20;
        link->rxEscape = 0;
      }
      tfPppTakeByte(link, b);
    }
  }
  tfPacketFree(packet);
}
