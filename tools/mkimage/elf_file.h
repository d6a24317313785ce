// Just enough of 32-bit little-endian i386 ELF for the image builder: program headers, named
// sections and symbols, every offset and size checked against the file before use.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

struct ElfSection {
  std::string name;
  uint32_t type, flags, address, offset, size;
};

class ElfFile {
 public:
  // false with a one-line reason.
  bool Parse(std::vector<uint8_t> bytes, const std::string& who, std::string* error);
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  const Elf32_Ehdr& header() const { return header_; }
  const std::vector<Elf32_Phdr>& segments() const { return segments_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const ElfSection* Section(const std::string& name) const;

 private:
  std::vector<uint8_t> bytes_;
  Elf32_Ehdr header_{};
  std::vector<Elf32_Phdr> segments_;
  std::vector<ElfSection> sections_;
};

bool ReadFile(const std::string& path, std::vector<uint8_t>* out, std::string* error);

}  // namespace mkimage
