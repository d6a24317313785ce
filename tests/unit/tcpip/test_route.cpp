// The routing table: lookups, insertion rules, limits, cloning, aging and path MTU.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kGw = ip4(192, 0, 2, 1);

// The three helpers hold the route tree lock only for the call itself. The entry they return is
// not held afterwards, so a test looks it up again by key once a step may have removed it.
struct RouteFixture : ::testing::Test {
  FrameHarness h;
  void SetUp() override {
    ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
    h.take();
  }
  // Finds the longest matching prefix among the entries that exist.
  RouteEntry* lookup(uint32_t d) {
    tfRouteTreeLock();
    RouteEntry* e = tfRouteLookup(d);
    tfRouteTreeUnlock();
    return e;
  }
  // Matches key and mask exactly and gives null when there is no such entry, which is how the
  // tests check removals.
  RouteEntry* exact(uint32_t k, uint32_t m) {
    tfRouteTreeLock();
    RouteEntry* e = tfRouteFindExact(k, m);
    tfRouteTreeUnlock();
    return e;
  }
  // Unlike lookup, this may add a /32 entry for the destination, so calling it changes the table.
  RouteEntry* clone(uint32_t d) {
    tfRouteTreeLock();
    RouteEntry* e = tfRouteLookupClone(d);
    tfRouteTreeUnlock();
    return e;
  }
};
}  // namespace

TEST_F(RouteFixture, LongestPrefixWins) {
  ASSERT_EQ(tfRouteAddStatic(h.ifp, ip4(10, 0, 0, 0), 0xFF000000u, kGw, 1, 4, 0), 0);
  ASSERT_EQ(tfRouteAddStatic(h.ifp, ip4(10, 1, 0, 0), 0xFFFF0000u, kGw, 1, 4, 0), 0);
  // Mask 0 is the default route with prefix length 0, which matches any destination.
  ASSERT_EQ(tfRouteAdd(h.ifp, 0, 0, kGw, 0, 1, TF_INFINITE, RouteStatic | RouteGateway, 1, 4), 0);
  struct Row { uint32_t destination; uint8_t prefix; } rows[] = {
      {ip4(10, 1, 2, 3), 16}, {ip4(10, 2, 0, 1), 8}, {ip4(11, 0, 0, 1), 0}, {ip4(192, 0, 2, 77), 24}};
  for (const Row& r : rows) {
    RouteEntry* e = lookup(r.destination);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->prefixLength, r.prefix);
  }
  uint32_t gw = 0;
  EXPECT_EQ(tfRouteDefaultGateway(&gw), 0);
  EXPECT_EQ(gw, kGw);
  EXPECT_EQ(tfRouteInterfaceFor(ip4(10, 1, 2, 3)), h.ifp);
  // The walk and the route list see entries by key, then longest prefix first.
  uint32_t last_key = 0;
  // 33 is above any real prefix length, so a first entry with key 0, such as the default route,
  // passes the check below.
  uint16_t last_prefix = 33;
  for (RouteEntry* e = static_cast<RouteEntry*>(tfTableLists[1].first); e; e = e->listNext) {
    EXPECT_TRUE(e->key > last_key || (e->key == last_key && e->prefixLength <= last_prefix));
    last_key = e->key;
    last_prefix = e->prefixLength;
  }
}

