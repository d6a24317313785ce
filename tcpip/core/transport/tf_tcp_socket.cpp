// The stream-socket side of the socket calls: open, listen and accept, send into the send
// queue, receive from the receive queue with the window update, shutdown and the graceful or
// abortive close.  Each runs with the socket locked and referenced by its caller.
#include <string.h>

#include "tcpip/core/transport/tf_tcp.h"

namespace {
bool tfStreamBlocking(StackSocket* s, int32_t flags) {
  if (flags & 0x80) return false;
  if (flags & 0x40) return true;
  return !(s->stateFlags & TF_SS_NONBLOCKING);
}
constexpr uint32_t kChunk = 2048;  // send-queue packets are filled up to this size
}  // namespace

int32_t tfTcpOpenConnection(TcpControlBlock* tcb, uint8_t event) {
  StackSocket* s = &tcb->socket;
  if (s->stateFlags & TF_SS_NO_SEND) return TF_ESHUTDOWN;
  int32_t r = tfTcpRunEvent(tcb, nullptr, event);
  tfTcpFlushEvents(tcb);
  if (r || event != TF_TCPE_ACTIVE_OPEN) return r;
  if (!tfStreamBlocking(s, 0)) return tcb->state == TF_TCPS_SYN_SENT ? TF_EINPROGRESS : 0;
  while (tcb->state == TF_TCPS_SYN_SENT) {
    uint16_t w = tfWaitQueueWait(&s->sendWaiters, &s->lock);
    if (w && tcb->state == TF_TCPS_SYN_SENT) return w;
  }
  if ((s->stateFlags & TF_SS_NO_SEND) && s->sendError) {
    int32_t e = s->sendError;
    s->sendError = 0;
    return e;
  }
  return 0;
}

int32_t tfTcpConnectCall(StackSocket* s, uint32_t address, uint16_t port) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  uint8_t next, action;
  tfTcpTableEntry(tcb->state, TF_TCPE_ACTIVE_OPEN, &next, &action);
  if (action > 0x37) return action + 145;  // the state's own answer (201, 236, 256, 258)
  if (s->stateFlags & TF_SS_NO_SEND) return TF_ESHUTDOWN;
  s->remoteAddress = address;
  s->remotePort = port;
  int32_t r = tfTcpOpenConnection(tcb, TF_TCPE_ACTIVE_OPEN);
  if (r && r != TF_EINPROGRESS && tcb->state == TF_TCPS_CLOSED) {
    s->remoteAddress = 0;
    s->remotePort = 0;
  }
  return r;
}

int32_t tfTcpListenCall(StackSocket* s, int32_t backlog) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  if (tcb->state == TF_TCPS_LISTEN) {
    s->listenBacklog = static_cast<uint16_t>(backlog);
    return 0;
  }
  if (tcb->state != TF_TCPS_CLOSED) return TF_EADDRINUSE;
  // A listener is found by its port with any peer: it sits in the tree with a zero peer.
  uint16_t flags = static_cast<uint16_t>(0x2000 | (s->optionFlags & TF_SO_REUSEADDR));
  if (!(s->stateFlags & TF_SS_IN_TREE)) {
    s->treeMode = 0x2000;
    if (!tfPickEphemeralPort(s, flags)) return TF_EMFILE;
    s->bindFlags |= 0x04;
  } else if (tfSocketRebind(s, s->localAddress, s->localPort, 0, 0, flags)) {
    return TF_EADDRINUSE;
  }
  s->stateFlags |= TF_SS_LISTENING | TF_SS_BOUND;
  int32_t r = tfTcpOpenConnection(tcb, TF_TCPE_PASSIVE_OPEN);
  if (r) {
    s->stateFlags &= static_cast<uint16_t>(~TF_SS_LISTENING);
    return r;
  }
  s->listenBacklog = static_cast<uint16_t>(backlog);
  return 0;
}

