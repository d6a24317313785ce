// TCP segment input: checks, the connection lookup, PAWS and trimming to the receive window,
// the event of the state table; ACK processing with duplicate ACKs, fast retransmit and
// recovery, congestion window growth; in-order data and the reassembly of out-of-order
// segments (held within the receive buffer); the opens, establishment and the ICMP errors.
#include <string.h>

#include "tcpip/core/transport/tf_tcp.h"
#include "tcpip/core/tf_upper.h"

TcpSegmentInfo tfTcpSeg;

namespace {
bool tfSeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool tfSeqLe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

constexpr uint16_t kKept = 0x0080;

bool tfKept(NetPacket* p) { return p && p->shared && (p->shared->blockFlags & kKept); }
void tfFreeUnlessKept(NetPacket* p) {
  if (p && !tfKept(p)) tfPacketFree(p);
}

// Bytes of buffer a held packet occupies (a 1-byte segment still holds its whole block).
uint32_t tfHeldBytes(NetPacket* p) {
  uint32_t n = 0;
  for (NetPacket* s = p; s; s = s->nextSegment) {
    if (s->shared) n += static_cast<uint32_t>(s->shared->end - s->shared->start);
  }
  return n ? n : p->totalLength;
}

// Cuts a received segment down to its payload: header off the front, `length` bytes kept.
void tfToPayload(NetPacket* p, uint32_t offset, uint32_t length) {
  if (offset) tfPacketTrimFront(p, offset);
  tfPacketTrimTo(p, length);
}
}  // namespace

// ------------------------------------------------------------------------------------------
// Receive queue.
// The urgent pointer of a segment: a mark further on than the last one tells the reader how
// many bytes come before the urgent byte, which waits to be read apart from the stream.
static void tfTcpUrgentInput(TcpControlBlock* tcb, uint32_t seq, uint16_t pointer,
                             uint32_t length) {
  StackSocket* s = &tcb->socket;
  (void)length;  // the urgent byte may lie in data still to come
  if (pointer == 0) return;
  uint32_t up = seq + pointer - ((tcb->options & TF_TCPO_URGENT_LAST) ? 0u : 1u);
  if (tfSeqLe(up, tcb->rcvUp) || tfSeqLt(up, tcb->rcvNxt)) return;
  tcb->rcvUp = up;
  s->urgentMark = s->receiveQueueBytes + (up - tcb->rcvNxt);
  if (s->urgentMark == 0) s->stateFlags |= 0x0400;
  else s->stateFlags &= static_cast<uint16_t>(~0x0400);
  tcb->eventsA |= 0x0004;
  tcb->eventsB |= 0x0008;
  tcb->flags &= static_cast<uint16_t>(~(TF_TCPF_URGENT_HELD | TF_TCPF_URGENT_TAKEN));
}

// Takes the urgent byte out of a segment being delivered, unless out-of-band data stays in
// the stream; the packet with the rest (perhaps empty).
static NetPacket* tfTcpTakeUrgent(TcpControlBlock* tcb, NetPacket* p) {
  StackSocket* s = &tcb->socket;
  uint32_t seq = p->protocolStamp;
  uint32_t length = p->totalLength;
  if ((s->optionFlags & TF_SO_OOBINLINE) || !length || tfSeqLt(tcb->rcvUp, seq) ||
      !tfSeqLt(tcb->rcvUp, seq + length))
    return p;
  uint32_t at = tcb->rcvUp - seq;
  // The byte is taken out in place only from data of this packet's own: a segment looped back
  // from one of our connections shares the sender's queued data, which must stay as it is.
  if (p->nextSegment || p->shared->references > 1) {
    NetPacket* flat = tfPacketAlloc(0, length, 0);
    if (!flat) return p;  // no memory: the byte stays in the stream rather than being lost
    tfPacketCopyOut(p, 0, flat->data, length);
    flat->segmentLength = flat->totalLength = length;
    flat->protocolStamp = seq;
    tfPacketFree(p);
    p = flat;
  }
  tcb->urgentByte = p->data[at];
  tcb->flags |= TF_TCPF_URGENT_HELD;
  memmove(p->data + at, p->data + at + 1, length - at - 1);
  p->segmentLength--;
  p->totalLength--;
  return p;
}

int32_t tfTcpQueueData(TcpControlBlock* tcb, NetPacket* p) {
  StackSocket* s = &tcb->socket;
  p = tfTcpTakeUrgent(tcb, p);
  uint32_t length = p->totalLength;
  if (!length) {
    tfPacketFree(p);
    return 0;
  }
  // A segment that fills only a small part of its buffer (its length times the copy fraction
  // fits the buffer) is copied into the room after the queue's last data, so that a stream of
  // small segments does not hold a buffer each; what does not fit is queued as before.  The
  // last block must be the stack's own and nobody else's (a driver's buffer goes back to its
  // driver; a block shared with a sender or a reader must not change under them).
  s->receiveQueueBytes += length;
  NetPacket* tail = s->receiveTail;
  NetPacket* last = tail;
  while (last && last->nextSegment) last = last->nextSegment;
  if (last && !p->nextSegment && !(tcb->options & TF_TCPO_NO_COALESCE) &&
      !(last->shared->blockFlags & TF_BLOCK_DRIVER_BUFFER) && last->shared->references == 1 &&
      static_cast<uint64_t>(length) * s->receiveCopyFraction <=
          static_cast<uint64_t>(p->shared->end - p->shared->start)) {
    uint32_t room = static_cast<uint32_t>(last->shared->end - (last->data + last->segmentLength));
    uint32_t n = room < length ? room : length;
    if (n) {
      memcpy(last->data + last->segmentLength, p->data, n);
      last->segmentLength += n;
      tail->totalLength += n;
      if (n == length) {
        tfPacketFree(p);
        return 0;
      }
      tfPacketTrimFront(p, n);
    }
  }
  p->shared->blockFlags |= kKept;
  p->nextPacket = nullptr;
  if (tail) tail->nextPacket = p;
  else s->receiveHead = p;
  s->receiveTail = p;
  s->receiveQueueCount++;
  return 0;
}

// A read that hands over the receive queue's own packet: the head packet whole when it fits
// the length (or, with flag 0x400, its first `length` bytes in a descriptor of their own over
// the same data); otherwise none, and the caller copies.  With peek the packet stays queued and
// the stack's.  Answers the bytes handed over, 0 (and no buffer) when nothing is queued or the
// caller must copy, or -error.
int32_t tfTcpRecvBufferCall(StackSocket* s, NetPacket** buffer, uint32_t length, int32_t flags) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  *buffer = nullptr;
  NetPacket* p = s->receiveHead;
  if (!p) return 0;
  uint32_t want = length;
  if (s->urgentMark && want > s->urgentMark) want = s->urgentMark;
  bool whole = !p->nextSegment && p->totalLength <= want;
  if (!whole && !(flags & 0x400)) return 0;
  uint32_t n = p->totalLength < want ? p->totalLength : want;
  if (flags & 0x02) {
    *buffer = p;
    return static_cast<int32_t>(n);
  }
  NetPacket* out;
  if (n == p->totalLength) {
    s->receiveHead = p->nextPacket;
    if (!s->receiveHead) s->receiveTail = nullptr;
    if (s->receiveQueueCount) s->receiveQueueCount--;
    p->nextPacket = nullptr;
    out = p;
  } else {
    out = tfPacketDuplicateChain(p);
    if (!out) return -TF_ENOBUFS;
    tfPacketTrimTo(out, n);
    tfPacketTrimFront(p, n);
  }
  out->flags |= 0x0200;  // the caller's now: a user buffer
  *buffer = out;
  // A reader of one packet at a time comes straight back while data is queued: the window it
  // opens is offered when the queue is empty or half the buffer has been freed since the last
  // offer, not after every second packet read (each such update is a segment to the peer).
  tfTcpReadDone(tcb, n, 1);
  uint32_t room = s->receiveBufferSize > s->receiveQueueBytes ? s->receiveBufferSize - s->receiveQueueBytes : 0;
  int32_t offered = static_cast<int32_t>(tcb->rcvAdv - tcb->rcvNxt);
  uint32_t increase = room > static_cast<uint32_t>(offered < 0 ? 0 : offered)
                          ? room - static_cast<uint32_t>(offered < 0 ? 0 : offered) : 0;
  if ((!s->receiveHead || increase >= s->receiveBufferSize / 2) && tcb->state >= TF_TCPS_ESTABLISHED &&
      tcb->state <= TF_TCPS_FIN_WAIT2) {
    tfTcpSegmentOut(tcb);
    tfTcpFlushEvents(tcb);
  }
  return static_cast<int32_t>(n);
}

