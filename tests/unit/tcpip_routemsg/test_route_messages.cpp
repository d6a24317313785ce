// The routing socket: requests written to it, the records, end records, acknowledgements and
// errors read back, and the table walk behind the route dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "tcpip/core/socket/tf_route_messages.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
// Writes big-endian request messages to a family 31 socket and checks what comes back, along with
// the interface, address and route tables behind it. The helpers build a message from a 16-byte
// header, a fixed part for its type and padded attributes; write sends it, read drains the socket
// and splits the datagrams into Message values, and ask joins both for requests with a single
// answer. The last test goes round the socket and calls the table walk directly, with walkRow
// collecting rows through a global log.
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kGateway = ip4(192, 0, 2, 1);
const uint8_t kGatewayMac[6] = {0x02, 0, 0, 0, 0, 0x01};

Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Lays out length, type and value. The length counts the four head bytes and the value but not the
// padding: a two-byte value gives length 6 in 8 bytes. A length of 0 or more replaces the computed
// one.
Bytes attribute(uint16_t type, const Bytes& value, int32_t length = -1) {
  Bytes a = be16(static_cast<uint16_t>(length >= 0 ? length : 4 + static_cast<int32_t>(value.size())));
  Bytes t = be16(type);
  a.insert(a.end(), t.begin(), t.end());
  a.insert(a.end(), value.begin(), value.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}

// A request: header, fixed part, attributes; `length` overrides the header's length.
Bytes request(uint16_t type, uint16_t flags, uint32_t sequence, const Bytes& fixed,
              const std::vector<Bytes>& attributes = {}, int32_t length = -1) {
  // The header starts as zeros, and its last four bytes, the port id, stay zero.
  Bytes m(16);
  m.insert(m.end(), fixed.begin(), fixed.end());
  for (const Bytes& a : attributes) m.insert(m.end(), a.begin(), a.end());
  // Filled in after the attributes are appended, because the total covers them. Without any, a
  // route request is 16 + 12 = 28 bytes.
  tfPut32(&m[0], static_cast<uint32_t>(length >= 0 ? length : static_cast<int32_t>(m.size())));
  tfPut16(&m[4], type);
  tfPut16(&m[6], flags);
  tfPut32(&m[8], sequence);
  return m;
}

// These 12 bytes start at message offset 16, which is why the dump test finds the prefix at byte
// 17, the protocol at 21 and the type at 23.
Bytes routeFixed(uint8_t prefix, uint8_t type, uint8_t protocol = 4, uint8_t family = 2) {
  return {family, prefix, 0, 0, 254, protocol, 0, type, 0, 0, 0, 0};
}
// Eight bytes with the interface index at offset 4, so at byte 20 of the whole message.
Bytes addressFixed(uint8_t prefix, uint32_t index, uint8_t family = 2) {
  Bytes f = {family, prefix, 0, 0};
  Bytes i = be32(index);
  f.insert(f.end(), i.begin(), i.end());
  return f;
}
// Sixteen bytes, zero but for the index, which again lands at byte 20 of the message.
Bytes linkFixed(uint32_t index) {
  Bytes f(16, 0);
  tfPut32(&f[4], index);
  return f;
}

// One parsed message. The map is keyed by attribute type and holds values without head or padding;
// if a type occurs twice, the later value stays. error() reads the word after the header, so it
// has meaning for error messages only.
struct Message {
  uint16_t type, flags;
  uint32_t sequence, port;
  Bytes bytes;  // the whole message
  std::map<uint16_t, Bytes> attributes;
  int32_t error() const { return static_cast<int32_t>(tfGet32(&bytes[16])); }
};

// Gives each test one configured interface, a gateway already known through ARP and an open
// routing socket. The datagrams member keeps the raw pieces of the latest read, for tests that
// care where one datagram ends.
struct RouteSocketFixture : ::testing::Test {
  FrameHarness h;
  int32_t d = -1;
  std::vector<Bytes> datagrams;

  void SetUp() override {
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    h.receive(tfEther(kBroadcastMac, kGatewayMac, 0x0806, tfArp(1, kGatewayMac, kGateway, nullptr, kNode)));
    d = tfSocket(31, 2, 0);
    ASSERT_GE(d, 0);
    uint32_t on = 1;
    // read() loops until a receive fails, so an empty queue must end the loop and not wait.
    tfIoctl(d, 1, &on);
  }
  void write(const Bytes& data) {
    // Byte 1 carries the address family, 31; the port id and groups stay zero.
    uint8_t to[12] = {0, 31};
    ASSERT_EQ(tfSendTo(d, data.data(), static_cast<int32_t>(data.size()), 0, to, 12),
              static_cast<int32_t>(data.size()));
  }
  // Everything queued on the socket, read in pieces of `room` bytes, as messages.
  std::vector<Message> read(uint32_t room = 8192, uint32_t body_offset = 0) {
    std::vector<Message> out;
    // The member describes the current read alone; datagram counts would otherwise add up over
    // several requests.
    datagrams.clear();
    std::vector<uint8_t> buffer(room);
    for (;;) {
      int32_t n = tfRecv(d, buffer.data(), static_cast<int32_t>(room), 0x80);
      if (n < 0) break;
      datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    for (const Bytes& g : datagrams) {
      for (size_t at = 0; at + 16 <= g.size();) {
        Message m;
        uint32_t length = tfGet32(&g[at]);
        // Stops at a length that is too small or runs past the datagram. This keeps the copy below
        // in bounds and makes each round move forward.
        if (length < 16 || at + length > g.size()) break;
        m.type = tfGet16(&g[at + 4]);
        m.flags = tfGet16(&g[at + 6]);
        m.sequence = tfGet32(&g[at + 8]);
        m.port = tfGet32(&g[at + 12]);
        m.bytes.assign(g.begin() + at, g.begin() + at + length);
        // Attributes follow the fixed part: 16 + 16 = 32 for links, 16 + 8 = 24 for addresses, 16
        // + 12 = 28 for routes. For any other type the start equals the length, so no attributes
        // are parsed.
        uint32_t fixed = m.type == 16 ? 32 : m.type == 20 ? 24 : m.type == 24 ? 28 : length;
        if (body_offset) fixed = body_offset;
        for (uint32_t a = fixed; a + 4 <= length;) {
          uint16_t n = tfGet16(&m.bytes[a]);
          // A length under 4 would not cover the head, and 0 would keep the loop in place.
          if (n < 4 || a + n > length) break;
          m.attributes[tfGet16(&m.bytes[a + 2])] = Bytes(m.bytes.begin() + a + 4, m.bytes.begin() + a + n);
          // Skips the padding as well: a length of 6 moves on by 8.
          a += (n + 3u) & ~3u;
        }
        out.push_back(m);
        at += (length + 3u) & ~3u;
      }
    }
    return out;
  }
  // One request answered by one acknowledgement or error: its error word.
  int32_t ask(const Bytes& r) {
    // The queue must be empty beforehand, since an unread message would be counted as a second
    // answer.
    write(r);
    auto m = read();
    EXPECT_EQ(m.size(), 1u);
    // 1 marks a missing or wrong answer. It cannot be taken for a real result here, as the tests
    // expect zero or negative error words.
    if (m.size() != 1 || m[0].type != TF_RTM_ERROR) return 1;
    // 36 bytes are the 16-byte header, the error word and a copy of the request's 16-byte header.
    EXPECT_EQ(m[0].bytes.size(), 36u);
    EXPECT_EQ(Bytes(m[0].bytes.begin() + 20, m[0].bytes.end()), Bytes(r.begin(), r.begin() + 16));
    return m[0].error();
  }
};

constexpr uint16_t kReq = TF_RTMF_REQUEST, kAck = TF_RTMF_ACK, kRoot = TF_RTMF_ROOT,
                   kCreate = TF_RTMF_CREATE;

TEST_F(RouteSocketFixture, SocketAndBindRules) {
  EXPECT_LT(tfSocket(31, 1, 0), 0);
  // No socket was made, so the error is asked for with descriptor -1.
  EXPECT_EQ(tfGetSocketError(-1), TF_EPROTONOSUPPORT);
  int32_t raw = tfSocket(31, 1, 9);
  EXPECT_GE(raw, 0);
  uint8_t a[12] = {0, 31};
  EXPECT_EQ(tfBind(d, a, 12), -1);  // port id 0
  uint32_t id = 77, groups = 5;
  // The port id goes into the address in the host's own byte order, unlike the big-endian message
  // fields; the acknowledgement below still reads back as 77.
  std::memcpy(a + 4, &id, 4);
  std::memcpy(a + 8, &groups, 4);
  EXPECT_EQ(tfBind(d, a, 12), 0);
  // Binding again to the same id is accepted, while changing the id of a bound socket is refused.
  EXPECT_EQ(tfBind(d, a, 12), 0);
  id = 78;
  std::memcpy(a + 4, &id, 4);
  EXPECT_EQ(tfBind(d, a, 12), -1);
  uint8_t name[16] = {};
  int32_t length = 16;
  ASSERT_EQ(tfGetSockName(d, name, &length), 0);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(name[1], 31);
  uint32_t got;
  std::memcpy(&got, name + 4, 4);
  EXPECT_EQ(got, 77u);
  // The acknowledgement carries the bound port id.
  write(request(TF_RTM_NOOP, kAck, 9, {}));
  auto m = read();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].port, 77u);
  EXPECT_EQ(m[0].sequence, 9u);
  tfClose(raw);
}

