// MD5 (RFC 1321): 64-byte blocks, four rounds of sixteen steps over four 32-bit words, the
// length in bits appended little-endian after the padding.
#include "tcpip/core/support/tf_md5.h"

#include <string.h>

namespace {
// The count must be 1 to 31, as a shift by 32 is undefined; the shifts in kShift run from 4 to 23.
inline uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// The sine-derived constants and per-step shifts of the four rounds.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// One row per round, its four shifts used in turn by steps 0 to 3, 4 to 7 and so on.
constexpr uint8_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  // Building words from bytes makes the result independent of the processor's byte order and
  // alignment: bytes 01 02 03 04 become 0x04030201.
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t round = i / 16, f, k;
    // Each round reads all sixteen words in its own order. Step 17, for example, uses word (5 * 17
    // + 1) % 16 = 6.
    switch (round) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      case 1: f = (d & b) | (~d & c); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    uint32_t next = b + rotl(a + f + kT[i] + x[k], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding to the old state, not replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}
}  // namespace

void tfMd5Init(TfMd5* m) {
  m->state[0] = 0x67452301;
  m->state[1] = 0xefcdab89;
  m->state[2] = 0x98badcfe;
  m->state[3] = 0x10325476;
  m->countLow = m->countHigh = 0;
}

// Input may come in pieces of any length. The fill level of the buffer is not stored but taken
// from the low six bits of the byte count.
void tfMd5Update(TfMd5* m, const void* data, uint32_t length) {
  auto* in = static_cast<const uint8_t*>(data);
  uint32_t used = m->countLow & 63;
  uint32_t before = m->countLow;
  m->countLow += length;
  // A sum smaller than the old count has wrapped, which carries one into the high word.
  if (m->countLow < before) m->countHigh++;
  while (length > 0) {
    uint32_t n = 64 - used < length ? 64 - used : length;
    memcpy(m->buffer + used, in, n);
    used += n;
    in += n;
    length -= n;
    // A full block is hashed at once, so between calls the buffer holds at most 63 bytes.
    if (used == 64) {
      transform(m->state, m->buffer);
      used = 0;
    }
  }
}

void tfMd5Final(TfMd5* m, uint8_t digest[16]) {
  uint8_t bits[8];
  // Taken before padding, because the updates below also advance the count. Multiplying by eight
  // moves the low word's top three bits into the high word.
  uint32_t low = m->countLow << 3, high = (m->countHigh << 3) | (m->countLow >> 29);
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(low >> (8 * i));
    bits[4 + i] = static_cast<uint8_t>(high >> (8 * i));
  }
  static const uint8_t kPad[64] = {0x80};
  uint32_t used = m->countLow & 63;
  // Pads to 56 bytes within a block, leaving eight for the length. With 3 bytes used it adds 53;
  // with 60 used it adds 60, which spills into another block.
  tfMd5Update(m, kPad, used < 56 ? 56 - used : 120 - used);
  tfMd5Update(m, bits, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(m->state[i] >> (8 * j));
  }
  // The digest is copied out by now. The cleared context needs tfMd5Init before it is used again.
  memset(m, 0, sizeof *m);
}
