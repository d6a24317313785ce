// TCP: the connection record, its settings, and the table that drives every state change.
//
// Each cell of the table names either a plain move (the next state), an error for the caller,
// or an action list: routines run in order until one returns non-zero.  The routines that need
// the segment paths live with them (tf_tcp_input.cpp, tf_tcp_output.cpp).
#include <string.h>

#include "tcpip/core/transport/tf_tcp.h"
#include "tcpip/core/tf_upper.h"

const char* const tfTcpStateNames[TF_TCPS_COUNT] = {
    "CLOSED",   "LISTEN",   "SYN_SENT", "SYN_RECV", "ESTABLISHED", "CLOSE_WAIT",
    "FIN_WAIT1", "CLOSING", "LAST_ACK", "FIN_WAIT2", "TIME_WAIT"};

TfTcpSettings tfTcpSettings;
TfTcpMib tfTcpMib;

void tfTcpSettingsDefault(void) {
  tfTcpSettings = TfTcpSettings{200, 75000, 3000, 200, 60000, 500, 60000, 14,
                                7200, 75,  8,     600,  60,   1460, 0x03C8};
  tfTcpSettingsNormalise();
}

void tfTcpSettingsNormalise(void) {
  uint32_t tick = tfClock.tickPeriod ? tfClock.tickPeriod : 1;
  if (tfTcpSettings.minRto < tick) tfTcpSettings.minRto = tick;
  if (tfTcpSettings.probeMin < tick) tfTcpSettings.probeMin = tick;
  // A keep-alive idle time below two hours is not allowed on the Internet (RFC 1122).
  if (tfTcpSettings.keepIdle < 7200) tfTcpSettings.keepIdle = 7200;
}

void tfTcpInitBlock(TcpControlBlock* tcb) {
  if (tfTcpSettings.defaultMss == 0) tfTcpSettingsDefault();
  const TfTcpSettings& st = tfTcpSettings;
  tcb->delayedAckTime = st.delayedAckTime;
  tcb->connectionTime = st.connectionTime;
  tcb->initialRto = st.initialRto;
  tcb->minRto = st.minRto;
  tcb->maxRto = st.maxRto;
  tcb->rto = st.initialRto;
  tcb->probeMin = st.probeMin;
  tcb->probeMax = st.probeMax;
  tcb->maxRetransmits = st.maxRetransmits;
  tcb->keepIdle = st.keepIdle;
  tcb->keepInterval = st.keepInterval;
  tcb->keepCount = st.keepCount;
  tcb->finWait2Time = st.finWait2Time;
  tcb->timeWaitTime = st.timeWaitTime;
  tcb->advMss = st.defaultMss;
  tcb->sendMss = st.defaultMss;
  tcb->sendSegments = static_cast<uint16_t>(tcb->socket.sendBufferSize / st.defaultMss);
  tcb->options = static_cast<uint16_t>(st.defaultOptions | TF_TCPO_DEFAULT_MSS);
  tcb->flags = TF_TCPF_OUTPUT_NOW;
  tcb->srtt = 0;
  tcb->headerLength = 20;
  tcb->sackSpace = 8;
  tcb->state = TF_TCPS_CLOSED;
  for (auto& link : tcb->childLinks) link.next = link.previous = tcb;
}