// The checks that come before dispatch, and who gets an acknowledgement.
TEST_F(RouteSocketFixture, ChecksAcknowledgementsAndErrors) {
  struct Case {
    const char* name;
    Bytes message;
    int32_t error;  // 1: no answer at all
  } cases[] = {
      {"no-op with ack", request(TF_RTM_NOOP, kAck, 1, {}), 0},
      {"no-op", request(TF_RTM_NOOP, 0, 1, {}), 1},
      {"echo", request(TF_RTM_GETLINK, kReq | kRoot | TF_RTMF_ECHO, 1, linkFixed(0)), -22},
      {"not a request", request(TF_RTM_GETLINK, kRoot, 1, linkFixed(0)), -22},
      {"type 19", request(19, kReq, 1, linkFixed(0)), -22},
      {"type 23", request(23, kReq, 1, addressFixed(24, 1)), -22},
      {"get links without root", request(TF_RTM_GETLINK, kReq, 1, linkFixed(0)), -22},
      {"get addresses without root", request(TF_RTM_GETADDR, kReq, 1, addressFixed(0, 0)), -22},
      {"get addresses of family 10", request(TF_RTM_GETADDR, kReq | kRoot, 1, addressFixed(0, 0, 10)), -43},
      {"get routes of family 10", request(TF_RTM_GETROUTE, kReq, 1, routeFixed(0, 0, 0, 10)), -43},
      {"new route without create", request(TF_RTM_NEWROUTE, kReq | kAck, 1, routeFixed(24, 1)), -2},
      {"new route of family 10", request(TF_RTM_NEWROUTE, kReq | kCreate, 1, routeFixed(24, 1, 4, 10)), -43},
      {"new route of type 2", request(TF_RTM_NEWROUTE, kReq | kCreate, 1, routeFixed(24, 2)), -22},
      {"short new route", request(TF_RTM_NEWROUTE, kReq | kCreate, 1, Bytes(8, 0)), -22},
      {"new link of another index", request(TF_RTM_NEWLINK, kReq, 1, linkFixed(99)), -22},
  };
  // Most of the failing rows do not set the ack flag and still expect an error message. Success is
  // reported only on request, as the two no-op rows show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.message);
    auto m = read();
    if (c.error == 1) {
      EXPECT_TRUE(m.empty());
      continue;
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, TF_RTM_ERROR);
    EXPECT_EQ(m[0].flags, 0);
    EXPECT_EQ(m[0].bytes.size(), 36u);
    EXPECT_EQ(m[0].error(), c.error);
  }
  // A get request is answered by its dump alone, with or without the ack flag.
  write(request(TF_RTM_GETLINK, kReq | kRoot | kAck, 3, linkFixed(0)));
  for (const Message& m : read()) EXPECT_NE(m.type, TF_RTM_ERROR);
}

