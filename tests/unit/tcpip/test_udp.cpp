// UDP input and output on the frame harness, through the socket calls.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpip/core/socket/tf_socket.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);
constexpr uint32_t kBroadcast = ip4(192, 0, 2, 255);

Bytes sockaddr(uint16_t port, uint32_t address) {
  Bytes a(16);
  tfSocketAddressPut(a.data(), port, address);
  return a;
}

// Feeds the 12-byte pseudo header (source, destination, zero, protocol 17, UDP length) into tfSum
// as its starting value. tfSum returns the complement, so one function serves both ways: over a
// datagram whose checksum field is zero it yields the checksum to store, and over one that already
// carries a right checksum it yields 0.
uint16_t udpSum(uint32_t src, uint32_t dst, const Bytes& udp) {
  uint8_t pseudo[12];
  tfPut32(pseudo, src);
  tfPut32(pseudo + 4, dst);
  pseudo[8] = 0;
  pseudo[9] = 17;
  tfPut16(pseudo + 10, static_cast<uint16_t>(udp.size()));
  uint32_t s = 0;
  for (int i = 0; i < 12; i += 2) s += (pseudo[i] << 8) | pseudo[i + 1];
  return tfSum(udp.data(), udp.size(), s);
}

// A UDP datagram; `length` overrides the header's length field, `sum` its checksum (-1: right).
Bytes udpDatagram(uint16_t sport, uint16_t dport, const Bytes& data, uint32_t src, uint32_t dst,
                  int32_t length = -1, int32_t sum = -1) {
  // The vector starts zero-filled, so the checksum field is 0 while udpSum runs below.
  Bytes u(8 + data.size());
  tfPut16(&u[0], sport);
  tfPut16(&u[2], dport);
  // An overridden length changes only this field. The buffer keeps its real size, and udpSum takes
  // the pseudo header's length from that size, so rows that override the length also pass 0 as the
  // checksum to keep it out of the result.
  tfPut16(&u[4], static_cast<uint16_t>(length >= 0 ? length : static_cast<int32_t>(u.size())));
  std::memcpy(&u[8], data.data(), data.size());
  if (sum >= 0) {
    tfPut16(&u[6], static_cast<uint16_t>(sum));
  } else {
    uint16_t c = udpSum(src, dst, u);
    // In UDP a checksum field of 0 means that none was computed, so a computed 0 is stored as
    // 0xFFFF, which is the same value in one's complement arithmetic.
    tfPut16(&u[6], c ? c : 0xFFFF);
  }
  return u;
}

struct UdpFixture : ::testing::Test {
  FrameHarness h;
  void SetUp() override {
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    // This ARP request from the peer teaches the stack the peer's MAC, so a later send to kPeer
    // leaves at once as a single frame. The take() after it throws away the ARP reply, so that the
    // tests start with an empty transmit list.
    h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
    h.take();
  }
  int32_t bound(uint16_t port, bool reuse = false) {
    int32_t d = tfSocket(2, 2, 0);
    uint32_t on = 1;
    tfIoctl(d, 1, &on);
    // The option must be in place before the bind, because two sockets of one test share a port
    // and the second bind would otherwise be refused.
    if (reuse) tfSetSockOpt(d, 0xFFFF, 0x0004, &on, 4);
    Bytes a = sockaddr(port, 0);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value; the descriptor is returned even if the bind failed.
    EXPECT_EQ(tfBind(d, a.data(), 16), 0);
    return d;
  }
  // `src` and `dst` must be the same addresses the datagram was built with, or its checksum will
  // not match the IP header and the stack will discard it. Any destination other than kNode
  // travels in a frame to the broadcast MAC.
  void deliver(const Bytes& udp, uint32_t dst = kNode, uint32_t src = kPeer) {
    Ip4 ip;
    ip.protocol = 17;
    ip.source = src;
    ip.destination = dst;
    const uint8_t* mac = dst == kNode ? h.mac : kBroadcastMac;
    h.receive(tfEther(mac, kPeerMac, 0x0800, tfIp(ip, udp)));
  }
  // Returns the result of tfRecvFrom. After a failure `out` still holds `room` zero bytes, so test
  // the return value before the contents. A `room` smaller than the datagram provokes a truncated
  // read.
  int32_t read(int32_t d, Bytes& out, Bytes* from = nullptr, size_t room = 2048) {
    out.assign(room, 0);
    uint8_t a[16];
    int32_t alen = 16;
    int32_t n = tfRecvFrom(d, out.data(), static_cast<int32_t>(room), 0, a, &alen);
    if (n >= 0) out.resize(static_cast<size_t>(n));
    if (from) from->assign(a, a + 16);
    return n;
  }
};
}  // namespace

