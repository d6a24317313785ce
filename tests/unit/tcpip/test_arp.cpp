// ARP on the frame harness: answers, learning, pending resolutions, retries and rejection.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);
int g_owner;

int32_t sendUdp(uint32_t destination, uint8_t tag, bool from_socket) {
  Ip4 ip;
  ip.protocol = 17;
  ip.destination = destination;
  Bytes d = tfIp(ip, Bytes(8, tag));
  NetPacket* p = tfPacketAlloc(16, static_cast<uint32_t>(d.size()), 0);
  std::memcpy(p->data, d.data(), d.size());
  p->ipHeaderLength = 20;
  if (from_socket) p->shared->ownerSocket = &g_owner;
  return tfIpSend(p, nullptr);
}

struct ArpFixture : ::testing::Test {
  FrameHarness h;
  void SetUp() override {
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    auto announce = h.take();
    ASSERT_EQ(announce.size(), 1u) << "configuring announces the address";
    EXPECT_EQ(tfGet32(&announce[0][14 + 24]), kNode);
  }
  std::vector<Bytes> requestsFor(const std::vector<Bytes>& frames, uint32_t target) {
    std::vector<Bytes> out;
    for (const Bytes& f : frames) {
      if (tfGet16(&f[12]) == 0x0806 && tfGet16(&f[20]) == 1 && tfGet32(&f[38]) == target) out.push_back(f);
    }
    return out;
  }
};
}  // namespace

TEST_F(ArpFixture, AnswersRequestsForOwnAddresses) {
  ASSERT_EQ(tfNetIfConfigure(h.ifp, ip4(169, 254, 7, 7), 0xFFFF0000u, 0, 1, 1), 0);
  h.take();
  struct Row { uint32_t target; bool broadcast; } rows[] = {{kNode, false}, {ip4(169, 254, 7, 7), true}};
  for (const Row& r : rows) {
    h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, r.target)));
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& f = sent[0];
    EXPECT_EQ(f.size(), 60u) << "a reply is a minimum-size frame";
    EXPECT_EQ(std::memcmp(&f[0], r.broadcast ? kBroadcastMac : kPeerMac, 6), 0);
    EXPECT_EQ(tfGet16(&f[20]), 2);
    EXPECT_EQ(std::memcmp(&f[22], h.mac, 6), 0);
    EXPECT_EQ(tfGet32(&f[28]), r.target);
    EXPECT_EQ(std::memcmp(&f[32], kPeerMac, 6), 0);
    EXPECT_EQ(tfGet32(&f[38]), kPeer);
  }
  h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, ip4(192, 0, 2, 99))));
  EXPECT_TRUE(h.take().empty()) << "a request for another address is not answered";
  tfRouteTreeLock();
  RouteEntry* learned = tfRouteFindExact(kPeer, 0xFFFFFFFFu);
  ASSERT_NE(learned, nullptr);
  EXPECT_TRUE(learned->flags & RouteLinkValid);
  EXPECT_EQ(std::memcmp(learned->linkAddress, kPeerMac, 6), 0);
  tfRouteTreeUnlock();
}

TEST_F(ArpFixture, MalformedPacketsOnlyMoveCounters) {
  auto bad = tfReadPcap(tfFixture("bad_arp.pcap"));
  ASSERT_EQ(bad.size(), 5u);
  uint32_t before = h.ifp->arpDropped;
  for (const Bytes& f : bad) EXPECT_EQ(h.receive(f), TF_EPROTONOSUPPORT);
  EXPECT_EQ(h.ifp->arpDropped, before + 5);
  EXPECT_TRUE(h.take().empty());
  tfRouteTreeLock();
  EXPECT_EQ(tfRouteFindExact(kPeer, 0xFFFFFFFFu), nullptr) << "nothing was learned";
  tfRouteTreeUnlock();
}

TEST_F(ArpFixture, QueuedDatagramsFromSocketsAllWait) {
  struct Row { bool from_socket; std::vector<uint8_t> expect; } rows[] = {{true, {1, 2, 3}}, {false, {3}}};
  uint32_t target = ip4(192, 0, 2, 40);
  for (const Row& r : rows) {
    for (uint8_t tag = 1; tag <= 3; ++tag) EXPECT_EQ(sendUdp(target, tag, r.from_socket), 0);
    auto sent = h.take();
    EXPECT_EQ(requestsFor(sent, target).size(), 1u) << "one request for the three datagrams";
    EXPECT_EQ(tfArpPendingCount(h.ifp), 1u);
    const uint8_t mac[6] = {0x02, 9, 9, 9, 9, static_cast<uint8_t>(target)};
    h.receive(tfEther(h.mac, mac, 0x0806, tfArp(2, mac, target, h.mac, kNode)));
    sent = h.take();
    ASSERT_EQ(sent.size(), r.expect.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(std::memcmp(&sent[i][0], mac, 6), 0);
      EXPECT_EQ(sent[i][14 + 20], r.expect[i]);
    }
    EXPECT_EQ(tfArpPendingCount(h.ifp), 0u);
    target++;
  }
}

TEST_F(ArpFixture, RetriesThenRejectsThenDrops) {
  uint32_t target = ip4(192, 0, 2, 77);
  EXPECT_EQ(sendUdp(target, 1, true), 0);
  size_t requests = requestsFor(h.take(), target).size();
  for (int second = 1; second <= 5; ++second) {
    FrameHarness::advanceMs(1000);
    requests += requestsFor(h.take(), target).size();
  }
  EXPECT_EQ(requests, 6u) << "one request and five retries a second apart";
  EXPECT_EQ(sendUdp(target, 2, true), TF_EHOSTDOWN) << "through the cached route";
  tfRouteCacheClear(&tfIpSendCache, 0xFFFF);
  EXPECT_EQ(sendUdp(target, 3, true), TF_EHOSTUNREACH) << "through a new lookup";
  FrameHarness::advanceMs(19000);
  EXPECT_EQ(tfArpPendingCount(h.ifp), 1u);
  uint32_t dropped = tfIpStats.arpDropped;
  FrameHarness::advanceMs(1000);
  EXPECT_TRUE(requestsFor(h.take(), target).empty());
  EXPECT_EQ(tfArpPendingCount(h.ifp), 0u);
  EXPECT_EQ(tfIpStats.arpDropped, dropped + 1) << "the waiting datagram is dropped";
  tfRouteTreeLock();
  RouteEntry* e = tfRouteFindExact(target, 0xFFFFFFFFu);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->flags & RouteReject);
  EXPECT_EQ(e->lifetime, 0u);
  tfRouteTreeUnlock();
  FrameHarness::advanceMs(60000);
  tfRouteTreeLock();
  EXPECT_EQ(tfRouteFindExact(target, 0xFFFFFFFFu), nullptr) << "expired at the next link aging tick";
  tfRouteTreeUnlock();
}

TEST_F(ArpFixture, FlushEndsPendingResolutionsOfTheNetwork) {
  EXPECT_EQ(sendUdp(ip4(192, 0, 2, 88), 1, true), 0);
  ASSERT_EQ(tfArpPendingCount(h.ifp), 1u);
  tfArpFlush(h.ifp, ip4(192, 0, 2, 0), 0xFFFFFF00u);
  EXPECT_EQ(tfArpPendingCount(h.ifp), 0u);
}
