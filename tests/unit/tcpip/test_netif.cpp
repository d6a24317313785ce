// Interfaces, the device path and the link layers.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tcpip/tf_harness.h"

static int32_t nop_send(NetInterface*, uint8_t*, uint32_t, int32_t) { return 0; }
static int32_t nop_receive(NetInterface*, uint8_t**, uint32_t*, NetPacket**) { return TF_EWOULDBLOCK; }
static int32_t nop_physical(NetInterface*, uint8_t* b) {
  std::memset(b, 0x02, 6);
  return 0;
}

TEST(TcpipNetIf, AddChecksNamesAndOperations) {
  tfTestStartStack();
  LinkLayer* eth = tfLinkEthDixRegister();
  EXPECT_EQ(tfLinkEthDixRegister(), eth) << "registering twice gives the same record";
  struct Row { const char* name; bool physical; bool send; int32_t error; } rows[] = {
      {"abcdefghijklmno", true, true, 0},      // fifteen characters
      {"abcdefghijklmnop", true, true, TF_EINVAL},
      {"", true, true, TF_EINVAL},
      {"abcdefghijklmno", true, true, TF_EALREADY},
      {"nophys", false, true, TF_EINVAL},
      {"nosend", true, false, TF_EINVAL},
  };
  for (const Row& r : rows) {
    int32_t error = -1;
    NetInterface* i = tfNetIfAdd(r.name, eth, nullptr, nullptr, r.send ? nop_send : nullptr, nop_receive,
                                 nullptr, nullptr, r.physical ? nop_physical : nullptr, &error);
    EXPECT_EQ(error, r.error) << r.name;
    EXPECT_EQ(i == nullptr, r.error != 0);
    if (i) {
      EXPECT_EQ(i->index, 2);
    }
  }
}

static Bytes sockaddrOf(uint8_t family, uint32_t address) {
  Bytes a(16, 0);
  a[0] = 16;
  a[1] = family;
  tfPut32(&a[4], address);
  return a;
}

TEST(TcpipNetIf, ConfigureAddrTakesASocketAddressAndAPrefix) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", 0, 0), 0);
  struct Row { const char* what; Bytes address; uint32_t prefix; int32_t index; int32_t code; uint32_t netmask; } rows[] = {
      {"no address", {}, 24, 0, TF_EINVAL, 0},
      {"prefix 33", sockaddrOf(2, ip4(10, 9, 0, 1)), 33, 0, TF_EINVAL, 0},
      {"another family", sockaddrOf(24, ip4(10, 9, 0, 1)), 24, 0, TF_EAFNOSUPPORT, 0},
      {"the broadcast address is refused as by the plain call", sockaddrOf(2, ip4(10, 9, 0, 255)), 24, 0, TF_EADDRNOTAVAIL, 0},
      {"prefix 24", sockaddrOf(2, ip4(10, 9, 0, 1)), 24, 0, 0, 0xFFFFFF00u},
      {"prefix 32 on slot 1", sockaddrOf(2, ip4(10, 8, 0, 1)), 32, 1, 0, 0xFFFFFFFFu},
      {"prefix 20 on slot 2", sockaddrOf(2, ip4(10, 7, 16, 1)), 20, 2, 0, 0xFFFFF000u},
  };
  for (auto& r : rows) {
    EXPECT_EQ(tfNetIfConfigureAddr(h.ifp, r.address.empty() ? nullptr : r.address.data(), r.prefix,
                                   0, 1, r.index), r.code) << r.what;
    if (r.code == 0) {
      EXPECT_EQ(h.ifp->address[r.index], tfGet32(&r.address[4])) << r.what;
      EXPECT_EQ(h.ifp->netmask[r.index], r.netmask) << r.what;
      EXPECT_EQ(h.ifp->prefixLength[r.index], r.prefix) << r.what;
    }
  }
}

