#include "machine/devices/bootmem/bootmem.h"

#include <cstdio>
#include <cstring>

#include "machine/bootrom/board_files.h"

namespace machine {

BootMemory::BootMemory(std::string name, std::string path, bool writable)
    : name_(std::move(name)), path_(std::move(path)), writable_(writable) {
  reset();
}

void BootMemory::reset() {
  memset(bytes_, 0xFF, sizeof bytes_);
  loaded_ = 0;
  if (path_.empty()) return;
  // The board refused a FIFO or device here at start; one put in its place since is passed
  // over (the page stays erased) rather than left to hang the reset.
  size_t got = 0;
  std::string error;
  if (!board_files::read_regular(path_, name_.c_str(), bytes_, sizeof bytes_, &got, &error))
    fprintf(stderr, "probe-sim: %s; the page stays erased\n", error.c_str());
  loaded_ = uint32_t(got);
}

bool BootMemory::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset + size > kSize) return false;
  value = 0;
  for (unsigned i = 0; i < size; i++) value = (value << 8) | bytes_[offset + i];
  return true;
}

bool BootMemory::write(uint32_t offset, unsigned size, uint32_t value) {
  if (!writable_ || offset + size > kSize) return false;
  for (unsigned i = 0; i < size; i++) bytes_[offset + i] = uint8_t(value >> (8 * (size - 1 - i)));
  return true;
}

}  // namespace machine
