// TCP: initial sequence numbers and the parser of received options.
#include <string.h>

#include "tcpip/core/transport/tf_tcp.h"
#include "tcpip/core/tf_upper.h"

TfTcpStats tfTcpStats;
TfIsnState tfIsnState;

void tfTcpStartUp(void) {
  // The secret is drawn afresh at every start, so that the sequence numbers of a four-tuple
  // cannot be learned from an earlier run (the clock alone would repeat them).
  tfRandomSecureBytes(tfIsnState.secret, sizeof tfIsnState.secret);
  if (tfIsnState.clock == 0) tfIsnState.clock = tfRandomSecure();
  tfIsnState.lastUse = tfPortMicroseconds();
}

// RFC 6528: a clock that moves on every 4 microseconds (not in the stack clock's 10 ms steps,
// which gave two connections of a four-tuple within one tick numbers a fixed distance apart),
// plus a keyed hash of the four-tuple.
static uint32_t tfIsnAdvance(void) {
  uint32_t now = tfPortMicroseconds();
  tfIsnState.clock += (now - tfIsnState.lastUse) / 4u;
  // The remainder is kept for the next reading, so that the clock never loses time.
  tfIsnState.lastUse = now - (now - tfIsnState.lastUse) % 4u;
  return tfIsnState.clock;
}

uint32_t tfTcpChooseIss(uint32_t local_address, uint16_t local_port, uint32_t remote_address,
                        uint16_t remote_port) {
  uint8_t tuple[12];
  tfPut32(tuple, local_address);
  tfPut32(tuple + 4, remote_address);
  tfPut16(tuple + 8, local_port);
  tfPut16(tuple + 10, remote_port);
  uint32_t offset = static_cast<uint32_t>(tfSipHash24(tfIsnState.secret, tuple, sizeof tuple));
  return tfIsnAdvance() + offset;
}

uint32_t tfTcpTimeWaitIss(uint32_t snd_nxt) {
  uint32_t iss = snd_nxt + 250u * tfClock.tickPeriod + (tfRandomSecure() & 0x7FFF);
  return iss ? iss : 1;
}

void tfTcpParseOptions(const uint8_t* o, uint32_t length, TcpParsedOptions* out) {
  memset(out, 0, sizeof *out);
  const uint8_t* end = o + length;
  // Every option but the two one-byte kinds needs its length inside the header, and the kinds
  // we act on need exactly their own length: anything else ends the list there, so that a
  // forged length never makes us read past the header or take a value from the next option.
  while (o < end) {
    uint8_t kind = o[0];
    if (kind == 0) break;
    if (kind == 1) {
      ++o;
      continue;
    }
    if (end - o < 2 || o[1] < 2 || o[1] > end - o) {
      out->malformed = 1;
      break;
    }
    uint8_t len = o[1];
    bool ok = true;
    switch (kind) {
      case 2:
        ok = len == 4;
        if (ok) {
          out->mss = tfGet16(o + 2);
          out->present |= TF_TCPOPT_MSS;
        }
        break;
      case 3:
        ok = len == 3;
        if (ok) {
          out->windowShift = o[2] > 14 ? 14 : o[2];
          out->present |= TF_TCPOPT_WINDOW_SCALE;
        }
        break;
      case 4:
        ok = len == 2;
        if (ok) out->present |= TF_TCPOPT_SACK_PERMITTED;
        break;
      case 5:
        ok = len > 2 && (len - 2) % 8 == 0;
        if (ok) {
          out->sackBlocks = static_cast<uint8_t>((len - 2) / 8);
          for (uint8_t i = 0; i < out->sackBlocks && i < 4; ++i) {
            out->sack[i][0] = tfGet32(o + 2 + 8 * i);
            out->sack[i][1] = tfGet32(o + 6 + 8 * i);
          }
          out->present |= TF_TCPOPT_SACK;
        }
        break;
      case 8:
        ok = len == 10;
        if (ok) {
          out->timestampValue = tfGet32(o + 2);
          out->timestampEcho = tfGet32(o + 6);
          if (out->timestampValue == 0) out->timestampValue = 1;
          out->present |= TF_TCPOPT_TIMESTAMP;
        }
        break;
      default: break;  // unknown kinds are passed over by their length
    }
    if (!ok) {
      out->malformed = 1;
      break;
    }
    o += len;
  }
  if (out->malformed) tfTcpStats.badOptions++;
}

// The blocks a segment's SACK option names go into the list of data the peer holds, which
// sending passes over when it goes back.  Only blocks inside what was sent and is not yet
// acknowledged count: anything else says nothing about data we could send again.
uint32_t tfTcpTakePeerSack(TcpControlBlock* tcb, const TcpParsedOptions* o) {
  if (!(o->present & TF_TCPOPT_SACK) || !(tcb->options & TF_TCPO_SACK)) return 0;
  uint32_t before = tfTcpSackBytes(tcb, 1);
  for (uint8_t i = 0; i < o->sackBlocks && i < 4; ++i) {
    uint32_t first = o->sack[i][0], end = o->sack[i][1];
    if (static_cast<int32_t>(first - tcb->sndUna) >= 0 && static_cast<int32_t>(end - first) > 0 &&
        static_cast<int32_t>(tcb->sndMax - end) >= 0)
      tfTcpSackAdd(tcb, first, end, 1);
  }
  uint32_t after = tfTcpSackBytes(tcb, 1);
  return after > before ? after - before : 0;
}

// ------------------------------------------------------------------------------------------
// Bare resets: the answers of a port without a connection (RFC 793), and of an abort.

int32_t tfTcpSendBareReset(NetInterface* ifp, uint32_t source, uint32_t destination,
                           uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                           uint8_t flags) {
  NetPacket* p = tfPacketAlloc((ifp ? ifp->linkHeaderLength : 14u) + 16u, 40, 0);
  if (!p) {
    tfTcpStats.resetsLost++;
    return TF_ENOBUFS;
  }
  uint8_t* h = p->data;
  memset(h, 0, 40);
  uint8_t* t = h + 20;
  tfPut16(t, sport);
  tfPut16(t + 2, dport);
  tfPut32(t + 4, seq);
  tfPut32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  p->data = t;
  p->segmentLength = p->totalLength = 20;
  tfPut16(t + 16, tfTransportChecksum(p, source, destination, kIpProtocolTcp, 20));
  p->data = h;
  p->segmentLength = p->totalLength = 40;
  h[0] = 0x45;
  h[8] = static_cast<uint8_t>(tfSettings.defaultTtl ? tfSettings.defaultTtl : 64);
  h[9] = 6;
  tfPut32(h + 12, source);
  tfPut32(h + 16, destination);
  p->ipHeaderLength = 20;
  tfTcpStats.resetsSent++;
  tfIpSend(p, nullptr);
  return 0;
}
