// The whole device table: its order and count, the duplicated row, and every row's layout
// against its size and the widths its name states.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/flash/flash.h"
#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_scs.h"

namespace {

// Checks the flash chip table as plain data: the rows are read and compared with lists written
// here, and no flash is programmed or erased. One helper copies the null-terminated table into a
// vector, another adds up a row's erase regions, and a third turns a configuration name into a
// chip width and chip count, which gives the layout test a second source to hold each row against.
// The remaining tests pin chosen rows field by field, and then the operation and accessor tables
// that chosen rows point to. The tests share no changing state and can run in any order.
const char* const kExpectedOrder[] = {
    "I28F800B5T_16_1",
    "I28F800B5B_16_1",
    "LH28F800BT_16_1",
    "LH28F800BB_16_1",
    "I28F400B3T_1",
    "I28F400B3B_1",
    "I28F800B3T_1",
    "I28F800B3B_1",
    "I28F160B3T_1",
    "I28F160B3B_1",
    "I28F320B3T_1",
    "I28F320B3B_1",
    "I28F640B3T_1",
    "I28F640B3B_1",
    "I28F800F3T_1",
    "I28F800F3B_1",
    "I28F160F3T_1",
    "I28F160F3B_1",
    "I28F400B3T_2",
    "I28F400B3B_2",
    "I28F800B3T_2",
    "I28F800B3B_2",
    "I28F160B3T_2",
    "I28F160B3B_2",
    "I28F320B3T_2",
    "I28F320B3B_2",
    "I28F640B3T_2",
    "I28F640B3B_2",
    "I28F800F3T_2",
    "I28F800F3B_2",
    "I28F160F3T_2",
    "I28F160F3B_2",
    "I28F320J3A_8_1",
    "I28F640J3A_8_1",
    "I28F128J3A_8_1",
    "I28F128J3_8_4_custom",
    "I28F320J5_8_1",
    "I28F640J5_8_1",
    "I28F128J3A_16_2",
    "I28F256J3C_8_1",
    "I28F256J3C_8_2",
    "I28F128J3A_BR_16_1",
    "I28F800B3_T_1 byte_swapped",
    "I28F800B3_B_1 byte_swapped",
    "SM73228_1",
    "SM73228_1",
    "SM73248_1",
    "SM73288_1",
    "Am29F010_1",
    "Am29F040B_1",
    "Am29F080B_1",
    "Am29F016D_1",
    "Am29F017D_1",
    "Am29F032B_1",
    "Am29LV040B_1",
    "M29W040B_1",
    "Am29LV081B_1",
    "Am29LV017D_1",
    "Am29LV033C_1",
    "Am29LV065D_1",
    "Am29F004B_1",
    "Am29LV004BB_1",
    "Am29LV004BT_1",
    "Am29LV008B_1",
    "Am29LV116DT_1",
    "Am29LV116DB_1",
    "Am29F040B_2",
    "Am29LV004BT_2",
    "Am29F016D_2",
    "Am29F040B_4",
    "Am29F080B_4",
    "Am29BL162CB_1",
    "Am29BL162CB_2",
    "Am29F040B_osprey",
    "Am29LV200BT_8_1",
    "Am29LV200BB_8_1",
    "Am29LV400BT_8_1",
    "Am29LV400BB_8_1",
    "Am29LV800BT_8_1",
    "Am29LV800BB_8_1",
    "M29W400BT_8_1",
    "M29W400BB_8_1",
    "M29W400BT_8_2",
    "M29W400BB_8_2",
    "M29W400BT_8_4",
    "M29W400BB_8_4",
    "M29W400BT_16_1",
    "M29W400BB_16_1",
    "M29W400BT_16_2",
    "M29W400BB_16_2",
    "M29W800BB_8_2",
    "M29W800AB1_8_1",
    "PSD4256G6V_16_1",
    "PSD4256G6V_8_1",
    "Am29LV160BT_8_1",
    "Am29LV160BB_8_1",
    "Am29LV320DT_8_1",
    "Am29LV320DB_8_1",
    "Am29DL640D_8_1",
    "Am29LV400BT_16_1",
    "Am29LV400BB_16_1",
    "Am29LV800BT_16_1",
    "Am29LV800BB_16_1",
    "Am29LV160BT_16_1",
    "Am29LV160BB_16_1",
    "Am29LV320DT_16_1",
    "Am29LV320DB_16_1",
    "MX29L3211_16_1",
    "MX29L1611_16_1",
    "Am29DL323CT_16_1",
    "Am29DL323CB_16_1",
    "Am29LV640D_16_1",
    "Am29LV800BT_16_2",
    "Am29LV800BB_16_2",
    "Am29LV160BT_16_2",
    "Am29LV160BB_16_2",
    "Am29LV320DT_16_2",
    "Am29LV320DB_16_2",
    "Am29DL323CT_16_2",
    "Am29DL323CB_16_2",
    "Am29LV640D_16_2",
    "Am29PDL128G_32_8interleaved",
    "AT49xV16x4A_16_1",
    "AT49BV802A_16_1",
    "AT49LV8011_16_1",
    "AT49LV8011T_16_1",
    "AT49xV16x_8_2",
    "AT49xV16x_16_2",
    "AT49BV6416_1",
    "AT49BV4096A_1",
    "AT49BV4096A_2",
    "AT52BR322xA_1",
    "AT52BR322xAT_1",
    "MBM29LV400TC_8_1",
    "MBM29LV400BC_8_1",
    "MBM29LV400TC_16_1",
    "MBM29LV400BC_16_1",
    "MBM29PL160TD_16_2",
    "MBM29PL160BD_16_2",
    "ML67Q4003/5003_1",
    "ML67Q4002/5002_1",
    "SST39xF200A_1",
    "SST39xF400A_1",
    "SST39xF800A_1",
    "SST39xF160_1",
    "SST39xF160_2",
    "AT29LV1024_1",
    "TMS28F033_1",
    "PPC563C3F_1",
    "PPC565C3F_1",
    "MT28S4M16LC_2",
    "I28F640J3A_16_4",
    "I28F128J3A_16_4",
    "I28F128J3A_16_2_ona64bitbus",
    "I28F160F3T_16_4",
    "I28F320C3T_16_4",
    "I28F800B5_4_osprey",
    "Am29LV800BT_16_4",
    "Am29LV800BB_16_4",
    "Am29DL322DTR_16_4",
    "Am29DL323DB_16_4",
    "Am29DL323DB_BR_16_4",
    "Am29LV160DB_16_4",
    "Am29LV160DT_16_4",
};

// Stops at the table's null entry rather than at a stored length, so the first test can hold this
// count against FLASH_getChipListLength(). The vector borrows the table's pointers and owns
// nothing.
std::vector<const FlashChip*> rows() {
  std::vector<const FlashChip*> r;
  for (uint32_t i = 0; FlashChipList[i]; ++i) r.push_back(FlashChipList[i]);
  return r;
}

// Adds up the regions in their stored encoding: the count is kept less one and the size in units
// of 256 bytes, with 0 standing for 128-byte blocks. For I28F400B3T that is 7 blocks of 64 KB and
// 8 of 8 KB, 512 KB in all, or 1 << 19. The sum is 64-bit so that a large part cannot wrap it.
uint64_t regionBytes(const CfiGeometry* g) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < g->eraseBlockRegionCount; ++i) {
    const CfiEraseBlockRegion& r = g->regions[i];
    sum += uint64_t(r.sizeDiv256 ? r.sizeDiv256 * 256u : 128u) * (r.countMinus1 + 1u);
  }
  return sum;
}

