// Traffic to ourselves, over 127.0.0.1 and to the interface's own address: it goes up the stack
// once the send that made it has returned, never inside it; and datagrams from the wire that
// claim one of our own addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/transport/tf_tcp.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 11);
constexpr uint32_t kLoop = ip4(127, 0, 0, 1);

int32_t nonBlocking(int32_t d) {
  uint32_t on = 1;
  tfIoctl(d, 1, &on);
  return d;
}

// A stream's bytes are a function of their offset and of the end that sends them.
uint8_t streamByte(uint64_t offset, uint8_t salt) {
  return static_cast<uint8_t>(offset * 131 + (offset >> 11) * 7 + salt);
}

struct End {
  int32_t d = -1;
  uint8_t salt = 0;
  uint64_t sent = 0, received = 0;
  bool shut = false, eof = false, corrupt = false;
};

// Sends what the stack takes, shuts the send side once all went, and reads everything there
// is, checking each byte.  True when anything moved.
bool pump(End& e, uint64_t total, uint8_t peer_salt) {
  bool moved = false;
  uint8_t buffer[8192];
  while (e.sent < total) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof buffer, total - e.sent));
    for (uint32_t i = 0; i < n; ++i) buffer[i] = streamByte(e.sent + i, e.salt);
    int32_t r = tfSend(e.d, buffer, static_cast<int32_t>(n), 0);
    if (r <= 0) break;
    e.sent += static_cast<uint32_t>(r);
    moved = true;
  }
  if (e.sent == total && !e.shut) {
    EXPECT_EQ(tfShutdown(e.d, 1), 0);
    e.shut = moved = true;
  }
  while (!e.eof) {
    int32_t r = tfRecv(e.d, buffer, sizeof buffer, 0);
    if (r < 0) break;
    moved = true;
    if (r == 0) {
      e.eof = true;
      break;
    }
    for (int32_t i = 0; i < r; ++i) e.corrupt |= buffer[i] != streamByte(e.received + i, peer_salt);
    e.received += static_cast<uint32_t>(r);
  }
  return moved;
}

struct LoopbackFixture : ::testing::Test {
  FrameHarness h;
  void SetUp() override {
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
    h.take();
  }
  static uint16_t tcpSum(uint32_t src, uint32_t dst, const Bytes& seg) {
    uint32_t s = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + uint32_t(seg.size());
    return tfSum(seg.data(), seg.size(), s);
  }
  static Bytes syn(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq) {
    Bytes t(20);
    tfPut16(&t[0], sport);
    tfPut16(&t[2], dport);
    tfPut32(&t[4], seq);
    t[12] = 5 << 4;
    t[13] = 0x02;
    tfPut16(&t[14], 65535);
    tfPut16(&t[16], tcpSum(src, dst, t));
    Ip4 ip;
    ip.protocol = 6;
    ip.source = src;
    ip.destination = dst;
    return tfIp(ip, t);
  }
  // TCP segments the node put on the wire, by their flags.
  std::vector<uint8_t> tcpFlagsSent() {
    std::vector<uint8_t> out;
    for (const Bytes& f : h.take()) {
      if (f.size() > 14 + 20 + 13 && tfGet16(&f[12]) == 0x0800 && f[14 + 9] == 6) {
        out.push_back(f[14 + (f[14] & 15) * 4 + 13]);
      }
    }
    return out;
  }
  int32_t listener(uint32_t address, uint16_t port) {
    int32_t l = nonBlocking(tfSocket(2, 1, 0));
    uint8_t a[16];
    tfSocketAddressPut(a, port, address);
    EXPECT_EQ(tfBind(l, a, 16), 0);
    EXPECT_EQ(tfListen(l, 4), 0);
    return l;
  }
};
}  // namespace