// A socket opened with another protocol takes requests without carrying them out.
TEST_F(RouteSocketFixture, OtherProtocolsAreNotDispatched) {
  // The fixture's socket is replaced because write and read work on d.
  tfClose(d);
  d = tfSocket(31, 2, 9);
  uint32_t on = 1;
  tfIoctl(d, 1, &on);
  // The acknowledgement reports success either way, so the route count is what shows that nothing
  // was added.
  uint32_t before = tfTableRouteCount;
  EXPECT_EQ(ask(request(TF_RTM_NEWROUTE, kReq | kCreate | kAck, 1, routeFixed(24, 1),
                        {attribute(1, be32(ip4(198, 51, 100, 0))), attribute(5, be32(kGateway))})),
            0);
  EXPECT_EQ(tfTableRouteCount, before);
}

TEST_F(RouteSocketFixture, LinkDumpDescribesOpenedInterfaces) {
  FrameHarness closed;
  ASSERT_EQ(closed.add("et1", 0, 0), 0);  // not opened: not in the dump
  // The sequence needs more than 16 bits: the end record returns 0x12345 whole, while the link
  // records keep 0x2345.
  write(request(TF_RTM_GETLINK, kReq | kRoot, 0x12345, linkFixed(0)));
  auto m = read();
  // Two opened interfaces, et0 and the loopback, plus the end record.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.back().type, TF_RTM_DONE);
  EXPECT_EQ(m.back().flags, TF_RTMF_MULTI);
  EXPECT_EQ(m.back().sequence, 0x12345u);
  EXPECT_EQ(datagrams.size(), 1u);
  uint32_t last = 0;
  const Message* et0 = nullptr;
  const Message* lo = nullptr;
  for (size_t i = 0; i + 1 < m.size(); ++i) {
    EXPECT_EQ(m[i].type, TF_RTM_NEWLINK);
    EXPECT_EQ(m[i].flags, TF_RTMF_MULTI);
    EXPECT_EQ(m[i].sequence, 0x2345u);  // the low half in link records
    uint32_t index = tfGet32(&m[i].bytes[20]);
    // Starting from 0, this demands nonzero indexes in strictly rising order, so no interface is
    // listed twice.
    EXPECT_GT(index, last);
    last = index;
    if (index == static_cast<uint32_t>(h.ifp->index)) et0 = &m[i];
    if (index == static_cast<uint32_t>(tfLoopbackInterface()->index)) lo = &m[i];
  }
  ASSERT_NE(et0, nullptr);
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(tfGet16(&et0->bytes[18]), 1);
  // The mask keeps 0x8000, 8, 2 and 1. The result 3 therefore also requires the loopback bit 8 to
  // be clear.
  EXPECT_EQ(tfGet32(&et0->bytes[24]) & 0x800B, 0x0003u);  // up, broadcast
  EXPECT_EQ(et0->attributes.at(1), Bytes(h.mac, h.mac + 6));
  EXPECT_EQ(et0->attributes.at(2), Bytes(6, 0xFF));
  // The name attribute has a fixed 16 bytes, filled up with zeros.
  Bytes name(16, 0);
  std::memcpy(name.data(), "et0", 3);
  EXPECT_EQ(et0->attributes.at(3), name);
  EXPECT_EQ(tfGet32(et0->attributes.at(4).data()), h.ifp->mtu);
  EXPECT_EQ(et0->attributes.at(7).size(), 92u);
  EXPECT_EQ(et0->attributes.count(100), 0u);  // no device information without the glue
  EXPECT_EQ(tfGet16(&lo->bytes[18]), 772);
  EXPECT_EQ(tfGet32(&lo->bytes[24]) & 0x000A, 0x0008u);  // loopback, not broadcast
  EXPECT_EQ(lo->attributes.at(2), Bytes(6, 0));
}