// What a configuration name says: the chip's data bits (0 when the name leaves them to the
// part) and the number of chips side by side.
struct NameWidths {
  unsigned chipBits;
  unsigned chips;
};

// Reads a name from its end: the last field is the chip count, and the field before it is the chip
// width if it starts with a digit. "Am29LV160BB_16_2" gives {16, 2} and "I28F400B3T_2" gives {0,
// 2}. Each return uses the comma operator to fill *out and answer true. On false, *out is left
// untouched.
bool widthsOfName(const std::string& name, NameWidths* out) {
  // Names with a wiring of their own: the part count is not the lane count.
  if (name == "Am29F040B_osprey") return *out = {0, 1}, true;
  // The general rule would read "8interleaved" as a count of 8, because stoul stops at the first
  // non-digit.
  if (name == "Am29PDL128G_32_8interleaved") return *out = {32, 1}, true;
  // Here the last field is "ona64bitbus", which has no leading digits, so stoul would throw if
  // this name went on to the general rule.
  if (name == "I28F128J3A_16_2_ona64bitbus") return *out = {16, 4}, true;
  // The Sharp modules: "_1" is one module, which holds four 8-bit chips.
  if (name.compare(0, 5, "SM732") == 0) return *out = {8, 4}, true;
  // Drops a remark after a space, which may hold underscores of its own: "I28F800B3_T_1
  // byte_swapped" becomes "I28F800B3_T_1". Without a space, find gives npos and substr keeps the
  // whole name.
  std::string n = name.substr(0, name.find(' '));
  // With the tail gone the count is the last field again: "I28F128J3_8_4_custom" becomes
  // "I28F128J3_8_4", read as {8, 4}. The size test comes first because the subtraction is unsigned
  // and would wrap for a name shorter than the tail.
  for (const char* tail : {"_custom", "_osprey"})
    if (n.size() > strlen(tail) && n.compare(n.size() - strlen(tail), strlen(tail), tail) == 0)
      n.erase(n.size() - strlen(tail));
  std::vector<std::string> parts;
  size_t at = 0;
  while ((at = n.find('_')) != std::string::npos) {
    parts.push_back(n.substr(0, at));
    n.erase(0, at + 1);
  }
  // The loop stores only what stands before an underscore, so the final field, the chip count, is
  // still in n.
  parts.push_back(n);
  if (parts.size() < 2) return false;
  unsigned last = unsigned(std::stoul(parts.back()));
  // Three fields are required so that the part name itself is never taken for a width. The digit
  // test leaves out letter fields: the "T" in "I28F800B3_T_1" states no width, so that name gives
  // {0, 1}.
  if (parts.size() >= 3 && isdigit((unsigned char)parts[parts.size() - 2][0]))
    return *out = {unsigned(std::stoul(parts[parts.size() - 2])), last}, true;
  return *out = {0, last}, true;
}

