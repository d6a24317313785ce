// Simulated physical RAM: one memfd, mapped in the board at host address = physical address
// (from 0x10000; the first 64 KB cannot be mapped on Linux and are never RAM), and shared with
// every executor, which maps its pages wherever the TLB says.
#pragma once

#include <cstdint>
#include <string>

namespace machine {

class Ram {
 public:
  static constexpr uint32_t kFirstMapped = 0x00010000;
  static constexpr uint32_t kReserveEnd = 0xC0000000;  // the board's own code lives above

  // Reserves the whole range below 0xC0000000 (so that stray firmware accesses beyond RAM fault
  // instead of reaching host memory) and maps size_mb of RAM over its start.
  bool create(uint32_t size_mb, std::string* error);
  int fd() const { return fd_; }
  uint32_t size() const { return size_; }
  bool contains(uint32_t address, uint32_t length) const {
    return address >= kFirstMapped && uint64_t(address) + length <= size_;
  }
  uint8_t* host(uint32_t address) const { return reinterpret_cast<uint8_t*>(uintptr_t(address)); }

 private:
  void prefault_in_background();
  int fd_ = -1;
  uint32_t size_ = 0;
};

}  // namespace machine
