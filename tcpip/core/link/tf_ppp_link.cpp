// The PPP link layers "PPPASYNC" and "PPSERVASYNC": their registration, the per-interface
// state, open and close, the option call, owner events, the option automaton with its state
// table, restart timers, control packets and the actions every protocol shares.
#include <stddef.h>
#include <string.h>

#include "tcpip/core/link/tf_ppp_internal.h"

namespace {
// Runs the PPP connection of an interface: one table-driven automaton serves LCP, IPCP, PAP and
// CHAP, with the timers and packets it needs. An open, a close, an arriving packet or an expired
// timer becomes an event; tfPppAutomaton looks up the cell for state and event, changes the state
// and calls the protocol's actions. The shared state is one PppLink per interface, used under
// interfaceLock. Owner events are queued in it during that work and reported after the lock is
// released. Options are set through tfPppConfigureOption before the open, because tfPppLinkOpen
// prepares the protocols from them.
constexpr uint8_t X = TF_PPP_ACTIONS;  // ends an action list
// A cell is {next state, {actions}}, run from left to right. In row 3, column RCR+, {8, {irc, scr,
// sca}} fills the counters, sends our request, sends the prepared Ack and ends in Ack-Sent. A cell
// with X alone changes the state without an action. The order matters: irc has to fill the counter
// before scr or str uses one up, and tld stops timers that a following scr or str starts anew.
constexpr uint8_t tls = TF_PPP_TLS, tlf = TF_PPP_TLF, tlu = TF_PPP_TLU, tld = TF_PPP_TLD,
                  irc = TF_PPP_IRC, zrc = TF_PPP_ZRC, scr = TF_PPP_SCR, sca = TF_PPP_SCA,
                  scn = TF_PPP_SCN, scj = TF_PPP_SCJ, str = TF_PPP_STR, sta = TF_PPP_STA,
                  ser = TF_PPP_SER, d = TF_PPP_DISCARD;
}  // namespace

// Rows: states 0-9; columns: events Up, Down, Open, Close, TO+, TO-, RCR+, RCR-, RCA, RCN,
// RTR, RTA, RUC, RXJ+, RXJ-, RXR.
const PppCell tfPppStateTable[TF_PPP_STATES][TF_PPP_EVENTS] = {
    // 0 Initial
    {{2, {X}}, {0, {d, X}}, {1, {tls, X}}, {0, {X}}, {0, {d, X}}, {0, {d, X}}, {0, {d, X}},
     {0, {d, X}}, {0, {d, X}}, {0, {d, X}}, {0, {d, X}}, {0, {d, X}}, {0, {d, X}}, {0, {d, X}},
     {0, {d, X}}, {0, {d, X}}},
    // 1 Starting
    {{6, {irc, scr, X}}, {1, {d, X}}, {1, {X}}, {0, {tlf, X}}, {1, {d, X}}, {1, {d, X}},
     {1, {d, X}}, {1, {d, X}}, {1, {d, X}}, {1, {d, X}}, {1, {d, X}}, {1, {d, X}}, {1, {d, X}},
     {1, {d, X}}, {1, {d, X}}, {1, {d, X}}},
    // 2 Closed
    {{2, {d, X}}, {0, {X}}, {6, {irc, scr, X}}, {2, {X}}, {2, {d, X}}, {2, {d, X}},
     {2, {sta, X}}, {2, {sta, X}}, {2, {sta, X}}, {2, {sta, X}}, {2, {sta, X}}, {2, {X}},
     {2, {scj, X}}, {2, {X}}, {2, {tlf, X}}, {2, {d, X}}},
    // 3 Stopped
    {{3, {d, X}}, {1, {tls, X}}, {3, {X}}, {2, {X}}, {3, {d, X}}, {3, {d, X}},
     {8, {irc, scr, sca}}, {6, {irc, scr, scn}}, {3, {sta, X}}, {3, {sta, X}}, {3, {sta, X}},
     {3, {X}}, {3, {scj, X}}, {3, {X}}, {3, {tlf, X}}, {3, {d, X}}},
    // 4 Closing
    {{4, {d, X}}, {0, {X}}, {5, {X}}, {4, {X}}, {4, {str, X}}, {2, {tlf, X}}, {4, {d, X}},
     {4, {X}}, {4, {X}}, {4, {X}}, {4, {sta, X}}, {2, {tlf, X}}, {4, {scj, X}}, {4, {X}},
     {2, {tlf, X}}, {4, {d, X}}},
    // 5 Stopping
    {{5, {d, X}}, {1, {X}}, {5, {X}}, {4, {X}}, {5, {str, X}}, {3, {tlf, X}}, {5, {d, X}},
     {5, {X}}, {5, {X}}, {5, {X}}, {5, {sta, X}}, {3, {tlf, X}}, {5, {scj, X}}, {5, {X}},
     {3, {tlf, X}}, {5, {d, X}}},
    // 6 Req-Sent
    {{6, {d, X}}, {1, {X}}, {6, {X}}, {4, {irc, str, X}}, {6, {scr, X}}, {3, {tlf, X}},
     {8, {sca, X}}, {6, {scn, X}}, {7, {irc, X}}, {6, {irc, scr, X}}, {6, {sta, X}}, {6, {X}},
     {6, {scj, X}}, {6, {X}}, {3, {tlf, X}}, {6, {d, X}}},
    // 7 Ack-Rcvd
    {{7, {d, X}}, {1, {X}}, {7, {X}}, {4, {irc, str, X}}, {6, {scr, X}}, {3, {tlf, X}},
     {9, {sca, tlu, X}}, {7, {scn, X}}, {6, {scr, X}}, {6, {scr, X}}, {6, {sta, X}}, {6, {X}},
     {7, {scj, X}}, {6, {X}}, {3, {tlf, X}}, {7, {d, X}}},
    // 8 Ack-Sent
    {{8, {d, X}}, {1, {X}}, {8, {X}}, {4, {irc, str, X}}, {8, {scr, X}}, {3, {tlf, X}},
     {8, {sca, X}}, {6, {scn, X}}, {9, {tlu, X}}, {8, {irc, scr, X}}, {6, {sta, X}}, {8, {X}},
     {8, {scj, X}}, {8, {X}}, {3, {tlf, X}}, {8, {d, X}}},
    // 9 Opened
    {{9, {d, X}}, {1, {tld, X}}, {9, {X}}, {4, {tld, irc, str}}, {9, {d, X}}, {9, {d, X}},
     {8, {tld, scr, sca}}, {6, {scr, scn, X}}, {9, {X}}, {9, {X}}, {5, {tld, sta, zrc}},
     {6, {tld, scr, X}}, {9, {scj, X}}, {9, {X}}, {5, {tld, irc, str}}, {9, {ser, X}}},
};

