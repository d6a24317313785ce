/*
 * Computes the CRC and the BCH code a byte at a time from tables, and repairs damaged buffers. The
 * functions get the tables through tables(), which builds them on the first call.
 * klfs_check_and_correct recomputes the code and, on a difference, derives eight syndromes, tries
 * a single flipped bit, then solves for up to four with Berlekamp-Massey and a Chien search. The
 * buffer changes only once an error pattern has been accepted.
 */
#include "storage/klfs2/klfs_check.h"

namespace {

constexpr uint32_t kFieldOrder = 8191;  // nonzero elements of GF(2^13)
constexpr uint32_t kFieldPoly = 0x201B;  // x^13 + x^4 + x^3 + x + 1

struct Tables {
  uint16_t crc[256];
  uint64_t code[256];
  uint16_t exp[8192];
  uint16_t log[8192];
  bool ready;
};

Tables g_tables;

void build() {
  Tables& t = g_tables;
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t r = uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) r = (r & 0x8000) ? uint16_t((r << 1) ^ 0x1021) : uint16_t(r << 1);
    t.crc[i] = r;
    // (i(x) * x^52) mod g(x), shifting the byte in from the top.
    uint64_t c = uint64_t(i) << 44;
    for (int b = 0; b < 8; ++b) {
      bool top = (c >> 51) & 1;
      c = (c << 1) & KLFS_CODE_MASK;
      // The x^52 term has just been shifted out, so the generator is applied without its top bit.
      if (top) c ^= KLFS_CODE_GENERATOR & KLFS_CODE_MASK;
    }
    t.code[i] = c;
  }
  uint32_t v = 1;
  for (uint32_t i = 0; i < kFieldOrder; ++i) {
    t.exp[i] = uint16_t(v);
    t.log[v] = uint16_t(i);
    v <<= 1;
    if (v & 0x2000) v ^= kFieldPoly;
  }
  t.exp[kFieldOrder] = 1;
  // Zero has no logarithm, so code must test for it before the lookup.
  t.log[0] = 0xFFFF;
  t.ready = true;
}

const Tables& tables() {
  if (!g_tables.ready) build();
  return g_tables;
}

uint16_t gmul(uint16_t a, uint16_t b) {
  if (!a || !b) return 0;
  const Tables& t = tables();
  return t.exp[(uint32_t(t.log[a]) + t.log[b]) % kFieldOrder];
}

// b must be nonzero; adding the field order first keeps the difference of logs from going below
// zero.
uint16_t gdiv(uint16_t a, uint16_t b) {
  if (!a) return 0;
  const Tables& t = tables();
  return t.exp[(uint32_t(t.log[a]) + kFieldOrder - t.log[b]) % kFieldOrder];
}

}  // namespace

uint16_t klfs_crc16_continue(uint16_t crc, const void* buffer, uint32_t length) {
  const Tables& t = tables();
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < length; ++i)
    crc = uint16_t((crc << 8) ^ t.crc[((crc >> 8) ^ p[i]) & 0xFF]);
  return crc;
}

uint16_t klfs_crc16(const void* buffer, uint32_t length) {
  return klfs_crc16_continue(0xFFFF, buffer, length);
}

uint64_t klfs_check_code_continue(uint64_t code, const void* buffer, uint32_t length) {
  const Tables& t = tables();
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  uint64_t r = code & KLFS_CODE_MASK;
  for (uint32_t i = length; i-- > 0;) r = ((r << 8) ^ t.code[((r >> 44) ^ p[i]) & 0xFF]) & KLFS_CODE_MASK;
  return r;
}

uint64_t klfs_check_code(const void* buffer, uint32_t length) {
  return klfs_check_code_continue(0, buffer, length);
}