TEST(TcpipNetIf, IndexOfSockaddrFindsTheFirstSlotHoldingTheAddress) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(10, 9, 0, 1), 0xFFFFFF00u), 0);
  ASSERT_EQ(tfNetIfConfigure(h.ifp, ip4(10, 8, 0, 1), 0xFFFFFF00u, 0, 1, 2), 0);
  struct Row { const char* what; Bytes address; int32_t index; } rows[] = {
      {"slot 0's address", sockaddrOf(2, ip4(10, 9, 0, 1)), 0},
      {"slot 2's address", sockaddrOf(2, ip4(10, 8, 0, 1)), 2},
      {"an address no slot holds", sockaddrOf(2, ip4(10, 9, 0, 2)), -1},
      {"0.0.0.0 is not an empty slot", sockaddrOf(2, 0), -1},
      {"an IPv6 socket address", sockaddrOf(24, ip4(10, 9, 0, 1)), -1},
  };
  for (auto& r : rows) EXPECT_EQ(tfNetIfIndexOfSockaddr(h.ifp, r.address.data()), r.index) << r.what;
  EXPECT_EQ(tfNetIfIndexOfSockaddr(h.ifp, nullptr), -1);
}

TEST(TcpipNetIf, FindByNameAndByIndex) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", 0, 0), 0);
  struct Row { const char* name; int32_t index; NetInterface* want; } rows[] = {
      {"lo0", 1, tfLoopbackInterface()},
      {"et0", h.ifp->index, h.ifp},
      {"et9", 255 + h.ifp->index, nullptr},  // the index's hash bucket, not the index
      {"", 0, nullptr},
  };
  for (auto& r : rows) {
    EXPECT_EQ(tfNetIfFindByName(r.name), r.want) << r.name;
    EXPECT_EQ(tfNetIfFindByIndex(r.index), r.want) << r.name;
  }
  EXPECT_EQ(tfNetIfFindByName(nullptr), nullptr);
  EXPECT_EQ(tfNetIfFindByIndex(-1), nullptr);
}

TEST(TcpipNetIf, BroadcastAndNaturalMask) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", 0, 0), 0);
  NetInterface* ifp = h.ifp;
  struct Row { uint32_t address, mask, broadcast; int32_t code; } rows[] = {
      {ip4(10, 1, 2, 3), 0xFFFF0000u, ip4(10, 1, 255, 255), 0},
      {ip4(10, 1, 2, 3), 0x00FF0000u, ip4(10, 255, 255, 255), 0},  // class A mask used
      {ip4(172, 16, 1, 1), 0x00FF0000u, ip4(172, 16, 255, 255), 0},
      {ip4(192, 168, 1, 255), 0xFFFFFF00u, 0, TF_EADDRNOTAVAIL},
      {ip4(192, 168, 1, 7), 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
  };
  for (const Row& r : rows) {
    ifp->address[1] = r.address;
    ifp->netmask[1] = r.mask;
    ifp->broadcast[1] = 0;
    EXPECT_EQ(tfNetIfSetMaskBroadcast(ifp, 1), r.code);
    if (r.code == 0) {
      EXPECT_EQ(ifp->broadcast[1], r.broadcast);
    }
  }
  ifp->address[1] = ifp->netmask[1] = ifp->broadcast[1] = 0;
  EXPECT_EQ(tfNetIfConfigure(ifp, ip4(192, 168, 1, 255), 0xFFFFFF00u, 0, 1, 0), TF_EADDRNOTAVAIL);
  EXPECT_EQ(ifp->addressFlags[0], 0);
  struct Bad { uint32_t address; uint16_t flags; int32_t buffers; int32_t index; int32_t code; } bad[] = {
      {0xFFFFFFFFu, 0, 1, 0, TF_EADDRNOTAVAIL}, {ip4(240, 0, 0, 1), 0, 1, 0, TF_EADDRNOTAVAIL},
      {ip4(10, 0, 0, 1), 0x0001, 1, 0, TF_EINVAL}, {ip4(10, 0, 0, 1), 0, 2, 0, TF_EINVAL},
      {ip4(10, 0, 0, 1), 0, 1, 4, TF_EINVAL}, {0, 0, 1, 0, TF_EINVAL},
      {0, TF_ADDR_BOOTP, 1, 0, TF_EPERM},
  };
  for (const Bad& b : bad) EXPECT_EQ(tfNetIfConfigure(ifp, b.address, 0xFF000000u, b.flags, b.buffers, b.index), b.code);
}