TEST_F(UdpFixture, InputChecksLengthAndChecksum) {
  int32_t d = bound(4000);
  const Bytes data = {'h', 'e', 'l', 'l', 'o', '!'};
  // The datagram is 14 bytes: an 8-byte header and 6 of data. Length 7 is less than the header, 15
  // is one more than what arrived, and 12 is valid and leaves 12 - 8 = 4 bytes, "hell". A
  // `delivered` of -1 is the return value of the read that finds nothing.
  struct Row { const char* what; int32_t length; int32_t sum; int32_t delivered; uint32_t errors; } rows[] = {
      {"right checksum", -1, -1, 6, 0},
      {"no checksum", -1, 0, 6, 0},
      {"wrong checksum", -1, 0x1234, -1, 1},
      {"length 7", 7, 0, -1, 1},
      {"length beyond the data", 15, 0, -1, 1},
      {"shorter length trims", 12, 0, 4, 0},
  };
  for (auto& r : rows) {
    // The counters belong to the stack and not to the socket, so each row compares the growth
    // since this point.
    uint32_t errors = tfUdpStats.inErrors;
    deliver(udpDatagram(9, 4000, data, kPeer, kNode, r.length, r.sum));
    Bytes got;
    EXPECT_EQ(read(d, got), r.delivered) << r.what;
    if (r.delivered > 0) EXPECT_EQ(got, Bytes(data.begin(), data.begin() + r.delivered)) << r.what;
    else EXPECT_EQ(tfGetSocketError(d), TF_EWOULDBLOCK) << r.what;
    EXPECT_EQ(tfUdpStats.inErrors - errors, r.errors) << r.what;
  }
  EXPECT_TRUE(h.take().empty()) << "nothing is answered to a discarded datagram";
}

TEST_F(UdpFixture, ClosedPortIsAnsweredWithPortUnreachable) {
  uint32_t none = tfUdpStats.noPorts;
  Bytes u = udpDatagram(9, 4999, {1, 2, 3}, kPeer, kNode);
  deliver(u);
  EXPECT_EQ(tfUdpStats.noPorts, none + 1);
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  // Offsets into the answer: the IP header follows 14 bytes of Ethernet, ICMP follows 20 bytes of
  // IP with type and code at 20 and 21, and the quoted datagram follows 8 bytes of ICMP. Its own
  // IP header takes 20 more, which puts the quoted UDP header at 28 + 20.
  const uint8_t* ip = &sent[0][14];
  EXPECT_EQ(ip[9], 1);
  EXPECT_EQ(ip[20], 3);
  EXPECT_EQ(ip[21], 3);
  EXPECT_EQ(tfGet32(ip + 16), kPeer);
  EXPECT_EQ(std::memcmp(ip + 28 + 20, u.data(), 8), 0) << "the quoted datagram starts with our UDP header";
  deliver(udpDatagram(9, 4999, {1, 2, 3}, kPeer, kBroadcast), kBroadcast);
  EXPECT_TRUE(h.take().empty()) << "a broadcast to a closed port draws no answer";
}

TEST_F(UdpFixture, ConnectedSocketTakesOnlyItsPeer) {
  int32_t d = bound(4001);
  Bytes peer = sockaddr(53, kPeer);
  ASSERT_EQ(tfConnect(d, peer.data(), 16), 0);
  // The second row differs from the peer only in its port and the third only in its address, so
  // each half of the comparison is tested by itself.
  struct Row { uint16_t sport; uint32_t src; bool taken; } rows[] = {
      {53, kPeer, true}, {54, kPeer, false}, {53, ip4(192, 0, 2, 12), false}};
  for (auto& r : rows) {
    // The row's address goes into both the checksum and the IP header, so a refused datagram is
    // still valid and only the peer comparison can have kept it out.
    deliver(udpDatagram(r.sport, 4001, {7}, r.src, kNode), kNode, r.src);
    Bytes got;
    EXPECT_EQ(read(d, got) == 1, r.taken) << r.sport << " " << r.src;
  }
}