// ------------------------------------------------------------------------------------------
// Reassembly: out-of-order segments by sequence (protocolStamp), payload only, their TCP flags
// in protocolBytes[0].
uint8_t tfTcpReassemble(TcpControlBlock* tcb, NetPacket* segment) {
  StackSocket* s = &tcb->socket;
  if (segment) {
    tcb->flags |= TF_TCPF_ACK_NOW;
    uint32_t seq = segment->protocolStamp;
    uint32_t end = seq + segment->totalLength;
    uint32_t held = 0;
    for (NetPacket* q = tcb->reassemblyQueue; q; q = q->nextPacket) held += tfHeldBytes(q);
    // Every held segment counts with its whole buffer against the receive buffer: a flood of
    // tiny out-of-order segments is dropped here (the peer sends them again) instead of
    // draining the buffer pool for every connection.  The cap drops only what lies beyond the
    // gap, the newcomer first: the segment at RCV.NXT is always taken, for it is what lets the
    // held ones go (dropping it, the peer's every resend would meet the same full queue).
    if (tfSeqLt(tcb->rcvNxt, seq) && held + tfHeldBytes(segment) > s->receiveBufferSize) {
      tfTcpStats.reassemblyDropped++;
      tfPacketFree(segment);
      segment = nullptr;
    } else {
      NetPacket* prev = nullptr;
      NetPacket* q = tcb->reassemblyQueue;
      while (q && tfSeqLe(q->protocolStamp, seq)) {
        prev = q;
        q = q->nextPacket;
      }
      if (prev) {
        uint32_t pend = prev->protocolStamp + prev->totalLength;
        if (tfSeqLe(end, pend) && !(segment->shared->protocolBytes[0] & 0x01 && end == pend &&
                                    !(prev->shared->protocolBytes[0] & 0x01))) {
          tfPacketFree(segment);
          segment = nullptr;
        } else if (tfSeqLt(seq, pend)) {
          tfPacketTrimFront(segment, pend - seq);
          seq = pend;
          segment->protocolStamp = seq;
        }
      }
      if (segment) {
        while (q && tfSeqLe(q->protocolStamp + q->totalLength, end)) {
          NetPacket* next = q->nextPacket;
          tfPacketFree(q);
          q = next;
        }
        if (q && tfSeqLt(q->protocolStamp, end)) {
          uint32_t cut = end - q->protocolStamp;
          tfPacketTrimFront(q, cut);
          q->protocolStamp += cut;
        }
        segment->shared->blockFlags |= kKept;
        segment->nextPacket = q;
        if (prev) prev->nextPacket = segment;
        else tcb->reassemblyQueue = segment;
        if (tcb->options & TF_TCPO_SACK) tfTcpSackAdd(tcb, seq, end, 0);
      }
    }
  }
  uint8_t last = 0;
  bool delivered = false;
  while (tcb->reassemblyQueue && tfSeqLe(tcb->reassemblyQueue->protocolStamp, tcb->rcvNxt)) {
    NetPacket* p = tcb->reassemblyQueue;
    tcb->reassemblyQueue = p->nextPacket;
    p->nextPacket = nullptr;
    uint32_t pend = p->protocolStamp + p->totalLength;
    uint8_t f = p->shared->protocolBytes[0];
    if (tfSeqLe(pend, tcb->rcvNxt) && !(f & 0x01 && pend == tcb->rcvNxt)) {
      tfPacketFree(p);
      continue;
    }
    if (tfSeqLt(p->protocolStamp, tcb->rcvNxt)) tfPacketTrimFront(p, tcb->rcvNxt - p->protocolStamp);
    tcb->rcvNxt = pend;
    last = f;
    p->shared->blockFlags &= static_cast<uint16_t>(~kKept);
    if (s->stateFlags & TF_SS_NO_RECEIVE) {
      tfPacketFree(p);
    } else {
      tfTcpQueueData(tcb, p);
      delivered = true;
    }
    if (f & 0x01) break;
  }
  if (delivered) {
    tcb->eventsA |= 0x0001;
    tcb->eventsB |= 0x0004;
  }
  if (tcb->sackLists[0]) tfTcpSackTrim(tcb, tcb->rcvNxt - 0x40000000u, tcb->rcvNxt, 0);
  return last;
}

// ------------------------------------------------------------------------------------------
// ACK processing (ESTABLISHED and later).
static void tfTcpAckPolicy(TcpControlBlock* tcb) {
  // Every second full segment is acknowledged at once; a lone one waits for the delayed-ACK
  // timer (RFC 1122), so that a bulk sender is neither starved of ACKs nor flooded with them.
  if (tcb->delayedAckTime && !(tcb->flags & TF_TCPF_DELAYED_ACK)) {
    tcb->flags |= TF_TCPF_DELAYED_ACK;
    tfTcpRestartTimer(tcb, TF_TCPT_DELAYED_ACK, tfTcpDelayedAckExpired, tcb->delayedAckTime);
  } else {
    tcb->flags |= TF_TCPF_ACK_NOW;
  }
}

// In recovery with SACK: once the peer holds more than two segments' worth sent after the
// latest hole was resent, the resent holes still missing were lost again (they left before
// that data and would have arrived first).  They become eligible again, so that they go once
// more within the round trip instead of after the time-out.
static void tfTcpLostRetransmissions(TcpControlBlock* tcb) {
  if (!tfSeqLt(tcb->sndUna, tcb->highRxt)) return;
  TcpScoreboard b;
  tfTcpScoreboardLoad(tcb, &b);
  if (b.count && tfSeqLt(tcb->rxtMark + 2u * tcb->sendMss, b.blocks[b.count - 1][1])) {
    tcb->highRxt = tcb->sndUna;
    tcb->rxtMark = tcb->sndMax;
    tcb->flags |= TF_TCPF_MORE_OUTPUT;
  }
}

