// Datagram output of raw sockets: a header of the socket's own or one built from the socket's
// settings, the multicast TTL and loop-back copy, and the ICMP socket counters.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpip/core/socket/tf_socket.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);
constexpr uint32_t kGroup = ip4(239, 1, 2, 3);

// Each test runs on one interface holding kNode/24 with the multicast flag set, and with kPeer's
// hardware address already learned. Tests send through sendTo and then read what left the node
// through sentHeaders.
struct RawSend : ::testing::Test {
  FrameHarness h;
  void SetUp() override {
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    h.ifp->flags |= TF_IFF_MULTICAST;
    // An ARP request from kPeer for the node's own address teaches the node kPeer's hardware
    // address, so a later datagram to kPeer can leave without waiting for address resolution. The
    // take() afterwards drops the node's answer, so a test starts with no old frames.
    h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
    h.take();
  }
  int32_t raw(int32_t protocol) {
    int32_t d = tfSocket(2, 3, protocol);
    uint32_t on = 1;
    tfIoctl(d, 1, &on);
    return d;
  }
  int32_t sendTo(int32_t d, const Bytes& data, uint32_t to) {
    uint8_t a[16];
    // The port is 0 because a raw datagram is addressed by IP address alone.
    tfSocketAddressPut(a, 0, to);
    return tfSendTo(d, data.data(), static_cast<int32_t>(data.size()), 0, a, 16);
  }
  // The IPv4 headers the node put on the wire.
  std::vector<Bytes> sentHeaders() {
    std::vector<Bytes> out;
    for (const Bytes& f : h.take()) {
      // 34 is the 14-byte Ethernet header plus the smallest IPv4 header of 20, and offset 12 holds
      // the EtherType, so ARP frames drop out. Copying starts at offset 14: index 0 of a result is
      // the version and length byte, and the payload follows the header.
      if (f.size() >= 34 && tfGet16(&f[12]) == 0x0800) out.emplace_back(f.begin() + 14, f.end());
    }
    return out;
  }
};
}  // namespace

