// Whatever a peer sends, in any phase of the link, is handled without touching memory the
// link does not own (the sanitizers watch) and without leaking packets: frames of every
// protocol with random codes, lengths and options, a deterministic stream per seed, with the
// clock running between them.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
// Feeds seeded streams of damaged and well-formed PPP frames into a link with authentication and
// header compression configured. Lcg supplies the random choices, randomOptions builds option
// lists whose lengths may be wrong, and the test wraps the data in a packet and a frame, sometimes
// corrupts the result, and feeds it. Replies are discarded and not compared, so a run fails
// through a crash or a checker's report. An added or removed draw changes everything later in that
// seed's stream.
struct Lcg {
  uint32_t s;
  uint32_t next() {
    s = s * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, so they are dropped. From state 1 the next
    // state is 1103527590 and the result 4310654.
    return s >> 8;
  }
  uint8_t byte() { return static_cast<uint8_t>(next()); }
};

// Any name gets the secret that the test also configures locally.
const char* secretFor(const char*) { return "s"; }
int32_t papOk(const char*, const char*) { return 1; }

Bytes randomOptions(Lcg& r) {
  Bytes o;
  int n = static_cast<int>(r.next() % 5);
  for (int i = 0; i < n; ++i) {
    uint8_t type = static_cast<uint8_t>(r.next() % 9);
    // Types are usually 0 to 8; one time in four a redraw widens the range to 0 to 139.
    if (r.next() % 4 == 0) type = static_cast<uint8_t>(r.next() % 140);
    uint8_t length = static_cast<uint8_t>(r.next() % 8);
    o.push_back(type);
    o.push_back(length);
    // Length counts the two head bytes: 5 adds three value bytes, while 0 and 1 are sent as they
    // are with no value.
    for (uint8_t k = 2; k < length; ++k) o.push_back(r.byte());
  }
  // A stray last byte leaves an option head cut in half.
  if (r.next() % 5 == 0) o.push_back(r.byte());
  return o;
}

TEST(ppp_robustness, RandomFramesInEveryPhase) {
  const uint16_t protocols[] = {TF_PPP_PROTOCOL_LCP, TF_PPP_PROTOCOL_IPCP, TF_PPP_PROTOCOL_PAP,
                                TF_PPP_PROTOCOL_CHAP, TF_PPP_PROTOCOL_VJ_COMPRESSED,
                                TF_PPP_PROTOCOL_VJ_UNCOMPRESSED, TF_PPP_PROTOCOL_IP, 0xC025, 0x1234};
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    Lcg r{seed};
    PppLine l;
    l.add(seed % 2 == 0);
    // Seeds 3, 6, 9 and 12 ask for PAP and also start with LCP opened below; the others ask for
    // CHAP.
    l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, be16(seed % 3 ? TF_PPP_PROTOCOL_CHAP : TF_PPP_PROTOCOL_PAP));
    l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_REMOTE, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_CHAP));
    l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MAGIC, Bytes{1});
    l.option(TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_NAME, textBytes("n"));
    l.option(TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_SECRET, textBytes("s"));
    l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, TF_PPP_IPCP_COMPRESSION, be16(0x002D));
    l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_COMPRESSION, be16(0x002D));
    l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_ADDRESS, be32(0));
    tfPppInstallAuthCheck(l.ifp, tfPppAuthCallback(secretFor), TF_PPP_PROTOCOL_CHAP);
    tfPppInstallAuthCheck(l.ifp, tfPppAuthCallback(papOk), TF_PPP_PROTOCOL_PAP);
    // Starts a finished link again, so later frames still meet a running negotiation.
    l.onEvent = [](PppLine& x, int32_t e) {
      if (e == TF_PPP_EVENT_FINISHED) x.configure(ip4(198, 51, 100, 1));
    };
    l.configure(ip4(198, 51, 100, 1));
    if (seed % 3 == 0) pppOpenLcp(l);
    for (int i = 0; i < 1500; ++i) {
      uint16_t protocol = protocols[r.next() % (sizeof protocols / sizeof protocols[0])];
      Bytes info;
      uint32_t kind = r.next() % 4;
      if (kind == 0) {
        // Raw bytes of any length.
        size_t n = r.next() % 64;
        for (size_t k = 0; k < n; ++k) info.push_back(r.byte());
      } else {
        Bytes data = kind == 1 ? randomOptions(r) : Bytes{};
        if (kind >= 2) {
          size_t n = r.next() % 60;
          // The first byte may claim up to 69 bytes while at most 59 follow.
          data.push_back(static_cast<uint8_t>(r.next() % 70));
          for (size_t k = 0; k < n; ++k) data.push_back(r.byte());
        }
        info = pppPacket(static_cast<uint8_t>(1 + r.next() % 12), static_cast<uint8_t>(r.next() % 4), data);
        // Overwrites the packet's own length field, so it can disagree with the bytes present.
        if (r.next() % 6 == 0) tfPut16(&info[2], static_cast<uint16_t>(r.next() % 80));
      }
      Bytes wire = pppTestFrame(protocol, info, 0xFFFFFFFFu, r.next() % 4 == 0, r.next() % 4 == 0);
      // The mask is 1 to 255, so the chosen byte really changes.
      if (r.next() % 10 == 0) wire[r.next() % wire.size()] ^= static_cast<uint8_t>(1 + r.next() % 255);
      if (r.next() % 10 == 0) wire.resize(r.next() % wire.size());
      l.feed(wire);
      l.line.clear();
      if (r.next() % 8 == 0) FrameHarness::ticks(1 + r.next() % 400);
    }
    SUCCEED() << "seed " << seed << " state " << int(l.lcpState());
  }
}
}  // namespace