TEST_F(RouteFixture, InsertionRules) {
  // The rows share one table, so their order matters: the third and fifth repeat the key and mask
  // of the row before them. The first mask, 0xFF00FF00, has a gap in its bits and is refused.
  struct Row { uint32_t destination, mask; uint16_t flags; uint32_t lifetime; int32_t code; } rows[] = {
      {ip4(10, 0, 0, 0), 0xFF00FF00u, RouteStatic | RouteGateway, TF_INFINITE, TF_EINVAL},
      {ip4(10, 0, 0, 0), 0xFF000000u, RouteStatic | RouteGateway, TF_INFINITE, 0},
      {ip4(10, 0, 0, 0), 0xFF000000u, RouteStatic | RouteGateway, 5000, TF_EALREADY},
      {ip4(172, 16, 0, 0), 0xFFF00000u, RouteStatic, TF_INFINITE, 0},
      {ip4(172, 16, 0, 0), 0xFFF00000u, RouteStatic, 7000, TF_EALREADY},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(tfRouteAdd(h.ifp, r.destination, r.mask, kGw, 0, 1, r.lifetime, r.flags, 1, 4), r.code);
  }
  // TF_EALREADY does not mean that nothing changed: the refused 5000 leaves the gateway route as
  // it was, while 7000 replaces the lifetime of the route without a gateway.
  EXPECT_EQ(exact(ip4(10, 0, 0, 0), 0xFF000000u)->lifetime, TF_INFINITE) << "a gateway route keeps its lifetime";
  EXPECT_EQ(exact(ip4(172, 16, 0, 0), 0xFFF00000u)->lifetime, 7000u) << "flags within 0x29F1 take the new lifetime";
  EXPECT_EQ(tfRouteAddStatic(h.ifp, ip4(10, 5, 0, 0), 0xFFFF0000u, ip4(192, 0, 2, 0), 1, 4, 0), TF_EINVAL);
  EXPECT_EQ(tfRouteAddStatic(h.ifp, ip4(10, 5, 0, 0), 0xFFFF0000u, ip4(192, 0, 2, 255), 1, 4, 0), TF_EINVAL);
  EXPECT_EQ(tfRouteAddStatic(h.ifp, ip4(127, 1, 0, 0), 0xFFFF0000u, kGw, 1, 4, 0), 0);
  EXPECT_TRUE(exact(ip4(127, 1, 0, 0), 0xFFFF0000u)->flags & RouteReject);
  EXPECT_EQ(clone(ip4(127, 1, 2, 3)), nullptr) << "a reject route fails lookups";
  // This test adds no default route, so no entry covers 203.0.113.1.
  EXPECT_EQ(tfRouteAdd(h.ifp, ip4(10, 9, 0, 0), 0xFFFF0000u, ip4(203, 0, 113, 1), 0, 1, TF_INFINITE,
                       RouteStatic | RouteGateway, 1, 4), TF_EHOSTUNREACH) << "an unreachable gateway";
  EXPECT_EQ(tfRouteDelete(ip4(10, 0, 0, 0), 0xFF000000u, RouteStatic), 0);
  EXPECT_EQ(tfRouteDelete(ip4(10, 0, 0, 0), 0xFF000000u, RouteStatic), TF_ENOENT);
}

TEST_F(RouteFixture, DynamicRouteLimit) {
  // Eleven different host routes are offered as redirects. The first ten fit; the eleventh gets
  // TF_ENOBUFS and raises refusedDynamic, while dynamicCount stays at 10.
  for (int i = 1; i <= 11; ++i) {
    int32_t code = tfRouteAdd(h.ifp, ip4(198, 51, 100, i), 0xFFFFFFFFu, kGw, 0, 1, 180000,
                              RouteRedirect | RouteGateway, 1, 3);
    EXPECT_EQ(code, i <= 10 ? 0 : TF_ENOBUFS) << i;
  }
  EXPECT_EQ(tfRouteTree.refusedDynamic, 1u);
  EXPECT_EQ(tfRouteTree.dynamicCount, 10u);
}

