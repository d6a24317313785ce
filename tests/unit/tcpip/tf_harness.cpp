/*
 * Plays the Ethernet driver under the stack and builds the packets that tests feed to it. A
 * received frame is queued in `rx` and the stack is told, which then pulls it through h_receive; a
 * sent frame comes back in segments through h_send, is joined in `assembling` and lands in `tx`
 * until take() collects it. The driver callbacks find their harness through the interface's
 * userContext, so add() has to come before any traffic. The builders return plain byte vectors
 * that nest: an ICMP message goes into tfIp, and that into tfEther.
 */
#include "tests/unit/tcpip/tf_harness.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
const uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Calls after the first do nothing, so add() can call it for every interface.
void tfTestStartStack() {
  static bool started = false;
  if (!started) {
    tfHostPortSetTimeOfDay(false, 0);
    if (tfStackStart() != 0) std::abort();
    started = true;
  }
}

// The callbacks use the result unchecked, so userContext must be set and the harness must stay in
// place while its interface is in use.
static FrameHarness* of(NetInterface* ifp) { return static_cast<FrameHarness*>(ifp->userContext); }

static int32_t h_send(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last) {
  FrameHarness* h = of(ifp);
  // The default of -1 matches no index. A refusal discards the segments gathered so far, so the
  // next call starts a new frame.
  if (h->refuseSegment == h->segmentIndex) {
    h->segmentIndex = 0;
    h->assembling.clear();
    return TF_ENOBUFS;
  }
  if (h->segmentIndex == 0) h->firstSegmentData = data;
  h->segmentIndex++;
  h->assembling.insert(h->assembling.end(), data, data + length);
  if (last) {
    h->tx.push_back(h->assembling);
    h->assembling.clear();
    h->segmentsInLastFrame = h->segmentIndex;
    h->segmentIndex = 0;
    // Without deferral the completion is reported from inside this send call; with it, the frame
    // is only counted until complete().
    if (h->deferCompletions) h->pendingCompletions++;
    else tfDeviceSendComplete(ifp, 1);
  }
  return 0;
}

static int32_t h_receive(NetInterface* ifp, uint8_t** data, uint32_t* length, NetPacket** packet) {
  FrameHarness* h = of(ifp);
  if (h->rx.empty()) return TF_EWOULDBLOCK;
  Bytes f = h->rx.front();
  h->rx.pop_front();
  // A bare buffer passes to the stack, which gives it back through h_free. In the other mode the
  // bytes live inside the packet.
  if (h->bareBuffers) {
    auto* b = new uint8_t[f.size() + 1];
    if (!f.empty()) std::memcpy(b, f.data(), f.size());
    *data = b;
    *length = static_cast<uint32_t>(f.size());
    *packet = nullptr;
  } else {
    NetPacket* p = tfPacketAlloc(2, static_cast<uint32_t>(f.size()), 0);
    if (!p) return TF_ENOBUFS;
    if (!f.empty()) std::memcpy(p->data, f.data(), f.size());
    *packet = p;
    *data = p->data;
    *length = static_cast<uint32_t>(f.size());
  }
  return 0;
}

static void h_free(NetInterface* ifp, void* buffer) {
  of(ifp)->freedBuffers++;
  delete[] static_cast<uint8_t*>(buffer);
}

static int32_t h_physical(NetInterface* ifp, uint8_t* out) {
  std::memcpy(out, of(ifp)->mac, 6);
  return 0;
}

int32_t FrameHarness::add(const char* name, uint32_t address, uint32_t netmask) {
  tfTestStartStack();
  int32_t error = 0;
  ifp = tfNetIfAdd(name, tfLinkEthDixRegister(), nullptr, nullptr, h_send, h_receive, h_free,
                   nullptr, h_physical, &error);
  if (!ifp) return error;
  ifp->userContext = this;
  // Address 0 leaves the interface added but without an address, as a DHCP test needs it.
  if (address == 0) return 0;
  return tfNetIfConfigure(ifp, address, netmask, 0, 1, 0);
}

int32_t FrameHarness::receive(const Bytes& frame) {
  rx.push_back(frame);
  return tfDeviceReceive(ifp);
}

void FrameHarness::ticks(uint32_t n) {
  // Due timers run after every single tick, so long waits pass through each 10 ms step in turn.
  for (uint32_t i = 0; i < n; ++i) {
    tfTimerTick();
    tfTimerRunDue();
  }
}