TEST_F(UdpFixture, BroadcastReachesEveryReuseSocketAndUnicastOne) {
  int32_t a = bound(4002, true), b = bound(4002, true);
  deliver(udpDatagram(9, 4002, {1, 2}, kPeer, kBroadcast), kBroadcast);
  Bytes got;
  EXPECT_EQ(read(a, got), 2);
  EXPECT_EQ(read(b, got), 2);
  deliver(udpDatagram(9, 4002, {3}, kPeer, kNode));
  // The socket that got nothing returns -1 and adds 0. Which of the two receives the unicast is
  // left open; the test only demands that exactly one does.
  int32_t taken = (read(a, got) == 1) + (read(b, got) == 1);
  EXPECT_EQ(taken, 1);
}

TEST_F(UdpFixture, ShortReadLosesTheRestAndSourceIsReported) {
  int32_t d = bound(4003);
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  deliver(udpDatagram(1234, 4003, data, kPeer, kNode));
  deliver(udpDatagram(1234, 4003, {9}, kPeer, kNode));
  Bytes got, from;
  // Only 10 of the 100 bytes fit. The other 90 are dropped with the datagram, so the next read
  // returns the single 9 and not data[10].
  ASSERT_EQ(read(d, got, &from, 10), 10);
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 10));
  EXPECT_EQ(tfGet16(&from[2]), 1234);
  EXPECT_EQ(tfGet32(&from[4]), kPeer);
  ASSERT_EQ(read(d, got), 1) << "the next read is the next datagram";
  EXPECT_EQ(got[0], 9);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  uint32_t queued = 1;
  tfIoctl(d, 2, &queued);
  EXPECT_EQ(queued, 0u);
}

TEST_F(UdpFixture, OutputCarriesHeaderAndChecksumAndZeroSumIsSentAsFFFF) {
  int32_t d = bound(4004);
  Bytes peer = sockaddr(7, kPeer);
  uint8_t payload[2] = {0, 0};
  ASSERT_EQ(tfSendTo(d, payload, 2, 0, peer.data(), 16), 2);
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t* ip = &sent[0][14];
  EXPECT_EQ(ip[9], 17);
  EXPECT_EQ(ip[8], 64);
  EXPECT_EQ(tfGet32(ip + 12), kNode);
  const uint8_t* u = ip + 20;
  EXPECT_EQ(tfGet16(u), 4004);
  EXPECT_EQ(tfGet16(u + 2), 7);
  EXPECT_EQ(tfGet16(u + 4), 10);
  Bytes udp(u, u + 10);
  // The sum over a datagram that includes its own right checksum folds to 0xFFFF, whose complement
  // is 0.
  EXPECT_EQ(udpSum(kNode, kPeer, udp), 0);
  // Choose the payload so that the sum comes out as 0.
  uint16_t field = tfGet16(u + 6);
  uint32_t want = static_cast<uint16_t>(~field);  // the sum of everything but the field, folded
  // The first payload was zero, so `want` is the sum of all the rest, and adding this fill brings
  // it to 0xFFFF, whose complement is 0. With these addresses and ports `want` is 0x93E6 and the
  // fill is 0x6C19. The ports and the payload size must stay the same in both sends, or the fill
  // no longer fits.
  uint16_t fill = static_cast<uint16_t>(0xFFFF - want);
  tfPut16(payload, fill);
  ASSERT_EQ(tfSendTo(d, payload, 2, 0, peer.data(), 16), 2);
  sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tfGet16(&sent[0][14 + 20 + 6]), 0xFFFF);
  Bytes second(&sent[0][34], &sent[0][44]);
  // The UDP header and payload are bytes 34 to 43 of the frame. With 0xFFFF in the field the
  // datagram still verifies to 0, so a receiver accepts it.
  EXPECT_EQ(udpSum(kNode, kPeer, second), 0);
}

