// IGMP and multicast membership on the frame harness.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpip/core/socket/tf_socket.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);
constexpr uint32_t kGroup = ip4(239, 1, 2, 3);
constexpr uint32_t kAllHosts = ip4(224, 0, 0, 1);

// One captured message, flattened: type, group and sumOk come from the IGMP part, the destination,
// ttl, tos and routerAlert from the IP header, mac from the link header.
struct Igmp {
  uint8_t type;
  uint32_t group;
  uint32_t destination;
  uint8_t ttl;
  uint8_t tos;
  bool routerAlert;
  bool sumOk;
  Bytes mac;
};

struct IgmpFixture : ::testing::Test {
  FrameHarness h;
  void SetUp() override {
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    // Set after the interface is added, and before any test joins a group.
    h.ifp->flags |= TF_IFF_MULTICAST;  // as configured with multicast enabled
    h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
  }
  // The IGMP messages the node sent since the last call.
  std::vector<Igmp> sent() {
    // take() empties the harness queue, so frames that are not IGMP are lost here too. Tests also
    // call this just to discard earlier traffic.
    std::vector<Igmp> out;
    for (auto& f : h.take()) {
      if (f.size() < 14 + 32 || tfGet16(&f[12]) != 0x0800 || f[14 + 9] != 2) continue;
      const uint8_t* ip = &f[14];
      uint32_t hl = (ip[0] & 15) * 4u;
      // routerAlert holds only if the header is 24 bytes long and the option, 0x94 with length 4,
      // comes first in it.
      out.push_back({ip[hl], tfGet32(ip + hl + 4), tfGet32(ip + 16), ip[8], ip[1],
                     hl == 24 && ip[20] == 0x94 && ip[21] == 4, tfSum(ip + hl, 8) == 0,
                     Bytes(f.begin(), f.begin() + 6)});
    }
    return out;
  }
  // Joins with option 12 or leaves with 13, opening a datagram socket when no descriptor is given.
  // Success returns the descriptor and failure the negated socket error, so one value tells both.
  int32_t member(uint32_t group, int32_t option = 12, uint32_t local = kNode, int32_t d = -1) {
    if (d < 0) d = tfSocket(2, 2, 0);
    uint8_t m[8];
    tfPut32(m, group);
    tfPut32(m + 4, local);
    return tfSetSockOpt(d, 0, option, m, 8) == 0 ? d : -tfGetSocketError(d);
  }
  // max is in tenths of a second, and group 0 asks about all groups.
  void query(uint8_t max, uint32_t group, uint32_t destination) {
    Bytes m = {0x11, max, 0, 0, 0, 0, 0, 0};
    tfPut32(&m[4], group);
    tfPut16(&m[2], tfSum(m.data(), 8));
    Ip4 ip;
    ip.protocol = 2;
    ip.ttl = 1;
    ip.source = kPeer;
    ip.destination = destination;
    uint8_t mac[6] = {0x01, 0x00, 0x5E, static_cast<uint8_t>((destination >> 16) & 0x7F),
                      static_cast<uint8_t>(destination >> 8), static_cast<uint8_t>(destination)};
    h.receive(tfEther(mac, kPeerMac, 0x0800, tfIp(ip, m)));
  }
  void otherReport(uint32_t group) {
    Bytes m = {0x16, 0, 0, 0, 0, 0, 0, 0};
    tfPut32(&m[4], group);
    tfPut16(&m[2], tfSum(m.data(), 8));
    Ip4 ip;
    ip.protocol = 2;
    ip.ttl = 1;
    ip.source = ip4(192, 0, 2, 12);
    ip.destination = group;
    uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    h.receive(tfEther(mac, kPeerMac, 0x0800, tfIp(ip, m)));
  }
  bool linkListed(const uint8_t* mac) {
    auto* table = static_cast<uint8_t*>(h.ifp->linkPrivate);
    // The table packs 6-byte addresses back to back. A null table counts as empty.
    for (uint16_t i = 0; table && i < h.ifp->multicastUsed; ++i) {
      if (std::memcmp(table + 6 * i, mac, 6) == 0) return true;
    }
    return false;
  }
};
}  // namespace