// Takes a completed connection: its descriptor, or -error.
int32_t tfTcpAcceptCall(StackSocket* s, uint8_t* address, int32_t* length) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  for (;;) {
    if ((s->stateFlags & (TF_SS_LISTENING | TF_SS_IN_TREE | TF_SS_IN_TABLE)) !=
            (TF_SS_LISTENING | TF_SS_IN_TREE | TF_SS_IN_TABLE) ||
        !(s->optionFlags & 0x0002))
      return -TF_EPERM;
    TcpControlBlock* child = tfTcpTakeCompleted(tcb);
    if (child) {
      StackSocket* cs = &child->socket;
      tfUnlock(&s->lock);
      uint16_t d = tfDescriptorAlloc(cs);
      if (d == TF_NO_DESCRIPTOR) {
        tfTcpAbortWith(child, 0);
        tfSocketCountRelease();
        tfSocketRelease(cs);
        tfLock(&s->lock);
        return -TF_EMFILE;
      }
      if (child->extraFlags & 0x0001) cs->receiveBufferSize = child->rcvWindowLimit;
      if (address) {
        tfSocketAddressPut(address, cs->remotePort, cs->remoteAddress);
        if (length) *length = 16;
      }
      // The descriptor now holds the connection; the list's hold goes.
      tfSocketRelease(cs);
      tfLock(&s->lock);
      return d;
    }
    if (!tfStreamBlocking(s, 0)) return -TF_EWOULDBLOCK;
    uint16_t w = tfWaitQueueWait(&s->receiveWaiters, &s->lock);
    if (w) return -static_cast<int32_t>(w);
  }
}

// Appends user data to the send queue and starts output; the bytes taken, or -error.
int32_t tfTcpSendCall(StackSocket* s, const void* data, uint32_t length, int32_t flags) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  const uint8_t* from = static_cast<const uint8_t*>(data);
  uint32_t taken = 0;
  for (;;) {
    if (s->sendError) {
      int32_t e = s->sendError;
      if (taken) return static_cast<int32_t>(taken);
      s->sendError = 0;
      return -e;
    }
    if (s->stateFlags & TF_SS_NO_SEND) return taken ? static_cast<int32_t>(taken) : -TF_ESHUTDOWN;
    if (tcb->state < TF_TCPS_SYN_SENT) return -TF_ENOTCONN;
    if (tcb->state != TF_TCPS_ESTABLISHED && tcb->state != TF_TCPS_CLOSE_WAIT &&
        tcb->state != TF_TCPS_SYN_SENT && tcb->state != TF_TCPS_SYN_RECV)
      return taken ? static_cast<int32_t>(taken) : -TF_ESHUTDOWN;
    if (taken == length && (length || taken)) break;
    uint32_t room = s->sendBufferSize > s->sendQueueBytes ? s->sendBufferSize - s->sendQueueBytes : 0;
    if (room == 0 || (s->sendLowWater && room < s->sendLowWater && room < length - taken)) {
      if (taken && !(flags & 0x40)) break;
      if (!tfStreamBlocking(s, flags)) {
        if (taken) break;
        return -TF_EWOULDBLOCK;
      }
      uint16_t w = tfWaitQueueWait(&s->sendWaiters, &s->lock);
      if (w && !(s->sendBufferSize > s->sendQueueBytes)) return taken ? static_cast<int32_t>(taken) : -w;
      continue;
    }
    uint32_t n = length - taken < room ? length - taken : room;
    while (n) {
      NetPacket* tail = s->sendTail;
      uint32_t space = 0;
      if (tail && !(tail->moreFlags & 0x0004) && tail->shared->references == 1)
        space = static_cast<uint32_t>(tail->shared->end - (tail->data + tail->segmentLength));
      if (!space) {
        NetPacket* p = tfPacketAlloc(0, kChunk, 0);
        if (!p) {
          if (taken) goto done;
          return -TF_ENOBUFS;
        }
        p->segmentLength = p->totalLength = 0;
        p->nextPacket = nullptr;
        p->moreFlags = 0;
        if (tail) tail->nextPacket = p;
        else s->sendHead = p;
        s->sendTail = p;
        s->sendQueueCount++;
        continue;
      }
      uint32_t k = n < space ? n : space;
      memcpy(tail->data + tail->segmentLength, from + taken, k);
      tail->segmentLength += k;
      tail->totalLength += k;
      s->sendQueueBytes += k;
      taken += k;
      n -= k;
    }
    // Out-of-band data: the last byte queued is the urgent one.
    if ((flags & 0x01) && s->sendQueueBytes) tcb->sndUp = tcb->sndUna + s->sendQueueBytes - 1;
    if (tcb->state >= TF_TCPS_ESTABLISHED) {
      tfTcpRunEvent(tcb, nullptr, TF_TCPE_OUTPUT);
      tfTcpFlushEvents(tcb);
    }
    if (taken == length) break;
  }
done:
  if (tcb->state >= TF_TCPS_ESTABLISHED) {
    tfTcpRunEvent(tcb, nullptr, TF_TCPE_OUTPUT);
    tfTcpFlushEvents(tcb);
  }
  return static_cast<int32_t>(taken);
}

