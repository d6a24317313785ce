// The CFI query probe: finds how a part answering the query is wired (chips side by side, chip
// width, swapped lanes), and fills a row of the part's own from its query table.
#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_probe.h"
#include "storage/flash/flash_scs.h"

// Indexed by Layout::nameIndex, so the order must match the numbers in CFI_probe and the 6 set in
// tryLayout.
const char* const CfiConfigNames[7] = {"CFI_8_1",  "CFI_8_2",  "CFI_8_4", "CFI_16_1",
                                       "CFI_16_2", "CFI_16_4", "CFI_32_1"};

namespace {

const CfiGeometry kTemplateGeometry = {0, 0, 0, 0, nullptr};

// The null entries are filled by selectCommandSet. The generic chip erase stays in place for
// command sets 1 and 3 and is replaced for 2 and 4.
const FlashChipOps kTemplateOps = {
    nullptr, FLASH_genericEraseChip, nullptr, nullptr, nullptr, nullptr,
    nullptr, FLASH_genericIsErased,
};

// A row filled by CFI identification, with everything it points to.
struct CfiRow {
  FlashChip row;
  char configName[64];
  CfiGeometry geometry;
  CfiEraseBlockRegion regions[CFI_EBR_MAX];
  FlashChipOps ops;
  FlashBusAccessors access;
  uint32_t inUse;
  uint32_t base;
};

CfiRow g_rows[FLASH_CFI_ROWS];

// The row points at members of its own CfiRow, so this must run again after a CfiRow is copied, or
// the copy would still point into the source.
void pointInto(CfiRow* r) {
  r->row.m_configName = r->configName;
  r->geometry.regions = r->regions;
  r->row.m_flashGeometry = &r->geometry;
  r->row.m_ops = &r->ops;
  r->row.m_access = &r->access;
}

void startFromTemplate(CfiRow* r) {
  r->row = CfiGenericChip;
  FLASH_copyText(r->configName, sizeof r->configName, CfiGenericChip.m_configName);
  r->geometry = kTemplateGeometry;
  for (uint32_t i = 0; i < CFI_EBR_MAX; ++i) r->regions[i] = {0, 0};
  r->ops = kTemplateOps;
  r->access = {nullptr, nullptr};
  pointInto(r);
}

// Compares addresses only and ignores inUse, so a released row is still recognised; other chips,
// null included, give null.
CfiRow* rowOf(const FlashChip* chip) {
  for (uint32_t i = 0; i < FLASH_CFI_ROWS; ++i)
    if (chip == &g_rows[i].row) return &g_rows[i];
  return nullptr;
}

// The row an identification at this handle fills: its own, the one of its base address, or a
// free one.
CfiRow* slotFor(const FlashHandle* flash) {
  // Trying the handle's own row and then the row of the same base keeps repeated probes of one
  // part from using up the pool.
  CfiRow* own = rowOf(flash->chip);
  if (own) return own;
  for (uint32_t i = 0; i < FLASH_CFI_ROWS; ++i)
    if (g_rows[i].inUse && g_rows[i].base == flash->base) return &g_rows[i];
  for (uint32_t i = 0; i < FLASH_CFI_ROWS; ++i)
    if (!g_rows[i].inUse) return &g_rows[i];
  return nullptr;
}

// One wiring tried by the probe.
struct Layout {
  FlashWidth bus;
  FlashWidth chip;
  FlashWidth write;  // width of the probe's own writes and of the four-unit read
  uint32_t chips;
  uint16_t code;  // interface code assumed (then the one reported)
  uint32_t swap;
  // When 1, swap is stored in the row's m_byteSwap; when 0 the template's value stays.
  uint32_t setsSwap;
  uint32_t nameIndex;
};

enum Signature { kBothBytes, kOne16, kIndex2k16, kLow16Of32, kByteAndNext, kOne32, kTwo16At4 };

// Byte offset of query unit k for the wiring. Codes 2 and 4 double the spacing of 8-bit chips and
// code 5 that of 16-bit chips: for k = 0x10, one 8-bit chip with code 2 gives 0x20, and one 16-bit
// chip gives 0x20 with code 2 but 0x40 with code 5.
uint32_t queryAddress(const Layout& l, uint32_t k) {
  uint32_t code = l.code == 4 ? 2u : l.code;
  switch (l.chip) {
    case BYTE_1:
      return k * l.chips * (code == 2 ? 2u : 1u);
    case BYTE_2:
      return 2u * k * l.chips * (code == 5 ? 2u : 1u);
    default:
      return 4u * k * l.chips;
  }
}

uint8_t queryByte(uint32_t base, const Layout& l, uint32_t k) {
  uint32_t address = base + queryAddress(l, k);
  // A 64-bit bus is sampled with narrow reads at the unit's lowest address, so only the first
  // chip's table is read.
  if (l.bus == BYTE_8) {
    if (l.chip == BYTE_1) return FLASH_readIndexed8(address, 0, nullptr);
    return (uint8_t)FLASH_readIndexed16(address, 0, nullptr);
  }
  switch (l.chip) {
    case BYTE_1:
      return FLASH_readIndexed8(address, 0, nullptr);
    case BYTE_2: {
      uint16_t v = FLASH_readIndexed16(address, 0, nullptr);
      // On a swapped lane the query byte arrives in the upper half: 0x5100 yields 0x51.
      return (uint8_t)(l.swap ? v >> 8 : v);
    }
    default: {
      uint32_t v = FLASH_readIndexed32(address, 0, nullptr);
      return (uint8_t)(l.swap ? v >> 24 : v);
    }
  }
}

// Table values are stored low byte first: 0x02 at k and 0x00 at k + 1 give 2.
uint16_t query16(uint32_t base, const Layout& l, uint32_t k) {
  return (uint16_t)(queryByte(base, l, k) | (queryByte(base, l, k + 1) << 8));
}

uint32_t query32(uint32_t base, const Layout& l, uint32_t k) {
  return (uint32_t)query16(base, l, k) | ((uint32_t)query16(base, l, k + 2) << 16);
}

// Checks the three signature letters at query units 0x10 to 0x12 and stops at the first mismatch.
// oneChip is written only for kLow16Of32, so the caller must initialise it.
bool signatureFound(uint32_t base, const Layout& l, Signature kind, bool* oneChip) {
  static const uint8_t kLetters[3] = {0x51, 0x52, 0x59};
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t k = 0x10 + i;
    uint32_t letter = kLetters[i];
    uint32_t swapped = l.swap ? letter << 8 : letter;
    uint32_t q = base + queryAddress(l, k);
    switch (kind) {
      case kBothBytes:
        if (FLASH_readIndexed8(base, 2 * k, nullptr) != letter ||
            FLASH_readIndexed8(base, 2 * k + 1, nullptr) != letter)
          return false;
        break;
      case kOne16:
        if (FLASH_readIndexed16(q, 0, nullptr) != swapped) return false;
        break;
      case kIndex2k16:
        // Index 2k of 16-bit units is byte 4k, the offset queryAddress gives for two 16-bit chips;
        // only the chip at the lower address is checked.
        if (FLASH_readIndexed16(base, 2 * k, nullptr) != swapped) return false;
        break;
      case kLow16Of32: {
        uint32_t unit = FLASH_readIndexed32(base, k, nullptr);
        if ((unit & 0xFFFF) != letter) return false;
        // The upper half tells the wirings apart: 0x00510051 is two 16-bit chips, 0x00000051 is
        // one 32-bit chip.
        if (i == 0) *oneChip = unit == letter;
        break;
      }
      case kByteAndNext: {
        // With code 2 the second look lies half a unit spacing further on: units of two chips are
        // 4 bytes apart, so +2, and units of four chips 8 apart, so +4. With code 0 it is simply
        // the neighbouring byte lane.
        uint32_t next = l.chip == BYTE_1 && l.code == 2 ? (l.chips == 4 ? 4u : 2u) : 1u;
        if (FLASH_readIndexed8(q, 0, nullptr) != letter ||
            FLASH_readIndexed8(q + next, 0, nullptr) != letter)
          return false;
        break;
      }
      case kOne32:
        if (FLASH_readIndexed32(q, 0, nullptr) != letter) return false;
        break;
      case kTwo16At4:
        // Offsets 0 and 4 are the first and third of the four 16-bit lanes.
        if (FLASH_readIndexed16(q, 0, nullptr) != letter ||
            FLASH_readIndexed16(q + 4, 0, nullptr) != letter)
          return false;
        break;
    }
  }
  return true;
}