namespace {

typedef int32_t (*TcpAction)(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);

enum : uint8_t { kMove = 0x37 };  // a plain move to the next state
enum : uint8_t { kErrorBase = 145 };

constexpr uint8_t C = TF_TCPS_CLOSED, LI = TF_TCPS_LISTEN, SS = TF_TCPS_SYN_SENT,
                  SR = TF_TCPS_SYN_RECV, ES = TF_TCPS_ESTABLISHED, CW = TF_TCPS_CLOSE_WAIT,
                  F1 = TF_TCPS_FIN_WAIT1, CG = TF_TCPS_CLOSING, LA = TF_TCPS_LAST_ACK,
                  F2 = TF_TCPS_FIN_WAIT2, TW = TF_TCPS_TIME_WAIT;
// An error cell: the result is the action plus 145.
constexpr uint8_t err(int32_t code) { return static_cast<uint8_t>(code - kErrorBase); }

struct Cell {
  uint8_t next;
  uint8_t action;
};
// A cell with no change at all: a move to the row's own state.
#define SAME(s) {s, kMove}
#define E(code) {0, err(code)}

// Action list numbers (the first entry of each list).
enum : uint8_t {
  L_F = 0x00, L_RA = 0x01, L_R = 0x02, L_RC = 0x03, L_AF = 0x05, L_SA = 0x07, L_O = 0x0A,
  L_B = 0x0B, L_Y = 0x0C, L_S = 0x0D, L_P = 0x11, L_YA = 0x12, L_AE = 0x13, L_X = 0x15,
  L_E = 0x17, L_Z = 0x19, L_FI = 0x1C, L_TS = 0x1D, L_CL = 0x1F, L_CLF = 0x20, L_D = 0x22,
  L_K = 0x23, L_K2 = 0x24, L_TA = 0x26, L_KT = 0x28, L_KC = 0x2B, L_KW = 0x2E, L_N = 0x31,
  L_NT = 0x32, L_ST = 0x34, L_LI = 0x35, L_OF = 0x36,
};

const Cell kTable[TF_TCPS_COUNT][TF_TCPE_COUNT] = {
    // CLOSED
    {{SS, L_B}, {LI, L_LI}, {C, L_RA}, {C, L_R}, {C, L_R}, SAME(C), {C, L_F}, {C, L_RA},
     E(257), E(257), {C, L_CL}, {C, L_CL}},
    // LISTEN
    {E(201), SAME(LI), {SR, L_P}, {LI, L_R}, {LI, L_R}, SAME(LI), {LI, L_F}, {LI, L_D},
     SAME(LI), E(257), {C, L_CL}, {C, L_CL}},
    // SYN_SENT
    {E(236), E(248), {SR, L_S}, {ES, L_SA}, {SS, L_AF}, SAME(SS), {C, L_X}, {SS, L_D},
     SAME(SS), {SS, L_Y}, {C, L_CL}, {C, L_CL}},
    // SYN_RECV
    {E(236), E(248), {C, L_Z}, {C, L_Z}, {ES, L_AE}, {CW, L_N}, {C, L_X}, {SR, L_D},
     SAME(SR), {SR, L_YA}, {F1, L_FI}, {C, L_RC}},
    // ESTABLISHED
    {E(256), E(248), {C, L_Z}, {C, L_Z}, {ES, L_K}, {CW, L_N}, {C, L_E}, {ES, L_D},
     SAME(ES), {ES, L_O}, {F1, L_FI}, {C, L_RC}},
    // CLOSE_WAIT
    {E(256), E(248), {C, L_Z}, {C, L_Z}, {CW, L_K}, SAME(CW), {C, L_E}, {CW, L_D},
     E(258), {CW, L_O}, {LA, L_FI}, {C, L_RC}},
    // FIN_WAIT1
    {E(258), E(248), {C, L_Z}, {C, L_Z}, {F2, L_KW}, {CG, L_N}, {C, L_E}, {F1, L_D},
     SAME(F1), {F1, L_OF}, E(258), {C, L_RC}},
    // CLOSING
    {E(258), E(248), {C, L_Z}, {C, L_Z}, {TW, L_KT}, SAME(CG), {C, L_CLF}, {CG, L_D},
     E(258), {CG, L_OF}, E(258), {C, L_CL}},
    // LAST_ACK
    {E(258), E(248), {C, L_Z}, {C, L_Z}, {C, L_KC}, SAME(LA), {C, L_CLF}, {LA, L_D},
     E(258), {LA, L_OF}, E(258), {C, L_CL}},
    // FIN_WAIT2
    {E(258), E(248), {C, L_Z}, {C, L_Z}, {F2, L_K2}, {TW, L_NT}, {C, L_E}, {F2, L_D},
     SAME(F2), {F2, L_O}, E(258), {C, L_RC}},
    // TIME_WAIT
    {E(258), E(248), {C, L_TS}, {C, L_Z}, {TW, L_TA}, SAME(TW), {C, L_CLF}, {TW, L_D},
     E(258), {TW, L_ST}, E(258), {C, L_CL}},
};
#undef SAME
#undef E

bool tfTcpKept(NetPacket* packet) {
  return packet && packet->shared && (packet->shared->blockFlags & 0x0080);
}

int32_t tfTcpFreeSegment(TcpControlBlock*, NetPacket* packet, uint8_t) {
  if (packet && !tfTcpKept(packet)) tfPacketFree(packet);
  return 0;
}
int32_t tfTcpDropSegment(TcpControlBlock*, NetPacket* packet, uint8_t) {
  if (packet) tfPacketFree(packet);
  return 0;
}

// RST from this connection: sequence = the segment's acknowledgement, or sndNxt without one.
// The addresses of the reply: the segment's own when input is handling it (a listener has no
// peer of its own), else the connection's.
void tfTcpReplyAddresses(TcpControlBlock* tcb, NetPacket* packet, uint32_t* la, uint32_t* ra,
                         uint16_t* lp, uint16_t* rp) {
  if (packet && tfTcpSeg.packet == packet) {
    *la = tfTcpSeg.destination;
    *ra = tfTcpSeg.source;
    *lp = tfTcpSeg.destinationPort;
    *rp = tfTcpSeg.sourcePort;
  } else {
    *la = tcb->socket.localAddress;
    *ra = tcb->socket.remoteAddress;
    *lp = tcb->socket.localPort;
    *rp = tcb->socket.remotePort;
  }
}

int32_t tfTcpSendReset(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  uint32_t seq = tcb->sndNxt;
  NetInterface* ifp = nullptr;
  uint32_t la, ra;
  uint16_t lp, rp;
  tfTcpReplyAddresses(tcb, packet, &la, &ra, &lp, &rp);
  if (packet) {
    seq = tfGet32(packet->data + 8);
    ifp = packet->interface;
  }
  // The reply takes the place of the segment it answers.
  if (packet && !tfTcpKept(packet)) tfPacketFree(packet);
  if (tfTcpSeg.packet == packet) tfTcpSeg.packet = nullptr;
  tfTcpSendBareReset(ifp, la, ra, lp, rp, seq, 0, 0x04);
  // A reset that finds no buffer is counted and given up: the peer learns of the end from its
  // own retransmissions, and the connection must be cleaned up all the same.
  return 0;
}

int32_t tfTcpSendResetAck(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  if (!packet) return 0;
  const uint8_t* t = packet->data;
  uint8_t f = t[13];
  uint32_t offset = (t[12] >> 4) * 4u;
  uint32_t data = packet->totalLength > offset ? packet->totalLength - offset : 0;
  uint32_t span = data + ((f & 0x02) ? 1u : 0u) + ((f & 0x01) ? 1u : 0u);
  uint32_t ack = tfGet32(t + 4) + span;
  NetInterface* ifp = packet->interface;
  uint32_t la, ra;
  uint16_t lp, rp;
  tfTcpReplyAddresses(tcb, packet, &la, &ra, &lp, &rp);
  if (!tfTcpKept(packet)) tfPacketFree(packet);
  if (tfTcpSeg.packet == packet) tfTcpSeg.packet = nullptr;
  tfTcpSendBareReset(ifp, la, ra, lp, rp, 0, ack, 0x14);
  return 0;
}

int32_t tfTcpListen(TcpControlBlock* tcb, NetPacket*, uint8_t next) {
  tcb->state = next;
  tcb->socket.optionFlags |= 0x0002;
  return 0;
}

int32_t tfTcpMarkReset(TcpControlBlock* tcb, NetPacket*, uint8_t) {
  tcb->closeError = TF_ECONNRESET;
  return 0;
}

int32_t tfTcpResetReceived(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  tcb->closeError = TF_ECONNRESET;
  if (packet) tfPacketFree(packet);
  return 0;
}

int32_t tfTcpRefused(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  if (tcb->state == TF_TCPS_SYN_SENT) {
    bool acceptable = false;
    if (packet) {
      const uint8_t* t = packet->data;
      uint32_t ack = tfGet32(t + 8);
      acceptable = (t[13] & 0x10) && static_cast<int32_t>(ack - tcb->sndUna) >= 0 &&
                   static_cast<int32_t>(tcb->sndMax - ack) >= 0;
    }
    if (!acceptable) {
      if (packet) tfPacketFree(packet);
      return TF_EINVAL;
    }
    tcb->closeError = TF_ECONNREFUSED;
  } else if (!(tcb->options & TF_TCPO_PASSIVE)) {
    tcb->closeError = TF_ECONNREFUSED;
  }
  if (packet) tfPacketFree(packet);
  return 0;
}

int32_t tfTcpFinAckedState(TcpControlBlock* tcb, NetPacket*, uint8_t next) {
  if (tcb->flags & (TF_TCPF_SEND_FIN | TF_TCPF_FIN_SENT)) return TF_EINVAL;
  tcb->state = next;
  return 0;
}

int32_t tfTcpTakeFin(TcpControlBlock* tcb, NetPacket*, uint8_t next) {
  tcb->socket.stateFlags |= 0x0800;
  tcb->rcvNxt += 1;
  tcb->flags |= TF_TCPF_ACK_NOW;
  tcb->eventsA |= 0x0001;
  tcb->eventsB |= 0x0020;
  tcb->state = next;
  return 0;
}

}  // namespace

