// Placing and relocating a module.
#include "kernel_services/loader/relocation.h"

#include <string.h>

using namespace elf;

namespace {

// Loads an i386 ELF object into one block for read-only sections and one for writable ones, then
// fixes its contents for the new addresses. RelocateObject drives the steps in a fixed order:
// Layout measures the two address ranges, AllocateBlock sizes blocks from them, CopySections fills
// the blocks and ApplySection patches the copied bytes. Work carries the ranges, the output and
// the error between the steps. Each block keeps the spacing its sections had at link time, so one
// displacement per block maps an old address to a new one.
struct Range {
  uint32_t Low, High;  // [Low, High) of link addresses; High == Low when empty
  uint32_t Align;
  // Tells an empty range from one that starts at address 0, so the first section sets both bounds
  // instead of being compared with zeros.
  bool Any;
  // Gaps between sections become part of the range: 0x1000 with size 0x200 and 0x1300 with size
  // 0x80 give [0x1000, 0x1380). Address + Size cannot wrap here because Layout refuses such
  // sections first.
  void Widen(const ElfSection& s) {
    if (!Any || s.Address < Low) Low = s.Address;
    if (!Any || s.Address + s.Size > High) High = s.Address + s.Size;
    if (s.Align > Align) Align = s.Align;
    Any = true;
  }
};

// Layout, CopySections and ApplySection must agree on which sections have a place in a block, so
// they all ask here.
bool Placed(const ElfSection& s) {
  return s.Allocated() && (s.Type == kProgbits || s.Type == kNobits);
}

bool Writable(const ElfSection& s) { return (s.Flags & kFlagWrite) != 0; }

struct Work {
  const ElfImage& image;
  const RelocationHost& host;
  RelocatedObject* out;
  Range text, data;
  bool checksum_seen;