TEST_F(RouteSocketFixture, AddressDumpHasARecordPerSlotInUse) {
  // Puts a second address in slot 1, so one interface must yield two records.
  ASSERT_EQ(tfNetIfConfigure(h.ifp, ip4(192, 0, 2, 11), 0xFFFFFF00u, 0, 1, 1), 0);
  write(request(TF_RTM_GETADDR, kReq | kRoot, 7, addressFixed(0, 0)));
  auto m = read();
  std::vector<const Message*> mine;
  for (const Message& r : m) {
    // The dump covers other interfaces too, so records are picked by index.
    if (r.type == TF_RTM_NEWADDR && tfGet32(&r.bytes[20]) == static_cast<uint32_t>(h.ifp->index)) mine.push_back(&r);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(m.back().type, TF_RTM_DONE);
  const uint32_t addresses[] = {kNode, ip4(192, 0, 2, 11)};
  for (size_t i = 0; i < 2; ++i) {
    const Message& r = *mine[i];
    // Header and fixed part take 24 bytes. The three address attributes checked below take 8 each,
    // and the other 20 bytes are further attributes.
    EXPECT_EQ(r.bytes.size(), 68u);
    EXPECT_EQ(r.bytes[16], 2);
    EXPECT_EQ(r.bytes[17], 24);
    EXPECT_EQ(r.bytes[18], 0x80);
    EXPECT_EQ(r.bytes[19], 254);
    EXPECT_EQ(tfGet32(r.attributes.at(1).data()), addresses[i]);
    EXPECT_EQ(tfGet32(r.attributes.at(2).data()), addresses[i]);
    EXPECT_EQ(tfGet32(r.attributes.at(4).data()), ip4(192, 0, 2, 255));
  }
}

// Many addresses: one datagram fills until fewer than 256 of its 8192 bytes are left.
TEST_F(RouteSocketFixture, LongDumpsSpanDatagrams) {
  // Held by pointer, so a harness keeps its place in memory while the vector grows and its
  // interface is in use.
  std::vector<std::unique_ptr<FrameHarness>> more;
  // Forty interfaces with four addresses each make 160 records. At the 68 bytes seen in the
  // previous test that is 10880 bytes, more than one datagram holds.
  for (int i = 0; i < 40; ++i) {
    more.push_back(std::make_unique<FrameHarness>());
    char name[8];
    std::snprintf(name, sizeof name, "et%d", i + 1);
    ASSERT_EQ(more.back()->add(name, ip4(10, uint8_t(i), 0, 1), 0xFFFF0000u), 0);
    for (int slot = 1; slot < 4; ++slot) {
      ASSERT_EQ(tfNetIfConfigure(more.back()->ifp, ip4(10, uint8_t(i), uint8_t(slot), 1), 0xFFFF0000u, 0, 1, slot), 0);
    }
  }
  // Counted from the interface list itself, so the loopback and anything else present is included.
  uint32_t expected = 0;
  for (NetInterface* i = tfNetIfFirst(); i; i = i->next) expected += i->slotsInUse;
  write(request(TF_RTM_GETADDR, kReq | kRoot, 7, addressFixed(0, 0)));
  auto m = read();
  ASSERT_GE(datagrams.size(), 2u);
  // The last datagram is left out, because it holds the remainder and may be short.
  for (size_t i = 0; i + 1 < datagrams.size(); ++i) {
    EXPECT_LE(datagrams[i].size(), 8192u);
    // Equivalent to a size of at least 7937 bytes.
    EXPECT_GT(datagrams[i].size() + 256, 8192u);
  }
  uint32_t records = 0;
  for (const Message& r : m) records += r.type == TF_RTM_NEWADDR;
  EXPECT_EQ(records, expected);
  EXPECT_EQ(m.back().type, TF_RTM_DONE);
}

TEST_F(RouteSocketFixture, RouteDumpHoldsTheDefaultAndInterfaceRoutes) {
  ASSERT_EQ(tfRouteSetDefault(h.ifp, kGateway, 2), 0);
  // Unlike link and address dumps, a route dump is served without the root flag, and family 0 is
  // accepted.
  write(request(TF_RTM_GETROUTE, kReq, 0x10203, routeFixed(0, 0, 0, 0)));
  auto m = read();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().type, TF_RTM_DONE);
  const Message* def = nullptr;
  const Message* net = nullptr;
  for (const Message& r : m) {
    if (r.type != TF_RTM_NEWROUTE) continue;
    EXPECT_EQ(r.sequence, 0x10203u);  // route records carry the full sequence
    if (r.bytes[17] == 0) def = &r;
    // The count comes first because at() throws for a missing attribute, and a route may come
    // without a destination.
    if (r.bytes[17] == 24 && r.attributes.count(1) && tfGet32(r.attributes.at(1).data()) == ip4(192, 0, 2, 0)) net = &r;
  }
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->bytes[16], 2);
  EXPECT_EQ(def->bytes[20], 254);
  EXPECT_EQ(def->bytes[21], 3);  // from DHCP or BOOTP
  EXPECT_EQ(def->bytes[22], 0);
  EXPECT_EQ(def->bytes[23], 1);
  // The default route is recognised by prefix 0 and carries no destination attribute.
  EXPECT_EQ(def->attributes.count(1), 0u);
  EXPECT_EQ(tfGet32(def->attributes.at(5).data()), kGateway);
  EXPECT_EQ(tfGet32(def->attributes.at(4).data()), static_cast<uint32_t>(h.ifp->index));
  ASSERT_NE(net, nullptr);
  // Byte 22 tells the two routes apart: 253 for the directly attached network, which has no
  // gateway attribute, and 0 for the route through a gateway.
  EXPECT_EQ(net->bytes[22], 253);
  EXPECT_EQ(net->bytes[21], 2);
  EXPECT_EQ(net->attributes.count(5), 0u);
  EXPECT_EQ(tfGet32(net->attributes.at(4).data()), static_cast<uint32_t>(h.ifp->index));
}

