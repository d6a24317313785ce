// IPCP: the rules for the peer's address, the interface as IPCP leaves it, IPv4 over the link
// once it is up, a second IPCP up, and a peer that rejects IPCP.
#include <gtest/gtest.h>

#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
constexpr uint32_t kAddress = ip4(198, 51, 100, 1);
constexpr uint32_t kPeer = ip4(198, 51, 100, 2);
constexpr uint32_t kEtherAddress = ip4(192, 0, 2, 10);

// An Ethernet interface beside the PPP link, on 192.0.2.0/24.
void etherBeside() {
  static FrameHarness* h = nullptr;
  if (h) return;
  h = new FrameHarness;
  ASSERT_EQ(h->add("et9", kEtherAddress, 0xFFFFFF00u), 0);
}

std::vector<PppControl> ipcp(const std::vector<PppFrame>& f) { return pppControls(f, TF_PPP_PROTOCOL_IPCP); }

// LCP up on a server without authentication: IPCP starts at once.  Answers its request.
PppControl lcpUp(PppLine& l) {
  l.add(true);
  EXPECT_EQ(l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_ADDRESS, be32(0)), 0);
  EXPECT_EQ(l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, TF_PPP_IPCP_ADDRESS, be32(kAddress)), 0);
  l.configure(kAddress);
  std::vector<PppControl> c = ipcp(pppOpenLcp(l));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.empty() ? 0 : c[0].code, 1);
  return c.empty() ? PppControl{} : c[0];
}

// The peer's IP-Address: a unicast address that is neither ours nor on one of our other
// interfaces' subnets is acknowledged; anything else is rejected.
TEST(ppp_ipcp, PeerAddressRules) {
  etherBeside();
  struct Row {
    const char* name;
    uint32_t address;
    bool acked;
  } rows[] = {
      {"peer", kPeer, true},
      {"none asked, none to give", 0, false},
      {"loopback", ip4(127, 0, 0, 1), false},
      {"multicast", ip4(224, 0, 0, 5), false},
      {"limited broadcast", 0xFFFFFFFFu, false},
      {"our own", kAddress, false},
      {"on the Ethernet's subnet", ip4(192, 0, 2, 77), false},
      {"the Ethernet's own", kEtherAddress, false},
  };
  for (const Row& r : rows) {
    PppLine l;
    lcpUp(l);
    l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(1, 5, pppOption(3, be32(r.address))));
    std::vector<PppControl> c = ipcp(l.frames());
    ASSERT_EQ(c.size(), 1u) << r.name;
    EXPECT_EQ(c[0].code, r.acked ? 2 : 4) << r.name;
    EXPECT_EQ(c[0].data, pppOption(3, be32(r.address))) << r.name;
  }
}

// A configured address for the peer is what a peer asking for none (or another) is told.
TEST(ppp_ipcp, ConfiguredPeerAddressIsOffered) {
  PppLine l;
  l.add(true);
  l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_ADDRESS, be32(kPeer));
  l.configure(kAddress);
  pppOpenLcp(l);
  for (uint32_t asked : {0u, ip4(198, 51, 100, 9)}) {
    l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(1, 6, pppOption(3, be32(asked))));
    std::vector<PppControl> c = ipcp(l.frames());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 3);
    EXPECT_EQ(c[0].data, pppOption(3, be32(kPeer)));
  }
}

// Up, the interface has our address and the peer's, and IPv4 flows: the peer's echo request
// is answered over the link.  A second IPCP up applies the address again and says so.
TEST(ppp_ipcp, UpConfiguresTheInterfaceAndCarriesIpv4) {
  PppLine l;
  PppControl ours = lcpUp(l);
  EXPECT_EQ(ours.data, pppOption(3, be32(kAddress)));
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(1, 5, pppOption(3, be32(kPeer))));
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(2, ours.identifier, ours.data));
  l.frames();
  ASSERT_EQ(l.link()->ipcp.state, TF_PPP_OPENED);
  EXPECT_EQ(l.ifp->address[0], kAddress);
  EXPECT_EQ(tfNetIfPeerAddress(l.ifp), kPeer);
  EXPECT_TRUE(l.ifp->addressFlags[0] & TF_ADDR_CONFIGURED);
  std::vector<int32_t> expected{TF_PPP_EVENT_LCP_UP, TF_PPP_EVENT_IP_UP};
  EXPECT_EQ(l.events, expected);

  Ip4 h;
  h.source = kPeer;
  h.destination = kAddress;
  h.protocol = 1;
  l.send(TF_PPP_PROTOCOL_IP, tfIp(h, tfIcmp(8, 0, 0x12340001, textBytes("ping"))));
  std::vector<PppFrame> f = l.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].protocol, TF_PPP_PROTOCOL_IP);
  ASSERT_GE(f[0].info.size(), 28u);
  EXPECT_EQ(tfGet32(&f[0].info[12]), kAddress);
  EXPECT_EQ(tfGet32(&f[0].info[16]), kPeer);
  EXPECT_EQ(f[0].info[20], 0);  // echo reply

  // The peer negotiates IPCP again.
  l.events.clear();
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(1, 7, pppOption(3, be32(kPeer))));
  std::vector<PppControl> c = ipcp(l.frames());
  const PppControl* again = nullptr;
  for (const PppControl& x : c) {
    if (x.code == 1) again = &x;
  }
  ASSERT_NE(again, nullptr);
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(2, again->identifier, again->data));
  ASSERT_EQ(l.link()->ipcp.state, TF_PPP_OPENED);
  std::vector<int32_t> up_again{TF_PPP_EVENT_IP_UP_AGAIN, TF_PPP_EVENT_IP_UP};
  EXPECT_EQ(l.events, up_again);
  EXPECT_TRUE(l.ifp->addressFlags[0] & TF_ADDR_CONFIGURED);
  l.send(TF_PPP_PROTOCOL_IP, tfIp(h, tfIcmp(8, 0, 0x12340002, textBytes("ping"))));
  EXPECT_EQ(l.frames().size(), 1u);
}

