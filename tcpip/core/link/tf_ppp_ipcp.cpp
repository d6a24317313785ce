// The IP Control Protocol (RFC 1332, name servers as RFC 1877): its defaults and reset, the
// Configure-Request it sends, the rules for the peer's options, and the interface address it
// applies when it comes up.
#include <string.h>

#include "tcpip/core/link/tf_ppp_internal.h"

namespace {
constexpr uint8_t kOptCompression = 2, kOptAddress = 3, kOptPrimaryDns = 129, kOptSecondaryDns = 131;

// The flag bit of an option type (the name servers count from 100).
uint32_t flagOf(uint8_t type) { return 1u << (type >= 100 ? type - 100 : type); }

// An address the peer may have for itself: a unicast address that is neither ours nor on the
// subnet of another of our interfaces (the peer would take that subnet's traffic).
bool tfPppPeerAddressUsable(const PppLink* link, uint32_t a) {
  if (a == 0 || a == 0xFFFFFFFFu || (a >> 28) >= 14 || (a >> 24) == 127 || (a >> 24) == 0) return false;
  if (a == link->ipcpWant.address) return false;
  for (NetInterface* i = tfNetIfFirst(); i; i = i->next) {
    for (int k = 0; k < 4; ++k) {
      // Slots that are neither configured nor being configured may hold old addresses and are
      // skipped.
      if (!(i->addressFlags[k] & (TF_ADDR_CONFIGURED | TF_ADDR_CONFIGURING))) continue;
      if (i->address[k] == a) return false;
      uint32_t mask = i->netmask[k];
      if (i != link->interface && mask != 0xFFFFFFFFu && ((i->address[k] ^ a) & mask) == 0) return false;
    }
  }
  return true;
}

// An address the peer may give this end.
bool tfPppOwnAddressUsable(uint32_t a) {
  return a != 0 && a != 0xFFFFFFFFu && (a >> 28) < 14 && (a >> 24) != 127;
}

int32_t ipcpTls(PppLink* link, NetPacket*) { return tfPppAutomaton(link, nullptr, TF_PPP_UP, TF_PPP_INDEX_IPCP); }

int32_t ipcpTlf(PppLink* link, NetPacket*) {
  tfPppStopRestartTimer(link, TF_PPP_INDEX_IPCP);
  // In Stopped, IPCP ended by itself, so the owner is told before the link closes; from other
  // states closing LCP is enough.
  if (link->ipcp.state == TF_PPP_STOPPED) {
    tfPppNotifyOwner(link->interface, TF_PPP_EVENT_IPCP_FINISHED);
    tfPppCloseLink(link);
    return 0;
  }
  return tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
}

// Runs when both directions are agreed: sets up header compression, puts the acknowledged address
// on the interface and tells the owner. It is entered with the interface lock held and returns
// with it held.
int32_t ipcpTlu(PppLink* link, NetPacket*) {
  NetInterface* ifp = link->interface;
  link->ipcpUpCount++;
  bool again = link->ipcpUpCount > 1;
  int32_t r = tfPppVjSetup(link);
  // The interface calls take the interface lock themselves.
  tfUnlock(&ifp->interfaceLock);
  // On a later round the old configuration is removed before the new address is written over it.
  if (again) tfNetIfUnconfigure(ifp, 0);
  ifp->address[0] = link->ipcpAcked.address;
  // On this point-to-point interface the broadcast slot holds the peer's address, and it is
  // changed only if the peer sent an accepted address option.
  if (link->ipcpPeerFlags & flagOf(kOptAddress)) ifp->broadcast[0] = link->ipcpPeer.address;
  ifp->flags |= TF_IFF_MULTICAST;
  // A failed compression setup skips the configuration, and the same r closes the link further
  // down.
  if (r == 0) r = tfNetIfConfigureFinish(ifp, 0, 2);
  tfLock(&ifp->interfaceLock);
  if (r == 0) {
    if (again) tfPppNotifyOwner(ifp, TF_PPP_EVENT_IP_UP_AGAIN);
    tfPppNotifyOwner(ifp, TF_PPP_EVENT_IP_UP);
  } else {
    tfPppCloseLink(link);
  }
  return 0;
}

// Going down leaves the address on the interface; ipcpTlu takes it off when IPCP comes up again.
int32_t ipcpTld(PppLink*, NetPacket*) { return 0; }
int32_t ipcpIrc(PppLink* link, NetPacket* p) { return tfPppActionIrc(link, p, TF_PPP_INDEX_IPCP); }
int32_t ipcpZrc(PppLink* link, NetPacket*) {
  link->ipcp.restartCounter = 0;
  return 0;
}

int32_t ipcpScr(PppLink* link, NetPacket*) {
  const IpcpOptionSet& w = link->ipcpWant;
  uint32_t flags = link->ipcpWantFlags;
  // Four options of 6 bytes each need at most 24 bytes, so a further option must be checked
  // against this size.
  uint8_t o[32];
  uint32_t n = 0;
  // An address of 0 asks the peer to assign one, which then arrives in a Nak.
  if (flags & flagOf(kOptAddress)) o[n] = kOptAddress, o[n + 1] = 6, tfPut32(o + n + 2, w.address), n += 6;
  if (flags & flagOf(kOptCompression)) {
    o[n] = kOptCompression, o[n + 1] = 6, tfPut16(o + n + 2, TF_PPP_PROTOCOL_VJ_COMPRESSED);
    o[n + 4] = w.maxSlot, o[n + 5] = w.slotCompression, n += 6;
  }
  if (flags & flagOf(kOptPrimaryDns)) o[n] = kOptPrimaryDns, o[n + 1] = 6, tfPut32(o + n + 2, w.primaryDns), n += 6;
  if (flags & flagOf(kOptSecondaryDns)) o[n] = kOptSecondaryDns, o[n + 1] = 6, tfPut32(o + n + 2, w.secondaryDns), n += 6;
  return tfPppSendConfigureRequest(link, TF_PPP_INDEX_IPCP, o, n);
}

int32_t ipcpScj(PppLink* link, NetPacket* p) { return tfPppSendCodeReject(link, p, TF_PPP_INDEX_IPCP); }
int32_t ipcpStr(PppLink* link, NetPacket* p) { return tfPppActionStr(link, p, TF_PPP_INDEX_IPCP); }

int32_t ipcpSta(PppLink* link, NetPacket* p) {
  if (tfPppSendTerminateAck(link, p, TF_PPP_INDEX_IPCP) == TF_ENOBUFS) return TF_ENOBUFS;
  if (link->ipcp.state > TF_PPP_STOPPED) link->ipcp.state = TF_PPP_INITIAL;
  link->ipcp.restartCounter = link->ipcp.maxConfigure;
  return 0;
}

// The rule shared by the address and the name servers: `offer` is what this end gives the
// peer (0: nothing), `allowed` whether it takes the option at all.
uint8_t ipcpAddressRule(PppLink* link, uint32_t value, uint32_t offer, bool allowed, bool peer_address,
                        uint32_t* nak) {
  bool failures_left = link->ipcp.failureCounter != 0;
  if (value != 0) {
    // An unusable address is rejected outright, even when there is another to offer.
    if (peer_address && !tfPppPeerAddressUsable(link, value)) return TF_PPP_REJECT;
    if (allowed && offer != 0 && value != offer) {
      *nak = offer;
      // Once the allowed Naks are spent, a Reject ends an exchange in which the peer keeps
      // insisting on its value.
      return failures_left ? TF_PPP_NAK : TF_PPP_REJECT;
    }
    return TF_PPP_ACCEPT;
  }
  if (allowed && offer != 0 && failures_left) {
    *nak = offer;
    return TF_PPP_NAK;
  }
  return TF_PPP_REJECT;
}

// Judges each option, collects the accepted values locally and lets the reply builder choose
// between Ack, Nak and Reject.
void ipcpConfigureRequest(PppLink* link, NetPacket* request) {
  PppConfigureReply reply;
  // Without memory for a reply, no verdict can be given, so IPCP is closed.
  if (!tfPppConfigureReplyStart(link, TF_PPP_PROTOCOL_IPCP, request, &reply)) {
    tfPacketFree(request);
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_IPCP);
    return;
  }
  IpcpOptionSet peer{};
  uint32_t peer_flags = 0;
  PppOptionWalk o = tfPppOptions(request, false);
  while (o.next()) {
    uint8_t type = o.type;
    uint32_t dl = o.length;
    const uint8_t* v = o.value;
    uint8_t verdict = TF_PPP_ACCEPT;
    uint8_t nak[8];
    uint32_t nak_length = 0;
    switch (type) {
      case kOptCompression: {
        uint16_t protocol = dl >= 2 ? tfGet16(v) : 0;
        // Both the permission bit and a chosen compression protocol are needed before the option
        // is considered.
        bool accepting = (link->ipcpAllowFlags & flagOf(kOptCompression)) && link->ipcpAcceptedCompression;
        // The length excludes the type and length bytes: a 6-byte option has 4 here, namely the
        // protocol, the slot limit and the slot flag. Checking it first is what allows v[2] and
        // v[3] to be read below.
        if (!accepting || dl < 2 || (protocol == TF_PPP_PROTOCOL_VJ_COMPRESSED && dl != 4) ||
            (protocol == 0x0061 && dl < 12)) {
          verdict = TF_PPP_REJECT;
        } else if (protocol != link->ipcpAcceptedCompression ||
                   (protocol == TF_PPP_PROTOCOL_VJ_COMPRESSED && v[2] != link->ipcpAcceptedMaxSlot)) {
          // A different protocol or slot limit is answered with our own values while Naks remain,
          // then with a Reject.
          verdict = link->ipcp.failureCounter ? TF_PPP_NAK : TF_PPP_REJECT;
          nak[0] = kOptCompression, nak[1] = 6, tfPut16(nak + 2, link->ipcpAcceptedCompression);
          nak[4] = link->ipcpAcceptedMaxSlot, nak[5] = 1, nak_length = 6;
        } else {
          peer.compression = protocol;
          peer.maxSlot = v[2];
          peer.slotCompression = v[3];
        }
        break;
      }
      case kOptAddress:
      case kOptPrimaryDns:
      case kOptSecondaryDns: {
        if (dl != 4) {
          verdict = TF_PPP_REJECT;
          break;
        }
        uint32_t value = tfGet32(v), suggestion = 0;
        bool allowed = (link->ipcpAllowFlags & flagOf(type)) != 0;
        uint32_t offer = type == kOptAddress ? link->ipcpPeerAddress
                         : type == kOptPrimaryDns ? link->ipcpOfferPrimaryDns : link->ipcpOfferSecondaryDns;
        verdict = ipcpAddressRule(link, value, offer, allowed, type == kOptAddress, &suggestion);
        if (verdict == TF_PPP_NAK) nak[0] = type, nak[1] = 6, tfPut32(nak + 2, suggestion), nak_length = 6;
        else if (verdict == TF_PPP_ACCEPT && type == kOptAddress) peer.address = value;
        else if (verdict == TF_PPP_ACCEPT && type == kOptPrimaryDns) peer.primaryDns = value;
        else if (verdict == TF_PPP_ACCEPT) peer.secondaryDns = value;
        break;
      }
      default:
        verdict = TF_PPP_REJECT;
        break;
    }
    reply.add(verdict, o, nak, nak_length);
    // Unknown types were rejected above, so flagOf never sees a type outside its range.
    if (verdict == TF_PPP_ACCEPT) peer_flags |= flagOf(type);
  }
  // The values are stored only when the whole request was accepted; a refused request leaves the
  // previous set in place.
  if (reply.verdict == TF_PPP_ACCEPT) {
    link->ipcpPeer = peer;
    link->ipcpPeerFlags = peer_flags;
  }
  tfPppConfigureReplyFinish(link, &reply, request, TF_PPP_INDEX_IPCP);
}