// Command-set selection from the primary command set id.
bool selectCommandSet(uint32_t base, const Layout& l, CfiRow* r, uint16_t* commandSet) {
  uint16_t id = query16(base, l, 0x13);
  *commandSet = id;
  if (id == 1 || id == 3) {
    // The SCS accessors are taken for buses up to 32 bits; a 64-bit bus keeps the generic ones.
    r->access = l.bus <= BYTE_4 ? ScsAccessors[l.bus] : FlashGenericAccessors[BYTE_8];
    r->row.m_programChunk = 0;
    r->ops.setMode = SCS_setMode;
    r->ops.eraseSector = SCS_eraseSector;
    r->ops.isBusy = SCS_isBusy;
    r->ops.isSectorLocked = SCS_isSectorLocked;
    r->ops.unlockSector = SCS_unlockSector;
    return true;
  }
  if (id == 2 || id == 4) {
    r->ops.setMode = AMD_setMode;
    r->ops.eraseChip = AMD_eraseChip;
    r->ops.eraseSector = AMD_eraseSector;
    r->ops.isBusy = AMD_isBusy;
    r->row.m_programChunk = 1;
    // Unit 0x15 holds the position of the extended table. The lock query is installed only for a
    // version 1.3 table whose byte 9 is 4; otherwise isSectorLocked stays null.
    uint32_t p = query16(base, l, 0x15);
    if (queryByte(base, l, p) == 'P' && queryByte(base, l, p + 1) == 'R' &&
        queryByte(base, l, p + 2) == 'I' && queryByte(base, l, p + 3) == '1' &&
        queryByte(base, l, p + 4) == '3' && queryByte(base, l, p + 9) == 4)
      r->ops.isSectorLocked = AMD_isSectorLocked;
    return true;
  }
  // Any other command set refuses the layout, even though the signature matched.
  return false;
}

