// TCP output and time keeping: segment output with its window, Nagle and silly-window rules,
// control segments (SYN, SYN+ACK, RST, keep-alive probes), MSS and buffer sizing, the
// round-trip estimate with its backoff, and the connection timers.
#include <string.h>

#include "tcpip/core/transport/tf_tcp.h"
#include "tcpip/core/tf_upper.h"

namespace {
constexpr uint32_t kBackoff[8] = {1, 2, 4, 8, 16, 32, 64, 128};
constexpr uint32_t kMaxScaledWindow = 0x3FFFC000u;  // 0xFFFF << 14
constexpr uint32_t kLinkRoom = 32;                  // in front of the IPv4 header

uint32_t tfMin(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t tfMax(uint32_t a, uint32_t b) { return a > b ? a : b; }
bool tfSeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool tfSeqLe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

uint32_t tfBackoffFactor(int32_t backoff) {
  if (backoff < 0) backoff = 0;
  return kBackoff[backoff > 7 ? 7 : backoff];
}

uint32_t tfBound(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Copies `length` bytes of the send queue from byte `offset` (0 = sndUna).
void tfQueueCopy(StackSocket* s, uint32_t offset, uint8_t* out, uint32_t length) {
  for (NetPacket* p = s->sendHead; p && length; p = p->nextPacket) {
    if (offset >= p->totalLength) {
      offset -= p->totalLength;
      continue;
    }
    uint32_t n = tfMin(p->totalLength - offset, length);
    tfPacketCopyOut(p, offset, out, n);
    out += n;
    length -= n;
    offset = 0;
  }
}

// Marks the queued packets covering [offset, offset + length) as sent: the first transmission
// is timed, a later one makes the packet useless for a round-trip sample.
void tfQueueMarkSent(TcpControlBlock* tcb, uint32_t offset, uint32_t length, bool retransmit) {
  for (NetPacket* p = tcb->socket.sendHead; p && length; p = p->nextPacket) {
    if (offset >= p->totalLength) {
      offset -= p->totalLength;
      continue;
    }
    if (!(p->moreFlags & 0x0004)) {
      p->moreFlags |= 0x0004;
      p->protocolStamp = tfClock.now;
    } else if (retransmit && !(tcb->flags & TF_TCPF_MSS_CHANGED)) {
      p->moreFlags |= 0x0002;
    }
    uint32_t n = tfMin(p->totalLength - offset, length);
    length -= n;
    offset = 0;
  }
}

struct SackNode {
  SackNode* next;
  SackNode* previous;
  uint32_t first;
  uint32_t end;
};

}  // namespace

// ------------------------------------------------------------------------------------------
// SACK lists: disjoint ranges, the newest first.
uint16_t tfTcpSum16(const uint8_t* data, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1]) << 8;
  // Folded until it fits: one fold can itself carry out of the sixteen bits.
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void tfTcpSackRemove(TcpControlBlock* tcb, void* node, int32_t list) {
  auto** head = reinterpret_cast<SackNode**>(&tcb->sackLists[list]);
  auto* n = static_cast<SackNode*>(node);
  if (n->previous) n->previous->next = n->next;
  else *head = n->next;
  if (n->next) n->next->previous = n->previous;
  tfOsHeapFree(n);
}

void tfTcpSackAdd(TcpControlBlock* tcb, uint32_t first, uint32_t end, int32_t list) {
  auto** head = reinterpret_cast<SackNode**>(&tcb->sackLists[list]);
  uint32_t apart = 0;
  bool merged = false;
  for (SackNode* n = *head; n;) {
    SackNode* next = n->next;
    if (!tfSeqLe(n->first, end) || !tfSeqLe(first, n->end)) {
      ++apart;
    } else {
      merged = true;
      if (tfSeqLt(n->first, first)) first = n->first;
      if (tfSeqLt(end, n->end)) end = n->end;
      tfTcpSackRemove(tcb, n, list);
    }
    n = next;
  }
  // The peer's blocks are advice: past this many separate ones a new block is passed over
  // (its data is simply sent again), so that a peer cannot grow the list without bound.
  if (list == 1 && !merged && apart >= kTcpPeerSackBlocks) return;
  auto* node = static_cast<SackNode*>(tfOsHeapAlloc(sizeof(SackNode)));
  if (!node) return;
  node->first = first;
  node->end = end;
  node->previous = nullptr;
  node->next = *head;
  if (*head) (*head)->previous = node;
  *head = node;
}

void tfTcpSackTrim(TcpControlBlock* tcb, uint32_t first, uint32_t end, int32_t list) {
  auto** head = reinterpret_cast<SackNode**>(&tcb->sackLists[list]);
  for (SackNode* n = *head; n;) {
    SackNode* next = n->next;
    if (tfSeqLe(first, n->first) && tfSeqLe(n->end, end)) {
      tfTcpSackRemove(tcb, n, list);
    } else if (tfSeqLt(n->first, end) && tfSeqLt(end, n->end) && tfSeqLe(first, n->first)) {
      n->first = end;
    }
    n = next;
  }
}

uint32_t tfTcpSackBytes(TcpControlBlock* tcb, int32_t list) {
  uint32_t bytes = 0;
  for (auto* n = static_cast<SackNode*>(tcb->sackLists[list]); n; n = n->next) bytes += n->end - n->first;
  return bytes;
}

void tfTcpFreeSackList(TcpControlBlock* tcb, int32_t list) {
  auto* n = static_cast<SackNode*>(tcb->sackLists[list]);
  while (n) {
    SackNode* next = n->next;
    tfOsHeapFree(n);
    n = next;
  }
  tcb->sackLists[list] = nullptr;
}

// The end of the peer-acknowledged block holding `seq`, or `seq` when none does.
static uint32_t tfTcpSackSkip(TcpControlBlock* tcb, uint32_t seq) {
  for (bool moved = true; moved;) {
    moved = false;
    for (auto* n = static_cast<SackNode*>(tcb->sackLists[1]); n; n = n->next) {
      if (tfSeqLe(n->first, seq) && tfSeqLt(seq, n->end)) {
        seq = n->end;
        moved = true;
      }
    }
  }
  return seq;
}

uint32_t tfTcpSackCopy(TcpControlBlock* tcb, int32_t list, uint32_t blocks[][2], uint32_t room) {
  uint32_t n = 0;
  for (auto* s = static_cast<SackNode*>(tcb->sackLists[list]); s && n < room; s = s->next) {
    blocks[n][0] = s->first;
    blocks[n][1] = s->end;
    ++n;
  }
  return n;
}

uint32_t tfTcpSackBlocks(TcpControlBlock* tcb, uint32_t blocks[][2], uint32_t room) {
  return tfTcpSackCopy(tcb, 0, blocks, room);
}

void tfTcpScoreboardLoad(TcpControlBlock* tcb, TcpScoreboard* b) {
  b->una = tcb->sndUna;
  b->max = tcb->sndMax;
  b->highRxt = tcb->highRxt;
  b->mss = tcb->sendMss;
  b->count = tfTcpSackCopy(tcb, 1, b->blocks, kTcpPeerSackBlocks);
  tfTcpScoreboardSort(b);
}

// ------------------------------------------------------------------------------------------
// Timers.
void tfTcpRestartTimer(TcpControlBlock* tcb, uint8_t slot, TfTimerRoutine routine,
                       uint32_t period) {
  if (tcb->timers[slot]) tfTimerRestart(tcb->timers[slot], period);
  else tfTcpStartTimer(tcb, slot, routine, period, TF_TIMER_PERIODIC);
}

void tfTcpStopTimers(TcpControlBlock* tcb, uint8_t first, uint8_t end) {
  for (uint8_t slot = first; slot < end; ++slot) {
    if (!tcb->timers[slot]) continue;
    tfTcpDeleteTimer(tcb, slot);
    if (slot == TF_TCPT_DELAYED_ACK) tcb->flags &= static_cast<uint16_t>(~TF_TCPF_DELAYED_ACK);
    if (slot == TF_TCPT_RETRANSMIT) tcb->flags &= static_cast<uint16_t>(~TF_TCPF_RETRANSMIT_ARMED);
  }
}

// A timer's arguments are two 32-bit words; the first carries the connection's address, which
// holds on this 32-bit system (and in its 32-bit host builds) only.
static_assert(sizeof(uintptr_t) == sizeof(uint32_t), "timer words carry pointers");

static TcpControlBlock* tfTimerOwner(StackTimer* timer, uint32_t* first, uint32_t* second) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(static_cast<uintptr_t>(*first));
  tfLock(&tcb->socket.lock);
  if (tcb->timers[*second] != timer) {
    tfUnlock(&tcb->socket.lock);
    return nullptr;
  }
  return tcb;
}