void ipcpConfigureNak(PppLink* link, NetPacket* p) {
  // Changes are made to copies, so a Nak that turns out invalid halfway leaves the wanted options
  // as they were.
  IpcpOptionSet want = link->ipcpWant;
  uint32_t flags = link->ipcpWantFlags;
  // A Nak for an older request must not alter the current one.
  bool valid = tfPppMatchesIdentifier(link, TF_PPP_INDEX_IPCP, p->data[1]);
  PppOptionWalk o = tfPppOptions(p, true);
  while (valid && o.next()) {
    uint8_t type = o.type;
    uint32_t dl = o.length;
    const uint8_t* v = o.value;
    if (type == kOptCompression && dl >= 2) {
      // A different slot limit for the same compression is adopted. For another protocol, a wrong
      // length or a slot limit of 0, compression is dropped from the next request.
      if (tfGet16(v) == TF_PPP_PROTOCOL_VJ_COMPRESSED && dl == 4 && v[2] != 0) {
        want.maxSlot = v[2];
        want.slotCompression = v[3];
      } else {
        flags &= ~flagOf(kOptCompression);
      }
    } else if ((type == kOptAddress || type == kOptPrimaryDns || type == kOptSecondaryDns) && dl == 4) {
      uint32_t value = tfGet32(v);
      // The reference points into the copy. A suggestion equal to what we already asked for would
      // repeat for ever, so that option is left out; another value replaces ours.
      uint32_t& field = type == kOptAddress ? want.address
                        : type == kOptPrimaryDns ? want.primaryDns : want.secondaryDns;
      if (type == kOptAddress && !tfPppOwnAddressUsable(value)) valid = false;
      else if (value == field) flags &= ~flagOf(type);
      else field = value;
    } else {
      valid = false;
    }
  }
  valid = valid && !o.malformed;
  // The restart timer is still running here, so dropping the packet merely leaves the request to
  // be repeated.
  if (!valid) {
    tfPacketFree(p);
    return;
  }
  tfPppStopRestartTimer(link, TF_PPP_INDEX_IPCP);
  // Both must be stored before RCN is raised, because the event makes ipcpScr build the next
  // request from them.
  link->ipcpWant = want;
  link->ipcpWantFlags = flags;
  tfPppAutomaton(link, p, TF_PPP_RCN, TF_PPP_INDEX_IPCP);
}

