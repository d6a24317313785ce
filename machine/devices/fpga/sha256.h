#pragma once
// SHA-256 (FIPS 180-4), host code: the FPGA model's digest of the bitstream clocked in, and the
// TAP node's stream checks (a digest over every byte a TCP service received or sent, compared
// with sha256sum on the Linux side).
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* data, size_t length);
  std::string hex();  // finishes the digest

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t used_ = 0;
  uint64_t bytes_ = 0;
};
