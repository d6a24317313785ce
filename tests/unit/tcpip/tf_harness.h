#pragma once
// Frame harness for the protocol core: an Ethernet driver over in-memory queues, a virtual
// clock that runs the stack's 10 ms job, and builders for the frames the tests feed.
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "tcpip/core/tf_core.h"
#include "tcpip/port_host/tf_port_host.h"
#include "tcpip/port_host/tf_upper_standin.h"

using Bytes = std::vector<uint8_t>;

// Starts the stack once per process (every test runs in a process of its own under ctest).
void tfTestStartStack();

struct FrameHarness {
  NetInterface* ifp = nullptr;
  std::deque<Bytes> rx;
  std::vector<Bytes> tx;
  Bytes assembling;
  uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
  bool bareBuffers = true;       // receive hands bare buffers (else packets)
  bool deferCompletions = false; // the driver reports completions while holding the device lock
  int32_t refuseSegment = -1;    // driver send answers 255 for this segment index of a frame
  int32_t segmentIndex = 0;
  int32_t segmentsInLastFrame = 0;
  const uint8_t* firstSegmentData = nullptr;  // where the driver read the last frame's start
  uint32_t freedBuffers = 0;
  uint32_t pendingCompletions = 0;

  // Adds an ETHDIX interface on this harness and configures address/mask on slot 0.
  int32_t add(const char* name, uint32_t address, uint32_t netmask);
  // Queues a frame and lets the stack take it.
  int32_t receive(const Bytes& frame);
  // Runs n passes of the 10 ms job.
  static void ticks(uint32_t n);
  static void advanceMs(uint32_t ms) { ticks(ms / 10); }
  // Reports the completions the driver held back.
  void complete();
  std::vector<Bytes> take();
};

// Frame builders (network byte order).
Bytes tfEther(const uint8_t* dst, const uint8_t* src, uint16_t type, const Bytes& payload);
Bytes tfArp(uint16_t op, const uint8_t* sha, uint32_t spa, const uint8_t* tha, uint32_t tpa);
struct Ip4 {
  uint8_t tos = 0;
  uint16_t id = 1;
  uint16_t fragment = 0;  // flags and offset field
  uint8_t ttl = 64;
  uint8_t protocol = 1;
  uint32_t source = 0;
  uint32_t destination = 0;
  Bytes options;
};
Bytes tfIp(const Ip4& h, const Bytes& payload);
Bytes tfIcmp(uint8_t type, uint8_t code, uint32_t word, const Bytes& data);
uint16_t tfSum(const uint8_t* p, size_t n, uint32_t start = 0);

// Reads the frames of a pcap file (Ethernet link type).
std::vector<Bytes> tfReadPcap(const std::string& path);
std::string tfFixture(const std::string& name);

constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}
extern const uint8_t kPeerMac[6];
extern const uint8_t kBroadcastMac[6];