TEST_F(UdpFixture, SendBufferAccountingReturnsWhenFramesAreFreed) {
  int32_t d = bound(4005);
  Bytes peer = sockaddr(7, kPeer);
  uint8_t payload[100] = {};
  // The harness now only counts finished frames, so the stack must keep the sent data charged to
  // the socket until complete() runs.
  h.deferCompletions = true;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tfSendTo(d, payload, 100, 0, peer.data(), 16), 100);
  StackSocket* s = tfSocketFromDescriptor(d);
  EXPECT_EQ(s->sendQueueCount, 3);
  // Only payload is charged: 3 datagrams of 100 bytes, without their headers.
  EXPECT_EQ(s->sendQueueBytes, 300u);
  // Every tfSocketFromDescriptor in this test is paired with a tfSocketRelease, and the socket is
  // looked up anew after the completions.
  tfSocketRelease(s);
  h.complete();
  h.take();
  s = tfSocketFromDescriptor(d);
  EXPECT_EQ(s->sendQueueCount, 0);
  EXPECT_EQ(s->sendQueueBytes, 0u);
  tfSocketRelease(s);
  EXPECT_EQ(tfClose(d), 0);
}

TEST_F(UdpFixture, MessageCallsCheckVectorsAndControlItems) {
  int32_t d = bound(4006);
  Bytes peer = sockaddr(7, kPeer);
  uint8_t a[3] = {1, 2, 3}, b[2] = {4, 5};
  TfIoVec many[33];
  for (auto& v : many) v = {a, 1};
  // Builds one 16-byte control item: length, level and type in host byte order, then the address
  // in network byte order. `length` is written as given, so a row can claim a size that differs
  // from the real 16 bytes.
  auto control = [](uint32_t length, uint32_t level, uint32_t type, uint32_t address) {
    Bytes c(16);
    std::memcpy(&c[0], &length, 4);
    std::memcpy(&c[4], &level, 4);
    std::memcpy(&c[8], &type, 4);
    tfPut32(&c[12], address);
    return c;
  };
  struct Row { const char* what; int32_t count; Bytes control; uint32_t controlLength; int32_t error; } rows[] = {
      {"33 vectors", 33, {}, 0, TF_EMSGSIZE},
      {"no vector", 0, {}, 0, TF_EMSGSIZE},
      {"item shorter than its header", 2, control(8, 0, 7, kNode), 16, TF_EINVAL},
      {"item running past the control area", 2, control(64, 0, 7, kNode), 16, TF_EINVAL},
      {"foreign source item", 2, control(16, 0, 7, ip4(198, 51, 100, 7)), 16, TF_EADDRNOTAVAIL},
      {"unknown level", 2, control(16, 9, 7, kNode), 16, TF_EOPNOTSUPP},
      {"own source item", 2, control(16, 0, 7, kNode), 16, 0},
  };
  for (auto& r : rows) {
    TfIoVec two[2] = {{a, 3}, {b, 2}};
    TfMsgHdr m = {peer.data(), 16, r.count == 33 ? many : two, r.count,
                  r.control.empty() ? nullptr : r.control.data(), r.controlLength, 0};
    int32_t n = tfSendMsg(d, &m, 0);
    if (r.error) {
      EXPECT_EQ(n, -1) << r.what;
      EXPECT_EQ(tfGetSocketError(d), r.error) << r.what;
      // A failing row leaves the transmit list alone. Had it sent a frame after all, the last row
      // would find more than one and fail.
      continue;
    }
    EXPECT_EQ(n, 5) << r.what;
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 1u) << r.what;
    EXPECT_EQ(tfGet32(&sent[0][14 + 12]), kNode);
    // The data starts at 14 + 20 + 8 = 42 and must be 3 bytes from `a` followed directly by 2 from
    // `b`.
    EXPECT_EQ(Bytes(sent[0].begin() + 42, sent[0].begin() + 47), Bytes({1, 2, 3, 4, 5})) << "vectors gathered";
  }
  Bytes data(100, 0x5A);
  deliver(udpDatagram(1234, 4006, data, kPeer, kNode));
  uint8_t small[10];
  uint8_t name[16];
  TfIoVec v = {small, 10};
  TfMsgHdr m = {name, 16, &v, 1, nullptr, 0, 0};
  EXPECT_EQ(tfRecvMsg(d, &m, 0), 10);
  EXPECT_EQ(m.flags & 0x10, 0x10u) << "the datagram was truncated";
  EXPECT_EQ(tfGet16(name + 2), 1234);
  EXPECT_EQ(tfRecvMsg(d, &m, 0), -1) << "and is gone";
  EXPECT_EQ(tfGetSocketError(d), TF_EWOULDBLOCK);
}

