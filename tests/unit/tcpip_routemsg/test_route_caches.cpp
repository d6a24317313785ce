// Route caches of running flows: a route added beside the one a flow uses, or removed from
// under it, takes the flow's next datagram.  Two Ethernet interfaces on the frame harness: the
// default route leaves through et0, a more specific route through et1.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpip/core/socket/tf_socket.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode0 = ip4(192, 0, 2, 10);
constexpr uint32_t kGateway0 = ip4(192, 0, 2, 1);
constexpr uint32_t kNode1 = ip4(198, 51, 100, 10);
constexpr uint32_t kGateway1 = ip4(198, 51, 100, 1);
constexpr uint32_t kFar = ip4(203, 0, 113, 5);
const uint8_t kGatewayMac0[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kGatewayMac1[6] = {0x02, 0, 0, 0, 1, 0x01};

struct CacheFixture : ::testing::Test {
  FrameHarness et0, et1;
  void SetUp() override {
    et1.mac[5] = 0x1A;
    ASSERT_EQ(et0.add("et0", kNode0, 0xFFFFFF00u), 0);
    ASSERT_EQ(et1.add("et1", kNode1, 0xFFFFFF00u), 0);
    // Both gateways are known neighbours, so that datagrams leave without waiting for ARP.
    et0.receive(tfEther(kBroadcastMac, kGatewayMac0, 0x0806, tfArp(1, kGatewayMac0, kGateway0, nullptr, kNode0)));
    et1.receive(tfEther(kBroadcastMac, kGatewayMac1, 0x0806, tfArp(1, kGatewayMac1, kGateway1, nullptr, kNode1)));
    ASSERT_EQ(tfRouteAdd(et0.ifp, 0, 0, kGateway0, 0, 1, TF_INFINITE, RouteGateway | RouteStatic, 1, 1), 0);
    et0.take();
    et1.take();
  }
  // Which interface the IPv4 frames for kFar left on since the last call: 0, 1, or -1 none.
  int32_t leftOn() {
    auto far = [](const std::vector<Bytes>& frames) {
      for (const Bytes& f : frames) {
        if (f.size() >= 34 && tfGet16(&f[12]) == 0x0800 && tfGet32(&f[30]) == kFar) return true;
      }
      return false;
    };
    bool a = far(et0.take()), b = far(et1.take());
    return a && !b ? 0 : b && !a ? 1 : -1;
  }
};

TEST_F(CacheFixture, RunningUdpFlowFollowsTheLongestMatch) {
  int32_t d = tfSocket(2, 2, 0);
  ASSERT_GE(d, 0);
  uint8_t to[16];
  tfSocketAddressPut(to, 9, kFar);
  const char data[] = "flow";
  auto send = [&] { return tfSendTo(d, data, sizeof data, 0, to, 16); };
  ASSERT_EQ(send(), static_cast<int32_t>(sizeof data));
  EXPECT_EQ(leftOn(), 0);
  ASSERT_EQ(tfRouteAdd(et1.ifp, ip4(203, 0, 113, 0), 0xFFFFFF00u, kGateway1, 0, 1, TF_INFINITE,
                       RouteGateway | RouteStatic, 1, 1),
            0);
  ASSERT_EQ(send(), static_cast<int32_t>(sizeof data));
  EXPECT_EQ(leftOn(), 1);
  ASSERT_EQ(tfRouteDelete(ip4(203, 0, 113, 0), 0xFFFFFF00u, RouteStatic), 0);
  ASSERT_EQ(send(), static_cast<int32_t>(sizeof data));
  EXPECT_EQ(leftOn(), 0);
  tfClose(d);
}

// An address added with its network route on et1 takes a running flow to that network, which
// the default route carried before.
TEST_F(CacheFixture, NewInterfaceRouteTakesARunningFlow) {
  int32_t d = tfSocket(2, 2, 0);
  uint8_t to[16];
  tfSocketAddressPut(to, 9, kFar);
  const char data[] = "flow";
  ASSERT_GT(tfSendTo(d, data, sizeof data, 0, to, 16), 0);
  EXPECT_EQ(leftOn(), 0);
  ASSERT_EQ(tfNetIfConfigure(et1.ifp, ip4(203, 0, 113, 10), 0xFFFFFF00u, 0, 1, 1), 0);
  et1.take();
  ASSERT_GT(tfSendTo(d, data, sizeof data, 0, to, 16), 0);
  // Directly on the new network: the far host is asked for by ARP on et1.
  bool asked = false;
  for (const Bytes& f : et1.take()) {
    if (f.size() >= 42 && tfGet16(&f[12]) == 0x0806 && tfGet32(&f[38]) == kFar) asked = true;
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(leftOn(), -1);
  tfClose(d);
}

// A connection's segments are built from a header cached with its route: the SYN sent again
// after a route was added goes the new way.
TEST_F(CacheFixture, ConnectionRetransmissionFollowsANewRoute) {
  int32_t d = tfSocket(2, 1, 0);
  ASSERT_GE(d, 0);
  uint32_t on = 1;
  tfIoctl(d, 1, &on);
  uint8_t to[16];
  tfSocketAddressPut(to, 80, kFar);
  tfConnect(d, to, 16);
  EXPECT_EQ(leftOn(), 0);
  ASSERT_EQ(tfRouteAdd(et1.ifp, ip4(203, 0, 113, 0), 0xFFFFFF00u, kGateway1, 0, 1, TF_INFINITE,
                       RouteGateway | RouteStatic, 1, 1),
            0);
  int32_t side = -1;
  for (int i = 0; i < 1000 && side < 0; ++i) {
    FrameHarness::ticks(1);
    side = leftOn();
  }
  EXPECT_EQ(side, 1);
  tfClose(d);
}
}  // namespace