TEST(FlashTable, HoldsItsRowsInSearchOrder) {
  std::vector<const FlashChip*> r = rows();
  const size_t expected = sizeof kExpectedOrder / sizeof kExpectedOrder[0];
  // The literal makes a change to the list above a deliberate one: a row added to both the table
  // and the list still fails until this number is raised too.
  ASSERT_EQ(expected, 164u);
  // Fatal, because the loop below indexes both sequences with the same i.
  ASSERT_EQ(r.size(), expected);
  EXPECT_EQ(FLASH_getChipListLength(), expected);
  EXPECT_EQ(FlashChipList[expected], nullptr);
  for (size_t i = 0; i < expected; ++i)
    EXPECT_STREQ(r[i]->m_configName, kExpectedOrder[i]) << "row " << i;
}

TEST(FlashTable, OnlyTheSharpModuleRowIsDuplicated) {
  std::vector<const FlashChip*> r = rows();
  std::vector<size_t> twice;
  // Records both indexes of every equal pair, the lower one first. One duplicated name gives
  // exactly two entries; a name held three times would give three pairs and six entries.
  for (size_t i = 0; i < r.size(); ++i)
    for (size_t j = i + 1; j < r.size(); ++j)
      if (strcmp(r[i]->m_configName, r[j]->m_configName) == 0)
        twice.push_back(i), twice.push_back(j);
  ASSERT_EQ(twice.size(), 2u);
  const FlashChip* first = r[twice[0]];
  const FlashChip* second = r[twice[1]];
  // The two rows must be neighbours. They share a name, so the part name and device id below are
  // what tells them apart.
  EXPECT_EQ(twice[1], twice[0] + 1);
  EXPECT_STREQ(first->m_configName, "SM73228_1");
  EXPECT_STREQ(first->m_partName, "28F016SCT-Z4");
  EXPECT_EQ(first->m_deviceId, 0x00A0);
  EXPECT_STREQ(second->m_partName, "28F016SCT-L95");
  EXPECT_EQ(second->m_deviceId, 0x00AA);
  EXPECT_EQ(first->m_identify, nullptr);
  EXPECT_EQ(second->m_identify, nullptr);
}

