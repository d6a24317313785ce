// Authentication after LCP: CHAP with MD5 in both roles, PAP in both roles, and MD5 itself
// (RFC 1321's suite, and responses equal to python's hashlib).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tcpip/core/support/tf_md5.h"
#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
constexpr uint32_t kAddress = ip4(198, 51, 100, 1);

Bytes md5(const Bytes& data) {
  TfMd5 m;
  tfMd5Init(&m);
  tfMd5Update(&m, data.data(), static_cast<uint32_t>(data.size()));
  Bytes out(16);
  tfMd5Final(&m, out.data());
  return out;
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
  return s;
}

TEST(ppp_md5, Rfc1321Suite) {
  struct Row {
    const char* text;
    const char* digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(hex(md5(textBytes(r.text))), r.digest) << '"' << r.text << '"';
    // The same text fed in chunks of several sizes gives the same digest.
    size_t n = std::strlen(r.text);
    for (size_t chunk = 1; chunk <= 9 && n > 0; chunk += 4) {
      TfMd5 m;
      tfMd5Init(&m);
      for (size_t at = 0; at < n; at += chunk) tfMd5Update(&m, r.text + at, static_cast<uint32_t>(std::min(chunk, n - at)));
      Bytes out(16);
      tfMd5Final(&m, out.data());
      EXPECT_EQ(hex(out), r.digest) << '"' << r.text << "\" in chunks of " << chunk;
    }
  }
}

// ---- CHAP ----------------------------------------------------------------------------------

int g_lookups = 0;
const char* g_name = "peer";
const char* g_secret = "shared";
const char* chapSecret(const char* name) {
  ++g_lookups;
  return std::strcmp(name, g_name) == 0 ? g_secret : nullptr;
}

Bytes chapValue(uint8_t id, const std::string& secret, const Bytes& challenge) {
  return md5(Bytes{id} + textBytes(secret) + challenge);
}

Bytes chapResponse(uint8_t size, const Bytes& value, const std::string& name) {
  return Bytes{size} + value + textBytes(name);
}

struct Challenged {
  PppLine l;
  uint8_t id = 0;
  Bytes challenge;
  Bytes name;
};

// A server that requires CHAP of its peer, with LCP up and its challenge read.
void requireChap(Challenged& c) {
  c.l.add(true);
  ASSERT_EQ(c.l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_CHAP)), 0);
  ASSERT_EQ(c.l.option(TF_PPP_PROTOCOL_CHAP, TF_PPP_REMOTE, TF_PPP_CHAP_NAME, textBytes("probe")), 0);
  ASSERT_EQ(tfPppInstallAuthCheck(c.l.ifp, tfPppAuthCallback(chapSecret), TF_PPP_PROTOCOL_CHAP), 0);
  c.l.configure(kAddress);
  std::vector<PppFrame> f = pppOpenLcp(c.l);
  ASSERT_EQ(c.l.lcpState(), TF_PPP_OPENED);
  std::vector<PppControl> chap = pppControls(f, TF_PPP_PROTOCOL_CHAP);
  ASSERT_EQ(chap.size(), 1u);
  ASSERT_EQ(chap[0].code, 1);
  ASSERT_EQ(chap[0].data.size(), 1u + 48 + 5);
  ASSERT_EQ(chap[0].data[0], 48);
  c.id = chap[0].identifier;
  c.challenge.assign(chap[0].data.begin() + 1, chap[0].data.begin() + 49);
  c.name.assign(chap[0].data.begin() + 49, chap[0].data.end());
}

std::vector<PppControl> chapAnswers(PppLine& l) { return pppControls(l.frames(), TF_PPP_PROTOCOL_CHAP); }

TEST(ppp_chap, RightResponseSucceedsAndIpcpStarts) {
  g_name = "peer", g_secret = "shared";
  Challenged c;
  requireChap(c);
  EXPECT_EQ(c.name, textBytes("probe"));
  c.l.send(TF_PPP_PROTOCOL_CHAP, pppPacket(2, c.id, chapResponse(16, chapValue(c.id, "shared", c.challenge), "peer")));
  std::vector<PppFrame> f = c.l.frames();
  std::vector<PppControl> chap = pppControls(f, TF_PPP_PROTOCOL_CHAP);
  ASSERT_EQ(chap.size(), 1u);
  EXPECT_EQ(chap[0].code, 3);
  EXPECT_EQ(chap[0].data, textBytes("Login successful."));
  EXPECT_EQ(c.l.link()->chap.state, TF_PPP_OPENED);
  EXPECT_TRUE(c.l.hasEvent(TF_PPP_EVENT_CHAP_UP));
  bool ipcp_request = false;
  for (const PppControl& x : pppControls(f, TF_PPP_PROTOCOL_IPCP)) ipcp_request |= x.code == 1;
  EXPECT_TRUE(ipcp_request);
}