TEST_F(RouteSocketFixture, NewAndDeletedRoutes) {
  const uint32_t net = ip4(198, 51, 100, 0);
  auto add = [&](uint8_t prefix, uint8_t type, std::vector<Bytes> a, uint16_t extra = 0) {
    // The 9 in the fixed part is the protocol, which is expected back as the entry's sourceDetail.
    return ask(request(TF_RTM_NEWROUTE, kReq | kCreate | kAck | extra, 1, routeFixed(prefix, type, 9), a));
  };
  EXPECT_EQ(add(24, 1, {attribute(1, be32(net)), attribute(5, be32(kGateway))}), 0);
  RouteEntry* e = tfRouteFindExact(net, 0xFFFFFF00u);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->flags & RouteStatic);
  EXPECT_EQ(e->gateway, kGateway);
  EXPECT_EQ(e->source, 1);
  EXPECT_EQ(e->sourceDetail, 9);
  // The same destination and prefix a second time is reported as a duplicate.
  EXPECT_EQ(add(24, 1, {attribute(1, be32(net)), attribute(5, be32(kGateway))}), -37);
  // A reject route needs no gateway: it goes to the loopback through 127.0.0.1.
  const uint32_t blocked = ip4(203, 0, 113, 0);
  EXPECT_EQ(add(24, 7, {attribute(1, be32(blocked))}), 0);
  RouteEntry* r = tfRouteFindExact(blocked, 0xFFFFFF00u);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->flags & RouteReject);
  EXPECT_EQ(r->interface, tfLoopbackInterface());
  EXPECT_EQ(r->gateway, 0x7F000001u);
  // Prefix 0 without a destination is refused for a reject route, although a gateway route may
  // take that form below.
  EXPECT_EQ(add(0, 7, {}), -22);
  // A route onto an interface by its index alone goes through the interface's address.
  EXPECT_EQ(add(24, 1, {attribute(1, be32(ip4(100, 64, 0, 0))), attribute(4, be32(h.ifp->index))}), 0);
  EXPECT_NE(tfRouteFindExact(ip4(100, 64, 0, 0), 0xFFFFFF00u), nullptr);
  // A default route through a gateway.
  EXPECT_EQ(add(0, 1, {attribute(5, be32(kGateway))}), 0);
  uint32_t g = 0;
  ASSERT_EQ(tfRouteDefaultGateway(&g), 0);
  EXPECT_EQ(g, kGateway);

  auto remove = [&](uint8_t prefix, std::vector<Bytes> a) {
    return ask(request(TF_RTM_DELROUTE, kReq | kAck, 2, routeFixed(prefix, 1), a));
  };
  EXPECT_EQ(remove(24, {attribute(1, be32(net))}), 0);
  EXPECT_EQ(tfRouteFindExact(net, 0xFFFFFF00u), nullptr);
  EXPECT_EQ(remove(24, {attribute(1, be32(net))}), -3);
  // An IPv4 prefix ends at 32.
  EXPECT_EQ(remove(33, {attribute(1, be32(net))}), -22);
  // The set bit lies outside the 16-bit prefix, so masking leaves network 0.0.0.0.
  EXPECT_EQ(remove(16, {attribute(1, be32(ip4(0, 0, 1, 0)))}), -22);
  EXPECT_EQ(remove(8, {}), -3);
  EXPECT_EQ(remove(0, {}), 0);  // the current default route
  EXPECT_NE(tfRouteDefaultGateway(&g), 0);
  EXPECT_EQ(remove(0, {}), -2);
  // Only static routes go: a route learned otherwise is refused.
  ASSERT_EQ(tfRouteAdd(h.ifp, ip4(198, 18, 0, 0), 0xFFFE0000u, kGateway, 0, 1, TF_INFINITE, RouteGateway, 1, 3), 0);
  EXPECT_EQ(remove(15, {attribute(1, be32(ip4(198, 18, 0, 0)))}), -1);
}

