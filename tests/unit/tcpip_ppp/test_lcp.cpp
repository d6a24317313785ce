// LCP against a scripted peer in virtual time: the MRU and magic-number rules, the restart
// timer's Configure-Requests, what a frame gets before IPCP is up, echoes, option lists that
// end in a lone byte.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
constexpr uint32_t kAddress = ip4(198, 51, 100, 1);

std::vector<PppControl> lcp(PppLine& l) { return pppControls(l.frames(), TF_PPP_PROTOCOL_LCP); }

// A peer that keeps asking for an MRU of 3 and acknowledges nothing is Naked with 1500 while
// failures are left (five), then Rejected.
TEST(ppp_lcp, TinyMruNakedFiveTimesThenRejected) {
  PppLine l;
  l.add(false);
  ASSERT_EQ(l.configure(kAddress), TF_EINPROGRESS);
  l.frames();
  for (uint8_t id = 1; id <= 7; ++id) {
    l.send(TF_PPP_PROTOCOL_LCP, pppPacket(1, id, pppOption(1, be16(3))));
    std::vector<PppControl> c = lcp(l);
    ASSERT_EQ(c.size(), 1u) << int(id);
    EXPECT_EQ(c[0].identifier, id);
    if (id <= 5) {
      EXPECT_EQ(c[0].code, 3) << int(id);
      EXPECT_EQ(c[0].data, pppOption(1, be16(1500))) << int(id);
    } else {
      EXPECT_EQ(c[0].code, 4) << int(id);
      EXPECT_EQ(c[0].data, pppOption(1, be16(3))) << int(id);
    }
  }
}

// An MRU below what IPv4 needs is Naked like one above the maximum, and the MTU changes only
// once LCP is up, to the MRU the peer was acknowledged.
TEST(ppp_lcp, MruRulesAndTheMtu) {
  struct Row {
    uint16_t mru;
    bool acked;
  } rows[] = {{40, false}, {67, false}, {68, true}, {1000, true}, {1500, true}, {1501, false}};
  for (const Row& r : rows) {
    PppLine l;
    l.add(true);
    l.configure(kAddress);
    l.send(TF_PPP_PROTOCOL_LCP, pppPacket(1, 9, pppOption(1, be16(r.mru))));
    std::vector<PppControl> c = lcp(l);
    bool acked = false, naked = false;
    const PppControl* ours = nullptr;
    for (const PppControl& x : c) {
      acked |= x.code == 2;
      naked |= x.code == 3 && x.data == pppOption(1, be16(1500));
      if (x.code == 1) ours = &x;
    }
    EXPECT_EQ(acked, r.acked) << r.mru;
    EXPECT_EQ(naked, !r.acked) << r.mru;
    EXPECT_EQ(l.ifp->mtu, 1500) << "the MTU moved before LCP was up, MRU " << r.mru;
    if (!r.acked) continue;
    ASSERT_NE(ours, nullptr);
    l.send(TF_PPP_PROTOCOL_LCP, pppPacket(2, ours->identifier, ours->data));
    ASSERT_EQ(l.lcpState(), TF_PPP_OPENED) << r.mru;
    EXPECT_EQ(l.ifp->mtu, r.mru);
  }
}

// A request carrying our own magic number means a looped line: Naked with a fresh number
// three times, then dropped without an answer.
TEST(ppp_lcp, OwnMagicNakedThreeTimesThenDropped) {
  PppLine l;
  l.add(false);
  ASSERT_EQ(l.option8(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MAGIC, 1), 0);
  l.configure(kAddress);
  std::vector<PppControl> ours = lcp(l);
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_EQ(ours[0].data.size(), 6u);
  ASSERT_EQ(ours[0].data[0], 5);
  Bytes magic(ours[0].data.begin() + 2, ours[0].data.end());
  for (uint8_t id = 1; id <= 4; ++id) {
    l.send(TF_PPP_PROTOCOL_LCP, pppPacket(1, id, pppOption(5, magic)));
    std::vector<PppControl> c = lcp(l);
    if (id <= 3) {
      ASSERT_EQ(c.size(), 1u) << int(id);
      EXPECT_EQ(c[0].code, 3);
      ASSERT_EQ(c[0].data.size(), 6u);
      EXPECT_EQ(c[0].data[0], 5);
      EXPECT_NE(Bytes(c[0].data.begin() + 2, c[0].data.end()), magic);
    } else {
      EXPECT_TRUE(c.empty()) << "the fourth looped request was answered";
    }
  }
  // Another number is taken again.
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(1, 5, pppOption(5, be32(0x01020304))));
  std::vector<PppControl> c = lcp(l);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].code, 2);
}