int32_t tfTcpProcessAck(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  TcpSegmentInfo& g = tfTcpSeg;
  StackSocket* s = &tcb->socket;
  if (!packet) return 0;
  uint32_t ack = g.ack;
  uint32_t rtt = tcb->rto + 1;
  int32_t valid = 0;
  uint32_t sent_at;
  if ((tcb->options & TF_TCPO_TIMESTAMPS) && g.hasTimestamp && g.tsEcr) {
    sent_at = g.tsEcr;
    rtt = tfClock.now - g.tsEcr;
    valid = 1;
    // An echo from the future (a forged or corrupt one, or our stand-in 1 for time 0).
    if (static_cast<int32_t>(rtt) < 0) rtt = 0;
  } else if (s->sendHead && (s->sendHead->moreFlags & 0x0004)) {
    sent_at = s->sendHead->protocolStamp;
    rtt = tfClock.now - sent_at;
    valid = !(s->sendHead->moreFlags & 0x0002);
  } else {
    sent_at = tcb->lastReductionTime + 1;
  }
  bool cc = (tcb->options & TF_TCPO_CONGESTION) != 0;
  if (tfSeqLe(ack, tcb->sndUna)) {
    // With SACK, an acknowledgement that tells of more data the peer holds is a duplicate
    // whatever its window or data (RFC 6675): a receiver's ACKs during loss carry new blocks
    // and a growing window, and the plain rule would wait out the time-out for every loss.
    // The hole at SND.UNA is lost once three segments' worth above it is held.
    bool sack = (tcb->options & TF_TCPO_SACK) != 0;
    bool sack_duplicate = sack && g.sackNews > 0;
    if (ack == tcb->sndUna && (tcb->flags & TF_TCPF_RETRANSMIT_ARMED) && tcb->sndUna != tcb->sndMax &&
        (sack_duplicate || (g.dataLength == 0 && !(g.flags & 0x01) && g.window == tcb->sndWnd))) {
      tcb->dupAcks++;
      if (!(tcb->flags & TF_TCPF_FAST_RECOVERY)) {
        bool lost = sack_duplicate && tfTcpSackBytes(tcb, 1) > 2u * tcb->sendMss;
        if (tcb->dupAcks >= 3 || lost) {
          tcb->recoveryPhase = 1;
          tcb->highRxt = tcb->sndUna;
          if (cc) {
            uint32_t half = tcb->cwnd < tcb->sndWnd ? tcb->cwnd : tcb->sndWnd;
            uint32_t st = half / 2 > 2u * tcb->sendMss ? half / 2 : 2u * tcb->sendMss;
            // With SACK the pipe estimate stands for the duplicates (RFC 6675): the window
            // is not inflated by them.
            uint32_t c = sack ? st : st + tcb->sendMss * tcb->dupAcks;
            if (!tfSeqLt(sent_at, tcb->lastReductionTime) && c < tcb->cwnd) {
              tcb->ssthresh = st;
              tcb->cwnd = c;
              tcb->lastReductionTime = tfClock.now;
            }
          }
          tcb->resendSeq = tcb->sndMax;  // recovery ends once this is acknowledged
          tcb->flags |= TF_TCPF_RETRANSMIT_NOW | TF_TCPF_FAST_RECOVERY | TF_TCPF_RESTART_RETRANSMIT;
          tfTcpMib.retransmitted++;
        } else if (s->sendQueueBytes) {
          tcb->flags |= TF_TCPF_MORE_OUTPUT;  // limited transmit may send new data
        }
      } else {
        if (cc && !sack) tcb->cwnd += tcb->sendMss;
        if (s->sendQueueBytes || sack) tcb->flags |= TF_TCPF_MORE_OUTPUT;
        if (sack_duplicate) tfTcpLostRetransmissions(tcb);
      }
    } else if (ack != tcb->sndUna || g.dataLength || (g.flags & 0x01)) {
      tcb->dupAcks = 0;
    }
  } else {
    if (tfSeqLt(tcb->sndMax, ack)) {
      tcb->flags |= TF_TCPF_ACK_NOW;
      tfFreeUnlessKept(packet);
      return TF_EINVAL;
    }
    uint32_t n = ack - tcb->sndUna;
    if (n > s->sendQueueBytes && tcb->sndUna == tcb->iss && !(s->stateFlags & TF_SS_CONNECTED)) {
      s->stateFlags |= TF_SS_CONNECTED;
      tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
      n--;
    }
    if ((tcb->flags & TF_TCPF_FIN_SENT) && n > s->sendQueueBytes) {
      tcb->flags &= static_cast<uint16_t>(~(TF_TCPF_SEND_FIN | TF_TCPF_FIN_SENT | TF_TCPF_MORE_OUTPUT));
      n = s->sendQueueBytes;
      tfTcpSuspendRetransmit(tcb);
    }
    if (tcb->sackLists[1]) tfTcpSackTrim(tcb, tcb->sndUna - 0x40000000u, ack, 1);
    tcb->sndUna = ack;
    if (tfSeqLt(tcb->sndNxt, ack)) tcb->sndNxt = ack;
    tfTcpDropAcked(tcb, n, rtt, valid);
    bool partial = false;
    if (tcb->flags & TF_TCPF_FAST_RECOVERY) {
      if (tfSeqLt(ack, tcb->resendSeq)) {
        // A partial acknowledgement: the next hole is resent at once (RFC 6582) rather than
        // waiting for three more duplicates or the timer.  With SACK the scoreboard picks
        // it, and every other lost hole, as the pipe allows.
        partial = true;
        if (!(tcb->options & TF_TCPO_SACK)) {
          tcb->flags |= TF_TCPF_RETRANSMIT_NOW;
          if (cc) tcb->cwnd = tcb->cwnd > n ? tcb->cwnd - n + tcb->sendMss : tcb->sendMss;
        } else if (tcb->sackLists[1]) {
          tfTcpLostRetransmissions(tcb);
        } else if (!(tcb->recoveryPhase & 0x02)) {
          // Nothing held above the new SND.UNA, and the rescue has not gone: as the plain
          // rule would, the hole is resent (a peer that agreed to SACK and sends no blocks
          // would otherwise wait out the timer for every hole).
          tcb->flags |= TF_TCPF_RETRANSMIT_NOW;
        }
        tcb->flags |= TF_TCPF_MORE_OUTPUT;
      } else {
        if (cc && tcb->cwnd > tcb->ssthresh) {
          tcb->cwnd = tcb->ssthresh;
          tcb->lastReductionTime = tfClock.now;
        }
        tcb->flags &= static_cast<uint16_t>(~TF_TCPF_FAST_RECOVERY);
      }
    }
    tcb->dupAcks = 0;
    if (cc && !partial) {
      // Congestion avoidance counts the bytes acknowledged (RFC 3465), a segment's growth per
      // window of them: counted per acknowledgement, a receiver that acknowledges every second
      // segment would halve the growth, and with it the window a lossy path sustains.
      // At most a segment for one acknowledgement, however much it covers.
      uint64_t counted = static_cast<uint64_t>(tcb->sendMss) * n;
      uint32_t inc = tcb->sendMss;
      if (tcb->cwnd > tcb->ssthresh && counted / tcb->cwnd < tcb->sendMss)
        inc = static_cast<uint32_t>(counted / tcb->cwnd);
      if (inc == 0) inc = 1;
      uint32_t cap = 0xFFFFu << tcb->sndScale;
      tcb->cwnd = tcb->cwnd + inc > cap ? cap : tcb->cwnd + inc;
    }
    if (tcb->sndMax == ack) {
      if (tcb->flags & TF_TCPF_RETRANSMIT_ARMED) {
        if (tcb->state == TF_TCPS_FIN_WAIT1 && (tcb->flags & TF_TCPF_FIN_SENT))
          tfTcpArmRetransmit(tcb);
        else
          tfTcpSuspendRetransmit(tcb);
      }
      if (s->sendQueueBytes || (tcb->flags & TF_TCPF_SEND_FIN)) tcb->flags |= TF_TCPF_MORE_OUTPUT;
      tcb->recoveryPhase = 0;
      tcb->lastReductionTime = tfClock.now;
    } else if (tcb->flags & TF_TCPF_RETRANSMIT_ARMED) {
      tfTcpArmRetransmit(tcb);
      tcb->flags |= TF_TCPF_MORE_OUTPUT;
    }
  }
  tfTcpWindowUpdate(tcb, g.seq, ack, g.window);
  bool data_state = tcb->state == TF_TCPS_ESTABLISHED || tcb->state == TF_TCPS_FIN_WAIT1 ||
                    tcb->state == TF_TCPS_FIN_WAIT2;
  if (data_state && (g.dataLength || (g.flags & 0x01))) {
    if (s->stateFlags & TF_SS_NO_RECEIVE) {
      bool orphan = !(s->stateFlags & TF_SS_IN_TABLE) ||
                    ((s->stateFlags & (TF_SS_CLOSED | TF_SS_NO_SEND)) && !s->sendHead);
      if (orphan && g.dataLength) {
        // Data nobody will read: the peer learns at once (RFC 1122 4.2.2.13).
        tfPacketFree(packet);
        tfTcpSeg.packet = nullptr;
        tfTcpAbortWith(tcb, 0);
        return 253;
      }
      if (g.seq == tcb->rcvNxt) {
        tcb->rcvNxt += g.dataLength;
        if (g.flags & 0x01) tcb->flags |= TF_TCPF_FIN_ARRIVED;
      }
      tcb->flags |= TF_TCPF_ACK_NOW;
      tfFreeUnlessKept(packet);
      return 0;
    }
    if (g.flags & 0x20) tfTcpUrgentInput(tcb, g.seq, g.urgent, g.dataLength);
    else if (tfSeqLt(tcb->rcvUp, tcb->rcvNxt - 1)) tcb->rcvUp = tcb->rcvNxt - 1;  // kept near, against wrap
    uint8_t f = g.flags;
    tfToPayload(packet, g.dataOffset, g.dataLength);
    packet->protocolStamp = g.seq;
    packet->shared->protocolBytes[0] = f;
    if (g.seq == tcb->rcvNxt && !tcb->reassemblyQueue) {
      tcb->rcvNxt += g.dataLength;
      if (g.dataLength) {
        tfTcpQueueData(tcb, packet);
        tcb->eventsA |= 0x0001;
        tcb->eventsB |= 0x0004;
        if (tcb->sackLists[0]) tfTcpSackTrim(tcb, tcb->rcvNxt - 0x40000000u, tcb->rcvNxt, 0);
      } else {
        tfPacketFree(packet);
      }
      if (f & 0x01) {
        tcb->flags |= TF_TCPF_FIN_ARRIVED;
        tcb->flags |= TF_TCPF_ACK_NOW;
      } else {
        tfTcpAckPolicy(tcb);
      }
    } else {
      uint8_t last = tfTcpReassemble(tcb, packet);
      if (last & 0x01) tcb->flags |= TF_TCPF_FIN_ARRIVED;
    }
    return 0;
  }
  tfFreeUnlessKept(packet);
  return 0;
}