// A Nak with another address for us is taken; the address IPCP then applies is that one.
TEST(ppp_ipcp, NakedAddressIsAdopted) {
  PppLine l;
  PppControl ours = lcpUp(l);
  uint32_t given = ip4(198, 51, 100, 9);
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(3, ours.identifier, pppOption(3, be32(given))));
  std::vector<PppControl> c = ipcp(l.frames());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].data, pppOption(3, be32(given)));
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(1, 5, pppOption(3, be32(kPeer))));
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(2, c[0].identifier, c[0].data));
  ASSERT_EQ(l.link()->ipcp.state, TF_PPP_OPENED);
  EXPECT_EQ(l.ifp->address[0], given);
}

// IPCP's option list ends at a lone trailing byte too.
TEST(ppp_ipcp, LoneTrailingByteEndsTheOptions) {
  PppLine l;
  lcpUp(l);
  Bytes options = pppOption(3, be32(kPeer)) + Bytes{0x03};
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(1, 5, options));
  std::vector<PppControl> c = ipcp(l.frames());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].code, 2);
  EXPECT_EQ(c[0].data, options);
}

// A peer that will not speak IPCP ends the link.
TEST(ppp_ipcp, RejectedIpcpClosesTheLink) {
  PppLine l;
  lcpUp(l);
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(8, 3, be16(TF_PPP_PROTOCOL_IPCP) + pppPacket(1, 0, {})));
  std::vector<int32_t> expected{TF_PPP_EVENT_LCP_UP, TF_PPP_EVENT_IPCP_FINISHED, TF_PPP_EVENT_CLOSING};
  // The events so far are reported; LCP's own down report follows them.
  ASSERT_GE(l.events.size(), 3u);
  EXPECT_EQ(std::vector<int32_t>(l.events.begin(), l.events.begin() + 3), expected);
  EXPECT_EQ(l.lcpState(), TF_PPP_CLOSING);
}
}  // namespace

// The peer's other options: a name server is given when one is offered, compression is Naked
// to the slots this end takes, and what this end does not take is rejected.
TEST(ppp_ipcp, NameServersAndCompressionRules) {
  const uint32_t kDns = ip4(198, 51, 100, 53);
  struct Row {
    const char* name;
    bool offerDns, acceptCompression;
    Bytes option;
    uint8_t code;
    Bytes answer;
  } rows[] = {
      {"name server asked, one offered", true, false, pppOption(129, be32(0)), 3, pppOption(129, be32(kDns))},
      {"name server asked, none offered", false, false, pppOption(129, be32(0)), 4, pppOption(129, be32(0))},
      {"the offered name server", true, false, pppOption(129, be32(kDns)), 2, pppOption(129, be32(kDns))},
      {"compression not taken", false, false, pppOption(2, be16(0x002D) + Bytes{15, 1}), 4, pppOption(2, be16(0x002D) + Bytes{15, 1})},
      {"compression with too many slots", false, true, pppOption(2, be16(0x002D) + Bytes{15, 1}), 3, pppOption(2, be16(0x002D) + Bytes{1, 1})},
      {"compression as taken", false, true, pppOption(2, be16(0x002D) + Bytes{1, 0}), 2, pppOption(2, be16(0x002D) + Bytes{1, 0})},
      {"compression of the wrong size", false, true, pppOption(2, be16(0x002D) + Bytes{1}), 4, pppOption(2, be16(0x002D) + Bytes{1})},
      {"an unknown option", false, false, pppOption(77, Bytes{1, 2}), 4, pppOption(77, Bytes{1, 2})},
  };
  for (const Row& r : rows) {
    PppLine l;
    l.add(true);
    if (r.offerDns) l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_PRIMARY_DNS, be32(kDns));
    if (r.acceptCompression) l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_COMPRESSION, be16(0x002D));
    l.configure(kAddress);
    pppOpenLcp(l);
    l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(1, 5, r.option));
    std::vector<PppControl> c = ipcp(l.frames());
    ASSERT_EQ(c.size(), 1u) << r.name;
    EXPECT_EQ(c[0].code, r.code) << r.name;
    EXPECT_EQ(c[0].data, r.answer) << r.name;
  }
}

// Asked for, a name server comes in the Configure-Request; the peer's Nak with one is taken.
TEST(ppp_ipcp, AskedNameServerIsTakenFromTheNak) {
  PppLine l;
  l.add(true);
  l.option(TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, TF_PPP_IPCP_PRIMARY_DNS, be32(0));
  l.configure(kAddress);
  std::vector<PppControl> c = ipcp(pppOpenLcp(l));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].data, pppOption(3, be32(kAddress)) + pppOption(129, be32(0)));
  l.send(TF_PPP_PROTOCOL_IPCP, pppPacket(3, c[0].identifier, pppOption(129, be32(ip4(192, 0, 2, 53)))));
  std::vector<PppControl> again = ipcp(l.frames());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, pppOption(3, be32(kAddress)) + pppOption(129, be32(ip4(192, 0, 2, 53))));
}