TEST(TcpipNetIf, ConfigureTwiceAndUnconfigureKeepsSharedNetwork) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  NetInterface* ifp = h.ifp;
  EXPECT_TRUE(ifp->flags & TF_IFF_CONFIGURED);
  EXPECT_EQ(tfNetIfConfigure(ifp, ip4(192, 0, 2, 99), 0xFFFFFF00u, 0, 1, 0), 0);
  EXPECT_EQ(ifp->address[0], ip4(192, 0, 2, 10)) << "an already configured slot is left alone";
  EXPECT_EQ(tfNetIfConfigure(ifp, ip4(192, 0, 2, 20), 0xFFFFFF00u, 0, 1, 1), 0);
  EXPECT_EQ(ifp->slotsInUse, 2);
  EXPECT_EQ(tfNetIfUnconfigure(ifp, 0), 0);
  tfRouteTreeLock();
  RouteEntry* net = tfRouteFindExact(ip4(192, 0, 2, 0), 0xFFFFFF00u);
  ASSERT_NE(net, nullptr) << "the other slot on the same network keeps its route";
  EXPECT_EQ(net->multihomeIndex, 1);
  tfRouteTreeUnlock();
  EXPECT_EQ(tfNetIfUnconfigure(ifp, 0), TF_ENOENT);
  EXPECT_EQ(tfNetIfAddressState(ifp, 1), 0);
  EXPECT_EQ(tfNetIfAddressState(ifp, 0), TF_ENETDOWN);
  uint32_t a = 0;
  EXPECT_EQ(tfNetIfGetAddress(ifp, &a, 1), 0);
  EXPECT_EQ(a, ip4(192, 0, 2, 20));
  EXPECT_EQ(tfNetIfFreeIndex(ifp, 2), 0);
  uint16_t selector = TF_ADDR_CONFIGURED;
  EXPECT_EQ(tfNetIfFindFlags(ifp, &selector), 0);
  EXPECT_EQ(selector & 0xFF, 1);
  selector = TF_ADDR_CONFIGURED;
  EXPECT_EQ(tfNetIfFindFlags(tfLoopbackInterface(), &selector), TF_ENOENT);
  EXPECT_EQ(tfNetIfCount(), 2 + 1 + 1);  // lo0 and et0, one address each
  EXPECT_EQ(tfNetIfClose(ifp), 0);
  EXPECT_FALSE(ifp->flags & TF_IFF_OPENED);
  NetPacket* p = tfPacketAlloc(14, 20, 0);
  p->interface = ifp;
  p->linkProtocol = TF_LINK_ARP;
  EXPECT_EQ(tfDeviceSend(p), TF_ENXIO) << "a send on a closed interface";
}

TEST(TcpipDevice, CopyThresholdAndBareBuffers) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  h.take();
  h.ifp->copyThreshold = 64;
  h.deferCompletions = true;  // the reply stays queued, holding whatever buffer it was built in
  Bytes arp = tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, ip4(192, 0, 2, 11), nullptr, ip4(192, 0, 2, 10)));
  struct Row { size_t length; uint32_t freed_before_completion; } rows[] = {{64, 1}, {65, 0}};
  for (const Row& r : rows) {
    Bytes f = arp;
    f.resize(r.length, 0);
    uint32_t before = h.freedBuffers;
    h.receive(f);
    EXPECT_EQ(h.freedBuffers - before, r.freed_before_completion) << r.length;
    ASSERT_EQ(h.tx.size(), 1u);
    h.complete();
    EXPECT_EQ(h.freedBuffers - before, 1u) << "the driver buffer is back after the reply left";
    h.take();
  }
  EXPECT_EQ(tfCounterValue(h.ifp->octetsIn), 64u + 65u);
}

TEST(TcpipDevice, RuntsAreDroppedAndCounted) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  h.take();
  auto runts = tfReadPcap(tfFixture("runts.pcap"));
  ASSERT_EQ(runts.size(), 14u);
  for (int mode = 0; mode < 2; ++mode) {
    h.bareBuffers = mode == 0;
    uint32_t before = h.ifp->inRunts;
    for (const Bytes& f : runts) h.receive(f);
    EXPECT_EQ(h.ifp->inRunts, before + 14);
  }
  EXPECT_TRUE(h.take().empty());
}

