// The DHCP client on the frame harness in virtual time: a scripted server answers its
// messages, and the frames it sends are read back with the time they left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tcpip/port_host/tf_port_host.h"
#include "tests/unit/tcpip_dhcp/dhcp_fixture.h"

namespace {
// Any answer but 0 from the route lookup becomes 0, so a test can compare a lost default route
// with 0u.
uint32_t defaultGateway() {
  uint32_t g = 0;
  return tfRouteDefaultGateway(&g) == 0 ? g : 0;
}

// Follows one exchange from DISCOVER to the installed address. The address, mask and gateway are
// checked only after the four ARP probes, because an ACK alone moves the client to TF_DHCP_BOUND
// without configuring the slot.
TEST_F(DhcpFixture, ExchangeBindsTheSlotAfterAProbe) {
  const uint8_t name[] = "probe7";  // given with its NUL, as the Ethernet glue does
  ASSERT_EQ(tfDhcpSetOptions(h.ifp, 0, TF_DHCP_OPT_HOST_NAME, 0, name, sizeof name), 0);
  ASSERT_EQ(start(), TF_EINPROGRESS);
  auto d = messages();
  ASSERT_EQ(d.size(), 1u);
  const Sent& discover = d[0];
  EXPECT_EQ(discover.type, 1);
  EXPECT_EQ(discover.order.front(), 53);
  EXPECT_EQ(discover.src, 0u);
  EXPECT_EQ(discover.dst, 0xFFFFFFFFu);
  EXPECT_EQ(discover.sport, 68);
  EXPECT_EQ(discover.dport, 67);
  EXPECT_EQ(0, std::memcmp(discover.dstMac, kBroadcastMac, 6));
  // 300 bytes is the smallest BOOTP message: 236 fixed bytes and a 64-byte options area. A
  // DISCOVER with few options has to be padded to reach it.
  EXPECT_GE(discover.message.size(), 300u);
  EXPECT_EQ(discover.message.size() % 4, 0u);
  EXPECT_EQ(discover.message[0], 1);
  // Offset 28 is chaddr: 4 bytes of op, htype, hlen and hops, 4 of xid, 4 of secs and flags, and
  // 16 for four addresses.
  EXPECT_EQ(0, std::memcmp(&discover.message[28], h.mac, 6));
  EXPECT_EQ(discover.xid() & 0x3FFFFu, 0u);  // kind 0, type 0, slot 0
  EXPECT_EQ(discover.secs(), 0);
  // Without an identifier of its own the client sends ten bytes: a zero type byte, the six of the
  // MAC and three zeros.
  Bytes id = {0};
  id.insert(id.end(), h.mac, h.mac + 6);
  id.insert(id.end(), {0, 0, 0});
  EXPECT_EQ(discover.options.at(61), id);
  EXPECT_EQ(discover.options.at(12), text("probe7"));
  EXPECT_EQ(discover.options.at(55), (Bytes{6, 3, 1, 15, 66, 67, 13, 44}));
  EXPECT_FALSE(discover.has(50));
  EXPECT_FALSE(discover.has(54));

  reply(offer());
  auto q = messages();
  ASSERT_EQ(q.size(), 1u);
  const Sent& request = q[0];
  EXPECT_EQ(request.type, 3);
  // The REQUEST stays in the transaction of the DISCOVER, which is how the server ties the two
  // together.
  EXPECT_EQ(request.xid(), discover.xid());
  EXPECT_EQ(request.option32(50), kOffered);
  EXPECT_EQ(request.option32(54), kServer);
  // It is broadcast although the server is known by now, so that other servers that made an offer
  // see theirs was not taken.
  EXPECT_EQ(request.dst, 0xFFFFFFFFu);
  EXPECT_EQ(request.options.at(12), text("probe7"));

  reply(ack());
  EXPECT_EQ(client()->state, TF_DHCP_BOUND);
  EXPECT_FALSE(h.ifp->addressFlags[0] & TF_ADDR_CONFIGURED);  // not before the probe is done
  auto probing = run(10000);
  std::vector<uint32_t> probes;
  for (const Sent& s : probing) {
    // An ARP probe is a request with sender address 0, so that asking about an address does not
    // put it into the neighbours' tables.
    if (s.arp && s.arpOp == 1 && s.arpSender == 0 && s.arpTarget == kOffered) probes.push_back(s.at);
  }
  ASSERT_EQ(probes.size(), 4u);
  // The probes leave 0, 2000, 4000 and 6000 ms after the first, so the 10 s run above covers them
  // and the configuring that follows.
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(probes[i] - probes[0], i * 2000.0, 10.0);
  EXPECT_TRUE(h.ifp->addressFlags[0] & TF_ADDR_CONFIGURED);
  EXPECT_EQ(h.ifp->address[0], kOffered);
  EXPECT_EQ(h.ifp->netmask[0], 0xFFFFFF00u);
  EXPECT_EQ(h.ifp->prefixLength[0], 24);
  EXPECT_EQ(defaultGateway(), kRouter);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (std::pair<int32_t, int32_t>{0, 0}));
  TfDhcpLease* lease = tfDhcpGetAnyLease(h.ifp, 0);
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->yourAddress, kOffered);
  EXPECT_EQ(lease->router, kRouter);
  EXPECT_EQ(lease->dns[0], kDns);
  EXPECT_EQ(lease->serverId, kServer);
}