// Takes over the packet in every case: an action takes it, or it is freed here, also when the
// arguments are refused. The result is that of the last action run, 0 if there was none. The
// caller must not touch the packet afterwards.
int32_t tfPppAutomaton(PppLink* link, NetPacket* packet, uint8_t event, uint8_t index) {
  PppControlProtocol* cp = index < 4 ? link->protocols[index] : nullptr;
  if (!cp || event >= TF_PPP_EVENTS || cp->state >= TF_PPP_STATES) {
    if (packet) tfPacketFree(packet);
    return TF_EINVAL;
  }
  const PppCell& cell = tfPppStateTable[cp->state][event];
  uint8_t old = cp->state;
  // Set before the actions run, and they rely on it: tfPppActionIrc chooses its counter by the new
  // state, and lcpSta may replace the state altogether.
  cp->state = cell.next;
  // An action may raise another event on the same link. The packet of the outer run is kept here
  // and put back below, so that the inner run neither sees nor frees it.
  NetPacket* outer = link->eventPacket;
  link->eventPacket = packet;
  int32_t code = 0;
  for (uint8_t a : cell.actions) {
    if (a >= TF_PPP_ACTIONS) break;
    // eventPacket is read again for each action, as an earlier one may have taken it; the later
    // ones then get null.
    code = cp->actions[a](link, link->eventPacket);
    if (code != 0) {
      // The state goes back and the remaining actions are skipped, but what earlier actions of the
      // cell did stays done.
      cp->state = old;
      break;
    }
  }
  // What no action took is freed here: the "-" cells drop their packet as "d" does.
  NetPacket* left = link->eventPacket;
  link->eventPacket = outer;
  if (left) tfPacketFree(left);
  return code;
}

// Moves ownership to the calling action. Null means that the event had no packet or that it was
// taken before, so callers have to test for it.
NetPacket* tfPppTakeEventPacket(PppLink* link) {
  NetPacket* p = link->eventPacket;
  link->eventPacket = nullptr;
  return p;
}

// The order must match the TF_PPP_INDEX values by which link->protocols is filled. An index above
// 3 gives 0.
uint16_t tfPppProtocolOf(uint8_t index) {
  static const uint16_t kProtocols[4] = {TF_PPP_PROTOCOL_LCP, TF_PPP_PROTOCOL_IPCP,
                                         TF_PPP_PROTOCOL_PAP, TF_PPP_PROTOCOL_CHAP};
  return index < 4 ? kProtocols[index] : 0;
}

// ---------------------------------------------------------------------------------------------
// Owner events.  They are raised under the interface lock and reported once it is released, so
// that an owner may reconfigure the interface from its callback.

void tfPppNotifyOwner(NetInterface* ifp, int32_t event) {
  PppLink* link = tfPppLinkOf(ifp);
  if (!link) return;
  // When the queue is full a new event is dropped, and those already waiting keep their order.
  if (link->pendingCount < TF_PPP_MAX_PENDING_EVENTS) link->pendingEvents[link->pendingCount++] = event;
}

// Reports the queued events; the interface lock is not held.
static void tfPppReportEvents(PppLink* link) {
  NetInterface* ifp = link->interface;
  while (link->pendingCount > 0) {
    // The event is removed before anything is called, because the close or the callback can change
    // the queue. From [A, B, C], A is taken, the count becomes 2 and 8 bytes are moved, which
    // leaves [B, C].
    int32_t event = link->pendingEvents[0];
    link->pendingCount--;
    memmove(link->pendingEvents, link->pendingEvents + 1, link->pendingCount * sizeof(int32_t));
    // The interface is closed first, so the owner already finds it closed, or closing, when it
    // hears of the end.
    if (event == TF_PPP_EVENT_FINISHED) tfNetIfClose(ifp);
    // Read after the close, not before it, and tested for null.
    LinkLayer* l = ifp->linkLayer;
    if (l && l->notify) l->notify(ifp, event);
  }
}

// Every entry that takes the interface lock itself ends here.
static void tfPppUnlockAndReport(PppLink* link) {
  tfUnlock(&link->interface->interfaceLock);
  tfPppReportEvents(link);
}

// ---------------------------------------------------------------------------------------------
// Restart timers, in records of the link: the link outlives them.

static PppLink* tfPppOfRestartTimer(StackTimer* timer, uint32_t index) {
  // Going back `index` records leads to restartRecords[0], and taking off that array's offset
  // gives the link. This holds only if the timer really is the record at that index;
  // tfPppStartRestartTimer ensures it by passing the index as the timer's first argument.
  auto* base = reinterpret_cast<uint8_t*>(timer - index);
  return reinterpret_cast<PppLink*>(base - offsetof(PppLink, restartRecords));
}

static void tfPppRestartExpired(StackTimer* timer, uint32_t* first, uint32_t*) {
  uint8_t index = static_cast<uint8_t>(*first);
  PppLink* link = tfPppOfRestartTimer(timer, index);
  tfLock(&link->interface->interfaceLock);
  PppControlProtocol* cp = link->protocols[index];
  // The timer may have been cancelled while this function waited for the lock. restartTimer is
  // then null and the expiry is ignored.
  if (cp && cp->restartTimer == timer) {
    // Cleared before the event, because tfPppStartRestartTimer does nothing while a timer is set
    // and the retransmission needs a new one.
    cp->restartTimer = nullptr;
    tfPppAutomaton(link, nullptr, cp->restartCounter ? TF_PPP_TO_PLUS : TF_PPP_TO_MINUS, index);
  }
  tfPppUnlockAndReport(link);
}

// Leaves a running timer alone, so a caller that wants a full new period has to stop it first. The
// counter is used up by starting, not by expiring: with maxConfigure 10 the first request leaves 9
// and the tenth leaves 0, and the expiry after that one is TO-.
void tfPppStartRestartTimer(PppLink* link, uint8_t index) {
  PppControlProtocol* cp = link->protocols[index];
  if (cp->restartTimer) return;
  uint32_t first = index;
  cp->restartTimer = tfTimerStart(&link->restartRecords[index], tfPppRestartExpired, nullptr,
                                  &first, nullptr, cp->timerSeconds * 1000u, 0);
  if (cp->restartCounter) cp->restartCounter--;
}

// Does nothing when no timer is set, so callers need not check.
void tfPppStopRestartTimer(PppLink* link, uint8_t index) {
  PppControlProtocol* cp = link->protocols[index];
  if (cp && cp->restartTimer) {
    tfTimerCancel(cp->restartTimer);
    cp->restartTimer = nullptr;
  }
}

