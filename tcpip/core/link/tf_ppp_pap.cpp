// The Password Authentication Protocol (RFC 1334) in both roles: the Authenticate-Request this
// end sends when the peer requires PAP, and the check of the peer's request when this end
// requires it.
#include <string.h>

#include "tcpip/core/link/tf_ppp_internal.h"

namespace {
constexpr uint8_t kRequest = 1, kAck = 2, kNak = 3;
const char kSuccess[] = "Login successful.";
const char kFailure[] = "Login failed.";

bool tfPppPeerRequiresPap(const PppLink* link) { return link->lcpPeer.authIndex == TF_PPP_AUTH_PAP; }
// Both conditions are needed: our own want flag (bit 3) must be set, and the settings in lcpAcked
// must name PAP. If either is absent, papRequest drops the peer's request without an answer.
bool tfPppRequiresPap(const PppLink* link) {
  return (link->lcpWantFlags & (1u << 3)) && link->lcpAcked.authIndex == TF_PPP_AUTH_PAP;
}

int32_t papTls(PppLink* link, NetPacket*) { return tfPppAutomaton(link, nullptr, TF_PPP_UP, TF_PPP_INDEX_PAP); }

// Giving up on PAP takes the whole link down: the timer is stopped first, then LCP receives the
// close event.
int32_t papTlf(PppLink* link, NetPacket*) {
  tfPppStopRestartTimer(link, TF_PPP_INDEX_PAP);
  return tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
}

int32_t papTlu(PppLink* link, NetPacket*) {
  link->papSuccesses++;
  tfPppIpcpReset(link);
  tfPppAuthPhase(link, 2);
  tfPppNotifyOwner(link->interface, TF_PPP_EVENT_PAP_UP);
  return 0;
}

int32_t papTld(PppLink* link, NetPacket*) {
  tfPppIpcpReset(link);
  return 0;
}

int32_t papIrc(PppLink* link, NetPacket*) {
  link->pap.restartCounter = link->pap.maxConfigure;
  return 0;
}

int32_t papZrc(PppLink* link, NetPacket*) {
  link->pap.restartCounter = 0;
  return 0;
}

// Sends our Authenticate-Request, when the peer asked for PAP.
int32_t papScr(PppLink* link, NetPacket*) {
  if (!tfPppPeerRequiresPap(link)) return 0;
  const char* user = link->papUser ? link->papUser : "";
  const char* password = link->papPassword ? link->papPassword : "";
  uint32_t ul = static_cast<uint32_t>(strlen(user)), pl = static_cast<uint32_t>(strlen(password));
  // Each length travels in one byte, so a longer string is cut: a 300-character name goes out as
  // its first 255 characters.
  if (ul > 255) ul = 255;
  if (pl > 255) pl = 255;
  // The post-increment leaves pap.identifier one ahead of the request just built, which is why
  // papAnswer compares against identifier - 1. The number is used up even when no packet can be
  // had.
  NetPacket* p = tfPppNewControl(link, TF_PPP_PROTOCOL_PAP, kRequest, link->pap.identifier++, 2 + ul + pl);
  if (!p) return TF_ENOBUFS;
  uint8_t* d = p->data + 4;
  d[0] = static_cast<uint8_t>(ul);
  memcpy(d + 1, user, ul);
  d[1 + ul] = static_cast<uint8_t>(pl);
  memcpy(d + 2 + ul, password, pl);
  tfPppSendControl(link, p);
  // The Ack completes the exchange: its RCA then leads to Opened.
  tfPppAutomaton(link, nullptr, TF_PPP_RCR_PLUS, TF_PPP_INDEX_PAP);
  tfPppStartRestartTimer(link, TF_PPP_INDEX_PAP);
  return 0;
}

int32_t papScj(PppLink* link, NetPacket* p) { return tfPppSendCodeReject(link, p, TF_PPP_INDEX_PAP); }
int32_t papStr(PppLink* link, NetPacket* p) { return tfPppActionStr(link, p, TF_PPP_INDEX_PAP); }

int32_t papSta(PppLink* link, NetPacket* p) {
  // With no buffer for the reply, state and restart counter stay as they were.
  if (tfPppSendTerminateAck(link, p, TF_PPP_INDEX_PAP) == TF_ENOBUFS) return TF_ENOBUFS;
  if (link->pap.state > TF_PPP_STOPPED) link->pap.state = TF_PPP_INITIAL;
  link->pap.restartCounter = link->pap.maxConfigure;
  return 0;
}

// The reply to the peer's request: the message behind its length byte.
NetPacket* papReply(PppLink* link, uint8_t code, uint8_t identifier, const char* message) {
  uint32_t n = static_cast<uint32_t>(strlen(message));
  NetPacket* p = tfPppNewControl(link, TF_PPP_PROTOCOL_PAP, code, identifier, 1 + n);
  if (!p) return nullptr;
  // The length byte comes first, so "Login failed." (13 characters) needs 14 bytes of payload.
  p->data[4] = static_cast<uint8_t>(n);
  memcpy(p->data + 5, message, n);
  return p;
}

void papRequest(PppLink* link, NetPacket* p) {
  if (!tfPppRequiresPap(link)) {
    tfPacketFree(p);
    return;
  }
  // Both fields must lie inside the packet, and neither may hide a zero byte that would cut
  // the text the check sees short of what the peer sent.
  const uint8_t* d = p->data + 4;
  // Relies on tfPppPapInput having checked for at least 4 bytes; a smaller total would wrap this
  // unsigned subtraction.
  uint32_t rest = p->totalLength - 4;
  // Each length byte is read only once it is known to lie in the packet. For "bob" and "hi", rest
  // is 7, ul is 3, pl is read from d[4] as 2, and 2 + 3 + 2 fits exactly. Bytes after the password
  // are tolerated.
  uint32_t ul = rest >= 1 ? d[0] : 0;
  uint32_t pl = rest >= 2 + ul ? d[1 + ul] : 0;
  bool well_formed = rest >= 2 + ul && rest >= 2 + ul + pl &&
                     !tfPppHasZero(d + 1, ul) && !tfPppHasZero(d + 2 + ul, pl);
  // A one-byte length is at most 255, so 256 leaves room for the terminator.
  char user[256], password[256];
  bool accepted = false;
  if (well_formed) {
    memcpy(user, d + 1, ul);
    user[ul] = 0;
    memcpy(password, d + 2 + ul, pl);
    password[pl] = 0;
    // With no papCheck installed, every request is refused; only a return of exactly 1 accepts.
    accepted = link->papCheck && link->papCheck(user, password) == 1;
    memset(password, 0, sizeof password);
  }
  // The identifier must be saved before the packet is freed, because the reply has to echo it.
  uint8_t id = p->data[1];
  tfPacketFree(p);
  NetPacket* reply = papReply(link, accepted ? kAck : kNak, id, accepted ? kSuccess : kFailure);
  // Without a buffer for the answer LCP is closed, even if the credentials were accepted.
  if (!reply) {
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
    return;
  }
  if (accepted) {
    if (link->authWaitTimer) {
      tfTimerCancel(link->authWaitTimer);
      link->authWaitTimer = nullptr;
    }
    tfPppAutomaton(link, reply, TF_PPP_RCR_PLUS, TF_PPP_INDEX_PAP);
    // When the peer wants no PAP from us, no Ack will ever arrive to supply RCA, so it is raised
    // here. Otherwise papAnswer raises it.
    if (!tfPppPeerRequiresPap(link)) tfPppAutomaton(link, nullptr, TF_PPP_RCA, TF_PPP_INDEX_PAP);
    return;
  }
  tfPppAutomaton(link, reply, TF_PPP_RCR_MINUS, TF_PPP_INDEX_PAP);
  tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
}

// `received` is the frame's length before any trimming to the length field.
void papAnswer(PppLink* link, NetPacket* p, uint32_t received) {
  uint8_t code = p->data[0];
  uint32_t length = tfGet16(p->data + 2);
  uint8_t expected = static_cast<uint8_t>(link->pap.identifier - 1);
  // The order of tests matters: data[4] is read only after length is known to equal the received
  // size and be at least 5. An answer carries either no message at all or one filling it exactly,
  // such as 13 + 5 = 18.
  bool matches = p->data[1] == expected && length == received &&
                 (length == 4 || (length >= 5 && length == p->data[4] + 5u));
  if (!tfPppPeerRequiresPap(link) || !matches) {
    tfPacketFree(p);
    return;
  }
  tfPppStopRestartTimer(link, TF_PPP_INDEX_PAP);
  if (code == kAck) {
    tfPppAutomaton(link, p, TF_PPP_RCA, TF_PPP_INDEX_PAP);
    return;
  }
  tfPacketFree(p);
  // Anything but an Ack lands here, code 4 included. Starting from 3, three refusals lead to RCN
  // and the fourth closes LCP.
  if (link->papAttemptsLeft > 0) {
    link->papAttemptsLeft--;
    tfPppAutomaton(link, nullptr, TF_PPP_RCN, TF_PPP_INDEX_PAP);
  } else {
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
  }
}
}  // namespace

// Entries are found by position, so their order must follow the automaton's action numbering.
// tfPppActionSca fills two neighbouring slots.
const PppAction tfPppPapActions[TF_PPP_ACTIONS] = {
    papTls, papTlf, papTlu, papTld, papIrc, papZrc, papScr,
    tfPppActionSca, tfPppActionSca, papScj, papStr, papSta, tfPppActionSer, tfPppActionDiscard};

void tfPppPapPrepare(PppLink* link) {
  link->pap.state = TF_PPP_INITIAL;
  link->pap.restartCounter = link->pap.maxConfigure;
  link->papAttemptsLeft = 3;
}

void tfPppPapInput(PppLink* link, NetPacket* p) {
  // Taken before tfPppCheckLength, which may trim the packet; papAnswer needs the untrimmed size
  // to reject answers with trailing bytes.
  uint32_t received = p->totalLength;
  if (tfPppCheckLength(p, 4) != 0) {
    tfPacketFree(p);
    return;
  }
  switch (p->data[0]) {
    case kRequest: papRequest(link, p); return;
    case kAck:
    case kNak:
    case 4: papAnswer(link, p, received); return;
    default: tfPppAutomaton(link, p, TF_PPP_RUC, TF_PPP_INDEX_PAP); return;
  }
}
