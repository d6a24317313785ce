#include "tools/mkimage/elf_file.h"

#include <cstring>

#include "tools/common/input_file.h"

namespace mkimage {

bool ReadFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  return tools::ReadInputFile(path, kMaxInputBytes, tools::InputSize::Whole, out, error);
}

bool ElfFile::Parse(std::vector<uint8_t> bytes, const std::string& who, std::string* error) {
  bytes_ = std::move(bytes);
  segments_.clear();
  sections_.clear();
  auto fail = [&](const std::string& why) {
    *error = who + ": " + why;
    return false;
  };
  auto fits = [&](uint64_t offset, uint64_t size) { return offset + size <= bytes_.size(); };
  if (bytes_.size() < sizeof header_ || memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
    return fail("not an ELF file");
  memcpy(&header_, bytes_.data(), sizeof header_);
  if (header_.e_ident[EI_CLASS] != ELFCLASS32 || header_.e_ident[EI_DATA] != ELFDATA2LSB ||
      header_.e_machine != EM_386)
    return fail("not a 32-bit little-endian i386 ELF file");
  if (header_.e_type != ET_EXEC) return fail("not an executable linked at fixed addresses");
  if (header_.e_phentsize != sizeof(Elf32_Phdr) ||
      !fits(header_.e_phoff, uint64_t(header_.e_phnum) * sizeof(Elf32_Phdr)))
    return fail("bad program header table");
  for (unsigned i = 0; i < header_.e_phnum; i++) {
    Elf32_Phdr p;
    memcpy(&p, bytes_.data() + header_.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type == PT_LOAD && (p.p_filesz > p.p_memsz || !fits(p.p_offset, p.p_filesz)))
      return fail("program segment " + std::to_string(i) + " is truncated");
    segments_.push_back(p);
  }
  if (header_.e_shnum == 0) return true;
  if (header_.e_shentsize != sizeof(Elf32_Shdr) ||
      !fits(header_.e_shoff, uint64_t(header_.e_shnum) * sizeof(Elf32_Shdr)) ||
      header_.e_shstrndx >= header_.e_shnum)
    return fail("bad section header table");
  std::vector<Elf32_Shdr> raw(header_.e_shnum);
  memcpy(raw.data(), bytes_.data() + header_.e_shoff, raw.size() * sizeof(Elf32_Shdr));
  const Elf32_Shdr& names = raw[header_.e_shstrndx];
  if (!fits(names.sh_offset, names.sh_size)) return fail("bad section name table");
  for (const Elf32_Shdr& s : raw) {
    if (s.sh_name >= names.sh_size) return fail("bad section name");
    const char* n = reinterpret_cast<const char*>(bytes_.data() + names.sh_offset + s.sh_name);
    size_t room = names.sh_size - s.sh_name;
    size_t len = strnlen(n, room);
    if (len == room) return fail("unterminated section name");
    if (s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL && !fits(s.sh_offset, s.sh_size))
      return fail("section " + std::string(n, len) + " is truncated");
    sections_.push_back({std::string(n, len), s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset,
                         s.sh_size});
  }
  return true;
}

const ElfSection* ElfFile::Section(const std::string& name) const {
  for (const ElfSection& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace mkimage