void FrameHarness::complete() {
  // A driver that held completions back reports them now, as if under its device lock.
  tfLock(&ifp->deviceLock);
  for (; pendingCompletions > 0; --pendingCompletions) tfDeviceSendComplete(ifp, 1);
  tfDeviceSendCompleteDrain(ifp);
}

std::vector<Bytes> FrameHarness::take() {
  // Under the device lock, which covers the driver's send: a test may run a call that sends
  // from a thread of its own.
  std::vector<Bytes> out;
  if (ifp) tfLock(&ifp->deviceLock);
  // The swap empties `tx`, so each frame is handed out once.
  out.swap(tx);
  if (ifp) tfUnlock(&ifp->deviceLock);
  return out;
}

uint16_t tfSum(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word: 01 02 03 sums as 0x0102 + 0x0300 = 0x0402
  // and returns 0xFBFD.
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Bytes tfEther(const uint8_t* dst, const uint8_t* src, uint16_t type, const Bytes& payload) {
  Bytes f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(type >> 8);
  f.push_back(type & 0xFF);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes tfArp(uint16_t op, const uint8_t* sha, uint32_t spa, const uint8_t* tha, uint32_t tpa) {
  Bytes a(28);
  tfPut16(&a[0], 1);
  tfPut16(&a[2], 0x0800);
  a[4] = 6;
  a[5] = 4;
  tfPut16(&a[6], op);
  std::memcpy(&a[8], sha, 6);
  tfPut32(&a[14], spa);
  // A null target address leaves these six bytes zero, as in a request.
  if (tha) std::memcpy(&a[18], tha, 6);
  tfPut32(&a[24], tpa);
  return a;
}

Bytes tfIp(const Ip4& h, const Bytes& payload) {
  Bytes opts = h.options;
  while (opts.size() % 4) opts.push_back(0);
  // The header length is stored in 4-byte words, hence the padding above: no options give 20 bytes
  // and 0x45, 3 option bytes are padded to 4 and give 0x46.
  size_t hl = 20 + opts.size();
  Bytes d(hl);
  d[0] = static_cast<uint8_t>(0x40 | (hl / 4));
  d[1] = h.tos;
  tfPut16(&d[2], static_cast<uint16_t>(hl + payload.size()));
  tfPut16(&d[4], h.id);
  tfPut16(&d[6], h.fragment);
  d[8] = h.ttl;
  d[9] = h.protocol;
  tfPut32(&d[12], h.source);
  tfPut32(&d[16], h.destination);
  if (!opts.empty()) std::memcpy(&d[20], opts.data(), opts.size());
  // Must come after all other header fields are set, while its own field is still 0. The payload
  // is appended later because this checksum covers only the header.
  tfPut16(&d[10], tfSum(d.data(), hl));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes tfIcmp(uint8_t type, uint8_t code, uint32_t word, const Bytes& data) {
  Bytes m(8);
  m[0] = type;
  m[1] = code;
  tfPut32(&m[4], word);
  m.insert(m.end(), data.begin(), data.end());
  // Unlike the IP checksum this one covers the data too, so the data is appended first.
  tfPut16(&m[2], tfSum(m.data(), m.size()));
  return m;
}

std::vector<Bytes> tfReadPcap(const std::string& path) {
  std::vector<Bytes> frames;
  std::ifstream in(path, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() < 24) return frames;
  bool swapped = all[0] == 0xA1;  // big-endian file
  auto rd32 = [&](size_t o) {
    return swapped ? tfGet32(&all[o])
                   : uint32_t(all[o]) | uint32_t(all[o + 1]) << 8 | uint32_t(all[o + 2]) << 16 | uint32_t(all[o + 3]) << 24;
  };
  size_t o = 24;
  while (o + 16 <= all.size()) {
    uint32_t incl = rd32(o + 8);
    o += 16;
    // A record cut off by the end of the file is dropped, and the frames before it are still
    // returned.
    if (o + incl > all.size()) break;
    frames.emplace_back(all.begin() + o, all.begin() + o + incl);
    o += incl;
  }
  return frames;
}

std::string tfFixture(const std::string& name) { return std::string(TCPIP_FIXTURES) + "/" + name; }
