// A small writer of i386 ELF files for the loader's host tests: sections with their bytes,
// a section-name table, and the header; the header and section-header fields can be damaged
// afterwards through the byte helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_elf {

struct Section {
  std::string name;
  uint32_t type = 1, flags = 0, address = 0, link = 0, info = 0, align = 1, entsize = 0;
  std::vector<uint8_t> bytes;
  uint32_t nobits_size = 0;  // size of a NOBITS section
};

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
inline void Append32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  Put32(b, b.size() - 4, v);
}
inline void Append16(std::vector<uint8_t>& b, uint16_t v) {
  b.resize(b.size() + 2);
  Put16(b, b.size() - 2, v);
}

// A symbol-table entry.
inline void Symbol(std::vector<uint8_t>& b, uint32_t name, uint32_t value, uint16_t section,
                   uint8_t info = 0) {
  Append32(b, name);
  Append32(b, value);
  Append32(b, 0);
  b.push_back(info);
  b.push_back(0);
  Append16(b, section);
}
inline void Rel(std::vector<uint8_t>& b, uint32_t offset, uint32_t symbol, uint32_t type) {
  Append32(b, offset);
  Append32(b, symbol << 8 | type);
}
inline void Rela(std::vector<uint8_t>& b, uint32_t offset, uint32_t symbol, uint32_t type,
                 uint32_t addend) {
  Rel(b, offset, symbol, type);
  Append32(b, addend);
}

struct Image {
  uint16_t machine = 3;
  uint32_t entry = 0;
  std::vector<Section> sections;  // index 0 (the null section) is added by Build
  // Section i of the built file is sections[i - 1]; the name table is the last.
  uint32_t Index(const std::string& name) const {
    for (size_t i = 0; i < sections.size(); i++)
      if (sections[i].name == name) return uint32_t(i + 1);
    return 0;
  }

  // Layout: header, section contents (4-byte aligned), the name table, the section headers.
  std::vector<uint8_t> Build(size_t* headers_at = nullptr) const {
    std::vector<uint8_t> out(52, 0);
    std::vector<uint32_t> offsets, names;
    std::string strings(1, '\0');
    for (const Section& s : sections) {
      names.push_back(uint32_t(strings.size()));
      strings += s.name;
      strings += '\0';
    }
    uint32_t shstr_name = uint32_t(strings.size());
    strings += ".shstrtab";
    strings += '\0';
    for (const Section& s : sections) {
      while (out.size() % 4) out.push_back(0);
      offsets.push_back(uint32_t(out.size()));
      if (s.type != 8) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    while (out.size() % 4) out.push_back(0);
    uint32_t shstr_at = uint32_t(out.size());
    out.insert(out.end(), strings.begin(), strings.end());
    while (out.size() % 4) out.push_back(0);
    size_t table = out.size();
    if (headers_at) *headers_at = table;
    out.resize(table + 40 * (sections.size() + 2), 0);
    for (size_t i = 0; i < sections.size(); i++) {
      const Section& s = sections[i];
      size_t h = table + 40 * (i + 1);
      uint32_t size = s.type == 8 ? s.nobits_size : uint32_t(s.bytes.size());
      uint32_t fields[10] = {names[i], s.type, s.flags, s.address, offsets[i], size,
                             s.link, s.info, s.align, s.entsize};
      for (int f = 0; f < 10; f++) Put32(out, h + 4 * f, fields[f]);
    }
    size_t h = table + 40 * (sections.size() + 1);
    uint32_t fields[10] = {shstr_name, 3, 0, 0, shstr_at, uint32_t(strings.size()), 0, 0, 1, 0};
    for (int f = 0; f < 10; f++) Put32(out, h + 4 * f, fields[f]);
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    memcpy(out.data(), ident, 16);
    Put16(out, 16, 1);  // ET_REL-like; the loader does not look
    Put16(out, 18, machine);
    Put32(out, 20, 1);
    Put32(out, 24, entry);
    Put32(out, 32, uint32_t(table));
    Put16(out, 40, 52);
    Put16(out, 46, 40);
    Put16(out, 48, uint16_t(sections.size() + 2));
    Put16(out, 50, uint16_t(sections.size() + 1));
    return out;
  }
};

}  // namespace test_elf
