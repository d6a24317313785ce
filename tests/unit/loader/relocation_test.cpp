// The loader's ELF reading and relocation on small files made by the tests' ELF writer: a
// module with text, read-only data, data and bss, REL and RELA entries of every type the
// loader applies, and the damaged forms of it that must be refused before anything is read
// from outside the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "kernel_services/loader/elf_image.h"
#include "kernel_services/loader/relocation.h"
#include "tests/unit/loader/elf_builder.h"

using namespace test_elf;

namespace {

// A small i386 module is built in memory, opened as an ELF image and relocated into blocks from a
// counting allocator, and the patched words are compared with the addresses the blocks got. Module
// gives the good file; the fault tests damage either its sections before Build or the finished
// bytes after it, depending on whether relocating or opening must refuse them. Host ties the
// allocator to an Allocations record, whose live count must be back at 0 at the end of a test.
// This value is both the module's checksum symbol and the host's BuildChecksum, which must agree.
constexpr uint32_t kChecksum = 0xC0FFEE12;
// Link addresses. Text takes 0x1000 to 0x101F and the 4 bytes of read-only data follow at once, so
// the text block is 0x24 long; data and bss take 16 bytes each, so the data block is 0x20 long.
constexpr uint32_t kText = 0x1000, kRodata = 0x1020, kData = 0x2000, kBss = 0x2010;

struct Allocations {
  int live = 0;
  // Counts down with each success: 0 refuses the first request, 1 the second. The default is too
  // large to be reached here.
  uint32_t fail_after = ~0u;  // allocations that succeed before one fails
};

RelocationHost Host(Allocations* a) {
  RelocationHost h{};
  // The callbacks capture nothing and reach the counters through this pointer, so the record must
  // outlive each use of the host.
  h.Context = a;
  h.Allocate = [](void* c, uint32_t size) -> void* {
    auto* a = static_cast<Allocations*>(c);
    if (a->fail_after == 0) return nullptr;
    a->fail_after--;
    a->live++;
    // malloc(0) may answer null, which would look like a lack of memory.
    return std::malloc(size ? size : 1);
  };
  h.Free = [](void* c, void* block) {
    // Counted without a look at the pointer, so a block released twice, or a null one, would take
    // the count below zero and show in the tests.
    static_cast<Allocations*>(c)->live--;
    std::free(block);
  };
  h.BuildChecksum = kChecksum;
  return h;
}

// Symbols: 0 null, 1 the checksum, 2 .text, 3 .data, 4 an absolute 0x1234, 5 __mox_stdlib.
Image Module() {
  // Each field to be relocated already holds its link-time result, as the REL form needs: the
  // loader only has to add how far the symbol moved and, for a PC-relative field, take off how far
  // the place moved. The RELA field is the exception, its addend standing in the entry.
  Image m;
  m.entry = kText + 0x10;
  Section text{".text", 1, 2 | 4, kText, 0, 0, 16, 0, std::vector<uint8_t>(32, 0x90)};
  Put32(text.bytes, 0, kData + 4);                  // R_386_32 to .data+4
  // 0x2008 - 4 - 0x1004 = 0x1000. Place and target lie in different blocks, so this value changes
  // by the difference of the two moves.
  Put32(text.bytes, 4, kData + 8 - 4 - (kText + 4));  // R_386_PC32 to .data+8 (addend -4)
  // 0x1010 - 4 - 0x1008 = 4. Place and target move together, so the value must come out unchanged.
  Put32(text.bytes, 8, 0x10 - 4 - 8);               // R_386_PC32 within the text
  Put16(text.bytes, 12, 0x1234);                    // R_386_16 of an absolute symbol
  Put32(text.bytes, 20, 0);                         // RELA R_386_32 to .data, addend 12
  Section rodata{".rodata", 1, 2, kRodata, 0, 0, 4, 0, {1, 2, 3, 4}};
  Section data{".data", 1, 2 | 1, kData, 0, 0, 8, 0, std::vector<uint8_t>(16, 0)};
  Put32(data.bytes, 0, kText + 0x10);  // R_386_32 to the entry
  Section bss{".bss", 8, 2 | 1, kBss, 0, 0, 4, 0, {}};
  // A section of type 8 has no bytes in the file; its size comes from this field instead.
  bss.nobits_size = 16;
  m.sections = {text, rodata, data, bss};
  Section strtab{".strtab", 3, 0, 0, 0, 0, 1, 0, {}};
  const char names[] = "\0checksum\0__mox_stdlib";
  // The empty name is at 0, "checksum" at 1 and "__mox_stdlib" at 10, the offsets the symbols
  // below use; sizeof takes in the closing NUL.
  strtab.bytes.assign(names, names + sizeof names);
  Section symtab{".symtab", 2, 0, 0, 0, 0, 4, 16, {}};
  Symbol(symtab.bytes, 0, 0, 0);
  // Section 0xFFF1 marks an absolute symbol, whose value does not move with a block.
  Symbol(symtab.bytes, 1, kChecksum, 0xFFF1);
  Symbol(symtab.bytes, 0, kText, 1, 3);
  Symbol(symtab.bytes, 0, kData, 3, 3);
  Symbol(symtab.bytes, 0, 0x1234, 0xFFF1);
  Symbol(symtab.bytes, 10, kData + 12, 3, 0x10);
  m.sections.push_back(symtab);  // 5
  m.sections.push_back(strtab);  // 6
  symtab.link = 6;
  // Built section numbers are one above the positions in this vector, because Build puts the null
  // section first: position 4 is section 5, and its link 6 is the string table.
  m.sections[4].link = 6;
  // Link 5 names the symbol table and info 1 the section to patch. The entries give link
  // addresses, not offsets into the section.
  Section rel_text{".rel.text", 9, 0, 0, 5, 1, 4, 8, {}};
  Rel(rel_text.bytes, kText + 0, 3, 1);
  Rel(rel_text.bytes, kText + 4, 3, 2);
  Rel(rel_text.bytes, kText + 8, 2, 2);
  Rel(rel_text.bytes, kText + 12, 4, 20);
  Section rela_text{".rela.text", 4, 0, 0, 5, 1, 4, 12, {}};
  Rela(rela_text.bytes, kText + 20, 3, 1, 12);
  Section rel_data{".rel.data", 9, 0, 0, 5, 3, 4, 8, {}};
  Rel(rel_data.bytes, kData + 0, 2, 1);
  m.sections.push_back(rel_text);   // 7
  m.sections.push_back(rela_text);  // 8
  m.sections.push_back(rel_data);   // 9
  return m;
}

uint32_t Word(const uint8_t* at) { return elf::Load32(at); }
// Keeps the low 32 bits, the width of the relocated fields, so that the comparisons also hold on a
// host with longer pointers.
uint32_t Address(const void* p) { return uint32_t(uintptr_t(p)); }

TEST(Relocation, ModuleIsPlacedInTwoBlocksAndRelocatedForThem) {
  std::vector<uint8_t> file = Module().Build();
  ElfImage image;
  ASSERT_TRUE(OpenElfImage(file.data(), uint32_t(file.size()), &image));
  Allocations a;
  RelocatedObject o;
  ASSERT_TRUE(RelocateObject(image, Host(&a), &o)) << o.Error;
  const uint32_t text = Address(o.TextBlock), data = Address(o.DataBlock);
  // Each block keeps its sections' alignment as linked.
  EXPECT_EQ(text % 16, kText % 16);
  EXPECT_EQ(data % 8, kData % 8);
  // 0x20 bytes of text and 4 of read-only data; the data block's 0x20 are 16 of data and 16 of
  // bss.
  EXPECT_EQ(o.TextSize, 0x24u);
  EXPECT_EQ(o.DataSize, 0x20u);
  EXPECT_EQ(o.TextOffset, int32_t(text - kText));
  EXPECT_EQ(o.DataOffset, int32_t(data - kData));
  EXPECT_EQ(o.Entry, text + 0x10);
  EXPECT_EQ(Word(o.TextBlock + 0), data + 4);
  EXPECT_EQ(Word(o.TextBlock + 4), data + 8 - 4 - (text + 4));
  EXPECT_EQ(Word(o.TextBlock + 8), 0x10u - 4 - 8);
  EXPECT_EQ(elf::Load16(o.TextBlock + 12), 0x1234);
  EXPECT_EQ(Word(o.TextBlock + 20), data + 12);
  // No entry names this word, so the filler must come through untouched.
  EXPECT_EQ(Word(o.TextBlock + 16), 0x90909090u);
  EXPECT_EQ(Word(o.TextBlock + 0x20), 0x04030201u);
  EXPECT_EQ(Word(o.DataBlock + 0), text + 0x10);
  // The allocator does not clear its memory, so the zeros of the bss part must come from the
  // loader.
  for (int i = 0x10; i < 0x20; i++) EXPECT_EQ(o.DataBlock[i], 0) << i;
  EXPECT_TRUE(o.HasOwnStdLibrary);
  FreeRelocatedObject(Host(&a), &o);
  EXPECT_EQ(a.live, 0);
}

// The 16-bit fields, REL form: the stored value is the link-time result, the block moves the
// symbol by delta.  GNU ld's overflow rule: R_386_16 holds -32768..65535, R_386_PC16
// -32768..32767.
TEST(Relocation, SixteenBitFieldLimits) {
  struct Case {
    uint32_t type;
    int32_t result;  // the value the field must take at the new place
    bool fits;
  } cases[] = {
      {elf::kR386_PC16, -32768, true}, {elf::kR386_PC16, 32767, true},
      {elf::kR386_PC16, 32768, false}, {elf::kR386_PC16, -32769, false},
      {elf::kR386_16, -32768, true},   {elf::kR386_16, 65535, true},
      {elf::kR386_16, 65536, false},   {elf::kR386_16, -32769, false},
  };
  for (const Case& c : cases) {
    const bool pc = c.type == elf::kR386_PC16;
    // Linked with the symbol 0x20 past the place; after the load it lies result away from it
    // (or, absolute, at result).
    const uint32_t place_link = 0x1000, symbol_link = 0x1020, place_new = 0x40000000;
    // Chosen so that the field must become exactly result. For a PC-relative 32767 the symbol goes
    // to 0x40007FFF: the stored 0x20 plus the symbol's move, less the place's move, gives 0x7FFF.
    const uint32_t symbol_new = pc ? place_new + uint32_t(c.result) : uint32_t(c.result);
    uint8_t field[2];
    elf::Store16(field, uint16_t(pc ? symbol_link - place_link : symbol_link));
    uint32_t r = ApplyRelocation(c.type, field, place_link, place_new, symbol_link, symbol_new,
                                 false, 0);
    EXPECT_EQ(r, c.fits ? 0u : uint32_t(kRelocationOutOfRange)) << c.type << " " << c.result;
    // Compared as 16 bits: -32768 is stored as 0x8000. After a refusal the field's contents are
    // left unchecked.
    if (c.fits) EXPECT_EQ(elf::Load16(field), uint16_t(c.result)) << c.type << " " << c.result;
    // The same through a RELA entry (addend 0), which ignores the stored value.
    uint8_t rela[2] = {0xAA, 0xAA};
    // If the stored 0xAAAA were taken as a signed addend, -21846, the case of -32768 would fall
    // out of range.
    r = ApplyRelocation(c.type, rela, place_link, place_new, symbol_link, symbol_new, true, 0);
    EXPECT_EQ(r, c.fits ? 0u : uint32_t(kRelocationOutOfRange)) << c.type << " " << c.result;
  }
}

TEST(Relocation, ThirtyTwoBitTypesMoveByTheBlocks) {
  struct Case {
    uint32_t type;
    uint32_t stored;  // link-time result
    uint32_t expect;
  } cases[] = {
      // symbol 0x2000 -> 0x50002000, place 0x1000 -> 0x40001000
      {elf::kR386_32, 0x2004, 0x50002004},
      {elf::kR386_PC32, 0x2000 - 4 - 0x1000, 0x50002000 - 4 - 0x40001000},
      {elf::kR386_PLT32, 0x2000 - 4 - 0x1000, 0x50002000 - 4 - 0x40001000},
  };
  for (const Case& c : cases) {
    uint8_t field[4];
    elf::Store32(field, c.stored);
    // The symbol moves by 0x50000000 and the place by 0x40000000, so the absolute field grows by
    // the first and the PC-relative ones by the difference: 0xFFC becomes 0x10000FFC.
    EXPECT_EQ(ApplyRelocation(c.type, field, 0x1000, 0x40001000, 0x2000, 0x50002000, false, 0),
              0u);
    EXPECT_EQ(elf::Load32(field), c.expect) << c.type;
  }
  uint8_t field[4] = {};
  // Type 10, the GOTPC that the fault table below also uses, is not one the loader applies.
  EXPECT_EQ(ApplyRelocation(10, field, 0, 0, 0, 0, false, 0), uint32_t(kRelocationUnknownType));
}

// Damaged modules: each is refused with its error (and number), nothing stays allocated.
TEST(Relocation, FaultsAreRefusedWithTheirError) {
  // Each change edits a fresh Module before it is built, by position: sections[4] is the symbol
  // table and sections[6] holds the REL entries of the text. In a 16-byte symbol the value is at 4
  // and the section number at 14, so 48 + 14 is the section of symbol 3. The detail is the type
  // for an unknown relocation, the entry's index for a value out of range, and 0 in the other
  // cases.
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
    uint32_t error, detail;
  } cases[] = {
      {"wrong checksum", [](Image& m) { Put32(m.sections[4].bytes, 16 + 4, kChecksum + 1); },
       kRelocationChecksum, 0},
      {"no absolute symbol",
       [](Image& m) {
         // Symbols 1 and 4 are the module's two absolute ones, so both must be given to section 1
         // for none to remain.
         Put16(m.sections[4].bytes, 16 + 14, 1);
         Put16(m.sections[4].bytes, 64 + 14, 1);
       },
       kRelocationChecksum, 0},
      {"pic code (GOTPC)", [](Image& m) { Rel(m.sections[6].bytes, kText + 16, 2, 10); },
       kRelocationUnknownType, 10},
      {"16-bit field that does not fit the block",
       [](Image& m) {
         Put16(m.sections[0].bytes, 24, uint16_t(kText));  // fits the link address
         // Follows the four entries already there, so it has index 4, the detail expected. At the
         // link address 0x1000 the field fits; at the address of an allocated block it does not.
         Rel(m.sections[6].bytes, kText + 24, 2, 20);
       },
       kRelocationOutOfRange, 4},
      {"data before text", [](Image& m) { std::swap(m.sections[0], m.sections[2]); },
       kRelocationInvalidElf, 0},
      {"machine 40", [](Image& m) { m.machine = 40; }, kRelocationInvalidElf, 0},
      {"symbol past the table", [](Image& m) { Rel(m.sections[6].bytes, kText, 99, 1); },
       kRelocationInvalidElf, 0},
      {"symbol of an undefined section",
       [](Image& m) { Put16(m.sections[4].bytes, 48 + 14, 0); }, kRelocationInvalidElf, 0},
      {"symbol section past the count",
       [](Image& m) { Put16(m.sections[4].bytes, 48 + 14, 77); }, kRelocationInvalidElf, 0},
      {"place before the text", [](Image& m) { Rel(m.sections[6].bytes, kText - 4, 2, 1); },
       kRelocationInvalidElf, 0},
      {"word one byte past the block end",
       [](Image& m) { Rel(m.sections[6].bytes, kRodata + 4 - 3, 2, 1); },
       kRelocationInvalidElf, 0},
      {"half-word one byte past the block end",
       [](Image& m) { Rel(m.sections[6].bytes, kRodata + 4 - 1, 4, 20); },
       kRelocationInvalidElf, 0},
      {"symbol table link past the count", [](Image& m) { m.sections[6].link = 40; },
       kRelocationInvalidElf, 0},
      {"target past the count", [](Image& m) { m.sections[6].info = 40; },
       kRelocationInvalidElf, 0},
      {"link to a section that is no symbol table", [](Image& m) { m.sections[6].link = 1; },
       kRelocationInvalidElf, 0},
      {"REL entries of 12 bytes", [](Image& m) { m.sections[6].entsize = 12; },
       kRelocationInvalidElf, 0},
      {"RELA entries of 8 bytes", [](Image& m) { m.sections[7].entsize = 8; },
       kRelocationInvalidElf, 0},
      {"entry outside the text", [](Image& m) { m.entry = kData; }, kRelocationInvalidElf, 0},
      {"alignment not a power of two", [](Image& m) { m.sections[0].align = 12; },
       kRelocationInvalidElf, 0},
  };
  for (const Case& c : cases) {
    Image m = Module();
    c.change(m);
    std::vector<uint8_t> file = m.Build();
    ElfImage image;
    // The file must still open, which shows that the refusal comes from the relocation step and
    // not from the header checks.
    ASSERT_TRUE(OpenElfImage(file.data(), uint32_t(file.size()), &image)) << c.what;
    Allocations a;
    RelocatedObject o;
    EXPECT_FALSE(RelocateObject(image, Host(&a), &o)) << c.what;
    EXPECT_EQ(o.Error, c.error) << c.what;
    EXPECT_EQ(o.Detail, c.detail) << c.what;
    // Nothing is released by the test after a refusal: RelocateObject has to give back what it
    // took and leave no block pointer behind.
    EXPECT_EQ(a.live, 0) << c.what;
    EXPECT_EQ(o.TextBlock, nullptr) << c.what;
  }
}