TEST_F(LoopbackFixture, ADatagramToOurselvesGoesUpOnceTheSendHasReturned) {
  struct Row { const char* what; uint32_t destination; } rows[] = {
      {"127.0.0.1", kLoop},
      {"the interface's own address", kNode},
  };
  for (auto& r : rows) {
    int32_t rx = nonBlocking(tfSocket(2, 2, 0));
    uint8_t a[16];
    tfSocketAddressPut(a, 6100, r.destination);
    ASSERT_EQ(tfBind(rx, a, 16), 0) << r.what;
    Ip4 ip;
    ip.protocol = 17;
    ip.source = r.destination;
    ip.destination = r.destination;
    Bytes u = {0x17, 0xD4, 0x17, 0xD4, 0, 12, 0, 0, 'l', 'o', 'o', 'p'};
    Bytes d = tfIp(ip, u);
    NetPacket* p = tfPacketAlloc(16, static_cast<uint32_t>(d.size()), 0);
    std::memcpy(p->data, d.data(), d.size());
    p->ipHeaderLength = 20;
    uint32_t octets = static_cast<uint32_t>(tfCounterValue(tfLoopbackInterface()->octetsIn));
    ASSERT_EQ(tfIpSend(p, nullptr), 0) << r.what;
    EXPECT_EQ(tfLoopbackPending(), 1u) << r.what << ": queued, not delivered inside the send";
    EXPECT_EQ(tfCounterValue(tfLoopbackInterface()->octetsIn), octets) << r.what;
    uint8_t buffer[16];
    // The call finds nothing; delivery comes at its end, where it holds no lock.
    EXPECT_EQ(tfRecvFrom(rx, buffer, sizeof buffer, 0, nullptr, nullptr), -1) << r.what;
    EXPECT_EQ(tfLoopbackPending(), 0u) << r.what;
    EXPECT_EQ(tfCounterValue(tfLoopbackInterface()->octetsIn), octets + d.size()) << r.what;
    ASSERT_EQ(tfRecvFrom(rx, buffer, sizeof buffer, 0, nullptr, nullptr), 4) << r.what;
    EXPECT_EQ(std::memcmp(buffer, "loop", 4), 0) << r.what;
    EXPECT_TRUE(h.take().empty()) << r.what << ": nothing went out on the wire";
    tfClose(rx);
  }
}

TEST_F(LoopbackFixture, TcpToOurselvesConnectsMovesAMebibyteEachWayAndCloses) {
  constexpr uint64_t kBytes = 1u << 20;
  struct Row { const char* what; uint32_t address; uint16_t port; } rows[] = {
      {"the interface's own address", kNode, 7002},
      {"127.0.0.1", kLoop, 7001},
  };
  for (auto& r : rows) {
    int32_t l = listener(r.address, r.port);
    End c, s;
    c.salt = 1;
    s.salt = 2;
    c.d = nonBlocking(tfSocket(2, 1, 0));
    uint8_t a[16];
    tfSocketAddressPut(a, r.port, r.address);
    // The handshake runs at the end of the call, yet the call still reports what it did.
    EXPECT_EQ(tfConnect(c.d, a, 16), -1) << r.what;
    EXPECT_EQ(tfGetSocketError(c.d), TF_EINPROGRESS) << r.what;
    // Bounded by progress: a pass that moves nothing lets the stack's clock run one tick.
    uint32_t idle = 0;
    while (idle < 3000 && !(c.eof && s.eof)) {
      bool moved = tfLoopbackDeliver() > 0;
      if (s.d < 0 && (s.d = tfAccept(l, nullptr, nullptr)) >= 0) {
        nonBlocking(s.d);
        moved = true;
      }
      moved |= pump(c, kBytes, s.salt);
      if (s.d >= 0) moved |= pump(s, kBytes, c.salt);
      if (!moved) {
        FrameHarness::ticks(1);
        idle++;
      }
    }
    EXPECT_EQ(c.received, kBytes) << r.what << " sent " << c.sent << "/" << s.sent << " shut "
                                  << c.shut << s.shut << " eof " << c.eof << s.eof;
    EXPECT_EQ(s.received, kBytes) << r.what;
    EXPECT_TRUE(c.eof && s.eof) << r.what << " eof " << c.eof << s.eof << " shut " << c.shut << s.shut << " idle " << idle;
    EXPECT_FALSE(c.corrupt || s.corrupt) << r.what;
    EXPECT_EQ(tfClose(c.d), 0) << r.what;
    EXPECT_EQ(tfClose(s.d), 0) << r.what;
    EXPECT_EQ(tfClose(l), 0) << r.what;
    FrameHarness::ticks(2);
    EXPECT_EQ(tfLoopbackPending(), 0u) << r.what;
    EXPECT_TRUE(tcpFlagsSent().empty()) << r.what << ": nothing of it went out on the wire";
  }
}

