// ICMP on the frame harness: echo, error reports to sockets, learning, and the error sender.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);
constexpr uint32_t kGw = ip4(192, 0, 2, 1);

struct IcmpFixture : ::testing::Test {
  FrameHarness h;
  void SetUp() override {
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    // The peer's ARP request teaches the node its link address. Without it the first answer to the
    // peer would be an ARP request instead of the reply a test waits for.
    h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
    // Drops what the ARP request caused, so frame counts in the tests start at zero.
    h.take();
    tfStandinReset();
  }
  Bytes icmpFrame(const uint8_t* dst_mac, uint32_t dst, const Bytes& message, Bytes options = {}) {
    Ip4 ip;
    ip.source = kPeer;
    ip.destination = dst;
    ip.options = options;
    return tfEther(dst_mac, kPeerMac, 0x0800, tfIp(ip, message));
  }
  size_t calls(const char* entry) {
    size_t n = 0;
    for (auto& c : tfStandinCalls()) n += c.entry == entry;
    return n;
  }
};
}  // namespace

TEST_F(IcmpFixture, EchoIsAnsweredOnlyWhenAddressedToUs) {
  // A null mac stands for the node's own address, which is only known through the harness object.
  struct Row { const char* what; const uint8_t* mac; uint32_t dst; bool answered; } rows[] = {
      {"unicast", nullptr, kNode, true},
      {"subnet broadcast", kBroadcastMac, ip4(192, 0, 2, 255), false},
      {"limited broadcast", kBroadcastMac, 0xFFFFFFFFu, false},
  };
  for (auto& r : rows) {
    h.receive(icmpFrame(r.mac ? r.mac : h.mac, r.dst, tfIcmp(8, 0, 0x00420001, {1, 2, 3, 4})));
    auto sent = h.take();
    ASSERT_EQ(sent.size(), r.answered ? 1u : 0u) << r.what;
    if (!r.answered) continue;
    const Bytes& f = sent[0];
    // 14 link + 20 IP + 8 ICMP + 4 data is 46 bytes, so the rest of the 60 is padding.
    EXPECT_EQ(f.size(), 60u) << "a 4-byte echo reply fills a minimum frame";
    EXPECT_EQ(std::memcmp(&f[0], kPeerMac, 6), 0);
    const uint8_t* ip = &f[14];
    EXPECT_EQ(ip[1], 0xE0);
    EXPECT_EQ(ip[8], 255);
    EXPECT_EQ(tfGet32(ip + 12), kNode);
    EXPECT_EQ(tfGet32(ip + 16), kPeer);
    // A sum that runs over its own checksum field comes out as 0 when the field is right.
    EXPECT_EQ(tfSum(ip, 20), 0);
    EXPECT_EQ(ip[20], 0);
    // 12 bytes are the ICMP header and the 4 data bytes. The padding after them is not part of the
    // message.
    EXPECT_EQ(tfSum(ip + 20, 12), 0);
    // The identifier and sequence number must come back unchanged, or the sender can't match the
    // reply.
    EXPECT_EQ(tfGet32(ip + 24), 0x00420001u);
  }
  h.receive(icmpFrame(h.mac, kNode, tfIcmp(13, 0, 0, Bytes(12, 0))));
  EXPECT_TRUE(h.take().empty()) << "timestamp requests are not answered";
}

TEST_F(IcmpFixture, EchoWithRecordRouteCarriesOurAddress) {
  // Record route with length 39 and pointer 4: (39 - 3) / 4 = 9 address slots, all still empty.
  Bytes rr = {0x07, 39, 4};
  rr.resize(39, 0);
  h.receive(icmpFrame(h.mac, kNode, tfIcmp(8, 0, 0x00070001, Bytes(16, 'x')), rr));
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t* ip = &sent[0][14];
  // 39 option bytes padded to 40 plus the fixed 20 make 60, the longest header IHL can express.
  ASSERT_EQ(ip[0] & 15, 15);
  EXPECT_EQ(ip[20], 0x07);
  // The pointer moved from 4 to 8, so exactly one slot was used. Slot one starts 3 bytes into the
  // option, at header offset 23.
  EXPECT_EQ(ip[22], 8);
  EXPECT_EQ(tfGet32(ip + 23), kNode);
  EXPECT_EQ(tfSum(ip, 60), 0);
  EXPECT_EQ(tfSum(ip + 60, 24), 0);
}

