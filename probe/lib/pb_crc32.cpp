#include "probe/lib/pb_crc32.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

uint32_t crc_table[256];
// Built on the first call.  Two tasks racing on it both write the same values.
volatile uint32_t crc_table_ready;

void build_table() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; bit++)
      c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
    crc_table[i] = c;
  }
  crc_table_ready = 1;
}

}  // namespace

uint32_t pb_crc32(uint32_t crc, const void* data, int32_t length) {
  if (length <= 0)
    return crc;
  if (!crc_table_ready)
    build_table();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (int32_t i = 0; i < length; i++)
    crc = crc_table[((crc >> 24) ^ p[i]) & 0xFF] ^ (crc << 8);
  return crc;
}
