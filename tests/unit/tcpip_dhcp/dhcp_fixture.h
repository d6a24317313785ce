#pragma once
// A DHCP server's side of the frame harness: replies built from a few fields and options, and
// the client's frames read back (its DHCP messages and its ARP probes), each with the virtual
// time at which it left.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "tcpip/core/ipv4/tf_dhcp.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tests/unit/tcpip/tf_harness.h"

constexpr uint32_t kServer = ip4(192, 0, 2, 1);
constexpr uint32_t kOffered = ip4(192, 0, 2, 50);
constexpr uint32_t kRouter = ip4(192, 0, 2, 254);
constexpr uint32_t kDns = ip4(192, 0, 2, 53);
const uint8_t kServerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

using Options = std::vector<std::pair<uint8_t, Bytes>>;

inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A reply from the server.  The options field holds `options` (each as code, length, data),
// then 255, unless `raw` replaces the whole field.
struct Reply {
  uint8_t op = 2;
  uint32_t xid = 0;
  uint32_t yiaddr = kOffered;
  uint32_t siaddr = 0;
  const uint8_t* chaddr = nullptr;  // the client's address when null
  Options options;
  Bytes raw;             // replaces the options field (no end option added)
  Bytes sname, file;     // the two fields' bytes (overload puts options there)
  int32_t length = -1;   // cut the message to this many bytes
  uint32_t cookie = 0x63825363;
};

// The options of a typical reply of `type`: type, server, lease time, netmask, router, DNS.
inline Options serverOptions(uint8_t type, uint32_t lease = 3600) {
  Options o = {{53, {type}}, {54, be32(kServer)}};
  if (type == 6) return o;
  o.push_back({51, be32(lease)});
  o.push_back({1, be32(0xFFFFFF00u)});
  o.push_back({3, be32(kRouter)});
  o.push_back({6, be32(kDns)});
  return o;
}

inline uint16_t udpChecksum(uint32_t src, uint32_t dst, const Bytes& udp) {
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

inline Bytes udpFrame(const uint8_t* dst_mac, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                      const Bytes& data) {
  Bytes u(8 + data.size());
  tfPut16(&u[0], sport);
  tfPut16(&u[2], dport);
  tfPut16(&u[4], static_cast<uint16_t>(u.size()));
  std::memcpy(&u[8], data.data(), data.size());
  uint16_t c = udpChecksum(src, dst, u);
  tfPut16(&u[6], c ? c : 0xFFFF);
  Ip4 h;
  h.protocol = 17;
  h.source = src;
  h.destination = dst;
  return tfEther(dst_mac, kServerMac, 0x0800, tfIp(h, u));
}

inline Bytes bootpMessage(const Reply& r, const uint8_t* client_mac) {
  Bytes m(240);
  m[0] = r.op;
  m[1] = 1;
  m[2] = 6;
  tfPut32(&m[4], r.xid);
  tfPut32(&m[16], r.yiaddr);
  tfPut32(&m[20], r.siaddr);
  std::memcpy(&m[28], r.chaddr ? r.chaddr : client_mac, 6);
  for (size_t i = 0; i < r.sname.size() && i < 64; ++i) m[44 + i] = r.sname[i];
  for (size_t i = 0; i < r.file.size() && i < 128; ++i) m[108 + i] = r.file[i];
  tfPut32(&m[236], r.cookie);
  if (!r.raw.empty()) {
    m.insert(m.end(), r.raw.begin(), r.raw.end());
  } else {
    for (const auto& [code, data] : r.options) {
      m.push_back(code);
      m.push_back(static_cast<uint8_t>(data.size()));
      m.insert(m.end(), data.begin(), data.end());
    }
    m.push_back(255);
  }
  while (m.size() < 300) m.push_back(0);
  if (r.length >= 0) m.resize(static_cast<size_t>(r.length));
  return m;
}

// What the client sent: a DHCP message or an ARP packet, with the time (ms) it was taken.
struct Sent {
  uint32_t at = 0;
  bool arp = false;
  uint16_t arpOp = 0;
  uint32_t arpSender = 0, arpTarget = 0;
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  uint8_t dstMac[6] = {};
  Bytes message;
  uint8_t type = 0;
  std::map<uint8_t, Bytes> options;
  std::vector<uint8_t> order;  // option codes in the order sent
  uint32_t xid() const { return tfGet32(&message[4]); }
  uint16_t secs() const { return tfGet16(&message[8]); }
  uint32_t ciaddr() const { return tfGet32(&message[12]); }
  bool has(uint8_t code) const { return options.count(code) != 0; }
  uint32_t option32(uint8_t code) const { return tfGet32(options.at(code).data()); }
};

inline bool parseSent(const Bytes& f, uint32_t at, Sent* out) {
  if (f.size() < 14) return false;
  Sent s;
  s.at = at;
  std::memcpy(s.dstMac, f.data(), 6);
  uint16_t type = tfGet16(&f[12]);
  if (type == 0x0806 && f.size() >= 42) {
    s.arp = true;
    s.arpOp = tfGet16(&f[20]);
    s.arpSender = tfGet32(&f[28]);
    s.arpTarget = tfGet32(&f[38]);
    *out = s;
    return true;
  }
  if (type != 0x0800 || f.size() < 14 + 28) return false;
  const uint8_t* ip = &f[14];
  uint32_t hl = (ip[0] & 0x0F) * 4u;
  if (ip[9] != 17) return false;
  s.src = tfGet32(ip + 12);
  s.dst = tfGet32(ip + 16);
  const uint8_t* u = ip + hl;
  s.sport = tfGet16(u);
  s.dport = tfGet16(u + 2);
  uint16_t ulen = tfGet16(u + 4);
  s.message.assign(u + 8, u + ulen);
  if (s.message.size() < 240) return false;
  for (size_t i = 240; i < s.message.size();) {
    uint8_t code = s.message[i];
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255 || i + 1 >= s.message.size()) break;
    uint8_t n = s.message[i + 1];
    s.options[code] = Bytes(s.message.begin() + i + 2, s.message.begin() + i + 2 + n);
    s.order.push_back(code);
    i += 2u + n;
  }
  if (s.has(53)) s.type = s.options[53][0];
  *out = s;
  return true;
}