  // Returns false so that a caller can record the error and leave in one statement.
  bool Fail(uint32_t error, uint32_t detail = 0) {
    out->Error = error;
    out->Detail = detail;
    return false;
  }
  const Range& RangeOf(const ElfSection& s) const { return Writable(s) ? data : text; }
  uint8_t* BlockOf(const ElfSection& s) const {
    return Writable(s) ? out->DataBlock : out->TextBlock;
  }
  // The block's address of a link address of section s (which lies in its range).
  uint32_t NewAddress(const ElfSection& s, uint32_t link) const {
    // With Low 0x1000 and the block at 0x5000, link address 0x1234 becomes 0x5234.
    return uint32_t(uintptr_t(BlockOf(s))) + (link - RangeOf(s).Low);
  }
};

// A block for range r whose address is congruent to r.Low modulo the largest alignment, so
// that every section keeps its own alignment; zero-filled.
bool AllocateBlock(Work& w, const Range& r, void** allocation, uint8_t** block) {
  // A section alignment of 0 means no constraint, and the masks below need at least 1.
  uint32_t align = r.Align ? r.Align : 1;
  uint32_t size = r.High - r.Low;
  // Keeps size + align from wrapping to a small request. The extra align bytes leave room to shift
  // the block's start forward.
  if (size > 0xFFFFFFFFu - align) return false;
  *allocation = w.host.Allocate(w.host.Context, size + align);
  if (!*allocation) return false;
  uintptr_t base = uintptr_t(*allocation);
  uintptr_t want = r.Low & (align - 1);
  // With alignment 16 and Low 0x1008, a base of 0x5004 gives 0x5008. A base of 0x500C first gives
  // 0x5008, which lies before the allocation, so one more step makes it 0x5018.
  uintptr_t at = (base & ~uintptr_t(align - 1)) + want;
  if (at < base) at += align;
  *block = reinterpret_cast<uint8_t*>(at);
  // Clears the gaps between sections too, which CopySections does not write.
  memset(*block, 0, size);
  return true;
}

bool Layout(Work& w) {
  // Only i386 code runs here.
  if (w.image.Machine != kMachine386) return w.Fail(kRelocationInvalidElf);
  bool after_writable = false;
  for (uint32_t i = 0; i < w.image.SectionCount; i++) {
    ElfSection s = w.image.Section(i);
    if (!Placed(s)) continue;
    // The alignment is a power of two, and the section does not wrap the address space.
    if (s.Align & (s.Align - 1)) return w.Fail(kRelocationInvalidElf);
    // Compares with the room left below 2^32, since the sum itself could wrap and look small.
    if (s.Address > 0xFFFFFFFFu - s.Size) return w.Fail(kRelocationInvalidElf);
    if (Writable(s)) {
      w.data.Widen(s);
      after_writable = true;
    } else {
      // In section order, the read-only sections must come before the writable ones; a read-only
      // section after a writable one is refused.
      if (after_writable) return w.Fail(kRelocationInvalidElf);
      w.text.Widen(s);
    }
  }
  // Text is required because the entry point must lie in it; data is optional.
  if (!w.text.Any) return w.Fail(kRelocationInvalidElf);
  // The entry lies in the text.
  if (w.image.Entry < w.text.Low || w.image.Entry >= w.text.High)
    return w.Fail(kRelocationInvalidElf);
  return true;
}

bool CopySections(Work& w) {
  for (uint32_t i = 0; i < w.image.SectionCount; i++) {
    ElfSection s = w.image.Section(i);
    if (!Placed(s)) continue;
    // The section keeps its distance from the lowest address of its range, which is what
    // NewAddress assumes.
    uint8_t* to = w.BlockOf(s) + (s.Address - w.RangeOf(s).Low);
    if (s.Type == kNobits) {
      memset(to, 0, s.Size);
    } else if (w.host.ReadSection) {
      // When the host supplies a reader, contents go from the file straight into the block;
      // otherwise they are copied from the image in memory.
      if (!w.host.ReadSection(w.host.Context, s.Offset, to, s.Size))
        return w.Fail(kRelocationFileError);
    } else {
      const uint8_t* from = w.image.SectionBytes(s);
      if (!from) return w.Fail(kRelocationInvalidElf);
      memcpy(to, from, s.Size);
    }
  }
  return true;
}

// The symbol table of a relocation section: its bytes and entry count, checked.
bool SymbolTable(const Work& w, const ElfSection& rel, const uint8_t** symbols, uint32_t* count,
                 ElfSection* table) {
  // The Link field comes from the file, so it is bounded before it is used as a section index.
  if (rel.Link >= w.image.SectionCount) return false;
  *table = w.image.Section(rel.Link);
  if (table->Type != kSymtab || table->EntrySize != kSymbolSize) return false;
  *symbols = w.image.SectionBytes(*table);
  if (!*symbols) return false;
  *count = table->Size / kSymbolSize;
  return true;
}

// Compares the first absolute symbol with a nonzero value to the host's BuildChecksum. Absolute
// symbols of value 0, such as ELF file-name symbols, are passed over. If no symbol qualifies, the
// module is refused as a mismatch.
bool CheckBuildChecksum(Work& w, const uint8_t* symbols, uint32_t count) {
  if (w.checksum_seen) return true;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* sym = symbols + i * kSymbolSize;
    if (Load16(sym + 14) != kSectionAbsolute || Load32(sym + 4) == 0) continue;
    if (Load32(sym + 4) != w.host.BuildChecksum) return w.Fail(kRelocationChecksum);
    w.checksum_seen = true;
    return true;
  }
  return w.Fail(kRelocationChecksum);
}