// Unanswered, the client sends its Configure-Request ten times, three seconds apart, then
// gives up (TO-): the link finishes, the interface is closed and the owner hears 0x0010.
TEST(ppp_lcp, TenRequestsThreeSecondsApartThenGivesUp) {
  PppLine l;
  l.add(false);
  l.configure(kAddress);
  std::vector<uint32_t> at;
  uint32_t start = tfClock.now;
  auto collect = [&]() {
    for (const PppControl& c : lcp(l)) {
      if (c.code == 1) at.push_back(tfClock.now - start);
    }
  };
  collect();
  for (int i = 0; i < 4000; ++i) {  // 40 s of virtual time
    FrameHarness::ticks(1);
    collect();
  }
  ASSERT_EQ(at.size(), 10u);
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], 3000u * i);
  // Finished, the interface closed, and the link back to its defaults for the next open.
  EXPECT_EQ(l.lcpState(), TF_PPP_INITIAL);
  EXPECT_TRUE(l.hasEvent(TF_PPP_EVENT_FINISHED));
  EXPECT_FALSE(l.ifp->flags & TF_IFF_OPENED);
}

// IPv4 before IPCP is up is dropped quietly; a protocol the link does not know is rejected.
TEST(ppp_lcp, FramesBeforeIpcpAndUnknownProtocols) {
  PppLine l;
  l.add(true);
  l.configure(kAddress);
  pppOpenLcp(l);
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
  ASSERT_NE(l.link()->ipcp.state, TF_PPP_OPENED);
  uint32_t unknown = l.ifp->inUnknownProtocol;
  l.send(TF_PPP_PROTOCOL_IP, Bytes(28, 0x45));
  for (const PppControl& c : lcp(l)) EXPECT_NE(c.code, 8) << "IPv4 before IPCP drew a Protocol-Reject";
  EXPECT_EQ(l.ifp->inUnknownProtocol, unknown);
  l.send(0x4021, Bytes{9, 8, 7});
  std::vector<PppControl> c = lcp(l);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].code, 8);
  EXPECT_EQ(c[0].data, (be16(0x4021) + Bytes{9, 8, 7}));
}

// Echo-Requests are answered while Opened, with this end's magic number.
TEST(ppp_lcp, EchoAnsweredWhileOpened) {
  PppLine l;
  l.add(true);
  l.configure(kAddress);
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(9, 1, be32(0) + Bytes{1, 2}));
  for (const PppControl& c : lcp(l)) EXPECT_NE(c.code, 10) << "echo answered before LCP was up";
  pppOpenLcp(l);
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(9, 2, be32(0) + Bytes{1, 2}));
  std::vector<PppControl> c = lcp(l);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].code, 10);
  EXPECT_EQ(c[0].identifier, 2);
  EXPECT_EQ(c[0].data, (be32(0) + Bytes{1, 2}));
}

// An option list that ends in a single byte ends there: that byte is no option (reading one
// would take the byte after the packet as its length).
TEST(ppp_lcp, LoneTrailingByteEndsTheOptions) {
  PppLine l;
  l.add(true);
  l.configure(kAddress);
  Bytes options = pppOption(1, be16(1500)) + Bytes{0x01};
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(1, 3, options));
  std::vector<PppControl> c = lcp(l);
  bool acked = false;
  for (const PppControl& x : c) {
    EXPECT_NE(x.code, 4) << "the lone byte was read as an option";
    if (x.code == 2) {
      acked = true;
      EXPECT_EQ(x.data, options);
    }
  }
  EXPECT_TRUE(acked);
}

// The peer's Terminate-Request ends the link: it is acknowledged and the owner hears 0x0010.
TEST(ppp_lcp, PeerTerminateFinishesTheLink) {
  PppLine l;
  l.add(true);
  l.configure(kAddress);
  pppOpenLcp(l);
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(5, 0x21, {}));
  std::vector<PppControl> c = lcp(l);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].code, 6);
  EXPECT_EQ(c[0].identifier, 0x21);
  EXPECT_TRUE(l.hasEvent(TF_PPP_EVENT_LCP_DOWN));
  EXPECT_TRUE(l.hasEvent(TF_PPP_EVENT_FINISHED));
  EXPECT_FALSE(l.ifp->flags & TF_IFF_OPENED);
}
}  // namespace