void tfTcpArmRetransmit(TcpControlBlock* tcb) {
  tfTcpRestartTimer(tcb, TF_TCPT_RETRANSMIT, tfTcpRetransmitExpired, tcb->rto);
  tcb->flags |= TF_TCPF_RETRANSMIT_ARMED;
}

void tfTcpSuspendRetransmit(TcpControlBlock* tcb) {
  tfTcpDeleteTimer(tcb, TF_TCPT_RETRANSMIT);
  tcb->flags &= static_cast<uint16_t>(~TF_TCPF_RETRANSMIT_ARMED);
}

void tfTcpRetransmitExpired(StackTimer* timer, uint32_t* first, uint32_t* second) {
  TcpControlBlock* tcb = tfTimerOwner(timer, first, second);
  if (!tcb) return;
  if (!(tcb->flags & TF_TCPF_RETRANSMIT_ARMED) || (tcb->flags & TF_TCPF_RESTART_RETRANSMIT)) {
    tfUnlock(&tcb->socket.lock);
    return;
  }
  tcb->backoff++;
  tfTcpStartConnectionTimer(tcb);
  if (tcb->backoff > tcb->maxRetransmits) {
    if (!(tcb->options & TF_TCPO_RETRANSMIT_FOREVER)) {
      tfTcpAbortWith(tcb, TF_ETIMEDOUT);
      tfUnlock(&tcb->socket.lock);
      return;
    }
    tcb->backoff = tcb->maxRetransmits;
  }
  uint32_t base = tcb->srtt / 8 + tcb->rttVar;
  if (tcb->backoff > tcb->maxRetransmits / 4) {
    // Many losses in a row: the route may have changed and the estimate is stale.
    if (tcb->options & TF_TCPO_GATEWAY) {
      tfRouteCacheClear(&tcb->socket.routeCache, 0xFFFF);
      tfTcpFreeHeaderCache(tcb);
    }
    tcb->rttVar = base;
    tcb->srtt = 0;
  }
  tcb->rto = tfBound(base * tfBackoffFactor(tcb->backoff), tcb->minRto, tcb->maxRto);
  if (tcb->options & TF_TCPO_CONGESTION) {
    tcb->ssthresh = tfMax(2u * tcb->sendMss, tfMin(tcb->cwnd, tcb->sndWnd) / 2);
    tcb->cwnd = tcb->sendMss;
    tcb->lastReductionTime = tfClock.now;
  }
  tcb->sndNxt = tcb->sndUna;
  tcb->flags &= static_cast<uint16_t>(~TF_TCPF_FAST_RECOVERY);
  tcb->flags |= TF_TCPF_RETRANSMIT_NOW | TF_TCPF_RESTART_RETRANSMIT;
  tcb->dupAcks = 0;
  tcb->recoveryPhase = 0;
  tfTcpFreeSackList(tcb, 1);
  tfTcpMib.retransmitted++;
  tfTcpRunEvent(tcb, nullptr, TF_TCPE_OUTPUT);
  tcb->flags &= static_cast<uint16_t>(~TF_TCPF_RESTART_RETRANSMIT);
  if ((tcb->flags & TF_TCPF_RETRANSMIT_ARMED) && tcb->timers[TF_TCPT_RETRANSMIT])
    tfTimerRestart(tcb->timers[TF_TCPT_RETRANSMIT], tcb->rto);
  tfTcpFlushEvents(tcb);
  tfUnlock(&tcb->socket.lock);
}

void tfTcpConnectionExpired(StackTimer* timer, uint32_t* first, uint32_t* second) {
  TcpControlBlock* tcb = tfTimerOwner(timer, first, second);
  if (!tcb) return;
  uint32_t idle = static_cast<uint32_t>(tcb->idleSeconds) * 1000u;
  if (tcb->timers[TF_TCPT_PERSIST] && idle < tcb->connectionTime) {
    tfTimerRestart(timer, tcb->connectionTime - idle);
  } else {
    tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
    tfTcpAbortWith(tcb, TF_ETIMEDOUT);
    tfTcpFlushEvents(tcb);
  }
  tfUnlock(&tcb->socket.lock);
}

void tfTcpStartConnectionTimer(TcpControlBlock* tcb) {
  if ((tcb->options & TF_TCPO_MAX_RETRANSMIT_TIME) && tcb->backoff == 1 &&
      !tcb->timers[TF_TCPT_CONNECTION]) {
    tfTcpStartTimer(tcb, TF_TCPT_CONNECTION, tfTcpConnectionExpired, tcb->connectionTime,
                    TF_TIMER_PERIODIC);
  }
}

// The next window probe's interval; 1 when the silent peer is given up.
int32_t tfTcpProbeInterval(TcpControlBlock* tcb) {
  tfTcpStartConnectionTimer(tcb);
  uint32_t interval = tfBound((tcb->srtt / 8 + tcb->rttVar) * tfBackoffFactor(tcb->backoff),
                              tcb->probeMin, tcb->probeMax);
  int32_t old = tcb->backoff++;
  if (old >= tcb->maxRetransmits) {
    if (static_cast<uint32_t>(tcb->idleSeconds) * 1000u >= interval &&
        !(tcb->options & TF_TCPO_RETRANSMIT_FOREVER))
      return 1;
    tcb->backoff = tcb->maxRetransmits;
  }
  tfTcpRestartTimer(tcb, TF_TCPT_PERSIST, tfTcpPersistExpired, interval);
  return 0;
}

void tfTcpStartPersist(TcpControlBlock* tcb) {
  tfTcpStartTimer(tcb, TF_TCPT_PERSIST, tfTcpPersistExpired, tcb->probeMin, TF_TIMER_PERIODIC);
  tcb->backoff = 0;
  tfTcpProbeInterval(tcb);
}

