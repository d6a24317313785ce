// TCP pieces: the option parser's length rules and initial sequence numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tcpip/core/transport/tf_tcp.h"
#include "tests/unit/tcpip/tf_harness.h"

TEST(TcpOptions, LengthsMustFitTheirKindAndTheHeader) {
  struct Row {
    const char* what;
    Bytes options;
    uint16_t present;
    bool malformed;
  } rows[] = {
      {"every SYN option", {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0},
       TF_TCPOPT_MSS | TF_TCPOPT_WINDOW_SCALE | TF_TCPOPT_SACK_PERMITTED | TF_TCPOPT_TIMESTAMP, false},
      {"end of list stops quietly", {2, 4, 0x05, 0xB4, 0, 3, 3, 7}, TF_TCPOPT_MSS, false},
      {"unknown kind skipped by its length", {30, 4, 1, 1, 2, 4, 0x02, 0x18}, TF_TCPOPT_MSS, false},
      {"SACK of two blocks", {1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}, TF_TCPOPT_SACK, false},
      {"MSS of length 3", {2, 3, 0x05, 1, 1, 1, 1, 1}, 0, true},
      {"MSS of length 5", {2, 5, 0x05, 0xB4, 0}, 0, true},
      {"window scale of length 4", {3, 4, 7, 0}, 0, true},
      {"SACK permitted of length 3", {4, 3, 0, 0}, 0, true},
      {"timestamp of length 9", {8, 9, 0, 0, 0, 9, 0, 0, 0, 0}, 0, true},
      {"SACK of length 9", {5, 9, 0, 0, 0, 1, 0, 0, 0, 2}, 0, true},
      {"SACK without a block", {5, 2, 1, 1}, 0, true},
      {"length 0", {2, 4, 0x05, 0xB4, 30, 0, 1, 1}, TF_TCPOPT_MSS, true},
      {"length 1", {30, 1, 2, 4, 0x05, 0xB4, 0, 0}, 0, true},
      {"length beyond the header", {2, 4, 0x05, 0xB4, 30, 9, 1, 1}, TF_TCPOPT_MSS, true},
      {"a length byte missing", {1, 1, 1, 30}, 0, true},
  };
  for (auto& r : rows) {
    TcpParsedOptions p;
    uint32_t bad = tfTcpStats.badOptions;
    tfTcpParseOptions(r.options.data(), static_cast<uint32_t>(r.options.size()), &p);
    EXPECT_EQ(p.present, r.present) << r.what;
    EXPECT_EQ(p.malformed != 0, r.malformed) << r.what;
    EXPECT_EQ(tfTcpStats.badOptions - bad, r.malformed ? 1u : 0u) << r.what;
  }
  TcpParsedOptions p;
  Bytes syn = {2, 4, 0x05, 0xB4, 1, 3, 3, 20, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 5};
  tfTcpParseOptions(syn.data(), static_cast<uint32_t>(syn.size()), &p);
  EXPECT_EQ(p.mss, 1460);
  EXPECT_EQ(p.windowShift, 14) << "a shift above 14 is taken as 14";
  EXPECT_EQ(p.timestampValue, 1u) << "a timestamp of 0 is taken as 1";
  EXPECT_EQ(p.timestampEcho, 5u);
}

TEST(TcpIsn, SipHashMatchesItsReferenceVector) {
  uint32_t key[4];
  uint8_t k[16], m[15];
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 15; ++i) m[i] = static_cast<uint8_t>(i);
  std::memcpy(key, k, 16);  // the key's bytes in little-endian words
  EXPECT_EQ(tfSipHash24(key, m, 15), 0xa129ca6149be45e5ull);
  EXPECT_EQ(tfSipHash24(key, m, 0), 0x726fdb47dd0e0e31ull);
}

TEST(TcpIsn, EqualTuplesDifferAcrossRestartsAndTheClockStillRuns) {
  tfTestStartStack();
  const uint32_t a = ip4(192, 0, 2, 10), b = ip4(192, 0, 2, 11);
  // Two starts from the same clock and the same shift-register state: without a fresh secret the
  // same four-tuple at the same time would get the same number.
  tfHostPortSetMicroseconds(true, 5000000);
  uint32_t first[4];
  for (int run = 0; run < 4; ++run) {
    tfIsnState.clock = 1000;
    tfRandomSeed(0x1111, 0x2222);
    tfTcpStartUp();
    tfIsnState.clock = 1000;
    first[run] = tfTcpChooseIss(a, 80, b, 40000);
  }
  EXPECT_FALSE(first[0] == first[1] && first[1] == first[2] && first[2] == first[3]);

  // Within one run the number of a tuple moves with the ISN clock: one per 4 microseconds.
  uint32_t i1 = tfTcpChooseIss(a, 80, b, 40000);
  tfHostPortSetMicroseconds(true, 5000000 + 100000);
  uint32_t i2 = tfTcpChooseIss(a, 80, b, 40000);
  EXPECT_EQ(i2 - i1, 100000u / 4);
  // Another tuple at the same moment is offset by its own hash.
  uint32_t other = tfTcpChooseIss(a, 81, b, 40000);
  EXPECT_NE(other, i2);
  for (int i = 0; i < 4; ++i) {
    uint32_t iss = tfTcpTimeWaitIss(0u - 250u * tfClock.tickPeriod);
    EXPECT_GE(iss, 1u) << "never 0";
    EXPECT_LE(iss, 0x7FFFu) << "the reuse sequence adds at most 15 random bits";
  }
  tfHostPortSetMicroseconds(false, 0);
}