TEST_F(IcmpFixture, EchoTrimmedToTheMtuHasAValidChecksum) {
  // With fragmentation off, a reply larger than the MTU has to be cut to a single frame.
  tfSettings.fragmentation = 0;
  Bytes message = tfIcmp(8, 0, 0x00090001, Bytes(1972, 'z'));
  Ip4 ip;
  ip.source = kPeer;
  ip.destination = kNode;
  ip.id = 555;
  Bytes whole = tfIp(ip, message);
  Bytes body(whole.begin() + 20, whole.end());
  // 8 + 1972 = 1980 message bytes travel as two fragments, 1480 and 500. 1480 is what a 1500-byte
  // MTU leaves after a 20-byte header.
  for (uint32_t off = 0; off < body.size(); off += 1480) {
    uint32_t n = std::min<uint32_t>(1480, static_cast<uint32_t>(body.size()) - off);
    Ip4 f = ip;
    // 0x2000 is the more-fragments flag, set on all but the last piece. Offsets count units of 8
    // bytes, so the second fragment carries 1480 / 8 = 185.
    f.fragment = static_cast<uint16_t>((off + n < body.size() ? 0x2000 : 0) | (off / 8));
    h.receive(tfEther(h.mac, kPeerMac, 0x0800, tfIp(f, Bytes(body.begin() + off, body.begin() + off + n))));
  }
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t* reply = &sent[0][14];
  EXPECT_EQ(tfGet16(reply + 2), 1500);
  // 1480 bytes remain, 8 of header and 1472 of data. A checksum taken over the full 1980 bytes
  // would not match them.
  EXPECT_EQ(tfSum(reply + 20, 1480), 0) << "the checksum covers the trimmed message";
  // The settings are not part of the fixture, so the switch is put back by hand.
  tfSettings.fragmentation = 1;
}

TEST_F(IcmpFixture, LargeEchoIsReassembledAndAnsweredInFragments) {
  Bytes message = tfIcmp(8, 0, 0x00090002, Bytes(4000, 'q'));
  Ip4 ip;
  ip.source = kPeer;
  ip.destination = kNode;
  ip.id = 556;
  Bytes whole = tfIp(ip, message);
  Bytes body(whole.begin() + 20, whole.end());
  // 4008 bytes split into 1480, 1480 and 1048, and the reply is expected back in the same three
  // pieces.
  for (uint32_t off = 0; off < body.size(); off += 1480) {
    uint32_t n = std::min<uint32_t>(1480, static_cast<uint32_t>(body.size()) - off);
    Ip4 f = ip;
    f.fragment = static_cast<uint16_t>((off + n < body.size() ? 0x2000 : 0) | (off / 8));
    h.receive(tfEther(h.mac, kPeerMac, 0x0800, tfIp(f, Bytes(body.begin() + off, body.begin() + off + n))));
  }
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 3u);
  Bytes reply;
  for (const Bytes& f : sent) {
    EXPECT_EQ(tfSum(&f[14], 20), 0);
    // Appends each payload in the order sent, which puts the message together only if fragments
    // leave in offset order. The end comes from the IP total length, not the frame size, so link
    // padding could not slip in.
    reply.insert(reply.end(), f.begin() + 34, f.begin() + 14 + tfGet16(&f[16]));
  }
  ASSERT_EQ(reply.size(), message.size());
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(tfSum(reply.data(), reply.size()), 0);
  // Type and checksum differ between request and reply, so the comparison starts after the 8-byte
  // header.
  EXPECT_TRUE(std::equal(reply.begin() + 8, reply.end(), message.begin() + 8));
}