void tfTcpPersistExpired(StackTimer* timer, uint32_t* first, uint32_t* second) {
  TcpControlBlock* tcb = tfTimerOwner(timer, first, second);
  if (!tcb) return;
  if (tfTcpProbeInterval(tcb)) {
    tfTcpAbortWith(tcb, TF_ETIMEDOUT);
  } else {
    tcb->flags |= TF_TCPF_FORCE;
    tfTcpRunEvent(tcb, nullptr, TF_TCPE_OUTPUT);
    tcb->flags &= static_cast<uint16_t>(~TF_TCPF_FORCE);
  }
  tfTcpFlushEvents(tcb);
  tfUnlock(&tcb->socket.lock);
}

void tfTcpKeepaliveExpired(StackTimer* timer, uint32_t* first, uint32_t* second) {
  TcpControlBlock* tcb = tfTimerOwner(timer, first, second);
  if (!tcb) return;
  tcb->idleSeconds += tcb->keepInterval;
  if (tcb->idleSeconds > 2073600) tcb->tsRecent = 0;  // PAWS: a timestamp this old is void
  if ((tcb->socket.optionFlags & TF_SO_KEEPALIVE) && tcb->state < TF_TCPS_FIN_WAIT1 &&
      tcb->state >= TF_TCPS_ESTABLISHED && tcb->idleSeconds >= tcb->keepIdle) {
    if (tcb->idleSeconds < tcb->keepIdle + tcb->keepInterval * tcb->keepCount) {
      tfTcpSendControl(tcb, nullptr, tcb->sndUna - 1, tcb->rcvNxt, 0x10);
    } else {
      tfTcpAbortWith(tcb, TF_ETIMEDOUT);
      tfTcpFlushEvents(tcb);
    }
  }
  tfUnlock(&tcb->socket.lock);
}

void tfTcpDelayedAckExpired(StackTimer* timer, uint32_t* first, uint32_t* second) {
  TcpControlBlock* tcb = tfTimerOwner(timer, first, second);
  if (!tcb) return;
  tfTcpDeleteTimer(tcb, TF_TCPT_DELAYED_ACK);
  if (tcb->flags & TF_TCPF_DELAYED_ACK) {
    tcb->flags = static_cast<uint16_t>((tcb->flags & ~TF_TCPF_DELAYED_ACK) | TF_TCPF_ACK_NOW);
    tfTcpSegmentOut(tcb);
  }
  tfUnlock(&tcb->socket.lock);
}

void tfTcpFinWait2Expired(StackTimer* timer, uint32_t* first, uint32_t* second) {
  TcpControlBlock* tcb = tfTimerOwner(timer, first, second);
  if (!tcb) return;
  if (tcb->idleSeconds < tcb->finWait2Time - tcb->keepInterval) {
    tfTimerRestart(timer, static_cast<uint32_t>(tcb->keepInterval) * 1000u);
  } else {
    tfTcpAbortWith(tcb, TF_ETIMEDOUT);
    tfTcpFlushEvents(tcb);
  }
  tfUnlock(&tcb->socket.lock);
}

void tfTcpLingerExpired(StackTimer* timer, uint32_t* first, uint32_t* second) {
  TcpControlBlock* tcb = tfTimerOwner(timer, first, second);
  if (!tcb) return;
  tcb->timers[TF_TCPT_LINGER] = nullptr;
  tfWaitQueuePost(&tcb->socket.closeWaiters, &tcb->socket.lock, TF_ETIMEDOUT);
  tfUnlock(&tcb->socket.lock);
}

// ------------------------------------------------------------------------------------------
// Round trip and acknowledged data.
void tfTcpRttUpdate(TcpControlBlock* tcb, uint32_t rtt, int32_t valid) {
  if (valid) {
    if (rtt > 600000) rtt = 600000;  // a forged echo must not overflow the estimate
    if (rtt == 0) rtt = tfClock.tickPeriod ? tfClock.tickPeriod - 1 : 1;
    if (rtt == 0) rtt = 1;
    if (tcb->srtt == 0) {
      tcb->srtt = 8 * rtt;
      tcb->rttVar = 2 * rtt;
    } else {
      int32_t delta = static_cast<int32_t>(rtt) - static_cast<int32_t>(tcb->srtt / 8);
      int32_t srtt = static_cast<int32_t>(tcb->srtt) + delta;
      tcb->srtt = srtt < 1 ? 1u : static_cast<uint32_t>(srtt);
      int32_t mag = delta < 0 ? -delta : delta;
      int32_t var = static_cast<int32_t>(tcb->rttVar) + mag - static_cast<int32_t>(tcb->rttVar / 4);
      tcb->rttVar = var < 1 ? 1u : static_cast<uint32_t>(var);
    }
    tcb->rto = tfBound(tcb->srtt / 8 + tcb->rttVar, tcb->minRto, tcb->maxRto);
  }
  tcb->backoff = 0;
  if (tcb->options & TF_TCPO_MAX_RETRANSMIT_TIME) tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
  tcb->softError = 0;
}

void tfTcpWindowUpdate(TcpControlBlock* tcb, uint32_t seq, uint32_t ack, uint32_t window) {
  if (tfSeqLt(tcb->sndWl1, seq) || (tcb->sndWl1 == seq && tfSeqLe(tcb->sndWl2, ack))) {
    bool opened = tcb->sndWnd == 0 && window != 0;
    tcb->sndWnd = window;
    tcb->sndWl1 = seq;
    tcb->sndWl2 = ack;
    if (window > tcb->maxSndWnd) tcb->maxSndWnd = window;
    tcb->flags |= TF_TCPF_MORE_OUTPUT;
    if (opened && tcb->timers[TF_TCPT_PERSIST]) {
      tfTcpDeleteTimer(tcb, TF_TCPT_PERSIST);
      tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
      tcb->backoff = 0;
    }
  }
}

void tfTcpDropAcked(TcpControlBlock* tcb, uint32_t bytes, uint32_t rtt, int32_t valid) {
  StackSocket* s = &tcb->socket;
  if (bytes > s->sendQueueBytes) bytes = s->sendQueueBytes;
  s->sendQueueBytes -= bytes;
  tcb->ackedTotal += bytes;
  while (bytes && s->sendHead) {
    NetPacket* p = s->sendHead;
    if (bytes >= p->totalLength) {
      bytes -= p->totalLength;
      s->sendHead = p->nextPacket;
      if (!s->sendHead) s->sendTail = nullptr;
      if (s->sendQueueCount) s->sendQueueCount--;
      p->nextPacket = nullptr;
      tfPacketFree(p);
    } else {
      tfPacketTrimFront(p, bytes);
      bytes = 0;
    }
  }
  if (tcb->sndUna == tcb->sndMax && s->sendHead)
    s->sendHead->moreFlags &= static_cast<uint16_t>(~0x0006);
  if (s->sendBufferSize - s->sendQueueBytes >= s->sendLowWater) {
    tcb->eventsA |= 0x0002;
    tcb->eventsB |= 0x0210;
  } else {
    tcb->eventsB |= 0x0010;
  }
  tfTcpRttUpdate(tcb, rtt, valid);
}

