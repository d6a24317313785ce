// The Challenge-Handshake Authentication Protocol with MD5 (RFC 1994) in both roles: the
// challenge this end sends and the check of the response when it requires CHAP, and the
// response it sends (and resends until answered) when the peer requires it.
#include <string.h>

#include "tcpip/core/link/tf_ppp_internal.h"
#include "tcpip/core/support/tf_md5.h"

namespace {
constexpr uint8_t kChallenge = 1, kResponse = 2, kSuccess = 3, kFailure = 4;
constexpr uint32_t kDigestBytes = 16;
const char kSuccessText[] = "Login successful.";
const char kFailureText[] = "Login failed.";

// What counts is the option the peer acknowledged, not merely what this end would like; without
// it, challenges are not sent and responses are dropped.
bool tfPppRequiresChap(const PppLink* link) {
  return (link->lcpWantFlags & (1u << 3)) && link->lcpAcked.authIndex == TF_PPP_AUTH_CHAP;
}

// MD5 over the identifier, the secret and the challenge value.
void chapDigest(uint8_t identifier, const char* secret, const uint8_t* challenge, uint32_t length,
                uint8_t out[kDigestBytes]) {
  TfMd5 m;
  tfMd5Init(&m);
  tfMd5Update(&m, &identifier, 1);
  tfMd5Update(&m, secret, static_cast<uint32_t>(strlen(secret)));
  tfMd5Update(&m, challenge, length);
  tfMd5Final(&m, out);
}

// Timer and held packet end together, so no resend can fire for a response that is gone. Calling
// it with neither present does nothing.
void chapStopResponse(PppLink* link) {
  if (link->chapResponseTimer) {
    tfTimerCancel(link->chapResponseTimer);
    link->chapResponseTimer = nullptr;
  }
  if (link->chapResponse) {
    tfPacketFree(link->chapResponse);
    link->chapResponse = nullptr;
  }
}

int32_t chapTls(PppLink* link, NetPacket*) { return tfPppAutomaton(link, nullptr, TF_PPP_UP, TF_PPP_INDEX_CHAP); }

// A finished CHAP takes the whole link down through LCP, since the network phase may not run
// without the authentication.
int32_t chapTlf(PppLink* link, NetPacket*) {
  tfPppStopRestartTimer(link, TF_PPP_INDEX_CHAP);
  chapStopResponse(link);
  return tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
}

int32_t chapTlu(PppLink* link, NetPacket*) {
  link->chapSuccesses++;
  // IPCP goes back to Initial before the phase check, because tfPppAuthPhase starts it only from
  // that state. A repeated authentication therefore renegotiates IPCP too.
  tfPppIpcpReset(link);
  tfPppAuthPhase(link, 3);
  tfPppNotifyOwner(link->interface, TF_PPP_EVENT_CHAP_UP);
  return 0;
}

int32_t chapTld(PppLink* link, NetPacket*) {
  tfPppIpcpReset(link);
  return 0;
}

int32_t chapIrc(PppLink* link, NetPacket*) {
  uint8_t state = link->chap.state;
  // The counter is refilled only when a new round begins. Refilling it in the middle of one would
  // keep the retries from ever running out.
  if (state < TF_PPP_REQ_SENT || state == TF_PPP_OPENED) link->chap.restartCounter = link->chap.maxConfigure;
  return 0;
}

int32_t chapZrc(PppLink* link, NetPacket*) {
  link->chap.restartCounter = 0;
  return 0;
}

// The challenge, when this end requires CHAP: 48 unpredictable bytes and our name.
int32_t chapScr(PppLink* link, NetPacket*) {
  // Returning 0 without a packet or timer lets the automaton run for a link that only answers
  // challenges.
  if (!tfPppRequiresChap(link)) return 0;
  const char* name = link->chapChallengeName ? link->chapChallengeName : "";
  uint32_t nl = static_cast<uint32_t>(strlen(name));
  // Each challenge takes a new identifier, so a late response to an earlier one fails the
  // comparison in chapResponse.
  uint8_t id = link->chap.identifier++;
  NetPacket* p = tfPppNewControl(link, TF_PPP_PROTOCOL_CHAP, kChallenge, id,
                                 1 + TF_PPP_CHALLENGE_BYTES + nl);
  // Leaving here keeps the previous challenge and its identifier unchanged, as they are
  // overwritten only once a packet exists.
  if (!p) return TF_ENOBUFS;
  tfRandomSecureBytes(link->chapOwnChallenge, TF_PPP_CHALLENGE_BYTES);
  link->chapOwnChallengeId = id;
  link->chapOwnOutstanding = 1;
  // After the 4-byte header come the value size, the value and the name without a terminator. A
  // 5-letter name gives 4 + 1 + 48 + 5 = 58 bytes.
  p->data[4] = TF_PPP_CHALLENGE_BYTES;
  memcpy(p->data + 5, link->chapOwnChallenge, TF_PPP_CHALLENGE_BYTES);
  memcpy(p->data + 5 + TF_PPP_CHALLENGE_BYTES, name, nl);
  tfPppStartRestartTimer(link, TF_PPP_INDEX_CHAP);
  tfPppSendControl(link, p);
  return 0;
}

int32_t chapScj(PppLink* link, NetPacket* p) { return tfPppSendCodeReject(link, p, TF_PPP_INDEX_CHAP); }
int32_t chapStr(PppLink* link, NetPacket* p) { return tfPppActionStr(link, p, TF_PPP_INDEX_CHAP); }

int32_t chapSta(PppLink* link, NetPacket* p) {
  // Only a lack of memory stops the action; when the driver refuses the frame, the state is still
  // taken back.
  if (tfPppSendTerminateAck(link, p, TF_PPP_INDEX_CHAP) == TF_ENOBUFS) return TF_ENOBUFS;
  if (link->chap.state > TF_PPP_STOPPED) link->chap.state = TF_PPP_INITIAL;
  link->chap.restartCounter = link->chap.maxConfigure;
  return 0;
}

NetPacket* chapVerdict(PppLink* link, uint8_t code, uint8_t identifier) {
  const char* text = code == kSuccess ? kSuccessText : kFailureText;
  uint32_t n = static_cast<uint32_t>(strlen(text));
  NetPacket* p = tfPppNewControl(link, TF_PPP_PROTOCOL_CHAP, code, identifier, n);
  if (p) memcpy(p->data + 4, text, n);
  return p;
}

// The authenticator's side: the response to our challenge.
void chapResponse(PppLink* link, NetPacket* p) {
  if (!tfPppRequiresChap(link)) {
    tfPacketFree(p);
    return;
  }
  uint8_t id = p->data[1];
  tfPppStopRestartTimer(link, TF_PPP_INDEX_CHAP);
  if (link->chap.state == TF_PPP_OPENED) {
    // Our Success was lost: the same response is answered the same way, without a new check.
    tfPacketFree(p);
    if (id == link->chapOwnChallengeId) {
      NetPacket* again = chapVerdict(link, kSuccess, id);
      if (again) tfPppSendControl(link, again);
    }
    return;
  }
  // A response counts only while a challenge is open and carries its identifier, so a spent
  // challenge cannot be answered again.
  if (!link->chapOwnOutstanding || id != link->chapOwnChallengeId) {
    tfPacketFree(p);
    return;
  }
  // A digest is 16 bytes, and the value and the name lie inside the packet.
  const uint8_t* d = p->data + 4;
  // tfPppChapInput has already required 4 bytes, so this cannot wrap below zero.
  uint32_t rest = p->totalLength - 4;
  uint32_t size = rest >= 1 ? d[0] : 0;
  bool matched = false;
  // The size byte itself is part of rest. A 24-byte response from "bob" has rest 20 and size 16;
  // 20 is at least 17, and 3 bytes remain for the name.
  if (size == kDigestBytes && rest >= 1 + size) {
    uint32_t nl = rest - 1 - size;
    char name[256];
    // The name needs room for its terminator, so 255 bytes is the limit. A zero byte inside would
    // make the lookup see a shorter name than was sent. Either case leaves matched false and ends
    // in a Failure.
    if (nl < sizeof name && !tfPppHasZero(d + 1 + size, nl)) {
      memcpy(name, d + 1 + size, nl);
      name[nl] = 0;
      const char* secret = link->chapSecret ? link->chapSecret(name) : nullptr;
      // An empty secret is treated like an unknown name, since anyone could compute the digest for
      // it.
      if (secret && secret[0]) {
        uint8_t expected[kDigestBytes];
        chapDigest(id, secret, link->chapOwnChallenge, TF_PPP_CHALLENGE_BYTES, expected);
        // The comparison takes the same time wherever the digests differ, so its duration does not
        // reveal how many leading bytes were right.
        matched = tfPppEqualConstantTime(expected, kDigestBytes, d + 1, size) != 0;
        memset(expected, 0, sizeof expected);
      }
    }
  }
  // The name and digest were read in place through d, so the packet can go only now; id was copied
  // out earlier.
  tfPacketFree(p);
  NetPacket* verdict = chapVerdict(link, matched ? kSuccess : kFailure, id);
  // Without a verdict the peer would wait for an answer, and the restart timer is already stopped,
  // so the link is closed.
  if (!verdict) {
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
    return;
  }
  if (matched) {
    link->chapOwnOutstanding = 0;
    // The Success travels as the reply of a good request, and RCA then reports our own challenge
    // as answered. From Req-Sent this passes through Ack-Sent to Opened, where chapTlu runs.
    tfPppAutomaton(link, verdict, TF_PPP_RCR_PLUS, TF_PPP_INDEX_CHAP);
    tfPppAutomaton(link, nullptr, TF_PPP_RCA, TF_PPP_INDEX_CHAP);
    return;
  }
  tfPppAutomaton(link, verdict, TF_PPP_RCR_MINUS, TF_PPP_INDEX_CHAP);
  // A challenge is answered once: the failed one is spent.  While failures are left the peer
  // gets a fresh challenge (the response stopped the restart timer, so nothing else would
  // ask again and the link would wait in authentication for good); then LCP closes.
  link->chapOwnOutstanding = 0;
  if (link->chapFailuresLeft) link->chapFailuresLeft--;
  // Starting from 3, the first and second failures leave 2 and 1 and bring a new challenge; the
  // third reaches 0 and closes LCP.
  if (link->chapFailuresLeft == 0) {
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
    return;
  }
  if (chapScr(link, nullptr) != 0) tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
}

void chapResendExpired(PppLink* link);

void chapResendTimer(StackTimer* timer, uint32_t*, uint32_t*) {
  auto* base = reinterpret_cast<uint8_t*>(timer);
  auto* link = reinterpret_cast<PppLink*>(base - offsetof(PppLink, chapResponseRecord));
  // An expiry that was already on its way when the response was stopped or replaced finds another
  // handle and is dropped.
  if (link->chapResponseTimer != timer) return;
  tfPppRunLocked(link, chapResendExpired);
}

void chapSendHeldResponse(PppLink* link) {
  // Sending consumes a packet, so a duplicate goes out and the original stays held for the next
  // resend.
  NetPacket* copy = tfPacketDuplicate(link->chapResponse);
  if (!copy) {
    chapStopResponse(link);
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_CHAP);
    return;
  }
  // The first transmission counts too. With maxConfigure 10 and a 3 s timer the response is sent
  // ten times, and the expiry after the tenth closes CHAP, about 30 s after the start.
  link->chapResponsesLeft--;
  link->chapResponseTimer = tfTimerStart(&link->chapResponseRecord, chapResendTimer, nullptr, nullptr,
                                         nullptr, link->chap.timerSeconds * 1000u, 0);
  tfPppSendControl(link, copy);
}