// Our Success was lost, so the peer says it again: it hears Success again, and the secret is
// not looked up a second time.
TEST(ppp_chap, RepeatedResponseAfterSuccessIsAnsweredWithoutACheck) {
  g_name = "peer", g_secret = "shared";
  Challenged c;
  requireChap(c);
  Bytes response = pppPacket(2, c.id, chapResponse(16, chapValue(c.id, "shared", c.challenge), "peer"));
  c.l.send(TF_PPP_PROTOCOL_CHAP, response);
  c.l.frames();
  int lookups = g_lookups;
  c.l.send(TF_PPP_PROTOCOL_CHAP, response);
  std::vector<PppControl> chap = chapAnswers(c.l);
  ASSERT_EQ(chap.size(), 1u);
  EXPECT_EQ(chap[0].code, 3);
  EXPECT_EQ(chap[0].identifier, c.id);
  EXPECT_EQ(g_lookups, lookups);
  EXPECT_EQ(c.l.link()->chapSuccesses, 1u);
}

// Responses that must fail, each answered "Login failed.".  The bad value sizes carry the
// right digest in their first 16 bytes, and the empty-secret one is right for an empty secret.
TEST(ppp_chap, ResponsesThatFail) {
  struct Row {
    const char* name;
    std::string lookupName, lookupSecret;  // what the look-up knows
    std::string peerName, peerSecret;      // what the peer answers with
    int size;                              // value size sent (the digest, padded or cut)
  } rows[] = {
      {"wrong secret", "peer", "shared", "peer", "guess", 16},
      {"no secret for the name", "someone", "shared", "peer", "", 16},
      {"empty secret from the look-up", "peer", "", "peer", "", 16},
      {"value size 8", "peer", "shared", "peer", "shared", 8},
      {"value size 200", "peer", "shared", "peer", "shared", 200},
      {"name with a zero byte", "peer", "shared", std::string("peer\0x", 6), "shared", 16},
  };
  for (const Row& r : rows) {
    g_name = r.lookupName.c_str();
    g_secret = r.lookupSecret.c_str();
    Challenged c;
    requireChap(c);
    Bytes value = chapValue(c.id, r.peerSecret, c.challenge);
    value.resize(static_cast<size_t>(r.size), 0xA5);
    c.l.send(TF_PPP_PROTOCOL_CHAP, pppPacket(2, c.id, chapResponse(static_cast<uint8_t>(r.size), value, r.peerName)));
    std::vector<PppControl> chap = chapAnswers(c.l);
    ASSERT_EQ(chap.size(), 2u) << r.name;
    EXPECT_EQ(chap[0].code, 4) << r.name;
    EXPECT_EQ(chap[0].data, textBytes("Login failed.")) << r.name;
    EXPECT_NE(c.l.link()->chap.state, TF_PPP_OPENED) << r.name;
    // A fresh challenge follows: the failed one is spent.
    EXPECT_EQ(chap[1].code, 1) << r.name;
    EXPECT_NE(chap[1].identifier, c.id) << r.name;
  }
  // A value size that runs past the packet is no response at all.
  g_name = "peer", g_secret = "shared";
  Challenged c;
  requireChap(c);
  c.l.send(TF_PPP_PROTOCOL_CHAP, pppPacket(2, c.id, Bytes{40} + chapValue(c.id, "shared", c.challenge)));
  for (const PppControl& x : chapAnswers(c.l)) EXPECT_NE(x.code, 3);
  EXPECT_NE(c.l.link()->chap.state, TF_PPP_OPENED);
}