// The lease stays hidden both while the client selects and after the offer, when it already holds
// an address it is only asking for.
TEST_F(DhcpFixture, NoLeaseIsShownBeforeTheBind) {
  ASSERT_EQ(start(), TF_EINPROGRESS);
  EXPECT_EQ(tfDhcpGetAnyLease(h.ifp, 0), nullptr);
  reply(offer());
  EXPECT_EQ(tfDhcpGetAnyLease(h.ifp, 0), nullptr);
}

// DISCOVER times and their secs field with a retry limit of 3: the third expiry gives up.
TEST_F(DhcpFixture, RetryLimitGivesUpAfterThreeDiscovers) {
  ASSERT_EQ(tfDhcpSetRetry(h.ifp, 4, 3), 0);
  ASSERT_EQ(start(), TF_EINPROGRESS);
  messages();
  // The three waits of 4, 8 and 16 s, each with up to 1023 ms of spread, end before 31.1 s, so 40
  // s reaches the point of giving up.
  run(40000);
  std::vector<Sent> discovers;
  // The log keeps frames that messages() has already handed out, so the first DISCOVER counts
  // among the three.
  for (const Sent& s : log) if (!s.arp && s.type == 1) discovers.push_back(s);
  ASSERT_EQ(discovers.size(), 3u);
  // Each wait is base x 2^n seconds plus up to 1023 ms of the clock's spread.
  const uint32_t waits[] = {4000, 8000};
  for (size_t i = 0; i < 2; ++i) {
    uint32_t gap = discovers[i + 1].at - discovers[i].at;
    EXPECT_GE(gap, waits[i]);
    // 1030 is the 1023 ms of spread with a few milliseconds of slack.
    EXPECT_LE(gap, waits[i] + 1030);
  }
  EXPECT_EQ(discovers[0].secs(), 0);
  // The expected values are sums of the base waits, 4 and then 4 + 8 = 12, with no spread counted
  // in.
  EXPECT_EQ(discovers[1].secs(), 4);
  EXPECT_EQ(discovers[2].secs(), 12);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, TF_DHCP_GAVE_UP);
  EXPECT_EQ(client()->state, TF_DHCP_INIT);
  EXPECT_EQ(h.ifp->addressFlags[0], 0);
}

TEST_F(DhcpFixture, DefaultRetriesBackOffToSixtyFourSecondsForEver) {
  ASSERT_EQ(start(), TF_EINPROGRESS);
  messages();
  // The eight waits below add up to 316 s, and their spread to at most 8.2 s, so the ninth
  // DISCOVER is out well before 420 s.
  run(420000);
  std::vector<uint32_t> at;
  for (const Sent& s : log) if (!s.arp && s.type == 1) at.push_back(s.at);
  ASSERT_GE(at.size(), 9u);
  const uint32_t waits[] = {4000, 8000, 16000, 32000, 64000, 64000, 64000, 64000};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_GE(at[i + 1] - at[i], waits[i]) << i;
    EXPECT_LE(at[i + 1] - at[i], waits[i] + 1030) << i;
  }
  // No result means the client has not given up: without tfDhcpSetRetry the wait stops growing at
  // 64 s and the DISCOVERs go on.
  EXPECT_TRUE(results.empty());
}

// The lease timetable of a 3600 s lease without T1 or T2, counted from the REQUEST that got it.
TEST_F(DhcpFixture, LeaseTimetableRenewsRebindsAndLoses) {
  // A fatal assertion inside bind() only returns from bind(). The wrapper ends this test too, so
  // it does not go on without a lease.
  ASSERT_NO_FATAL_FAILURE(bind());
  uint32_t requested = 0;
  for (const Sent& s : log) if (!s.arp && s.type == 3) requested = s.at;
  log.clear();
  // The run starts after the bind, later than the REQUEST the lease counts from, so 3601 s passes
  // the end of the lease.
  run(3601000);
  std::vector<Sent> requests;
  for (const Sent& s : log) if (!s.arp && s.type == 3) requests.push_back(s);
  // Renewal starts at half the lease, 1800 s, and rebinding at seven eighths, 3150 s. Each repeat
  // waits half the time left to the next deadline: 1800 + 1350 / 2 = 2475, then 2475 + 675 / 2 =
  // 2812.5. After 3065.625 half the rest would be 42 s, and after 3487.5 it would be 56 s; no
  // REQUEST is expected at either step.
  const double unicast[] = {1800, 2475, 2812.5, 2981.25, 3065.625};
  const double broadcast[] = {3150, 3375, 3487.5};
  ASSERT_EQ(requests.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    double expected = (i < 5 ? unicast[i] : broadcast[i - 5]) * 1000.0;
    EXPECT_NEAR(requests[i].at - requested, expected, 20.0) << i;
    // The first five go to the leasing server alone; from 3150 s on any server may extend the
    // lease, so they are broadcast.
    EXPECT_EQ(requests[i].dst, i < 5 ? kServer : 0xFFFFFFFFu) << i;
    // The client still owns the address here, so it stands in ciaddr and option 50 must be absent,
    // the reverse of the first REQUEST.
    EXPECT_EQ(requests[i].ciaddr(), kOffered) << i;
    EXPECT_FALSE(requests[i].has(50)) << i;
  }
  // The first result is the successful bind and the second the loss of the lease. The renewals
  // that went unanswered report nothing.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].first, TF_DHCP_GAVE_UP);
  EXPECT_FALSE(h.ifp->addressFlags[0] & TF_ADDR_CONFIGURED);
  EXPECT_EQ(h.ifp->address[0], 0u);
  EXPECT_EQ(defaultGateway(), 0u);
  EXPECT_EQ(client()->state, TF_DHCP_INIT);
}