// ------------------------------------------------------------------------------------------
// SYN options and the opens.
int32_t tfTcpTakeSynOptions(TcpControlBlock* tcb) {
  const TcpParsedOptions& o = tfTcpSeg.options;
  uint16_t offered = tcb->options;
  tcb->options &= static_cast<uint16_t>(~(TF_TCPO_SACK | TF_TCPO_WINDOW_SCALE | TF_TCPO_TIMESTAMPS));
  tcb->headerLength = 20;
  tcb->sackSpace = 8;
  // A peer that names no MSS takes 536 (RFC 1122 4.2.2.6), never our link's size.
  tcb->peerMss = (o.present & TF_TCPOPT_MSS) ? o.mss : 536;
  if ((o.present & TF_TCPOPT_WINDOW_SCALE) && (offered & TF_TCPO_WINDOW_SCALE)) {
    tcb->options |= TF_TCPO_WINDOW_SCALE;
    tcb->sndScale = o.windowShift;
  } else {
    tcb->sndScale = 0;
    tcb->rcvScale = 0;
  }
  if ((o.present & TF_TCPOPT_SACK_PERMITTED) && (offered & TF_TCPO_SACK))
    tcb->options |= TF_TCPO_SACK;
  if ((o.present & TF_TCPOPT_TIMESTAMP) && (offered & TF_TCPO_TIMESTAMPS)) {
    tcb->options |= TF_TCPO_TIMESTAMPS;
    tcb->headerLength += 12;
    tcb->sackSpace = 6;
    tcb->tsRecent = o.timestampValue;
  }
  tfTcpSizeBuffers(tcb);
  tcb->irs = tcb->rcvUp = tfTcpSeg.seq;
  tcb->rcvNxt = tcb->rcvAdv = tcb->irs + 1;
  tcb->sndWnd = tfTcpSeg.rawWindow;  // a SYN's window is never scaled
  if ((tcb->options & TF_TCPO_CONGESTION) && (tcb->options & TF_TCPO_GATEWAY))
    tcb->cwnd = tcb->sendMss;
  else
    tcb->cwnd = tfTcpMaxScaledWindow();
  tcb->ssthresh = tfTcpMaxScaledWindow();
  return 0;
}

int32_t tfTcpTakeSyn(TcpControlBlock* tcb, NetPacket*, uint8_t next) {
  tcb->state = next;
  return tfTcpTakeSynOptions(tcb);
}

// Data (or a FIN) that came with a SYN waits in the reassembly queue until established.
int32_t tfTcpKeepSynSegment(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  if (!packet || (!tfTcpSeg.dataLength && !(tfTcpSeg.flags & 0x01))) return 0;
  StackSocket* s = &tcb->socket;
  uint32_t room = s->receiveBufferSize;
  uint32_t length = tfTcpSeg.dataLength;
  uint8_t f = tfTcpSeg.flags & 0x01;
  if (length > room) {
    length = room;
    f = 0;
  }
  // A copy of its own: a duplicate would share the segment's block, whose kept mark would then
  // keep the segment itself from being freed.
  NetPacket* copy = tfPacketAlloc(0, length ? length : 1, 0);
  if (!copy) return 0;
  tfPacketCopyOut(packet, tfTcpSeg.dataOffset, copy->data, length);
  copy->segmentLength = copy->totalLength = length;
  copy->protocolStamp = tfTcpSeg.seq + 1;
  copy->shared->protocolBytes[0] = f;
  copy->shared->blockFlags |= kKept;
  tfPacketFreeQueue(tcb->reassemblyQueue);
  copy->nextPacket = nullptr;
  tcb->reassemblyQueue = copy;
  return 0;
}

int32_t tfTcpSendSynAck(TcpControlBlock* tcb, NetPacket*, uint8_t) {
  tfTcpSendControl(tcb, nullptr, tcb->sndUna, tcb->rcvNxt, 0x12);
  if (tcb->flags & TF_TCPF_RETRANSMIT_ARMED) tfTcpArmRetransmit(tcb);
  return 0;
}

int32_t tfTcpResendSyn(TcpControlBlock* tcb, NetPacket*, uint8_t) {
  tfTcpSendControl(tcb, nullptr, tcb->sndUna, 0, 0x02);
  if (tcb->flags & TF_TCPF_RETRANSMIT_ARMED) tfTcpArmRetransmit(tcb);
  return 0;
}

int32_t tfTcpConnect(TcpControlBlock* tcb, NetPacket*, uint8_t next) {
  StackSocket* s = &tcb->socket;
  uint32_t d = s->remoteAddress;
  if (d == 0xFFFFFFFFu || d == 0 || (d >> 28) == 0xE) return TF_EADDRNOTAVAIL;
  if (tfTcpRoute(tcb)) return TF_EHOSTUNREACH;
  NetInterface* ifp = s->routeCache.interface;
  if (!ifp && s->routeCache.route) ifp = s->routeCache.route->interface;
  if (ifp) {
    for (int32_t k = 0; k < 4; ++k) {
      if (ifp->broadcast[k] && ifp->broadcast[k] == d) return TF_EADDRNOTAVAIL;
    }
  }
  uint32_t local = s->localAddress;
  if (!local && ifp && !s->boundInterface) {
    uint16_t slot = s->routeCache.route ? s->routeCache.route->multihomeIndex : 0;
    local = ifp->address[slot < 4 ? slot : 0];
    if (!local) local = ifp->address[0];
  }
  bool chosen = !(s->stateFlags & TF_SS_IN_TREE) || (s->bindFlags & 0x04);
  uint16_t flags = static_cast<uint16_t>(0x1000 | (s->optionFlags & TF_SO_REUSEADDR));
  int32_t bound;
  if (!(s->stateFlags & TF_SS_IN_TREE)) {
    s->localAddress = local;
    s->treeMode = 0x1000;
    bound = tfPickEphemeralPort(s, flags) ? 0 : 1;
    if (!bound) s->bindFlags |= 0x04;
    if (bound) s->localAddress = 0;
  } else {
    bound = tfSocketRebind(s, local, s->localPort, s->remoteAddress, s->remotePort, flags);
    // The second try: after a TIME_WAIT record of this four-tuple has given way, or on a
    // port of the stack's choosing.
    if (bound && tfTcpTakeOverTimeWait(tcb, local))
      bound = tfSocketRebind(s, local, s->localPort, s->remoteAddress, s->remotePort, flags);
    else if (bound && chosen)
      bound = tfSocketRebind(s, local, s->localPort, s->remoteAddress, s->remotePort,
                             static_cast<uint16_t>(flags | TF_TREE_PICK_ON_REFUSAL));
  }
  s->stateFlags |= TF_SS_BOUND;
  tcb->pendingControl = nullptr;
  if (bound) return TF_EADDRINUSE;
  if (s->stateFlags & TF_SS_NO_SEND) return TF_ESHUTDOWN;
  tcb->state = next;
  s->bindFlags |= 0x01;
  tfTcpMib.activeOpens++;
  tfTcpSizeBuffers(tcb);
  if (!tcb->iss) tcb->iss = tfTcpChooseIss(s->localAddress, s->localPort, s->remoteAddress, s->remotePort);
  tfTcpStartSend(tcb);
  tcb->options |= TF_TCPO_OWNED_BLOCKS;
  tfTcpSendControl(tcb, nullptr, tcb->iss, 0, 0x02);
  return 0;
}

