// The Link Control Protocol (RFC 1661): its defaults and preparation, its actions on the
// automaton, the Configure-Request it sends, and its input for codes 1 to 11.
#include <string.h>

#include "tcpip/core/link/tf_ppp_internal.h"

namespace {
// Settles with the peer how a PPP link will run, and turns arriving LCP packets into events for
// the shared automaton. Packets enter at tfPppLcpInput, which checks their length and passes them
// to a handler or straight to tfPppAutomaton; the automaton then calls back into the actions
// listed in tfPppLcpActions. The shared state is in PppLink: lcpTemplate holds the owner's
// settings, lcpWant and lcpWantFlags what is being asked for now, lcpAcked what the peer agreed
// to, and lcpPeer what the peer was granted. tfPppLcpDefaults has to run before tfPppLcpPrepare,
// and both before a request is built.
constexpr uint32_t bit(uint32_t option) { return 1u << option; }
constexpr uint8_t kOptMru = 1, kOptAccm = 2, kOptAuth = 3, kOptQuality = 4, kOptMagic = 5,
                  kOptPfc = 7, kOptAcfc = 8;
// The smallest MRU that still carries an unfragmented IPv4 header with options and 8 bytes of
// data: below it fragmentation itself cannot work.
constexpr uint16_t kMinimumMru = 68;

// Zero is drawn again because a magic number of 0 stands for "none": in lcpEchoReply an own number
// of 0 switches the loop test off.
uint32_t tfPppNewMagic(void) {
  uint32_t m;
  do {
    m = tfRandomSecure();
  } while (m == 0);
  return m;
}

// The first method of `mask` in the order of the preference word (low nibble first), after
// `after` when that is non-zero; 0 when none.
uint8_t tfPppPreferred(const PppLink* link, uint8_t mask, uint8_t after) {
  // With 0x321 the order is 1, 2, 3, and a zero nibble ends the list. For mask 0b110 and `after`
  // 0, index 1 fails the mask test and 2 is returned; with `after` 2 the entries up to 2 are
  // skipped and 3 is returned. An `after` that is not in the word gives 0.
  uint32_t word = link->authPreference ? link->authPreference : 0x321;
  bool passed = after == 0;
  for (int i = 0; i < 8; ++i, word >>= 4) {
    uint8_t index = word & 0xF;
    if (index == 0) break;
    if (!passed) {
      passed = index == after;
      continue;
    }
    if (index >= 1 && index <= 8 && (mask & (1u << (index - 1)))) return index;
  }
  return 0;
}

// ---- actions ---------------------------------------------------------------------------------

int32_t lcpTls(PppLink* link, NetPacket*) {
  // The serial line counts as up at once.
  return tfPppAutomaton(link, nullptr, TF_PPP_UP, TF_PPP_INDEX_LCP);
}

// The interface is not closed here, since the lock is still held: the event is queued, and
// tfPppReportEvents closes the interface when it takes it out.
int32_t lcpTlf(PppLink* link, NetPacket*) {
  tfPppDropResources(link);
  tfPppNotifyOwner(link->interface, TF_PPP_EVENT_FINISHED);
  return 0;
}

// Runs on entry to Opened, after the handlers have filled in lcpPeer and lcpAcked. The timers are
// stopped before tfPppAuthPhase, because tfPppStopAllTimers also cancels the authentication timers
// and would undo any started earlier.
int32_t lcpTlu(PppLink* link, NetPacket*) {
  NetInterface* ifp = link->interface;
  link->ignoreOneRequest = 0;
  link->lcpUpCount++;
  tfPppStopAllTimers(link);
  // The peer's MRU becomes our MTU only now that both sides agreed on it.
  ifp->mtu = (link->lcpPeerFlags & bit(kOptMru)) ? link->lcpPeer.mru : ifp->linkLayer->mtu;
  tfPppIpcpReset(link);
  tfPppPapPrepare(link);
  tfPppChapPrepare(link);
  tfPppAuthPhase(link, 0);
  tfPppNotifyOwner(ifp, TF_PPP_EVENT_LCP_UP);
  return 0;
}

// Stops every timer of the link through tfPppDropResources. The state table therefore puts tld
// ahead of scr and str, whose restart timer has to survive.
int32_t lcpTld(PppLink* link, NetPacket*) {
  link->mruInUse = 1500;
  tfPppDropResources(link);
  tfPppIpcpReset(link);
  tfPppNotifyOwner(link->interface, TF_PPP_EVENT_LCP_DOWN);
  return 0;
}

int32_t lcpIrc(PppLink* link, NetPacket* p) { return tfPppActionIrc(link, p, TF_PPP_INDEX_LCP); }
// With the counter at zero, the next expiry of a restart timer is delivered as TO- and not as TO+.
int32_t lcpZrc(PppLink* link, NetPacket*) {
  link->lcp.restartCounter = 0;
  return 0;
}

// Writes the options in a fixed order into a local buffer; with all of them present that is
// 6+6+4+5+8+2+2 = 33 of the 40 bytes. The same bytes are remembered by tfPppSendConfigureRequest,
// and an Ack has to repeat them exactly. A result of TF_ENOBUFS makes the automaton return to its
// old state.
int32_t lcpScr(PppLink* link, NetPacket*) {
  const LcpOptionSet& w = link->lcpWant;
  uint32_t flags = link->lcpWantFlags;
  uint8_t o[40];
  uint32_t n = 0;
  if (flags & bit(kOptMagic)) {
    o[n] = kOptMagic, o[n + 1] = 6, tfPut32(o + n + 2, w.magic), n += 6;
  }
  if (flags & bit(kOptAccm)) {
    o[n] = kOptAccm, o[n + 1] = 6, tfPut32(o + n + 2, w.accm), n += 6;
  }
  if (flags & bit(kOptMru)) {
    o[n] = kOptMru, o[n + 1] = 4, tfPut16(o + n + 2, w.mru), n += 4;
  }
  if ((flags & bit(kOptAuth)) && w.authIndex == TF_PPP_AUTH_CHAP) {
    o[n] = kOptAuth, o[n + 1] = 5, tfPut16(o + n + 2, TF_PPP_PROTOCOL_CHAP), o[n + 4] = 5, n += 5;
  } else if ((flags & bit(kOptAuth)) && w.authIndex == TF_PPP_AUTH_PAP) {
    o[n] = kOptAuth, o[n + 1] = 4, tfPut16(o + n + 2, TF_PPP_PROTOCOL_PAP), n += 4;
  }
  if ((flags & bit(kOptQuality)) && link->qualityRecord) {
    o[n] = kOptQuality, o[n + 1] = 8, tfPut16(o + n + 2, w.qualityProtocol);
    tfPut32(o + n + 4, w.qualityPeriod), n += 8;
  }
  if (flags & bit(kOptAcfc)) o[n] = kOptAcfc, o[n + 1] = 2, n += 2;
  if (flags & bit(kOptPfc)) o[n] = kOptPfc, o[n + 1] = 2, n += 2;
  return tfPppSendConfigureRequest(link, TF_PPP_INDEX_LCP, o, n);
}

int32_t lcpScj(PppLink* link, NetPacket* p) { return tfPppSendCodeReject(link, p, TF_PPP_INDEX_LCP); }
int32_t lcpStr(PppLink* link, NetPacket* p) { return tfPppActionStr(link, p, TF_PPP_INDEX_LCP); }

// Runs with lcp.state already set to the next state of the table cell, and may override it. Only
// TF_ENOBUFS is passed on, which makes the automaton restore the old state so that a repeated
// request can be answered.
int32_t lcpSta(PppLink* link, NetPacket* p) {
  int32_t r = tfPppSendTerminateAck(link, p, TF_PPP_INDEX_LCP);
  if (r == TF_ENOBUFS) return r;
  if (r != 0) return 0;  // it did not go out: nothing follows from it
  uint8_t state = link->lcp.state;
  if (state == TF_PPP_CLOSED || state == TF_PPP_STOPPED) return 0;
  // The peer ended the link: it goes down for the owner to bring up again.
  if (state != TF_PPP_INITIAL) {
    link->lcp.state = TF_PPP_STOPPED;
    link->ipcp.state = link->pap.state = link->chap.state = TF_PPP_INITIAL;
  }
  // All four protocols get a full retry count for the next start. When a Terminate-Request arrives
  // in Opened, zrc runs after this and sets the LCP counter back to zero.
  for (uint8_t i = 0; i < 4; ++i) link->protocols[i]->restartCounter = link->protocols[i]->maxConfigure;
  tfPppNotifyOwner(link->interface, TF_PPP_EVENT_FINISHED);
  return 0;
}
}  // namespace