// Replies that must not move a client waiting for offers.
struct OfferCase {
  const char* name;
  // Edits a fresh offer() before it is sent, so a row states only how it departs from the plain
  // one.
  std::function<void(Reply&)> change;
  bool answered;  // a REQUEST follows
};

TEST_F(DhcpFixture, OffersTakenAndIgnored) {
  static const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x99};
  // The fixed part and the cookie take 240 bytes. The row with length 244 + 6 = 250 has room for
  // them, 3 bytes of option 53, 6 of option 54 and one more, while a length of 243 is refused for
  // its size.
  const OfferCase cases[] = {
      {"plain", [](Reply&) {}, true},
      {"no address", [](Reply& r) { r.yiaddr = 0; }, false},
      {"no server identifier", [](Reply& r) { r.options = {{53, {2}}}; }, false},
      {"no message type", [](Reply& r) { r.options = {{54, be32(kServer)}}; }, false},
      {"243 bytes", [](Reply& r) { r.length = 243; }, false},
      {"244 bytes", [](Reply& r) { r.options = {{53, {2}}, {54, be32(kServer)}}; r.length = 244 + 6; }, true},
      {"another chaddr", [](Reply& r) { r.chaddr = other; }, false},
      {"a request", [](Reply& r) { r.op = 1; }, false},
      {"no cookie", [](Reply& r) { r.cookie = 0x63825364; }, false},
      {"overload 1", [](Reply& r) {
         // Option 52 says which header fields carry more options: 1 the file field, 2 sname, 3
         // both. In these rows the type or the server identifier is found only there, so an answer
         // proves that the field was read.
         r.options = {{52, {1}}};
         r.file = {53, 1, 2, 54, 4, 192, 0, 2, 1, 255};
       }, true},
      {"overload 2", [](Reply& r) {
         r.options = {{52, {2}}, {53, {2}}};
         r.sname = {54, 4, 192, 0, 2, 1, 255};
       }, true},
      {"overload 3", [](Reply& r) {
         r.options = {{52, {3}}};
         r.file = {53, 1, 2, 255};
         // The two leading zeros are pad options, single bytes without a length, which have to be
         // stepped over to reach option 54.
         r.sname = {0, 0, 54, 4, 192, 0, 2, 1, 255};
       }, true},
      {"server identifier past the options field", [](Reply& r) {
         // Option 54 claims four bytes, but the message ends after two of them, at 247. The
         // identifier does not count, and an offer without one is ignored.
         r.raw = {53, 1, 2, 54, 4, 192, 0};
         r.length = 240 + 7;
       }, false},
      {"server identifier past the sname field", [](Reply& r) {
         r.options = {{52, {2}}, {53, {2}}};
         r.sname = Bytes(62, 0);
         r.sname.insert(r.sname.end(), {54, 4});
         r.file = {192, 0, 2, 1};
       }, false},
  };
  ASSERT_EQ(start(), TF_EINPROGRESS);
  messages();
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An answered row leaves the client in TF_DHCP_REQUESTING, so the state is put back by hand.
    // The transaction of the one start() above serves all rows.
    client()->state = TF_DHCP_SELECTING;
    Reply r = offer();
    c.change(r);
    reply(r);
    auto q = messages();
    if (c.answered) {
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].type, 3);
      EXPECT_EQ(q[0].option32(54), kServer);
      EXPECT_EQ(client()->state, TF_DHCP_REQUESTING);
    } else {
      EXPECT_TRUE(q.empty());
      EXPECT_EQ(client()->state, TF_DHCP_SELECTING);
    }
  }
}

TEST_F(DhcpFixture, OfferWithoutAddressIsRefusedWith222) {
  ASSERT_EQ(start(), TF_EINPROGRESS);
  messages();
  Reply r = offer();
  r.yiaddr = 0;
  std::vector<uint8_t> m = bootpMessage(r, h.mac);
  // The message does not pass through reply() here, so the client's own xid is written by hand at
  // offset 4, behind op, htype, hlen and hops.
  tfPut32(&m[4], client()->xid);
  // The handler is called with the interface lock held, as is tfDhcpRunEvent in the state table
  // test.
  tfLock(&h.ifp->interfaceLock);
  EXPECT_EQ(tfDhcpReplyHandler(client(), m.data(), static_cast<uint32_t>(m.size())), TF_EINVAL);
  tfUnlock(&h.ifp->interfaceLock);
  EXPECT_EQ(client()->state, TF_DHCP_SELECTING);
}