TEST_F(RouteSocketFixture, NewAndDeletedAddresses) {
  const uint32_t extra = ip4(192, 0, 2, 20);
  uint32_t index = static_cast<uint32_t>(h.ifp->index);
  auto add = [&](uint16_t flags, std::vector<Bytes> a, uint32_t at = 0) {
    // An index of 0 stands for the fixture's interface; a test passes another value to name one
    // that does not exist.
    return ask(request(TF_RTM_NEWADDR, kReq | kAck | flags, 1, addressFixed(24, at ? at : index), a));
  };
  EXPECT_EQ(add(0, {attribute(2, be32(extra))}), -2);
  EXPECT_EQ(add(kCreate, {}), -22);
  EXPECT_EQ(add(kCreate, {attribute(2, be32(extra))}, 99), -22);
  // A zero in attribute 1 does not count as an address: the one from attribute 2 is configured.
  EXPECT_EQ(add(kCreate, {attribute(1, be32(0)), attribute(2, be32(extra))}), 0);
  int32_t slot = -1;
  ASSERT_EQ(tfNetIfFindAddress(h.ifp, extra, &slot), 0);
  EXPECT_EQ(h.ifp->prefixLength[slot], 24);
  // Attribute 1 alone also names the address, which the interface already has.
  EXPECT_EQ(add(kCreate, {attribute(1, be32(extra))}), -17);
  // Fills slots 2 and 3 directly. With the fixture's address and the one added above, all four
  // slots are taken and the next request gets -24.
  ASSERT_EQ(tfNetIfConfigure(h.ifp, ip4(192, 0, 2, 30), 0xFFFFFF00u, 0, 1, 2), 0);
  ASSERT_EQ(tfNetIfConfigure(h.ifp, ip4(192, 0, 2, 31), 0xFFFFFF00u, 0, 1, 3), 0);
  EXPECT_EQ(add(kCreate, {attribute(1, be32(ip4(192, 0, 2, 40)))}), -24);
  auto remove = [&](std::vector<Bytes> a) {
    return ask(request(TF_RTM_DELADDR, kReq | kAck, 2, addressFixed(24, index), a));
  };
  EXPECT_EQ(remove({attribute(1, be32(extra))}), 0);
  EXPECT_NE(tfNetIfFindAddress(h.ifp, extra, nullptr), 0);
  // The first removal freed the address, so repeating it finds nothing.
  EXPECT_EQ(remove({attribute(1, be32(extra))}), -2);
  EXPECT_EQ(ask(request(TF_RTM_DELADDR, kReq | kAck, 2, addressFixed(24, index, 10), {})), -43);
}