void chapResendExpired(PppLink* link) {
  // This timer has run out, so its handle is cleared before chapStopResponse could try to cancel
  // it.
  link->chapResponseTimer = nullptr;
  if (!link->chapResponse) return;
  if (link->chapResponsesLeft == 0) {
    chapStopResponse(link);
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_CHAP);
    return;
  }
  chapSendHeldResponse(link);
}

// The responder's side: the peer's challenge.
void chapChallenge(PppLink* link, NetPacket* p) {
  const uint8_t* d = p->data + 4;
  uint32_t rest = p->totalLength - 4;
  uint32_t size = rest >= 1 ? d[0] : 0;
  const char* secret = link->chapLocalSecret;
  // A challenge equal to our own outstanding one is ours reflected: answering it would hand
  // the peer the response to the very challenge it must answer.
  bool reflected = link->chapOwnOutstanding && size == TF_PPP_CHALLENGE_BYTES &&
                   rest >= 1 + size && memcmp(d + 1, link->chapOwnChallenge, size) == 0;
  // The size limit also bounds the copy into chapPeerChallenge. Without a local secret the
  // challenge is dropped unanswered.
  if (size == 0 || size > TF_PPP_CHALLENGE_BYTES || rest < 1 + size || !secret || !secret[0] ||
      reflected) {
    tfPacketFree(p);
    return;
  }
  // The earlier response is given up only after the new challenge has passed the checks, so a
  // malformed one does not disturb it.
  chapStopResponse(link);
  uint8_t id = p->data[1];
  // Challenge and identifier are kept because the packet is freed before the digest is made, and
  // the verdict must carry this identifier.
  memcpy(link->chapPeerChallenge, d + 1, size);
  link->chapPeerChallengeLength = static_cast<uint8_t>(size);
  link->chapPeerChallengeId = id;
  tfPacketFree(p);
  const char* name = link->chapLocalName ? link->chapLocalName : "";
  uint32_t nl = static_cast<uint32_t>(strlen(name));
  NetPacket* r = tfPppNewControl(link, TF_PPP_PROTOCOL_CHAP, kResponse, id, 1 + kDigestBytes + nl);
  if (!r) {
    tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_CHAP);
    return;
  }
  r->data[4] = kDigestBytes;
  chapDigest(id, secret, link->chapPeerChallenge, size, r->data + 5);
  memcpy(r->data + 5 + kDigestBytes, name, nl);
  tfPut16(r->data + 2, static_cast<uint16_t>(r->totalLength));
  link->chapResponse = r;
  link->chapResponsesLeft = link->chap.maxConfigure;
  chapSendHeldResponse(link);
}