// Each failure spends its challenge and a fresh one follows; a second response to a spent
// challenge is not checked again.  After three failures the authenticator closes the link.
TEST(ppp_chap, ThirdFailureClosesTheLink) {
  g_name = "peer", g_secret = "shared";
  Challenged c;
  requireChap(c);
  std::vector<PppFrame> f;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.l.lcpState(), TF_PPP_OPENED) << i;
    Bytes wrong = pppPacket(2, c.id, chapResponse(16, chapValue(c.id, "guess", c.challenge), "peer"));
    c.l.send(TF_PPP_PROTOCOL_CHAP, wrong);
    f = c.l.frames();
    if (i == 2) break;
    std::vector<PppControl> chap = pppControls(f, TF_PPP_PROTOCOL_CHAP);
    ASSERT_EQ(chap.size(), 2u) << i;
    ASSERT_EQ(chap[1].code, 1) << i;
    // The right answer to the spent challenge is no answer at all.
    int lookups = g_lookups;
    c.l.send(TF_PPP_PROTOCOL_CHAP,
             pppPacket(2, c.id, chapResponse(16, chapValue(c.id, "shared", c.challenge), "peer")));
    EXPECT_TRUE(chapAnswers(c.l).empty()) << i;
    EXPECT_EQ(g_lookups, lookups) << i;
    c.id = chap[1].identifier;
    c.challenge.assign(chap[1].data.begin() + 1, chap[1].data.begin() + 49);
  }
  bool terminate = false;
  for (const PppControl& x : pppControls(f, TF_PPP_PROTOCOL_LCP)) terminate |= x.code == 5;
  EXPECT_TRUE(terminate);
  EXPECT_EQ(c.l.lcpState(), TF_PPP_CLOSING);
}

struct Vector {
  uint8_t id;
  const char* secret;
  std::vector<uint8_t> challenge;
  std::vector<uint8_t> digest;
};
const Vector kVectors[] = {
#include "chap_vectors.inc"
};

// A client willing to answer CHAP as "probe", with LCP up after the peer asked for CHAP.
void chapResponder(PppLine& l, const char* secret) {
  l.add(false);
  ASSERT_EQ(l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_REMOTE, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_CHAP)), 0);
  ASSERT_EQ(l.option(TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_NAME, textBytes("probe")), 0);
  ASSERT_EQ(l.option(TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_SECRET, textBytes(secret)), 0);
  l.configure(kAddress);
  pppOpenLcp(l, pppOption(3, be16(TF_PPP_PROTOCOL_CHAP) + Bytes{5}));
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
}

// The responder: a client willing to do CHAP answers each challenge with the digest hashlib
// computes for the same identifier, secret and challenge, then goes on to IPCP on Success.
TEST(ppp_chap, ResponderMatchesHashlib) {
  for (const Vector& v : kVectors) {
    PppLine l;
    chapResponder(l, v.secret);
    l.send(TF_PPP_PROTOCOL_CHAP, pppPacket(1, v.id, Bytes{static_cast<uint8_t>(v.challenge.size())} + v.challenge + textBytes("peer")));
    std::vector<PppControl> chap = chapAnswers(l);
    ASSERT_EQ(chap.size(), 1u);
    EXPECT_EQ(chap[0].code, 2);
    EXPECT_EQ(chap[0].identifier, v.id);
    EXPECT_EQ(chap[0].data, Bytes{16} + v.digest + textBytes("probe")) << v.secret;
    l.send(TF_PPP_PROTOCOL_CHAP, pppPacket(3, v.id, textBytes("welcome")));
    std::vector<PppFrame> f = l.frames();
    EXPECT_EQ(l.link()->chap.state, TF_PPP_OPENED);
    EXPECT_TRUE(l.hasEvent(TF_PPP_EVENT_CHAP_UP));
    bool ipcp_request = false;
    for (const PppControl& x : pppControls(f, TF_PPP_PROTOCOL_IPCP)) ipcp_request |= x.code == 1;
    EXPECT_TRUE(ipcp_request);
  }
}

// Unanswered, the response goes again every 3 s, ten times in all.
TEST(ppp_chap, ResponseResentUntilAnswered) {
  PppLine l;
  chapResponder(l, "s");
  l.send(TF_PPP_PROTOCOL_CHAP, pppPacket(1, 4, Bytes{4, 1, 2, 3, 4}));
  std::vector<uint32_t> at;
  uint32_t start = tfClock.now;
  Bytes first;
  for (int i = 0; i <= 4000; ++i) {
    for (const PppControl& x : chapAnswers(l)) {
      if (x.code != 2) continue;
      if (first.empty()) first = x.data;
      EXPECT_EQ(x.data, first);
      at.push_back(tfClock.now - start);
    }
    FrameHarness::ticks(1);
  }
  ASSERT_EQ(at.size(), 10u);
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], 3000u * i);
}

