// IPv4 input checks, options, forwarding, fragmentation and reassembly on the frame harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);

struct IpFixture : ::testing::Test {
  FrameHarness h;
  void SetUp() override {
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    // The peer is known: replies and sends need no resolution.
    h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
    h.take();
    tfStandinReset();
  }
  Bytes frame(const Ip4& ip, const Bytes& payload) { return tfEther(h.mac, kPeerMac, 0x0800, tfIp(ip, payload)); }
  Ip4 udp(uint16_t id = 1) {
    Ip4 ip;
    ip.protocol = 17;
    ip.source = kPeer;
    ip.destination = kNode;
    ip.id = id;
    return ip;
  }
  // Fragments of a datagram: (offset in bytes, length, more).
  Bytes fragment(Ip4 ip, const Bytes& payload, uint32_t offset, uint32_t length, bool more) {
    ip.fragment = static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8));
    return frame(ip, Bytes(payload.begin() + offset, payload.begin() + offset + length));
  }
  std::vector<TfStandinCall> delivered(const char* entry) {
    std::vector<TfStandinCall> out;
    for (auto& c : tfStandinCalls()) {
      if (c.entry == entry) out.push_back(c);
    }
    return out;
  }
  std::vector<Bytes> icmpSent(uint8_t type) {
    std::vector<Bytes> out;
    for (const Bytes& f : h.take()) {
      if (tfGet16(&f[12]) == 0x0800 && f[14 + 9] == 1 && f[14 + ((f[14] & 15) * 4)] == type) out.push_back(f);
    }
    return out;
  }
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}
}  // namespace

TEST_F(IpFixture, HeaderChecks) {
  Ip4 ip = udp();
  struct Row { const char* what; Bytes frame; } rows[] = {
      {"20-byte datagram", frame(ip, {})},
      {"version 6", [&] { Bytes f = frame(ip, Bytes(8, 0)); f[14] = 0x65; return f; }()},
      {"bad checksum", [&] { Bytes f = frame(ip, Bytes(8, 0)); f[14 + 10] ^= 1; return f; }()},
      {"source in 224/3", [&] { Ip4 x = ip; x.source = ip4(224, 0, 0, 5); return frame(x, Bytes(8, 0)); }()},
      {"loopback source", [&] { Ip4 x = ip; x.source = ip4(127, 0, 0, 1); return frame(x, Bytes(8, 0)); }()},
      {"broadcast source", [&] { Ip4 x = ip; x.source = ip4(192, 0, 2, 255); return frame(x, Bytes(8, 0)); }()},
      {"total length beyond frame", [&] { Bytes f = frame(ip, Bytes(8, 0)); tfPut16(&f[16], 200);
                                          tfPut16(&f[24], 0); tfPut16(&f[24], tfSum(&f[14], 20)); return f; }()},
  };
  for (auto& r : rows) {
    uint32_t errors = tfIpStats.headerErrors;
    h.receive(r.frame);
    EXPECT_EQ(tfIpStats.headerErrors, errors + 1) << r.what;
  }
  EXPECT_TRUE(delivered("udp").empty());
  h.receive(frame(ip, Bytes(8, 0)));
  EXPECT_EQ(delivered("udp").size(), 1u);
  Ip4 other = udp();
  other.destination = ip4(192, 0, 2, 99);
  uint32_t address_errors = tfIpStats.addressErrors;
  h.receive(frame(other, Bytes(8, 0)));
  EXPECT_EQ(tfIpStats.addressErrors, address_errors + 1);
}

TEST_F(IpFixture, StrictSourceRouteForAnotherHostIsUnreachable) {
  Ip4 ip = udp();
  ip.destination = ip4(192, 0, 2, 99);
  ip.options = {0x89, 7, 4, 192, 0, 2, 1, 0};  // SSRR with one hop, then end
  h.receive(frame(ip, Bytes(8, 0)));
  auto errors = icmpSent(3);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0][14 + 21], 5) << "code 5: source route failed";
  Ip4 bad = udp();
  bad.options = {0x07, 7, 2, 0, 0, 0, 0, 0};  // record route with a pointer below 4
  h.receive(frame(bad, Bytes(8, 0)));
  auto problems = icmpSent(12);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0][14 + 24], 22) << "points at the pointer byte";
}