TEST_F(UdpFixture, SocketOfEveryPortTakesRepeatedDatagrams) {
  // The second datagram finds the cached socket again through the lookup, not the cache.
  int32_t d = bound(0xFFFF);
  // The destination ports run 5000, 5001, 5000, none of them the bound 0xFFFF, and the payload is
  // the index, so the reads below also check the order of arrival.
  for (int i = 0; i < 3; ++i) deliver(udpDatagram(9, static_cast<uint16_t>(5000 + i % 2), {static_cast<uint8_t>(i)}, kPeer, kNode));
  Bytes got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(read(d, got), 1) << i;
    EXPECT_EQ(got[0], i);
  }
}

TEST_F(UdpFixture, RawSocketsTakeTheirProtocolWithItsHeader) {
  int32_t raw = tfSocket(2, 3, 89);
  ASSERT_GE(raw, 0);
  uint32_t on = 1;
  tfIoctl(raw, 1, &on);
  uint32_t unknown = h.ifp->inUnknownProtocol;
  struct Row { uint8_t protocol; bool taken; } rows[] = {{89, true}, {77, false}};
  for (auto& r : rows) {
    Ip4 ip;
    ip.protocol = r.protocol;
    ip.source = kPeer;
    ip.destination = kNode;
    h.receive(tfEther(h.mac, kPeerMac, 0x0800, tfIp(ip, {9, 8, 7, 6})));
    uint8_t buffer[64];
    int32_t n = tfRecvFrom(raw, buffer, sizeof buffer, 0, nullptr, nullptr);
    // The 4 bytes of payload arrive behind the 20-byte IP header, hence 24.
    EXPECT_EQ(n, r.taken ? 24 : -1) << int(r.protocol);
    if (n == 24) {
      EXPECT_EQ(buffer[9], 89) << "the IP header comes with the data";
      EXPECT_EQ(buffer[20], 9);
    }
  }
  // Only protocol 77, which has no socket, may raise the counter; the 89 handed to the raw socket
  // must not.
  EXPECT_EQ(h.ifp->inUnknownProtocol, unknown + 1);
  EXPECT_TRUE(h.take().empty()) << "no ICMP answer for an unknown protocol";
}

namespace {
// The callback receives just a descriptor and the events, with no pointer to the test, so what it
// hears is kept at file scope. A test must clear it before it counts.
std::vector<std::pair<int32_t, int32_t>> g_events;
void recordEvent(int32_t descriptor, int32_t events) { g_events.push_back({descriptor, events}); }
}  // namespace

TEST_F(UdpFixture, CallbacksReportDataAndPendingStateAtRegistration) {
  int32_t d = bound(4007);
  deliver(udpDatagram(9, 4007, {1}, kPeer, kNode));
  g_events.clear();
  EXPECT_EQ(tfSetSocketCallback(d, nullptr, 0x004), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EINVAL);
  ASSERT_EQ(tfSetSocketCallback(d, recordEvent, 0x004 | 0x200), 0);
  ASSERT_EQ(g_events.size(), 1u) << "data already queued is reported at once";
  EXPECT_EQ(g_events[0], std::make_pair(d, 0x004));
  deliver(udpDatagram(9, 4007, {2}, kPeer, kNode));
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[1].second, 0x004);
  Bytes peer = sockaddr(7, kPeer);
  ASSERT_EQ(tfSendTo(d, "x", 1, 0, peer.data(), 16), 1);
  // The harness reports the frame complete from within the driver's send, so the event is already
  // recorded when tfSendTo returns.
  ASSERT_EQ(g_events.size(), 3u) << "the sent datagram freed: room to send";
  EXPECT_EQ(g_events[2].second, 0x200);
}