bool readGeometry(uint32_t base, Layout& l, CfiRow* r, uint16_t commandSet) {
  CfiGeometry& g = r->geometry;
  g.log2DeviceSize = queryByte(base, l, 0x27);
  uint16_t code = query16(base, l, 0x28);
  if (code == 0xFFFF) return false;
  // The reported code must confirm the assumed one, which separates wirings that differ only in
  // code. The one exception is a reported 1 where 2 was assumed.
  if (code != l.code && !(code == 1 && l.code == 2)) return false;
  g.interfaceCode = code;
  l.code = code;
  g.log2WriteBuffer = query16(base, l, 0x2A);
  uint8_t count = queryByte(base, l, 0x2C);
  // Checked before the loop below, which would otherwise write past the row's region array.
  if (count > CFI_EBR_MAX) return false;
  g.eraseBlockRegionCount = count;
  bool reverse = false;
  uint32_t p = query16(base, l, 0x15);
  if (queryByte(base, l, p) == 'P' && queryByte(base, l, p + 1) == 'R' &&
      queryByte(base, l, p + 2) == 'I') {
    uint8_t major = queryByte(base, l, p + 3);
    uint8_t minor = queryByte(base, l, p + 4);
    if (major == '1' && minor == '0' && p == 0x41) return false;
    uint8_t bootFlag = queryByte(base, l, p + 0x0F);
    // A boot flag of 3 means the regions are stored in reverse. A version 1.3 table is believed
    // for either command set family, a version 1.1 table only for command set 2.
    reverse = (major == '1' && minor == '3' && bootFlag == 3) ||
              (commandSet == 2 && major == '1' && minor == '1' && bootFlag == 3);
  }
  for (uint32_t i = 0; i < count; ++i) {
    // The low half is the block count minus one, the high half the block size in 256-byte units:
    // 0x0100001E is 31 blocks of 64 KB.
    uint32_t v = query32(base, l, 0x2D + 4 * i);
    // With four regions and reverse set, the first one read goes to index 3 and the last to index
    // 0.
    uint32_t at = reverse ? count - 1u - i : i;
    r->regions[at].countMinus1 = (uint16_t)v;
    r->regions[at].sizeDiv256 = (uint16_t)(v >> 16);
  }
  return true;
}