void tfTcpDeleteTimer(TcpControlBlock* tcb, uint8_t slot) {
  if (tcb->timers[slot]) {
    tfTimerCancel(tcb->timers[slot]);
    tcb->timers[slot] = nullptr;
  }
}

// Each running timer holds a reference on its record, dropped by the release routine when the
// timer list lets go of it, so that a cancelled timer never outlives the record it names.
static void tfTcpTimerRelease(StackTimer* timer) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(static_cast<uintptr_t>(timer->first));
  tfLock(&tcb->socket.lock);
  tfSocketRelease(&tcb->socket);
}

void tfTcpStartTimer(TcpControlBlock* tcb, uint8_t slot, TfTimerRoutine routine, uint32_t period,
                     uint8_t flags) {
  tfTcpDeleteTimer(tcb, slot);
  tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&tcb->socket.references), 1);
  uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tcb));
  uint32_t which = slot;
  tcb->timers[slot] = tfTimerStart(&tcb->timerRecords[slot], routine, tfTcpTimerRelease, &self,
                                   &which, period, flags);
}

// The end of TIME_WAIT (and of FIN_WAIT_2 without input): the connection goes to CLOSED.
void tfTcpTimeWaitExpired(StackTimer* timer, uint32_t* first, uint32_t* second) {
  auto* tcb = reinterpret_cast<TcpControlBlock*>(static_cast<uintptr_t>(*first));
  tfLock(&tcb->socket.lock);
  if (tcb->timers[*second] == timer) {
    tcb->timers[*second] = nullptr;
    tfTcpCloseConnection(tcb, nullptr, TF_TCPS_CLOSED);
  }
  tfUnlock(&tcb->socket.lock);
}

