// The authentication phase between LCP up and IPCP: which directions authenticate with which
// protocol, the PAP wait for the peer, and the start of IPCP once every direction is done.
#include "tcpip/core/link/tf_ppp_internal.h"

namespace {
uint8_t tfPppProtocolIndexOfAuth(uint8_t auth) {
  return auth == TF_PPP_AUTH_PAP ? TF_PPP_INDEX_PAP : auth == TF_PPP_AUTH_CHAP ? TF_PPP_INDEX_CHAP : 0;
}

// The handle is cleared before the close because tfPppAuthPhase arms a new wait only while it is
// null.
void tfPppAuthWaitExpired(PppLink* link) {
  link->authWaitTimer = nullptr;
  tfPppAutomaton(link, nullptr, TF_PPP_CLOSE, TF_PPP_INDEX_LCP);
}

void tfPppAuthWaitTimer(StackTimer* timer, uint32_t*, uint32_t*) {
  auto* base = reinterpret_cast<uint8_t*>(timer);
  // The timer record lies inside PppLink, so stepping back by its offset yields the link. An
  // expiry whose handle was cleared or replaced meanwhile is ignored.
  auto* link = reinterpret_cast<PppLink*>(base - offsetof(PppLink, authWaitRecord));
  if (link->authWaitTimer != timer) return;
  tfPppRunLocked(link, tfPppAuthWaitExpired);
}

// Up must come first: it takes the protocol out of Initial, and Open then starts the exchange.
void tfPppStartProtocol(PppLink* link, uint8_t index) {
  tfPppAutomaton(link, nullptr, TF_PPP_UP, index);
  tfPppAutomaton(link, nullptr, TF_PPP_OPEN, index);
}
}  // namespace

// Reason 0 starts the protocols and then checks for completion; 2 and 3 only repeat the check
// (chapTlu passes 3), and other reasons do nothing.
void tfPppAuthPhase(PppLink* link, int32_t reason) {
  uint8_t by_us = link->lcpPeer.authIndex;   // the peer requires it of this end
  uint8_t of_peer = (link->lcpWantFlags & (1u << 3)) ? link->lcpAcked.authIndex : 0;
  if (reason == 0) {
    if (by_us) tfPppStartProtocol(link, tfPppProtocolIndexOfAuth(by_us));
    if (of_peer) {
      if (of_peer == TF_PPP_AUTH_PAP && !link->authWaitTimer) {
        // With PAP the peer speaks first, so this end can only limit how long it waits: 3 s times
        // 10 tries gives 30000 ms.
        uint32_t wait = link->pap.timerSeconds * link->pap.maxConfigure * 1000u;
        link->authWaitTimer = tfTimerStart(&link->authWaitRecord, tfPppAuthWaitTimer, nullptr,
                                           nullptr, nullptr, wait, 0);
      }
      tfPppStartProtocol(link, tfPppProtocolIndexOfAuth(of_peer));
    }
  } else if (reason != 2 && reason != 3) {
    return;
  }
  bool done = true;
  const uint8_t directions[2] = {by_us, of_peer};
  // A direction without authentication is 0 and counts as done, so with neither required IPCP
  // starts at once.
  for (uint8_t auth : directions) {
    if (auth && link->protocols[tfPppProtocolIndexOfAuth(auth)]->state != TF_PPP_OPENED) done = false;
  }
  // The Initial test keeps a repeated call from starting IPCP twice.
  if (done && link->ipcp.state == TF_PPP_INITIAL) {
    tfPppAutomaton(link, nullptr, TF_PPP_UP, TF_PPP_INDEX_IPCP);
    tfPppAutomaton(link, nullptr, TF_PPP_OPEN, TF_PPP_INDEX_IPCP);
  }
}

void tfPppAuthDefaults(PppLink* link) {
  tfPppControlDefaults(&link->pap, tfPppPapActions, 0);
  tfPppControlDefaults(&link->chap, tfPppChapActions, 0);
  link->papAttemptsLeft = 3;
  link->chapFailuresLeft = 3;
}

void tfPppAuthFree(PppLink* link) {
  char** const texts[5] = {&link->papUser, &link->papPassword, &link->chapLocalName,
                           &link->chapLocalSecret, &link->chapChallengeName};
  // Slots are nulled after the free, so a second call finds nothing to release.
  for (char** text : texts) {
    if (*text) {
      // Passwords and secrets do not outlive their use in freed memory.
      for (char* c = *text; *c; ++c) *c = 0;
      tfOsHeapFree(*text);
      *text = nullptr;
    }
  }
}