void tfTcpReadDone(TcpControlBlock* tcb, uint32_t bytes, int32_t no_update) {
  StackSocket* s = &tcb->socket;
  s->receiveQueueBytes = s->receiveQueueBytes > bytes ? s->receiveQueueBytes - bytes : 0;
  if (s->urgentMark) {
    s->urgentMark = s->urgentMark > bytes ? s->urgentMark - bytes : 0;
    if (!s->urgentMark) s->stateFlags |= 0x0400;
  }
  if (!no_update && tcb->state >= TF_TCPS_ESTABLISHED && tcb->state <= TF_TCPS_FIN_WAIT2) {
    tfTcpSegmentOut(tcb);
    tfTcpFlushEvents(tcb);
  }
}

// Copies queued stream data out; the bytes read (0 at the end of the stream), or -error.
int32_t tfTcpRecvCall(StackSocket* s, void* buffer, uint32_t length, int32_t flags) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t copied = 0;
  bool peek = (flags & 0x02) != 0;
  // A read stops at the urgent mark, so that the reader learns where the urgent byte was.
  if (s->urgentMark && length > s->urgentMark) length = s->urgentMark;
  for (;;) {
    uint32_t skip = 0;
    for (NetPacket* p = s->receiveHead; p && copied < length;) {
      uint32_t avail = p->totalLength - (peek ? skip : 0);
      if (peek && skip >= p->totalLength) {
        skip -= p->totalLength;
        p = p->nextPacket;
        continue;
      }
      uint32_t n = avail < length - copied ? avail : length - copied;
      tfPacketCopyOut(p, peek ? skip : 0, out + copied, n);
      copied += n;
      if (peek) {
        skip = 0;
        p = p->nextPacket;
        continue;
      }
      if (n == p->totalLength) {
        s->receiveHead = p->nextPacket;
        if (!s->receiveHead) s->receiveTail = nullptr;
        if (s->receiveQueueCount) s->receiveQueueCount--;
        p->nextPacket = nullptr;
        tfPacketFree(p);
        p = s->receiveHead;
      } else {
        tfPacketTrimFront(p, n);
      }
    }
    if (copied && !peek) tfTcpReadDone(tcb, copied, 0);
    if (copied == length || (copied && !(flags & 0x40))) return static_cast<int32_t>(copied);
    if (s->receiveError) {
      int32_t e = s->receiveError;
      if (copied) return static_cast<int32_t>(copied);
      s->receiveError = 0;
      return -e;
    }
    int32_t check = tfTcpReceiveCheck(tcb);
    // The peer's FIN ends the stream whatever the record went on to: a graceful close that
    // reached CLOSED before the reader came back still reads as the end (a reset left its
    // error above, which goes first).
    if ((check == TF_ESHUTDOWN || check == TF_ENOTCONN) && (s->stateFlags & 0x0800)) {
      return static_cast<int32_t>(copied);
    }
    if (check) return copied ? static_cast<int32_t>(copied) : -check;
    if (tcb->state < TF_TCPS_SYN_SENT) return copied ? static_cast<int32_t>(copied) : -TF_ENOTCONN;
    if (s->stateFlags & 0x0800) return static_cast<int32_t>(copied);
    if (!tfStreamBlocking(s, flags)) return copied ? static_cast<int32_t>(copied) : -TF_EWOULDBLOCK;
    tfWaitQueueWait(&s->receiveWaiters, &s->lock);
  }
}

// Reads the out-of-band byte: only while urgent data is marked (or the reader is at the
// mark), out-of-band data is kept apart from the stream and the byte is not yet taken; 1 or
// -error, "would block" while the byte has not arrived.
int32_t tfTcpUrgentRead(StackSocket* s, uint8_t* byte, int32_t flags) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  bool marked = s->urgentMark || (s->stateFlags & 0x0400);
  if (!marked || (s->optionFlags & TF_SO_OOBINLINE) || (tcb->flags & TF_TCPF_URGENT_TAKEN))
    return -TF_EINVAL;
  if (!(tcb->flags & TF_TCPF_URGENT_HELD)) return -TF_EWOULDBLOCK;
  *byte = tcb->urgentByte;
  if (!(flags & 0x02)) {
    tcb->flags &= static_cast<uint16_t>(~TF_TCPF_URGENT_HELD);
    tcb->flags |= TF_TCPF_URGENT_TAKEN;
  }
  return 1;
}