void ipcpConfigureReject(PppLink* link, NetPacket* p) {
  uint32_t flags = link->ipcpWantFlags;
  bool valid = tfPppMatchesIdentifier(link, TF_PPP_INDEX_IPCP, p->data[1]);
  PppOptionWalk o = tfPppOptions(p, true);
  while (valid && o.next()) {
    uint8_t type = o.type;
    // An option we never send cannot have been rejected by the peer, so the whole packet is taken
    // as invalid.
    if (type != kOptCompression && type != kOptAddress && type != kOptPrimaryDns && type != kOptSecondaryDns) {
      valid = false;
      break;
    }
    // Rejecting type 129, for example, clears bit 29, and the next request goes out without the
    // primary name server.
    flags &= ~flagOf(type);
  }
  valid = valid && !o.malformed;
  if (!valid) {
    tfPacketFree(p);
    return;
  }
  tfPppStopRestartTimer(link, TF_PPP_INDEX_IPCP);
  link->ipcpWantFlags = flags;
  tfPppAutomaton(link, p, TF_PPP_RCN, TF_PPP_INDEX_IPCP);
}
}  // namespace

const PppAction tfPppIpcpActions[TF_PPP_ACTIONS] = {
    ipcpTls, ipcpTlf, ipcpTlu, ipcpTld, ipcpIrc, ipcpZrc, ipcpScr,
    tfPppActionSca, tfPppActionSca, ipcpScj, ipcpStr, ipcpSta, tfPppActionSer, tfPppActionDiscard};