TEST_F(DhcpFixture, AckFromAnotherServerIsDropped) {
  ASSERT_EQ(start(), TF_EINPROGRESS);
  reply(offer());
  messages();
  Reply a = ack();
  // Entry 1 of the fixture's ACK options is the server identifier, so this line depends on their
  // order.
  a.options[1].second = be32(ip4(192, 0, 2, 2));
  reply(a);
  // Had the ACK been taken, the probes would be over and the address configured within 12 s, so
  // the flag checked below would show it.
  run(12000);
  EXPECT_EQ(client()->state, TF_DHCP_REQUESTING);
  EXPECT_FALSE(h.ifp->addressFlags[0] & TF_ADDR_CONFIGURED);
}

// The first renewal of leases with odd times, from the REQUEST that got the lease.
struct LeaseCase {
  const char* name;
  Options extra;  // replaces option 51 and adds these
  int64_t firstRenewalMs;  // -1: no lease timer at all
};

TEST_F(DhcpFixture, LeaseTimesAreBoundedAndChecked) {
  // A lease of 5 s is treated as 8 s and so renews at 4 s. Options 58 and 59 count only when both
  // are present and T1 lies below T2; otherwise the first renewal falls back to half the lease,
  // 3600 / 2 = 1800 s.
  const LeaseCase cases[] = {
      {"5 s is 8 s", {{51, be32(5)}}, 4000},
      {"infinite", {{51, be32(0xFFFFFFFFu)}}, -1},
      {"T2 below T1", {{51, be32(3600)}, {58, be32(100)}, {59, be32(50)}}, 1800000},
      {"T1 and T2 taken", {{51, be32(3600)}, {58, be32(100)}, {59, be32(200)}}, 100000},
      {"T1 alone", {{51, be32(3600)}, {58, be32(100)}}, 1800000},
  };
  // Four probes two seconds apart take 6 s, longer than the 4 s to the first renewal of the
  // shortest lease.
  probe = false;
  for (const LeaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's lease has to go before a new bind. Whatever the unconfiguring sends is
    // taken out by messages() before the log is cleared, so it cannot be mistaken for this row's
    // traffic.
    if (client()) tfNetIfUnconfigure(h.ifp, 0);
    messages();
    results.clear();
    log.clear();
    Reply a;
    a.options = {{53, {5}}, {54, be32(kServer)}, {1, be32(0xFFFFFF00u)}};
    a.options.insert(a.options.end(), c.extra.begin(), c.extra.end());
    ASSERT_NO_FATAL_FAILURE(bind(a));
    uint32_t requested = 0;
    // The loop keeps the last REQUEST, the one whose ACK gave the lease and from which its times
    // run.
    for (const Sent& s : log) if (!s.arp && s.type == 3) requested = s.at;
    if (c.firstRenewalMs < 0) {
      // A lease of 0xFFFFFFFF seconds never ends, so there is nothing to renew and no timer to
      // wait for.
      EXPECT_EQ(client()->timers[TF_DHCP_TIMER_LEASE], nullptr);
      continue;
    }
    auto got = runUntil(static_cast<uint32_t>(c.firstRenewalMs) + 1000,
                        [](const Sent& s) { return !s.arp && s.type == 3; });
    ASSERT_FALSE(got.empty());
    // The awaited frame is the last one in got. Its type is checked again, so that another frame
    // left there at the time limit fails the test.
    EXPECT_EQ(got.back().type, 3);
    EXPECT_NEAR(got.back().at - requested, static_cast<double>(c.firstRenewalMs), 20.0);
    EXPECT_EQ(client()->state, TF_DHCP_RENEWING);
  }
}

// A NAK, type 6, ends the exchange with TF_EPERM, and the client goes back to DISCOVER without the
// pause that follows a DECLINE.
TEST_F(DhcpFixture, NakWhileRequestingReportsAndDiscoversAtOnce) {
  ASSERT_EQ(start(), TF_EINPROGRESS);
  uint32_t first_xid = client()->xid;
  reply(offer());
  messages();
  Reply n;
  n.options = serverOptions(6);
  reply(n);
  auto d = messages();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].first, TF_EPERM);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back().type, 1);
  EXPECT_EQ(client()->state, TF_DHCP_SELECTING);
  // A new exchange, a new transaction: the random bits change, kind, type and slot stay.
  EXPECT_NE(d.back().xid(), first_xid);
  // The mask covers the low 18 bits, which leaves the upper 14 to tell one exchange from the next.
  EXPECT_EQ(d.back().xid() & 0x3FFFFu, first_xid & 0x3FFFFu);
}