// Indexed by the action codes that the cells of tfPppStateTable hold, so the order must follow
// those codes. Ack and Nak/Reject share one function because the reply packet already carries its
// code when the automaton runs.
const PppAction tfPppLcpActions[TF_PPP_ACTIONS] = {
    lcpTls, lcpTlf, lcpTlu, lcpTld, lcpIrc, lcpZrc, lcpScr,
    tfPppActionSca, tfPppActionSca, lcpScj, lcpStr, lcpSta, tfPppActionSer, tfPppActionDiscard};

void tfPppLcpDefaults(PppLink* link) {
  tfPppControlDefaults(&link->lcp, tfPppLcpActions, 5);
  link->lcpTemplate = LcpOptionSet{0, 0xFFFFFFFFu, 0, 1500, TF_PPP_PROTOCOL_QUALITY, 0, {0, 0, 0}};
  link->lcpWant = link->lcpTemplate;
  link->lcpWantFlags = 0;
  // Authentication is missing from this set on purpose: tfPppLcpPrepare adds it once there is a
  // method this end can carry out.
  link->lcpAllowFlags = bit(kOptMru) | bit(kOptAccm) | bit(kOptQuality) | bit(kOptMagic) |
                        bit(kOptPfc) | bit(kOptAcfc);
  link->maxMru = 1500;
  link->mruInUse = 1500;
  link->acceptedQualityProtocol = TF_PPP_PROTOCOL_QUALITY;
  link->magicRetries = 3;
}