TEST(TcpipDevice, GatherStopsAtTheFirstRefusedSegment) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  h.take();
  h.ifp->flags |= TF_IFF_GATHER;
  h.ifp->gatherLimit = 4;
  NetPacket* p = tfPacketAlloc(14, 40, 0);
  std::memset(p->data, 0x11, 40);
  tfPacketAppendZeros(p, 30);
  p->interface = h.ifp;
  p->linkProtocol = TF_LINK_IPV4;
  std::memcpy(p->shared->linkAddress, kPeerMac, 6);
  h.refuseSegment = 0;
  uint32_t failures = h.ifp->outGatherFailures;
  int32_t r = tfDeviceSend(p);
  EXPECT_NE(r, 0) << "a frame missing a segment is not reported sent";
  EXPECT_EQ(h.ifp->outGatherFailures, failures + 1);
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(h.ifp->sendQueueLength, 0u);
}

TEST(TcpipDevice, DeferredCompletionsRunWhenTheLockIsReleased) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  h.take();
  h.deferCompletions = true;
  for (int i = 0; i < 3; ++i) {
    NetPacket* p = tfPacketAlloc(14, 46, 0);
    p->interface = h.ifp;
    p->linkProtocol = TF_LINK_ARP;
    ASSERT_EQ(tfDeviceSend(p), 0);
  }
  EXPECT_EQ(h.ifp->sendQueueLength, 3u);
  tfLock(&h.ifp->deviceLock);
  for (; h.pendingCompletions > 0; --h.pendingCompletions) tfDeviceSendComplete(h.ifp, 1);
  EXPECT_EQ(h.ifp->deferredCompletions, 3);
  EXPECT_EQ(h.ifp->sendQueueLength, 3u) << "nothing runs while the lock is held";
  tfDeviceSendCompleteDrain(h.ifp);
  EXPECT_EQ(h.ifp->sendQueueLength, 0u);
  EXPECT_EQ(h.ifp->deferredCompletions, 0);
}

TEST(TcpipLink, EthernetPaddingAndClasses) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  h.take();
  struct Row { uint32_t payload; size_t frame; } rows[] = {{40, 60}, {46, 60}, {100, 114}};
  for (const Row& r : rows) {
    NetPacket* p = tfPacketAlloc(14, r.payload, 0x10);
    std::memset(p->data, 0x5A, r.payload);
    p->interface = h.ifp;
    p->linkProtocol = TF_LINK_ARP;
    std::memcpy(p->shared->linkAddress, kPeerMac, 6);
    ASSERT_EQ(tfDeviceSend(p), 0);
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), r.frame);
    EXPECT_EQ(tfGet16(&sent[0][12]), 0x0806);
    for (size_t i = 14 + r.payload; i < sent[0].size(); ++i) EXPECT_EQ(sent[0][i], 0);
  }
  NetPacket* p = tfPacketAlloc(14, 20, 0);
  p->interface = h.ifp;
  p->linkProtocol = 9;
  EXPECT_EQ(tfDeviceSend(p), TF_EPROTONOSUPPORT);

  const uint8_t mcast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const uint8_t other[6] = {0x01, 0x00, 0x5F, 0x00, 0x00, 0x01};
  Ip4 ip;
  ip.source = ip4(192, 0, 2, 11);
  ip.destination = ip4(224, 0, 0, 1);
  ip.protocol = 2;
  Bytes igmp = tfIp(ip, Bytes(8, 0));
  tfStandinReset();
  h.receive(tfEther(mcast, kPeerMac, 0x0800, igmp));
  ASSERT_EQ(tfStandinCalls().size(), 1u);
  EXPECT_EQ(tfStandinCalls()[0].entry, "igmp");
  h.receive(tfEther(other, kPeerMac, 0x0800, igmp));
  EXPECT_EQ(tfStandinCalls().size(), 1u) << "a frame for another station is dropped";
  uint32_t unknown = h.ifp->inUnknownProtocol;
  EXPECT_EQ(h.receive(tfEther(h.mac, kPeerMac, 0x86DD, Bytes(40, 0))), TF_EPROTONOSUPPORT);
  EXPECT_EQ(h.ifp->inUnknownProtocol, unknown + 1);
}

