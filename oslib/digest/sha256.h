// SHA-256, taken in pieces, and the comparison of two digests.
#pragma once

#include <stdint.h>

constexpr uint32_t kDigestBytes = 32;

struct Sha256 {
  uint32_t State[8];
  uint64_t Length;  // bytes taken so far
  uint8_t Block[64];
  uint32_t Filled;
};

void Sha256Start(Sha256* h);
void Sha256Add(Sha256* h, const void* data, uint32_t length);
void Sha256Finish(Sha256* h, uint8_t digest[kDigestBytes]);

// Compares two digests in a time that does not depend on where they differ.
bool DigestsEqual(const uint8_t* a, const uint8_t* b);