TEST_F(UdpFixture, UserBuffersGoOutAndComeInWithoutCopies) {
  int32_t d = bound(4008);
  Bytes peer = sockaddr(7, kPeer);
  uint8_t* data = nullptr;
  EXPECT_EQ(tfGetUserBuffer(0, 0, &data), nullptr);
  EXPECT_EQ(data, nullptr);
  NetPacket* b = tfGetUserBuffer(64, 16, &data);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
  std::memcpy(data, "zero-copy", 9);
  // A successful send takes over the buffer, so `b` is not freed here. A refused one leaves the
  // packet with the caller, as the `plain` case below shows.
  ASSERT_EQ(tfSendToUserBuffer(d, b, 9, 0, peer.data(), 16), 9);
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::memcmp(&sent[0][42], "zero-copy", 9), 0);

  NetPacket* plain = tfPacketAlloc(0, 8, 0);
  EXPECT_EQ(tfSendToUserBuffer(d, plain, 8, 0, peer.data(), 16), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_ENOTUSERBUF) << "and the packet stays the caller's";
  EXPECT_EQ(tfFreeUserBuffer(plain), -1);
  tfPacketFree(plain);

  Bytes payload(50, 0x33);
  deliver(udpDatagram(1234, 4008, payload, kPeer, kNode));
  deliver(udpDatagram(1234, 4008, payload, kPeer, kNode));
  NetPacket* got = nullptr;
  uint8_t* got_data = nullptr;
  uint8_t from[16];
  int32_t from_length = 16;
  ASSERT_EQ(tfRecvFromUserBuffer(d, &got, &got_data, 100, 0, from, &from_length), 50);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->totalLength, 50u);
  EXPECT_EQ(got_data[0], 0x33);
  EXPECT_EQ(tfGet16(from + 2), 1234);
  EXPECT_EQ(tfFreeUserBuffer(got), 0) << "the handed-over buffer is the caller's now";
  // The call returns -1 and still hands over a buffer holding the first 20 of the 50 bytes. The
  // caller must look at the pointer as well as the result, and free the buffer.
  ASSERT_EQ(tfRecvFromUserBuffer(d, &got, &got_data, 20, 0, nullptr, nullptr), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EMSGSIZE) << "a longer datagram is trimmed and reported";
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->totalLength, 20u);
  EXPECT_EQ(tfFreeUserBuffer(got), 0);
  // The trimmed datagram was consumed by the call before, so nothing is left to read.
  EXPECT_EQ(tfRecvFromUserBuffer(d, &got, &got_data, 20, 0x80, nullptr, nullptr), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EWOULDBLOCK);
  EXPECT_EQ(tfShutdown(d, 1), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EOPNOTSUPP) << "only stream sockets shut down";
}

TEST_F(UdpFixture, ReceiveMessageDeliversTheAskedControlItems) {
  int32_t d = bound(4009);
  uint32_t on = 1;
  for (int32_t option : {7, 65}) ASSERT_EQ(tfSetSockOpt(d, 0, option, &on, 4), 0);
  deliver(udpDatagram(9, 4009, {1, 2}, kPeer, kNode));
  uint8_t data[8];
  uint8_t control[64];
  TfIoVec v = {data, 8};
  TfMsgHdr m = {nullptr, 0, &v, 1, control, sizeof control, 0};
  ASSERT_EQ(tfRecvMsg(d, &m, 0), 2);
  // Each item is a 12-byte header of length, level and type, then its data, and the next item
  // starts on a multiple of 4. The destination takes 12 + 4 = 16 and the TTL 12 + 1 = 13, rounded
  // up to 16, so the second item starts at byte 16.
  ASSERT_EQ(m.controlLength, 16u + 16u) << "destination (16 bytes), TTL (13, padded)";
  uint32_t word;
  std::memcpy(&word, control, 4);
  EXPECT_EQ(word, 16u);
  std::memcpy(&word, control + 8, 4);
  EXPECT_EQ(word, 7u);
  EXPECT_EQ(tfGet32(control + 12), kNode);
  std::memcpy(&word, control + 16 + 8, 4);
  EXPECT_EQ(word, 65u);
  EXPECT_EQ(control[16 + 12], 64) << "the received TTL";
  // A control area too small for the second item: it is left out and flagged.
  deliver(udpDatagram(9, 4009, {3}, kPeer, kNode));
  // Of the 20 bytes the destination item uses 16, and the remaining 4 cannot hold even the header
  // of the TTL item.
  TfMsgHdr small = {nullptr, 0, &v, 1, control, 20, 0};
  ASSERT_EQ(tfRecvMsg(d, &small, 0), 1);
  EXPECT_EQ(small.controlLength, 16u);
  EXPECT_EQ(small.flags & 0x20, 0x20u);
}