bool ApplySection(Work& w, const ElfSection& rel, uint32_t* entry_index) {
  const bool with_addend = rel.Type == kRela;
  // A RELA entry has three words (offset, info, addend); a REL entry has only the first two.
  const uint32_t entry_size = with_addend ? 12 : 8;
  if (rel.Link >= w.image.SectionCount || rel.Info >= w.image.SectionCount ||
      rel.EntrySize != entry_size)
    return w.Fail(kRelocationInvalidElf);
  const uint8_t* entries = w.image.SectionBytes(rel);
  const uint8_t* symbols = nullptr;
  uint32_t symbol_count = 0;
  ElfSection symtab;
  if (!entries || !SymbolTable(w, rel, &symbols, &symbol_count, &symtab))
    return w.Fail(kRelocationInvalidElf);
  // Comes before the test of the target, so a relocation section for unloaded data can also settle
  // the check. After one success, later calls return at once.
  if (!CheckBuildChecksum(w, symbols, symbol_count)) return false;
  ElfSection target = w.image.Section(rel.Info);
  // Relocations of sections that are not loaded (debugging data) have nothing to change.
  if (!Placed(target)) {
    *entry_index += rel.Size / entry_size;
    return true;
  }
  const Range& place_range = w.RangeOf(target);
  // The index runs on across relocation sections, and skipped ones add their entries as well, so a
  // reported number counts from the first relocation section processed.
  for (uint32_t k = 0; k + entry_size <= rel.Size; k += entry_size, ++*entry_index) {
    const uint8_t* e = entries + k;
    const uint32_t offset = Load32(e), info = Load32(e + 4);
    const uint32_t addend = with_addend ? Load32(e + 8) : 0;
    // An info word of 0x0502 means type 2 against symbol 5.
    const uint32_t type = info & 0xFF, symbol = info >> 8;
    const uint32_t width = RelocationWidth(type);
    if (!width) return w.Fail(kRelocationUnknownType, type);
    // The whole field lies in the place's block.
    if (offset < place_range.Low || offset > place_range.High ||
        width > place_range.High - offset)
      return w.Fail(kRelocationInvalidElf);
    if (symbol >= symbol_count) return w.Fail(kRelocationInvalidElf);
    const uint8_t* sym = symbols + symbol * kSymbolSize;
    const uint32_t value = Load32(sym + 4);
    const uint16_t index = Load16(sym + 14);
    // An absolute symbol does not move, so its new value is its link value.
    uint32_t symbol_new = value;
    if (index != kSectionAbsolute) {
      if (index == kSectionUndefined || index >= w.image.SectionCount)
        return w.Fail(kRelocationInvalidElf);
      ElfSection home = w.image.Section(index);
      const Range& r = w.RangeOf(home);
      // The value may equal High, as with a symbol that marks the end of a block. It is held to
      // the block's range, not to its own section, because the whole block moves together.
      if (!Placed(home) || value < r.Low || value > r.High) return w.Fail(kRelocationInvalidElf);
      symbol_new = w.NewAddress(home, value);
    }
    uint8_t* place = w.BlockOf(target) + (offset - place_range.Low);
    uint32_t r = ApplyRelocation(type, place, offset, w.NewAddress(target, offset), value,
                                 symbol_new, with_addend, addend);
    // An out-of-range error reports which entry failed; other errors report the type.
    if (r) return w.Fail(r, r == kRelocationOutOfRange ? *entry_index : type);
  }
  return true;
}

bool DefinesStdLibrary(const ElfImage& image) {
  uint32_t symtab_index = image.FindSection(".symtab"), strtab_index = image.FindSection(".strtab");
  if (symtab_index == image.SectionCount || strtab_index == image.SectionCount) return false;
  ElfSection symtab = image.Section(symtab_index), strtab = image.Section(strtab_index);
  const uint8_t* symbols = image.SectionBytes(symtab);
  const uint8_t* strings = image.SectionBytes(strtab);
  if (!symbols || !strings) return false;
  static const char kName[] = "__mox_stdlib";
  for (uint32_t i = 0; i + 1 <= symtab.Size / kSymbolSize; i++) {
    const uint8_t* sym = symbols + i * kSymbolSize;
    uint32_t name = Load32(sym);
    if (Load16(sym + 14) == kSectionUndefined || name >= strtab.Size) continue;
    // The 13 bytes compared include the terminating zero, so a longer name with this beginning
    // does not match. The size test keeps the comparison inside the string table.
    if (strtab.Size - name >= sizeof kName && memcmp(strings + name, kName, sizeof kName) == 0)
      return true;
  }
  return false;
}

}  // namespace

const char* RelocationErrorText(uint32_t error) {
  switch (error) {
    case kRelocationFileError: return "file input/output error.\n";
    case kRelocationNoMemory: return "not enough memory.\n";
    case kRelocationInvalidElf: return "invalid ELF file.\n";
    case kRelocationUnknownType: return "unrecognized relocation type error, type = %d.\n";
    case kRelocationChecksum: return "checksum validation error.\n";
    case kRelocationOutOfRange: return "out of range relocation, rela #%d.\n";
    default: return "invalid ELF file.\n";
  }
}

uint32_t RelocationWidth(uint32_t type) {
  switch (type) {
    case kR386_32:
    case kR386_PC32:
    case kR386_PLT32: return 4;
    case kR386_16:
    case kR386_PC16: return 2;
    default: return 0;
  }
}

