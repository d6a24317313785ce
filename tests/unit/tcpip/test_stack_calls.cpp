// Interface, route and buffer calls of the stack, and the socket table's start.
#include <gtest/gtest.h>

#include <cstring>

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

TEST_F(StackCalls, SlotQueriesAnswerByTheSlotsState) {
  // Slot 1 configuring (kept without routes, no address yet), slot 2 never used.
  ASSERT_EQ(tfNetIfConfigure(h.ifp, 0, 0, TF_ADDR_KEEP, 1, 1), 0);
  struct Row { const char* what; NetInterface* ifp; int32_t slot; int32_t family; int32_t result; } rows[] = {
      {"configured", h.ifp, 0, 2, 0},
      {"configuring", h.ifp, 1, 2, TF_EINPROGRESS},
      {"not configured", h.ifp, 2, 2, TF_ENETDOWN},
      {"slot above 3", h.ifp, 4, 2, TF_EINVAL},
      {"not an interface", reinterpret_cast<NetInterface*>(&h), 0, 2, TF_EINVAL},
      {"another family", h.ifp, 0, 24, TF_EAFNOSUPPORT},
  };
  for (auto& r : rows) {
    uint32_t mb = 0;
    uint8_t prefix = 0;
    Bytes sa(16, 0xEE);
    if (r.family == 2) {
      EXPECT_EQ(tfNetIfGetMaskOrBroadcast(r.ifp, &mb, r.slot), r.result) << r.what;
      if (r.result == 0) {
        EXPECT_EQ(mb, ip4(192, 0, 2, 255)) << r.what << ": Ethernet resolves: the broadcast";
      }
    }
    int32_t prefix_result = tfNetIfGetPrefixLength(r.ifp, &prefix, r.family, r.slot);
    EXPECT_EQ(prefix_result, r.family == 2 ? r.result : TF_EAFNOSUPPORT) << r.what;
    if (prefix_result == 0) {
      EXPECT_EQ(prefix, 24) << r.what;
    }
    EXPECT_EQ(tfNetIfGetSockaddr(r.ifp, sa.data(), r.family, r.slot), r.result) << r.what;
    if (r.result == 0) {
      EXPECT_EQ(sa, sockaddr(2, kNode)) << r.what;
    } else if (r.family != 2) {
      Bytes zeroed(16, 0);
      zeroed[1] = static_cast<uint8_t>(r.family);
      EXPECT_EQ(sa, zeroed) << r.what << ": zeroed with its family";
    }
  }
  uint32_t out;
  uint8_t byte;
  uint8_t sa[16];
  EXPECT_EQ(tfNetIfGetMaskOrBroadcast(h.ifp, nullptr, 0), TF_EINVAL);
  EXPECT_EQ(tfNetIfGetMaskOrBroadcast(nullptr, &out, 0), TF_EINVAL);
  EXPECT_EQ(tfNetIfGetPrefixLength(h.ifp, nullptr, 2, 0), TF_EINVAL);
  EXPECT_EQ(tfNetIfGetPrefixLength(nullptr, &byte, 2, 0), TF_EINVAL);
  EXPECT_EQ(tfNetIfGetSockaddr(h.ifp, nullptr, 2, 0), TF_EINVAL);
  EXPECT_EQ(tfNetIfGetSockaddr(nullptr, sa, 2, 0), TF_EINVAL);
  // A link that does not resolve answers the netmask: the loopback's is all ones.
  ASSERT_EQ(tfNetIfGetMaskOrBroadcast(tfLoopbackInterface(), &out, 0), 0);
  EXPECT_EQ(out, 0xFFFFFFFFu);
}