TEST_F(DhcpFixture, EveryExchangeFromInitHasItsOwnTransaction) {
  std::vector<uint32_t> xids;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(start(), TF_EINPROGRESS);
    auto d = messages();
    ASSERT_EQ(d.size(), 1u);
    xids.push_back(d[0].xid());
    // Unconfiguring brings the client back to TF_DHCP_INIT; a start() in the middle of an exchange
    // is refused with TF_EALREADY.
    ASSERT_EQ(tfNetIfUnconfigure(h.ifp, 0), 0);
  }
  for (uint32_t x : xids) EXPECT_EQ(x & 0x3FFFFu, 0u);
  // std::unique only drops neighbours that are equal, so the values are sorted first.
  std::sort(xids.begin(), xids.end());
  EXPECT_EQ(std::unique(xids.begin(), xids.end()), xids.end());
}

TEST_F(DhcpFixture, ConflictFoundByTheProbeDeclinesAndStartsAgain) {
  ASSERT_EQ(start(), TF_EINPROGRESS);
  reply(offer());
  reply(ack());
  messages();
  run(3000);  // two probes gone
  // An ARP reply from another MAC claims the offered address while the probe still runs, which is
  // what makes it a conflict.
  h.receive(tfEther(kBroadcastMac, kOtherMac, 0x0806, tfArp(2, kOtherMac, kOffered, h.mac, 0)));
  auto d = messages();
  ASSERT_EQ(d.size(), 1u);
  // Type 4 is DECLINE. It names the address and the server, so that the server can take the
  // address out of use.
  EXPECT_EQ(d[0].type, 4);
  EXPECT_EQ(d[0].option32(50), kOffered);
  EXPECT_EQ(d[0].option32(54), kServer);
  uint32_t declined = d[0].at;
  EXPECT_EQ(client()->state, TF_DHCP_INIT);
  // The conflict is not reported as a result, since the client goes on by itself.
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(h.ifp->addressFlags[0] & TF_ADDR_CONFIGURED);
  auto next = runUntil(11000, [](const Sent& s) { return !s.arp && s.type == 1; });
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back().type, 1);
  // The client rests in TF_DHCP_INIT for 10 s after the DECLINE, which keeps a standing conflict
  // from causing a rapid loop of exchanges.
  EXPECT_NEAR(next.back().at - declined, 10000.0, 20.0);
  EXPECT_EQ(client()->state, TF_DHCP_SELECTING);
}

TEST_F(DhcpFixture, UnconfiguringReleasesTheLease) {
  ASSERT_NO_FATAL_FAILURE(bind());
  // The server checks the address it leased, and so becomes known to the ARP table.
  h.receive(tfEther(kBroadcastMac, kServerMac, 0x0806, tfArp(1, kServerMac, kServer, nullptr, kOffered)));
  messages();
  ASSERT_EQ(tfNetIfUnconfigure(h.ifp, 0), 0);
  auto r = messages();
  // The RELEASE is unicast. With the server's MAC already known it can leave at once, without
  // waiting for an ARP answer.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, 7);
  EXPECT_EQ(r[0].dst, kServer);
  // A RELEASE gives the address in ciaddr, like a renewal, and not in option 50.
  EXPECT_EQ(r[0].ciaddr(), kOffered);
  EXPECT_EQ(r[0].option32(54), kServer);
  EXPECT_FALSE(r[0].has(50));
  EXPECT_EQ(client()->state, TF_DHCP_INIT);
  EXPECT_EQ(tfDhcpGetAnyLease(h.ifp, 0), nullptr);
}

TEST_F(DhcpFixture, RenewalMovesTheDefaultRouteToANewRouter) {
  probe = false;
  // A lease of 8 s renews 4 s after its REQUEST, inside the 5 s waited below.
  ASSERT_NO_FATAL_FAILURE(bind(ack(8)));
  auto got = runUntil(5000, [](const Sent& s) { return !s.arp && s.type == 3; });
  ASSERT_FALSE(got.empty());
  Reply a = ack(8);
  // Entry 4 of the fixture's ACK options is the router, so this line too depends on their order.
  a.options[4].second = be32(ip4(192, 0, 2, 253));
  reply(a, kOffered);
  EXPECT_EQ(client()->state, TF_DHCP_BOUND);
  EXPECT_EQ(defaultGateway(), ip4(192, 0, 2, 253));
  EXPECT_EQ(tfDhcpGetAnyLease(h.ifp, 0)->router, ip4(192, 0, 2, 253));
  // An ACK that names no router keeps the route.
  runUntil(5000, [](const Sent& s) { return !s.arp && s.type == 3; });
  Reply b;
  // This ACK leaves out the subnet mask as well as the router; the address has to stay configured
  // all the same.
  b.options = {{53, {5}}, {54, be32(kServer)}, {51, be32(8)}};
  reply(b, kOffered);
  EXPECT_EQ(client()->state, TF_DHCP_BOUND);
  EXPECT_EQ(defaultGateway(), ip4(192, 0, 2, 253));
  EXPECT_EQ(h.ifp->address[0], kOffered);
}