struct DhcpFixture : ::testing::Test {
  FrameHarness h;
  static inline std::vector<std::pair<int32_t, int32_t>> results;  // (result, slot) heard
  std::vector<Sent> log;  // everything taken so far
  uint32_t startMs = 0;

  static void onResult(NetInterface*, int32_t error, int32_t slot) { results.push_back({error, slot}); }

  void SetUp() override {
    results.clear();
    ASSERT_EQ(h.add("et0", 0, 0), 0);
    ASSERT_EQ(tfDhcpEnable(h.ifp, onResult), 0);
    startMs = tfClock.now;
  }
  uint32_t now() const { return tfClock.now - startMs; }
  int32_t start() { return tfNetIfConfigure(h.ifp, 0, 0, TF_ADDR_DHCP, 1, 0); }
  DhcpClient* client() { return tfDhcpFindClient(h.ifp, 0, TF_DHCP_KIND_SLOT, TF_DHCP_TYPE_DHCP); }

  // The client's frames since the last call.  The server answers ARP requests for itself,
  // so that unicasts to it leave at once.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (;;) {
      std::vector<Bytes> frames = h.take();
      if (frames.empty()) break;
      for (const Bytes& f : frames) {
        Sent s;
        if (!parseSent(f, now(), &s)) continue;
        out.push_back(s);
        if (s.arp && s.arpOp == 1 && s.arpTarget == kServer) {
          h.receive(tfEther(h.mac, kServerMac, 0x0806, tfArp(2, kServerMac, kServer, h.mac, s.arpSender)));
        }
      }
    }
    log.insert(log.end(), out.begin(), out.end());
    return out;
  }
  std::vector<Sent> messages() {
    std::vector<Sent> out;
    for (const Sent& s : sent()) if (!s.arp) out.push_back(s);
    return out;
  }
  // Runs the clock in 10 ms steps, collecting what leaves, until `ms` have passed or `stop`
  // holds for something sent.
  template <typename Stop>
  std::vector<Sent> runUntil(uint32_t ms, Stop stop) {
    std::vector<Sent> got;
    for (uint32_t t = 0; t < ms; t += 10) {
      FrameHarness::ticks(1);
      for (const Sent& s : sent()) {
        got.push_back(s);
        if (stop(s)) return got;
      }
    }
    return got;
  }
  std::vector<Sent> run(uint32_t ms) {
    return runUntil(ms, [](const Sent&) { return false; });
  }
  void reply(Reply r, uint32_t dst = 0xFFFFFFFFu) {
    if (r.xid == 0) r.xid = client()->xid;
    const uint8_t* mac = dst == 0xFFFFFFFFu ? kBroadcastMac : h.mac;
    h.receive(udpFrame(mac, kServer, dst, 67, 68, bootpMessage(r, h.mac)));
  }
  Reply offer() {
    Reply r;
    r.options = serverOptions(2);
    return r;
  }
  Reply ack(uint32_t lease = 3600) {
    Reply r;
    r.options = serverOptions(5, lease);
    return r;
  }
  // DISCOVER, OFFER, REQUEST, ACK and a clean probe: the slot is bound.  Without `probe` the
  // link is made to look as if it resolved no addresses while the ACK arrives, so that the
  // bind finishes at once and lease times count from that moment.
  bool probe = true;
  void bind(Reply the_ack) {
    ASSERT_EQ(start(), TF_EINPROGRESS);
    auto d = messages();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].type, 1);
    reply(offer());
    auto q = messages();
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(q[0].type, 3);
    if (probe) {
      reply(the_ack);
      run(10000);
    } else {
      h.ifp->linkFlags &= static_cast<uint16_t>(~TF_LINKF_RESOLVES);
      reply(the_ack);
      h.ifp->linkFlags |= TF_LINKF_RESOLVES;
      messages();
    }
    ASSERT_EQ(client()->state, TF_DHCP_BOUND);
    ASSERT_TRUE(h.ifp->addressFlags[0] & TF_ADDR_CONFIGURED);
  }
  void bind() { bind(ack()); }
};