namespace {

int32_t tfTcpEnterTimeWait(TcpControlBlock* tcb, NetPacket*, uint8_t) {
  tfTcpDisconnected(tcb);
  for (uint8_t slot = 0; slot < TF_TCPT_LINGER; ++slot) tfTcpDeleteTimer(tcb, slot);
  tcb->options &= static_cast<uint16_t>(~TF_TCPO_OWNED_BLOCKS);
  tfPacketFreeQueue(tcb->headerCache);
  tcb->headerCache = nullptr;
  tcb->headerCacheCount = 0;
  uint32_t period = static_cast<uint32_t>(tcb->timeWaitTime) * 1000u;
  uint32_t floor = tcb->rto < tcb->minRto ? tcb->rto : tcb->minRto;
  tfTcpStartTimer(tcb, TF_TCPT_TIME_WAIT, tfTcpTimeWaitExpired, period > floor ? period : floor, 0);
  return 0;
}

// ACK or FIN in TIME_WAIT: an acknowledgement of more than was ever sent gets our ACK; the
// peer's FIN sent again means our last ACK was lost, so the wait starts over.
int32_t tfTcpTimeWaitAck(TcpControlBlock* tcb, NetPacket* packet, uint8_t) {
  if (!packet) return 0;
  const uint8_t* t = packet->data;
  uint32_t ack = tfGet32(t + 8);
  if ((t[13] & 0x10) && static_cast<int32_t>(ack - tcb->sndMax) > 0) {
    tcb->flags |= TF_TCPF_ACK_NOW;
  } else if ((t[13] & 0x01) && tfGet32(t + 4) == tcb->rcvNxt - 1) {
    tcb->flags |= TF_TCPF_ACK_NOW;
    if (tcb->timers[TF_TCPT_TIME_WAIT])
      tfTimerRestart(tcb->timers[TF_TCPT_TIME_WAIT],
                     static_cast<uint32_t>(tcb->timeWaitTime) * 1000u);
  }
  return 0;
}

// The acknowledgement of our SYN: not above iss or above sndMax is answered with a reset and
// the segment goes no further.
int32_t tfTcpCheckAck(TcpControlBlock* tcb, NetPacket* packet, uint8_t next) {
  if (!packet) return TF_EINVAL;
  uint32_t ack = tfGet32(packet->data + 8);
  if (static_cast<int32_t>(ack - tcb->iss) <= 0 || static_cast<int32_t>(ack - tcb->sndMax) > 0) {
    tfTcpSendReset(tcb, packet, next);
    return TF_EINVAL;
  }
  if ((tcb->options & TF_TCPO_PASSIVE) && !tcb->socket.parentListener) {
    tfPacketFree(packet);
    return TF_EINVAL;
  }
  tcb->state = next;
  return 0;
}

int32_t tfTcpStopSendTimers(TcpControlBlock* tcb, NetPacket*, uint8_t) {
  tcb->flags &= static_cast<uint16_t>(~TF_TCPF_RETRANSMIT_ARMED);
  tfTcpDeleteTimer(tcb, TF_TCPT_RETRANSMIT);
  tfTcpDeleteTimer(tcb, TF_TCPT_CONNECTION);
  tfTcpDeleteTimer(tcb, TF_TCPT_PERSIST);
  return 0;
}

int32_t tfTcpCloseAction(TcpControlBlock* tcb, NetPacket* packet, uint8_t next) {
  return tfTcpCloseConnection(tcb, packet, next);
}

int32_t tfTcpOutputAction(TcpControlBlock* tcb, NetPacket*, uint8_t) { return tfTcpSegmentOut(tcb); }


struct ListEntry {
  uint8_t list;
  TcpAction routine;
};
const ListEntry kLists[] = {
    {L_F, tfTcpFreeSegment},                                          // 0x00
    {L_RA, tfTcpSendResetAck},                                  // 0x01
    {L_R, tfTcpSendReset},                                      // 0x02
    {L_RC, tfTcpSendReset},     {L_RC, tfTcpCloseAction},       // 0x03
    {L_AF, tfTcpCheckAck},         {L_AF, tfTcpFreeSegment},       // 0x05
    {L_SA, tfTcpCheckAck},         {L_SA, tfTcpTakeSyn},        // 0x07
    {L_SA, tfTcpEstablish},                                         // 0x09
    {L_O, tfTcpOutputAction},                                        // 0x0A
    {L_B, tfTcpConnect},                                            // 0x0B
    {L_Y, tfTcpResendSyn},                                         // 0x0C
    {L_S, tfTcpTakeSyn},           {L_S, tfTcpKeepSynSegment}, // 0x0D
    {L_S, tfTcpSendSynAck},       {L_S, tfTcpFreeSegment},        // 0x0F
    {L_P, tfTcpAcceptSyn},                                         // 0x11
    {L_YA, tfTcpSendSynAck},                                      // 0x12
    {L_AE, tfTcpCheckAck},         {L_AE, tfTcpEstablish},       // 0x13
    {L_X, tfTcpRefused},              {L_X, tfTcpCloseAction},        // 0x15
    {L_E, tfTcpResetReceived},        {L_E, tfTcpCloseAction},        // 0x17
    {L_Z, tfTcpSendReset},      {L_Z, tfTcpMarkReset},          // 0x19
    {L_Z, tfTcpCloseAction},                                          // 0x1B
    {L_FI, tfTcpSendFin},                                          // 0x1C
    {L_TS, tfTcpTimeWaitSyn},     {L_TS, tfTcpFreeSegment},       // 0x1D
    {L_CL, tfTcpCloseAction},                                         // 0x1F
    {L_CLF, tfTcpCloseAction},        {L_CLF, tfTcpFreeSegment},      // 0x20
    {L_D, tfTcpDropSegment},                                          // 0x22
    {L_K, tfTcpProcessAck},                                        // 0x23
    {L_K2, tfTcpProcessAck},       {L_K2, tfTcpFinAcked},       // 0x24
    {L_TA, tfTcpTimeWaitAck},     {L_TA, tfTcpFreeSegment},       // 0x26
    {L_KT, tfTcpProcessAck},       {L_KT, tfTcpFinAckedState},     // 0x28
    {L_KT, tfTcpEnterTimeWait},                                   // 0x2A
    {L_KC, tfTcpProcessAck},       {L_KC, tfTcpFinAckedState},     // 0x2B
    {L_KC, tfTcpCloseAction},                                         // 0x2D
    {L_KW, tfTcpProcessAck},       {L_KW, tfTcpFinAckedState},     // 0x2E
    {L_KW, tfTcpFinAcked},                                         // 0x30
    {L_N, tfTcpTakeFin},                                              // 0x31
    {L_NT, tfTcpTakeFin},             {L_NT, tfTcpEnterTimeWait}, // 0x32
    {L_ST, tfTcpStopSendTimers},                                      // 0x34
    {L_LI, tfTcpListen},                                              // 0x35
    {L_OF, tfTcpOutputFin},                                        // 0x36
    {0xFF, nullptr},                                                  // end
};
static_assert(sizeof kLists / sizeof kLists[0] == 56, "56 entries in the action lists");

}  // namespace