int32_t tfTcpShutdownCall(StackSocket* s, int32_t how) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  if (!(s->stateFlags & TF_SS_IN_TABLE) || (s->stateFlags & 0x4000)) return TF_ESHUTDOWN;
  int32_t r = 0;
  if (how == 0 || how == 2) {
    tfTcpShutdownReceive(tcb);
    tfSocketNotify(s, 1, 0, TF_ESHUTDOWN);
  }
  if (how == 1 || how == 2) {
    bool already = (s->stateFlags & TF_SS_NO_SEND) != 0;
    s->stateFlags |= TF_SS_NO_SEND;
    tfSocketNotify(s, 2, 0, TF_ESHUTDOWN);
    s->sendError = 0;
    if (!already) r = tfTcpRunEvent(tcb, nullptr, TF_TCPE_CLOSE);
    tfTcpFlushEvents(tcb);
  }
  return r;
}

int32_t tfTcpClose(TcpControlBlock* tcb) {
  StackSocket* s = &tcb->socket;
  bool abortive = (s->optionFlags & TF_SO_LINGER) && s->lingerSeconds == 0;
  if ((s->stateFlags & TF_SS_CLOSED) || !(s->stateFlags & TF_SS_IN_TABLE)) {
    if (abortive) return tfTcpAbortWith(tcb, 0);
    return TF_EALREADY;
  }
  s->stateFlags |= TF_SS_CLOSED | TF_SS_NO_SEND;
  tfSocketNotify(s, 3, 0, TF_ESHUTDOWN);
  s->receiveError = s->sendError = 0;
  if (abortive) {
    int32_t r = tfTcpAbortWith(tcb, 0);
    tfTcpFlushEvents(tcb);
    return r;
  }
  bool lingers = (s->optionFlags & TF_SO_LINGER) && !(s->stateFlags & TF_SS_NONBLOCKING) &&
                 tfSettings.blockingCallsAllowed == 1;
  int32_t r;
  if (!s->receiveHead || s->sendQueueBytes) {
    tfTcpShutdownReceive(tcb);
    r = tfTcpRunEvent(tcb, nullptr, TF_TCPE_CLOSE);
  } else {
    // Unread data is lost: the peer is told with a reset (RFC 2525).
    r = tfTcpRunEvent(tcb, nullptr, TF_TCPE_ABORT);
  }
  tfTcpFlushEvents(tcb);
  if (r == TF_ESHUTDOWN) r = 0;
  if (tcb->state >= TF_TCPS_ESTABLISHED && (s->stateFlags & 0x4000)) tfTcpDisconnected(tcb);
  if (tcb->state == TF_TCPS_CLOSED || tcb->state == TF_TCPS_LISTEN) tfTcpDisconnected(tcb);
  if (lingers && tcb->state != TF_TCPS_CLOSED && (s->stateFlags & TF_SS_IN_TABLE)) {
    tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), 1);
    tfTcpStartTimer(tcb, TF_TCPT_LINGER, tfTcpLingerExpired,
                    static_cast<uint32_t>(s->lingerSeconds) * 1000u, 0);
    uint16_t w = tfWaitQueueWait(&s->closeWaiters, &s->lock);
    tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), -1);
    r = w;
  }
  return r;
}