// Covers the two authentication timers as well as the four restart timers.
void tfPppStopAllTimers(PppLink* link) {
  for (uint8_t i = 0; i < 4; ++i) tfPppStopRestartTimer(link, i);
  if (link->authWaitTimer) {
    tfTimerCancel(link->authWaitTimer);
    link->authWaitTimer = nullptr;
  }
  if (link->chapResponseTimer) {
    tfTimerCancel(link->chapResponseTimer);
    link->chapResponseTimer = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Control packets.

NetPacket* tfPppNewControl(PppLink*, uint16_t protocol, uint8_t code, uint8_t identifier,
                           uint32_t data) {
  NetPacket* p = tfPacketAlloc(8, 4 + data, 0);
  if (!p) return nullptr;
  p->data[0] = code;
  p->data[1] = identifier;
  // The length field counts the 4-byte header too. The data bytes are not filled in here; that is
  // the caller's part.
  tfPut16(p->data + 2, static_cast<uint16_t>(4 + data));
  p->linkProtocol = TF_LINK_PPP_CONTROL;
  p->shared->protocolWord = protocol;
  return p;
}

// The length field is written again from totalLength, because a reused or trimmed packet still
// carries its old one. The packet belongs to the device after this call, whatever the result.
int32_t tfPppSendControl(PppLink* link, NetPacket* packet) {
  tfPut16(packet->data + 2, static_cast<uint16_t>(packet->totalLength));
  packet->interface = link->interface;
  packet->linkProtocol = TF_LINK_PPP_CONTROL;
  packet->nextPacket = nullptr;
  return tfDeviceSend(packet);
}

void tfPppRememberOptions(PppLink* link, uint8_t index, uint8_t identifier,
                          const uint8_t* options, uint32_t length) {
  // A list longer than the slot is cut. Its Ack could then not match, as the lengths differ, so a
  // request has to fit into sentOptions.
  if (length > sizeof link->sentOptions[0]) length = sizeof link->sentOptions[0];
  memcpy(link->sentOptions[index], options, length);
  link->sentOptionsLength[index] = static_cast<uint16_t>(length);
  link->sentRequestId[index] = identifier;
}

// Each request takes a new identifier, so that answers to an earlier one are told apart.
// TF_ENOBUFS is returned before a timer is started or the options are remembered; the automaton
// then restores the old state.
int32_t tfPppSendConfigureRequest(PppLink* link, uint8_t index, const uint8_t* options, uint32_t length) {
  uint8_t id = link->protocols[index]->identifier++;
  NetPacket* p = tfPppNewControl(link, tfPppProtocolOf(index), TF_PPP_CONFIGURE_REQUEST, id, length);
  if (!p) return TF_ENOBUFS;
  memcpy(p->data + 4, options, length);
  // Remembered before the packet goes out, so that the answer finds the right bytes to be compared
  // with.
  tfPppRememberOptions(link, index, id, options, length);
  tfPppStartRestartTimer(link, index);
  // The result of the send is ignored: the restart timer already runs and will repeat a request
  // that was lost.
  tfPppSendControl(link, p);
  return 0;
}

// Only the latest request counts: an answer to an earlier one has another identifier and is
// treated as stale.
int32_t tfPppMatchesIdentifier(const PppLink* link, uint8_t index, uint8_t identifier) {
  return link->sentRequestId[index] == identifier;
}

// Stricter than the identifier test, as an Ack must return the options unchanged and in the same
// order.
int32_t tfPppMatchesOptions(const PppLink* link, uint8_t index, uint8_t identifier,
                            const uint8_t* options, uint32_t length) {
  return tfPppMatchesIdentifier(link, index, identifier) &&
         length == link->sentOptionsLength[index] &&
         memcmp(options, link->sentOptions[index], length) == 0;
}

// Accepts a packet in one segment whose length field lies between `minimum` and the bytes present.
// With 20 bytes present, a field of 14 is accepted and 6 bytes of padding are cut off, while 24 is
// refused. The packet is not freed on failure.
int32_t tfPppCheckLength(NetPacket* packet, uint32_t minimum) {
  if (packet->totalLength < 4 || packet->segmentLength != packet->totalLength) return TF_EINVAL;
  uint32_t length = tfGet16(packet->data + 2);
  if (length < minimum || length < 4 || packet->totalLength < length) return TF_EINVAL;
  if (packet->totalLength > length) tfPacketTrimTo(packet, length);
  return 0;
}

// Needs at least the 4-byte header, or `remain` would wrap around; tfPppCheckLength gives that
// guarantee. A strict walk flags a bad option length, while a lax one adjusts it.
PppOptionWalk tfPppOptions(const NetPacket* packet, bool strict) {
  PppOptionWalk w{};
  w.at = packet->data + 4;
  w.remain = packet->totalLength - 4;
  w.strict = strict;
  return w;
}

// Steps to the next option and sets type, value and length for it; `length` leaves out the two
// header bytes. False means the end, or in a strict walk possibly a bad length, so strict callers
// check `malformed` afterwards.
bool PppOptionWalk::next() {
  if (malformed || remain < 2) return false;
  uint32_t n = at[1];
  if (strict && (n < 2 || n > remain)) {
    malformed = true;
    return false;
  }
  // Lax mode forces the length into 2..remain. A length byte of 0 becomes 2, so the walk still
  // advances, and 12 with 6 bytes left becomes 6. As remain is at least 2 here, the second
  // adjustment cannot pass the end.
  if (n > remain) n = remain;
  if (n < 2) n = 2;
  option = at;
  size = n;
  type = at[0];
  value = at + 2;
  length = n - 2;
  at += n;
  remain -= n;
  return true;
}

// Reject outranks Nak, and Nak outranks accept, since a reply packet can carry only one kind. The
// first Reject throws away the Naks written so far: after a 4-byte Nak, a rejected 6-byte option
// leaves `written` at 6. Later Naks are then ignored, and an accepted option adds nothing.
void PppConfigureReply::add(uint8_t v, const PppOptionWalk& o, const uint8_t* nak, uint32_t nak_length) {
  uint8_t* out = packet->data + 4;
  if (v == TF_PPP_REJECT) {
    if (verdict != TF_PPP_REJECT) {
      verdict = TF_PPP_REJECT;
      written = 0;
    }
    memcpy(out + written, o.option, o.size);
    written += o.size;
  } else if (v == TF_PPP_NAK && verdict != TF_PPP_REJECT) {
    verdict = TF_PPP_NAK;
    memcpy(out + written, nak, nak_length);
    written += nak_length;
  }
}

// The reply takes over the identifier of the request, by which the peer matches it. The Nak code
// is provisional; tfPppConfigureReplyFinish sets the final one. On false the request still belongs
// to the caller.
bool tfPppConfigureReplyStart(PppLink* link, uint16_t protocol, const NetPacket* request,
                              PppConfigureReply* reply) {
  // A Nak can be longer than the option it answers (a PAP request Naked with CHAP): twice the
  // request is room enough.
  reply->packet = tfPppNewControl(link, protocol, TF_PPP_CONFIGURE_NAK, request->data[1],
                                  2 * request->totalLength + 8);
  reply->written = 0;
  reply->verdict = TF_PPP_ACCEPT;
  return reply->packet != nullptr;
}

// Consumes both packets. When everything was accepted the request itself becomes the Ack, with its
// options unchanged, and the reply buffer is freed. Otherwise the request is freed and the reply
// is cut to what was written. The packet then travels with the event and is sent by sca or scn, if
// the cell has one.
void tfPppConfigureReplyFinish(PppLink* link, PppConfigureReply* reply, NetPacket* request,
                               uint8_t index) {
  if (reply->verdict == TF_PPP_ACCEPT) {
    tfPacketFree(reply->packet);
    request->data[0] = TF_PPP_CONFIGURE_ACK;
    tfPppAutomaton(link, request, TF_PPP_RCR_PLUS, index);
    return;
  }
  tfPacketFree(request);
  NetPacket* p = reply->packet;
  p->data[0] = reply->verdict == TF_PPP_REJECT ? TF_PPP_CONFIGURE_REJECT : TF_PPP_CONFIGURE_NAK;
  tfPacketTrimTo(p, 4 + reply->written);
  PppControlProtocol* cp = link->protocols[index];
  // Only Naks use up the counter; at 0 the LCP handler rejects a bad MRU or authentication option
  // instead of suggesting a value. From 5, five Naks are possible before that, unless irc fills
  // the counter again in between.
  if (reply->verdict == TF_PPP_NAK && cp->failureCounter) cp->failureCounter--;
  tfPppAutomaton(link, p, TF_PPP_RCR_MINUS, index);
}

// ---------------------------------------------------------------------------------------------
// Actions every protocol shares.

int32_t tfPppActionIrc(PppLink* link, NetPacket*, uint8_t index) {
  PppControlProtocol* cp = link->protocols[index];
  // cp->state is already the new state here. Close in Req-Sent moves to Closing first, so irc
  // loads maxTerminate for the str that follows; on the way to Req-Sent it loads maxConfigure.
  bool terminating = cp->state == TF_PPP_CLOSING || cp->state == TF_PPP_STOPPING;
  cp->restartCounter = terminating ? cp->maxTerminate : cp->maxConfigure;
  cp->failureCounter = cp->maxFailure;
  return 0;
}

// Serves Ack, Nak and Reject alike: the packet of the event is the finished reply. A failed send
// is not reported, since the peer repeats a request that got no answer.
int32_t tfPppActionSca(PppLink* link, NetPacket*) {
  NetPacket* reply = tfPppTakeEventPacket(link);
  if (!reply) return 0;
  tfPppSendControl(link, reply);
  return 0;
}

// Each Terminate-Request gets its own identifier. Without memory the automaton returns to the old
// state, and no timer has been started.
int32_t tfPppActionStr(PppLink* link, NetPacket*, uint8_t index) {
  PppControlProtocol* cp = link->protocols[index];
  NetPacket* p = tfPppNewControl(link, tfPppProtocolOf(index), TF_PPP_TERMINATE_REQUEST,
                                 cp->identifier++, 0);
  if (!p) return TF_ENOBUFS;
  tfPppStartRestartTimer(link, index);
  tfPppSendControl(link, p);
  return 0;
}

int32_t tfPppActionSer(PppLink* link, NetPacket*) {
  NetPacket* request = tfPppTakeEventPacket(link);
  if (!request) return 0;
  // Only a request that carries the peer's magic number (0 when it has none) is answered.
  uint32_t peer_magic = (link->lcpPeerFlags & (1u << 5)) ? link->lcpPeer.magic : 0;
  if (request->totalLength < 8 || tfGet32(request->data + 4) != peer_magic) {
    tfPacketFree(request);
    return 0;
  }
  uint32_t own_magic = (link->lcpWantFlags & (1u << 5)) ? link->lcpAcked.magic : 0;
  request->data[0] = TF_PPP_ECHO_REPLY;
  tfPut32(request->data + 4, own_magic);
  // The request is turned round in place, so it is cut to what the peer agreed to receive.
  // tfPppSendControl then corrects the length field.
  uint32_t limit = (link->lcpPeerFlags & (1u << 1)) ? link->lcpPeer.mru : 1500u;
  if (request->totalLength > limit) tfPacketTrimTo(request, limit);
  tfPppSendControl(link, request);
  return 0;
}

int32_t tfPppActionDiscard(PppLink* link, NetPacket*) {
  NetPacket* p = tfPppTakeEventPacket(link);
  if (p) tfPacketFree(p);
  return 0;
}

int32_t tfPppSendCodeReject(PppLink* link, NetPacket*, uint8_t index) {
  NetPacket* bad = tfPppTakeEventPacket(link);
  if (!bad) return 0;
  PppControlProtocol* cp = link->protocols[index];
  // The peer's MRU counts only while LCP is Opened; before that 1500 is assumed.
  uint32_t peer_mru = (link->lcp.state == TF_PPP_OPENED && (link->lcpPeerFlags & (1u << 1)))
                          ? link->lcpPeer.mru : 1500u;
  // The 4-byte header has to fit too: with an MRU of 1500, up to 1496 bytes of the bad packet are
  // returned. The test keeps the subtraction from wrapping around with a very small MRU.
  uint32_t room = peer_mru > 8 ? peer_mru - 4 : 0;
  uint32_t n = bad->totalLength < room ? bad->totalLength : room;
  NetPacket* p = tfPppNewControl(link, tfPppProtocolOf(index), TF_PPP_CODE_REJECT, cp->identifier++, n);
  if (!p) {
    tfPacketFree(bad);
    return TF_ENOBUFS;
  }
  tfPacketCopyOut(bad, 0, p->data + 4, n);
  tfPacketFree(bad);
  tfPppSendControl(link, p);
  return 0;
}

// Reuses the received packet when it can: the identifier in byte 1 is already right and everything
// after the header is cut off. The two failures stay apart: on TF_ENOBUFS nothing was built, on
// TF_EIO the device refused the packet, and lcpSta treats them differently.
int32_t tfPppSendTerminateAck(PppLink* link, NetPacket*, uint8_t index) {
  PppControlProtocol* cp = link->protocols[index];
  NetPacket* p = tfPppTakeEventPacket(link);
  if (p && p->totalLength >= 4 && !p->nextSegment) {
    p->data[0] = TF_PPP_TERMINATE_ACK;
    tfPacketTrimTo(p, 4);
    p->shared->protocolWord = tfPppProtocolOf(index);
  } else {
    // The replacement still answers with the received identifier if those bytes are there. With no
    // packet at all it takes a fresh one.
    uint8_t identifier = p && p->segmentLength >= 2 ? p->data[1] : cp->identifier++;
    if (p) tfPacketFree(p);
    p = tfPppNewControl(link, tfPppProtocolOf(index), TF_PPP_TERMINATE_ACK, identifier, 0);
    if (!p) return TF_ENOBUFS;
  }
  // A refused send is the line's business, not the automaton's: the state moves on.
  return tfPppSendControl(link, p) == 0 ? 0 : TF_EIO;
}

void tfPppSendProtocolReject(PppLink* link, NetPacket* packet, uint16_t protocol) {
  NetInterface* ifp = link->interface;
  // Counted in every state, also when no reject is sent because LCP is not Opened.
  ifp->inUnknownProtocol++;
  if (link->lcp.state != TF_PPP_OPENED) {
    tfPacketFree(packet);
    return;
  }
  uint32_t peer_mru = (link->lcpPeerFlags & (1u << 1)) ? link->lcpPeer.mru : 1500u;
  // The header takes 4 bytes and the rejected protocol number 2, so an MRU of 1500 leaves 1494
  // bytes for the copy.
  uint32_t room = peer_mru > 6 ? peer_mru - 6 : 0;
  uint32_t n = packet->totalLength < room ? packet->totalLength : room;
  NetPacket* p = tfPppNewControl(link, TF_PPP_PROTOCOL_LCP, TF_PPP_PROTOCOL_REJECT,
                                 link->lcp.identifier++, 2 + n);
  if (p) {
    tfPut16(p->data + 4, protocol);
    tfPacketCopyOut(packet, 0, p->data + 6, n);
  }
  tfPacketFree(packet);
  if (p) tfPppSendControl(link, p);
}

// ---------------------------------------------------------------------------------------------
// Texts, comparisons.

int32_t tfPppSetText(char** slot, const uint8_t* value, int32_t length) {
  // The copy is made before the old text is freed, so a lack of memory leaves the old text in
  // place. `length` must not be negative; tfPppConfigureOption checks that. A length of 0 stores
  // an empty text, not null.
  char* copy = static_cast<char*>(tfOsHeapAlloc(static_cast<uint32_t>(length) + 1));
  if (!copy) return TF_ENOBUFS;
  if (length > 0) memcpy(copy, value, static_cast<uint32_t>(length));
  copy[length] = 0;
  if (*slot) tfOsHeapFree(*slot);
  *slot = copy;
  return 0;
}

int32_t tfPppHasZero(const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] == 0) return 1;
  }
  return 0;
}