// Child lists of a listener: 0 embryonic, 1 completed.
static void tfChildUnlink(TcpControlBlock* child) {
  for (int32_t l = 0; l < 2; ++l) {
    TcpChildLink& link = child->childLinks[l];
    if (link.next == child) continue;
    link.previous->childLinks[l].next = link.next;
    link.next->childLinks[l].previous = link.previous;
    link.next = link.previous = child;
  }
}

static void tfChildAppend(TcpControlBlock* listener, TcpControlBlock* child, int32_t l) {
  TcpChildLink& head = listener->childLinks[l];
  TcpControlBlock* last = head.previous;
  child->childLinks[l].next = listener;
  child->childLinks[l].previous = last;
  last->childLinks[l].next = child;
  head.previous = child;
}

// Takes a child off its listener's lists (both locks held by the caller).  The listener's
// reference and the list's hold on the child are dropped; the caller keeps its own.
void tfTcpDetachChild(TcpControlBlock* child) {
  auto* parent = reinterpret_cast<TcpControlBlock*>(child->socket.parentListener);
  if (!parent) return;
  bool embryonic = child->childLinks[0].next != child;
  tfChildUnlink(child);
  if (parent->socket.queuedConnections) parent->socket.queuedConnections--;
  if (embryonic && parent->embryonicCount) parent->embryonicCount--;
  child->socket.parentListener = nullptr;
  tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&parent->socket.references), -1);
  tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&child->socket.references), -1);
  // A child never accepted never had a descriptor to give its count back.
  tfSocketCountRelease();
}

// Whether a listener holds a completed connection that an accept would take.
bool tfTcpHasCompleted(StackSocket* s) {
  auto* listener = reinterpret_cast<TcpControlBlock*>(s);
  return (s->stateFlags & TF_SS_LISTENING) && listener->childLinks[1].next != listener;
}

// The next completed child of a listener, locked and referenced, off the list; null if none.
TcpControlBlock* tfTcpTakeCompleted(TcpControlBlock* listener) {
  TcpControlBlock* child = listener->childLinks[1].next;
  if (child == listener) return nullptr;
  tfLock(&child->socket.lock);
  tfChildUnlink(child);
  if (listener->socket.queuedConnections) listener->socket.queuedConnections--;
  child->socket.parentListener = nullptr;
  tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&listener->socket.references), -1);
  // The list's hold on the child becomes the caller's reference.
  return child;
}

// Drops every child of a closing listener.
void tfTcpDropChildren(TcpControlBlock* listener) {
  for (int32_t l = 0; l < 2; ++l) {
    while (listener->childLinks[l].next != listener) {
      TcpControlBlock* child = listener->childLinks[l].next;
      tfLock(&child->socket.lock);
      tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&child->socket.references), 1);
      tfTcpDetachChild(child);
      tfTcpAbortWith(child, 0);
      tfSocketRelease(&child->socket);
    }
  }
}

static void tfDropOldestEmbryonic(TcpControlBlock* listener) {
  TcpControlBlock* child = listener->childLinks[0].next;
  if (child == listener) return;
  tfLock(&child->socket.lock);
  tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&child->socket.references), 1);
  tfTcpDetachChild(child);
  tfTcpAbortWith(child, 0);
  tfSocketRelease(&child->socket);
}

int32_t tfTcpAcceptSyn(TcpControlBlock* listener, NetPacket* packet, uint8_t next) {
  TcpSegmentInfo& g = tfTcpSeg;
  StackSocket* ls = &listener->socket;
  int32_t result = 0;
  if (!g.source || !g.destination ||
      (packet && (packet->destFlags & 0x66))) {
    tfFreeUnlessKept(packet);
    return TF_EDESTADDRREQ;
  }
  if (!(ls->optionFlags & 0x0002)) {
    result = TF_ECONNREFUSED;
  } else {
    uint16_t b = ls->listenBacklog, q = ls->queuedConnections, e = listener->embryonicCount;
    if (q < b || e == b) {
      if (e == b) {
        tfDropOldestEmbryonic(listener);
        if (listener->state != TF_TCPS_LISTEN) result = TF_ECONNREFUSED;
      } else if (tfSocketCounts.sockets >= tfSocketCounts.socketLimit && e > b / 2) {
        tfDropOldestEmbryonic(listener);
      }
    } else {
      tfTcpStats.backlogDrops++;
      tfFreeUnlessKept(packet);
      return TF_EPERM;
    }
  }
  TcpControlBlock* child = nullptr;
  if (!result) {
    int32_t error = 0;
    auto* cs = tfSocketAlloc(6, &error);
    if (!cs) result = TF_ECONNREFUSED;
    else child = reinterpret_cast<TcpControlBlock*>(cs);
  }
  if (child) {
    StackSocket* cs = &child->socket;
    memcpy(cs->ipOptions, ls->ipOptions, sizeof cs->ipOptions);
    cs->ipOptionsLength = ls->ipOptionsLength;
    cs->optionFlags = static_cast<uint16_t>(ls->optionFlags & ~0x0002);
    cs->stateFlags |= ls->stateFlags & 0x00C0;
    cs->sendBufferSize = ls->sendBufferSize;
    cs->receiveBufferSize = ls->receiveBufferSize;
    cs->sendLowWater = ls->sendLowWater;
    cs->receiveLowWater = ls->receiveLowWater;
    cs->receiveCopyFraction = ls->receiveCopyFraction;
    cs->lingerSeconds = ls->lingerSeconds;
    cs->ttl = ls->ttl;
    cs->tos = ls->tos;
    cs->boundInterface = ls->boundInterface;
    cs->family = ls->family;
    child->advMss = listener->advMss;
    child->delayedAckTime = listener->delayedAckTime;
    child->connectionTime = listener->connectionTime;
    child->sendMss = listener->sendMss;
    child->finWait2Time = listener->finWait2Time;
    child->timeWaitTime = listener->timeWaitTime;
    child->keepIdle = listener->keepIdle;
    child->keepInterval = listener->keepInterval;
    child->keepCount = listener->keepCount;
    child->maxRetransmits = listener->maxRetransmits;
    child->initialRto = listener->initialRto;
    child->minRto = listener->minRto;
    child->maxRto = listener->maxRto;
    child->probeMin = listener->probeMin;
    child->probeMax = listener->probeMax;
    child->rcvWindowLimit = listener->rcvWindowLimit;
    child->extraFlags = listener->extraFlags & 0x0001;
    child->options = static_cast<uint16_t>(listener->options | TF_TCPO_PASSIVE);
    cs->localAddress = g.destination;
    cs->localPort = g.destinationPort;
    cs->remoteAddress = g.source;
    cs->remotePort = g.sourcePort;
    tfTcpTakeSynOptions(child);
    child->iss = listener->iss ? listener->iss
                               : tfTcpChooseIss(cs->localAddress, cs->localPort,
                                                cs->remoteAddress, cs->remotePort);
    listener->iss = 0;
    child->state = next;
    tfTcpMib.passiveOpens++;
    if (tfSocketBindInsert(cs, static_cast<uint16_t>(0x1000 | (cs->optionFlags & TF_SO_REUSEADDR)))) {
      result = TF_ECONNREFUSED;
      tfTcpCloseConnection(child, nullptr, TF_TCPS_CLOSED);
      tfSocketCountRelease();
      tfSocketRelease(cs);
      child = nullptr;
    } else {
      cs->stateFlags |= TF_SS_BOUND;
      tfTcpStartSend(child);
      child->options |= TF_TCPO_OWNED_BLOCKS;
      cs->parentListener = ls;
      tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&ls->references), 1);
      ls->queuedConnections++;
      listener->embryonicCount++;
      tfChildAppend(listener, child, 0);
      tfTcpKeepSynSegment(child, packet, next);
      tfTcpSendSynAck(child, nullptr, next);
      // The child's allocation reference is now the list's hold on it.
      tfUnlock(&cs->lock);
    }
  }
  if (result == TF_ECONNREFUSED) {
    // Answered with RST+ACK from the listener's port.
    uint32_t span = g.dataLength + 1 + ((g.flags & 0x01) ? 1u : 0u);
    tfTcpSendBareReset(packet ? packet->interface : nullptr, g.destination, g.source,
                       g.destinationPort, g.sourcePort, 0, g.seq + span, 0x14);
  }
  tfFreeUnlessKept(packet);
  return result;
}