// An option whose length runs past its field ends the field there: nothing beyond the
// message or beyond the field is read as its value.
TEST_F(DhcpFixture, OptionsRunningPastTheirFieldAreNotTaken) {
  struct Case {
    const char* name;
    std::function<void(Reply&)> change;
  } cases[] = {
      {"host name past the message", [](Reply& r) {
         // Options 53, 54 and 51 are whole, the last giving 14 x 256 + 16 = 3600 s. Option 12 then
         // claims ten bytes where the message has two left.
         r.raw = {53, 1, 5, 54, 4, 192, 0, 2, 1, 51, 4, 0, 0, 14, 16, 12, 10, 'a', 'b'};
         r.length = 240 + static_cast<int32_t>(r.raw.size());
       }},
      {"host name past the sname field", [](Reply& r) {
         r.options.push_back({52, {2}});
         r.sname = Bytes(60, 0);
         // 60 pads and these four bytes fill the 64 of sname. The file field after it holds just
         // the eight letters missing from the claimed ten, so a read across the border would give
         // a complete name.
         r.sname.insert(r.sname.end(), {12, 10, 'a', 'b'});
         r.file = {'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (client()) tfNetIfUnconfigure(h.ifp, 0);
    Reply a = ack();
    c.change(a);
    // The ACK is still good without the cut option, so the bind must succeed and only the host
    // name stays empty.
    ASSERT_NO_FATAL_FAILURE(bind(a));
    EXPECT_EQ(client()->lease.receivedHostNameLength, 0);
  }
}

// The options of an ACK that the lease does not name are kept, and a renewal's replace them:
// two hundred renewals leave the heap as the first one left it.
TEST_F(DhcpFixture, RenewalsReplaceTheKeptOptionsWithoutGrowingTheHeap) {
  Reply a = ack(8);
  // Options 42, 28 and 26 have no field in the lease, so these three make up the count checked
  // below.
  a.options.push_back({42, be32(ip4(192, 0, 2, 123))});
  a.options.push_back({28, be32(ip4(192, 0, 2, 255))});
  a.options.push_back({26, {0x05, 0xDC}});
  probe = false;
  ASSERT_NO_FATAL_FAILURE(bind(a));
  EXPECT_EQ(client()->receivedOptions.count, 3u);
  uint64_t after_first = 0;
  // Each round covers one renewal of the 8 s lease, about 4 s, so the loop runs through some 800 s
  // of virtual time.
  for (int i = 0; i < 200; ++i) {
    auto got = runUntil(5000, [](const Sent& s) { return !s.arp && s.type == 3; });
    ASSERT_FALSE(got.empty()) << i;
    reply(a, kOffered);
    ASSERT_EQ(client()->state, TF_DHCP_BOUND) << i;
    // The baseline is taken after the first renewal, at the same point of the cycle at which the
    // last one ends, so the two figures can be compared for equality.
    if (i == 0) after_first = tfHostPortHeapInUse();
  }
  EXPECT_EQ(client()->receivedOptions.count, 3u);
  EXPECT_EQ(tfHostPortHeapInUse(), after_first);
}

// With the socket's send buffer full, the client's task must not wait for room (nobody else
// would make it): the message is skipped and the next retry sends.
TEST_F(DhcpFixture, FullSocketSkipsTheSendUntilTheNextRetry) {
  // A message takes at least 300 bytes, so 400 have room for one and not for a second.
  uint32_t small = 400;
  ASSERT_EQ(tfSetSockOpt(tfDhcpSocket, 0xFFFF, 0x1001, &small, 4), 0);
  h.deferCompletions = true;  // the first DISCOVER stays with the driver
  ASSERT_EQ(start(), TF_EINPROGRESS);
  ASSERT_EQ(messages().size(), 1u);
  // The first retry falls due 4 to 5.02 s after the start, so silence over 6 s shows that it was
  // skipped.
  auto quiet = run(6000);
  EXPECT_TRUE(quiet.empty());
  EXPECT_EQ(client()->state, TF_DHCP_SELECTING);
  // The skipped send must leave a timer armed, or nothing would wake the client to try again.
  EXPECT_NE(client()->timers[TF_DHCP_TIMER_RETRANSMIT], nullptr);
  h.complete();
  auto next = runUntil(12000, [](const Sent& s) { return !s.arp && s.type == 1; });
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back().type, 1);
}

// Cells of the state table, driven directly.
struct CellCase {
  uint8_t state;
  int32_t event;
  uint8_t next;
  int32_t result;
  uint8_t sent;  // message type sent, 0 none
};

TEST_F(DhcpFixture, StateTableCells) {
  // START during a running exchange is refused with TF_EALREADY but accepted without effect in
  // TF_DHCP_BOUND and TF_DHCP_RENEWING. A timeout repeats the message of its state, DISCOVER while
  // selecting and REQUEST while requesting or rebooting, and running out of retries takes those
  // three states back to TF_DHCP_INIT.
  const CellCase cases[] = {
      {TF_DHCP_INIT, TF_DHCP_EV_START, TF_DHCP_SELECTING, 0, 1},
      {TF_DHCP_INIT, TF_DHCP_EV_OFFER, TF_DHCP_INIT, 0, 0},
      {TF_DHCP_INIT, TF_DHCP_EV_TIMEOUT, TF_DHCP_INIT, 0, 0},
      {TF_DHCP_INIT, TF_DHCP_EV_NO_RETRIES, TF_DHCP_INIT, 0, 0},
      {TF_DHCP_INIT, TF_DHCP_EV_ACK, TF_DHCP_INIT, 0, 0},
      {TF_DHCP_INIT, TF_DHCP_EV_NAK, TF_DHCP_INIT, 0, 0},
      {TF_DHCP_SELECTING, TF_DHCP_EV_START, TF_DHCP_SELECTING, TF_EALREADY, 0},
      {TF_DHCP_SELECTING, TF_DHCP_EV_TIMEOUT, TF_DHCP_SELECTING, 0, 1},
      {TF_DHCP_SELECTING, TF_DHCP_EV_NO_RETRIES, TF_DHCP_INIT, 0, 0},
      {TF_DHCP_SELECTING, TF_DHCP_EV_ACK, TF_DHCP_SELECTING, 0, 0},
      {TF_DHCP_SELECTING, TF_DHCP_EV_NAK, TF_DHCP_SELECTING, 0, 0},
      {TF_DHCP_REQUESTING, TF_DHCP_EV_START, TF_DHCP_REQUESTING, TF_EALREADY, 0},
      {TF_DHCP_REQUESTING, TF_DHCP_EV_OFFER, TF_DHCP_REQUESTING, 0, 0},
      {TF_DHCP_REQUESTING, TF_DHCP_EV_TIMEOUT, TF_DHCP_REQUESTING, 0, 3},
      {TF_DHCP_REQUESTING, TF_DHCP_EV_NO_RETRIES, TF_DHCP_INIT, 0, 0},
      {TF_DHCP_INIT_REBOOT, TF_DHCP_EV_START, TF_DHCP_REBOOTING, 0, 3},
      {TF_DHCP_INIT_REBOOT, TF_DHCP_EV_TIMEOUT, TF_DHCP_INIT_REBOOT, 0, 0},
      {TF_DHCP_INIT_REBOOT, TF_DHCP_EV_ACK, TF_DHCP_INIT_REBOOT, 0, 0},
      {TF_DHCP_REBOOTING, TF_DHCP_EV_START, TF_DHCP_REBOOTING, TF_EALREADY, 0},
      {TF_DHCP_REBOOTING, TF_DHCP_EV_OFFER, TF_DHCP_REBOOTING, 0, 0},
      {TF_DHCP_REBOOTING, TF_DHCP_EV_TIMEOUT, TF_DHCP_REBOOTING, 0, 3},
      {TF_DHCP_REBOOTING, TF_DHCP_EV_NO_RETRIES, TF_DHCP_INIT, 0, 0},
      {TF_DHCP_BOUND, TF_DHCP_EV_START, TF_DHCP_BOUND, 0, 0},
      {TF_DHCP_BOUND, TF_DHCP_EV_OFFER, TF_DHCP_BOUND, 0, 0},
      {TF_DHCP_BOUND, TF_DHCP_EV_ACK, TF_DHCP_BOUND, 0, 0},
      {TF_DHCP_BOUND, TF_DHCP_EV_NAK, TF_DHCP_BOUND, 0, 0},
      {TF_DHCP_RENEWING, TF_DHCP_EV_START, TF_DHCP_RENEWING, 0, 0},
      {TF_DHCP_RENEWING, TF_DHCP_EV_OFFER, TF_DHCP_RENEWING, 0, 0},
      {TF_DHCP_RENEWING, TF_DHCP_EV_TIMEOUT, TF_DHCP_RENEWING, 0, 0},
      {TF_DHCP_REBINDING, TF_DHCP_EV_OFFER, TF_DHCP_REBINDING, 0, 0},
      {TF_DHCP_REBINDING, TF_DHCP_EV_NO_RETRIES, TF_DHCP_REBINDING, 0, 0},
  };
  ASSERT_EQ(start(), TF_EINPROGRESS);  // opens the interface
  ASSERT_EQ(tfNetIfUnconfigure(h.ifp, 0), 0);
  messages();
  DhcpClient* c = client();
  ASSERT_NE(c, nullptr);
  // One offer serves for all events. The OFFER, ACK and NAK rows all expect the client to stay
  // where it is, so none needs a message of its own.
  Reply r = offer();
  r.xid = c->xid;
  Bytes m = bootpMessage(r, h.mac);
  // The message points into m, which has to live as long as the loop.
  TfDhcpMessage msg{m.data(), static_cast<uint32_t>(m.size()), kServer};
  for (const CellCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(k.state) << " event " << k.event);
    c->state = k.state;
    // Address and server are set again for every row, so that the rows that send a REQUEST have
    // something to ask for.
    c->lease.yourAddress = kOffered;
    c->lease.serverId = kServer;
    c->retries = 0;
    results.clear();
    tfLock(&h.ifp->interfaceLock);
    int32_t got = tfDhcpRunEvent(c, &msg, k.event);
    tfUnlock(&h.ifp->interfaceLock);
    EXPECT_EQ(got, k.result);
    EXPECT_EQ(c->state, k.next);
    auto s = messages();
    if (k.sent) {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].type, k.sent);
    } else {
      EXPECT_TRUE(s.empty());
    }
    // Only a fall back into TF_DHCP_INIT from another state is reported. The TF_DHCP_INIT row for
    // the same event ends there too but was running no exchange, and rebinding stays where it is.
    bool gave_up = k.event == TF_DHCP_EV_NO_RETRIES && k.next == TF_DHCP_INIT && k.state != TF_DHCP_INIT;
    EXPECT_EQ(results.size(), gave_up ? 1u : 0u);
    if (gave_up && !results.empty()) {
      EXPECT_EQ(results[0].first, TF_DHCP_GAVE_UP);
    }
    c->state = TF_DHCP_INIT;
    // Timers armed by this row are cancelled and cleared, or one could fire in a later row and
    // send a message that row does not expect.
    for (int i = 0; i < 4; ++i) {
      if (c->timers[i]) tfTimerCancel(c->timers[i]);
      c->timers[i] = nullptr;
    }
  }
}