TEST_F(RouteFixture, CloningMakesNeighbourBroadcastAndLoopbackEntries) {
  RouteEntry* n = clone(ip4(192, 0, 2, 50));
  ASSERT_NE(n, nullptr);
  // RouteLinkValid is in the mask but not in the expected value: a new neighbour entry must not
  // claim a hardware address before one has been resolved.
  EXPECT_EQ(n->flags & (RouteLinkEntry | RouteNeighbour | RouteLinkValid), RouteLinkEntry | RouteNeighbour);
  EXPECT_EQ(n->prefixLength, 32);
  RouteEntry* b = clone(ip4(192, 0, 2, 255));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->flags & RouteBroadcast);
  EXPECT_EQ(b->linkAddress[0], 0xFF);
  // The node's own address is cloned onto the loopback interface rather than et0.
  RouteEntry* self = clone(ip4(192, 0, 2, 10));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->interface, tfLoopbackInterface());
  // Neighbours are listed by interface index, then key.
  EXPECT_EQ(tfTableLists[0].first, n);
  // Removing the interface route takes the cloned entries with it.
  ASSERT_EQ(tfNetIfUnconfigure(h.ifp, 0), 0);
  // The check goes by key because n and b must not be read once their entries may be gone.
  EXPECT_EQ(exact(ip4(192, 0, 2, 50), 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(exact(ip4(192, 0, 2, 255), 0xFFFFFFFFu), nullptr);
}

TEST_F(RouteFixture, FullLinkTableEvictsTheOldestUnreferencedNeighbour) {
  // This entry is older than all the neighbours made below, so its survival shows that static
  // entries are passed over, not merely that they were too young.
  RouteEntry* pinned = clone(ip4(192, 0, 2, 20));
  pinned->flags |= RouteStatic;
  // The clock moves after each creation so that no two entries have the same age and the oldest is
  // well defined.
  tfClock.now += 10;
  uint32_t made = tfRouteTree.linkCount;
  for (uint32_t i = 0; made < tfSettings.linkEntryLimit; ++i, ++made) {
    ASSERT_NE(clone(ip4(192, 0, 2, 100 + i)), nullptr);
    tfClock.now += 10;
  }
  ASSERT_EQ(tfRouteTree.linkCount, 64u);
  RouteEntry* oldest = exact(ip4(192, 0, 2, 100), 0xFFFFFFFFu);
  ASSERT_NE(oldest, nullptr);
  // One neighbour beyond the limit still succeeds, at the price of one eviction, so the count
  // stays at 64.
  ASSERT_NE(clone(ip4(192, 0, 2, 30)), nullptr);
  EXPECT_EQ(tfRouteTree.linkCount, 64u);
  EXPECT_EQ(exact(ip4(192, 0, 2, 100), 0xFFFFFFFFu), nullptr) << "the oldest went";
  EXPECT_NE(exact(ip4(192, 0, 2, 20), 0xFFFFFFFFu), nullptr) << "a static entry stays";
}

TEST_F(RouteFixture, PathMtuPlateauThenRaiseOrRemoval) {
  ASSERT_EQ(tfRouteAddStatic(h.ifp, ip4(10, 0, 0, 0), 0xFF000000u, kGw, 1, 4, 0), 0);
  // With 0 the function gives the next plateau strictly below the value, with 1 the next one
  // above. Nothing lies below 200, so the result is 0.
  EXPECT_EQ(tfRoutePlateau(1500, 0), 1492u);
  EXPECT_EQ(tfRoutePlateau(1492, 0), 1006u);
  EXPECT_EQ(tfRoutePlateau(1492, 1), 2002u);
  EXPECT_EQ(tfRoutePlateau(200, 0), 0u);
  struct Row { uint16_t interface_mtu; uint32_t after; } rows[] = {{1500, 0}, {9000, 2002}};
  for (const Row& r : rows) {
    h.ifp->mtu = r.interface_mtu;
    // The quoted packet is 20 + 1480 = 1500 bytes. The MTU passed below is 0, so the estimate
    // comes from the packet's size: the plateau under 1500 is 1492.
    Bytes quoted = tfIp(Ip4{0, 1, 0, 64, 17, ip4(192, 0, 2, 10), ip4(10, 1, 2, 3), {}}, Bytes(1480, 0));
    ASSERT_EQ(tfRoutePathMtu(ip4(10, 1, 2, 3), 0, quoted.data()), 0);
    RouteEntry* host = exact(ip4(10, 1, 2, 3), 0xFFFFFFFFu);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->pathMtu, 1492);
    EXPECT_EQ(host->flags & (RoutePathMtu | RouteGateway), RoutePathMtu | RouteGateway);
    // A tick is 30 seconds, so 19 ticks are 570 seconds; the change comes with the twentieth, at
    // 600.
    FrameHarness::advanceMs(19 * 30000);
    EXPECT_EQ(exact(ip4(10, 1, 2, 3), 0xFFFFFFFFu), host) << "still there after 19 aging ticks";
    FrameHarness::advanceMs(30000);
    RouteEntry* after = exact(ip4(10, 1, 2, 3), 0xFFFFFFFFu);
    // The next plateau above 1492 is 2002. It does not fit an interface MTU of 1500, so the entry
    // goes away; with 9000 it fits, and the entry stays with the raised value.
    if (r.after == 0) {
      EXPECT_EQ(after, nullptr);
    } else {
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->pathMtu, r.after);
      tfRouteDelete(ip4(10, 1, 2, 3), 0xFFFFFFFFu, 0xFFFF);
    }
  }
}

TEST_F(RouteFixture, LinkCommands) {
  const uint8_t hw[6] = {0x02, 1, 2, 3, 4, 5};
  ASSERT_EQ(tfRouteLinkUpdate(ip4(192, 0, 2, 60), hw, 600000, 6), 0);
  TfLinkRequest get{};
  get.command = 4;
  get.address = ip4(192, 0, 2, 60);
  // A length of 2 is too short for a 6-byte address. The call fails but stores the needed length
  // in the request, so the same request succeeds when repeated.
  get.length = 2;
  EXPECT_EQ(tfRouteLinkCommand(&get), TF_EINVAL);
  EXPECT_EQ(get.length, 6);
  EXPECT_EQ(tfRouteLinkCommand(&get), 0);
  EXPECT_EQ(std::memcmp(get.hardware, hw, 6), 0);
  // Command 8 searches the other way: from a hardware address to the IP address and interface
  // index.
  TfLinkRequest find{};
  find.command = 8;
  std::memcpy(find.hardware, hw, 6);
  find.length = 6;
  EXPECT_EQ(tfRouteLinkCommand(&find), 0);
  EXPECT_EQ(find.address, ip4(192, 0, 2, 60));
  EXPECT_EQ(static_cast<int32_t>(find.interfaceIndex), h.ifp->index);
  TfLinkRequest bad{};
  bad.command = 65;
  EXPECT_EQ(tfRouteLinkCommand(&bad), TF_EINVAL);
  TfLinkRequest del{};
  del.command = 1;
  del.address = ip4(192, 0, 2, 60);
  EXPECT_EQ(tfRouteLinkCommand(&del), 0);
  EXPECT_EQ(exact(ip4(192, 0, 2, 60), 0xFFFFFFFFu), nullptr);
}