// The same captured frame is delivered twice. The first time nothing was asked, so the mask must
// stay and the counter rise; after a mask request has gone out, the identical reply changes the
// netmask.
TEST_F(IcmpFixture, UnsolicitedMaskReplyIsIgnored) {
  auto frames = tfReadPcap(tfFixture("mask_reply.pcap"));
  ASSERT_EQ(frames.size(), 1u);
  uint32_t ignored = tfIcmpStats.ignoredMaskReplies;
  h.receive(frames[0]);
  EXPECT_EQ(h.ifp->netmask[0], 0xFFFFFF00u);
  EXPECT_EQ(tfIcmpStats.ignoredMaskReplies, ignored + 1);
  // Sends a mask request (type 17) to the limited broadcast address. The flags already settle
  // interface and link address, so it leaves at once as a broadcast.
  ASSERT_EQ(tfIcmpSendControl(h.ifp, 0, TF_DEST_ROUTED | TF_DEST_INTERFACE_CHOSEN | TF_DEST_LINK_KNOWN |
                              TF_DEST_LINK_BROADCAST, kNode, 0xFFFFFFFFu, 17, 0, 0), 0);
  auto request = h.take();
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(std::memcmp(&request[0][0], kBroadcastMac, 6), 0);
  EXPECT_EQ(request[0][14 + 20], 17);
  h.receive(frames[0]);
  EXPECT_EQ(h.ifp->netmask[0], 0xFF000000u) << "a reply to our own request is taken";
}

TEST_F(IcmpFixture, QuotedTransportHeaderUsesTheQuotedHeaderLength) {
  auto frames = tfReadPcap(tfFixture("unreach_options.pcap"));
  ASSERT_EQ(frames.size(), 1u);
  tfStandinSetSocket(true);
  h.receive(frames[0]);
  bool looked_up = false;
  for (auto& c : tfStandinCalls()) {
    if (c.entry == "lookup") {
      looked_up = true;
      // The lookup key holds the protocol in the top byte and the port in the low 16 bits. Address
      // and port are the source of the quoted datagram, because the node itself sent it.
      EXPECT_EQ(c.a, (17u << 24) | 0xC001) << "the port 20 bytes into the quote";
      EXPECT_EQ(c.b, kNode);
    }
  }
  EXPECT_TRUE(looked_up);
  EXPECT_EQ(calls("icmp-report"), 1u);
  // A quote too short for its own header and eight bytes is not reported.
  tfStandinReset();
  tfStandinSetSocket(true);
  Ip4 q;
  q.protocol = 17;
  q.source = kNode;
  q.destination = ip4(198, 51, 100, 7);
  q.options = {1, 1, 1, 1, 1, 1, 1, 1};  // quoted IHL 7
  Bytes quoted = tfIp(q, Bytes(8, 0));
  quoted.resize(28 + 4);  // 8 bytes short of header + 8
  // The quote keeps 32 bytes, but a 28-byte header plus eight needs 36, so handling must stop
  // before any socket is looked up.
  h.receive(icmpFrame(h.mac, kNode, tfIcmp(3, 3, 0, quoted)));
  EXPECT_EQ(calls("lookup"), 0u);
}