// ------------------------------------------------------------------------------------------
// Route, MSS and buffers.
int32_t tfTcpRoute(TcpControlBlock* tcb) {
  StackSocket* s = &tcb->socket;
  RouteCache* c = &s->routeCache;
  if (tfRouteCacheCurrent(c, s->remoteAddress)) return 0;
  if (int32_t e = tfIpCacheFill(c, s->remoteAddress)) return e;
  if (c->route && (c->route->flags & 0x0002)) tcb->options |= TF_TCPO_GATEWAY;
  return 0;
}

void tfTcpSizeMss(TcpControlBlock* tcb) {
  StackSocket* s = &tcb->socket;
  uint32_t mtu = 1500;
  if (tfTcpRoute(tcb) == 0) {
    if (s->routeCache.route && s->routeCache.route->pathMtu) mtu = s->routeCache.route->pathMtu;
    else if (s->routeCache.interface && s->routeCache.interface->mtu) mtu = s->routeCache.interface->mtu;
    else if (s->routeCache.route && s->routeCache.route->interface)
      mtu = s->routeCache.route->interface->mtu;
  }
  uint32_t m = tcb->advMss;
  if ((tcb->options & TF_TCPO_DEFAULT_MSS) || m < 68) {
    m = mtu > 40u + s->ipOptionsLength ? mtu - 40u - s->ipOptionsLength : 68;
    if (m < 68) m = 68;
  }
  if (tcb->peerMss && tcb->peerMss < m) m = tcb->peerMss < 68 ? 68 : tcb->peerMss;
  tcb->advMss = static_cast<uint16_t>(m);
  uint32_t send = (tcb->options & TF_TCPO_TIMESTAMPS) ? m - 12 : m;
  if (send > s->sendBufferSize) send = s->sendBufferSize;
  tcb->sendMss = static_cast<uint16_t>(send);
  tcb->sendSegments = static_cast<uint16_t>(send ? s->sendBufferSize / send : 0);
}

void tfTcpSizeBuffers(TcpControlBlock* tcb) {
  StackSocket* s = &tcb->socket;
  tfTcpSizeMss(tcb);
  uint32_t mss = tcb->sendMss ? tcb->sendMss : 1;
  if (mss <= s->sendBufferSize) {
    s->sendBufferSize = (s->sendBufferSize + mss - 1) / mss * mss;
    tcb->sendSegments = static_cast<uint16_t>(s->sendBufferSize / mss);
  }
  uint32_t rb = (s->receiveBufferSize + mss - 1) / mss * mss;
  uint8_t shift = 0;
  if (tcb->options & TF_TCPO_WINDOW_SCALE) {
    while (shift < 14 && rb > (0xFFFFu << shift)) ++shift;
  } else if (rb > 0xFFFF) {
    rb = 0xFFFF;
  }
  // The shift is told in the SYN and cannot change afterwards.
  if ((tcb->options & TF_TCPO_WINDOW_SCALE) && tcb->state >= TF_TCPS_SYN_RECV &&
      shift != tcb->rcvScale)
    return;
  tcb->rcvScale = shift;
  if (tcb->extraFlags & 0x0001) {
    s->receiveBufferSize = tfMin(tcb->rcvWindowLimit, rb);
    tcb->rcvWindowLimit = rb;
  } else {
    s->receiveBufferSize = rb;
  }
  tcb->rcvWnd = s->receiveBufferSize;
}

void tfTcpStartSend(TcpControlBlock* tcb) {
  tcb->sndUna = tcb->sndNxt = tcb->sndMax = tcb->iss;
  tcb->sndUp = tcb->iss - 1;
  tcb->lastReductionTime = tfClock.now;
  tcb->rttVar = tcb->initialRto;
  tcb->rto = tfBound(tcb->initialRto, tcb->minRto, tcb->maxRto);
  tcb->sndWl1 = 0;
  tcb->sndWl2 = tcb->iss;
  tfTcpArmRetransmit(tcb);
  tfTcpStartTimer(tcb, TF_TCPT_CONNECTION, tfTcpConnectionExpired, tcb->connectionTime,
                  TF_TIMER_PERIODIC);
}

// ------------------------------------------------------------------------------------------
// Building and sending one segment.
static uint32_t tfTcpOffer(TcpControlBlock* tcb, bool syn, bool* grew) {
  StackSocket* s = &tcb->socket;
  uint32_t room = s->receiveBufferSize > s->receiveQueueBytes
                      ? s->receiveBufferSize - s->receiveQueueBytes : 0;
  uint8_t shift = syn ? 0 : tcb->rcvScale;
  uint32_t r = tfMin(room, 0xFFFFu << shift);
  int32_t offered = static_cast<int32_t>(tcb->rcvAdv - tcb->rcvNxt);
  if (offered < 0) offered = 0;
  uint32_t old = static_cast<uint32_t>(offered);
  *grew = false;
  if (syn) return r;
  if (r < old) r = old;  // a window once offered is never taken back
  uint32_t increase = r - old;
  // A small increase is not offered (silly-window avoidance): the previous offer stands.
  if (increase && increase < tcb->sendMss && increase < s->receiveBufferSize / 4) r = old;
  *grew = r > old || offered < 0;
  // The field carries the window shifted: round down to what the field can say.
  return (r >> shift) << shift;
}

static uint32_t tfTcpPutTimestamp(TcpControlBlock* tcb, uint8_t* o) {
  tfPut32(o, 0x0101080Au);
  tfPut32(o + 4, tfClock.now ? tfClock.now : 1);
  tfPut32(o + 8, tcb->tsRecent);
  return 12;
}

uint32_t tfTcpPutSynOptions(TcpControlBlock* tcb, uint8_t* o) {
  uint32_t n = 0;
  o[n++] = 2;
  o[n++] = 4;
  tfPut16(o + n, tcb->advMss);
  n += 2;
  if (tcb->options & TF_TCPO_WINDOW_SCALE) {
    o[n++] = 1;
    o[n++] = 3;
    o[n++] = 3;
    o[n++] = tcb->rcvScale;
  }
  if (tcb->options & TF_TCPO_SACK) {
    o[n++] = 1;
    o[n++] = 1;
    o[n++] = 4;
    o[n++] = 2;
  }
  if (tcb->options & TF_TCPO_TIMESTAMPS) n += tfTcpPutTimestamp(tcb, o + n);
  return n;
}