TEST(Relocation, WritesEndingAtTheBlockEndAreApplied) {
  // The last word and the last half-word of the text block (rodata ends it).
  Image m = Module();
  // The word at 0x1020 ends at 0x1024, exactly where the text block ends; one byte further is a
  // case of the fault table.
  Rel(m.sections[6].bytes, kRodata + 4 - 4, 4, 1);
  std::vector<uint8_t> file = m.Build();
  ElfImage image;
  ASSERT_TRUE(OpenElfImage(file.data(), uint32_t(file.size()), &image));
  Allocations a;
  RelocatedObject o;
  ASSERT_TRUE(RelocateObject(image, Host(&a), &o));
  EXPECT_EQ(Word(o.TextBlock + 0x20), 0x04030201u);  // an absolute symbol: unmoved
  FreeRelocatedObject(Host(&a), &o);

  // A new module, since the first one still carries the entry added above. The object is used
  // again too, so its blocks had to be freed before this.
  m = Module();
  // The half-word at 0x1022 also ends at 0x1024. Its symbol is absolute, so the value does not
  // grow and cannot overflow.
  Rel(m.sections[6].bytes, kRodata + 4 - 2, 4, 20);
  file = m.Build();
  ASSERT_TRUE(OpenElfImage(file.data(), uint32_t(file.size()), &image));
  ASSERT_TRUE(RelocateObject(image, Host(&a), &o));
  FreeRelocatedObject(Host(&a), &o);
  EXPECT_EQ(a.live, 0);
}

