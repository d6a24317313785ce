#pragma once
// MD5 message digest (RFC 1321), for CHAP.  Not for anything that needs collision resistance.
#include <stdint.h>

struct TfMd5 {
  uint32_t state[4];
  uint32_t countLow;   // bytes hashed, low and high words
  uint32_t countHigh;
  uint8_t buffer[64];
};

void tfMd5Init(TfMd5* context);
void tfMd5Update(TfMd5* context, const void* data, uint32_t length);
void tfMd5Final(TfMd5* context, uint8_t digest[16]);