// ------------------------------------------------------------------------------------------
// The header cache: one packet per connection holding the IPv4 header routed for the peer
// (addresses, options, the don't-fragment rule) and the TCP ports, built at the first segment
// and copied into every segment after it.  It stands while the route it was built for is the
// connection's route and still in the table; a route that changes or leaves the table, or a
// retransmission that gives up on the route, makes the next segment build it again.  TTL and
// TOS are the socket's at each segment, so that an option set mid-connection shows at once.
namespace {
constexpr uint32_t kHeaderRoom = 64;  // TCP header and options; data that fits is copied here

// The next hop a route names (its link-level address shares the field on other routes).
uint32_t tfRouteNextHop(const RouteEntry* r) { return (r->flags & RouteGateway) ? r->gateway : 0; }

bool tfTcpHeaderValid(TcpControlBlock* tcb, const NetPacket* t) {
  const RouteCache* c = &tcb->socket.routeCache;
  const RouteEntry* r = c->route;
  return r && t->shared->route == r && tfRouteCacheCurrent(c, tcb->socket.remoteAddress) &&
         t->interface == r->interface &&
         t->shared->addressWords[0] == tfRouteNextHop(r);
}

// The connection's header packet, built when the cache holds none that is still valid; null
// with the route's error.
NetPacket* tfTcpGetHeader(TcpControlBlock* tcb, int32_t* error) {
  StackSocket* s = &tcb->socket;
  if (tcb->headerCache && tfTcpHeaderValid(tcb, tcb->headerCache)) return tcb->headerCache;
  // A header given up on: the path may be another one now, and the MSS is sized for it again.
  bool stale = tcb->headerCache != nullptr;
  tfTcpFreeHeaderCache(tcb);
  if (int32_t e = tfTcpRoute(tcb)) {
    *error = e;
    return nullptr;
  }
  if (stale) tfTcpSizeMss(tcb);
  uint32_t ihl = 20u + s->ipOptionsLength;
  NetPacket* t = tfPacketAlloc(kLinkRoom, ihl + 20, 0);
  if (!t) {
    *error = TF_ENOBUFS;
    return nullptr;
  }
  uint8_t* h = t->data;
  memset(h, 0, ihl + 20);
  h[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  if (s->ipOptionsLength) memcpy(h + 20, s->ipOptions, s->ipOptionsLength);
  t->ipHeaderLength = static_cast<uint8_t>(ihl);
  int32_t code = tfIpRoute(t, s->localAddress, s->remoteAddress, s->tos, &s->routeCache, h);
  if (code) {
    tfPacketFree(t);
    *error = code;
    return nullptr;
  }
  h[9] = 6;
  RouteEntry* r = t->shared->route;
  // Path MTU discovery where the MSS was not set by the user and the path leaves the link.
  bool df = (tcb->options & TF_TCPO_DEFAULT_MSS) && (tcb->options & TF_TCPO_GATEWAY) && r &&
            !(r->flags & RouteMtuLocked);
  tfPut16(h + 6, df ? 0x4000 : 0);
  tfPut16(h + ihl, s->localPort);
  tfPut16(h + ihl + 2, s->remotePort);
  t->shared->addressWords[0] = r ? tfRouteNextHop(r) : 0;
  // The pseudo-header's addresses and protocol, summed once for the connection.
  uint8_t pseudo[12] = {};
  memcpy(pseudo, h + 12, 8);
  pseudo[9] = kIpProtocolTcp;
  tcb->pseudoSum = tfTcpSum16(pseudo, sizeof pseudo);
  if (!r || !tfTcpHeaderValid(tcb, t)) {
    // Without a route in the table (a bound interface, a multicast peer) every segment is
    // routed on its own.
    *error = 0;
    return t;
  }
  tcb->headerCache = t;
  tcb->headerCacheCount = 1;
  return t;
}

// Chains to `head` descriptors of the send queue's bytes [offset, offset + length): the
// segment shares the queued data instead of copying it.
int32_t tfQueueChain(StackSocket* s, NetPacket* head, uint32_t offset, uint32_t length) {
  NetPacket* last = head;
  for (NetPacket* p = s->sendHead; p && length; p = p->nextPacket) {
    for (NetPacket* q = p; q && length; q = q->nextSegment) {
      if (offset >= q->segmentLength) {
        offset -= q->segmentLength;
        continue;
      }
      uint32_t n = tfMin(q->segmentLength - offset, length);
      NetPacket* d = tfPacketDuplicate(q);
      if (!d) return TF_ENOBUFS;
      d->data += offset;
      d->segmentLength = n;
      d->totalLength = 0;
      d->flags &= static_cast<uint16_t>(~0x0200);
      d->moreFlags = 0;
      d->destFlags = 0;
      last->nextSegment = d;
      last = d;
      head->extraSegments++;
      head->totalLength += n;
      length -= n;
      offset = 0;
    }
  }
  return 0;
}
}  // namespace

void tfTcpFreeHeaderCache(TcpControlBlock* tcb) {
  tfPacketFreeQueue(tcb->headerCache);
  tcb->headerCache = nullptr;
  tcb->headerCacheCount = 0;
}

// Sends one segment of `length` bytes taken from the send queue at `offset`.  Returns 0, 255
// without a buffer, or the route's error.
static int32_t tfTcpEmit(TcpControlBlock* tcb, uint32_t seq, uint32_t ack, uint8_t flags,
                         uint32_t offset, uint32_t length, bool probe) {
  StackSocket* s = &tcb->socket;
  // The header first: building it may size the MSS that a SYN's options carry.
  int32_t code = 0;
  NetPacket* t = tfTcpGetHeader(tcb, &code);
  if (!t) return code;
  uint8_t options[40];
  uint32_t olen = 0;
  bool syn = (flags & 0x02) != 0, rst = (flags & 0x04) != 0;
  if (syn) {
    olen = tfTcpPutSynOptions(tcb, options);
  } else if (!rst) {
    if (tcb->options & TF_TCPO_TIMESTAMPS) olen = tfTcpPutTimestamp(tcb, options);
    if ((tcb->options & TF_TCPO_SACK) && tcb->state >= TF_TCPS_SYN_RECV && tcb->sackLists[0]) {
      uint32_t blocks[4][2];
      uint32_t n = tfTcpSackBlocks(tcb, blocks, (40 - olen - 2) / 8 > 4 ? 4 : (40 - olen - 2) / 8);
      if (n) {
        options[olen++] = 1;
        options[olen++] = 1;
        options[olen++] = 5;
        options[olen++] = static_cast<uint8_t>(2 + 8 * n);
        for (uint32_t i = 0; i < n; ++i) {
          tfPut32(options + olen, blocks[i][0]);
          tfPut32(options + olen + 4, blocks[i][1]);
          olen += 8;
        }
      }
    }
  }
  uint32_t thl = 20 + olen;
  uint32_t ihl = t->ipHeaderLength;
  bool own_template = t != tcb->headerCache;  // a header made for this segment only
  // Data that fits the header packet's room is copied there; more is chained without a copy.
  bool copy = thl + length <= kHeaderRoom;
  NetPacket* p = tfPacketAlloc(kLinkRoom, ihl + (copy ? thl + length : thl), 0);
  if (!p) {
    if (own_template) tfPacketFree(t);
    return TF_ENOBUFS;
  }
  uint8_t* h = p->data;
  memcpy(h, t->data, ihl + 4);
  memset(h + ihl + 4, 0, thl - 4);
  p->ipHeaderLength = static_cast<uint8_t>(ihl);
  p->interface = t->interface;
  p->addressIndex = t->addressIndex;
  p->destFlags = t->destFlags;
  p->shared->route = t->shared->route;
  if (own_template) tfPacketFree(t);
  h[1] = s->tos;
  h[8] = s->ttl ? s->ttl : 64;
  uint8_t* th = h + ihl;
  tfPut32(th + 4, seq);
  tfPut32(th + 8, (flags & 0x10) ? ack : 0);
  th[12] = static_cast<uint8_t>((thl / 4) << 4);
  if (!rst && !syn && !tfSeqLt(tcb->sndUp, tcb->sndUna) && !tfSeqLt(tcb->sndUp, seq)) {
    uint32_t pointer = tcb->sndUp - seq + ((tcb->options & TF_TCPO_URGENT_LAST) ? 0u : 1u);
    flags |= 0x20;
    tfPut16(th + 18, static_cast<uint16_t>(pointer > 0xFFFF ? 0xFFFF : pointer));
  } else if (!rst && !syn && tfSeqLt(tcb->sndUp, tcb->sndUna - 1)) {
    tcb->sndUp = tcb->sndUna - 1;
  }
  th[13] = flags;
  memcpy(th + 20, options, olen);
  bool grew = false;
  if (!rst) {
    uint32_t window = tfTcpOffer(tcb, syn, &grew);
    tfPut16(th + 14, static_cast<uint16_t>(window >> (syn ? 0 : tcb->rcvScale)));
    if ((flags & 0x10) && (grew || tfSeqLt(tcb->rcvAdv, tcb->rcvNxt + window)))
      tcb->rcvAdv = tcb->rcvNxt + window;
  } else {
    tfTcpMib.resetsSent++;
  }
  p->segmentLength = p->totalLength = ihl + thl;
  if (length) {
    if (copy) {
      tfQueueCopy(s, offset, th + thl, length);
      p->segmentLength = p->totalLength = ihl + thl + length;
    } else if (tfQueueChain(s, p, offset, length) != 0) {
      tfPacketFree(p);
      return TF_ENOBUFS;
    }
  }
  // The checksum over the pseudo header (its cached address sum and the length), the TCP
  // header and the data, across the chain.
  p->data = th;
  p->segmentLength -= ihl;
  p->totalLength -= ihl;
  uint32_t sum = tcb->pseudoSum + thl + length;
  tfPut16(th + 16, tfPacketChecksumFrom(p, thl + length, sum));
  p->data = h;
  p->segmentLength += ihl;
  p->totalLength += ihl;
  if (flags & 0x10) {
    tcb->lastAckSent = tcb->rcvNxt;
    tcb->flags &= static_cast<uint16_t>(~(TF_TCPF_ACK_NOW | TF_TCPF_DELAYED_ACK));
  }
  (void)probe;
  tfCounterAdd(&tfTcpMib.segmentsOut, 1);
  return tfIpSend(p, &s->lock);
}

int32_t tfTcpSendControl(TcpControlBlock* tcb, NetPacket* segment, uint32_t seq, uint32_t ack,
                         uint8_t flags) {
  if (segment) tfPacketFree(segment);
  if (flags & 0x02) {
    tcb->flags &= static_cast<uint16_t>(~TF_TCPF_RETRANSMIT_NOW);
    tcb->sndNxt = tcb->sndUna + 1;
    if (tfSeqLt(tcb->sndMax, tcb->sndNxt)) tcb->sndMax = tcb->sndNxt;
  }
  int32_t e = tfTcpEmit(tcb, seq, ack, flags, 0, 0, false);
  if (e == TF_ENOBUFS) tcb->softError = TF_ENOBUFS;
  return e;
}

// ------------------------------------------------------------------------------------------
// Segment output.

// The segment recovery sends next, from the scoreboard: `first` asks for the hole at SND.UNA
// whatever the pipe (the fast retransmission that starts recovery).  Answers the kind of
// tfTcpNextSegment, or 0 when the pipe fills the congestion window or nothing is left.
static int32_t tfTcpRecoveryPick(TcpControlBlock* tcb, uint32_t window, uint32_t base, bool first,
                                 uint32_t* start, uint32_t* length) {
  TcpScoreboard b;
  tfTcpScoreboardLoad(tcb, &b);
  if (first) {
    uint32_t end = b.count && tfSeqLt(b.blocks[0][0], b.max) && b.blocks[0][0] != b.una
                       ? b.blocks[0][0] : b.max;
    *start = b.una;
    *length = tfMin(b.mss, end - b.una);
    return *length ? 1 : 0;
  }
  uint32_t pipe = tfTcpPipe(&b);
  if (pipe >= tcb->cwnd || tcb->cwnd - pipe < b.mss) return 0;
  uint32_t queued_end = base + tcb->socket.sendQueueBytes;
  uint32_t unsent = tfSeqLt(b.max, queued_end) ? queued_end - b.max : 0;
  uint32_t in_flight = b.max - b.una;
  uint32_t room = window > in_flight ? window - in_flight : 0;
  bool rescue = !(tcb->recoveryPhase & 0x02);
  return tfTcpNextSegment(&b, unsent, room, rescue, start, length);
}

static void tfTcpOutputPass(TcpControlBlock* tcb) {
  StackSocket* s = &tcb->socket;
  uint32_t queued = s->sendQueueBytes;
  // The usable window: the peer's offer, counted from the acknowledgement that carried it.
  int64_t wl = static_cast<int64_t>(tcb->sndWnd) - static_cast<int32_t>(tcb->sndUna - tcb->sndWl2);
  uint32_t w = wl < 0 ? 0 : wl > 0x3FFFC000 ? 0x3FFFC000u : static_cast<uint32_t>(wl);
  bool fin_state = tcb->state == TF_TCPS_FIN_WAIT1 || tcb->state == TF_TCPS_CLOSING ||
                   tcb->state == TF_TCPS_LAST_ACK;
  uint32_t start, limit;
  bool retransmit_now = (tcb->flags & TF_TCPF_RETRANSMIT_NOW) != 0;
  // Queued data starts after our SYN while the SYN is unacknowledged.
  uint32_t base = tcb->sndUna;
  if (tcb->sndUna == tcb->iss && !(s->stateFlags & TF_SS_CONNECTED)) ++base;
  // Recovery with SACK sends what the scoreboard picks while the pipe leaves room in the
  // congestion window (RFC 6675): every lost hole once per round trip, not one hole per round
  // trip as the partial acknowledgements of the plain rule would.
  bool sack_recovery = (tcb->flags & TF_TCPF_FAST_RECOVERY) && (tcb->options & TF_TCPO_SACK) &&
                       !(tcb->flags & TF_TCPF_FORCE);
  int32_t pick = 0;
  if (sack_recovery) {
    tcb->flags &= static_cast<uint16_t>(~TF_TCPF_RETRANSMIT_NOW);
    pick = tfTcpRecoveryPick(tcb, w, base, retransmit_now, &start, &limit);
    if (!pick) {
      start = tcb->sndMax;
      limit = 0;
    } else if (fin_state && (tcb->flags & TF_TCPF_FIN_SENT) &&
               !tfSeqLt(start + limit, base + queued)) {
      tcb->flags |= TF_TCPF_SEND_FIN;  // the segment reaches the FIN, which goes again with it
    }
  } else if (retransmit_now) {
    tcb->flags &= static_cast<uint16_t>(~TF_TCPF_RETRANSMIT_NOW);
    start = tcb->sndUna;
    limit = tfMin(tcb->sendMss, w);
    if (fin_state && (tcb->flags & TF_TCPF_FIN_SENT)) tcb->flags |= TF_TCPF_SEND_FIN;
  } else {
    start = tfTcpSackSkip(tcb, tcb->sndNxt);
    if (start != tcb->sndNxt) tcb->sndNxt = start;
    // Limited transmit (RFC 3042): each of the first two duplicates lets a new segment
    // beyond the congestion window go, so that a small window still brings the third
    // duplicate (or the SACK news) that starts recovery instead of the time-out.
    uint32_t extra = 0;
    if (!(tcb->flags & TF_TCPF_FAST_RECOVERY) && tcb->dupAcks > 0 && tcb->dupAcks < 3)
      extra = tcb->dupAcks * static_cast<uint32_t>(tcb->sendMss);
    limit = tfMin(w, tcb->cwnd + extra);
  }
  if ((retransmit_now || pick) && start == tcb->sndUna) start = base;
  int32_t off_signed = static_cast<int32_t>(start - base);
  uint32_t off = off_signed < 0 ? 0 : static_cast<uint32_t>(off_signed);
  uint32_t usable = (retransmit_now || sack_recovery) ? limit : (limit > off ? limit - off : 0);
  uint32_t available = queued > off ? queued - off : 0;
  bool probe = false;
  bool forced = (tcb->flags & TF_TCPF_FORCE) != 0;
  if (forced) {
    if (w == 0 && available) {
      usable = 1;  // a window probe: one byte beyond the closed window
      probe = true;
    } else {
      tfTcpDeleteTimer(tcb, TF_TCPT_PERSIST);
      tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
      tcb->backoff = 0;
    }
  }
  uint32_t length = tfMin(usable, available);
  if (length == 0 && available && w == 0 && !probe) {
    // Closed window with data waiting: probe it instead of retransmitting into it.
    tcb->sndNxt = tcb->sndUna;
    if (!tcb->timers[TF_TCPT_PERSIST]) {
      tfTcpSuspendRetransmit(tcb);
      tcb->flags &= static_cast<uint16_t>(~(TF_TCPF_RESTART_RETRANSMIT | TF_TCPF_RETRANSMIT_ARMED));
      tfTcpStartPersist(tcb);
    }
  }
  if (length > tcb->sendMss) {
    length = tcb->sendMss;
    tcb->flags |= TF_TCPF_MORE_OUTPUT;
  }
  // The FIN goes with the segment that takes the last queued byte, in the closing states.
  bool fin = (tcb->flags & TF_TCPF_SEND_FIN) && off_signed >= 0 && off + length == queued &&
             (tcb->state == TF_TCPS_FIN_WAIT1 || tcb->state == TF_TCPS_CLOSING ||
              tcb->state == TF_TCPS_LAST_ACK);
  bool send = false;
  bool retransmission = tfSeqLt(start, tcb->sndMax) && length;
  if (length) {
    if (length == tcb->sendMss) {
      send = true;
    } else {
      bool idle = tcb->sndUna == tcb->sndMax;
      bool nodelay = (tcb->options & (TF_TCPO_NODELAY | TF_TCPO_NO_COALESCE)) != 0;
      if ((idle || nodelay) && !(tcb->options & TF_TCPO_NO_PUSH_SHORT) && off + length == queued)
        send = true;
      else if (tcb->maxSndWnd && length >= tcb->maxSndWnd / 4)
        send = true;
      else if (retransmission || probe || forced)
        send = true;  // forced: the persist timer sends what a small window allows
      else if (!tfSeqLt(tcb->sndUp, tcb->sndUna))
        send = true;  // urgent data does not wait for the segment to fill
    }
  }
  bool window_update = false;
  if (!send) {
    bool grew;
    uint32_t r = tfTcpOffer(tcb, false, &grew);
    int32_t offered = static_cast<int32_t>(tcb->rcvAdv - tcb->rcvNxt);
    uint32_t increase = r > static_cast<uint32_t>(offered < 0 ? 0 : offered)
                            ? r - static_cast<uint32_t>(offered < 0 ? 0 : offered) : 0;
    window_update = tcb->state >= TF_TCPS_ESTABLISHED &&
                    (increase >= 2u * tcb->sendMss || increase >= s->receiveBufferSize / 2) &&
                    increase > 0;
    if (!(tcb->flags & TF_TCPF_ACK_NOW) && !fin && !window_update) {
      if (length) tcb->flags &= static_cast<uint16_t>(~TF_TCPF_MORE_OUTPUT);
      if (available && !(tcb->flags & TF_TCPF_RETRANSMIT_ARMED) &&
          !(tcb->flags & TF_TCPF_FAST_RECOVERY) && !tcb->timers[TF_TCPT_PERSIST] &&
          tcb->sndUna == tcb->sndMax)
        tfTcpStartPersist(tcb);
      return;
    }
    if (!fin) length = 0;
  }
  uint8_t flags = 0x10;
  if (fin) flags |= 0x09;
  else if (length && (off + length == queued || (tcb->options & TF_TCPO_NO_COALESCE)))
    flags |= 0x08;
  uint32_t seq = (length || fin) ? start : tcb->sndNxt;
  if (length || fin) tfQueueMarkSent(tcb, off, length, retransmission);
  int32_t e = tfTcpEmit(tcb, seq, tcb->rcvNxt, flags, off, length, probe);
  if (e == TF_ENOBUFS || e == TF_EHOSTUNREACH) {
    tcb->softError = e;
    tcb->flags &= static_cast<uint16_t>(~TF_TCPF_MORE_OUTPUT);
    // The data counts as sent: the retransmission timer recovers it.
  }
  if (retransmission) tfTcpMib.retransmitted++;
  if (fin) {
    tcb->flags = static_cast<uint16_t>((tcb->flags & ~TF_TCPF_SEND_FIN) | TF_TCPF_FIN_SENT);
  }
  uint32_t end = start + length + (fin ? 1u : 0u);
  if (pick && (length || fin)) {
    // The rescue leaves HighRxt where it was (RFC 6675); the next pass looks again.
    if (pick != 2 && pick != 4 && tfSeqLt(tcb->highRxt, end)) tcb->highRxt = end;
    if (pick == 1 || pick == 3) tcb->rxtMark = tcb->sndMax;
    if (pick == 4) tcb->recoveryPhase |= 0x02;
    tcb->flags |= TF_TCPF_MORE_OUTPUT;
  }
  if (probe) {
    if (tfSeqLt(tcb->sndMax, start + 1)) tcb->sndMax = start + 1;
  } else if (length || fin) {
    if (tfSeqLt(tcb->sndNxt, end)) tcb->sndNxt = end;
    if (tfSeqLt(tcb->sndMax, tcb->sndNxt)) tcb->sndMax = tcb->sndNxt;
  }
  if (tcb->sndNxt != tcb->sndUna || probe) {
    if (!probe && tcb->timers[TF_TCPT_PERSIST]) {
      tfTcpDeleteTimer(tcb, TF_TCPT_PERSIST);
      tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
      tcb->backoff = 0;
    }
    if (!probe && !(tcb->flags & TF_TCPF_RETRANSMIT_ARMED)) {
      tcb->flags |= TF_TCPF_RETRANSMIT_ARMED | TF_TCPF_RESTART_RETRANSMIT;
    }
  }
}

int32_t tfTcpSegmentOut(TcpControlBlock* tcb) {
  if (!(tcb->flags & TF_TCPF_OUTPUT_NOW)) {
    tcb->flags |= TF_TCPF_MORE_OUTPUT;
    return 0;
  }
  if (!(tcb->flags & TF_TCPF_RETRANSMIT_ARMED)) tcb->flags |= TF_TCPF_RESTART_RETRANSMIT;
  uint32_t passes = 0;
  do {
    tcb->flags &= static_cast<uint16_t>(~(TF_TCPF_MORE_OUTPUT | TF_TCPF_OUTPUT_NOW));
    if (tcb->state < TF_TCPS_ESTABLISHED && tcb->state != TF_TCPS_SYN_RECV) break;
    tfTcpOutputPass(tcb);
  } while ((tcb->flags & TF_TCPF_MORE_OUTPUT) && ++passes < 4096);
  tcb->flags |= TF_TCPF_OUTPUT_NOW;
  if ((tcb->flags & (TF_TCPF_RESTART_RETRANSMIT | TF_TCPF_RETRANSMIT_ARMED)) ==
      (TF_TCPF_RESTART_RETRANSMIT | TF_TCPF_RETRANSMIT_ARMED))
    tfTcpRestartTimer(tcb, TF_TCPT_RETRANSMIT, tfTcpRetransmitExpired, tcb->rto);
  tcb->flags &= static_cast<uint16_t>(~(TF_TCPF_RESTART_RETRANSMIT | TF_TCPF_MSS_CHANGED |
                                        TF_TCPF_MORE_OUTPUT));
  return 0;
}

// ------------------------------------------------------------------------------------------
// Queueing whole packets: the zero-copy send path.  The packet becomes the stack's: its data is
// sent from where it lies (segments copy out of it or chain to it) and freed once acknowledged.
int32_t tfTcpQueuePacket(TcpControlBlock* tcb, NetPacket* packet, uint32_t length, int32_t flags) {
  StackSocket* s = &tcb->socket;
  packet->flags &= static_cast<uint16_t>(~0x0200);
  if (packet->shared->attachedRecords.count) tfListFreeAll(&packet->shared->attachedRecords);
  if (flags & 0x01) packet->destFlags |= 0x0001;
  packet->nextPacket = nullptr;
  packet->moreFlags = 0;
  packet->segmentLength = packet->totalLength = length;
  if (s->sendTail) s->sendTail->nextPacket = packet;
  else s->sendHead = packet;
  s->sendTail = packet;
  s->sendQueueCount++;
  s->sendQueueBytes += length;
  if (flags & 0x01) {
    // The last byte queued is the urgent one, and it goes out now even into a closed window.
    tcb->sndUp = tcb->sndUna + s->sendQueueBytes - 1;
    tcb->flags |= TF_TCPF_FORCE;
  }
  int32_t r = 0;
  if (tcb->state == TF_TCPS_ESTABLISHED || tcb->state == TF_TCPS_CLOSE_WAIT) {
    r = tfTcpSegmentOut(tcb);
    tfTcpFlushEvents(tcb);
  }
  tcb->flags &= static_cast<uint16_t>(~TF_TCPF_FORCE);
  return r;
}

namespace {
bool tfTcpBlocking(StackSocket* s, int32_t flags) {
  if (flags & 0x80) return false;
  if (flags & 0x40) return true;
  return !(s->stateFlags & TF_SS_NONBLOCKING);
}
}  // namespace

// Sends a user buffer of one segment without copying it: queued whole when the send buffer has
// room, else in pieces of what room there is, each a descriptor of its own over the buffer's
// data.  The buffer is consumed in every case; the bytes queued, or -error.
int32_t tfTcpSendBufferCall(StackSocket* s, NetPacket* buffer, uint32_t length, int32_t flags) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  NetPacket* rest = buffer;  // what is not queued yet
  uint32_t taken = 0;
  int32_t error = 0;
  // Out-of-band data may run a little past the send buffer, so that it is never held back by
  // the bulk data queued before it.
  uint32_t limit = s->sendBufferSize + ((flags & 0x01) ? 512u : 0u);
  rest->segmentLength = rest->totalLength = length;
  while (rest) {
    if (s->sendError) {
      if (!taken) {
        error = s->sendError;
        s->sendError = 0;
      }
      break;
    }
    if (s->stateFlags & TF_SS_NO_SEND) {
      if (!taken) error = TF_ESHUTDOWN;
      break;
    }
    if (tcb->state < TF_TCPS_SYN_SENT) {
      error = TF_ENOTCONN;
      break;
    }
    if (tcb->state != TF_TCPS_ESTABLISHED && tcb->state != TF_TCPS_CLOSE_WAIT &&
        tcb->state != TF_TCPS_SYN_SENT && tcb->state != TF_TCPS_SYN_RECV) {
      if (!taken) error = TF_ESHUTDOWN;
      break;
    }
    uint32_t left = length - taken;
    uint32_t room = limit > s->sendQueueBytes ? limit - s->sendQueueBytes : 0;
    if (room >= left) {
      NetPacket* whole = rest;
      rest = nullptr;
      taken = length;
      tfTcpQueuePacket(tcb, whole, left, flags);
      break;
    }
    // A mark of 0 would let a send find no room at all without waiting: wait for room then.
    if (room == 0 || room < s->sendLowWater) {
      if (!tfTcpBlocking(s, flags)) {
        if (!taken) error = TF_EWOULDBLOCK;
        break;
      }
      uint16_t w = tfWaitQueueWait(&s->sendWaiters, &s->lock);
      if (w && !(limit > s->sendQueueBytes)) {
        if (!taken) error = w;
        break;
      }
      continue;
    }
    NetPacket* piece = tfPacketDuplicate(rest);
    if (!piece) {
      if (!taken) error = TF_ENOBUFS;
      break;
    }
    tfPacketTrimFront(rest, room);
    taken += room;
    tfTcpQueuePacket(tcb, piece, room, flags);
    if (!tfTcpBlocking(s, flags)) break;
  }
  if (rest) tfPacketFree(rest);
  return error ? -error : static_cast<int32_t>(taken);
}

