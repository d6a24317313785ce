#include "machine/bootrom/elf_image.h"

#include <elf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace machine {

bool ElfImage::load_file(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
