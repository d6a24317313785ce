// SHA-256 and a constant-time digest comparison: the Resource Manager's password digests, the
// debug agent's access check and the supervisor's check of the update program all take it.
#include "oslib/digest/sha256.h"

namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// n must stay within 1 to 31, because a shift by 32 would be undefined; the callers pass constants
// from 2 to 25.
inline uint32_t Rotate(uint32_t x, uint32_t n) { return (x >> n) | (x << (32 - n)); }

// Mixes the 64 bytes of Block into State. It leaves Filled alone, so the caller resets it.
void Compress(Sha256* h) {
  uint32_t w[64];
  // Words are read high byte first whatever the processor's byte order: 61 62 63 80 becomes
  // 0x61626380.
  for (int i = 0; i < 16; i++)
    w[i] = uint32_t(h->Block[4 * i]) << 24 | uint32_t(h->Block[4 * i + 1]) << 16 |
           uint32_t(h->Block[4 * i + 2]) << 8 | h->Block[4 * i + 3];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h->State[0], b = h->State[1], c = h->State[2], d = h->State[3];
  uint32_t e = h->State[4], f = h->State[5], g = h->State[6], k = h->State[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = k + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) +
                  kRoundConstants[i] + w[i];
    uint32_t t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The words move down from the last to the first, so each takes its neighbour's old value; e
    // must take d before d is overwritten.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The rounds' result is added to the previous state, which chains each block to those before it.
  h->State[0] += a;
  h->State[1] += b;
  h->State[2] += c;
  h->State[3] += d;
  h->State[4] += e;
  h->State[5] += f;
  h->State[6] += g;
  h->State[7] += k;
}

}  // namespace

void Sha256Start(Sha256* h) {
  static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; i++) h->State[i] = kInitial[i];
  h->Length = 0;
  h->Filled = 0;
}

void Sha256Add(Sha256* h, const void* data, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; i++) {
    // Filled is below 64 between calls, so there is room for this byte.
    h->Block[h->Filled++] = p[i];
    if (h->Filled == 64) {
      Compress(h);
      h->Filled = 0;
    }
  }
  h->Length += length;
}

void Sha256Finish(Sha256* h, uint8_t digest[kDigestBytes]) {
  // Taken before the padding, because Sha256Add counts the padding bytes in Length too.
  uint64_t bits = h->Length * 8;
  uint8_t pad = 0x80;
  Sha256Add(h, &pad, 1);
  // Zeros run up to byte 56, leaving eight for the length. With 60 bytes in the block, 0x80 makes
  // 61, three zeros complete and compress it, and 56 more go into a second block.
  uint8_t zero = 0;
  while (h->Filled != 56) Sha256Add(h, &zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; i++) length[i] = uint8_t(bits >> (56 - 8 * i));
  // These eight bytes bring Filled to 64, so the last Compress runs before State is read.
  Sha256Add(h, length, 8);
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) digest[4 * i + j] = uint8_t(h->State[i] >> (24 - 8 * j));
}

bool DigestsEqual(const uint8_t* a, const uint8_t* b) {
  uint8_t difference = 0;
  // A differing bit stays set in the OR, and the loop has no early exit.
  for (uint32_t i = 0; i < kDigestBytes; i++) difference |= uint8_t(a[i] ^ b[i]);
  return difference == 0;
}