TEST(FlashTable, EveryRowsLayoutFillsItsDeviceAndMatchesItsName) {
  std::vector<const FlashChip*> all = rows();
  // This row is not in the searched list, so it has to be added by hand to get the same layout
  // checks.
  all.push_back(&FlashChipMPC5554H7Fa);
  for (const FlashChip* row : all) {
    SCOPED_TRACE(row->m_configName);
    const CfiGeometry* g = row->m_flashGeometry;
    ASSERT_NE(g, nullptr);
    ASSERT_NE(row->m_ops, nullptr);
    ASSERT_NE(row->m_access, nullptr);
    EXPECT_EQ(row->m_programChunk, 1u);
    ASSERT_GE(g->eraseBlockRegionCount, 1);
    ASSERT_LE(g->eraseBlockRegionCount, CFI_EBR_MAX);
    // Ties two separately written facts together: the region list must add up to exactly the power
    // of two the geometry claims. An error in a count or a size shows up here.
    EXPECT_EQ(regionBytes(g), uint64_t(1) << g->log2DeviceSize);
    EXPECT_EQ(g->log2WriteBuffer, 0);
    ASSERT_LE(row->m_chipWidth, row->m_flashWidth);

    // The handle is built directly from the row, with no identify step, so the size and sector
    // functions below are tried on every row.
    FlashHandle h = {row, 0x10000000, 0};
    uint32_t chips = FLASH_getChipCount(&h);
    EXPECT_EQ(FLASH_getDeviceSize(&h), (uint64_t(1) << g->log2DeviceSize) * chips);
    // The end of the last sector must meet the device size, so the sector functions have to agree
    // with the chip count. Two Am29LV160BB side by side, 2 MB each, must end at 4 MB. The offset
    // is widened before the addition to keep the sum from wrapping at 32 bits.
    uint32_t last = FLASH_getSectorCount(&h) - 1;
    EXPECT_EQ(uint64_t(FLASH_getSectorOffset(&h, last)) + FLASH_getSectorSize(&h, last),
              FLASH_getDeviceSize(&h));

    NameWidths named;
    // Must pass before named is read, since a name that cannot be parsed leaves it uninitialised.
    ASSERT_TRUE(widthsOfName(row->m_configName, &named));
    EXPECT_EQ(chips, named.chips);
    if (named.chipBits) {
      // The width enum is used as a shift count: a 16-bit chip must hold BYTE_2 with the value 1,
      // since 8u << 1 is 16.
      EXPECT_EQ(8u << row->m_chipWidth, named.chipBits);
    }
    // A chip used narrower than its interface allows still has to support that width.
    EXPECT_TRUE(FLASH_supportsWidth(&h, row->m_chipWidth) || g->interfaceCode == 3 ||
                row->m_flashWidth == BYTE_8)
        << "interface code " << g->interfaceCode;
  }
}

// One row's expected values. Regions are compared by position, so they must be listed in the
// geometry's own order: the small blocks come last for I28F400B3T and near the front for
// Am29LV160BB.
struct Telling {
  const char* config;
  uint8_t manufacturer;
  uint16_t device;
  FlashWidth bus, chip;
  std::vector<std::pair<uint32_t, uint32_t>> regions;  // count, kilobytes
  // States only whether the row has an identify function, not which one.
  bool hook;
};

