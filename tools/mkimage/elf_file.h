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

// The largest input file (kernel, program or description) the builder reads: the board's
// default RAM, which every image must fit.  Each is read whole, in pieces, and a larger one is
// refused before anything is read, so that a huge input is one clear line instead of an
// out-of-memory abort.  Its size is taken with 64-bit offsets: a file past 2 or 4 GB is refused
// by its real size, never by a size that wrapped.
constexpr uint64_t kMaxInputBytes = 256ull << 20;

// A regular input file, whole; false with a one-line reason.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out, std::string* error);

}  // namespace mkimage
