#pragma once
// Big-endian loads and stores: every external format of the probe (packages, EEPROM records,
// flash layouts, wire protocols) is big-endian, while the processor running this build is not.
// All such fields go through these helpers, byte by byte, so alignment never matters.
#include <stdint.h>

inline uint16_t pb_be16_load(const void* at) {
  const uint8_t* p = static_cast<const uint8_t*>(at);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t pb_be32_load(const void* at) {
  const uint8_t* p = static_cast<const uint8_t*>(at);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void pb_be16_store(void* at, uint16_t value) {
  uint8_t* p = static_cast<uint8_t*>(at);
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

inline void pb_be32_store(void* at, uint32_t value) {
  uint8_t* p = static_cast<uint8_t*>(at);
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}