TEST_F(IpFixture, FragmentsLeaveAtEightByteOffsets) {
  Ip4 ip;
  ip.protocol = 17;
  ip.destination = kPeer;
  ip.options = {0x07, 7, 4, 0, 0, 0, 0,   // record route: not copied into later fragments
                0x83, 7, 8, 1, 2, 3, 4};  // a used-up loose source route: copied
  struct Row { uint32_t size; bool df; std::vector<uint32_t> payloads; std::vector<uint16_t> offsets; int32_t code; } rows[] = {
      {3000, false, {1480, 1480, 20}, {0, 185, 370}, 0},
      {3000, true, {}, {}, TF_EMSGSIZE},
  };
  for (auto& r : rows) {
    Ip4 x = ip;
    x.options.clear();
    x.fragment = r.df ? 0x4000 : 0;
    Bytes d = tfIp(x, pattern(r.size - 20));
    NetPacket* p = tfPacketAlloc(16, static_cast<uint32_t>(d.size()), 0);
    std::memcpy(p->data, d.data(), d.size());
    p->ipHeaderLength = 20;
    EXPECT_EQ(tfIpSend(p, nullptr), r.code);
    auto sent = h.take();
    ASSERT_EQ(sent.size(), r.payloads.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      const uint8_t* fh = &sent[i][14];
      EXPECT_EQ(tfGet16(fh + 2) - 20u, r.payloads[i]);
      EXPECT_EQ(tfGet16(fh + 6) & 0x1FFF, r.offsets[i]);
      EXPECT_EQ((tfGet16(fh + 6) & 0x2000) != 0, i + 1 < sent.size());
      EXPECT_EQ(tfSum(fh, 20), 0);
    }
  }
  // Options: the first fragment carries all of them, later ones only the copied kind.
  Bytes d = tfIp(ip, pattern(2000));
  NetPacket* p = tfPacketAlloc(16, static_cast<uint32_t>(d.size()), 0);
  std::memcpy(p->data, d.data(), d.size());
  p->ipHeaderLength = static_cast<uint8_t>(d[0] & 15) * 4;
  p->destFlags = 0;
  ASSERT_EQ(tfIpSend(p, nullptr), 0);
  auto sent = h.take();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0][14] & 15, 9);
  EXPECT_EQ(sent[1][14] & 15, 7);
  EXPECT_EQ(sent[1][14 + 20], 0x83);
  Bytes reassembled;
  for (const Bytes& f : sent) {
    uint32_t hl = (f[14] & 15) * 4u;
    reassembled.insert(reassembled.end(), f.begin() + 14 + hl, f.begin() + 14 + tfGet16(&f[16]));
  }
  EXPECT_EQ(reassembled, pattern(2000));
  // An MTU that leaves no room for eight payload bytes is refused, not looped over.
  h.ifp->mtu = 60;
  Bytes big = tfIp(ip, pattern(100));
  p = tfPacketAlloc(16, static_cast<uint32_t>(big.size()), 0);
  std::memcpy(p->data, big.data(), big.size());
  p->ipHeaderLength = 36;
  p->interface = h.ifp;
  EXPECT_EQ(tfIpFragment(p, 40), TF_EMSGSIZE);
  h.ifp->mtu = 1500;
}