void tfPppIpcpDefaults(PppLink* link) {
  tfPppControlDefaults(&link->ipcp, tfPppIpcpActions, 5);
  memset(&link->ipcpTemplate, 0, sizeof link->ipcpTemplate);
  link->ipcpTemplate.address = link->interface->address[0];
  link->ipcpTemplate.maxSlot = 1;
  link->ipcpTemplate.slotCompression = 1;
  link->ipcpWant = link->ipcpTemplate;
  // By default only the address is requested; name servers and compression must be switched on by
  // setting their bits.
  link->ipcpWantFlags = flagOf(kOptAddress);
  // With no permission bits, nothing is offered: a peer asking for an address or name server with
  // 0 gets a Reject, as does any compression option.
  link->ipcpAllowFlags = 0;
  link->ipcpAcceptedMaxSlot = 1;
}

void tfPppIpcpPrepare(PppLink* link) {
  link->ipcpWant = link->ipcpTemplate;
  // An address in the template takes precedence; the interface's own is used only when the
  // template has none.
  if (link->interface->address[0] && !link->ipcpWant.address) link->ipcpWant.address = link->interface->address[0];
  // An earlier Nak or Reject may have cleared this bit, and a new connection must ask again.
  link->ipcpWantFlags |= flagOf(kOptAddress);
  memset(&link->ipcpAcked, 0, sizeof link->ipcpAcked);
  memset(&link->ipcpPeer, 0, sizeof link->ipcpPeer);
  link->ipcpPeerFlags = 0;
  link->ipcp.state = TF_PPP_INITIAL;
  link->ipcp.failureCounter = link->ipcp.maxFailure;
}