TEST_F(DhcpFixture, InitRebootAsksForItsAddressAndTakesAnyServersAck) {
  constexpr uint32_t kKept = ip4(192, 0, 2, 77);
  ASSERT_EQ(tfDhcpSetOptions(h.ifp, 0, TF_DHCP_OPT_INIT_REBOOT | TF_DHCP_OPT_REQUEST_ADDRESS, kKept,
                             nullptr, 0),
            0);
  ASSERT_EQ(start(), TF_EINPROGRESS);
  auto q = messages();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].type, 3);
  EXPECT_EQ(q[0].option32(50), kKept);
  // No server has been chosen after a reboot, so the REQUEST names none, and the ACK is not
  // measured against one as it is in TF_DHCP_REQUESTING.
  EXPECT_FALSE(q[0].has(54));
  Reply a = ack();
  a.yiaddr = kKept;
  reply(a);
  run(10000);
  EXPECT_EQ(h.ifp->address[0], kKept);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, 0);
}

TEST_F(DhcpFixture, ClientIdentifierChoices) {
  const Bytes mine = {1, 0xAA, 0xBB, 0xCC};
  ASSERT_EQ(tfDhcpSetOptions(h.ifp, 0, 0, 0, mine.data(), static_cast<uint32_t>(mine.size())), 0);
  ASSERT_EQ(start(), TF_EINPROGRESS);
  auto d = messages();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].options.at(61), mine);
  // Options can only be set while no exchange runs; after start() they are refused with TF_EPERM.
  ASSERT_EQ(tfNetIfUnconfigure(h.ifp, 0), 0);
  ASSERT_EQ(tfDhcpSetOptions(h.ifp, 0, TF_DHCP_OPT_NO_CLIENT_ID, 0, nullptr, 0), 0);
  ASSERT_EQ(start(), TF_EINPROGRESS);
  d = messages();
  ASSERT_EQ(d.size(), 1u);
  // The flag drops option 61 altogether and does not bring back the default built from the MAC.
  EXPECT_FALSE(d[0].has(61));
}