TEST_F(RouteSocketFixture, LinkRequestsSwitchTheInterfaceRoutes) {
  uint32_t index = static_cast<uint32_t>(h.ifp->index);
  // Deleting the link leaves the interface in place and withdraws its routes; the new-link request
  // that follows brings the network route back.
  EXPECT_EQ(ask(request(TF_RTM_DELLINK, kReq | kAck, 1, linkFixed(index))), 0);
  EXPECT_EQ(h.ifp->routesEnabled, 0);
  EXPECT_EQ(tfRouteFindExact(ip4(192, 0, 2, 0), 0xFFFFFF00u), nullptr);
  EXPECT_EQ(ask(request(TF_RTM_NEWLINK, kReq | kAck, 1, linkFixed(index))), 0);
  EXPECT_EQ(h.ifp->routesEnabled, 1);
  EXPECT_NE(tfRouteFindExact(ip4(192, 0, 2, 0), 0xFFFFFF00u), nullptr);
}

// An attribute shorter than its head, or one running past its message, makes the request
// malformed; the next message of the same write is still served.
TEST_F(RouteSocketFixture, MalformedAttributesAreRefused) {
  const uint32_t net = ip4(198, 51, 100, 0);
  const Bytes via = attribute(5, be32(kGateway));
  struct Case {
    const char* name;
    Bytes attributes;
    int32_t cut;  // the message ends this many bytes before its attributes do
  } cases[] = {
      {"length 0", {0, 0, 0, 1, 0, 0, 0, 0}, 0},
      {"length 3", {0, 3, 0, 1, 0, 0, 0, 0}, 0},
      {"past the message", {0, 40, 0, 1, 198, 51, 100, 0}, 0},
      // The destination's last two bytes lie beyond the message, in the padding before the
      // next one.
      {"value past the message", {0, 8, 0, 1, 198, 51, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = request(TF_RTM_NEWROUTE, kReq | kCreate | kAck, 5, routeFixed(24, 1), {via, c.attributes});
    // The header length is cut while the bytes stay. For the last case the message is 16 + 12 + 8
    // + 8 = 44 bytes and claims 42; rounded up to four, the next message still starts at 44, but
    // the attribute from 36 to 44 overruns its own message.
    tfPut32(&bad[0], static_cast<uint32_t>(bad.size()) - static_cast<uint32_t>(c.cut));
    Bytes good = request(TF_RTM_NEWROUTE, kReq | kCreate | kAck, 6, routeFixed(24, 1),
                         {attribute(1, be32(net)), attribute(5, be32(kGateway))});
    Bytes both = bad;
    both.insert(both.end(), good.begin(), good.end());
    write(both);
    auto m = read();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].sequence, 5u);
    EXPECT_EQ(m[0].error(), -22);
    EXPECT_EQ(m[1].sequence, 6u);
    EXPECT_EQ(m[1].error(), 0);
    // Each case adds the same route again, so it has to go first or the next good request would be
    // a duplicate.
    ASSERT_EQ(tfRouteDelete(net, 0xFFFFFF00u, RouteStatic), 0);
  }
}

// ---------------------------------------------------------------------------------------------
struct WalkLog {
  std::vector<Bytes> rows;
  // Zero lets the walk run to its end; otherwise it is the row count at which walkRow stops it.
  uint32_t stopAfter = 0;
};
// The callback receives no pointer of the caller's, so the log is reached through this global. It
// must be set before a walk and points to a local of the test.
WalkLog* g_walk;
// Checks that each row arrives with the caller's two values and copies the row, so the log does
// not depend on the walk's own memory.
int32_t walkRow(const void* row, uint32_t* a, uint32_t* b) {
  EXPECT_EQ(*a, 11u);
  EXPECT_EQ(*b, 22u);
  *a = *b = 0;  // the next row gets fresh copies
  const auto* p = static_cast<const uint8_t*>(row);
  g_walk->rows.emplace_back(p, p + TF_TABLE_ROW_BYTES);
  return g_walk->stopAfter && g_walk->rows.size() == g_walk->stopAfter ? 99 : 0;
}