// One attempt: command, signature, command set and geometry.  On success the part's row is
// committed and bound; on failure a part that changed is returned to read mode.
bool tryLayout(FlashHandle* flash, CfiRow* slot, Layout l, uint32_t commandIndex, uint64_t command,
               const uint64_t* preamble, Signature kind) {
  uint32_t base = flash->base;
  // Taken before the preamble and the command, so that a failed attempt can tell whether its
  // writes changed what the part answers.
  FlashFirstUnits before = FLASH_readFirstUnits(base, l.write);
  if (preamble) FLASH_writeIndexedWidth(l.write, base, 0, *preamble, nullptr);
  FLASH_writeIndexedWidth(l.write, base, commandIndex, command, nullptr);

  bool oneChip = false;
  bool accepted = false;
  CfiRow work;
  // The attempt is built in a local row, so a refused layout leaves the slot, and any handle bound
  // to it, untouched.
  startFromTemplate(&work);
  if (signatureFound(base, l, kind, &oneChip)) {
    // One 32-bit chip has its units at the same offsets, 4k, as two 16-bit chips, so the table can
    // be read on without a new command. It must then report code 3.
    if (kind == kLow16Of32 && oneChip) {
      l.chip = BYTE_4;
      l.chips = 1;
      l.code = 3;
      l.nameIndex = 6;
    }
    FLASH_copyText(work.configName, sizeof work.configName, CfiConfigNames[l.nameIndex]);
    work.row.m_flashWidth = l.bus;
    work.row.m_chipWidth = l.chip;
    work.geometry.interfaceCode = l.code;
    work.access = FlashGenericAccessors[l.bus];
    if (l.setsSwap) work.row.m_byteSwap = l.swap;
    uint16_t commandSet = 0;
    // The order matters: selectCommandSet sets commandSet, which readGeometry needs for its region
    // order.
    accepted =
        selectCommandSet(base, l, &work, &commandSet) && readGeometry(base, l, &work, commandSet);
  }
  if (!accepted) {
    // If the first units read as before, nothing is written back.
    if (FLASH_firstUnitsChanged(base, l.write, before)) {
      // Which command set the part obeys is not settled here, so both read-mode commands are sent:
      // 0xFF for the Intel style, 0xF0 for the AMD style.
      FLASH_writeIndexedWidth(l.write, base, 0,
                              FLASH_replicateLayout(l.write, l.chip, l.swap, 0xFF), nullptr);
      FLASH_writeIndexedWidth(l.write, base, 0,
                              FLASH_replicateLayout(l.write, l.chip, l.swap, 0xF0), nullptr);
      // The command may have reached chips of lanes this layout does not write (a chip of a
      // wider bus): they are returned to read mode too, or a later layout would find them still
      // answering the query and be taken for the wrong wiring.
      FLASH_writeIndexed64(base, 0, ~(uint64_t)0, nullptr);
      FLASH_writeIndexed64(base, 0, 0xF0F0F0F0F0F0F0F0ull, nullptr);
    }
    return false;
  }
  *slot = work;
  // The copy above still points into the local row, which ends with this call. Its inUse and base
  // were not set either, so they are filled in next.
  pointInto(slot);
  slot->inUse = 1;
  slot->base = base;
  flash->chip = &slot->row;
  FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  return true;
}

}  // namespace

// Copied as the starting point of each attempt. It is not one of g_rows, so CFI_isGenericRow
// answers 0 for it.
const FlashChip CfiGenericChip = {
    "",     "CFI enabled", "CFI_16_1",         0,       0x01,          0,       0,
    BYTE_1, BYTE_1,        &kTemplateGeometry, nullptr, &kTemplateOps, nullptr,
};

uint32_t CFI_isGenericRow(const FlashChip* chip) { return rowOf(chip) ? 1u : 0u; }

// Clears only the marks: a handle still bound keeps pointing at its row, which a later probe may
// refill for another base.
void CFI_releaseRows(void) {
  for (uint32_t i = 0; i < FLASH_CFI_ROWS; ++i) g_rows[i].inUse = 0;
}