TEST_F(IgmpFixture, AllHostsIsJoinedSilentlyAndAGroupIsReportedTwice) {
  int32_t index = -1;
  EXPECT_EQ(tfIgmpGroupIndex(h.ifp, kAllHosts, &index), 0);
  // The all-hosts group takes the first slot before any socket has joined anything.
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(sent().empty());
  int32_t d = member(kGroup);
  ASSERT_GE(d, 0);
  auto now = sent();
  ASSERT_EQ(now.size(), 1u) << "reported at once";
  const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
  EXPECT_EQ(now[0].type, 0x16);
  EXPECT_EQ(now[0].group, kGroup);
  EXPECT_EQ(now[0].destination, kGroup);
  EXPECT_EQ(now[0].ttl, 1);
  EXPECT_EQ(now[0].tos, 0xC0);
  EXPECT_TRUE(now[0].routerAlert);
  EXPECT_TRUE(now[0].sumOk);
  EXPECT_EQ(now[0].mac, Bytes(mac, mac + 6));
  EXPECT_TRUE(linkListed(mac));
  FrameHarness::advanceMs(10000);
  EXPECT_EQ(sent().size(), 1u) << "and once more within 10 s";
  FrameHarness::advanceMs(20000);
  EXPECT_TRUE(sent().empty());
  // The same socket may not join a group twice, while a fresh socket may join all-hosts.
  EXPECT_EQ(member(kGroup, 12, kNode, d), -TF_EADDRINUSE);
  EXPECT_GE(member(kAllHosts), 0);
  EXPECT_TRUE(sent().empty()) << "joining the all-hosts group sends nothing";
}

TEST_F(IgmpFixture, OnlyTheLastLeaveIsAnnounced) {
  int32_t a = member(kGroup);
  FrameHarness::advanceMs(10000);
  // Discards the two reports the first join causes, so what follows is counted from zero.
  sent();
  int32_t b = member(kGroup);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(sent().empty()) << "a second member is silent";
  // Socket b is still a member, so this leave stays silent. Closing b ends the last membership and
  // sends the leave message.
  ASSERT_EQ(member(kGroup, 13, kNode, a), a);
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(tfClose(b), 0);
  auto leave = sent();
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].type, 0x17);
  // Leaves go to the all-routers group, not to the group being left.
  EXPECT_EQ(leave[0].destination, ip4(224, 0, 0, 2));
  EXPECT_TRUE(leave[0].routerAlert);
  const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
  EXPECT_FALSE(linkListed(mac));
  // Socket a is still open but left earlier, so a second leave finds no membership.
  EXPECT_EQ(member(kGroup, 13, kNode, a), -TF_ENOENT);
}

TEST_F(IgmpFixture, OptionErrors) {
  struct Row { const char* what; uint32_t group, local; int32_t result; } rows[] = {
      {"not a group", ip4(10, 0, 0, 1), kNode, -TF_EINVAL},
      {"through an address not configured", kGroup, ip4(198, 51, 100, 1), -TF_ENETDOWN},
  };
  for (auto& r : rows) EXPECT_EQ(member(r.group, 12, r.local), r.result) << r.what;
  int32_t d = tfSocket(2, 2, 0);
  uint8_t a[4];
  tfPut32(a, ip4(198, 51, 100, 1));
  // Option 9 selects the outgoing interface by its local address. An unknown address gives
  // TF_EINVAL here, but TF_ENETDOWN when joining.
  EXPECT_EQ(tfSetSockOpt(d, 0, 9, a, 4), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EINVAL);
  tfPut32(a, kNode);
  EXPECT_EQ(tfSetSockOpt(d, 0, 9, a, 4), 0);
  uint8_t out[4];
  int32_t length = 4;
  ASSERT_EQ(tfGetSockOpt(d, 0, 9, out, &length), 0);
  EXPECT_EQ(tfGet32(out), kNode);
  EXPECT_EQ(tfSetSockOpt(d, 0, 12, a, 4), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EINVAL) << "a membership needs 8 bytes";
}

