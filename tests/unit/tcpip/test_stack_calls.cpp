// Interface, route and buffer calls of the stack, and the socket table's start.
#include <gtest/gtest.h>

#include "tcpip/core/socket/tf_socket.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);

struct StackCalls : ::testing::Test {
  FrameHarness h;
  void SetUp() override { ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0); }
};

Bytes sockaddr(uint8_t family, uint32_t address) {
  Bytes a(16);
  tfSocketAddressPut(a.data(), 0, address);
  a[1] = family;
  return a;
}
}  // namespace

TEST_F(StackCalls, MtuIsBoundedByIpAndByTheLink) {
  struct Row { uint32_t mtu; int32_t result; } rows[] = {
      {67, TF_EINVAL}, {68, 0}, {576, 0}, {1500, 0}, {1501, TF_EINVAL}, {9000, TF_EINVAL}};
  for (auto& r : rows) {
    uint32_t before = h.ifp->mtu;
    EXPECT_EQ(tfNetIfSetMtu(h.ifp, r.mtu), r.result) << r.mtu;
    uint32_t now = 0;
    ASSERT_EQ(tfNetIfGetMtu(h.ifp, &now), 0);
    EXPECT_EQ(now, r.result ? before : r.mtu) << r.mtu;
  }
  ASSERT_EQ(tfNetIfSetMtu(h.ifp, 576), 0);
  RouteEntry* route = tfRouteLookup(kPeer);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->pathMtu, 576) << "the interface's routes follow";
  tfRouteRelease(route);
  EXPECT_EQ(tfNetIfGetMtu(h.ifp, nullptr), TF_EINVAL);
}

TEST_F(StackCalls, StaticPrefixAndDefaultRoutes) {
  struct Row { const char* what; uint32_t destination, netmask, gateway; int32_t result; } rows[] = {
      {"through a neighbour", ip4(198, 51, 100, 0), 0xFFFFFF00u, kPeer, 0},
      {"gateway is the subnet's network address", ip4(203, 0, 113, 0), 0xFFFFFF00u, ip4(192, 0, 2, 0), TF_EINVAL},
      {"gateway is the directed broadcast", ip4(203, 0, 113, 0), 0xFFFFFF00u, ip4(192, 0, 2, 255), TF_EINVAL},
      {"zero destination", 0, 0xFFFFFF00u, kPeer, TF_EINVAL},
      {"loopback network becomes a reject route", ip4(127, 1, 0, 0), 0xFFFF0000u, kPeer, 0},
  };
  for (auto& r : rows) {
    EXPECT_EQ(tfRouteAddStatic(h.ifp, r.destination, r.netmask, r.gateway, 1, 6, 0), r.result) << r.what;
  }
  RouteEntry* reject = tfRouteFindExact(ip4(127, 1, 0, 0), 0xFFFF0000u);
  ASSERT_NE(reject, nullptr);
  EXPECT_TRUE(reject->flags & RouteReject);

  Bytes dst = sockaddr(2, ip4(203, 0, 113, 0)), gw = sockaddr(2, kPeer), other = sockaddr(5, kPeer);
  Bytes other2 = sockaddr(5, ip4(203, 0, 113, 0));
  EXPECT_EQ(tfRouteAddPrefix(h.ifp, dst.data(), 33, gw.data(), 1, 6, 0), TF_EINVAL);
  EXPECT_EQ(tfRouteAddPrefix(h.ifp, dst.data(), 24, other.data(), 1, 6, 0), TF_EINVAL);
  EXPECT_EQ(tfRouteAddPrefix(h.ifp, other2.data(), 24, other.data(), 1, 6, 0), TF_EAFNOSUPPORT);
  EXPECT_EQ(tfRouteAddPrefix(h.ifp, dst.data(), 24, gw.data(), 1, 6, 0), 0);
  EXPECT_NE(tfRouteFindExact(ip4(203, 0, 113, 0), 0xFFFFFF00u), nullptr);

  EXPECT_EQ(tfRouteSetDefault(h.ifp, 0, 6), TF_EINVAL);
  EXPECT_EQ(tfRouteSetDefault(tfLoopbackInterface(), kPeer, 6), TF_EINVAL);
  ASSERT_EQ(tfRouteSetDefault(h.ifp, kPeer, 6), 0);
  uint32_t gateway = 0;
  ASSERT_EQ(tfRouteDefaultGateway(&gateway), 0);
  EXPECT_EQ(gateway, kPeer);
  EXPECT_EQ(tfRouteDeleteDefault(0), TF_EINVAL);
  EXPECT_EQ(tfRouteDeleteDefault(kPeer), 0);
  EXPECT_NE(tfRouteDefaultGateway(&gateway), 0);
}

TEST_F(StackCalls, ContextAndBuffers) {
  int word = 0;
  EXPECT_EQ(tfNetIfSetContext(h.ifp, &word), TF_EALREADY) << "the harness set its own context";
  EXPECT_EQ(tfNetIfGetContext(h.ifp), &h);
  NetPacket* p = nullptr;
  uint8_t* data = tfGetDriverBuffer(&p, 100, 64);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
  EXPECT_GE(data, p->shared->start);
  tfPacketFree(p);
}

TEST(SocketTableStart, OversizedTableIsReportedAsFatal) {
  tfTestStartStack();
  EXPECT_DEATH(tfSocketTableInit(0x7FFF), "tfSocketTableInit");
}

TEST_F(StackCalls, TransmitQueueOverflowThenACleanFrame) {
  EXPECT_EQ(tfNetIfSetTransmitQueue(h.ifp, 2), TF_EPERM) << "not while the interface is open";
  EXPECT_EQ(tfNetIfSetTransmitQueue(h.ifp, -1), TF_EINVAL);
  // The harness opens its interface at once; the queue goes in as if before the open.
  h.ifp->flags &= static_cast<uint16_t>(~TF_IFF_OPENED);
  ASSERT_EQ(tfNetIfSetTransmitQueue(h.ifp, 2), 0);
  h.ifp->flags |= TF_IFF_OPENED;
  h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
  h.take();
  auto ping = [&](uint16_t id) {
    Ip4 ip;
    ip.source = kPeer;
    ip.destination = kNode;
    h.receive(tfEther(h.mac, kPeerMac, 0x0800, tfIp(ip, tfIcmp(8, 0, (uint32_t(id) << 16) | 1, {1, 2, 3, 4}))));
  };
  h.refuseSegment = 0;  // the driver's own ring is full: every send is refused
  uint32_t no_buffer = h.ifp->outNoBuffer;
  for (uint16_t id = 1; id <= 3; ++id) ping(id);
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(h.ifp->outNoBuffer, no_buffer + 1) << "the third reply met a full ring";
  h.refuseSegment = -1;
  tfLock(&h.ifp->deviceLock);
  h.ifp->transmitReady(h.ifp);
  tfUnlock(&h.ifp->deviceLock);
  ping(4);
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 3u) << "the two queued replies, then the next one directly";
  uint16_t ids[3] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].size(), 60u);
    EXPECT_EQ(tfGet16(&sent[i][14 + 24]), ids[i]);
    EXPECT_EQ(tfSum(&sent[i][14], 20), 0) << "each frame whole";
  }
  ASSERT_EQ(tfNetIfSetTransmitQueue(h.ifp, 0), TF_EPERM);
}