TEST_F(IcmpFixture, FragmentationNeededReports240OnlyWhenTheRouteChanged) {
  ASSERT_EQ(tfRouteAddStatic(h.ifp, ip4(10, 0, 0, 0), 0xFF000000u, kGw, 1, 4, 0), 0);
  tfStandinSetSocket(true);
  Ip4 q;
  q.protocol = 6;
  q.source = kNode;
  // The first eight bytes of a TCP header, the least an error must quote: port 0xC002 to port 80,
  // sequence number 1.
  Bytes tcp = {0xC0, 0x02, 0x00, 0x50, 0, 0, 0, 1};
  // The order of rows matters: the third is refused because the first has left a host route at
  // 1400, and 1450 would raise it.
  struct Row { uint32_t destination; uint16_t mtu; bool reported; } rows[] = {
      {ip4(10, 1, 1, 1), 1400, true},       // via the gateway: a host route with MTU 1400
      {ip4(192, 0, 2, 50), 1400, false},    // on the attached network: no route change
      {ip4(10, 1, 1, 1), 1450, false},      // not lower than what the host route has
  };
  for (auto& r : rows) {
    tfStandinReset();
    tfStandinSetSocket(true);
    q.destination = r.destination;
    // The next-hop MTU sits in the low half of the second ICMP word, so it can be passed as that
    // word directly.
    h.receive(icmpFrame(h.mac, kNode, tfIcmp(3, 4, r.mtu, tfIp(q, tcp))));
    size_t reports = 0;
    for (auto& c : tfStandinCalls()) {
      if (c.entry == "icmp-report") {
        ++reports;
        EXPECT_EQ(c.error, TF_EMSGSIZE);
      }
    }
    EXPECT_EQ(reports, r.reported ? 1u : 0u) << r.destination;
  }
  // The tree stays locked while the entry is read, since the pointer refers into the tree.
  tfRouteTreeLock();
  RouteEntry* host = tfRouteFindExact(ip4(10, 1, 1, 1), 0xFFFFFFFFu);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->pathMtu, 1400);
  tfRouteTreeUnlock();
  // Other unreachable codes: 265 up to 12, 301 above.
  struct Code { uint8_t code; int32_t error; } codes[] = {{1, TF_EHOSTUNREACH}, {13, TF_ICMP_UNREACH_OTHER}};
  // Unlike code 4, these are reported whether or not a route changed, with an error chosen by
  // code: 1 is host unreachable, 13 lies above 12 and gets the general one.
  for (auto& c : codes) {
    tfStandinReset();
    tfStandinSetSocket(true);
    q.destination = ip4(10, 1, 1, 1);
    h.receive(icmpFrame(h.mac, kNode, tfIcmp(3, c.code, 0, tfIp(q, tcp))));
    ASSERT_EQ(calls("icmp-report"), 1u);
    for (auto& call : tfStandinCalls()) {
      if (call.entry == "icmp-report") {
        EXPECT_EQ(call.error, c.error);
      }
    }
  }
}

TEST_F(IcmpFixture, RedirectsAndRouterAdvertisements) {
  ASSERT_EQ(tfRouteAddStatic(h.ifp, ip4(10, 0, 0, 0), 0xFF000000u, kGw, 1, 4, 0), 0);
  Ip4 q;
  q.protocol = 17;
  q.source = kNode;
  q.destination = ip4(10, 2, 3, 4);
  Bytes quote = tfIp(q, Bytes(8, 0));
  Ip4 from_gw;
  from_gw.source = kGw;
  from_gw.destination = kNode;
  // The redirect comes from the gateway in use.
  const uint8_t gw_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  tfSettings.forwarding = 1;
  h.receive(tfEther(h.mac, gw_mac, 0x0800, tfIp(from_gw, tfIcmp(5, 1, ip4(192, 0, 2, 2), quote))));
  tfRouteTreeLock();
  EXPECT_EQ(tfRouteFindExact(ip4(10, 2, 3, 4), 0xFFFFFFFFu), nullptr) << "ignored while forwarding";
  tfRouteTreeUnlock();
  tfSettings.forwarding = 0;
  h.receive(tfEther(h.mac, gw_mac, 0x0800, tfIp(from_gw, tfIcmp(5, 1, ip4(192, 0, 2, 2), quote))));
  tfRouteTreeLock();
  RouteEntry* r = tfRouteFindExact(ip4(10, 2, 3, 4), 0xFFFFFFFFu);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->gateway, ip4(192, 0, 2, 2));
  EXPECT_TRUE(r->flags & RouteRedirect);
  tfRouteTreeUnlock();

  Bytes advert = {1, 2, 0x07, 0x08, 192, 0, 2, 1, 0, 0, 0, 0};  // one address, lifetime 1800 s
  Bytes ra = tfIcmp(9, 0, 0, {});
  // tfIcmp builds an 8-byte header, but the advertisement's count, size and lifetime belong in
  // bytes 4 to 7. Cutting to 4 bytes lets them follow the checksum directly.
  ra.resize(4);
  ra.insert(ra.end(), advert.begin(), advert.end());
  // The checksum field must be zero while the new sum is taken, as it still holds the one for the
  // shorter message.
  tfPut16(&ra[2], 0);
  tfPut16(&ra[2], tfSum(ra.data(), ra.size()));
  h.receive(tfEther(h.mac, gw_mac, 0x0800, tfIp(from_gw, ra)));
  uint32_t gw = 0;
  ASSERT_EQ(tfRouteDefaultGateway(&gw), 0);
  EXPECT_EQ(gw, kGw);
  // 1800 s of lifetime plus 30 s of margin.
  FrameHarness::advanceMs(1800000 + 30000);
  EXPECT_EQ(tfRouteDefaultGateway(&gw), TF_ENOENT) << "the advertised lifetime ran out";
  h.receive(tfEther(h.mac, gw_mac, 0x0800, tfIp(from_gw, ra)));
  EXPECT_EQ(tfRouteDefaultGateway(&gw), 0);
}