TEST_F(DhcpFixture, SetOptionsRefusesBadSettings) {
  // The same array serves as a name of 32 bytes, which is accepted, and of 40, which is not, so
  // only the length decides between the two rows.
  const uint8_t long_name[40] = {'x'};
  const uint8_t one[1] = {1};
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t requested;
    const uint8_t* data;
    uint32_t length;
    int32_t result;
  } cases[] = {
      {"host name with other flags", 0x41, 0, long_name, 4, TF_EINVAL},
      {"40-byte host name", 0x40, 0, long_name, 40, TF_EINVAL},
      {"flags above 0x7f", 0x80, 0, nullptr, 0, TF_EINVAL},
      {"loopback requested", 0x02, ip4(127, 0, 0, 1), nullptr, 0, TF_EADDRNOTAVAIL},
      {"multicast requested", 0x02, ip4(224, 0, 0, 1), nullptr, 0, TF_EADDRNOTAVAIL},
      {"zero requested", 0x02, 0, nullptr, 0, TF_EADDRNOTAVAIL},
      {"reboot without an address", 0x01, 0, nullptr, 0, TF_EINVAL},
      {"one-byte client identifier", 0, 0, one, 1, TF_EINVAL},
      {"host name", 0x40, 0, long_name, 32, 0},
      {"requested address", 0x02, kOffered, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tfDhcpSetOptions(h.ifp, 0, c.flags, c.requested, c.data, c.length), c.result) << c.name;
  }
  // The same request was accepted for slot 0 in the last row, so the slot number is the only
  // reason to refuse it here.
  EXPECT_EQ(tfDhcpSetOptions(h.ifp, 4, 0x02, kOffered, nullptr, 0), TF_EINVAL);
  ASSERT_EQ(start(), TF_EINPROGRESS);
  EXPECT_EQ(tfDhcpSetOptions(h.ifp, 0, 0x02, kOffered, nullptr, 0), TF_EPERM);
}
}  // namespace
