/*
 * Connects a stack interface to in-memory buffers so that a test can play the remote peer. What
 * the stack sends is appended to line by lineSend, and frames() or pppPump takes it out again.
 * Bytes going the other way are queued on rx by feed, which then signals the stack to collect them
 * through lineReceive. The driver callbacks find their PppLine through the interface's
 * userContext, so add must run before anything that uses ifp.
 */
#include "tests/unit/tcpip_ppp/ppp_harness.h"

#include <cstdio>
#include <cstring>

Bytes pppPacket(uint8_t code, uint8_t identifier, const Bytes& data) {
  Bytes p{code, identifier};
  // The length counts the four header bytes too: three data bytes give 00 07.
  Bytes l = be16(static_cast<uint16_t>(4 + data.size()));
  p.insert(p.end(), l.begin(), l.end());
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

Bytes pppOption(uint8_t type, const Bytes& data) {
  // The length byte counts the type and itself, so a two-byte value gives 4; data may hold at most
  // 253 bytes.
  Bytes o{type, static_cast<uint8_t>(2 + data.size())};
  o.insert(o.end(), data.begin(), data.end());
  return o;
}

Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

namespace {
PppLine* of(NetInterface* ifp) { return static_cast<PppLine*>(ifp->userContext); }

int32_t lineSend(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last) {
  PppLine* l = of(ifp);
  // With refuseSends at 2, two sends fail and leave no record, and the third goes through.
  if (l->refuseSends > 0) {
    l->refuseSends--;
    return TF_ENOBUFS;
  }
  l->line.insert(l->line.end(), data, data + length);
  l->chunks.push_back(length);
  l->lastFlags.push_back(last);
  if (last) tfDeviceSendComplete(ifp, 1);
  return 0;
}

int32_t lineReceive(NetInterface* ifp, uint8_t** data, uint32_t* length, NetPacket** packet) {
  PppLine* l = of(ifp);
  if (l->rx.empty()) return TF_EWOULDBLOCK;
  Bytes b = l->rx.front();
  l->rx.pop_front();
  NetPacket* p = tfPacketAlloc(0, static_cast<uint32_t>(b.size()), 0);
  if (!p) return TF_ENOBUFS;
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(p->data, b.data(), b.size());
  *packet = p;
  *data = p->data;
  *length = static_cast<uint32_t>(b.size());
  return 0;
}

int32_t ownerEvent(NetInterface* ifp, int32_t event) {
  PppLine* l = of(ifp);
  l->events.push_back(event);
  if (l->onEvent) l->onEvent(*l, event);
  return 0;
}
int g_count = 0;
}  // namespace

void PppLine::add(bool server) {
  tfTestStartStack();
  char name[16];
  std::snprintf(name, sizeof name, "ppp%d", ++g_count);
  int32_t error = 0;
  LinkLayer* l = tfPppLinkRegister(ownerEvent, server ? 1 : 0);
  ifp = tfNetIfAdd(name, l, nullptr, nullptr, lineSend, lineReceive, nullptr, nullptr, nullptr, &error);
  // The callbacks keep using this address, so the object must not be copied or moved once added.
  if (ifp) ifp->userContext = this;
}

PppLine::~PppLine() {
  // Never freed, so an interface that outlives its test still has a valid object to write to.
  static PppLine* sink = new PppLine;
  if (ifp && this != sink) {
    ifp->userContext = sink;
    sink->line.clear();
    sink->events.clear();
  }
}

int32_t PppLine::configure(uint32_t address) {
  return tfNetIfConfigure(ifp, address, 0xFFFFFFFFu, TF_IFF_GATHER | TF_IFF_MULTICAST, 5, 0);
}

int32_t PppLine::option(uint32_t protocol, int32_t side, int32_t opt, const Bytes& value) {
  static const uint8_t kNone = 0;
  return tfPppConfigureOption(ifp, protocol, side, opt, value.empty() ? &kNone : value.data(),
                              static_cast<int32_t>(value.size()));
}

void PppLine::feed(const Bytes& bytes) {
  rx.push_back(bytes);
  tfDeviceReceive(ifp);
}

std::vector<PppFrame> PppLine::frames() {
  std::vector<PppFrame> f = pppTestDeframe(line);
  line.clear();
  return f;
}

bool PppLine::hasEvent(int32_t e) const {
  for (int32_t x : events) {
    if (x == e) return true;
  }
  return false;
}

void pppPump(PppLine& a, PppLine& b, int rounds) {
  for (int i = 0; i < rounds && (!a.line.empty() || !b.line.empty()); ++i) {
    // Both buffers are emptied before either end is fed, because feeding can make an end write a
    // reply; that reply waits for the next round.
    Bytes from_a, from_b;
    from_a.swap(a.line);
    from_b.swap(b.line);
    if (!from_a.empty()) b.feed(from_a);
    if (!from_b.empty()) a.feed(from_b);
  }
}

void pppRun(uint32_t ms, PppLine* a, PppLine* b) {
  // A tick counts as 10 ms and a part rounds up: 25 runs three ticks.
  for (uint32_t t = 0; t < ms; t += 10) {
    FrameHarness::ticks(1);
    if (a && b) pppPump(*a, *b);
  }
}

std::vector<PppControl> pppControls(const std::vector<PppFrame>& frames, uint16_t protocol) {
  std::vector<PppControl> out;
  for (const PppFrame& f : frames) {
    if (f.protocol != protocol || f.info.size() < 4 || !f.fcsGood) continue;
    PppControl c;
    c.code = f.info[0];
    c.identifier = f.info[1];
    size_t length = static_cast<size_t>((f.info[2] << 8) | f.info[3]);
    // Bytes beyond the length field are padding and are left out: 10 bytes of info with length 8
    // give 4 of data.
    if (length < 4 || length > f.info.size()) continue;
    c.data.assign(f.info.begin() + 4, f.info.begin() + static_cast<long>(length));
    out.push_back(c);
  }
  return out;
}

std::vector<PppFrame> pppOpenLcp(PppLine& l, const Bytes& peer_options) {
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(1, 0x40, peer_options));
  std::vector<PppFrame> seen = l.frames();
  const PppControl* last = nullptr;
  std::vector<PppControl> controls = pppControls(seen, TF_PPP_PROTOCOL_LCP);
  // The newest request wins, since the acknowledgement must echo its identifier and options. The
  // pointer stays valid only while controls is unchanged.
  for (const PppControl& c : controls) {
    if (c.code == 1) last = &c;
  }
  if (last) l.send(TF_PPP_PROTOCOL_LCP, pppPacket(2, last->identifier, last->data));
  std::vector<PppFrame> after = l.frames();
  // Frames sent on reaching Opened, such as a CHAP challenge, are returned too.
  seen.insert(seen.end(), after.begin(), after.end());
  return seen;
}
