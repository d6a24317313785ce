#include "machine/devices/board_secret/board_secret.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "machine/bootrom/board_files.h"

namespace machine {

BoardSecret::BoardSecret(std::string path) : path_(std::move(path)) { reset(); }

void BoardSecret::reset() {
  memset(bytes_, 0, sizeof bytes_);
  problem_.clear();
  if (path_.empty()) return;
  size_t got = 0;
  std::string error;
  if (!board_files::read_regular(path_, "the board secret", bytes_ + kBytes, kMaximumLength, &got,
                                 &error)) {
    fprintf(stderr, "probe-sim: %s; the board has no secret\n", error.c_str());
    problem_ = "cannot be read";
  } else if (got == 0) {
    problem_ = access(path_.c_str(), F_OK) == 0 ? "is empty" : "is missing";
  } else {
    // Provisioning writes printable characters only (the system password); anything else is
    // a file that was never a secret.
    for (size_t i = 0; i < got; i++) {
      uint8_t c = bytes_[kBytes + i];
      if (c < 0x21 || c > 0x7E) {
        problem_ = "holds bytes that are not printable characters";
        break;
      }
    }
  }
  uint32_t n = uint32_t(got);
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