uint32_t ApplyRelocation(uint32_t type, uint8_t* place, uint32_t place_link, uint32_t place_new,
                         uint32_t symbol_link, uint32_t symbol_new, bool has_addend,
                         uint32_t addend) {
  const bool pc = type == kR386_PC32 || type == kR386_PLT32 || type == kR386_PC16;
  const uint32_t width = RelocationWidth(type);
  // A type without a width is refused before place is read or written.
  if (!width) return kRelocationUnknownType;
  // For an absolute REL field holding 0x1010 against a symbol moved from 0x1000 to 0x5000, the
  // result is 0x5010. A PC-relative field whose symbol and place move equally keeps its value.
  if (width == 4) {
    uint32_t v;
    if (has_addend) {
      v = symbol_new + addend - (pc ? place_new : 0);
    } else {
      // The stored value is the link-time result: move it by the symbol's (and the place's)
      // displacement.
      v = Load32(place) + (symbol_new - symbol_link) - (pc ? place_new - place_link : 0);
    }
    Store32(place, v);
    return 0;
  }
  // A 16-bit field keeps only the low half of the link-time result; the addend is what sets
  // it apart from the link-time symbol (and place), taken as a small signed number.
  int32_t a;
  if (has_addend) {
    a = int32_t(addend);
  } else {
    uint32_t link_base = symbol_link - (pc ? place_link : 0);
    // With the symbol linked at 0x12340 and 0x2344 stored, the low halves differ by 4, so the
    // addend is 4. Reading the difference as signed limits it to -32768 through 32767.
    a = int16_t(uint16_t(Load16(place) - uint16_t(link_base)));
  }
  const int32_t v = int32_t(symbol_new + uint32_t(a) - (pc ? place_new : 0));
  // GNU ld's rule: an absolute 16-bit field holds a signed or an unsigned value, a PC-relative
  // one a signed value.
  const int32_t high = pc ? 32767 : 65535;
  // The field is written only if the value fits: a symbol now at 0x8000 plus 4 is accepted when
  // absolute, but one at 0x12340 is not.
  if (v < -32768 || v > high) return kRelocationOutOfRange;
  Store16(place, uint16_t(v));
  return 0;
}

// Each step runs only while ok holds, since it relies on the ones before: allocation needs the
// ranges, copying needs the blocks, and REL entries read their addends from the copied bytes.
bool RelocateObject(const ElfImage& image, const RelocationHost& host, RelocatedObject* out) {
  // Null allocation pointers let the failure path call FreeRelocatedObject no matter how far the
  // work got.
  memset(out, 0, sizeof *out);
  out->DataOffset = -1;
  Work w{image, host, out, {}, {}, false};
  bool ok = Layout(w);
  if (ok && !AllocateBlock(w, w.text, &out->TextAllocation, &out->TextBlock))
    ok = w.Fail(kRelocationNoMemory);
  if (ok && w.data.Any && !AllocateBlock(w, w.data, &out->DataAllocation, &out->DataBlock))
    ok = w.Fail(kRelocationNoMemory);
  if (ok) ok = CopySections(w);
  uint32_t entry_index = 0;
  for (uint32_t i = 0; ok && i < image.SectionCount; i++) {
    ElfSection s = image.Section(i);
    if ((s.Type == kRela || s.Type == kRel) && s.Size) ok = ApplySection(w, s, &entry_index);
  }
  if (!ok) {
    // Saved first because clearing the object would wipe out the reason for the failure.
    uint32_t error = out->Error, detail = out->Detail;
    FreeRelocatedObject(host, out);
    memset(out, 0, sizeof *out);
    out->DataOffset = -1;
    out->Error = error;
    out->Detail = detail;
    return false;
  }
  out->TextSize = w.text.High - w.text.Low;
  out->DataSize = w.data.Any ? w.data.High - w.data.Low : 0;
  // Adding this to a link address gives the run address: a block at 0x5008 for Low 0x1008 gives
  // 0x4000. A block below its link address gives a negative offset.
  out->TextOffset = int32_t(uint32_t(uintptr_t(out->TextBlock)) - w.text.Low);
  if (w.data.Any) out->DataOffset = int32_t(uint32_t(uintptr_t(out->DataBlock)) - w.data.Low);
  out->Entry = uint32_t(uintptr_t(out->TextBlock)) + (image.Entry - w.text.Low);
  // Done after the relocations, since they too write into the code.
  if (host.SynchronizeCode) {
    for (uint32_t i = 0; i < image.SectionCount; i++) {
      ElfSection s = image.Section(i);
      if (Placed(s) && s.Type == kProgbits && (s.Flags & kFlagExec) && !Writable(s))
        host.SynchronizeCode(host.Context, w.NewAddress(s, s.Address), s.Size);
    }
  }
  out->HasOwnStdLibrary = DefinesStdLibrary(image);
  // kRelocationFileError is 0 as well, so the return value, not this field, tells success from
  // failure.
  out->Error = 0;
  return true;
}

// Clearing the pointers makes a second call free nothing. Entry, offsets and sizes keep their old
// values.
void FreeRelocatedObject(const RelocationHost& host, RelocatedObject* object) {
  if (object->TextAllocation) host.Free(host.Context, object->TextAllocation);
  if (object->DataAllocation) host.Free(host.Context, object->DataAllocation);
  object->TextAllocation = object->DataAllocation = nullptr;
  object->TextBlock = object->DataBlock = nullptr;
}