void chapSuccess(PppLink* link, NetPacket* p) {
  if (!link->chapResponse && link->chap.state == TF_PPP_OPENED) {
    tfPacketFree(p);
    return;
  }
  // A Success is believed only while a response is held and when it names the same identifier;
  // others are dropped.
  if (!link->chapResponse || p->data[1] != link->chapPeerChallengeId) {
    tfPacketFree(p);
    return;
  }
  chapStopResponse(link);
  tfPacketFree(p);
  if (link->chap.state != TF_PPP_OPENED) tfPppAutomaton(link, nullptr, TF_PPP_RCA, TF_PPP_INDEX_CHAP);
  // When this end demands nothing, no response from the peer will raise RCR+, and RCA alone does
  // not reach Opened. The state is therefore set by hand and chapTlu called directly. When both
  // ends require CHAP, this step is skipped and the peer's response completes the exchange.
  if (!tfPppRequiresChap(link) && link->chap.state != TF_PPP_OPENED) {
    link->chap.state = TF_PPP_OPENED;
    chapTlu(link, nullptr);
  }
}
}  // namespace

// Entries are found by position, so their order must follow the action numbers.
const PppAction tfPppChapActions[TF_PPP_ACTIONS] = {
    chapTls, chapTlf, chapTlu, chapTld, chapIrc, chapZrc, chapScr,
    tfPppActionSca, tfPppActionSca, chapScj, chapStr, chapSta, tfPppActionSer, tfPppActionDiscard};

