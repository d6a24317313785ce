#include "machine/bootrom/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace machine {

bool ElfImage::load_file(const std::string& path, uint64_t max_size, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  // Non-blocking, so that a FIFO or a device is refused by fstat instead of hanging the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("is a directory, not an image file");
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  if (st.st_size == 0) return fail("has size 0 (empty, or a special file), not an ELF image");
  if (uint64_t(st.st_size) > max_size) {
    char buf[128];
    snprintf(buf, sizeof buf, "is too large (%llu bytes; the RAM holds %llu)",
             (unsigned long long)st.st_size, (unsigned long long)max_size);
    return fail(buf);
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size_t(st.st_size));
  } catch (const std::bad_alloc&) {
    return fail("is too large to read (out of memory)");
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read: ") + strerror(errno));
    if (n == 0) return fail("became shorter while it was read");
    done += size_t(n);
  }
  path_ = path;
  bytes_ = std::move(bytes);
  return true;
}

bool ElfImage::parse(std::vector<uint8_t> bytes, uint32_t ram_first, uint32_t ram_end,
                     std::string* error) {
  if (!bytes.empty()) bytes_ = std::move(bytes);
  const std::string who = path_.empty() ? std::string("image") : path_;
  auto fail = [&](const std::string& why) {
    *error = who + ": " + why;
    return false;
  };
  segments_.clear();
  if (bytes_.size() < sizeof(Elf32_Ehdr) || memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
    return fail("not an ELF file");
  Elf32_Ehdr eh;
  memcpy(&eh, bytes_.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != EM_386)
    return fail("not a 32-bit little-endian i386 image");
  if (eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_version != EV_CURRENT)
    return fail("unknown ELF version");
  if (eh.e_ehsize != sizeof(Elf32_Ehdr)) return fail("bad ELF header size");
  if (eh.e_type != ET_EXEC) return fail("not an executable image (linked at fixed addresses)");
  if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0 ||
      uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * sizeof(Elf32_Phdr) > bytes_.size())
    return fail("bad program header table");
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    memcpy(&ph, bytes_.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    char buf[160];
    if (ph.p_filesz > ph.p_memsz || uint64_t(ph.p_offset) + ph.p_filesz > bytes_.size())
      return fail("segment " + std::to_string(i) + " is truncated");
    if (ph.p_paddr < ram_first || uint64_t(ph.p_paddr) + ph.p_memsz > ram_end) {
      snprintf(buf, sizeof buf, "segment at 0x%08x-0x%08llx lies outside RAM (0x%08x-0x%08x)",
               ph.p_paddr, (unsigned long long)ph.p_paddr + ph.p_memsz - 1, ram_first, ram_end - 1);
      return fail(buf);
    }
    // The board runs without translation at boot: an image linked to run somewhere other than
    // where it is loaded would run at the wrong addresses.
    if (ph.p_vaddr != ph.p_paddr) {
      snprintf(buf, sizeof buf,
               "segment %u is linked at 0x%08x but loaded at 0x%08x (they must be the same)", i,
               ph.p_vaddr, ph.p_paddr);
      return fail(buf);
    }
    for (const ElfSegment& s : segments_)
      if (ph.p_paddr < s.address + s.memory_size && s.address < ph.p_paddr + ph.p_memsz)
        return fail("segments overlap");
    segments_.push_back({ph.p_paddr, ph.p_filesz, ph.p_memsz, ph.p_offset, (ph.p_flags & PF_X) != 0});
  }
  if (segments_.empty()) return fail("no loadable segment");
  entry_ = eh.e_entry;
  for (const ElfSegment& s : segments_)
    if (s.executable && entry_ >= s.address && entry_ - s.address < s.memory_size) return true;
  char buf[96];
  snprintf(buf, sizeof buf, "entry point 0x%08x is not in an executable segment", entry_);
  return fail(buf);
}

void ElfImage::place(uint8_t* (*host)(uint32_t)) const {
  for (const ElfSegment& s : segments_) {
    uint8_t* dst = host(s.address);
    memcpy(dst, bytes_.data() + s.file_offset, s.file_size);
    memset(dst + s.file_size, 0, s.memory_size - s.file_size);
  }
}

}  // namespace machine