TEST(Relocation, AFailedAllocationIsNotEnoughMemory) {
  for (uint32_t after : {0u, 1u}) {
    std::vector<uint8_t> file = Module().Build();
    ElfImage image;
    ASSERT_TRUE(OpenElfImage(file.data(), uint32_t(file.size()), &image));
    Allocations a;
    // With 1 the first block is obtained and the second refused, so the zero count below shows
    // that the first was given back.
    a.fail_after = after;
    RelocatedObject o;
    EXPECT_FALSE(RelocateObject(image, Host(&a), &o));
    EXPECT_EQ(o.Error, uint32_t(kRelocationNoMemory));
    EXPECT_EQ(a.live, 0);
  }
}

// Headers and tables that do not lie in the file are refused before any section is read.
TEST(ElfImage, DamagedHeadersAreRefused) {
  size_t table = 0;
  // Build ends the file with the section headers and reports where they start, so one header more
  // than the true count already runs past the end.
  const std::vector<uint8_t> good = Module().Build(&table);
  // The null section and the name table come on top of the module's own. The last valid index is
  // therefore count - 1, and count itself is the first bad one.
  const uint32_t count = uint32_t(Module().sections.size() + 2);
  // The changes write into the finished file: 32 is the offset of the section headers, 46 their
  // entry size, 48 their number and 50 the index of the name table; within a header 16 is the
  // contents' offset and 20 their size. The wrapping cases would look valid in 32-bit sums:
  // 0xFFFFFFFC plus the text's 32 bytes gives 28, well inside the file.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
  } cases[] = {
      {"magic", [](std::vector<uint8_t>& f) { f[1] = 'e'; }},
      {"64-bit class", [](std::vector<uint8_t>& f) { f[4] = 2; }},
      {"big-endian data", [](std::vector<uint8_t>& f) { f[5] = 2; }},
      {"no section headers", [](std::vector<uint8_t>& f) { Put32(f, 32, 0); }},
      {"section-header entries of 44 bytes", [](std::vector<uint8_t>& f) { Put16(f, 46, 44); }},
      {"section headers past the end",
       [](std::vector<uint8_t>& f) { Put32(f, 32, uint32_t(f.size()) - 39); }},
      {"section-header offset that wraps",
       [](std::vector<uint8_t>& f) { Put32(f, 32, 0xFFFFFFF0u); }},
      {"more sections than the file holds",
       [count](std::vector<uint8_t>& f) { Put16(f, 48, uint16_t(count + 1)); }},
      {"name table past the count",
       [count](std::vector<uint8_t>& f) { Put16(f, 50, uint16_t(count)); }},
      {"name table that is no string table", [](std::vector<uint8_t>& f) { Put16(f, 50, 1); }},
      {"section contents past the end",
       [table](std::vector<uint8_t>& f) { Put32(f, table + 40 * 1 + 20, uint32_t(f.size())); }},
      {"section offset that wraps",
       [table](std::vector<uint8_t>& f) { Put32(f, table + 40 * 1 + 16, 0xFFFFFFFCu); }},
      {"shorter than a header", [](std::vector<uint8_t>& f) { f.resize(51); }},
  };
  ElfImage image;
  // The undamaged file has to open first, or the refusals below would prove nothing.
  ASSERT_TRUE(OpenElfImage(good.data(), uint32_t(good.size()), &image));
  for (const Case& c : cases) {
    // A new copy for each case, so that exactly one fault is present at a time.
    std::vector<uint8_t> f = good;
    c.change(f);
    EXPECT_FALSE(OpenElfImage(f.data(), uint32_t(f.size()), &image)) << c.what;
  }
}

