// The checked view of an i386 ELF image.
#include "kernel_services/loader/elf_image.h"

#include <string.h>

using namespace elf;

namespace {

// Whether [offset, offset + size) lies inside length bytes, without wrapping.
bool Inside(uint32_t offset, uint32_t size, uint32_t length) {
  return offset <= length && size <= length - offset;
}

}  // namespace

ElfSection ElfImage::Section(uint32_t index) const {
  ElfSection s{};
  if (index >= SectionCount) return s;
  const uint8_t* h = SectionHeaders + index * kSectionHeaderSize;
  s.Name = Load32(h + 0);
  s.Type = Load32(h + 4);
  s.Flags = Load32(h + 8);
  s.Address = Load32(h + 12);
  s.Offset = Load32(h + 16);
  s.Size = Load32(h + 20);
  s.Link = Load32(h + 24);
  s.Info = Load32(h + 28);
  s.Align = Load32(h + 32);
  s.EntrySize = Load32(h + 36);
  return s;
}

const uint8_t* ElfImage::SectionBytes(const ElfSection& s) const {
  if (s.Type == kNobits || s.Type == kNull || s.Size == 0) return nullptr;
  if (!Inside(s.Offset, s.Size, Length)) return nullptr;
  return Data + s.Offset;
}

const char* ElfImage::SectionName(const ElfSection& s) const {
  ElfSection names = Section(NameTable);
  const uint8_t* table = SectionBytes(names);
  if (!table || s.Name >= names.Size) return nullptr;
  if (!memchr(table + s.Name, 0, names.Size - s.Name)) return nullptr;
  return reinterpret_cast<const char*>(table + s.Name);
}

uint32_t ElfImage::FindSection(const char* name) const {
  for (uint32_t i = 0; i < SectionCount; i++) {
    const char* n = SectionName(Section(i));
    if (n && strcmp(n, name) == 0) return i;
  }
  return SectionCount;
}

bool OpenElfImage(const uint8_t* data, uint32_t length, ElfImage* image, uint32_t file_length) {
  if (!data || length < kHeaderSize) return false;
  if (data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F') return false;
  if (data[kIdentClass] != kClass32 || data[kIdentData] != kDataLittleEndian) return false;
  const uint32_t table = Load32(data + kSectionHeaderOffsetField);
  const uint32_t entry_size = Load16(data + kSectionHeaderSizeField);
  const uint32_t count = Load16(data + kSectionCountField);
  const uint32_t names = Load16(data + kNameTableField);
  if (table == 0 || entry_size != kSectionHeaderSize || count == 0) return false;
  if (!Inside(table, count * kSectionHeaderSize, length)) return false;
  if (names >= count) return false;
  ElfImage v{data, length, Load32(data + kEntryField), Load16(data + kMachineField), count,
             data + table, names};
  // Every section with file contents ends inside the file; the name table inside the image.
  const uint32_t limit = file_length ? file_length : length;
  for (uint32_t i = 0; i < count; i++) {
    ElfSection s = v.Section(i);
    if (s.Type == kNobits || s.Type == kNull) continue;
    if (!Inside(s.Offset, s.Size, limit)) return false;
  }
  ElfSection n = v.Section(names);
  if (n.Type != kStrtab || !v.SectionBytes(n)) return false;
  *image = v;
  return true;
}

bool FindApplicationSections(const ElfImage& image, ApplicationSections* found) {
  ApplicationSections f{};
  for (uint32_t i = 0; i < image.SectionCount; i++) {
    ElfSection s = image.Section(i);
    if (s.Type == kRela || s.Type == kRel) f.HasRelocations = true;
    if (!s.Allocated() || (s.Type != kProgbits && s.Type != kNobits)) continue;
    const char* name = image.SectionName(s);
    if (!name) continue;
    if (!f.HasBootTable && strcmp(name, ".boottable") == 0) {
      if (!image.SectionBytes(s)) return false;
      f.HasBootTable = true;
      f.BootTableOffset = s.Offset;
      f.BootTableAddress = s.Address;
      f.BootTableSize = s.Size;
    } else if (!f.ArgSectionSize && strcmp(name, ".argsection") == 0) {
      f.ArgSectionAddress = s.Address;
      f.ArgSectionSize = s.Size;
    } else if (!f.HasExecName && strcmp(name, ".execname") == 0) {
      const uint8_t* text = image.SectionBytes(s);
      if (!text) return false;
      uint32_t n = s.Size;
      while (n && text[n - 1] == 0) n--;
      f.HasExecName = true;
      f.ExecNameOffset = s.Offset;
      f.ExecNameLength = n;
    }
  }
  *found = f;
  return true;
}

uint32_t FindSegmentSection(const ElfImage& image, uint32_t address, uint32_t* offset,
                            uint32_t* size, bool* holds_data) {
  for (uint32_t i = 0; i < image.SectionCount; i++) {
    ElfSection s = image.Section(i);
    if (!s.Allocated() || (s.Type != kProgbits && s.Type != kNobits) || s.Address != address)
      continue;
    *offset = s.Offset;
    *size = s.Size;
    *holds_data = s.HoldsData();
    return 0;
  }
  return 1;
}
