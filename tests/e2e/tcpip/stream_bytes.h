// The bytes of a test stream, shared by the TAP node's services and the firmware's command
// service, so that one script checks either end by digests alone: a fixed function of the byte
// offset, a 64 KiB table of mixed bytes XORed with a mixed word of the offset's 64 KiB block
// number, so that a byte misplaced by any distance shows in the digest while making the bytes
// costs about one load each.  Header only: the firmware's images build it freestanding.
#pragma once

#include <stdint.h>
#include <string.h>

inline uint64_t stream_word(uint64_t w) {
  uint64_t z = w + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline const uint8_t* stream_table() {
  static uint8_t table[65536];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < sizeof table; i += 8) {
      uint64_t z = stream_word(i >> 3);
      for (int k = 0; k < 8; ++k) table[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
    made = true;
  }
  return table;
}

// Fills out[0, n) with the stream's bytes from offset `at`.
inline void stream_fill(uint64_t at, uint8_t* out, uint32_t n) {
  const uint8_t* table = stream_table();
  while (n) {
    uint32_t j = static_cast<uint32_t>(at & 0xFFFF);
    uint32_t run = 65536 - j < n ? 65536 - j : n;
    uint32_t key = static_cast<uint32_t>(stream_word(~(at >> 16)));
    uint8_t k[4] = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8),
                    static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 24)};
    uint32_t i = 0;
    for (; i < run && ((j + i) & 3); ++i) out[i] = table[j + i] ^ k[(j + i) & 3];
    // Four bytes at a time where the table offset is a multiple of four: the key's bytes then
    // fall in order.
    uint32_t key_word;
    memcpy(&key_word, k, 4);
    for (; i + 4 <= run; i += 4) {
      uint32_t w;
      memcpy(&w, table + j + i, 4);
      w ^= key_word;
      memcpy(out + i, &w, 4);
    }
    for (; i < run; ++i) out[i] = table[j + i] ^ k[(j + i) & 3];
    out += run;
    at += run;
    n -= run;
  }
}