TEST(TcpipLink, LoopbackDeliversOnceTheSendHasReturned) {
  tfTestStartStack();
  tfStandinReset();
  Ip4 ip;
  ip.protocol = 17;
  ip.destination = ip4(127, 0, 0, 1);
  Bytes d = tfIp(ip, Bytes(12, 0x33));
  NetPacket* p = tfPacketAlloc(16, static_cast<uint32_t>(d.size()), 0);
  std::memcpy(p->data, d.data(), d.size());
  p->ipHeaderLength = 20;
  EXPECT_EQ(tfIpSend(p, nullptr), 0);
  EXPECT_TRUE(tfStandinCalls().empty()) << "nothing went up the stack inside the send";
  EXPECT_EQ(tfLoopbackInterface()->sendQueueLength, 0u) << "the send itself completed";
  EXPECT_EQ(tfLoopbackInterface()->loopQueueLength, 1u);
  // The timer pass is one of the points that deliver what was looped.
  FrameHarness::ticks(1);
  ASSERT_EQ(tfStandinCalls().size(), 1u);
  EXPECT_EQ(tfStandinCalls()[0].entry, "udp");
  EXPECT_EQ(tfStandinCalls()[0].data.size(), d.size());
  EXPECT_EQ(tfGet32(&tfStandinCalls()[0].data[12]), ip4(127, 0, 0, 1));
  EXPECT_EQ(tfLoopbackInterface()->loopQueueLength, 0u);
}

TEST(TcpipLink, LoopbackQueueIsBoundedAndDrainsInBoundedCalls) {
  tfTestStartStack();
  tfStandinReset();
  NetInterface* lo = tfLoopbackInterface();
  Ip4 ip;
  ip.protocol = 17;
  ip.destination = ip4(127, 0, 0, 1);
  Bytes d = tfIp(ip, Bytes(4, 0x44));
  uint32_t drops = lo->loopQueueDrops;
  for (uint32_t i = 0; i < TF_LOOP_QUEUE_LIMIT + 3; ++i) {
    NetPacket* p = tfPacketAlloc(16, static_cast<uint32_t>(d.size()), 0);
    std::memcpy(p->data, d.data(), d.size());
    p->ipHeaderLength = 20;
    ASSERT_EQ(tfIpSend(p, nullptr), 0);
  }
  EXPECT_EQ(lo->loopQueueLength, TF_LOOP_QUEUE_LIMIT);
  EXPECT_EQ(lo->loopQueueDrops - drops, 3u) << "a full queue loses the newcomer, counted";
  uint32_t first = tfLoopbackDeliver();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, TF_LOOP_QUEUE_LIMIT) << "one call delivers a bounded number";
  uint32_t total = first;
  for (int i = 0; i < 16 && tfLoopbackPending() > 0; ++i) total += tfLoopbackDeliver();
  EXPECT_EQ(total, TF_LOOP_QUEUE_LIMIT);
  EXPECT_EQ(tfStandinCalls().size(), TF_LOOP_QUEUE_LIMIT);
}

TEST(TcpipDevice, PageCrossingSegmentsAreSplitOrTheChainFlattened) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  h.take();
  h.ifp->mtu = 9000;
  struct Row { bool gather; } rows[] = {{true}, {false}};
  for (const Row& r : rows) {
    if (r.gather) {
      h.ifp->flags |= TF_IFF_GATHER;
      h.ifp->gatherLimit = 8;
    } else {
      h.ifp->flags &= static_cast<uint16_t>(~TF_IFF_GATHER);
      h.ifp->gatherLimit = 0;
    }
    // Larger than a page: the block comes from the heap and its data crosses a page boundary.
    NetPacket* p = tfPacketAlloc(14, 17000, 0);
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < 17000; ++i) p->data[i] = static_cast<uint8_t>(i * 13);
    p->interface = h.ifp;
    p->linkProtocol = TF_LINK_IPV4;
    std::memcpy(p->shared->linkAddress, kPeerMac, 6);
    uintptr_t a = reinterpret_cast<uintptr_t>(p->data - 14);
    int32_t pages = static_cast<int32_t>((a + 17014 - 1) / 16384 - a / 16384) + 1;
    ASSERT_EQ(tfDeviceSend(p), 0);
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(h.segmentsInLastFrame, r.gather ? pages : 1);
    ASSERT_EQ(sent[0].size(), 17014u);
    for (uint32_t i = 0; i < 17000; ++i) ASSERT_EQ(sent[0][14 + i], static_cast<uint8_t>(i * 13));
  }
}

