#pragma once
// CRC-32 of the probe's stored data: polynomial 0x04C11DB7, most significant bit first, bytes not
// reflected, no final inversion.  Callers start with PB_CRC32_START; with that start the result
// is CRC-32/MPEG-2 ("123456789" gives 0x0376E6E7).  This is not zlib's CRC-32.
#include <stdint.h>

constexpr uint32_t PB_CRC32_START = 0xFFFFFFFFu;

// A CRC over several pieces is the CRC of the first passed as the start of the next.  A length
// of 0 or less returns the start value.
uint32_t pb_crc32(uint32_t start, const void* data, int32_t length);