TEST(TcpIsn, ConnectsOfOneTupleMillisecondsApartAreApartByTheFourMicrosecondClock) {
  tfTestStartStack();
  const uint32_t a = ip4(192, 0, 2, 10), b = ip4(192, 0, 2, 11);
  // The stack clock does not move between the two: they fall within one of its 10 ms ticks,
  // where a clock of that tick's grain would have put them a fixed distance apart.
  struct Row { uint32_t apart_us; } rows[] = {{4}, {7}, {1000}, {2500}, {3000}, {9999}, {10000}, {250000}};
  uint32_t base = 77000000;
  for (auto& r : rows) {
    tfHostPortSetMicroseconds(true, base);
    uint32_t first = tfTcpChooseIss(a, 80, b, 40000);
    tfHostPortSetMicroseconds(true, base + r.apart_us);
    uint32_t second = tfTcpChooseIss(a, 80, b, 40000);
    // One step per 4 us; a part step left from the reading before may complete here.
    EXPECT_GE(second - first, r.apart_us / 4) << r.apart_us << " us apart";
    EXPECT_LE(second - first, (r.apart_us + 3) / 4) << r.apart_us << " us apart";
    base += 1000000;
  }
  // Readings between steps of the clock are not lost: four 3 us steps move it by 3.
  tfHostPortSetMicroseconds(true, base);
  uint32_t start = tfTcpChooseIss(a, 80, b, 40000);
  for (uint32_t k = 1; k <= 4; ++k) {
    tfHostPortSetMicroseconds(true, base + 3 * k);
    tfTcpChooseIss(a, 80, b, 40000);
  }
  EXPECT_EQ(tfTcpChooseIss(a, 80, b, 40000) - start, 3u);
  tfHostPortSetMicroseconds(false, 0);
}

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);

uint16_t tcpSum(uint32_t src, uint32_t dst, const Bytes& seg) {
  uint32_t s = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + uint32_t(seg.size());
  return tfSum(seg.data(), seg.size(), s);
}

Bytes tcpSegment(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& options, const Bytes& data,
                 bool good_sum = true, uint32_t dst = kNode) {
  Bytes t(20 + options.size());
  tfPut16(&t[0], 40000);
  tfPut16(&t[2], 80);
  tfPut32(&t[4], seq);
  tfPut32(&t[8], ack);
  t[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  tfPut16(&t[14], 65535);
  std::copy(options.begin(), options.end(), t.begin() + 20);
  t.insert(t.end(), data.begin(), data.end());
  uint16_t c = tcpSum(kPeer, dst, t);
  tfPut16(&t[16], good_sum ? c : static_cast<uint16_t>(c ^ 0x5555));
  return t;
}
}  // namespace

TEST(TcpClosedPort, SegmentsAreAnsweredByTheResetRules) {
  FrameHarness h;
  ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
  h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
  h.take();
  const Bytes bad_mss = {2, 3, 5, 0xB4};
  struct Row {
    const char* what;
    Bytes segment;
    bool answered;
    uint32_t seq, ack;
    uint8_t flags;
  } rows[] = {
      {"SYN", tcpSegment(1000, 0, 0x02, {}, {}), true, 0, 1001, 0x14},
      {"SYN with data", tcpSegment(1000, 0, 0x02, {}, Bytes(10, 1)), true, 0, 1011, 0x14},
      {"ACK", tcpSegment(1000, 5555, 0x10, {}, {}), true, 5555, 0, 0x04},
      {"FIN without ACK", tcpSegment(1000, 0, 0x01, {}, {}), true, 0, 1001, 0x14},
      {"RST", tcpSegment(1000, 0, 0x04, {}, {}), false, 0, 0, 0},
      {"SYN and FIN", tcpSegment(1000, 0, 0x03, {}, {}), false, 0, 0, 0},
      {"bad checksum", tcpSegment(1000, 0, 0x02, {}, {}, false), false, 0, 0, 0},
      {"bad option length", tcpSegment(1000, 0, 0x02, bad_mss, {}), true, 0, 1001, 0x14},
      {"to the broadcast", tcpSegment(1000, 0, 0x02, {}, {}, true, ip4(192, 0, 2, 255)), false, 0, 0, 0},
  };
  for (auto& r : rows) {
    Ip4 ip;
    ip.protocol = 6;
    ip.source = kPeer;
    ip.destination = kNode;
    bool broadcast = std::string(r.what) == "to the broadcast";
    if (broadcast) ip.destination = ip4(192, 0, 2, 255);
    h.receive(tfEther(broadcast ? kBroadcastMac : h.mac, kPeerMac, 0x0800, tfIp(ip, r.segment)));
    auto sent = h.take();
    ASSERT_EQ(sent.size(), r.answered ? 1u : 0u) << r.what;
    if (!r.answered) continue;
    const uint8_t* i = &sent[0][14];
    const uint8_t* t = i + 20;
    EXPECT_EQ(i[9], 6) << r.what;
    EXPECT_EQ(tfGet32(i + 16), kPeer) << r.what;
    EXPECT_EQ(tfGet16(t), 80) << r.what;
    EXPECT_EQ(tfGet16(t + 2), 40000) << r.what;
    EXPECT_EQ(tfGet32(t + 4), r.seq) << r.what;
    EXPECT_EQ(tfGet32(t + 8), r.ack) << r.what;
    EXPECT_EQ(t[13], r.flags) << r.what;
    EXPECT_EQ(tcpSum(kNode, kPeer, Bytes(t, t + 20)), 0) << r.what;
  }
  EXPECT_EQ(tfTcpStats.badSegments, 1u);
  EXPECT_EQ(tfTcpStats.badChecksums, 1u);
  EXPECT_EQ(tfTcpStats.badOptions, 1u);
  // The segments dropped as errors (SYN with FIN, the bad checksum) are the group's input
  // errors; a bad option is parsed past, not an error of the segment.
  EXPECT_EQ(tfTcpMib.inErrors, 2u);
}