void tfPppLcpPrepare(PppLink* link) {
  // A method this end has no credentials for is never agreed to.
  if (!link->chapLocalName || !link->chapLocalSecret || !link->chapLocalSecret[0]) {
    link->willingAuth &= static_cast<uint8_t>(~TF_PPP_AUTH_MASK_CHAP);
  }
  if (!link->papUser || !link->papPassword) link->willingAuth &= static_cast<uint8_t>(~TF_PPP_AUTH_MASK_PAP);
  if (link->willingAuth) link->lcpAllowFlags |= bit(kOptAuth);
  // Values that an earlier negotiation changed in lcpWant are dropped here, and the owner's
  // settings apply again.
  link->lcpWant = link->lcpTemplate;
  // Of the methods the owner demands from the peer, the first in preference order is asked for;
  // the later ones are tried as the peer Naks. With none demanded the index is 0 and the option is
  // left out.
  link->lcpWant.authIndex = tfPppPreferred(link, link->peerRequiredAuth, 0);
  if (link->lcpWant.authIndex) link->lcpWantFlags |= bit(kOptAuth);
  else link->lcpWantFlags &= ~bit(kOptAuth);
  // A new number for each preparation, so that a number left from an earlier negotiation is not
  // taken for the current one.
  if (link->lcpWantFlags & bit(kOptMagic)) link->lcpWant.magic = tfPppNewMagic();
  memset(&link->lcpAcked, 0, sizeof link->lcpAcked);
  memset(&link->lcpPeer, 0, sizeof link->lcpPeer);
  link->lcpPeerFlags = 0;
  link->magicRetries = 3;
  link->mruInUse = 1500;
  link->lcp.failureCounter = link->lcp.maxFailure;
}

// ---------------------------------------------------------------------------------------------
// Input.