int32_t tfTcpEstablish(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  TcpSegmentInfo& g = tfTcpSeg;
  StackSocket* s = &tcb->socket;
  tfTcpMib.currentEstablished++;
  tcb->options |= TF_TCPO_OWNED_BLOCKS;
  tcb->sndWnd = tcb->maxSndWnd = g.window;
  tcb->sndWl1 = g.seq;
  tcb->sndWl2 = g.ack;
  s->stateFlags |= TF_SS_CONNECTED;
  tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
  tfTcpStartTimer(tcb, TF_TCPT_KEEPALIVE, tfTcpKeepaliveExpired,
                  static_cast<uint32_t>(tcb->keepInterval) * 1000u, TF_TIMER_PERIODIC);
  if ((tcb->options & TF_TCPO_CONGESTION) && (tcb->options & TF_TCPO_GATEWAY) && tcb->backoff == 0) {
    tcb->cwnd = tfTcpInitialWindow(tcb->sendMss);
    tcb->initialWindow = tcb->cwnd;
  }
  uint32_t n = g.ack - tcb->sndUna;
  if (tcb->sackLists[1]) tfTcpSackTrim(tcb, tcb->sndUna, g.ack, 1);
  tcb->sndUna = g.ack;
  if (tfSeqLt(tcb->sndNxt, g.ack)) tcb->sndNxt = g.ack;
  if (n <= 1) {
    tfTcpRttUpdate(tcb, 0, 0);
  } else {
    tfTcpDropAcked(tcb, n - 1, 0, 0);
  }
  if (tcb->sndUna == tcb->sndMax) tfTcpSuspendRetransmit(tcb);
  bool had_data = false;
  if (packet) {
    if (g.flags & 0x02) {
      tfTcpKeepSynSegment(tcb, packet, 0);
      tcb->flags |= TF_TCPF_ACK_NOW;
      uint8_t last = tfTcpReassemble(tcb, nullptr);
      if (last & 0x01) tcb->flags |= TF_TCPF_FIN_ARRIVED;
      tfFreeUnlessKept(packet);
    } else if (g.dataLength || (g.flags & 0x01) || tcb->reassemblyQueue) {
      had_data = g.dataLength != 0;
      uint8_t f = g.flags;
      if (g.dataLength || (g.flags & 0x01)) {
        tfToPayload(packet, g.dataOffset, g.dataLength);
        packet->protocolStamp = g.seq;
        packet->shared->protocolBytes[0] = f;
        uint8_t last = tfTcpReassemble(tcb, packet);
        if (last & 0x01) tcb->flags |= TF_TCPF_FIN_ARRIVED;
      } else {
        uint8_t last = tfTcpReassemble(tcb, nullptr);
        if (last & 0x01) tcb->flags |= TF_TCPF_FIN_ARRIVED;
        tfFreeUnlessKept(packet);
      }
    } else {
      tfFreeUnlessKept(packet);
    }
  }
  if (!(tcb->options & TF_TCPO_PASSIVE)) {
    tcb->eventsA |= 0x0002;
    tcb->eventsB |= 0x0001;
    s->bindFlags &= static_cast<uint8_t>(~0x01);
    if (s->descriptor != TF_NO_DESCRIPTOR) tfSocketSetError(s->descriptor, 0);
  } else {
    tcb->eventsA &= static_cast<uint16_t>(~0x0001);
    tcb->eventsB &= static_cast<uint16_t>(~0x0004);
    if (had_data) tfTcpAckPolicy(tcb);
    else tcb->flags &= static_cast<uint16_t>(~TF_TCPF_ACK_NOW);
    auto* parent = reinterpret_cast<TcpControlBlock*>(s->parentListener);
    if (parent) {
      tcb->listenerNesting++;
      tfUnlock(&s->lock);
      tfLock(&parent->socket.lock);
      tfLock(&s->lock);
      tcb->listenerNesting--;
      if (s->parentListener == &parent->socket && tcb->childLinks[0].next != tcb) {
        tfChildUnlink(tcb);
        if (parent->embryonicCount) parent->embryonicCount--;
        tfChildAppend(parent, tcb, 1);
        tfSocketNotify(&parent->socket, 0x0001, 0x0002, 0);
      }
      tfUnlock(&parent->socket.lock);
    }
  }
  if (tcb->options & TF_TCPO_CLOSE_IN_SYN_RECV) {
    tcb->options &= static_cast<uint16_t>(~TF_TCPO_CLOSE_IN_SYN_RECV);
    tcb->state = TF_TCPS_FIN_WAIT1;
    tcb->flags |= TF_TCPF_SEND_FIN | TF_TCPF_MORE_OUTPUT;
    if (tfTcpMib.currentEstablished) tfTcpMib.currentEstablished--;
  }
  if (s->sendQueueBytes) tcb->flags |= TF_TCPF_MORE_OUTPUT;
  return 0;
}

// Close in SYN_RECV, ESTABLISHED and CLOSE_WAIT.
int32_t tfTcpSendFin(TcpControlBlock* tcb, NetPacket*, uint8_t next) {
  if (tcb->state == TF_TCPS_SYN_RECV && tcb->socket.sendQueueBytes) {
    tcb->options |= TF_TCPO_CLOSE_IN_SYN_RECV;
    return 0;
  }
  if ((tcb->state == TF_TCPS_ESTABLISHED || tcb->state == TF_TCPS_CLOSE_WAIT) &&
      tfTcpMib.currentEstablished)
    tfTcpMib.currentEstablished--;
  tcb->state = next;
  tcb->flags |= TF_TCPF_SEND_FIN;
  tfTcpSegmentOut(tcb);
  tfTcpFinWait1Check(tcb);
  return 0;
}

int32_t tfTcpOutputFin(TcpControlBlock* tcb, NetPacket*, uint8_t) {
  if (!(tcb->flags & TF_TCPF_FIN_SENT)) tcb->flags |= TF_TCPF_SEND_FIN;
  tfTcpSegmentOut(tcb);
  tfTcpFinWait1Check(tcb);
  return 0;
}

int32_t tfTcpFinAcked(TcpControlBlock* tcb, NetPacket*, uint8_t) {
  if (tcb->socket.sendHead || tcb->socket.sendQueueBytes) return 0;
  tfTcpDisconnected(tcb);
  if (!tcb->timers[TF_TCPT_FIN_WAIT2]) {
    tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
    tfTcpDeleteTimer(tcb, TF_TCPT_PERSIST);
    tfTcpStartTimer(tcb, TF_TCPT_FIN_WAIT2, tfTcpFinWait2Expired,
                    static_cast<uint32_t>(tcb->finWait2Time) * 1000u, TF_TIMER_PERIODIC);
  }
  return 0;
}