TEST_F(StackCalls, AddressSockaddrIsSlotZerosAddress) {
  struct Row { const char* what; NetInterface* ifp; int32_t family; int32_t result; uint32_t address; } rows[] = {
      {"the interface", h.ifp, 2, 0, kNode},
      {"the loopback interface", tfLoopbackInterface(), 2, 0, ip4(127, 0, 0, 1)},
      {"another family", h.ifp, 24, TF_EINVAL, 0},
      {"no interface", nullptr, 2, TF_EINVAL, 0},
  };
  for (auto& r : rows) {
    Bytes sa(16, 0xEE);
    EXPECT_EQ(tfNetIfAddressSockaddr(sa.data(), r.ifp, r.family), r.result) << r.what;
    if (r.result == 0) {
      EXPECT_EQ(sa, sockaddr(2, r.address)) << r.what;
    }
  }
  EXPECT_EQ(tfNetIfAddressSockaddr(nullptr, h.ifp, 2), TF_EINVAL);
  FrameHarness bare;
  ASSERT_EQ(bare.add("et1", 0, 0), 0);
  uint8_t sa[16];
  EXPECT_EQ(tfNetIfAddressSockaddr(sa, bare.ifp, 2), TF_ENOENT) << "slot 0 holds none";
}

TEST_F(StackCalls, IndexToNameCopiesTheNameAndReportsThroughTheTableError) {
  struct Row { const char* what; int32_t index; bool buffer; const char* name; uint32_t error; } rows[] = {
      {"the loopback, added first", 1, true, "lo0", 0},
      {"this interface", h.ifp->index, true, "et0", 0},
      {"an unknown index", 200, true, nullptr, TF_ENXIO},
      {"index 0", 0, true, nullptr, TF_ENXIO},
      {"no buffer", 1, false, nullptr, TF_EINVAL},
  };
  for (auto& r : rows) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    tfSocketSetError(-1, 99);
    char* got = tfNetIfIndexToName(r.index, r.buffer ? buffer : nullptr);
    EXPECT_EQ(tfSocketTableError(), r.error) << r.what;
    if (r.name) {
      EXPECT_EQ(got, buffer) << r.what;
      EXPECT_STREQ(buffer, r.name) << r.what;
    } else {
      EXPECT_EQ(got, nullptr) << r.what;
    }
  }
}

TEST_F(StackCalls, SetAddressFinishesASlotKeptWithoutRoutes) {
  FrameHarness k;
  ASSERT_EQ(k.add("et1", 0, 0), 0);
  ASSERT_EQ(tfNetIfConfigure(k.ifp, 0, 0, TF_ADDR_KEEP, 1, 0), 0);
  ASSERT_EQ(tfNetIfConfigure(k.ifp, 0, 0, TF_ADDR_KEEP, 1, 2), 0);
  constexpr uint32_t kNew = ip4(198, 51, 100, 7);
  struct Row { const char* what; NetInterface* ifp; int32_t slot; int32_t result; } rows[] = {
      {"slot above 3", k.ifp, 4, TF_EINVAL},
      {"a slot without the keep flag", k.ifp, 1, TF_EPERM},
      {"a configured slot", h.ifp, 0, TF_EPERM},
      {"the kept slot 2", k.ifp, 2, 0},
      {"the kept slot 2 again, now configured", k.ifp, 2, TF_EALREADY},
  };
  for (auto& r : rows) {
    EXPECT_EQ(tfNetIfSetAddress(r.ifp, kNew + uint32_t(r.slot), 0xFFFFFF00u, r.slot), r.result) << r.what;
  }
  EXPECT_EQ(k.ifp->address[2], kNew + 2);
  EXPECT_EQ(k.ifp->prefixLength[2], 24);
  EXPECT_EQ(tfNetIfAddressState(k.ifp, 2), 0) << "configured";
  RouteEntry* route = tfRouteLookup(ip4(198, 51, 100, 99));
  ASSERT_NE(route, nullptr) << "the slot's network route is in";
  EXPECT_EQ(route->interface, k.ifp);
  tfRouteRelease(route);
  // The short form is slot 0.
  EXPECT_EQ(tfNetIfSetAddress(k.ifp, kNew, 0xFFFFFF00u), 0);
  EXPECT_EQ(tfNetIfAddressState(k.ifp, 0), 0);
  EXPECT_EQ(k.ifp->address[0], kNew);
}