// What select reports of a stream follows the connection: a socket that is not connected has
// nothing to write on, a listener reads once a connection waits for accept, and a stream reads
// at its end.
TEST_F(LoopbackFixture, SelectOnAStreamFollowsItsConnection) {
  int32_t l = listener(kLoop, 7003);
  int32_t c = nonBlocking(tfSocket(2, 1, 0));
  EXPECT_EQ(tfSocketSelectCancel(c, 3), 0) << "not connected: neither readable nor writable";
  EXPECT_EQ(tfSocketSelectCancel(l, 1), 0) << "a listener with nobody waiting";
  uint8_t a[16];
  tfSocketAddressPut(a, 7003, kLoop);
  EXPECT_EQ(tfConnect(c, a, 16), -1);
  for (int i = 0; i < 8 && tfLoopbackPending() > 0; ++i) tfLoopbackDeliver();
  EXPECT_EQ(tfSocketSelectCancel(c, 3), 2) << "connected: writable";
  EXPECT_EQ(tfSocketSelectCancel(l, 1), 1) << "a connection waits for accept";
  int32_t s = nonBlocking(tfAccept(l, nullptr, nullptr));
  ASSERT_GE(s, 0);
  EXPECT_EQ(tfSocketSelectCancel(l, 1), 0) << "accepted: nothing waits";
  EXPECT_EQ(tfSend(c, "x", 1, 0), 1);
  EXPECT_EQ(tfShutdown(c, 1), 0);
  for (int i = 0; i < 8 && tfLoopbackPending() > 0; ++i) tfLoopbackDeliver();
  char b[4];
  EXPECT_EQ(tfSocketSelectCancel(s, 3), 3) << "data waiting, room to send";
  EXPECT_EQ(tfRecv(s, b, sizeof b, 0), 1);
  EXPECT_EQ(tfSocketSelectCancel(s, 1), 1) << "at its end: a read answers 0 at once";
  EXPECT_EQ(tfRecv(s, b, sizeof b, 0), 0);
  tfClose(s);
  tfClose(c);
  tfClose(l);
  FrameHarness::ticks(2);
}

// Linger set through setsockopt reads back, and {1, 0} makes the close abortive: the peer's
// next receive finds the reset, not an end-of-file.
TEST_F(LoopbackFixture, LingerZeroClosesWithAReset) {
  int32_t l = listener(kLoop, 7004);
  int32_t c = nonBlocking(tfSocket(2, 1, 0));
  uint8_t a[16];
  tfSocketAddressPut(a, 7004, kLoop);
  tfConnect(c, a, 16);
  for (int i = 0; i < 8 && tfLoopbackPending() > 0; ++i) tfLoopbackDeliver();
  int32_t s = nonBlocking(tfAccept(l, nullptr, nullptr));
  ASSERT_GE(s, 0);
  uint32_t set[2] = {1, 0}, back[2] = {7, 7};
  int32_t length = 8;
  ASSERT_EQ(tfSetSockOpt(s, 0xFFFF, 0x0080, set, 8), 0);
  ASSERT_EQ(tfGetSockOpt(s, 0xFFFF, 0x0080, back, &length), 0);
  EXPECT_EQ(back[0], 1u);
  EXPECT_EQ(back[1], 0u);
  EXPECT_EQ(tfClose(s), 0);
  for (int i = 0; i < 8 && tfLoopbackPending() > 0; ++i) tfLoopbackDeliver();
  char b[4];
  EXPECT_EQ(tfRecv(c, b, sizeof b, 0), -1);
  EXPECT_EQ(tfGetSocketError(c), TF_ECONNRESET);
  uint32_t off[2] = {0, 9};
  int32_t u = tfSocket(2, 1, 0);
  ASSERT_EQ(tfSetSockOpt(u, 0xFFFF, 0x0080, off, 8), 0);
  ASSERT_EQ(tfGetSockOpt(u, 0xFFFF, 0x0080, back, &length), 0);
  EXPECT_EQ(back[0], 0u) << "anything but 1 turns it off";
  tfClose(u);
  tfClose(c);
  tfClose(l);
  FrameHarness::ticks(2);
}