int32_t tfTcpTimeWaitSyn(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  TcpSegmentInfo& g = tfTcpSeg;
  if (!packet || tfSeqLt(g.seq, tcb->rcvNxt)) return 0;
  uint32_t iss = tfTcpTimeWaitIss(tcb->sndNxt);
  // Locks as in an active open's take-over: this record's lock is let go before the lookup
  // (the tree lock, then the listener's), and the two records are never locked together; the
  // references held (input's on this record, the lookup's on the listener) keep both.
  tfUnlock(&tcb->socket.lock);
  StackSocket* l = tfSocketLookup(6, g.destination, g.destinationPort, 0, 0, 0x2000);
  if (l && (l->protocol != 6 || reinterpret_cast<TcpControlBlock*>(l)->state != TF_TCPS_LISTEN)) {
    tfSocketRelease(l);
    l = nullptr;
  }
  if (l) tfUnlock(&l->lock);
  tfLock(&tcb->socket.lock);
  if (!l) {
    tcb->flags |= TF_TCPF_ACK_NOW;
    return 0;
  }
  // The old connection ends and the listener takes the SYN, with a sequence above the old one.
  tfTcpCloseConnection(tcb, nullptr, TF_TCPS_CLOSED);
  tfUnlock(&tcb->socket.lock);
  tfLock(&l->lock);
  auto* listener = reinterpret_cast<TcpControlBlock*>(l);
  if (listener->state == TF_TCPS_LISTEN) {
    listener->iss = iss;
    tfTcpRunEvent(listener, packet, TF_TCPE_SYN);
    // The sequence was for this SYN's connection only: a SYN the listener refused (its backlog
    // full) must not leave it to the next peer, who could then predict it.
    listener->iss = 0;
    tfTcpFlushEvents(listener);
  } else {
    tfPacketFree(packet);  // the listener closed meanwhile: the peer will send its SYN again
  }
  tfSocketRelease(l);
  tfLock(&tcb->socket.lock);
  return TF_ENOBUFS;
}

// ------------------------------------------------------------------------------------------
void tfTcpIcmpError(StackSocket* socket, int32_t error, const uint8_t* tcp_header, uint8_t code) {
  if (!socket || socket->protocol != 6 || !tcp_header) return;
  auto* tcb = reinterpret_cast<TcpControlBlock*>(socket);
  uint32_t seq = tfGet32(tcp_header + 4);
  if (tfSeqLt(seq, tcb->sndUna) || !tfSeqLt(seq, tcb->sndMax)) return;
  if (error == TF_EHOSTUNREACH && (code == 2 || code == 3 || code == 4)) {
    tfTcpAbortWith(tcb, TF_EHOSTUNREACH);
    tfTcpFlushEvents(tcb);
    return;
  }
  if (error == TF_EMSGSIZE) {
    // The path MTU fell: smaller segments from now on, the connection carries on.
    uint16_t old = tcb->sendMss;
    tfRouteCacheClear(&socket->routeCache, 0xFFFF);  // the next lookup finds the new path MTU
    tfTcpSizeMss(tcb);
    if (tcb->options & TF_TCPO_CONGESTION) {
      if (tcb->cwnd == tcb->initialWindow || old == 0) {
        tcb->cwnd = tcb->initialWindow = tfTcpInitialWindow(tcb->sendMss);
      } else if (old) {
        tcb->cwnd = static_cast<uint32_t>(static_cast<uint64_t>(tcb->cwnd) * tcb->sendMss / old);
      }
    }
    tcb->flags |= TF_TCPF_MSS_CHANGED;
    tcb->sndNxt = tcb->sndUna;
    tfTcpSegmentOut(tcb);
    return;
  }
  if (tcb->state == TF_TCPS_ESTABLISHED &&
      (error == TF_EHOSTUNREACH || error == TF_ENETUNREACH || error == TF_EHOSTDOWN))
    return;
  if (tcb->state < TF_TCPS_ESTABLISHED && tcb->backoff > tcb->maxRetransmits / 4 && tcb->softError) {
    tfSocketNotify(socket, 0x0003, 0x0040, error);
    return;
  }
  if (error == 302) {
    if (tcb->options & TF_TCPO_CONGESTION) tcb->cwnd = tcb->sendMss;
    return;
  }
  tcb->softError = error;
}

// ------------------------------------------------------------------------------------------
// Segment input.
static void tfTcpNoConnection(NetPacket* packet, const TcpSegmentInfo& g, bool to_group) {
  NetInterface* ifp = packet->interface;
  tfPacketFree(packet);
  tfTcpStats.noConnection++;
  // A reset is never answered, and nothing goes back to a broadcast or multicast destination.
  if ((g.flags & 0x04) || to_group) return;
  if (g.flags & 0x10) {
    tfTcpSendBareReset(ifp, g.destination, g.source, g.destinationPort, g.sourcePort, g.ack, 0, 0x04);
  } else {
    uint32_t span = g.dataLength + ((g.flags & 0x02) ? 1u : 0u) + ((g.flags & 0x01) ? 1u : 0u);
    tfTcpSendBareReset(ifp, g.destination, g.source, g.destinationPort, g.sourcePort, 0,
                       g.seq + span, 0x14);
  }
}

// Trims the segment to the receive window; false when it is to be dropped.
static bool tfTcpTrim(TcpControlBlock* tcb, TcpSegmentInfo& g) {
  uint32_t wnd = tcb->rcvWnd;
  uint32_t span = g.dataLength + ((g.flags & 0x02) ? 1u : 0u) + ((g.flags & 0x01) ? 1u : 0u);
  if (span == 0) {
    bool ok = g.seq == tcb->rcvNxt ||
              (wnd && !tfSeqLt(g.seq, tcb->rcvNxt) && tfSeqLt(g.seq, tcb->rcvNxt + wnd));
    if (!ok && !(g.flags & 0x04)) tcb->flags |= TF_TCPF_ACK_NOW;
    return ok;
  }
  if (tfSeqLe(g.seq + span, tcb->rcvNxt)) {
    // Wholly old: only its acknowledgement counts.
    if (!(g.flags & 0x04)) tcb->flags |= TF_TCPF_ACK_NOW;
    if (tcb->state == TF_TCPS_TIME_WAIT && (g.flags & 0x01) && g.seq + span == tcb->rcvNxt)
      return true;  // the peer's FIN again: TIME_WAIT starts over
    g.flags &= 0xD4;
    g.dataLength = 0;
    g.seq = tcb->rcvNxt;
    return true;
  }
  if (tfSeqLt(g.seq, tcb->rcvNxt)) {
    uint32_t cut = tcb->rcvNxt - g.seq;
    if (g.flags & 0x02) {
      g.flags &= static_cast<uint8_t>(~0x02);
      cut--;
      g.seq++;
    }
    if (cut > g.dataLength) cut = g.dataLength;
    g.dataOffset += cut;
    g.dataLength -= cut;
    g.seq += cut;
    if (g.urgent > cut) g.urgent = static_cast<uint16_t>(g.urgent - cut);
    else g.flags &= static_cast<uint8_t>(~0x20);
  }
  uint32_t right = tcb->rcvNxt + wnd;
  if (!tfSeqLt(g.seq, right)) {
    if (tcb->state == TF_TCPS_TIME_WAIT && (g.flags & 0x02) && g.seq != tcb->rcvNxt) {
      g.dataLength = 0;
      return true;
    }
    if (g.seq == tcb->rcvNxt) {
      // A probe of our closed window: acknowledged, its data not taken.
      tcb->flags |= TF_TCPF_ACK_NOW;
      g.dataLength = 0;
      g.flags &= static_cast<uint8_t>(~0x09);
      return true;
    }
    if (!(g.flags & 0x04)) tcb->flags |= TF_TCPF_ACK_NOW;
    return false;
  }
  if (g.dataLength && tfSeqLt(right, g.seq + g.dataLength)) {
    g.dataLength = right - g.seq;
    g.flags &= static_cast<uint8_t>(~0x09);
  }
  return true;
}

