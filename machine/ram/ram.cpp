#include "machine/ram/ram.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <thread>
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
    // RAM is a memory file, and the host counts it against the file-size limit.
    if (errno == EFBIG)
      *error = "cannot create " + std::to_string(size_mb) +
               " MB of RAM: it exceeds the file-size limit (ulimit -f)";
    else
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
  prefault_in_background();
  return true;
}

// Start-up clears all of RAM, and the first touch of each page costs the processor thread a
// host page fault (an allocation and a table entry) that dwarfs the clear itself.  A helper
// thread faults the pages in ahead of it, on another processor, in pieces from the bottom (where
// the clear begins).  It changes no byte: populating only allocates the zero pages the first
// write would have.  A host without MADV_POPULATE_WRITE simply faults as before.
void Ram::prefault_in_background() {
#ifdef MADV_POPULATE_WRITE
  // The host's page allocation is the cost, not the table walk, and it runs in parallel: a few
  // helpers take interleaved pieces, so together they still fill RAM from the bottom up.
  uint32_t first = kFirstMapped, end = size_;
  unsigned cpus = std::thread::hardware_concurrency();
  unsigned helpers = cpus > 4 ? 3 : (cpus > 1 ? cpus - 1 : 1);
  for (unsigned k = 0; k < helpers; k++) {
    std::thread([first, end, k, helpers] {
      constexpr uint32_t kPiece = 2u << 20;
      for (uint32_t at = first + k * kPiece; at < end && at >= first; at += helpers * kPiece) {
        uint32_t length = end - at < kPiece ? end - at : kPiece;
        if (madvise(reinterpret_cast<void*>(uintptr_t(at)), length, MADV_POPULATE_WRITE) != 0)
          return;
      }
    }).detach();
  }
#endif
}

}  // namespace machine