// An owner that configures the interface again when the link finishes (as the serial glue
// does) gets a new link: the server waits for the peer again and LCP comes up a second time.
TEST(ppp_lcp, OwnerRestartsTheLinkFromItsCallback) {
  PppLine l;
  l.add(true);
  int restarts = 0;
  l.onEvent = [&restarts](PppLine& x, int32_t event) {
    if (event != TF_PPP_EVENT_FINISHED) return;
    ++restarts;
    EXPECT_FALSE(x.ifp->flags & TF_IFF_OPENED) << "the interface was not closed before the report";
    EXPECT_EQ(x.configure(kAddress), TF_EINPROGRESS);
  };
  l.configure(kAddress);
  pppOpenLcp(l);
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(5, 0x21, {}));
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(l.ifp->flags & TF_IFF_OPENED);
  EXPECT_EQ(l.lcpState(), TF_PPP_STOPPED);
  l.frames();
  pppOpenLcp(l);
  EXPECT_EQ(l.lcpState(), TF_PPP_OPENED);
  EXPECT_EQ(l.link()->lcpUpCount, 1u) << "the state of the first link was kept";
}

// IPv4 handed to the link before IPCP is up does not go out.
TEST(ppp_lcp, NoIpv4BeforeIpcpIsUp) {
  PppLine l;
  l.add(true);
  l.configure(kAddress);
  pppOpenLcp(l);
  l.frames();
  NetPacket* p = tfPacketAlloc(16, 28, 0);
  std::memset(p->data, 0x45, 28);
  p->interface = l.ifp;
  p->linkProtocol = TF_LINK_IPV4;
  EXPECT_EQ(tfDeviceSend(p), TF_ENETDOWN);
  EXPECT_TRUE(l.frames().empty());
}

// Closing an open link sends Terminate-Requests (two, 3 s apart, unless acknowledged) and the
// link finishes: the interface closes and the owner hears 0x0008 and 0x0010.
TEST(ppp_lcp, CloseTerminatesThenFinishes) {
  for (bool answered : {true, false}) {
    PppLine l;
    l.add(true);
    l.configure(kAddress);
    pppOpenLcp(l);
    ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
    l.frames();
    EXPECT_EQ(tfNetIfClose(l.ifp), TF_EINPROGRESS);
    EXPECT_EQ(l.lcpState(), TF_PPP_CLOSING);
    EXPECT_TRUE(l.ifp->flags & TF_IFF_OPENED) << "closed before the peer was told";
    std::vector<uint32_t> at;
    uint32_t start = tfClock.now;
    for (int i = 0; i < 1000 && (l.ifp->flags & TF_IFF_OPENED); ++i) {
      for (const PppControl& c : pppControls(l.frames(), TF_PPP_PROTOCOL_LCP)) {
        if (c.code != 5) continue;
        at.push_back(tfClock.now - start);
        if (answered) l.send(TF_PPP_PROTOCOL_LCP, pppPacket(6, c.identifier, {}));
      }
      FrameHarness::ticks(1);
    }
    const std::vector<uint32_t> expected = answered ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 3000};
    EXPECT_EQ(at, expected) << answered;
    EXPECT_FALSE(l.ifp->flags & TF_IFF_OPENED) << answered;
    EXPECT_TRUE(l.hasEvent(TF_PPP_EVENT_LCP_DOWN)) << answered;
    EXPECT_TRUE(l.hasEvent(TF_PPP_EVENT_FINISHED)) << answered;
    EXPECT_EQ(l.lcpState(), TF_PPP_INITIAL) << answered;
  }
}

// A code LCP does not know is sent back in a Code-Reject, in any state that speaks.
TEST(ppp_lcp, UnknownCodesAreCodeRejected) {
  for (bool open : {false, true}) {
    PppLine l;
    l.add(true);
    l.configure(kAddress);
    if (open) pppOpenLcp(l);
    l.frames();
    Bytes odd = pppPacket(12, 0x55, Bytes{1, 2, 3});
    l.send(TF_PPP_PROTOCOL_LCP, odd);
    std::vector<PppControl> c = lcp(l);
    ASSERT_EQ(c.size(), 1u) << open;
    EXPECT_EQ(c[0].code, 7) << open;
    EXPECT_EQ(c[0].data, odd) << open;
  }
}

// An Echo-Reply carrying our own magic number means the line loops back: the link finishes.
TEST(ppp_lcp, OwnEchoBackFinishesTheLink) {
  PppLine l;
  l.add(false);
  ASSERT_EQ(l.option8(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MAGIC, 1), 0);
  l.configure(kAddress);
  std::vector<PppControl> ours = lcp(l);
  ASSERT_EQ(ours.size(), 1u);
  Bytes magic(ours[0].data.begin() + 2, ours[0].data.end());
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(1, 1, pppOption(5, be32(0x0BADF00D))));
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(2, ours[0].identifier, ours[0].data));
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(10, 3, be32(0x0BADF00D)));
  EXPECT_FALSE(l.hasEvent(TF_PPP_EVENT_FINISHED)) << "the peer's own echo is no loop";
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(10, 4, magic));
  EXPECT_TRUE(l.hasEvent(TF_PPP_EVENT_FINISHED));
}