TEST(ElfImage, NamesOutsideTheNameTableAreNoNames) {
  size_t table = 0;
  std::vector<uint8_t> f = Module().Build(&table);
  // The name offset is the first word of a section header; this one belongs to section 1, the
  // text, and points far outside the name table. The file must open all the same.
  Put32(f, table + 40 * 1, 0x7FFFFFFF);
  ElfImage image;
  ASSERT_TRUE(OpenElfImage(f.data(), uint32_t(f.size()), &image));
  EXPECT_EQ(image.SectionName(image.Section(1)), nullptr);
  // SectionCount is the answer for a name that is not found. The nameless section must not keep
  // .data from being found at its index 3.
  EXPECT_EQ(image.FindSection(".text"), image.SectionCount);
  EXPECT_EQ(image.FindSection(".data"), 3u);
}

TEST(ElfImage, ApplicationSectionsAndSegmentSections) {
  Image m;
  Section table{".boottable", 1, 2 | 1, 0x00400000, 0, 0, 4, 0, std::vector<uint8_t>(64, 7)};
  // The contents go on after the name with two NULs, so the length of 3 expected below ends at the
  // first NUL and not at the section's size of 5.
  Section exec{".execname", 1, 2, 0x00404000, 0, 0, 1, 0, {'a', 'p', 'p', 0, 0}};
  Section args{".argsection", 8, 2 | 1, 0x00408000, 0, 0, 4, 0, {}};
  args.nobits_size = 0x8000;
  Section text{".text", 1, 2 | 4, 0x00410000, 0, 0, 16, 0, std::vector<uint8_t>(16, 1)};
  m.sections = {table, exec, args, text};
  std::vector<uint8_t> f = m.Build();
  ElfImage image;
  ASSERT_TRUE(OpenElfImage(f.data(), uint32_t(f.size()), &image));
  ApplicationSections found;
  ASSERT_TRUE(FindApplicationSections(image, &found));
  EXPECT_TRUE(found.HasBootTable);
  EXPECT_EQ(found.BootTableAddress, 0x00400000u);
  EXPECT_EQ(found.BootTableSize, 64u);
  EXPECT_EQ(f[found.BootTableOffset], 7);
  // None of the four sections is a REL or RELA one.
  EXPECT_FALSE(found.HasRelocations);
  EXPECT_EQ(found.ArgSectionAddress, 0x00408000u);
  EXPECT_EQ(found.ArgSectionSize, 0x8000u);
  ASSERT_TRUE(found.HasExecName);
  EXPECT_EQ(found.ExecNameLength, 3u);
  uint32_t offset = 0, size = 0;
  bool data = false;
  EXPECT_EQ(FindSegmentSection(image, 0x00410000, &offset, &size, &data), 0u);
  EXPECT_EQ(size, 16u);
  EXPECT_TRUE(data);
  EXPECT_EQ(f[offset], 1);
  EXPECT_EQ(FindSegmentSection(image, 0x00408000, &offset, &size, &data), 0u);
  // The section is found, yet it is NOBITS and has no bytes in the file to load.
  EXPECT_FALSE(data);
  // An address inside the text, but not its start, is not found: the lookup goes by a section's
  // first address and answers 1 here.
  EXPECT_EQ(FindSegmentSection(image, 0x00410004, &offset, &size, &data), 1u);
}

}  // namespace