// TCP-level options (level 6) on the connection record; 0 or the error.
int32_t tfTcpSetOption(StackSocket* s, int32_t option, const void* value, int32_t length) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  int32_t v = 0;
  if (length >= 4) memcpy(&v, value, 4);
  bool closed = tcb->state == TF_TCPS_CLOSED;
  switch (option) {
    case 0x0001: case 0x0004: case 0x0008: case 0x0200: case 0x0040: case 0x0080: case 0x0100: {
      if (length != 4) return TF_EINVAL;
      if ((option == 0x0040 || option == 0x0080 || option == 0x0100) && !closed) return TF_EPERM;
      if (v) tcb->options |= static_cast<uint16_t>(option);
      else tcb->options &= static_cast<uint16_t>(~option);
      if (option == 0x0001 && v && tcb->state >= TF_TCPS_ESTABLISHED) tfTcpSegmentOut(tcb);
      return 0;
    }
    case 0x0002:
      if (length != 4) return TF_EINVAL;
      if (!closed) return TF_EPERM;
      if (v < 0 || v > 0xFFFF) return TF_EINVAL;
      tcb->advMss = static_cast<uint16_t>(v);
      tcb->options &= static_cast<uint16_t>(~TF_TCPO_DEFAULT_MSS);
      return 0;
    case 0x0010:
      if (length != 4) return TF_EINVAL;
      if (v == -1) {
        tcb->options |= TF_TCPO_RETRANSMIT_FOREVER;
      } else if (v == 0) {
        tcb->options &= static_cast<uint16_t>(~(TF_TCPO_MAX_RETRANSMIT_TIME | TF_TCPO_RETRANSMIT_FOREVER));
      } else if (v > 0) {
        tcb->options |= TF_TCPO_MAX_RETRANSMIT_TIME;
        tcb->options &= static_cast<uint16_t>(~TF_TCPO_RETRANSMIT_FOREVER);
        tcb->connectionTime = static_cast<uint32_t>(v) * 1000u;
      } else {
        return TF_EINVAL;
      }
      return 0;
    case 0x4001:
      if (length != 4 || v < tcb->keepInterval * tcb->keepCount) return TF_EINVAL;
      tcb->keepIdle = v;
      return 0;
    case 0x4004:
      if (!closed) return TF_EPERM;
      if (length != 4 || v < 1 || v > 600 || v * tcb->keepCount > tcb->keepIdle) return TF_EINVAL;
      tcb->keepInterval = v;
      return 0;
    case 0x4005:
      if (length != 4 || v < 0 || static_cast<int64_t>(tcb->keepInterval) * v > tcb->keepIdle)
        return TF_EINVAL;
      tcb->keepCount = v;
      return 0;
    case 0x4002: case 0x4003: case 0x4006: case 0x4007: case 0x4008: case 0x4009: case 0x400A:
    case 0x400B: case 0x400C: {
      if (length != 4) return TF_EINVAL;
      uint32_t u = static_cast<uint32_t>(v);
      switch (option) {
        case 0x4002: tcb->delayedAckTime = u; break;
        case 0x4003: tcb->maxRetransmits = v; break;
        case 0x4006: tcb->finWait2Time = v; break;
        case 0x4007: tcb->timeWaitTime = v; break;
        case 0x4008: tcb->initialRto = u; break;
        case 0x4009: tcb->minRto = u; break;
        case 0x400A: tcb->maxRto = u; break;
        case 0x400B: tcb->probeMin = u; break;
        default: tcb->probeMax = u; break;
      }
      return 0;
    }
    case 0x400D:
      if (length != 4 || static_cast<uint32_t>(v) > s->receiveBufferSize) return TF_EINVAL;
      if (tcb->state != TF_TCPS_LISTEN) return TF_EPERM;
      tcb->rcvWindowLimit = static_cast<uint32_t>(v);
      tcb->extraFlags |= 0x0001;
      return 0;
    default:
      return TF_ENOPROTOOPT;
  }
}

int32_t tfTcpGetOption(StackSocket* s, int32_t option, void* value, int32_t* length) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
  int32_t v;
  switch (option) {
    case 0x0001: case 0x0004: case 0x0008: case 0x0200: case 0x0040: case 0x0080: case 0x0100:
    case 0x0400:
      v = (tcb->options & option) ? 1 : 0;
      break;
    case 0x0002: v = tcb->advMss; break;
    case 0x0010:
      v = (tcb->options & TF_TCPO_RETRANSMIT_FOREVER) ? -1
          : (tcb->options & TF_TCPO_MAX_RETRANSMIT_TIME) ? static_cast<int32_t>(tcb->connectionTime / 1000)
                                                         : 0;
      break;
    case 0x4001: v = tcb->keepIdle; break;
    case 0x4002: v = static_cast<int32_t>(tcb->delayedAckTime); break;
    case 0x4003: v = tcb->maxRetransmits; break;
    case 0x4004: v = tcb->keepInterval; break;
    case 0x4005: v = tcb->keepCount; break;
    case 0x4006: v = tcb->finWait2Time; break;
    case 0x4007: v = tcb->timeWaitTime; break;
    case 0x4008: v = static_cast<int32_t>(tcb->initialRto); break;
    case 0x4009: v = static_cast<int32_t>(tcb->minRto); break;
    case 0x400A: v = static_cast<int32_t>(tcb->maxRto); break;
    case 0x400B: v = static_cast<int32_t>(tcb->probeMin); break;
    case 0x400C: v = static_cast<int32_t>(tcb->probeMax); break;
    case 0x400D: v = static_cast<int32_t>(tcb->rcvWindowLimit); break;
    case 0x400E: v = tcb->sendMss; break;
    default: return TF_ENOPROTOOPT;
  }
  if (*length < 4) return TF_EINVAL;
  memcpy(value, &v, 4);
  *length = 4;
  return 0;
}