namespace {
// Configure-Request: the reply is decided option by option.
void lcpConfigureRequest(PppLink* link, NetPacket* request) {
  // Drops a single request without an event. In Opened a request would otherwise run the automaton
  // and take the link out of that state.
  if (link->lcp.state == TF_PPP_OPENED && link->ignoreOneRequest) {
    link->ignoreOneRequest = 0;
    tfPacketFree(request);
    return;
  }
  PppConfigureReply reply;
  // Without memory for a reply the request is dropped unanswered; the peer's own retransmission
  // brings it again.
  if (!tfPppConfigureReplyStart(link, TF_PPP_PROTOCOL_LCP, request, &reply)) {
    tfPacketFree(request);
    return;
  }
  // Collected apart from link->lcpPeer, so that a request that ends in a Nak or Reject leaves the
  // earlier agreement untouched.
  LcpOptionSet peer{};
  uint32_t peer_flags = 0;
  bool drop = false;
  PppOptionWalk o = tfPppOptions(request, false);
  while (!drop && o.next()) {
    const uint8_t* v = o.value;
    uint32_t dl = o.length;
    uint8_t verdict = TF_PPP_ACCEPT;
    uint8_t nak[8];
    uint32_t nak_length = 0;
    // The range test comes first because bit() shifts a 32-bit value: a type of 32 or more must
    // not reach the shift.
    if (o.type == 0 || o.type >= 32 || !(link->lcpAllowFlags & bit(o.type))) {
      verdict = TF_PPP_REJECT;
    } else {
      switch (o.type) {
        case kOptMru: {
          if (dl != 2) {
            verdict = TF_PPP_REJECT;
            break;
          }
          uint16_t mru = tfGet16(v);
          // With maxMru 1500, a request for 1600 is Naked with 1500 as long as failureCounter is
          // not zero, and rejected after that. This ends an exchange in which the peer keeps
          // repeating a value.
          if (mru >= kMinimumMru && mru <= link->maxMru) {
            peer.mru = mru;
          } else if (link->lcp.failureCounter) {
            verdict = TF_PPP_NAK;
            nak[0] = kOptMru, nak[1] = 4, tfPut16(nak + 2, link->maxMru), nak_length = 4;
          } else {
            verdict = TF_PPP_REJECT;
          }
          break;
        }
        case kOptAccm:
          if (dl != 4) verdict = TF_PPP_REJECT;
          else peer.accm = tfGet32(v);
          break;
        case kOptAuth: {
          // A value shorter than two bytes leaves the protocol at 0, so that tfGet16 does not read
          // past the option.
          uint16_t protocol = dl >= 2 ? tfGet16(v) : 0;
          uint8_t index = 0;
          if (protocol == TF_PPP_PROTOCOL_CHAP && dl == 3 && v[2] == 5) index = TF_PPP_AUTH_CHAP;
          else if (protocol == TF_PPP_PROTOCOL_PAP && dl == 2) index = TF_PPP_AUTH_PAP;
          if (index && (link->willingAuth & (1u << (index - 1)))) {
            peer.authIndex = index;
          } else if (link->willingAuth && link->lcp.failureCounter) {
            verdict = TF_PPP_NAK;
            // The suggestion is this end's own first choice, whatever the peer asked for. When it
            // is not CHAP, PAP is suggested.
            uint8_t best = tfPppPreferred(link, link->willingAuth, 0);
            if (best == TF_PPP_AUTH_CHAP) {
              nak[0] = kOptAuth, nak[1] = 5, tfPut16(nak + 2, TF_PPP_PROTOCOL_CHAP), nak[4] = 5;
              nak_length = 5;
            } else {
              nak[0] = kOptAuth, nak[1] = 4, tfPut16(nak + 2, TF_PPP_PROTOCOL_PAP), nak_length = 4;
            }
          } else {
            verdict = TF_PPP_REJECT;
          }
          break;
        }
        case kOptQuality:
          // No link-quality record is ever installed: the option is refused.
          if (!link->qualityRecord || dl != 6 || tfGet16(v) != TF_PPP_PROTOCOL_QUALITY) {
            verdict = TF_PPP_REJECT;
          } else if (tfGet32(v + 2) != 0 || link->acceptedQualityPeriod != 0) {
            peer.qualityProtocol = TF_PPP_PROTOCOL_QUALITY;
            peer.qualityPeriod = tfGet32(v + 2);
          } else {
            verdict = TF_PPP_REJECT;
          }
          break;
        case kOptMagic: {
          if (dl != 4) {
            verdict = TF_PPP_REJECT;
            break;
          }
          uint32_t magic = tfGet32(v);
          if ((link->lcpWantFlags & bit(kOptMagic)) && magic != 0 && magic == link->lcpWant.magic) {
            // Our own number: the line may be looped back.
            if (link->magicRetries == 0) {
              // The break leaves only the switch. The call of reply.add below still runs with an
              // accept, which writes nothing, and the loop condition then ends the walk. With
              // magicRetries at 3, three such requests are Naked and the fourth gets no answer.
              drop = true;
              break;
            }
            link->magicRetries--;
            // Kept because on a looped line this Nak comes back to us: lcpConfigureNak recognises
            // the number and draws a fresh one in place of it.
            link->lastNakMagic = tfPppNewMagic();
            verdict = TF_PPP_NAK;
            nak[0] = kOptMagic, nak[1] = 6, tfPut32(nak + 2, link->lastNakMagic), nak_length = 6;
          } else {
            peer.magic = magic;
            link->magicRetries = 3;
          }
          break;
        }
        case kOptPfc:
        case kOptAcfc:
          if (dl != 0) verdict = TF_PPP_REJECT;
          break;
        default:
          verdict = TF_PPP_REJECT;
          break;
      }
    }
    // The walk goes on after a Nak or Reject, because one reply has to list all the options it
    // objects to.
    reply.add(verdict, o, nak, nak_length);
    if (verdict == TF_PPP_ACCEPT) peer_flags |= bit(o.type);
  }
  if (drop) {
    tfPacketFree(reply.packet);
    tfPacketFree(request);
    return;
  }
  // Stored before the automaton runs: tlu, which may follow at once, takes the interface MTU from
  // lcpPeer.
  if (reply.verdict == TF_PPP_ACCEPT) {
    link->lcpPeer = peer;
    link->lcpPeerFlags = peer_flags;
  }
  tfPppConfigureReplyFinish(link, &reply, request, TF_PPP_INDEX_LCP);
}

void lcpConfigureAck(PppLink* link, NetPacket* p) {
  if (!tfPppMatchesOptions(link, TF_PPP_INDEX_LCP, p->data[1], p->data + 4, p->totalLength - 4)) {
    tfPacketFree(p);
    return;
  }
  tfPppStopRestartTimer(link, TF_PPP_INDEX_LCP);
  // The options matched byte for byte, so lcpWant is what the peer agreed to. It is copied before
  // the event so that the actions see it.
  link->lcpAcked = link->lcpWant;
  bool mru = (link->lcpWantFlags & bit(kOptMru)) != 0;
  // A smaller agreed value does not lower this: 1000 gives 1500, while 2000 gives 2000. RFC 1661
  // requires that a 1500-byte packet can still be received.
  link->mruInUse = (!mru || link->lcpAcked.mru < 1500) ? 1500 : link->lcpAcked.mru;
  tfPppAutomaton(link, p, TF_PPP_RCA, TF_PPP_INDEX_LCP);
}

// What a Nak or Reject leads to once read: a malformed one is dropped (false); a valid one
// stops the restart timer, and one that leaves no way to authenticate as this end requires
// closes LCP (false).  True: the caller applies it.
bool lcpAnswerTaken(PppLink* link, NetPacket* p, bool valid, bool close) {
  if (!valid) {
    tfPacketFree(p);
    return false;
  }
  tfPppStopRestartTimer(link, TF_PPP_INDEX_LCP);
  if (!close) return true;
  tfPacketFree(p);
  tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
  return false;
}

// A Nak's suggestions are applied to a copy first: a malformed Nak changes nothing.
void lcpConfigureNak(PppLink* link, NetPacket* p) {
  if (!tfPppMatchesIdentifier(link, TF_PPP_INDEX_LCP, p->data[1])) {
    tfPacketFree(p);
    return;
  }
  LcpOptionSet want = link->lcpWant;
  uint32_t flags = link->lcpWantFlags;
  bool valid = true, close = false;
  PppOptionWalk o = tfPppOptions(p, true);
  while (valid && !close && o.next()) {
    uint32_t dl = o.length;
    const uint8_t* v = o.value;
    switch (o.type) {
      case kOptMru:
        if (dl != 2) {
          valid = false;
        } else {
          uint16_t mru = tfGet16(v);
          // Asking again is pointless if the peer returns our own value, and needless for 1500,
          // the default without the option. With maxMru 1500, a suggestion of 1400 is taken over,
          // while 60 or 1600 drops the option.
          if (mru == want.mru || mru == 1500 || mru < kMinimumMru || mru > link->maxMru) flags &= ~bit(kOptMru);
          else want.mru = mru;
        }
        break;
      case kOptAccm:
        if (dl != 4) valid = false;
        else if (tfGet32(v) == want.accm) flags &= ~bit(kOptAccm);
        else want.accm = tfGet32(v);
        break;
      case kOptAuth: {
        // The peer's suggestion is not read: the next demanded method after the refused one is
        // tried. When none is left LCP closes, since the peer will not authenticate as required.
        uint8_t next = tfPppPreferred(link, link->peerRequiredAuth, want.authIndex);
        if (next) want.authIndex = next;
        else close = true;
        break;
      }
      case kOptQuality:
        if (link->qualityRecord && dl == 6 && tfGet16(v) == TF_PPP_PROTOCOL_QUALITY) {
          want.qualityPeriod = tfGet32(v + 2);
        } else {
          flags &= ~bit(kOptQuality);
        }
        break;
      case kOptMagic:
        // Our own Nak number coming back means that the Nak was looped, so a new random number is
        // used. Any other suggestion is adopted.
        if (dl != 4) valid = false;
        else want.magic = tfGet32(v) == link->lastNakMagic ? tfPppNewMagic() : tfGet32(v);
        break;
      case kOptPfc:
      case kOptAcfc:
        flags &= ~bit(o.type);
        break;
      default:
        valid = false;
        break;
    }
  }
  // o.malformed is final only after the walk, so it is tested here and not inside the loop.
  if (!lcpAnswerTaken(link, p, valid && !o.malformed, close)) return;
  link->lcpWant = want;
  link->lcpWantFlags = flags;
  // From Req-Sent upwards the RCN event may send a new request from the updated lcpWant. In the
  // lower states the values are kept and no event is raised.
  if (link->lcp.state >= TF_PPP_REQ_SENT) tfPppAutomaton(link, p, TF_PPP_RCN, TF_PPP_INDEX_LCP);
  else tfPacketFree(p);
}

void lcpConfigureReject(PppLink* link, NetPacket* p) {
  if (!tfPppMatchesIdentifier(link, TF_PPP_INDEX_LCP, p->data[1])) {
    tfPacketFree(p);
    return;
  }
  uint32_t flags = link->lcpWantFlags;
  bool valid = true, close = false;
  PppOptionWalk o = tfPppOptions(p, true);
  // The walk does not stop at a rejected authentication option: a bad option after it still makes
  // the whole packet invalid, and then LCP is not closed.
  while (valid && o.next()) {
    uint8_t type = o.type;
    uint32_t dl = o.length;
    if (type == kOptAuth) close = true;
    else if ((type == kOptMru && dl == 2) || ((type == kOptAccm || type == kOptMagic) && dl == 4) ||
             ((type == kOptPfc || type == kOptAcfc) && dl == 0)) flags &= ~bit(type);
    else valid = false;
  }
  if (!lcpAnswerTaken(link, p, valid && !o.malformed, close)) return;
  link->lcpWantFlags = flags;
  tfPppAutomaton(link, p, TF_PPP_RCN, TF_PPP_INDEX_LCP);
}

void lcpProtocolReject(PppLink* link, NetPacket* p) {
  if (link->lcp.state != TF_PPP_OPENED) {
    tfPacketFree(p);
    return;
  }
  if (p->totalLength < 6) {
    tfPacketFree(p);
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
    return;
  }
  // Read before the packet is freed, because the switch below needs it.
  uint16_t rejected = tfGet16(p->data + 4);
  tfPacketFree(p);
  switch (rejected) {
    // IPCP_FINISHED is queued ahead of the CLOSING event that tfPppCloseLink adds, and the owner
    // receives them in that order.
    case TF_PPP_PROTOCOL_IPCP:
      tfPppNotifyOwner(link->interface, TF_PPP_EVENT_IPCP_FINISHED);
      tfPppStopRestartTimer(link, TF_PPP_INDEX_IPCP);
      tfPppIpcpReset(link);
      tfPppCloseLink(link);
      return;
    case TF_PPP_PROTOCOL_LCP:
    case TF_PPP_PROTOCOL_PAP:
    case TF_PPP_PROTOCOL_CHAP:
    case TF_PPP_PROTOCOL_IP:
    case TF_PPP_PROTOCOL_VJ_COMPRESSED:
    case TF_PPP_PROTOCOL_VJ_UNCOMPRESSED:
      tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
      return;
    // Not fatal: the next Configure-Request simply leaves the option out.
    case TF_PPP_PROTOCOL_QUALITY:
      link->lcpWantFlags &= ~bit(kOptQuality);
      return;
    default:
      return;
  }
}

void lcpEchoReply(PppLink* link, NetPacket* p) {
  uint32_t own = (link->lcpWantFlags & bit(kOptMagic)) ? link->lcpWant.magic : 0;
  if (own != 0 && tfGet32(p->data + 4) == own) {
    // Our own echo came back: the line is looped.
    tfPacketFree(p);
    tfPppNotifyOwner(link->interface, TF_PPP_EVENT_FINISHED);
    return;
  }
  // The packet goes to the callback and is not freed here.
  if (link->echoReplyCallback) link->echoReplyCallback(link->interface, p);
  else tfPacketFree(p);
}
}  // namespace

