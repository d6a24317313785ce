#include "machine/devices/board_secret/board_secret.h"

#include <cstdio>
#include <cstring>

namespace machine {

BoardSecret::BoardSecret(std::string path) : path_(std::move(path)) { reset(); }

void BoardSecret::reset() {
  memset(bytes_, 0, sizeof bytes_);
  if (path_.empty()) return;
  FILE* f = fopen(path_.c_str(), "rb");
  if (!f) return;
  uint32_t n = uint32_t(fread(bytes_ + kBytes, 1, kMaximumLength, f));
  fclose(f);
  bytes_[0] = uint8_t(n >> 24);
  bytes_[1] = uint8_t(n >> 16);
  bytes_[2] = uint8_t(n >> 8);
  bytes_[3] = uint8_t(n);
}

bool BoardSecret::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset + size > kSize) return false;
  value = 0;
  for (unsigned i = 0; i < size; i++) value = (value << 8) | bytes_[offset + i];
  return true;
}

}  // namespace machine
