// The port's entropy: a pool fed from the library clock's timing and stirred with ChaCha20.
// Built for the TCP/IP server's AddressSpace with the rest of the port, and for the kernel,
// whose debug agent keys the core's generator from it.
#include <stdint.h>

#include "oslib/calls/library_calls.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/core/tf_port.h"

namespace {

// ---- entropy ---------------------------------------------------------------------------------
//
// The board has no random-number device.  What an AddressSpace can observe that nobody can
// predict is timing: how long its own kernel calls take against the library clock, which
// depends on everything else the machine is doing.  Those readings are stirred into a key with
// the ChaCha20 block function, and the bytes handed out are that cipher's output; the key is
// replaced after every request, so earlier output cannot be rebuilt from a later state.

// The block function is the core's (ChaCha20 with the stir count as the first nonce word).
void ChaChaBlock(const uint32_t key[8], uint32_t counter, uint32_t nonce, uint32_t out[16]) {
  const uint32_t nonces[3] = {nonce, 0, 0};
  tfChaCha20Block(key, counter, nonces, reinterpret_cast<uint8_t*>(out));
}

struct EntropyPool {
  uint32_t Key[8];
  uint32_t Words;     // words absorbed since the key was last stirred
  uint32_t Stirs;     // the nonce of each stir, so that no two stirs are alike
  bool Seeded;
};
EntropyPool Pool;

void Stir() {
  uint32_t block[16];
  ChaChaBlock(Pool.Key, 0xFFFFFFFFu, ++Pool.Stirs, block);
  for (int i = 0; i < 8; i++) Pool.Key[i] = block[i];
  for (auto& w : block) w = 0;
  Pool.Words = 0;
}

void Absorb(uint32_t word) {
  Pool.Key[Pool.Words % 8] ^= word;
  if (++Pool.Words == 8) Stir();
}

// One reading of the library clock, both words.
void AbsorbClock() {
  Time now = {0, 0};
  Error e = GetClockTime(LibraryClock, &now);
  Absorb(uint32_t(now.Seconds));
  Absorb(now.Fraction ^ uint32_t(e));
}

// Readings of the clock, then the number of calls it takes the clock to move on, a few times
// over: a fine clock differs at every reading, a coarse one differs in how many calls fit into
// one of its ticks.  Bounded in calls, never in time.
void Gather() {
  constexpr uint32_t kReadings = 32, kEdges = 6, kMostCallsPerEdge = 4096;
  for (uint32_t i = 0; i < kReadings; i++) AbsorbClock();
  for (uint32_t edge = 0; edge < kEdges; edge++) {
    Time first = {0, 0}, now = {0, 0};
    GetClockTime(LibraryClock, &first);
    uint32_t calls = 0;
    do {
      GetClockTime(LibraryClock, &now);
      calls++;
    } while (calls < kMostCallsPerEdge && now.Seconds == first.Seconds &&
             now.Fraction == first.Fraction);
    Absorb(calls);
    Absorb(now.Fraction);
  }
  // Where this task's stack and block lie differs between images and start-ups.
  uint32_t here = 0;
  Absorb(uint32_t(uintptr_t(&here)));
  Absorb(uint32_t(CurrentTask()));
  Stir();
}

}  // namespace

int32_t tfPortEntropy(void* buffer, uint32_t length) {
  if (!buffer && length) return -1;
  if (!Pool.Seeded) {
    Gather();
    Pool.Seeded = true;
  }
  // A fresh reading for every request, so that two requests never start from one state.
  AbsorbClock();
  Stir();
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t block[16];
  for (uint32_t counter = 0; length > 0; counter++) {
    ChaChaBlock(Pool.Key, counter, Pool.Stirs, block);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    uint32_t n = length < sizeof block ? length : uint32_t(sizeof block);
    for (uint32_t i = 0; i < n; i++) out[i] = bytes[i];
    out += n;
    length -= n;
  }
  for (auto& w : block) w = 0;
  // The key that made these bytes is gone once the call returns.
  Stir();
  return 0;
}
