#include "machine/ram/ram.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace machine {

bool Ram::create(uint32_t size_mb, std::string* error) {
  if (size_mb < 16 || size_mb > 2048) {
    *error = "RAM size must be 16 to 2048 MB";
    return false;
  }
  size_ = size_mb << 20;
  fd_ = memfd_create("probe-ram", MFD_CLOEXEC);
  if (fd_ < 0 || ftruncate(fd_, size_) != 0) {
    *error = std::string("cannot create RAM: ") + strerror(errno);
    return false;
  }
  void* want = reinterpret_cast<void*>(uintptr_t(kFirstMapped));
  void* p = mmap(want, kReserveEnd - kFirstMapped, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != want) {
    *error = std::string("cannot reserve the RAM range 0x10000-0xbfffffff (") + strerror(errno) +
             "); is the stack limit unlimited (ulimit -s)?";
    return false;
  }
  p = mmap(want, size_ - kFirstMapped, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED | MAP_FIXED,
           fd_, kFirstMapped);
  if (p != want) {
    *error = std::string("cannot map RAM: ") + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace machine