// After a FIN was queued in FIN_WAIT1: make sure something retries it.
void tfTcpFinWait1Check(TcpControlBlock* tcb) {
  if (tcb->state != TF_TCPS_FIN_WAIT1 || (tcb->flags & TF_TCPF_RETRANSMIT_ARMED)) return;
  if (tcb->softError == TF_EHOSTUNREACH || tcb->softError == TF_ENOBUFS) {
    tfTcpAbortWith(tcb, tcb->softError);
  } else if (!tcb->timers[TF_TCPT_PERSIST]) {
    tfTcpArmRetransmit(tcb);
    tcb->flags &= static_cast<uint16_t>(~TF_TCPF_RESTART_RETRANSMIT);
  }
}

// Hands the events collected during a segment or timer to the socket's owner.
void tfTcpFlushEvents(TcpControlBlock* tcb) {
  uint16_t a = tcb->eventsA, b = tcb->eventsB;
  tcb->eventsA = tcb->eventsB = 0;
  if ((a & 3) || b) tfSocketNotify(&tcb->socket, a & 3, b, 0);
}

uint32_t tfTcpInitialWindow(uint32_t mss) {
  uint32_t c = 2u * mss;
  if (c < 4380) c = tfMin(4u * mss, 4380);
  return c;
}

uint32_t tfTcpMaxScaledWindow(void) { return kMaxScaledWindow; }
