// Reading the i386 ELF files the loader is given: application images (with a ".boottable"
// section) and relocatable modules (linked with their relocations kept).  Every count, offset,
// size and index of the file is checked against the bytes at hand before it is used, since the
// files come from outside.  Pure code: it builds for the host tests and the fuzzers as well.
#pragma once

#include <stdint.h>

namespace elf {

constexpr uint32_t kHeaderSize = 52;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSymbolSize = 16;
constexpr uint16_t kMachine386 = 3;
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kDataLittleEndian = 1;

// Header fields (offsets in the 52-byte header).
constexpr uint32_t kIdentClass = 4, kIdentData = 5;
constexpr uint32_t kMachineField = 18, kEntryField = 24, kProgramHeaderOffsetField = 28,
                   kSectionHeaderOffsetField = 32, kSectionHeaderSizeField = 46,
                   kSectionCountField = 48, kNameTableField = 50;

// Section types and flags.
constexpr uint32_t kNull = 0, kProgbits = 1, kSymtab = 2, kStrtab = 3, kRela = 4, kNobits = 8,
                   kRel = 9;
constexpr uint32_t kFlagWrite = 1, kFlagAlloc = 2, kFlagExec = 4;
constexpr uint16_t kSectionUndefined = 0, kSectionReserved = 0xFF00, kSectionAbsolute = 0xFFF1;

// Relocation types of i386 code.
constexpr uint32_t kR386_32 = 1, kR386_PC32 = 2, kR386_PLT32 = 4, kR386_16 = 20, kR386_PC16 = 21;

inline uint16_t Load16(const uint8_t* at) { return uint16_t(at[0] | (at[1] << 8)); }
inline uint32_t Load32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
inline void Store16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; i++) at[i] = uint8_t(v >> (8 * i));
}

}  // namespace elf

// One section header, decoded.
struct ElfSection {
  uint32_t Name, Type, Flags, Address, Offset, Size, Link, Info, Align, EntrySize;
  bool Allocated() const { return (Flags & elf::kFlagAlloc) && Size != 0; }
  bool HoldsData() const { return Type == elf::kProgbits; }
};

// A checked ELF image: the header and the section-header table lie inside Length bytes, the
// table's entries are 40 bytes, and the section-name table is a section inside the image.
// Contents of a section are inside the image when SectionBytes answers them; a sparse image
// keeps some sections in its file, which its reader checks against the file's length.
struct ElfImage {
  const uint8_t* Data;
  uint32_t Length;
  uint32_t Entry;
  uint16_t Machine;
  uint32_t SectionCount;
  const uint8_t* SectionHeaders;
  uint32_t NameTable;  // index of the section-name table

  ElfSection Section(uint32_t index) const;
  // The section's bytes in the image, or 0 when they do not lie wholly inside it (or the
  // section has none).
  const uint8_t* SectionBytes(const ElfSection& s) const;
  // The section's name, or 0 when the name does not start and end inside the name table.
  const char* SectionName(const ElfSection& s) const;
  // The first section of that name (SectionCount when there is none).
  uint32_t FindSection(const char* name) const;
};

// Checks the header (magic, 32-bit, little-endian, a section-header table of 40-byte entries
// that lies in the image, a name table among its sections) and every section's offset + size
// of a section with file contents against file_length (the image's own Length when 0).
// Answers true and fills *image when all hold.
bool OpenElfImage(const uint8_t* data, uint32_t length, ElfImage* image,
                  uint32_t file_length = 0);

// What an application image's parse finds.
struct ApplicationSections {
  bool HasBootTable;
  uint32_t BootTableOffset, BootTableAddress, BootTableSize;
  bool HasRelocations;  // a REL or RELA section
  uint32_t ArgSectionAddress, ArgSectionSize;
  uint32_t ExecNameOffset, ExecNameLength;  // without a final NUL
  bool HasExecName;
};
// Walks the sections: the first ".boottable", ".argsection" and ".execname" among the allocated
// PROGBITS or NOBITS sections of non-zero size; a ".boottable" or ".execname" whose contents
// do not lie in the image makes the parse fail (false).
bool FindApplicationSections(const ElfImage& image, ApplicationSections* found);

// The allocated PROGBITS or NOBITS section of non-zero size whose address is address: its
// offset in the image (or its file), its size and whether it holds data.  Answers 0 when found,
// 1 when not.
uint32_t FindSegmentSection(const ElfImage& image, uint32_t address, uint32_t* offset,
                            uint32_t* size, bool* holds_data);