TEST_F(IgmpFixture, VersionOneQuerySwitchesReportsFor400Seconds) {
  int32_t d = member(kGroup);
  FrameHarness::advanceMs(10000);
  sent();
  // A maximum response time of 0 marks a version 1 query, so the report that follows must have
  // type 0x12, not 0x16.
  query(0, 0, kAllHosts);
  FrameHarness::advanceMs(10000);
  auto reports = sent();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, 0x12);
  EXPECT_EQ(h.ifp->igmpVersion, 1);
  ASSERT_EQ(member(kGroup, 13, kNode, d), d);
  EXPECT_TRUE(sent().empty()) << "no leave toward a version-1 router";
  // Together with the 10 s above, 410 s have passed since the query, beyond the 400 s hold.
  FrameHarness::advanceMs(400000);
  EXPECT_EQ(h.ifp->igmpVersion, 2);
}

TEST_F(IgmpFixture, QueriesDelayReportsAndAnotherHostsReportCancelsOurs) {
  member(kGroup);
  FrameHarness::advanceMs(10000);
  sent();
  struct Row { const char* what; uint8_t max; uint32_t group; bool other; size_t reports; } rows[] = {
      {"general query, 1 s", 10, 0, false, 1},
      {"group query, 2 s", 20, kGroup, false, 1},
      {"query for another group", 10, ip4(239, 9, 9, 9), false, 0},
      {"another host answers first", 100, 0, true, 0},
  };
  for (auto& r : rows) {
    query(r.max, r.group, r.group ? r.group : kAllHosts);
    // No time passes between the query and this report, so it arrives while the node's own is
    // still pending.
    if (r.other) otherReport(kGroup);
    // Tenths of a second to milliseconds with 10 ms to spare: 20 becomes 2010 ms.
    FrameHarness::advanceMs(r.max * 100u + 10);
    EXPECT_EQ(sent().size(), r.reports) << r.what;
    // Unlike a join, a query is answered once, so 10 s more must bring nothing.
    FrameHarness::advanceMs(10000);
    EXPECT_TRUE(sent().empty()) << r.what;
  }
}

TEST_F(IgmpFixture, MulticastLoopBackFollowsTheSocketOption) {
  int32_t rx = member(kGroup);
  ASSERT_GE(rx, 0);
  uint32_t on = 1;
  tfIoctl(rx, 1, &on);
  Bytes bind(16);
  tfSocketAddressPut(bind.data(), 6000, 0);
  ASSERT_EQ(tfBind(rx, bind.data(), 16), 0);
  int32_t tx = tfSocket(2, 2, 0);
  Bytes to(16);
  tfSocketAddressPut(to.data(), 6000, kGroup);
  uint8_t ifaddr[4];
  tfPut32(ifaddr, kNode);
  // The sender never joins the group. It only names the interface to send through, and the member
  // rx is the one to get the looped copy.
  ASSERT_EQ(tfSetSockOpt(tx, 0, 9, ifaddr, 4), 0);
  struct Row { uint8_t loop; int32_t received; } rows[] = {{1, 3}, {0, -1}};
  for (auto& r : rows) {
    ASSERT_EQ(tfSetSockOpt(tx, 0, 11, &r.loop, 1), 0);
    // Clears the queue, so on_wire can only be set by the datagram sent next.
    sent();
    ASSERT_EQ(tfSendTo(tx, "abc", 3, 0, to.data(), 16), 3);
    bool on_wire = false;
    // The datagram must reach the wire in both rows, since option 11 governs only the local copy.
    for (auto& f : h.take()) on_wire |= f.size() > 34 && f[0] == 0x01 && f[14 + 9] == 17;
    EXPECT_TRUE(on_wire) << int(r.loop);
    uint8_t buffer[8];
    // tfRecv has to return -1 first in both rows. Any other result makes the expression 0, which
    // matches neither row. tfRecvFrom then returns the 3 bytes of the looped datagram, or -1 when
    // loop-back is off.
    EXPECT_EQ(tfRecv(rx, buffer, 8, 0x80) == -1 ? tfRecvFrom(rx, buffer, 8, 0x80, nullptr, nullptr) : 0, r.received) << int(r.loop);
  }
}