// A challenge equal to the one we are waiting to have answered is ours reflected: answering
// it would give the peer the response it owes us.  Any other challenge is answered.
TEST(ppp_chap, ReflectedChallengeIsNotAnswered) {
  g_name = "peer", g_secret = "shared";
  Challenged c;
  c.l.add(true);
  c.l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_CHAP));
  c.l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_REMOTE, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_CHAP));
  c.l.option(TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_NAME, textBytes("peer"));
  c.l.option(TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_SECRET, textBytes("shared"));
  tfPppInstallAuthCheck(c.l.ifp, tfPppAuthCallback(chapSecret), TF_PPP_PROTOCOL_CHAP);
  c.l.configure(kAddress);
  std::vector<PppFrame> f = pppOpenLcp(c.l, pppOption(3, be16(TF_PPP_PROTOCOL_CHAP) + Bytes{5}));
  ASSERT_EQ(c.l.lcpState(), TF_PPP_OPENED);
  std::vector<PppControl> chap = pppControls(f, TF_PPP_PROTOCOL_CHAP);
  ASSERT_EQ(chap.size(), 1u);
  Bytes ours(chap[0].data.begin() + 1, chap[0].data.begin() + 49);
  c.l.send(TF_PPP_PROTOCOL_CHAP, pppPacket(1, chap[0].identifier, Bytes{48} + ours + textBytes("x")));
  EXPECT_TRUE(chapAnswers(c.l).empty()) << "our own challenge was answered";
  Bytes other = ours;
  other[47] ^= 1;
  c.l.send(TF_PPP_PROTOCOL_CHAP, pppPacket(1, 9, Bytes{48} + other + textBytes("x")));
  std::vector<PppControl> answers = chapAnswers(c.l);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, 2);
  EXPECT_EQ(answers[0].data, Bytes{16} + chapValue(9, "shared", other) + textBytes("peer"));
}

// Challenges come from the unpredictable generator: two links never send the same one.
TEST(ppp_chap, ChallengesDiffer) {
  g_name = "peer", g_secret = "shared";
  Challenged a, b;
  requireChap(a);
  requireChap(b);
  EXPECT_NE(a.challenge, b.challenge);
}

// The challenge is not what the cheap shift-register generator would have given from its
// state just before (in any of the ways 48 bytes could be taken from it): it comes from the
// unpredictable generator.
TEST(ppp_chap, ChallengeIsNotTheShiftRegisters) {
  g_name = "peer", g_secret = "shared";
  PppLine l;
  l.add(true);
  l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_CHAP));
  tfPppInstallAuthCheck(l.ifp, tfPppAuthCallback(chapSecret), TF_PPP_PROTOCOL_CHAP);
  l.configure(kAddress);
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(1, 0x40, {}));
  const PppControl* request = nullptr;
  std::vector<PppControl> c = pppControls(l.frames(), TF_PPP_PROTOCOL_LCP);
  for (const PppControl& x : c) {
    if (x.code == 1) request = &x;
  }
  ASSERT_NE(request, nullptr);
  TfRandomState before = tfRandomState;
  std::vector<Bytes> candidates(4);
  for (int i = 0; i < 48; ++i) candidates[0].push_back(static_cast<uint8_t>(tfRandom()));
  tfRandomState = before;
  for (int i = 0; i < 48; ++i) candidates[1].push_back(static_cast<uint8_t>(tfRandom() >> 24));
  tfRandomState = before;
  for (int i = 0; i < 12; ++i) candidates[2] = candidates[2] + be32(tfRandom());
  tfRandomState = before;
  for (int i = 0; i < 12; ++i) {
    uint32_t w = tfRandom();
    candidates[3] = candidates[3] + Bytes{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
  }
  tfRandomState = before;
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(2, request->identifier, request->data));
  std::vector<PppControl> chap = pppControls(l.frames(), TF_PPP_PROTOCOL_CHAP);
  ASSERT_EQ(chap.size(), 1u);
  Bytes challenge(chap[0].data.begin() + 1, chap[0].data.begin() + 49);
  for (const Bytes& x : candidates) EXPECT_NE(challenge, x) << hex(challenge);
}

// ---- PAP -----------------------------------------------------------------------------------

int32_t papCheck(const char* user, const char* password) {
  return std::strcmp(user, "peer") == 0 && std::strcmp(password, "opensesame") == 0;
}