// Clears what an earlier connection left: the held response, the open challenge and the used-up
// failures.
void tfPppChapPrepare(PppLink* link) {
  chapStopResponse(link);
  link->chap.state = TF_PPP_INITIAL;
  link->chap.restartCounter = link->chap.maxConfigure;
  link->chapFailuresLeft = 3;
  link->chapOwnOutstanding = 0;
}

void tfPppChapInput(PppLink* link, NetPacket* p) {
  // With 4 bytes assured, the handlers can read code and identifier and subtract the header from
  // the length.
  if (tfPppCheckLength(p, 4) != 0) {
    tfPacketFree(p);
    return;
  }
  switch (p->data[0]) {
    case kChallenge: chapChallenge(link, p); return;
    case kResponse: chapResponse(link, p); return;
    case kSuccess: chapSuccess(link, p); return;
    case kFailure:
      // A Failure without a held response answers nothing we sent and must not close the link.
      if (!link->chapResponse) {
        tfPacketFree(p);
        return;
      }
      chapStopResponse(link);
      tfPacketFree(p);
      tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
      return;
    // The packet goes along with the event, since chapScj needs it for the Code-Reject.
    default: tfPppAutomaton(link, p, TF_PPP_RUC, TF_PPP_INDEX_CHAP); return;
  }
}
