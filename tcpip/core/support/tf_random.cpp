// Random numbers of the stack.
//
// The 16-bit shift-register pair is stepped by every timer pass and every user; it is cheap
// and good enough for jitter, but its state is small and seeded from values a peer can see
// (MAC and address), so nothing that must not be guessed may come from it.  Sequence numbers,
// ephemeral ports, transaction ids and challenges come from tfRandomSecure: a ChaCha20
// keystream keyed from the port's entropy, re-keyed after every 1 MB of output.
#include <string.h>

#include "tcpip/core/tf_core.h"

TfRandomState tfRandomState = {0x3A5C, 0x1F27};

static uint16_t tfRandomFix(uint16_t v) {
  if (v == 0) return 1;
  if (v == 0xFFFF) return 0xFFFE;
  return v;
}

void tfRandomSeed(uint16_t a, uint16_t b) {
  tfRandomState.x = tfRandomFix(a);
  tfRandomState.y = tfRandomFix(b);
}

void tfRandomStep(void) {
  uint16_t x = tfRandomState.x;
  uint16_t y = tfRandomState.y;
  y = static_cast<uint16_t>((y << 1) | (((x >> 4) ^ (x >> 15)) & 1));
  x = static_cast<uint16_t>((x << 1) | (((y >> 2) ^ (y >> 11)) & 1));
  tfRandomState.x = x;
  tfRandomState.y = y;
}

uint32_t tfRandom(void) {
  tfRandomStep();
  return (static_cast<uint32_t>(tfRandomState.y) << 16) | tfRandomState.x;
}

void tfMixStep(uint16_t* a_register, uint16_t* b_register, uint16_t a, uint16_t b) {
  uint32_t x = static_cast<uint16_t>(a ^ *a_register);
  uint32_t y = (((static_cast<uint32_t>(b ^ *b_register)) << 1) & 0xFFFE) | (((x >> 4) ^ (x >> 15)) & 1);
  *a_register = static_cast<uint16_t>(((x << 1) & 0xFFFE) | (((y >> 2) ^ (y >> 11)) & 1));
  *b_register = static_cast<uint16_t>(y);
}

// ---------------------------------------------------------------------------------------------
// ChaCha20 (RFC 8439 block function).

static inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

#define TF_QR(a, b, c, d)                 \
  a += b; d ^= a; d = rotl(d, 16);        \
  c += d; b ^= c; b = rotl(b, 12);        \
  a += b; d ^= a; d = rotl(d, 8);         \
  c += d; b ^= c; b = rotl(b, 7)

void tfChaCha20Block(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3],
                     uint8_t out[64]) {
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
  s[12] = counter;
  s[13] = nonce[0];
  s[14] = nonce[1];
  s[15] = nonce[2];
  uint32_t w[16];
  memcpy(w, s, sizeof w);
  for (int i = 0; i < 10; ++i) {
    TF_QR(w[0], w[4], w[8], w[12]);
    TF_QR(w[1], w[5], w[9], w[13]);
    TF_QR(w[2], w[6], w[10], w[14]);
    TF_QR(w[3], w[7], w[11], w[15]);
    TF_QR(w[0], w[5], w[10], w[15]);
    TF_QR(w[1], w[6], w[11], w[12]);
    TF_QR(w[2], w[7], w[8], w[13]);
    TF_QR(w[3], w[4], w[9], w[14]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t v = w[i] + s[i];
    out[4 * i] = static_cast<uint8_t>(v);
    out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
  }
}

namespace {
struct SecureGenerator {
  uint32_t key[8];
  uint32_t nonce[3];
  uint32_t counter;
  uint8_t block[64];
  uint32_t used;  // bytes of block already handed out
  uint32_t keyed;
};
SecureGenerator g_secure;

void tfRandomSecureRekey(void) {
  uint8_t seed[44];
  if (tfPortEntropy(seed, sizeof seed) != 0) {
    tfOsFatal("tfRandomSecureInit", "No entropy source for the random-number generator");
  }
  memcpy(g_secure.key, seed, 32);
  memcpy(g_secure.nonce, seed + 32, 12);
  memset(seed, 0, sizeof seed);
  g_secure.counter = 0;
  g_secure.used = 64;
  g_secure.keyed = 1;
}
}  // namespace

void tfRandomSecureInit(void) { tfRandomSecureRekey(); }

void tfRandomSecureBytes(void* buffer, uint32_t length) {
  if (!g_secure.keyed) tfRandomSecureRekey();
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    if (g_secure.used == 64) {
      if (g_secure.counter == 16384) tfRandomSecureRekey();
      tfChaCha20Block(g_secure.key, g_secure.counter++, g_secure.nonce, g_secure.block);
      g_secure.used = 0;
    }
    uint32_t n = 64 - g_secure.used;
    if (n > length) n = length;
    memcpy(out, g_secure.block + g_secure.used, n);
    // Handed-out keystream is not kept where a later state dump could find it.
    memset(g_secure.block + g_secure.used, 0, n);
    g_secure.used += n;
    out += n;
    length -= n;
  }
}

uint32_t tfRandomSecure(void) {
  uint32_t v;
  tfRandomSecureBytes(&v, sizeof v);
  return v;
}

// SipHash-2-4 (Aumasson and Bernstein) of `length` bytes under a 128-bit key, as its 64-bit
// value.  Used where an outside observer must not be able to predict a value derived from
// addresses and ports (initial sequence numbers).
static inline uint64_t tfRotl64(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t tfSipHash24(const uint32_t key[4], const uint8_t* data, uint32_t length) {
  uint64_t k0 = key[0] | (static_cast<uint64_t>(key[1]) << 32);
  uint64_t k1 = key[2] | (static_cast<uint64_t>(key[3]) << 32);
  uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&]() {
    v0 += v1; v1 = tfRotl64(v1, 13); v1 ^= v0; v0 = tfRotl64(v0, 32);
    v2 += v3; v3 = tfRotl64(v3, 16); v3 ^= v2;
    v0 += v3; v3 = tfRotl64(v3, 21); v3 ^= v0;
    v2 += v1; v1 = tfRotl64(v1, 17); v1 ^= v2; v2 = tfRotl64(v2, 32);
  };
  uint32_t whole = length & ~7u;
  for (uint32_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | data[i + j];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(length) << 56;
  for (uint32_t j = 0; j < (length & 7); ++j) b |= static_cast<uint64_t>(data[whole + j]) << (8 * j);
  v3 ^= b;
  round();
  round();
  v0 ^= b;
  v2 ^= 0xFF;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}