TEST_F(IcmpFixture, NoErrorAboutErrorsOrBroadcasts) {
  Ip4 ip;
  ip.source = kPeer;
  ip.destination = ip4(192, 0, 2, 99);
  ip.options = {0x89, 7, 4, 192, 0, 2, 1, 0};
  // The first row is sent to the node's own link address but carries an unreachable message. The
  // second has a harmless payload and a unicast IP destination, so only its link address is
  // broadcast.
  struct Row { const char* what; Bytes frame; } rows[] = {
      {"about an ICMP error", tfEther(h.mac, kPeerMac, 0x0800, tfIp(ip, tfIcmp(3, 1, 0, Bytes(28, 0))))},
      {"link broadcast", tfEther(kBroadcastMac, kPeerMac, 0x0800, tfIp(ip, Bytes(8, 0)))},
  };
  for (auto& r : rows) {
    h.receive(r.frame);
    EXPECT_TRUE(h.take().empty()) << r.what;
  }
}

TEST_F(IcmpFixture, SourceRoutedEchoIsAnsweredAlongTheReversedRoute) {
  // The request came from the peer through 192.0.2.1 (a used-up loose source route).
  Bytes lsrr = {0x83, 7, 8, 192, 0, 2, 1};
  h.receive(icmpFrame(h.mac, kNode, tfIcmp(8, 0, 0x00110001, Bytes(8, 'r')), lsrr));
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  // The gateway has not been learned, unlike the peer, so the echo reply waits until the ARP
  // answer below arrives. Byte 38 is the ARP target address, 14 + 24.
  EXPECT_EQ(tfGet16(&sent[0][12]), 0x0806) << "the first hop back is resolved first";
  EXPECT_EQ(tfGet32(&sent[0][38]), kGw);
  const uint8_t gw_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  h.receive(tfEther(h.mac, gw_mac, 0x0806, tfArp(2, gw_mac, kGw, h.mac, kNode)));
  sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t* ip = &sent[0][14];
  EXPECT_EQ(std::memcmp(&sent[0][0], gw_mac, 6), 0);
  // On the way back the gateway is the IP destination, and pointer 4 shows that the remaining hop,
  // the peer, is still to come.
  EXPECT_EQ(tfGet32(ip + 16), kGw);
  EXPECT_EQ(ip[20], 0x83);
  EXPECT_EQ(ip[22], 4);
  EXPECT_EQ(tfGet32(ip + 23), kPeer) << "the sender ends the returned route";
  EXPECT_EQ(tfSum(ip, (ip[0] & 15) * 4), 0);
}