void tfTcpTableEntry(uint8_t state, uint8_t event, uint8_t* next, uint8_t* action) {
  const Cell& c = kTable[state][event];
  *next = c.next;
  *action = c.action;
}

int32_t tfTcpRunEvent(TcpControlBlock* tcb, NetPacket* packet, uint8_t event) {
  if (tcb->state >= TF_TCPS_COUNT || event >= TF_TCPE_COUNT) return TF_EINVAL;
  const Cell& c = kTable[tcb->state][event];
  if (c.action == kMove) {
    tcb->state = c.next;
    return 0;
  }
  if (c.action > kMove) return c.action + kErrorBase;
  uint8_t list = kLists[c.action].list;
  for (uint32_t i = c.action; kLists[i].list == list; ++i) {
    int32_t result = kLists[i].routine(tcb, packet, c.next);
    if (result) return result;
  }
  return 0;
}

int32_t tfTcpDisconnected(TcpControlBlock* tcb) {
  StackSocket* s = &tcb->socket;
  int32_t result = 0;
  if (s->stateFlags & TF_SS_IN_TABLE) {
    s->bindFlags &= static_cast<uint8_t>(~0x01);
    s->stateFlags &= static_cast<uint16_t>(~TF_SS_CONNECTED);
    s->stateFlags |= 0x4000;
    if (s->stateFlags & TF_SS_CLOSED) {
      tfDescriptorFree(s);
      if (tcb->timers[TF_TCPT_LINGER]) tfTcpDeleteTimer(tcb, TF_TCPT_LINGER);
      if (s->closeWaiters.waiters) tfWaitQueuePost(&s->closeWaiters, &s->lock, 0);
    }
  } else {
    result = TF_ESHUTDOWN;
  }
  if (!(s->stateFlags & TF_SS_IN_TABLE)) tfTcpShutdownReceive(tcb);
  return result;
}

