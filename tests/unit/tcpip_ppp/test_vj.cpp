// Van Jacobson header compression between two links of the stack: negotiated by the option
// call, TCP segments go compressed and come out rebuilt byte for byte; compressed frames
// without compression, or naming slots that do not exist, are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
constexpr uint32_t kB = ip4(198, 51, 100, 2);
constexpr uint32_t kRemote = ip4(203, 0, 113, 5);  // the far end of the TCP connections

struct Segment {
  uint16_t sport = 4000, dport = 80;
  uint32_t seq = 1000, ack = 5000;
  uint16_t window = 8192, id = 1;
  uint8_t flags = 0x18;  // ACK, PSH
  uint16_t urgent = 0;
  Bytes options;
  Bytes data;
  uint32_t destination = kB;
};

Bytes datagram(const Segment& s) {
  Bytes tcp(20 + s.options.size());
  tfPut16(&tcp[0], s.sport);
  tfPut16(&tcp[2], s.dport);
  tfPut32(&tcp[4], s.seq);
  tfPut32(&tcp[8], s.ack);
  tcp[12] = static_cast<uint8_t>((tcp.size() / 4) << 4);
  tcp[13] = s.flags;
  tfPut16(&tcp[14], s.window);
  tfPut16(&tcp[16], static_cast<uint16_t>(0xC000 + s.seq));  // carried as it is
  tfPut16(&tcp[18], s.urgent);
  if (!s.options.empty()) std::memcpy(&tcp[20], s.options.data(), s.options.size());
  Ip4 h;
  h.id = s.id;
  h.protocol = 6;
  h.source = kRemote;
  h.destination = s.destination;
  h.fragment = 0x4000;
  return tfIp(h, tcp + s.data);
}

// Two links joined back to back, both asking for and accepting compression.
struct Joined {
  PppLine a, b;
  std::vector<uint16_t> protocols;  // of every frame a sent to b
  // Fresh addresses for every pair: the interfaces of earlier pairs in the process stay.
  uint32_t addressA = 0, addressB = 0;

  void setUp() {
    a.add(false);
    b.add(true);
    a.wire = &b;
    for (PppLine* l : {&a, &b}) {
      ASSERT_EQ(l->option(TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, TF_PPP_IPCP_COMPRESSION, be16(0x002D)), 0);
      ASSERT_EQ(l->option(TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_COMPRESSION, be16(0x002D)), 0);
    }
    static uint32_t pairs = 0;
    addressA = ip4(198, 51, 100, static_cast<uint8_t>(10 + 2 * pairs));
    addressB = addressA + 1;
    ++pairs;
    b.configure(addressB);
    a.configure(addressA);
    pump();
    ASSERT_EQ(a.link()->ipcp.state, TF_PPP_OPENED);
    ASSERT_EQ(b.link()->ipcp.state, TF_PPP_OPENED);
    ASSERT_NE(a.link()->vj.transmit, nullptr);
    ASSERT_NE(b.link()->vj.receive, nullptr);
    protocols.clear();
  }
  void pump() {
    for (int i = 0; i < 64 && (!a.line.empty() || !b.line.empty()); ++i) {
      Bytes from_a, from_b;
      from_a.swap(a.line);
      from_b.swap(b.line);
      for (const PppFrame& f : pppTestDeframe(from_a)) protocols.push_back(f.protocol);
      if (!from_a.empty()) b.feed(from_a);
      if (!from_b.empty()) a.feed(from_b);
    }
  }
  // Sends the datagram from a as IPv4 and answers what b handed to TCP.
  Bytes carry(const Bytes& d) {
    NetPacket* p = tfPacketAlloc(16, static_cast<uint32_t>(d.size()), 0);
    std::memcpy(p->data, d.data(), d.size());
    p->interface = a.ifp;
    p->linkProtocol = TF_LINK_IPV4;
    tfStandinReset();
    EXPECT_EQ(tfDeviceSend(p), 0);
    pump();
    Bytes got;
    for (const TfStandinCall& c : tfStandinCalls()) {
      if (c.entry == "tcp") got = c.data;
    }
    return got;
  }
};