void tfPppLcpInput(PppLink* link, NetPacket* p) {
  // Indexed by code - 1: Protocol-Reject needs 6 bytes for the protocol field, Echo-Request and
  // Echo-Reply 8 for the magic number. The handlers read those fields without a further test, so
  // the table has to cover them.
  static const uint8_t kMinimum[11] = {4, 4, 4, 4, 4, 4, 4, 6, 8, 8, 4};
  uint8_t code = p->totalLength ? p->data[0] : 0;
  uint32_t minimum = code >= 1 && code <= 11 ? kMinimum[code - 1] : 4;
  // Also trims padding after the length field and refuses a packet in several segments, so the
  // handlers may read p->data directly up to totalLength.
  if (tfPppCheckLength(p, minimum) != 0) {
    tfPacketFree(p);
    return;
  }
  switch (code) {
    case TF_PPP_CONFIGURE_REQUEST: lcpConfigureRequest(link, p); return;
    case TF_PPP_CONFIGURE_ACK: lcpConfigureAck(link, p); return;
    case TF_PPP_CONFIGURE_NAK: lcpConfigureNak(link, p); return;
    case TF_PPP_CONFIGURE_REJECT: lcpConfigureReject(link, p); return;
    case TF_PPP_TERMINATE_REQUEST:
      tfPppStopRestartTimer(link, TF_PPP_INDEX_IPCP);
      tfPppAutomaton(link, p, TF_PPP_RTR, TF_PPP_INDEX_LCP);
      return;
    case TF_PPP_TERMINATE_ACK: tfPppAutomaton(link, p, TF_PPP_RTA, TF_PPP_INDEX_LCP); return;
    case TF_PPP_CODE_REJECT:
      tfPppStopRestartTimer(link, TF_PPP_INDEX_LCP);
      tfPacketFree(p);
      tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
      return;
    case TF_PPP_PROTOCOL_REJECT: lcpProtocolReject(link, p); return;
    // Only the Opened row answers this with ser; in the other states the packet is discarded.
    case TF_PPP_ECHO_REQUEST: tfPppAutomaton(link, p, TF_PPP_RXR, TF_PPP_INDEX_LCP); return;
    case TF_PPP_ECHO_REPLY: lcpEchoReply(link, p); return;
    case TF_PPP_DISCARD_REQUEST: tfPacketFree(p); return;
    default: tfPppAutomaton(link, p, TF_PPP_RUC, TF_PPP_INDEX_LCP); return;
  }
}