TEST_F(IpFixture, ReassemblyOrdersDuplicatesAndOverlaps) {
  Bytes payload = pattern(2960);
  struct Piece { uint32_t offset, length; bool more; };
  struct Row { const char* what; std::vector<Piece> pieces; } rows[] = {
      {"in order", {{0, 1480, true}, {1480, 1480, false}}},
      {"reverse", {{1480, 1480, false}, {0, 1480, true}}},
      {"duplicate", {{0, 1480, true}, {0, 1480, true}, {1480, 1480, false}}},
      {"overlapping", {{0, 800, true}, {1480, 1480, false}, {744, 800, true}}},
  };
  uint16_t id = 100;
  for (auto& r : rows) {
    tfStandinReset();
    for (const Piece& piece : r.pieces) h.receive(fragment(udp(id), payload, piece.offset, piece.length, piece.more));
    auto got = delivered("udp");
    ASSERT_EQ(got.size(), 1u) << r.what;
    ASSERT_EQ(got[0].data.size(), 20u + payload.size()) << r.what;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got[0].data.begin() + 20)) << r.what;
    EXPECT_EQ(tfGet16(&got[0].data[6]) & 0x3FFF, 0) << r.what;
    ++id;
  }
  EXPECT_EQ(tfIpReassemblyRecords(), 0u);
}

TEST_F(IpFixture, ReassemblyLimits) {
  Bytes payload = pattern(9600);
  // Five datagrams in progress: the sixth takes the place of the oldest, which is given up.
  uint32_t evicted = tfIpStats.reassemblyEvicted;
  for (uint16_t id = 1; id <= 6; ++id) h.receive(fragment(udp(id), payload, 0, 1480, true));
  EXPECT_EQ(tfIpReassemblyRecords(), 5u);
  EXPECT_EQ(tfIpStats.reassemblyEvicted - evicted, 1u);
  h.receive(fragment(udp(6), payload, 1480, 1480, false));
  EXPECT_EQ(delivered("udp").size(), 1u) << "the newcomer completes";
  tfStandinReset();
  h.receive(fragment(udp(1), payload, 1480, 1480, false));
  EXPECT_TRUE(delivered("udp").empty()) << "the oldest was given up";
  // More than 9216 payload bytes never complete.
  tfStandinReset();
  for (uint32_t off = 0; off < 9600; off += 1480) {
    uint32_t n = std::min<uint32_t>(1480, 9600 - off);
    h.receive(fragment(udp(50), payload, off, n, off + n < 9600));
  }
  EXPECT_TRUE(delivered("udp").empty());
}

TEST_F(IpFixture, StrayFirstFragmentsCannotBlockReassemblyForOthers) {
  Bytes payload = pattern(2960);
  struct Row { const char* what; uint32_t strays; uint32_t evicted; } rows[] = {
      {"four strays leave a record free", 4, 0},
      {"five strays fill every record", 5, 1},
      {"a storm of twenty", 20, 16},
  };
  uint16_t id = 1000;
  for (auto& r : rows) {
    tfStandinReset();
    uint32_t evicted = tfIpStats.reassemblyEvicted;
    for (uint32_t i = 0; i < r.strays; ++i) h.receive(fragment(udp(++id), payload, 0, 1480, true));
    uint16_t real = ++id;
    h.receive(fragment(udp(real), payload, 0, 1480, true));
    h.receive(fragment(udp(real), payload, 1480, 1480, false));
    ASSERT_EQ(delivered("udp").size(), 1u) << r.what << ": a sender's datagram completes";
    EXPECT_EQ(tfIpStats.reassemblyEvicted - evicted, r.evicted) << r.what;
    EXPECT_LE(tfIpReassemblyRecords(), 5u) << r.what;
    FrameHarness::advanceMs(70000);  // the strays time out
    EXPECT_EQ(tfIpReassemblyRecords(), 0u) << r.what;
  }
}

TEST_F(IpFixture, TimeExceededOnlyWhenTheFirstFragmentIsHeld) {
  Bytes payload = pattern(2960);
  h.receive(fragment(udp(7), payload, 0, 1480, true));
  h.receive(fragment(udp(8), payload, 1480, 1480, false));
  EXPECT_EQ(tfIpReassemblyRecords(), 2u);
  FrameHarness::advanceMs(63000);
  EXPECT_TRUE(icmpSent(11).empty());
  FrameHarness::advanceMs(2000);
  auto sent = icmpSent(11);
  ASSERT_EQ(sent.size(), 1u) << "only the datagram whose first fragment arrived is reported";
  EXPECT_EQ(sent[0][14 + 21], 1) << "code 1: reassembly time exceeded";
  EXPECT_EQ(tfGet16(&sent[0][14 + 28 + 4]), 7) << "quotes the first fragment";
  EXPECT_EQ(tfIpReassemblyRecords(), 0u);
}