// A challenge ACK, at most kChallengeAcksPerSecond a second for one connection.
static void tfTcpChallengeAck(TcpControlBlock* tcb) {
  constexpr uint16_t kChallengeAcksPerSecond = 10;
  if (tfClock.now - tcb->challengeStart >= 1000) {
    tcb->challengeStart = tfClock.now;
    tcb->challengeCount = 0;
  }
  if (tcb->challengeCount >= kChallengeAcksPerSecond) {
    tfTcpStats.challengeThrottled++;
    return;
  }
  tcb->challengeCount++;
  tfTcpStats.challengeAcks++;
  tcb->flags |= TF_TCPF_ACK_NOW;
}

void tfTcpSegmentIn(NetPacket* packet) {
  TcpSegmentInfo& g = tfTcpSeg;
  uint8_t* h = packet->data;
  uint32_t hlen = packet->ipHeaderLength ? packet->ipHeaderLength : 20;
  memset(&g, 0, sizeof g);
  g.source = tfGet32(h + 12);
  g.destination = tfGet32(h + 16);
  bool to_group = (packet->destFlags & (TF_DEST_IP_BROADCAST | TF_DEST_IP_MULTICAST)) != 0;
  tfTcpStats.segmentsIn++;
  tfCounterAdd(&tfTcpMib.segmentsIn, 1);
  if (packet->totalLength < hlen + 20 || packet->segmentLength < hlen + 20) {
    tfTcpStats.badSegments++;
    tfTcpMib.inErrors++;
    tfPacketFree(packet);
    return;
  }
  packet->data += hlen;
  packet->segmentLength -= hlen;
  packet->totalLength -= hlen;
  uint8_t* t = packet->data;
  uint32_t length = packet->totalLength;
  uint32_t offset = (t[12] >> 4) * 4u;
  if (offset < 20 || offset > length || offset > packet->segmentLength) {
    tfTcpStats.badSegments++;
    tfTcpMib.inErrors++;
    tfPacketFree(packet);
    return;
  }
  if (tfSettings.tcpVerifyChecksums &&
      tfTransportChecksum(packet, g.source, g.destination, kIpProtocolTcp, length) != 0) {
    tfTcpStats.badChecksums++;
    tfTcpMib.inErrors++;
    tfPacketFree(packet);
    return;
  }
  g.flags = t[13];
  // SYN with FIN has no meaning in any state: a probe, dropped without an answer.
  if ((g.flags & 0x03) == 0x03) {
    tfTcpStats.badSegments++;
    tfTcpMib.inErrors++;
    tfPacketFree(packet);
    return;
  }
  tfTcpParseOptions(t + 20, offset - 20, &g.options);
  g.sourcePort = tfGet16(t);
  g.destinationPort = tfGet16(t + 2);
  g.seq = tfGet32(t + 4);
  g.ack = tfGet32(t + 8);
  g.rawWindow = tfGet16(t + 14);
  g.urgent = tfGet16(t + 18);
  g.dataOffset = offset;
  g.dataLength = length - offset;
  g.packet = packet;
  if (g.options.present & TF_TCPOPT_TIMESTAMP) {
    g.hasTimestamp = 1;
    g.tsVal = g.options.timestampValue;
    g.tsEcr = g.options.timestampEcho;
  }
  StackSocket* s = to_group ? nullptr
                            : tfSocketLookup(6, g.destination, g.destinationPort, g.source,
                                             g.sourcePort, 0x3000);
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  if (tcb && (tcb->state == TF_TCPS_CLOSED || s->protocol != 6)) {
    tfSocketRelease(s);
    tcb = nullptr;
  }
  if (!tcb) {
    tfTcpNoConnection(packet, g, to_group);
    return;
  }
  g.window = (g.flags & 0x02) ? g.rawWindow : static_cast<uint32_t>(g.rawWindow) << tcb->sndScale;
  if (tcb->state > TF_TCPS_LISTEN) {
    tcb->idleSeconds = 0;
    if (tcb->timers[TF_TCPT_KEEPALIVE])
      tfTimerRestart(tcb->timers[TF_TCPT_KEEPALIVE], static_cast<uint32_t>(tcb->keepInterval) * 1000u);
  }
  int32_t offered = static_cast<int32_t>(tcb->rcvAdv - tcb->rcvNxt);
  tcb->rcvWnd = offered < 0 ? 0 : static_cast<uint32_t>(offered);
  bool ts_agreed = (tcb->options & TF_TCPO_TIMESTAMPS) && g.hasTimestamp;
  bool drop = false;
  if (tcb->state >= TF_TCPS_SYN_RECV) {
    // PAWS (RFC 1323): an older timestamp than the last one is a segment from the past.
    if (ts_agreed && !(g.flags & 0x04) && tcb->tsRecent &&
        static_cast<int32_t>(g.tsVal - tcb->tsRecent) < 0) {
      tcb->flags |= TF_TCPF_ACK_NOW;
      tfTcpStats.pawsDropped++;
      drop = true;
    } else if (!tfTcpTrim(tcb, g)) {
      drop = true;
    }
    if (!drop && ts_agreed && tfSeqLe(g.seq, tcb->lastAckSent)) tcb->tsRecent = g.tsVal;
  }
  // RFC 5961: in a synchronized state a reset is taken only exactly at RCV.NXT, and a SYN
  // never; anything else in the window is answered with an ACK, which a real peer answers
  // with a reset of the right number and a blind attacker cannot.  TIME_WAIT keeps its SYN
  // take-over.
  if (!drop && tcb->state >= TF_TCPS_ESTABLISHED && tcb->state < TF_TCPS_TIME_WAIT &&
      (((g.flags & 0x04) && g.seq != tcb->rcvNxt) || (g.flags & 0x06) == 0x02)) {
    tfTcpChallengeAck(tcb);
    drop = true;
  }
  if (drop) {
    tfPacketFree(packet);
  } else {
    // What the peer holds, from a segment that passed the checks above (a stale or forged one
    // would make sending pass over data the peer never had).
    if (tcb->state >= TF_TCPS_ESTABLISHED) g.sackNews = tfTcpTakePeerSack(tcb, &g.options);
    uint8_t f = g.flags & static_cast<uint8_t>(~0x28);
    uint8_t event;
    if (f == 0x10) event = TF_TCPE_ACK;
    else if (g.flags & 0x04) event = TF_TCPE_RST;
    else if ((g.flags & 0x12) == 0x12) event = TF_TCPE_SYN_ACK;
    else if (g.flags & 0x02) event = (g.flags & 0x29) ? TF_TCPE_OTHER : TF_TCPE_SYN;
    else if (f == 0x11) event = TF_TCPE_ACK;
    else event = TF_TCPE_OTHER;
    uint8_t next, action;
    tfTcpTableEntry(tcb->state, event, &next, &action);
    tfTcpRunEvent(tcb, packet, event);
    if (action >= 0x37) tfPacketFree(packet);  // a plain move or an error: nobody took it
    if (tcb->flags & TF_TCPF_FIN_ARRIVED) {
      tcb->flags &= static_cast<uint16_t>(~TF_TCPF_FIN_ARRIVED);
      tfTcpRunEvent(tcb, nullptr, TF_TCPE_FIN);
    }
  }
  g.packet = nullptr;
  if ((tcb->eventsB & 0x0010) && tcb->socket.sendQueueBytes) tcb->flags |= TF_TCPF_MORE_OUTPUT;
  tfTcpFlushEvents(tcb);
  if ((tcb->flags & (TF_TCPF_RETRANSMIT_NOW | TF_TCPF_ACK_NOW | TF_TCPF_MORE_OUTPUT)) &&
      tcb->state >= TF_TCPS_ESTABLISHED && tcb->state != TF_TCPS_TIME_WAIT) {
    tfTcpSegmentOut(tcb);
  } else if ((tcb->flags & TF_TCPF_ACK_NOW) &&
             (tcb->state == TF_TCPS_TIME_WAIT || tcb->state == TF_TCPS_SYN_RECV)) {
    tfTcpSendControl(tcb, nullptr, tcb->sndNxt, tcb->rcvNxt, 0x10);
  }
  tfSocketRelease(&tcb->socket);
}