// Tries the wirings in a fixed order and keeps the first one accepted, answering 1. Answers 0 when
// none fits or, before any bus cycle, when no row is free.
uint32_t CFI_probe(FlashHandle* flash) {
  CfiRow* slot = slotFor(flash);
  if (!slot) return 0;

  // The layouts in the order they are tried.
  const Layout x8on8 = {BYTE_1, BYTE_1, BYTE_1, 1, 2, 0, 0, 0};
  const Layout x16on16 = {BYTE_2, BYTE_2, BYTE_2, 1, 2, 0, 1, 3};
  const Layout x16x2 = {BYTE_4, BYTE_2, BYTE_2, 2, 2, 0, 1, 4};
  const Layout x16x2w = {BYTE_4, BYTE_2, BYTE_4, 2, 2, 0, 0, 4};
  const Layout x8x2 = {BYTE_2, BYTE_1, BYTE_2, 2, 2, 0, 0, 1};
  const Layout x8x4 = {BYTE_4, BYTE_1, BYTE_4, 4, 2, 0, 0, 2};
  const Layout x32 = {BYTE_4, BYTE_4, BYTE_4, 1, 5, 0, 0, 6};
  const Layout x16x4 = {BYTE_8, BYTE_2, BYTE_8, 4, 2, 0, 0, 5};

  Layout l = x8on8;
  // The command index counts units of the layout's write width: 0xAA bytes here, while 0x55 16-bit
  // units below reach the same byte offset 0xAA.
  if (tryLayout(flash, slot, l, 0xAA, 0x98, nullptr, kBothBytes)) return 1;

  l = x16on16;
  if (tryLayout(flash, slot, l, 0x55, 0x0098, nullptr, kOne16)) return 1;
  if (tryLayout(flash, slot, l, 0x555, 0x0098, nullptr, kOne16)) return 1;
  // Code 5 doubles the unit spacing, so the index doubles too: 0xAA 16-bit units is byte 0x154,
  // where queryAddress puts unit 0x55.
  l.code = 5;
  if (tryLayout(flash, slot, l, 0xAA, 0x0098, nullptr, kOne16)) return 1;

  l = x16x2;
  if (tryLayout(flash, slot, l, 0xAA, 0x0098, nullptr, kIndex2k16)) return 1;
  if (tryLayout(flash, slot, l, 0xAAA, 0x0098, nullptr, kIndex2k16)) return 1;

  l = x16x2w;
  // Written at the base before the command, putting 0xFF in each 16-bit lane.
  const uint64_t readArray32 = 0x00FF00FFu;
  if (tryLayout(flash, slot, l, 0x55, 0x00980098u, &readArray32, kLow16Of32)) return 1;

  l = x8x2;
  if (tryLayout(flash, slot, l, 0xAA, 0x9898, nullptr, kByteAndNext)) return 1;
  // Code 0 halves the unit spacing, and the command index is halved with it.
  l.code = 0;
  if (tryLayout(flash, slot, l, 0x55, 0x9898, nullptr, kByteAndNext)) return 1;

  l = x8x4;
  if (tryLayout(flash, slot, l, 0xAA, 0x98989898u, nullptr, kByteAndNext)) return 1;
  l.code = 0;
  if (tryLayout(flash, slot, l, 0x55, 0x98989898u, nullptr, kByteAndNext)) return 1;

  l = x32;
  if (tryLayout(flash, slot, l, 0x55, 0x00000098u, nullptr, kOne32)) return 1;
  // The code does not affect 32-bit chip addresses, so this repeats the same cycles and differs
  // only in the code readGeometry accepts.
  l.code = 3;
  if (tryLayout(flash, slot, l, 0x55, 0x00000098u, nullptr, kOne32)) return 1;

  l = x16x4;
  const uint64_t readArray64 = 0x00FF00FF00FF00FFull;
  if (tryLayout(flash, slot, l, 0x55, 0x0098009800980098ull, &readArray64, kTwo16At4)) return 1;

  // The swapped wirings come last. The command moves to the upper byte, 0x9800, and the letters
  // are expected there too, as 0x5100 for the first.
  l = x16on16;
  l.swap = 1;
  if (tryLayout(flash, slot, l, 0x55, 0x9800, nullptr, kOne16)) return 1;
  l = x16x2;
  l.swap = 1;
  if (tryLayout(flash, slot, l, 0xAA, 0x9800, nullptr, kIndex2k16)) return 1;
  return 0;
}