TEST(FlashTable, TellingRowsHoldTheirDataSheetFacts) {
  const Telling table[] = {
      {"I28F800B5T_16_1",
       0x89,
       0x889C,
       BYTE_2,
       BYTE_2,
       {{7, 128}, {1, 96}, {2, 8}, {1, 16}},
       false},
      {"I28F400B3T_1", 0x89, 0x8894, BYTE_2, BYTE_2, {{7, 64}, {8, 8}}, false},
      {"I28F400B3T_2", 0x89, 0x8894, BYTE_4, BYTE_2, {{7, 64}, {8, 8}}, false},
      {"I28F128J3A_8_1", 0x89, 0x0018, BYTE_1, BYTE_1, {{128, 128}}, true},
      {"Am29F040B_1", 0x01, 0x00A4, BYTE_1, BYTE_1, {{8, 64}}, false},
      {"Am29LV160BB_16_1",
       0x01,
       0x2249,
       BYTE_2,
       BYTE_2,
       {{1, 16}, {2, 8}, {1, 32}, {31, 64}},
       false},
      {"Am29LV160BB_16_2",
       0x01,
       0x2249,
       BYTE_4,
       BYTE_2,
       {{1, 16}, {2, 8}, {1, 32}, {31, 64}},
       false},
      {"Am29LV800BT_8_1", 0x01, 0x00DA, BYTE_1, BYTE_1, {{15, 64}, {1, 32}, {2, 8}, {1, 16}}, true},
      {"Am29F010_1", 0x01, 0x0020, BYTE_1, BYTE_1, {{8, 16}}, false},
      {"SST39xF160_1", 0xBF, 0x2782, BYTE_2, BYTE_2, {{512, 4}}, false},
      {"MX29L3211_16_1", 0xC2, 0x00F9, BYTE_2, BYTE_2, {{32, 128}}, false},
      {"I28F800B3_T_1 byte_swapped", 0x89, 0x8892, BYTE_2, BYTE_2, {{15, 64}, {8, 8}}, true},
      {"Am29PDL128G_32_8interleaved",
       0x01,
       0x227E,
       BYTE_4,
       BYTE_4,
       {{8, 64}, {223, 512}, {8, 64}, {31, 512}},
       true},
      {"PPC563C3F_1", 0x00, 0x0000, BYTE_4, BYTE_4, {{8, 64}}, true},
      {"MPC5554H7Fa_1",
       0x00,
       0x0000,
       BYTE_8,
       BYTE_8,
       {{1, 16}, {2, 48}, {1, 16}, {2, 64}, {14, 128}},
       false},
  };
  for (const Telling& t : table) {
    SCOPED_TRACE(t.config);
    const FlashChip* row = nullptr;
    // Set before the search because this row is outside the list; the !row condition then keeps
    // the loop from running.
    if (strcmp(t.config, "MPC5554H7Fa_1") == 0) row = &FlashChipMPC5554H7Fa;
    for (uint32_t i = 0; FlashChipList[i] && !row; ++i)
      if (strcmp(FlashChipList[i]->m_configName, t.config) == 0) row = FlashChipList[i];
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->m_manufacturerId, t.manufacturer);
    EXPECT_EQ(row->m_deviceId, t.device);
    EXPECT_EQ(row->m_flashWidth, t.bus);
    EXPECT_EQ(row->m_chipWidth, t.chip);
    EXPECT_EQ(row->m_identify != nullptr, t.hook);
    const CfiGeometry* g = row->m_flashGeometry;
    // Fatal, because the loop below indexes the geometry by the expected list's length.
    ASSERT_EQ(g->eraseBlockRegionCount, t.regions.size());
    for (size_t i = 0; i < t.regions.size(); ++i) {
      // The stored forms are converted before comparing: 7 blocks of 128 KB are held as
      // countMinus1 6 and sizeDiv256 512.
      EXPECT_EQ(g->regions[i].countMinus1 + 1u, t.regions[i].first) << "region " << i;
      EXPECT_EQ(g->regions[i].sizeDiv256 * 256u, t.regions[i].second * 1024u) << "region " << i;
    }
  }
}

// Compares addresses, not contents, so a row pointing to an equal copy of an operation or accessor
// table would fail.
TEST(FlashTable, RowsUseTheirCommandSetsAccessors) {
  struct Uses {
    const char* config;
    const FlashChipOps* ops;
    const FlashBusAccessors* access;
  };
  // Accessors go by the width of the whole bus, not of one chip: I28F400B3T_2 is two 16-bit chips
  // and uses the BYTE_4 entry.
  const Uses table[] = {
      {"I28F800B5T_16_1", &ScsStandardOps, &ScsAccessors[BYTE_2]},
      {"I28F400B3T_2", &ScsStandardOps, &ScsAccessors[BYTE_4]},
      {"LH28F800BT_16_1", &ScsLockingOps, &ScsAccessors[BYTE_2]},
      {"I28F256J3C_8_2", nullptr, &ScsAccessors[BYTE_2]},
      {"Am29F040B_1", &AmdStandardOps, &FlashGenericAccessors[BYTE_1]},
      {"Am29LV160BB_16_2", &AmdStandardOps, &FlashGenericAccessors[BYTE_4]},
      {"Am29F010_1", &Amd5555Dq5Ops, &FlashGenericAccessors[BYTE_1]},
      {"SST39xF160_1", &Amd5555Ops, &FlashGenericAccessors[BYTE_2]},
      {"MX29L3211_16_1", &MacronixOps, &MacronixAccessors},
  };
  for (const Uses& u : table) {
    SCOPED_TRACE(u.config);
    const FlashChip* row = nullptr;
    for (uint32_t i = 0; FlashChipList[i] && !row; ++i)
      if (strcmp(FlashChipList[i]->m_configName, u.config) == 0) row = FlashChipList[i];
    ASSERT_NE(row, nullptr);
    // A null ops in the table means that only the row's accessors are pinned, as for
    // I28F256J3C_8_2.
    if (u.ops) {
      EXPECT_EQ(row->m_ops, u.ops);
    }
    EXPECT_EQ(row->m_access, u.access);
  }
}

}  // namespace