TEST(ppp_pap, AuthenticatorAnswers) {
  struct Row {
    const char* name;
    Bytes request;
    bool accepted;
    Bytes padding = {};  // bytes of the frame past the packet's Length
  } rows[] = {
      {"right", Bytes{4} + textBytes("peer") + Bytes{10} + textBytes("opensesame"), true},
      {"wrong password", Bytes{4} + textBytes("peer") + Bytes{5} + textBytes("guess"), false},
      {"password runs past the packet", Bytes{4} + textBytes("peer") + Bytes{40} + textBytes("opensesame"), false},
      {"name runs past the packet", Bytes{200} + textBytes("peer"), false},
      {"zero byte in the password", Bytes{4} + textBytes("peer") + Bytes{12} + textBytes("opensesame") + Bytes{0, 'x'}, false},
      // The right password, but in the frame's padding: the packet ends at its length byte.
      {"password past the Length", Bytes{4} + textBytes("peer") + Bytes{10}, false, textBytes("opensesame")},
      {"name past the Length", Bytes{4}, false, textBytes("peer") + Bytes{10} + textBytes("opensesame")},
  };
  for (const Row& r : rows) {
    PppLine l;
    l.add(true);
    l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_PAP));
    tfPppInstallAuthCheck(l.ifp, tfPppAuthCallback(papCheck), TF_PPP_PROTOCOL_PAP);
    l.configure(kAddress);
    pppOpenLcp(l);
    ASSERT_EQ(l.lcpState(), TF_PPP_OPENED) << r.name;
    l.send(TF_PPP_PROTOCOL_PAP, pppPacket(1, 0x33, r.request) + r.padding);
    std::vector<PppFrame> f = l.frames();
    std::vector<PppControl> pap = pppControls(f, TF_PPP_PROTOCOL_PAP);
    ASSERT_EQ(pap.size(), 1u) << r.name;
    EXPECT_EQ(pap[0].identifier, 0x33);
    std::string text = r.accepted ? "Login successful." : "Login failed.";
    EXPECT_EQ(pap[0].code, r.accepted ? 2 : 3) << r.name;
    EXPECT_EQ(pap[0].data, Bytes{static_cast<uint8_t>(text.size())} + textBytes(text)) << r.name;
    bool terminate = false;
    for (const PppControl& x : pppControls(f, TF_PPP_PROTOCOL_LCP)) terminate |= x.code == 5;
    EXPECT_EQ(terminate, !r.accepted) << r.name;
    EXPECT_EQ(l.link()->pap.state == TF_PPP_OPENED, r.accepted) << r.name;
    EXPECT_EQ(l.hasEvent(TF_PPP_EVENT_PAP_UP), r.accepted) << r.name;
  }
}

// The authenticator waits for the peer's request as long as a peer would keep sending it
// (timer x requests), then closes the link.
TEST(ppp_pap, AuthenticatorGivesUpWaiting) {
  PppLine l;
  l.add(true);
  l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_PAP));
  tfPppInstallAuthCheck(l.ifp, tfPppAuthCallback(papCheck), TF_PPP_PROTOCOL_PAP);
  l.configure(kAddress);
  pppOpenLcp(l);
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
  FrameHarness::advanceMs(29990);
  EXPECT_EQ(l.lcpState(), TF_PPP_OPENED);
  FrameHarness::advanceMs(20);
  EXPECT_EQ(l.lcpState(), TF_PPP_CLOSING);
}

// The peer's side: asked for PAP, the client sends its name and password, and an Ack opens
// the way to IPCP.
TEST(ppp_pap, PeerSendsItsCredentials) {
  PppLine l;
  l.add(false);
  l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_REMOTE, TF_PPP_LCP_AUTH, be16(TF_PPP_PROTOCOL_PAP));
  l.option(TF_PPP_PROTOCOL_PAP, TF_PPP_LOCAL, TF_PPP_PAP_USER, textBytes("probe"));
  l.option(TF_PPP_PROTOCOL_PAP, TF_PPP_LOCAL, TF_PPP_PAP_PASSWORD, textBytes("pw"));
  l.configure(kAddress);
  std::vector<PppFrame> f = pppOpenLcp(l, pppOption(3, be16(TF_PPP_PROTOCOL_PAP)));
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
  std::vector<PppControl> pap = pppControls(f, TF_PPP_PROTOCOL_PAP);
  ASSERT_EQ(pap.size(), 1u);
  EXPECT_EQ(pap[0].code, 1);
  EXPECT_EQ(pap[0].data, Bytes{5} + textBytes("probe") + Bytes{2} + textBytes("pw"));
  std::string text = "ok";
  l.send(TF_PPP_PROTOCOL_PAP, pppPacket(2, pap[0].identifier, Bytes{2} + textBytes(text)));
  std::vector<PppFrame> after = l.frames();
  EXPECT_EQ(l.link()->pap.state, TF_PPP_OPENED);
  bool ipcp_request = false;
  for (const PppControl& x : pppControls(after, TF_PPP_PROTOCOL_IPCP)) ipcp_request |= x.code == 1;
  EXPECT_TRUE(ipcp_request);
}
}  // namespace