TEST_F(IcmpFixture, MaskRequestsAndRouterSolicitationsFollowTheirSwitches) {
  Bytes mask_request = tfIcmp(17, 0, 0x00010001, Bytes(4, 0));
  Bytes solicitation = tfIcmp(10, 0, 0, {});
  // A reply_type of -1 means silence. Answering a solicitation takes both the global forwarding
  // setting and the interface flag, and the last row has only the first.
  struct Row { const char* what; uint32_t answer_mask, forwarding; uint16_t iff; Bytes message; int reply_type; } rows[] = {
      {"mask request, switch off", 0, 0, 0, mask_request, -1},
      {"mask request, switch on", 1, 0, 0, mask_request, 18},
      {"solicitation, not forwarding", 0, 0, TF_IFF_FORWARD, solicitation, -1},
      {"solicitation, forwarding", 0, 1, TF_IFF_FORWARD, solicitation, 9},
      {"solicitation, forwarding elsewhere only", 0, 1, 0, solicitation, -1},
  };
  for (auto& r : rows) {
    tfSettings.icmpAnswerMask = r.answer_mask;
    tfSettings.forwarding = r.forwarding;
    // Replaces just the forwarding bit and keeps the interface's other flags.
    h.ifp->flags = static_cast<uint16_t>((h.ifp->flags & ~TF_IFF_FORWARD) | r.iff);
    h.receive(icmpFrame(h.mac, kNode, r.message));
    auto sent = h.take();
    ASSERT_EQ(sent.size(), r.reply_type < 0 ? 0u : 1u) << r.what;
    if (r.reply_type < 0) continue;
    const uint8_t* ip = &sent[0][14];
    EXPECT_EQ(ip[20], r.reply_type) << r.what;
    EXPECT_EQ(tfSum(ip + 20, tfGet16(ip + 2) - 20u), 0) << r.what;
    EXPECT_EQ(std::memcmp(&sent[0][0], kPeerMac, 6), 0) << r.what;
    if (r.reply_type == 18) {
      // The mask follows the 8-byte ICMP header, at 20 + 8.
      EXPECT_EQ(tfGet32(ip + 28), 0xFFFFFF00u);
    }
    if (r.reply_type == 9) {
      EXPECT_EQ(tfGet32(ip + 28), kNode) << "advertises the local address";
      EXPECT_EQ(tfGet16(ip + 26), 1800);
    }
  }
  tfSettings.icmpAnswerMask = 0;
  tfSettings.forwarding = 0;
}

TEST_F(IcmpFixture, TimestampOptionIsFilledOnTheWayIn) {
  // The 20000 whole days drop out, because the stamp counts milliseconds since midnight: 3600 s
  // gives 3600000.
  tfHostPortSetTimeOfDay(true, 86400u * 20000u + 3600u);  // 01:00 UT
  // In the first row the pointer moves from 5 to 9, past one 4-byte stamp. In the second it is
  // already beyond length 4, so it stays and the count in the high half of byte 3 goes from 0 to
  // 1.
  struct Row { Bytes option; uint8_t pointer_after; uint8_t overflow_after; } rows[] = {
      {{0x44, 12, 5, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, 9, 0},   // room for two stamps, one written
      {{0x44, 4, 5, 0x00}, 5, 1},                            // full: the overflow count rises
  };
  for (auto& r : rows) {
    h.receive(icmpFrame(h.mac, kNode, tfIcmp(8, 0, 0x00300001, Bytes(8, 't')), r.option));
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t* ip = &sent[0][14];
    EXPECT_EQ(ip[20], 0x44);
    EXPECT_EQ(ip[22], r.pointer_after);
    EXPECT_EQ(ip[23] >> 4, r.overflow_after);
    if (r.pointer_after == 9) {
      EXPECT_EQ(tfGet32(ip + 24), 3600u * 1000u);
    }
    EXPECT_EQ(tfSum(ip, (ip[0] & 15) * 4), 0);
  }
  // Without a time of day the stack clock is written with the high bit set.
  tfHostPortSetTimeOfDay(false, 0);
  EXPECT_EQ(tfIpTimestamp() & 0x80000000u, 0x80000000u);
}