int klfs_check_and_correct(void* buffer, uint32_t length, uint64_t stored) {
  const Tables& t = tables();
  uint8_t* p = static_cast<uint8_t*>(buffer);
  // Callers pass 7- or 8-byte fields; masking makes an erased, all-ones field compare equal to
  // KLFS_CODE_MASK.
  stored &= KLFS_CODE_MASK;
  if (klfs_check_code(p, length) == stored) return 1;
  if ((length == 16 || length == 504 || length == 512 || length == 521) && stored == KLFS_CODE_MASK) {
    bool erased = true;
    for (uint32_t i = 0; i < length && erased; ++i) erased = p[i] == 0xFF;
    if (erased) return 0;
  }
  // Syndromes S1..S8 of the received word (check bits at 0..51, data bit n of byte k at
  // 52 + 8k + n).
  uint16_t s[9] = {0};
  // A valid word has alpha to alpha^8 as roots, so the syndromes depend on the flipped bits alone.
  // Bit 3 of byte 2 is position 52 + 16 + 3 = 71.
  auto addPosition = [&](uint32_t pos) {
    for (uint32_t i = 1; i <= 8; ++i) s[i] ^= t.exp[(uint64_t(i) * pos) % kFieldOrder];
  };
  for (uint32_t j = 0; j < 52; ++j)
    if ((stored >> j) & 1) addPosition(j);
  for (uint32_t k = 0; k < length; ++k)
    for (uint32_t n = 0; n < 8; ++n)
      if ((p[k] >> n) & 1) addPosition(52 + 8 * k + n);
  bool zero = true;
  for (int i = 1; i <= 8; ++i) zero = zero && s[i] == 0;
  if (zero) return 1;
  const uint64_t dataEnd = 52 + 8 * uint64_t(length);
  // One error.
  if (s[1]) {
    // One flip at u gives S_i = alpha^(i * u), so the log of S1 is the position and the others
    // must agree. For u = 71, 19 is left after the check bits: byte 2, bit 3.
    uint32_t u = t.log[s[1]];
    bool single = true;
    for (uint32_t i = 2; i <= 8 && single; ++i)
      single = s[i] && t.log[s[i]] == (uint64_t(i) * u) % kFieldOrder;
    if (single) {
      if (u < 52) return 1;          // the stored code itself took the flip
      if (u >= dataEnd) return 0;    // beyond the data: not a correctable pattern of this length
      p[(u - 52) >> 3] ^= uint8_t(1u << ((u - 52) & 7));
      return 1;
    }
  }
  // Berlekamp-Massey: the error locator C(x) from S1..S8.
  uint16_t c[10] = {1}, b[10] = {1};
  uint32_t l = 0, m = 1;
  uint16_t bd = 1;
  for (uint32_t n = 0; n < 8; ++n) {
    uint16_t d = s[n + 1];
    for (uint32_t i = 1; i <= l; ++i) d ^= gmul(c[i], s[n + 1 - i]);
    if (!d) {
      ++m;
      continue;
    }
    uint16_t coef = gdiv(d, bd);
    uint16_t prev[10];
    for (int i = 0; i < 10; ++i) prev[i] = c[i];
    for (uint32_t i = 0; i + m < 10; ++i) c[i + m] ^= gmul(coef, b[i]);
    if (2 * l <= n) {
      l = n + 1 - l;
      for (int i = 0; i < 10; ++i) b[i] = prev[i];
      bd = d;
      m = 1;
    } else {
      ++m;
    }
  }
  uint32_t degree = 0;
  for (uint32_t i = 0; i < 10; ++i)
    if (c[i]) degree = i;
  // A degree above four, or one that differs from l, means more damage than the code can locate.
  if (degree > 4 || degree != l) return 0;
  // Chien search: a root at alpha^G is an error at 8191 - G, so positions come highest first.
  uint32_t positions[4];
  uint32_t found = 0;
  for (uint32_t g = 1; g <= kFieldOrder; ++g) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i <= degree; ++i)
      if (c[i]) sum ^= t.exp[(uint32_t(t.log[c[i]]) + uint64_t(i) * g) % kFieldOrder];
    if (!sum) {
      if (found == 4) return 0;
      positions[found++] = (kFieldOrder - g) % kFieldOrder;
    }
  }
  if (found != degree) return 0;
  // Every position is tested before the first flip, so a refused buffer stays as it was read.
  for (uint32_t i = 0; i < found; ++i)
    if (positions[i] >= 52 && positions[i] >= dataEnd) return 0;
  for (uint32_t i = 0; i < found; ++i) {
    uint32_t u = positions[i];
    if (u < 52) continue;
    p[(u - 52) >> 3] ^= uint8_t(1u << ((u - 52) & 7));
  }
  return 1;
}