TEST_F(UdpFixture, PortUnreachableFailsOnlyTheSocketConnectedToThatPeer) {
  constexpr uint32_t kOther = ip4(192, 0, 2, 12);
  // A port unreachable from `from` about a datagram of ours from port 5300 to `to`:`port`.
  auto unreachable = [&](uint32_t from, uint32_t to, uint16_t port) {
    Ip4 quoted;
    quoted.protocol = 17;
    quoted.source = kNode;
    quoted.destination = to;
    Bytes q = tfIp(quoted, udpDatagram(5300, port, {1, 2, 3, 4}, kNode, to));
    // Cut to the 20-byte IP header and 8 bytes of UDP, which still contain both ports. The stack
    // needs those to find the socket the error is about.
    q.resize(28);
    Ip4 ip;
    ip.source = from;
    ip.destination = kNode;
    h.receive(tfEther(h.mac, kPeerMac, 0x0800, tfIp(ip, tfIcmp(3, 3, 0, q))));
  };
  struct Row { const char* what; bool connected; uint32_t about; uint16_t port; bool fails; } rows[] = {
      {"an unconnected server, about one client", false, kPeer, 53, false},
      {"connected to that peer", true, kPeer, 53, true},
      {"connected to another address", true, kOther, 53, false},
      {"connected to another port of the peer", true, kPeer, 54, false},
  };
  h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kOther, nullptr, kNode)));
  for (auto& r : rows) {
    int32_t d = bound(5300);
    if (r.connected) {
      Bytes peer = sockaddr(53, kPeer);
      ASSERT_EQ(tfConnect(d, peer.data(), 16), 0) << r.what;
    }
    // Drops the ARP reply and anything left from the row before, so that the frame count below
    // covers only this row's reply.
    h.take();
    unreachable(kPeer, r.about, r.port);
    Bytes to = sockaddr(53, kPeer);
    auto reply = [&] { return r.connected ? tfSend(d, "ok", 2, 0) : tfSendTo(d, "ok", 2, 0, to.data(), 16); };
    if (r.fails) {
      // The pending error fails this one call and is used up by it; the same reply succeeds
      // further down.
      EXPECT_EQ(reply(), -1) << r.what << ": the error comes with the next call";
      EXPECT_EQ(tfGetSocketError(d), TF_EHOSTUNREACH) << r.what;
    }
    // The next client's request is read, and the reply to it goes out.
    deliver(udpDatagram(53, 5300, {9, 9}, kPeer, kNode));
    Bytes got, from;
    EXPECT_EQ(read(d, got, &from), 2) << r.what;
    EXPECT_EQ(reply(), 2) << r.what;
    EXPECT_EQ(h.take().size(), 1u) << r.what << ": the reply went";
    StackSocket* s = tfSocketFromDescriptor(d);
    ASSERT_NE(s, nullptr);
    // The ICMP fields are filled in for every row, including those whose calls never fail. The
    // sender is kPeer throughout, even where the quoted datagram went to kOther.
    EXPECT_EQ(s->icmpPending, 1) << r.what << ": recorded in every case";
    EXPECT_EQ(s->icmpType, 3) << r.what;
    EXPECT_EQ(s->icmpCode, 3) << r.what;
    EXPECT_EQ(s->icmpSender, kPeer) << r.what;
    tfSocketRelease(s);
    // Frees port 5300, which the next row binds again without the reuse option.
    tfClose(d);
  }
}
