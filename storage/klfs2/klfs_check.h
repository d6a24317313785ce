// The two checks of every record the block store puts on flash: a CRC-16 (CCITT, start 0xFFFF,
// no reflection) that detects damage and a 52-bit binary BCH code over GF(2^13) that corrects
// up to four flipped bits.  Pure functions; the tables are built once on first use.
#pragma once

#include <stdint.h>

uint16_t klfs_crc16(const void* buffer, uint32_t length);
uint16_t klfs_crc16_continue(uint16_t crc, const void* buffer, uint32_t length);

// The code reads its buffer from the last byte to the first, so the code of A followed by B is
// klfs_check_code_continue(klfs_check_code(B), A).
uint64_t klfs_check_code(const void* buffer, uint32_t length);
uint64_t klfs_check_code_continue(uint64_t code, const void* buffer, uint32_t length);

// 1 when the buffer is good as read or after correction in place; 0 when it is erased (lengths
// 16, 504, 512 and 521 with an all-ones code) or cannot be corrected.
int klfs_check_and_correct(void* buffer, uint32_t length, uint64_t stored);

enum : uint64_t {
  KLFS_CODE_MASK = (uint64_t(1) << 52) - 1,
  KLFS_CODE_GENERATOR = 0x14523043AB86ABull,
};
