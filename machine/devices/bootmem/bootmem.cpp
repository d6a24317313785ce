#include "machine/devices/bootmem/bootmem.h"

#include <cstdio>
#include <cstring>

namespace machine {

BootMemory::BootMemory(std::string name, std::string path, bool writable)
    : name_(std::move(name)), path_(std::move(path)), writable_(writable) {
  reset();
}

void BootMemory::reset() {
  memset(bytes_, 0xFF, sizeof bytes_);
  loaded_ = 0;
  if (path_.empty()) return;
  FILE* f = fopen(path_.c_str(), "rb");
  if (!f) return;
  loaded_ = uint32_t(fread(bytes_, 1, sizeof bytes_, f));
  fclose(f);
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
