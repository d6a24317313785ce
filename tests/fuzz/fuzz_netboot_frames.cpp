// The mini-stack's frame inputs under arbitrary frames: each input is a state byte and then
// frames (a length byte pair and the bytes), offered to NetReceiveFrame and, not consumed, to
// the echo input, each in a buffer of exactly its length so that any read past it is caught.
// The state byte gives the board an address or not and may start a TFTP read into a small
// area first.  Whatever came, every frame the stack sent fits an Ethernet frame, and the TFTP
// area's guard bytes are intact.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/unit/netboot/netboot_fakes.h"

using namespace netboot_fakes;

namespace {

constexpr uint32_t kArea = 2048, kGuard = 64;
uint8_t Area[kArea + kGuard];

void Offer1(const uint8_t* bytes, size_t n) {
  std::vector<uint8_t> frame(bytes, bytes + n);  // exactly n bytes on the heap
  uint32_t consumed = NetReceiveFrame(frame.data(), 0, uint32_t(n));
  if (!consumed) NetReceiveIcmpEcho(frame.data(), uint32_t(n), 0);
  RunCallbacks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reset();
  uint8_t state = data[0];
  HostAddress = kPeer;
  memcpy(HostMac, kPeerMac, 6);
  AgentConsumes = state & 4 ? 1 : 0;
  Start(state & 1 ? kBoard : 0);
  memset(Area, 0xA5, sizeof Area);
  if (state & 2) {
    LoaderBusy = 1;
    TftpStartRead(kPeer, "mod.elf", uint32_t(uintptr_t(Area)), kArea);
  }
  size_t at = 1;
  while (at + 2 <= size) {
    size_t n = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    Offer1(data + at, n);
    at += n;
    if (state & 8) Tick();
  }
  for (uint32_t t = 0; t < 3; t++) {
    Tick();
    TftpDownloadTimeout();
  }
  for (const SentFrame& s : Sent)
    if (s.Frame.size() > 1536) abort();
  for (uint32_t i = kArea; i < kArea + kGuard; i++)
    if (Area[i] != 0xA5) abort();
  return 0;
}