TEST(ppp_vj, SegmentsGoCompressedAndComeOutByteExact) {
  Joined j;
  j.setUp();
  Segment s;
  s.destination = j.addressB;
  s.data = textBytes("first");
  struct Step {
    const char* name;
    void (*change)(Segment&);
    uint16_t protocol;
  } steps[] = {
      {"first of its connection", [](Segment&) {}, 0x002F},
      {"next data", [](Segment& x) { x.seq += 5, x.id++, x.data = textBytes("second"); }, 0x002D},
      {"next data again", [](Segment& x) { x.seq += 6, x.id++, x.data = textBytes("third!"); }, 0x002D},
      {"ack and window move", [](Segment& x) { x.seq += 6, x.ack += 300, x.window -= 700, x.id++, x.data = Bytes(700, 0x7E); }, 0x002D},
      {"id jumps, no push", [](Segment& x) { x.seq += 700, x.id += 9, x.flags = 0x10, x.data = textBytes("x"); }, 0x002D},
      {"urgent", [](Segment& x) { x.seq += 1, x.id++, x.flags = 0x30, x.urgent = 1, x.data = textBytes("u"); }, 0x002D},
      {"urgent over", [](Segment& x) { x.seq += 1, x.id++, x.flags = 0x10, x.urgent = 0, x.data = textBytes("v"); }, 0x002F},
      {"echoed interactive", [](Segment& x) { x.seq += 1, x.ack += 1, x.id++, x.data = textBytes("w"); }, 0x002D},
      {"retransmission", [](Segment& x) { x.id++; }, 0x002F},
      {"another connection", [](Segment& x) { x.sport = 4001, x.id++; }, 0x002F},
      {"back to the first", [](Segment& x) { x.sport = 4000, x.seq += 1, x.id++, x.data = textBytes("y"); }, 0x002D},
      {"TCP options change", [](Segment& x) { x.seq += 1, x.id++, x.options = Bytes{1, 1, 1, 1}; }, 0x002F},
      {"a third connection takes a slot", [](Segment& x) { x.dport = 81, x.id++, x.options.clear(); }, 0x002F},
      {"SYN goes plain", [](Segment& x) { x.dport = 82, x.flags = 0x02, x.id++; }, 0x0021},
      {"FIN goes plain", [](Segment& x) { x.dport = 81, x.flags = 0x11, x.id++; }, 0x0021},
  };
  for (const Step& st : steps) {
    st.change(s);
    Bytes sent = datagram(s);
    j.protocols.clear();
    Bytes got = j.carry(sent);
    ASSERT_EQ(j.protocols.size(), 1u) << st.name;
    EXPECT_EQ(j.protocols[0], st.protocol) << st.name;
    EXPECT_EQ(got, sent) << st.name;
  }
}

// This end takes compressed frames only when it agreed to: otherwise they are a protocol it
// does not speak.
TEST(ppp_vj, CompressedFramesWithoutCompressionAreProtocolRejected) {
  for (uint16_t protocol : {0x002D, 0x002F}) {
    PppLine l;
    l.add(true);
    l.configure(kB);
    pppOpenLcp(l);
    ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
    Bytes body{0x40, 0x05, 0x12, 0x34, 0x01};
    l.send(protocol, body);
    std::vector<PppControl> c = pppControls(l.frames(), TF_PPP_PROTOCOL_LCP);
    ASSERT_EQ(c.size(), 1u) << protocol;
    EXPECT_EQ(c[0].code, 8);
    EXPECT_EQ(c[0].data, be16(protocol) + body);
  }
}

// A slot beyond the table the peer was told of is refused; the link stays usable.
TEST(ppp_vj, SlotsBeyondTheTableAreRefused) {
  Joined j;
  j.setUp();
  PppLine& b = j.b;
  ASSERT_EQ(b.link()->vj.receiveSlots, 2);
  Segment s;
  s.destination = j.addressB;
  s.data = textBytes("data");
  Bytes uncompressed = datagram(s);
  uncompressed[9] = 7;  // the slot, where the protocol was
  uint32_t errors = b.ifp->inErrors;
  tfStandinReset();
  b.feed(pppTestFrame(0x002F, uncompressed));
  b.feed(pppTestFrame(0x002D, Bytes{0x40 | 0x08, 200, 0x12, 0x34, 5, 'd', 'a', 't', 'a'}));
  EXPECT_EQ(b.ifp->inErrors - errors, 2u);
  EXPECT_TRUE(tfStandinCalls().empty());
  // A good exchange still goes through.
  EXPECT_EQ(j.carry(datagram(s)), datagram(s));
}
}  // namespace