void tfTcpShutdownReceive(TcpControlBlock* tcb) {
  StackSocket* s = &tcb->socket;
  s->stateFlags |= TF_SS_NO_RECEIVE;
  tfPacketFreeQueue(s->receiveHead);
  s->receiveHead = s->receiveTail = nullptr;
  s->receiveQueueBytes = 0;
  s->receiveQueueCount = 0;
  tfPacketFreeQueue(tcb->reassemblyQueue);
  tcb->reassemblyQueue = nullptr;
  tfTcpFreeSackList(tcb, 0);
}

int32_t tfTcpCloseConnection(TcpControlBlock* tcb, NetPacket*, uint8_t next) {
  StackSocket* s = &tcb->socket;
  uint8_t was = tcb->state;
  if (was == TF_TCPS_SYN_SENT || was == TF_TCPS_SYN_RECV) tfTcpMib.attemptFails++;
  if (was == TF_TCPS_ESTABLISHED || was == TF_TCPS_CLOSE_WAIT) {
    tfTcpMib.establishedResets++;
    if (tfTcpMib.currentEstablished) tfTcpMib.currentEstablished--;
  }
  tcb->state = next;
  tcb->options &= static_cast<uint16_t>(~TF_TCPO_OWNED_BLOCKS);
  s->stateFlags &= static_cast<uint16_t>(~TF_SS_CONNECTED);
  s->stateFlags |= TF_SS_NO_SEND;
  tcb->flags &= static_cast<uint16_t>(~(TF_TCPF_RESTART_RETRANSMIT | TF_TCPF_RETRANSMIT_NOW |
                                        TF_TCPF_ACK_NOW | TF_TCPF_MORE_OUTPUT |
                                        TF_TCPF_MSS_CHANGED));
  tfPacketFreeQueue(s->sendHead);
  s->sendHead = s->sendTail = nullptr;
  s->sendQueueBytes = 0;
  s->sendQueueCount = 0;
  tfPacketFreeQueue(tcb->headerCache);
  tcb->headerCache = nullptr;
  tcb->headerCacheCount = 0;
  tfTcpFreeSackList(tcb, 1);
  for (uint8_t slot = 0; slot < TF_TCPT_LINGER; ++slot) tfTcpDeleteTimer(tcb, slot);
  tcb->flags &= static_cast<uint16_t>(~(TF_TCPF_RETRANSMIT_ARMED | TF_TCPF_DELAYED_ACK));
  if (s->stateFlags & TF_SS_IN_TREE) tfSocketUnbind(s, 0);
  if (was == TF_TCPS_LISTEN) tfTcpDropChildren(tcb);
  s->optionFlags &= static_cast<uint16_t>(~0x0002);
  s->stateFlags &= static_cast<uint16_t>(~TF_SS_LISTENING);
  tfRouteCacheClear(&s->routeCache, 0xFFFF);
  if (tcb->closeError) {
    int32_t error = tcb->closeError;
    tcb->closeError = 0;
    if (s->bindFlags & 0x01) tfSocketSetError(s->descriptor, error);
    bool refused = error == TF_ECONNREFUSED || error == TF_ECONNRESET;
    // The record keeps the error for the calls still to come (a child not yet accepted has
    // no descriptor to carry it).
    s->receiveError = s->sendError = static_cast<uint16_t>(error);
    tcb->eventsA |= 0x0003;
    tfSocketNotify(s, 0x0003, refused ? 0x00C0u : 0x0040u, error);
  }
  if (s->parentListener && !tcb->listenerNesting) {
    // A child still on its listener's lists: listener lock first, then the child's.
    auto* parent = reinterpret_cast<TcpControlBlock*>(s->parentListener);
    tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&parent->socket.references), 1);
    tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), 1);
    tfUnlock(&s->lock);
    tfLock(&parent->socket.lock);
    tfLock(&s->lock);
    if (s->parentListener == &parent->socket) tfTcpDetachChild(tcb);
    tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), -1);
    tfSocketRelease(&parent->socket);
  }
  tfTcpDisconnected(tcb);
  return 0;
}