// Sets the limits and the action table only. State and running counters are left alone; the
// counters are loaded from these limits later, by irc or by the prepare step.
void tfPppControlDefaults(PppControlProtocol* cp, const PppAction* actions, uint8_t max_failure) {
  cp->actions = actions;
  cp->timerSeconds = 3;
  cp->maxTerminate = 2;
  cp->maxConfigure = 10;
  cp->maxFailure = max_failure;
}

// The differences are gathered over the full length without an early exit, so the time does not
// show where two values first differ. Unequal lengths return at once.
int32_t tfPppEqualConstantTime(const uint8_t* a, uint32_t a_length, const uint8_t* b,
                               uint32_t b_length) {
  if (a_length != b_length) return 0;
  uint8_t diff = 0;
  for (uint32_t i = 0; i < a_length; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// ---------------------------------------------------------------------------------------------
// The state record.

PppLink* tfPppLinkOf(NetInterface* ifp) {
  // Null also for a PPP interface whose record has not been made yet, so callers must test the
  // result.
  if (!ifp || !(ifp->linkFlags & TF_LINKF_PPP)) return nullptr;
  return static_cast<PppLink*>(ifp->linkPrivate);
}

// Expects a zeroed record. The protocols array is filled first, as the automaton and the timers
// reach a protocol through it.
static void tfPppDefaults(PppLink* link) {
  link->protocols[TF_PPP_INDEX_LCP] = &link->lcp;
  link->protocols[TF_PPP_INDEX_IPCP] = &link->ipcp;
  link->protocols[TF_PPP_INDEX_PAP] = &link->pap;
  link->protocols[TF_PPP_INDEX_CHAP] = &link->chap;
  link->chunkSize = 1;
  link->chunkRequested = 1;
  link->chunkBuffer = link->chunkInline;
  link->rxHunting = 1;
  tfPppLcpDefaults(link);
  tfPppAuthDefaults(link);
  tfPppIpcpDefaults(link);
}

// The link of a PPP interface, made on first use: null with *error 222 (invalid interface),
// 201 (not PPP) or 255 (no memory).
static PppLink* tfPppLinkMake(NetInterface* ifp, int32_t* error) {
  if (tfNetIfIsValid(ifp) != 0) {
    *error = TF_EINVAL;
    return nullptr;
  }
  if (!(ifp->linkFlags & TF_LINKF_PPP)) {
    *error = TF_EPERM;
    return nullptr;
  }
  auto* link = static_cast<PppLink*>(ifp->linkPrivate);
  // An existing record is returned as it is, so options set before the open are kept.
  if (!link) {
    link = static_cast<PppLink*>(tfOsHeapAlloc(sizeof(PppLink)));
    if (!link) {
      *error = TF_ENOBUFS;
      return nullptr;
    }
    // Zero puts the protocols into state 0, Initial, with no timers, buffers or texts.
    memset(link, 0, sizeof *link);
    link->interface = ifp;
    tfPppDefaults(link);
    ifp->linkPrivate = link;
  }
  *error = 0;
  return link;
}

// Releases what a running connection holds, but keeps the configuration and the protocol states. A
// second call does no harm, because the pointers are cleared after freeing. The receiver is set
// back to hunting, so a half-read frame is not continued.
void tfPppDropResources(PppLink* link) {
  tfPppVjFree(link);
  if (link->rxFrame) {
    tfPacketFree(link->rxFrame);
    link->rxFrame = nullptr;
  }
  link->rxHunting = 1;
  link->rxSeenFlag = 0;
  link->rxEscape = 0;
  link->clientMatched = 0;
  if (link->chapResponse) {
    tfPacketFree(link->chapResponse);
    link->chapResponse = nullptr;
  }
  tfPppStopAllTimers(link);
}

// Back to the state of a fresh link: everything the owner set is forgotten (the owner sets it
// again when it configures the interface anew).
static void tfPppRestoreDefaults(PppLink* link) {
  // Everything on the heap is released first, because the memset below wipes the pointers to it.
  tfPppDropResources(link);
  tfPppAuthFree(link);
  if (link->chunkBuffer && link->chunkBuffer != link->chunkInline) tfOsHeapFree(link->chunkBuffer);
  NetInterface* ifp = link->interface;
  uint8_t server = link->server;
  uint8_t pending = link->pendingCount;
  int32_t events[TF_PPP_MAX_PENDING_EVENTS];
  // Waiting events have to survive: this can run from the close that tfPppReportEvents makes while
  // more events are queued.
  memcpy(events, link->pendingEvents, sizeof events);
  // The timer records stay as they are: a cancelled one may still be on the timer list.
  StackTimer records[4];
  memcpy(records, link->restartRecords, sizeof records);
  StackTimer auth_wait = link->authWaitRecord, response = link->chapResponseRecord;
  memset(link, 0, sizeof *link);
  memcpy(link->restartRecords, records, sizeof records);
  link->authWaitRecord = auth_wait;
  link->chapResponseRecord = response;
  link->interface = ifp;
  link->server = server;
  link->pendingCount = pending;
  memcpy(link->pendingEvents, events, sizeof events);
  // Comes last: it points protocols and chunkBuffer back into the record, which the memset had
  // cleared.
  tfPppDefaults(link);
}

// Queues CLOSING before the automaton runs, so the owner hears of it before a FINISHED that the
// close itself may cause.
void tfPppCloseLink(PppLink* link) {
  tfPppNotifyOwner(link->interface, TF_PPP_EVENT_CLOSING);
  tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
}

// ---------------------------------------------------------------------------------------------
// The link layers.

static int32_t tfPppOpenClient(NetInterface* ifp, int32_t index, int32_t command) {
  return tfPppLinkOpen(ifp, index, command, 0);
}
static int32_t tfPppOpenServer(NetInterface* ifp, int32_t index, int32_t command) {
  return tfPppLinkOpen(ifp, index, command, 1);
}
static int32_t tfPppControl(NetInterface*, int32_t, void*) { return 0; }

int32_t tfPppError(NetInterface*, int32_t) { tfOsFatal("tfPppError", "PPP Error"); }

// Client and server differ only in the open function. The MTU set here is what lcpTlu falls back
// on when the peer did not negotiate an MRU.
static void tfPppFillLink(LinkLayer* link, bool server) {
  link->flags = TF_LINK_PPP_FLAGS;
  link->mtu = 1500;
  link->headerLength = 4;
  link->addressLength = 0;
  link->addressOpen = server ? tfPppOpenServer : tfPppOpenClient;
  link->close = tfPppLinkClose;
  link->send = tfPppLinkSend;
  link->receive = tfPppLinkReceive;
  link->control = tfPppControl;
  link->error = tfPppError;
  link->deviceSend = tfPppAsyncTransmit;
}
static void tfPppFillClient(LinkLayer* link) { tfPppFillLink(link, false); }
static void tfPppFillServer(LinkLayer* link) { tfPppFillLink(link, true); }

LinkLayer* tfPppLinkRegister(TfPppOwnerCallback owner, int32_t server) {
  LinkLayer* link = server ? tfLinkRegister("PPSERVASYNC", tfPppFillServer)
                           : tfLinkRegister("PPPASYNC", tfPppFillClient);
  // A callback that is already installed stays, so registering again does not replace the owner.
  if (link && !link->notify) link->notify = owner;
  return link;
}

static void tfPppApplyChunkSize(PppLink* link) {
  if (link->chunkRequested == link->chunkSize && link->chunkBuffer) return;
  if (link->chunkBuffer && link->chunkBuffer != link->chunkInline) tfOsHeapFree(link->chunkBuffer);
  // Points to the inline buffer before the allocation, so the freed buffer is not left in the
  // record. If the allocation fails the inline buffer stays in use and chunkSize shrinks to fit
  // it; the open does not fail for that.
  link->chunkBuffer = link->chunkInline;
  link->chunkSize = link->chunkRequested;
  if (link->chunkRequested > sizeof link->chunkInline) {
    auto* b = static_cast<uint8_t*>(tfOsHeapAlloc(link->chunkRequested));
    if (b) link->chunkBuffer = b;
    else link->chunkSize = sizeof link->chunkInline;
  }
}

int32_t tfPppLinkOpen(NetInterface* ifp, int32_t, int32_t command, int32_t server) {
  // Must be read before tfPppLinkMake, which creates the record and would make this true.
  bool existed = ifp->linkPrivate != nullptr;
  int32_t error = 0;
  PppLink* link = tfPppLinkMake(ifp, &error);
  if (!link) return error;
  link->server = server ? 1 : 0;
  // The protocols are prepared only from Initial; an open on a link that is already negotiating
  // must not wipe its progress. tfPppLcpPrepare uses authPreference, which is therefore set first.
  if (link->lcp.state == TF_PPP_INITIAL) {
    if (link->authPreference == 0) link->authPreference = 0x321;
    if (existed) tfPppDropResources(link);
    tfPppLcpPrepare(link);
    tfPppPapPrepare(link);
    tfPppChapPrepare(link);
    tfPppIpcpPrepare(link);
    tfPppApplyChunkSize(link);
  }
  // The Terminate-Request is still unanswered, so the caller has to try again later.
  if (link->lcp.state == TF_PPP_CLOSING) return TF_EWOULDBLOCK;
  if (link->lcp.state == TF_PPP_INITIAL) {
    if (link->server) {
      // A server skips Up and Open and sends nothing: in Stopped it waits for the peer's
      // Configure-Request, and the cells for RCR+ and RCR- then send its own. irc has not run yet,
      // so failureCounter is loaded by hand.
      link->lcp.state = TF_PPP_STOPPED;
      link->lcp.failureCounter = link->lcp.maxFailure;
      return TF_EINPROGRESS;
    }
    // Up moves Initial to Closed, and Open moves Closed to Req-Sent and sends the first request.
    // In the reverse order, Open would lead to Starting instead.
    int32_t r = tfPppAutomaton(link, nullptr, TF_PPP_UP, TF_PPP_INDEX_LCP);
    if (r == 0) r = tfPppAutomaton(link, nullptr, TF_PPP_OPEN, TF_PPP_INDEX_LCP);
    return r == 0 ? TF_EINPROGRESS : r;
  }
  if (link->ipcp.state == TF_PPP_INITIAL) tfPppIpcpPrepare(link);
  if (command == 2 && existed) return TF_EALREADY;
  return TF_EINPROGRESS;
}

int32_t tfPppLinkClose(NetInterface* ifp) {
  PppLink* link = tfPppLinkOf(ifp);
  if (!link) return 0;
  // States 0 to 5 are reset at once. From Req-Sent upwards the Close event sends a
  // Terminate-Request and the caller is told to wait. Once tlf has run, the state is below
  // Req-Sent, so a further call ends in this branch.
  if (link->lcp.state < TF_PPP_REQ_SENT) {
    tfPppRestoreDefaults(link);
    return 0;
  }
  tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
  return TF_EINPROGRESS;
}

// ---------------------------------------------------------------------------------------------
// The option call.

static int32_t tfPppByteOption(uint8_t* field, const uint8_t* value, int32_t length, int32_t add) {
  // `add` is 1 for the retry limits, since their counters include the first send: a value of 9 is
  // stored as 10 and allows ten sends. Timers and failure limits are stored as given.
  if (length != 1) return TF_EINVAL;
  *field = static_cast<uint8_t>(value[0] + add);
  return 0;
}

// The size is only noted here; tfPppApplyChunkSize puts it into use at the next open from Initial,
// when no frame is being received into the old buffer.
static int32_t tfPppFramerOption(PppLink* link, int32_t option, const uint8_t* value, int32_t length) {
  if (option != TF_PPP_CHUNK_SIZE) return TF_ENOPROTOOPT;
  if (length != 2 || tfGet16(value) == 0) return TF_EINVAL;
  link->chunkRequested = tfGet16(value);
  return 0;
}

// The local side sets what this end asks for, the remote side what it lets the peer have. Local
// MRU and ACCM values go into lcpTemplate as well as lcpWant, because tfPppLcpPrepare copies the
// template over lcpWant at each start.
static int32_t tfPppLcpOption(PppLink* link, int32_t side, int32_t option, const uint8_t* value,
                              int32_t length) {
  uint32_t bit = 1u << option;
  switch (option) {
    case TF_PPP_LCP_MRU:
      if (length < 2) return TF_EINVAL;
      if (side == TF_PPP_LOCAL) {
        link->lcpTemplate.mru = tfGet16(value);
        link->lcpWant.mru = link->lcpTemplate.mru;
        link->lcpWantFlags |= bit;
      } else {
        // The upper limit for the peer's request, and also the value a Nak suggests to it.
        link->maxMru = tfGet16(value);
      }
      return 0;
    case TF_PPP_LCP_ACCM:
      if (length < 4) return TF_EINVAL;
      if (side == TF_PPP_LOCAL) {
        link->lcpTemplate.accm = tfGet32(value);
        link->lcpWant.accm = link->lcpTemplate.accm;
        link->lcpWantFlags |= bit;
      } else {
        // Only the permission is recorded; the value is checked for length but not used.
        link->lcpAllowFlags |= bit;
      }
      return 0;
    case TF_PPP_LCP_AUTH: {
      if (length < 2) return TF_EINVAL;
      uint16_t protocol = tfGet16(value);
      uint8_t mask = protocol == TF_PPP_PROTOCOL_PAP ? TF_PPP_AUTH_MASK_PAP
                     : protocol == TF_PPP_PROTOCOL_CHAP ? TF_PPP_AUTH_MASK_CHAP : 0;
      if (side == TF_PPP_LOCAL) {
        if (!mask) return TF_EINVAL;
        // The masks add up over several calls: after one for PAP and one for CHAP either will do,
        // and tfPppPreferred decides which is tried first.
        link->peerRequiredAuth |= mask;
      } else {
        link->willingAuth |= mask;  // other values are ignored
      }
      return 0;
    }
    case TF_PPP_LCP_QUALITY:
      if (length < 4) return TF_EINVAL;
      if (side == TF_PPP_LOCAL) {
        link->lcpTemplate.qualityPeriod = tfGet32(value);
        link->lcpWantFlags |= bit;
      } else {
        link->acceptedQualityPeriod = tfGet32(value);
        link->lcpAllowFlags |= bit;
      }
      return 0;
    case TF_PPP_LCP_MAGIC:
    case TF_PPP_LCP_PFC:
    case TF_PPP_LCP_ACFC: {
      if (length != 1) return TF_EINVAL;
      // A non-zero byte turns the option on and zero turns it off, in the request flags or in the
      // accept flags depending on the side.
      uint32_t* flags = side == TF_PPP_LOCAL ? &link->lcpWantFlags : &link->lcpAllowFlags;
      if (value[0]) *flags |= bit; else *flags &= ~bit;
      return 0;
    }
    case TF_PPP_LCP_MAX_TERMINATE: return tfPppByteOption(&link->lcp.maxTerminate, value, length, 1);
    case TF_PPP_LCP_MAX_CONFIGURE: return tfPppByteOption(&link->lcp.maxConfigure, value, length, 1);
    case TF_PPP_LCP_TIMER: return tfPppByteOption(&link->lcp.timerSeconds, value, length, 0);
    case TF_PPP_LCP_MAX_FAILURE: return tfPppByteOption(&link->lcp.maxFailure, value, length, 0);
    default: return TF_ENOPROTOOPT;
  }
}

// Same division as for LCP: local values form the template of our request, remote ones what the
// peer may have or is offered. Setting an address, a compression or a DNS value also turns its
// option on.
static int32_t tfPppIpcpOption(PppLink* link, int32_t side, int32_t option, const uint8_t* value,
                               int32_t length) {
  uint32_t bit = 1u << option;
  bool local = side == TF_PPP_LOCAL;
  switch (option) {
    case TF_PPP_IPCP_COMPRESSION:
      if (length < 2) return TF_EINVAL;
      if (local) {
        link->ipcpTemplate.compression = tfGet16(value);
        link->ipcpWantFlags |= bit;
      } else {
        link->ipcpAcceptedCompression = tfGet16(value);
        link->ipcpAllowFlags |= bit;
      }
      return 0;
    case TF_PPP_IPCP_ADDRESS:
      if (length < 4) return TF_EINVAL;
      if (local) {
        link->ipcpTemplate.address = tfGet32(value);
        link->ipcpWantFlags |= bit;
      } else {
        link->ipcpPeerAddress = tfGet32(value);
        link->ipcpAllowFlags |= bit;
      }
      return 0;
    case TF_PPP_IPCP_MAX_SLOT:
      // Zero is refused for both sides. No flag is set here, as the slot number belongs to the
      // compression option.
      if (length < 1 || value[0] == 0) return TF_EINVAL;
      if (local) link->ipcpTemplate.maxSlot = value[0];
      else link->ipcpAcceptedMaxSlot = value[0];
      return 0;
    case TF_PPP_IPCP_MAX_CONFIGURE: return tfPppByteOption(&link->ipcp.maxConfigure, value, length, 1);
    case TF_PPP_IPCP_TIMER: return tfPppByteOption(&link->ipcp.timerSeconds, value, length, 0);
    case TF_PPP_IPCP_MAX_FAILURE: return tfPppByteOption(&link->ipcp.maxFailure, value, length, 0);
    case TF_PPP_IPCP_PRIMARY_DNS:
    case TF_PPP_IPCP_SECONDARY_DNS: {
      if (length < 4) return TF_EINVAL;
      bool primary = option == TF_PPP_IPCP_PRIMARY_DNS;
      if (local) {
        (primary ? link->ipcpTemplate.primaryDns : link->ipcpTemplate.secondaryDns) = tfGet32(value);
        link->ipcpWantFlags |= bit;
      } else {
        (primary ? link->ipcpOfferPrimaryDns : link->ipcpOfferSecondaryDns) = tfGet32(value);
        link->ipcpAllowFlags |= bit;
      }
      return 0;
    }
    default: return TF_ENOPROTOOPT;
  }
}

// The side makes no difference here: there is one user and one password, both copied into texts
// that the link owns.
static int32_t tfPppPapOption(PppLink* link, int32_t, int32_t option, const uint8_t* value,
                              int32_t length) {
  switch (option) {
    case TF_PPP_PAP_USER: return tfPppSetText(&link->papUser, value, length);
    case TF_PPP_PAP_PASSWORD: return tfPppSetText(&link->papPassword, value, length);
    case TF_PPP_PAP_MAX_REQUESTS: return tfPppByteOption(&link->pap.maxConfigure, value, length, 1);
    case TF_PPP_PAP_TIMER: return tfPppByteOption(&link->pap.timerSeconds, value, length, 0);
    default: return TF_ENOPROTOOPT;
  }
}

static int32_t tfPppChapOption(PppLink* link, int32_t side, int32_t option, const uint8_t* value,
                               int32_t length) {
  bool local = side == TF_PPP_LOCAL;
  switch (option) {
    case TF_PPP_CHAP_NAME:
      // The local side sets the name stored in chapLocalName, without which tfPppLcpPrepare
      // withdraws CHAP; the remote side sets chapChallengeName.
      return tfPppSetText(local ? &link->chapLocalName : &link->chapChallengeName, value, length);
    case TF_PPP_CHAP_SECRET: return tfPppSetText(&link->chapLocalSecret, value, length);
    case TF_PPP_CHAP_MAX_CHALLENGES: return tfPppByteOption(&link->chap.maxConfigure, value, length, 1);
    case TF_PPP_CHAP_TIMER: return tfPppByteOption(&link->chap.timerSeconds, value, length, 0);
    case TF_PPP_CHAP_ALGORITHM:
      if (length != 1) return TF_EINVAL;
      // A check without a setting: algorithm 5 is the only one accepted, and nothing is stored.
      return value[0] == 5 ? 0 : TF_EINVAL;
    case TF_PPP_CHAP_STOP:
      if (length != 1) return TF_EINVAL;
      // Takes CHAP out of what is demanded (local) or agreed to (remote). Another algorithm number
      // changes nothing and still returns 0.
      if (value[0] == 5) {
        if (local) link->peerRequiredAuth &= static_cast<uint8_t>(~TF_PPP_AUTH_MASK_CHAP);
        else link->willingAuth &= static_cast<uint8_t>(~TF_PPP_AUTH_MASK_CHAP);
      }
      return 0;
    default: return TF_ENOPROTOOPT;
  }
}

// Creates the link record on first use, so options can be set before the interface is opened.
// `value` must not be null even when `length` is 0. Protocol 0 selects the framer's own option.
int32_t tfPppConfigureOption(NetInterface* ifp, uint32_t protocol, int32_t side, int32_t option,
                             const uint8_t* value, int32_t length) {
  if (!value || length < 0 || (side != TF_PPP_LOCAL && side != TF_PPP_REMOTE)) return TF_EINVAL;
  int32_t error = 0;
  PppLink* link = tfPppLinkMake(ifp, &error);
  if (!link) return error;
  switch (protocol) {
    case 0: return tfPppFramerOption(link, option, value, length);
    case TF_PPP_PROTOCOL_LCP: return tfPppLcpOption(link, side, option, value, length);
    case TF_PPP_PROTOCOL_IPCP: return tfPppIpcpOption(link, side, option, value, length);
    case TF_PPP_PROTOCOL_PAP: return tfPppPapOption(link, side, option, value, length);
    case TF_PPP_PROTOCOL_CHAP: return tfPppChapOption(link, side, option, value, length);
    default: return TF_ENOPROTOOPT;
  }
}

int32_t tfPppInstallAuthCheck(NetInterface* ifp, TfPppAuthCallback callback, uint32_t protocol) {
  int32_t error = 0;
  if (tfNetIfIsValid(ifp) != 0) return TF_EINVAL;
  if (protocol != TF_PPP_PROTOCOL_PAP && protocol != TF_PPP_PROTOCOL_CHAP) {
    // An unsupported protocol is reported as such on a PPP interface only; on another interface
    // the wrong link type is the error.
    return (ifp->linkFlags & TF_LINKF_PPP) ? TF_EPROTONOSUPPORT : TF_EPERM;
  }
  PppLink* link = tfPppLinkMake(ifp, &error);
  if (!link) return error;
  // The callback is stored under its real type, chosen by the protocol. The caller must pass a
  // function that really has that type, as calling it through another is undefined.
  if (protocol == TF_PPP_PROTOCOL_PAP) link->papCheck = reinterpret_cast<TfPppPapCheck>(callback);
  else link->chapSecret = reinterpret_cast<TfPppChapSecret>(callback);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Entries that run outside the interface lock take it here and report the owner events after.

int32_t tfPppLinkReceive(NetInterface* ifp, NetPacket* packet) {
  tfLock(&ifp->interfaceLock);
  PppLink* link = tfPppLinkOf(ifp);
  if (!link) {
    // Without a link there is no event queue to report, so the lock is released directly and the
    // packet, which this function owns, is freed.
    tfUnlock(&ifp->interfaceLock);
    tfPacketFree(packet);
    return 0;
  }
  tfPppLockedReceive(link, packet);
  tfPppUnlockAndReport(link);
  return 0;
}

void tfPppDeliverIp(PppLink* link, NetPacket* packet) {
  NetInterface* ifp = link->interface;
  packet->interface = ifp;
  packet->destFlags = TF_DEST_UNICAST;
  // The caller must hold the lock. It is released while IP handles the packet, so the link may
  // have changed when this returns, and state read before the call must be read again.
  tfUnlock(&ifp->interfaceLock);
  tfIpInput(packet);
  tfLock(&ifp->interfaceLock);
}

// The authentication timers also expire outside the lock.
void tfPppRunLocked(PppLink* link, void (*work)(PppLink* link)) {
  tfLock(&link->interface->interfaceLock);
  // Owner events that `work` queues are reported only after the unlock, so it must not count on a
  // callback having run.
  work(link);
  tfPppUnlockAndReport(link);
}