// Besides the fresh option values, this brings the state back to Initial, from which
// tfPppAuthPhase can start IPCP again.
void tfPppIpcpReset(PppLink* link) {
  tfPppStopRestartTimer(link, TF_PPP_INDEX_IPCP);
  tfPppVjFree(link);
  tfPppIpcpPrepare(link);
}

void tfPppIpcpInput(PppLink* link, NetPacket* p) {
  // A frame longer (or shorter) than its length field is not IPCP's.
  if (p->totalLength < 4 || p->segmentLength != p->totalLength || tfGet16(p->data + 2) != p->totalLength) {
    tfPacketFree(p);
    return;
  }
  switch (p->data[0]) {
    case TF_PPP_CONFIGURE_REQUEST: ipcpConfigureRequest(link, p); return;
    case TF_PPP_CONFIGURE_ACK:
      // The Ack must repeat the identifier and options of the last request; otherwise it is
      // dropped and the restart timer keeps running.
      if (!tfPppMatchesOptions(link, TF_PPP_INDEX_IPCP, p->data[1], p->data + 4, p->totalLength - 4)) {
        tfPacketFree(p);
        return;
      }
      tfPppStopRestartTimer(link, TF_PPP_INDEX_IPCP);
      // The match proves that ipcpWant is what the peer agreed to. It is copied before RCA, since
      // that event may run ipcpTlu, which reads the acknowledged address.
      link->ipcpAcked = link->ipcpWant;
      tfPppAutomaton(link, p, TF_PPP_RCA, TF_PPP_INDEX_IPCP);
      return;
    case TF_PPP_CONFIGURE_NAK: ipcpConfigureNak(link, p); return;
    case TF_PPP_CONFIGURE_REJECT: ipcpConfigureReject(link, p); return;
    case TF_PPP_TERMINATE_REQUEST: tfPppAutomaton(link, p, TF_PPP_RTR, TF_PPP_INDEX_IPCP); return;
    case TF_PPP_TERMINATE_ACK: tfPppAutomaton(link, p, TF_PPP_RTA, TF_PPP_INDEX_IPCP); return;
    // The peer does not know a code IPCP depends on, so negotiation is ended rather than retried.
    case TF_PPP_CODE_REJECT:
      tfPppStopRestartTimer(link, TF_PPP_INDEX_IPCP);
      tfPacketFree(p);
      tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_IPCP);
      return;
    default: tfPppAutomaton(link, p, TF_PPP_RUC, TF_PPP_INDEX_IPCP); return;
  }
}