// An active open whose four-tuple is held by a TIME_WAIT record: the old connection has
// nothing left to say (the peer has our last ACK or will get a reset for its FIN), so it gives
// way and the new one starts beyond its sequence space, where no stray segment of the old one
// can be taken for new data.  A record in any other state keeps the four-tuple.
//
// Locks: the caller holds the new record's lock.  It is let go before the lookup, which takes
// the tree lock, then the old record's lock, and lets the tree lock go; the old record's
// clean-up leaves the tree the same way (its lock let go, the tree lock, its lock again); the
// old record is released and only then is the new record's lock taken back.  So no two socket
// locks are ever held together, and the tree lock is always taken before a socket lock.
int32_t tfTcpTakeOverTimeWait(TcpControlBlock* tcb, uint32_t local_address) {
  StackSocket* s = &tcb->socket;
  uint16_t lport = s->localPort, rport = s->remotePort;
  uint32_t raddr = s->remoteAddress;
  tfUnlock(&s->lock);
  StackSocket* o = tfSocketLookup(6, local_address, lport, raddr, rport,
                                  static_cast<uint16_t>(0x1000 | TF_LOOKUP_NO_ANY));
  uint32_t iss = 0;
  if (o) {
    auto* old = reinterpret_cast<TcpControlBlock*>(o);
    // The lookup matches the key only: the exact four-tuple is checked here.
    if (o != s && o->protocol == 6 && old->state == TF_TCPS_TIME_WAIT &&
        o->localAddress == local_address && o->localPort == lport &&
        o->remoteAddress == raddr && o->remotePort == rport) {
      iss = tfTcpTimeWaitIss(old->sndNxt);
      tfTcpCloseConnection(old, nullptr, TF_TCPS_CLOSED);
    }
    tfSocketRelease(o);
  }
  tfLock(&s->lock);
  if (!iss) return 0;
  tcb->iss = iss;
  return 1;
}

int32_t tfTcpAbortWith(TcpControlBlock* tcb, int32_t error) {
  // A connection that timed out after transient errors reports the last of them, which says
  // more about the cause (an unreachable host, a lost route) than the time-out does.
  if (error == TF_ETIMEDOUT && tcb->softError) error = tcb->softError;
  tcb->closeError = error;
  return tfTcpRunEvent(tcb, nullptr, TF_TCPE_ABORT);
}

int32_t tfTcpReceiveCheck(TcpControlBlock* tcb) {
  if (tcb->socket.stateFlags & TF_SS_NO_RECEIVE) return TF_ESHUTDOWN;
  return tfTcpRunEvent(tcb, nullptr, TF_TCPE_RECEIVE);
}