TEST(TcpipDevice, TwoSegmentsMergeInPlaceWhenTheSecondHasRoom) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  h.take();
  NetPacket* head = tfPacketAlloc(14, 20, 0x10);
  std::memset(head->data, 0xA1, 20);
  NetPacket* body = tfPacketAlloc(64, 100, 0x10);
  std::memset(body->data, 0xB2, 100);
  body->moreFlags |= TF_MORE_ROOM_BEFORE;
  head->nextSegment = body;
  head->extraSegments = 1;
  head->totalLength = 120;
  head->interface = h.ifp;
  head->linkProtocol = TF_LINK_IPV4;
  std::memcpy(head->shared->linkAddress, kPeerMac, 6);
  uint8_t* body_data = body->data;
  ASSERT_EQ(tfDeviceSend(head), 0);
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(h.segmentsInLastFrame, 1);
  ASSERT_EQ(sent[0].size(), 134u);
  EXPECT_EQ(sent[0][14], 0xA1);
  EXPECT_EQ(sent[0][14 + 19], 0xA1);
  EXPECT_EQ(sent[0][14 + 20], 0xB2);
  EXPECT_EQ(h.firstSegmentData, body_data - 34) << "merged in front of the second segment's data";

  // With an alignment above 2, data that does not start on it is copied, even in one segment.
  h.ifp->alignment = 4;
  NetPacket* odd = tfPacketAlloc(16, 100, 0);
  if (reinterpret_cast<uintptr_t>(odd->data - 14) % 4 != 2) odd->data += 2;  // the frame starts off the alignment
  std::memset(odd->data, 0xC3, 98);
  odd->segmentLength = odd->totalLength = 98;
  odd->interface = h.ifp;
  odd->linkProtocol = TF_LINK_IPV4;
  uint8_t* odd_data = odd->data;
  ASSERT_EQ(tfDeviceSend(odd), 0);
  sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(h.firstSegmentData, odd_data - 14);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.firstSegmentData) % 4, 0u);
  EXPECT_EQ(sent[0][14 + 97], 0xC3);
}

TEST(TcpipNetIf, RoutesOffAndOnAndReconfigureAfterClose) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  h.take();
  auto network = [] {
    tfRouteTreeLock();
    RouteEntry* e = tfRouteFindExact(ip4(192, 0, 2, 0), 0xFFFFFF00u);
    tfRouteTreeUnlock();
    return e;
  };
  ASSERT_NE(network(), nullptr);
  EXPECT_EQ(tfNetIfRoutesOff(h.ifp), 0);
  EXPECT_EQ(network(), nullptr);
  EXPECT_EQ(h.ifp->routesEnabled, 0);
  EXPECT_EQ(tfNetIfRoutesOn(h.ifp), 0);
  EXPECT_NE(network(), nullptr);
  // Closing frees what waits on the send queue and leaves the interface ready to configure.
  h.deferCompletions = true;
  NetPacket* p = tfPacketAlloc(14, 46, 0);
  p->interface = h.ifp;
  p->linkProtocol = TF_LINK_ARP;
  ASSERT_EQ(tfDeviceSend(p), 0);
  EXPECT_EQ(h.ifp->sendQueueLength, 1u);
  EXPECT_EQ(tfNetIfClose(h.ifp), 0);
  EXPECT_EQ(h.ifp->sendQueueLength, 0u);
  EXPECT_EQ(network(), nullptr);
  EXPECT_EQ(h.ifp->flags & (TF_IFF_OPENED | TF_IFF_CONFIGURED), 0);
  h.pendingCompletions = 0;
  h.deferCompletions = false;
  EXPECT_EQ(tfNetIfConfigure(h.ifp, ip4(192, 0, 2, 10), 0xFFFFFF00u, 0, 1, 0), 0);
  EXPECT_NE(network(), nullptr);
  EXPECT_TRUE(h.ifp->flags & TF_IFF_CONFIGURED);
}