TEST_F(LoopbackFixture, ASynToItselfOverTheLoopbackLeavesTheListenerServing) {
  // A SYN from the listener's own address and port: answering it answers ourselves, again and
  // again.  Sent up the stack inside the send, it recursed or met the listener's lock.
  int32_t l = listener(0, 80);
  for (uint32_t destination : {kLoop, kNode}) {
    Bytes d = syn(destination, 80, destination, 80, 5000);
    NetPacket* p = tfPacketAlloc(16, static_cast<uint32_t>(d.size()), 0);
    std::memcpy(p->data, d.data(), d.size());
    p->ipHeaderLength = 20;
    ASSERT_EQ(tfIpSend(p, nullptr), 0);
    for (int i = 0; i < 64 && tfLoopbackPending() > 0; ++i) tfLoopbackDeliver();
    FrameHarness::ticks(1);
  }
  h.take();
  h.receive(tfEther(h.mac, kPeerMac, 0x0800, syn(kPeer, 40000, kNode, 80, 1000)));
  EXPECT_EQ(tcpFlagsSent(), std::vector<uint8_t>{0x12}) << "a peer's SYN is still answered";
  tfClose(l);
}

TEST_F(LoopbackFixture, DatagramsFromTheWireWithOurOwnSourceAreDroppedAndCounted) {
  int32_t l = listener(0, 80);
  int32_t u = nonBlocking(tfSocket(2, 2, 0));
  uint8_t a[16];
  tfSocketAddressPut(a, 6200, 0);
  ASSERT_EQ(tfBind(u, a, 16), 0);
  Ip4 udp;
  udp.protocol = 17;
  udp.source = kNode;
  udp.destination = kNode;
  struct Row { const char* what; Bytes datagram; } rows[] = {
      {"a land SYN: our address and port to our listener", syn(kNode, 80, kNode, 80, 7000)},
      {"a SYN from our address to our listener", syn(kNode, 40001, kNode, 80, 7000)},
      {"UDP from our address", tfIp(udp, {0x18, 0x38, 0x18, 0x38, 0, 9, 0, 0, 'x'})},
      {"our loopback address is a header error as before", syn(kLoop, 80, kNode, 80, 7000)},
  };
  for (auto& r : rows) {
    uint32_t own = tfIpStats.ownSource, ifown = h.ifp->ip.ownSource, header = tfIpStats.headerErrors;
    h.receive(tfEther(h.mac, kPeerMac, 0x0800, r.datagram));
    bool loop = tfGet32(&r.datagram[12]) == kLoop;
    EXPECT_EQ(tfIpStats.ownSource - own, loop ? 0u : 1u) << r.what;
    EXPECT_EQ(h.ifp->ip.ownSource - ifown, loop ? 0u : 1u) << r.what;
    EXPECT_EQ(tfIpStats.headerErrors - header, loop ? 1u : 0u) << r.what;
    EXPECT_TRUE(h.take().empty()) << r.what << ": never answered";
    EXPECT_EQ(tfLoopbackPending(), 0u) << r.what;
  }
  uint8_t buffer[4];
  EXPECT_EQ(tfRecvFrom(u, buffer, sizeof buffer, 0, nullptr, nullptr), -1);
  h.receive(tfEther(h.mac, kPeerMac, 0x0800, syn(kPeer, 40000, kNode, 80, 1000)));
  EXPECT_EQ(tcpFlagsSent(), std::vector<uint8_t>{0x12}) << "the listener still serves";
  tfClose(u);
  tfClose(l);
}