TEST_F(RouteSocketFixture, TableWalkRows) {
  WalkLog log;
  g_walk = &log;
  // An unknown table number and a missing callback are both refused before walkRow could run.
  EXPECT_EQ(tfTableWalk(5, walkRow, 11, 22), TF_EINVAL);
  EXPECT_EQ(tfTableWalk(TF_WALK_ROUTES, nullptr, 11, 22), TF_EINVAL);

  EXPECT_EQ(tfTableWalk(TF_WALK_INTERFACES, walkRow, 11, 22), 0);
  size_t interfaces = 0;
  for (NetInterface* i = tfNetIfFirst(); i; i = i->next) ++interfaces;
  ASSERT_EQ(log.rows.size(), interfaces);
  const TfInterfaceRow* et0 = nullptr;
  for (const Bytes& r : log.rows) {
    // The row pointers look into the logged copies and are valid only until the log is cleared.
    const auto* row = reinterpret_cast<const TfInterfaceRow*>(r.data());
    if (std::strncmp(row->name, "et0", 16) == 0) et0 = row;
  }
  ASSERT_NE(et0, nullptr);
  EXPECT_EQ(et0->slots[0].address, kNode);
  EXPECT_EQ(et0->slots[0].configured, 1);
  EXPECT_EQ(et0->slots[0].method, 1);
  EXPECT_EQ(et0->state, 3);
  EXPECT_EQ(et0->hardwareLength, 6);

  log.rows.clear();
  EXPECT_EQ(tfTableWalk(TF_WALK_LINK_ENTRIES, walkRow, 11, 22), 0);
  bool gateway_seen = false;
  for (const Bytes& r : log.rows) {
    const auto* row = reinterpret_cast<const TfLinkRow*>(r.data());
    // The address bytes follow four bytes of socket address head; the port sits at offset 2.
    if (tfGet32(row->address + 4) == kGateway) {
      gateway_seen = true;
      EXPECT_EQ(0, std::memcmp(row->hardware, kGatewayMac, 6));
      EXPECT_EQ(row->hardwareType, 0);
    }
  }
  EXPECT_TRUE(gateway_seen);

  // UDP sockets in order of local address and port.
  int32_t u1 = tfSocket(2, 2, 0), u2 = tfSocket(2, 2, 0);
  uint8_t a[16];
  tfSocketAddressPut(a, 600, 0);
  ASSERT_EQ(tfBind(u2, a, 16), 0);
  tfSocketAddressPut(a, 500, kNode);
  ASSERT_EQ(tfBind(u1, a, 16), 0);
  log.rows.clear();
  EXPECT_EQ(tfTableWalk(TF_WALK_UDP, walkRow, 11, 22), 0);
  std::vector<std::pair<uint32_t, uint16_t>> order;
  for (const Bytes& r : log.rows) {
    const auto* row = reinterpret_cast<const TfUdpRow*>(r.data());
    order.push_back({tfGet32(row->local + 4), tfGet16(row->local + 2)});
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_NE(std::find(order.begin(), order.end(), std::make_pair(kNode, uint16_t{500})), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), std::make_pair(0u, uint16_t{600})), order.end());

  int32_t t = tfSocket(2, 1, 0);
  tfSocketAddressPut(a, 80, 0);
  ASSERT_EQ(tfBind(t, a, 16), 0);
  ASSERT_EQ(tfListen(t, 2), 0);
  log.rows.clear();
  EXPECT_EQ(tfTableWalk(TF_WALK_TCP, walkRow, 11, 22), 0);
  // Relies on the listening socket being the only TCP socket at this point.
  ASSERT_EQ(log.rows.size(), 1u);
  const auto* tcp = reinterpret_cast<const TfTcpRow*>(log.rows[0].data());
  EXPECT_EQ(tfGet16(tcp->local + 2), 80);
  EXPECT_EQ(tcp->state, 1);  // LISTEN

  // Closed sockets leave their lists; a non-zero answer ends the walk with it.
  tfClose(u1);
  tfClose(u2);
  log.rows.clear();
  EXPECT_EQ(tfTableWalk(TF_WALK_UDP, walkRow, 11, 22), 0);
  EXPECT_TRUE(log.rows.empty());
  // The limit is compared with all rows logged so far, so it works from an empty log. The routes
  // table has at least the network route of et0 to stop at.
  log.stopAfter = 1;
  EXPECT_EQ(tfTableWalk(TF_WALK_ROUTES, walkRow, 11, 22), 99);
  EXPECT_EQ(log.rows.size(), 1u);
  tfClose(t);
}
}  // namespace