TEST(TcpipForward, TtlAndFragmentationNeeded) {
  FrameHarness a, b;
  ASSERT_EQ(a.add("et0", ip4(192, 0, 2, 10), 0xFFFFFF00u), 0);
  b.mac[5] = 0x0C;
  ASSERT_EQ(b.add("et1", ip4(198, 51, 100, 10), 0xFFFFFF00u), 0);
  a.ifp->flags |= TF_IFF_FORWARD;
  b.ifp->flags |= TF_IFF_FORWARD;
  tfSettings.forwarding = 1;
  const uint8_t far_mac[6] = {0x02, 0, 0, 0, 0, 0x77};
  b.receive(tfEther(kBroadcastMac, far_mac, 0x0806, tfArp(1, far_mac, ip4(198, 51, 100, 20), nullptr, ip4(198, 51, 100, 10))));
  a.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, ip4(192, 0, 2, 10))));
  a.take();
  b.take();
  struct Row { uint8_t ttl; uint16_t df; size_t size; bool forwarded; int icmp_type; int icmp_code; } rows[] = {
      {2, 0, 100, true, -1, -1}, {1, 0, 100, false, 11, 0}, {64, 0x4000, 1600, false, 3, 4}, {64, 0, 1600, true, -1, -1}};
  for (auto& r : rows) {
    Ip4 ip;
    ip.protocol = 17;
    ip.source = kPeer;
    ip.destination = ip4(198, 51, 100, 20);
    ip.ttl = r.ttl;
    ip.fragment = r.df;
    a.receive(tfEther(a.mac, kPeerMac, 0x0800, tfIp(ip, pattern(r.size - 20))));
    auto out = b.take();
    auto back = a.take();
    EXPECT_EQ(!out.empty(), r.forwarded) << int(r.ttl);
    if (r.forwarded) {
      EXPECT_EQ(out[0][14 + 8], r.ttl - 1);
    }
    if (r.icmp_type >= 0) {
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0][14 + 20], r.icmp_type);
      EXPECT_EQ(back[0][14 + 21], r.icmp_code);
    } else {
      EXPECT_TRUE(back.empty());
    }
  }
  tfSettings.forwarding = 0;
}

TEST_F(IpFixture, PortSixtyEightIsABroadcastWhileTheDhcpClientRuns) {
  constexpr uint32_t kOffered = ip4(192, 0, 2, 77);  // not (yet) an address of ours
  auto datagram = [&](uint16_t port) {
    Ip4 ip = udp();
    ip.destination = kOffered;
    Bytes u = {0, 67, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 12, 0, 0, 1, 2, 3, 4};
    return frame(ip, u);
  };
  struct Row { const char* what; uint16_t flags; uint16_t port; bool delivered; } rows[] = {
      {"DHCP running, port 68", TF_IFF_DHCP, 68, true},
      {"BOOTP running, port 68", TF_IFF_BOOTP, 68, true},
      {"DHCP running, port 67", TF_IFF_DHCP, 67, false},
      {"no client running, port 68", 0, 68, false},
  };
  for (auto& r : rows) {
    tfStandinReset();
    h.ifp->flags = static_cast<uint16_t>((h.ifp->flags & ~(TF_IFF_DHCP | TF_IFF_BOOTP)) | r.flags);
    uint32_t address_errors = tfIpStats.addressErrors;
    h.receive(datagram(r.port));
    auto got = delivered("udp");
    EXPECT_EQ(got.size(), r.delivered ? 1u : 0u) << r.what;
    EXPECT_EQ(tfIpStats.addressErrors - address_errors, r.delivered ? 0u : 1u) << r.what;
  }
  h.ifp->flags &= static_cast<uint16_t>(~(TF_IFF_DHCP | TF_IFF_BOOTP));
}