TEST_F(RawSend, ASocketsOwnHeaderKeepsItsIdentificationOrGetsOne) {
  // Protocol 255 gives a socket whose caller supplies the IP header. The result 28 therefore
  // counts 20 header bytes and 8 data bytes.
  int32_t d = raw(255);
  struct Row { const char* what; uint8_t ihl; uint16_t id; int32_t result; } rows[] = {
      {"a header length of 4 words", 4, 0x1234, -1},
      {"a header length of 0", 0, 0x1234, -1},
      {"its own identification", 5, 0x1234, 28},
      {"identification 0 is filled", 5, 0, 28},
  };
  for (auto& r : rows) {
    Ip4 ip;
    ip.protocol = 253;
    ip.source = kNode;
    ip.destination = kPeer;
    ip.id = r.id;
    Bytes d8 = tfIp(ip, Bytes(8, 0x5A));
    // The first byte is replaced after tfIp has built the packet: 4 words give 0x44, a claimed
    // header of 16 bytes, below the IPv4 minimum of 20, while 5 words give 0x45.
    d8[0] = static_cast<uint8_t>(0x40 | r.ihl);
    EXPECT_EQ(sendTo(d, d8, kPeer), r.result) << r.what;
    auto sent = sentHeaders();
    if (r.result < 0) {
      EXPECT_EQ(tfGetSocketError(d), TF_EIPHDR) << r.what;
      EXPECT_TRUE(sent.empty()) << r.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << r.what;
    // A filled identification can be checked only for being non-zero, since the test does not know
    // which value the stack picks.
    if (r.id) EXPECT_EQ(tfGet16(&sent[0][4]), r.id) << r.what;
    else EXPECT_NE(tfGet16(&sent[0][4]), 0) << r.what;
    EXPECT_EQ(tfSum(sent[0].data(), 20), 0) << r.what << ": the checksum is computed";
  }
  tfClose(d);
}

TEST_F(RawSend, ABuiltHeaderCarriesTheSocketsOptionsProtocolAndTtls) {
  int32_t d = raw(253);
  // The two TTLs differ so that each row shows which setting was used.
  uint8_t ttl = 9, mttl = 3;
  ASSERT_EQ(tfSetSockOpt(d, 0, 4, &ttl, 1), 0);
  ASSERT_EQ(tfSetSockOpt(d, 0, 10, &mttl, 1), 0);
  uint8_t ifaddr[4];
  tfPut32(ifaddr, kNode);
  ASSERT_EQ(tfSetSockOpt(d, 0, 9, ifaddr, 4), 0);
  const Bytes options = {0x94, 0x04, 0x00, 0x00};  // router alert
  // The options are written straight into the socket, and the reference is given back before the
  // first send.
  StackSocket* s = tfSocketFromDescriptor(d);
  ASSERT_NE(s, nullptr);
  std::memcpy(s->ipOptions, options.data(), options.size());
  s->ipOptionsLength = static_cast<uint8_t>(options.size());
  tfSocketRelease(s);
  struct Row { const char* what; uint32_t to; uint8_t ttl; } rows[] = {
      {"unicast: the socket's TTL", kPeer, 9},
      {"a group: the multicast TTL", kGroup, 3},
  };
  for (auto& r : rows) {
    // The result 6 is the payload alone; the built header is not counted, unlike on a socket that
    // supplies its own.
    EXPECT_EQ(sendTo(d, Bytes(6, 0x33), r.to), 6) << r.what;
    auto sent = sentHeaders();
    ASSERT_EQ(sent.size(), 1u) << r.what;
    // 0x46 is version 4 with 6 words: 20 fixed bytes plus 4 of options. The options start at
    // offset 20, and the checksum has to cover all 24 bytes.
    EXPECT_EQ(sent[0][0], 0x46) << r.what << ": 24 bytes with the options";
    EXPECT_EQ(Bytes(sent[0].begin() + 20, sent[0].begin() + 24), options) << r.what;
    EXPECT_EQ(sent[0][9], 253) << r.what;
    EXPECT_EQ(sent[0][8], r.ttl) << r.what;
    EXPECT_EQ(tfGet32(&sent[0][16]), r.to) << r.what;
    EXPECT_EQ(tfSum(sent[0].data(), 24), 0) << r.what;
  }
  tfClose(d);
}

TEST_F(RawSend, MulticastIsLoopedBackOnlyWhenTheSocketAsks) {
  int32_t d = raw(253);
  uint8_t ifaddr[4];
  tfPut32(ifaddr, kNode);
  ASSERT_EQ(tfSetSockOpt(d, 0, 9, ifaddr, 4), 0);
  struct Row { uint8_t loop; uint32_t copies; } rows[] = {{1, 1}, {0, 0}};
  for (auto& r : rows) {
    ASSERT_EQ(tfSetSockOpt(d, 0, 11, &r.loop, 1), 0);
    // The counter keeps running from row to row, so only its growth across one send is compared.
    uint32_t before = tfLoopbackInterface()->unicastFramesIn;
    EXPECT_EQ(sendTo(d, Bytes(6, 0x44), kGroup), 6);
    EXPECT_EQ(sentHeaders().size(), 1u) << int(r.loop) << ": the group on the wire in any case";
    EXPECT_EQ(tfLoopbackInterface()->unicastFramesIn - before, r.copies) << int(r.loop);
  }
  tfClose(d);
}

TEST_F(RawSend, AnIcmpSocketCountsWhatItSends) {
  int32_t d = raw(1);
  struct Row { const char* what; uint8_t type; } rows[] = {{"an echo request", 8}, {"a timestamp request", 13}};
  for (auto& r : rows) {
    // The ICMP counters are shared by the whole stack, so the test takes both values before the
    // send and checks that each grew by one.
    uint32_t out = tfIcmpStats.out, typed = tfIcmpStats.outType[r.type];
    // 12 is the 8-byte ICMP header plus 4 data bytes. The type appears only inside the message, so
    // the per-type count has to come from the bytes the caller passed.
    EXPECT_EQ(sendTo(d, tfIcmp(r.type, 0, 0x00010001, {1, 2, 3, 4}), kPeer), 12) << r.what;
    EXPECT_EQ(tfIcmpStats.out - out, 1u) << r.what;
    EXPECT_EQ(tfIcmpStats.outType[r.type] - typed, 1u) << r.what;
    EXPECT_EQ(sentHeaders().size(), 1u) << r.what;
  }
  tfClose(d);
}
