// Detection against the models: the CFI probe in every layout it knows, the JEDEC probes, names,
// hooks, RAM and fixed names; every detected part is then programmed and erased and the model's
// array checked.
#include <gtest/gtest.h>

#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_probe.h"
#include "storage/flash/flash_scs.h"
#include "tests/unit/flash/flash_harness.h"

namespace {

using namespace flashtest;

// Base address of the device under test. Further devices in the same test go to 0x20000000 and
// 0x30000000, which keeps their address ranges apart.
const uint32_t kBase = 0x10000000;

// One wiring and the generic row it must produce. The config name gives the chip width in bits and
// the number of chips: a BYTE_4 bus with BYTE_2 chips is CFI_16_2. Sector sizes count the whole
// bus, so the 16 KB boot sector of an Am29LV160DB is 16 KB for one chip and 32 KB for two side by
// side, and its 64 KB sectors become 128 KB.
struct CfiCase {
  const char* label;
  PartProfile part;
  Wiring wiring;
  const char* config;
  FlashWidth bus, chip;
  uint32_t swap;
  // Selects the expected command set: program chunk 1 and AMD_setMode when true, program chunk 0
  // and SCS_setMode when false.
  bool amd;
  uint32_t sectors, firstSector, lastSector;  // bus bytes
};

// x16 chips with their two byte lanes exchanged. The config name stays the same as for straight
// wiring, for instance CFI_16_1, so among the checked values it is the byte swap that tells the
// two apart.
Wiring swappedX16(unsigned bus, unsigned chips) {
  return Wiring::side_by_side(bus, chips, 2, Lanes::Swapped);
}

// Detection runs once per wiring, the values derived from the query table are compared, and then
// the bound row has to program and erase the model. That last step matters because a row can
// report the right geometry and still send its commands to the wrong lanes or addresses.
TEST(FlashDetect, CfiFindsEveryLayoutAndDrivesIt) {
  // The same part with its query moved to 0x555. The probe has to try that address besides the
  // usual 0x55 to find it.
  PartProfile at555 = part("Am29LV160DB");
  at555.cfi_query_address = 0x555;
  const uint32_t K = 1024;
  const CfiCase table[] = {
      {"x8/x16 used x8", part("I28F128J3A"), Wiring::side_by_side(1, 1, 1), "CFI_8_1", BYTE_1,
       BYTE_1, 0, false, 128, 128 * K, 128 * K},
      {"x16 Intel", part("I28F800B3T"), Wiring::side_by_side(2, 1, 2), "CFI_16_1", BYTE_2, BYTE_2,
       0, false, 23, 64 * K, 8 * K},
      {"x16 AMD top boot, v1.1", part("Am29LV160DT"), Wiring::side_by_side(2, 1, 2), "CFI_16_1",
       BYTE_2, BYTE_2, 0, true, 35, 64 * K, 16 * K},
      {"x16 AMD top boot, v1.3", part("Am29LV320DT"), Wiring::side_by_side(2, 1, 2), "CFI_16_1",
       BYTE_2, BYTE_2, 0, true, 71, 64 * K, 8 * K},
      {"x16 queried at 0x555", at555, Wiring::side_by_side(2, 1, 2), "CFI_16_1", BYTE_2, BYTE_2, 0,
       true, 35, 16 * K, 64 * K},
      {"x16/x32 used x16", part("Am29PDL128G"), Wiring::side_by_side(2, 1, 2), "CFI_16_1", BYTE_2,
       BYTE_2, 0, true, 270, 8 * K, 64 * K},
      {"two x16 on 32", part("Am29LV160DB"), Wiring::side_by_side(4, 2, 2), "CFI_16_2", BYTE_4,
       BYTE_2, 0, true, 35, 32 * K, 128 * K},
      {"x32", part("Am29PDL128G"), Wiring::side_by_side(4, 1, 4), "CFI_32_1", BYTE_4, BYTE_4, 0,
       true, 270, 8 * K, 64 * K},
      {"two x8 on 16", part("I28F128J3A"), Wiring::side_by_side(2, 2, 1), "CFI_8_2", BYTE_2,
       BYTE_1, 0, false, 128, 256 * K, 256 * K},
      {"four x8 on 32", part("I28F128J3A"), Wiring::side_by_side(4, 4, 1), "CFI_8_4", BYTE_4,
       BYTE_1, 0, false, 128, 512 * K, 512 * K},
      {"four x16 on 64", part("I28F800B3T"), Wiring::side_by_side(8, 4, 2), "CFI_16_4", BYTE_8,
       BYTE_2, 0, false, 23, 256 * K, 32 * K},
      {"x16, swapped lanes", part("I28F128J3A"), swappedX16(2, 1), "CFI_16_1", BYTE_2, BYTE_2, 1,
       false, 128, 128 * K, 128 * K},
      {"two x16 on 32, swapped", part("I28F128J3A"), swappedX16(4, 2), "CFI_16_2", BYTE_4, BYTE_2,
       1, false, 128, 256 * K, 256 * K},
      {"x16 AMD, swapped lanes", part("Am29LV160DB"), swappedX16(2, 1), "CFI_16_1", BYTE_2,
       BYTE_2, 1, true, 35, 16 * K, 64 * K},
  };
  for (const CfiCase& c : table) {
    SCOPED_TRACE(c.label);
    Harness h;
    NorFlashDevice& device = h.add(c.part, c.wiring, kBase);
    FlashHandle flash = {nullptr, kBase, 0};
    // Seeded with 7s, so the check for valid being 0 shows that the call really clears the field.
    FlashDetectInfo info = {7, 7, 7};
    uint32_t status = 0, viaCfi = 0;
    FLASH_detectChipEx("auto", &flash, &info, &status, 1, 1, &viaCfi);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(viaCfi, 1u);
    EXPECT_EQ(info.valid, 0u);  // CFI fills no result record
    ASSERT_TRUE(CFI_isGenericRow(flash.chip));
    EXPECT_STREQ(flash.chip->m_configName, c.config);
    // The part name is one fixed text for all generic rows; the layout shows only in the config
    // name.
    EXPECT_STREQ(FLASH_getPartName(&flash), "CFI enabled");
    EXPECT_EQ(FLASH_getFlashWidth(&flash), c.bus);
    EXPECT_EQ(FLASH_getChipWidth(&flash), c.chip);
    EXPECT_EQ(FLASH_getByteSwap(&flash), c.swap);
    EXPECT_EQ(FLASH_getProgramChunk(&flash), c.amd ? 1u : 0u);
    EXPECT_EQ(flash.chip->m_ops->setMode, c.amd ? AMD_setMode : SCS_setMode);
    // Must stop the test on a mismatch, because c.sectors - 1 serves as a sector index just below
    // and would be out of range for a shorter row.
    ASSERT_EQ(FLASH_getSectorCount(&flash), c.sectors);
    EXPECT_EQ(FLASH_getSectorSize(&flash, 0), c.firstSector);
    EXPECT_EQ(FLASH_getSectorSize(&flash, c.sectors - 1), c.lastSector);
    EXPECT_EQ(FLASH_getDeviceSize(&flash), device.size());
    // Limits how long the models may run, so a busy poll that never ends raises BudgetExceeded
    // instead of hanging. The handler uses ADD_FAILURE, which unlike FAIL does not return, so the
    // remaining wirings are still tried.
    h.set_budget(20000000);
    try {
      program_and_erase(&flash, device, 1);
    } catch (const BudgetExceeded& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Sector 3 is protected and sector 4 is not, so both answers are seen. The bound function is
// checked first, because FLASH_isSectorLocked answers 0 for a part without the operation and would
// hide a missing binding behind a plausible result for sector 4.
TEST(FlashDetect, CfiBindsTheSectorProtectionReadOfAmdTablesThatOfferIt) {
  Harness h;
  NorFlashDevice& device = h.add("Am29LV320DT", Wiring::side_by_side(2, 1, 2), kBase);
  device.set_protected(3, true);
  FlashHandle flash = {nullptr, kBase, 0};
  uint32_t status = 0;
  FLASH_detectChip("auto", &flash, nullptr, &status);
  ASSERT_EQ(flash.chip->m_ops->isSectorLocked, AMD_isSectorLocked);
  EXPECT_TRUE(FLASH_isSectorLocked(&flash, 3));
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, 4));
  // Nothing has been programmed, so the array holds all ones here; a part left in its id mode
  // would answer with its manufacturer code instead.
  EXPECT_EQ(FLASH_read16(&flash, kBase, 0), 0xFFFF);  // back in read-array mode
}

// Each patch lists offsets in the query table and the bytes to put there. Offsets 0x28 and 0x29,
// for example, are the low and high byte of the interface code, so two 0xFF bytes make it 0xFFFF.
// Detection must refuse such a table without giving up: it goes on to the JEDEC ids and still ends
// with status 0 and a usable row.
TEST(FlashDetect, RejectedQueryTablesFallThroughToTheIds) {
  struct Case {
    const char* label;
    std::vector<std::pair<uint32_t, uint8_t>> patch;
  };
  const Case table[] = {
      {"nine erase regions", {{0x2C, 9}}},
      {"interface code 0xFFFF", {{0x28, 0xFF}, {0x29, 0xFF}}},
      {"version 1.0 table at 0x41", {{0x15, 0x41}, {0x41, 'P'}, {0x42, 'R'}, {0x43, 'I'},
                                     {0x44, '1'}, {0x45, '0'}}},
      {"no command set", {{0x13, 0xFF}, {0x14, 0xFF}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Harness h;
    PartProfile p = part("Am29LV160DB");
    p.cfi_patch = c.patch;
    h.add(p, Wiring::side_by_side(2, 1, 2), kBase);
    FlashHandle flash = {nullptr, kBase, 0};
    // viaCfi starts at 1, the opposite of what is expected, so the check also proves that the call
    // stores it.
    uint32_t status = 0, viaCfi = 1;
    FlashDetectInfo info = {};
    FLASH_detectChipEx("auto", &flash, &info, &status, 1, 1, &viaCfi);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(viaCfi, 0u);
    ASSERT_NE(flash.chip, nullptr);
    // The row has the BB name although the model is an Am29LV160DB, because the row is chosen by
    // ids. The filled record marks this path too: a match through the query table leaves valid at
    // 0.
    EXPECT_STREQ(flash.chip->m_configName, "Am29LV160BB_16_1");
    EXPECT_EQ(info.valid, 1u);
  }
}

// One wiring and the static row its ids must select. The suffix follows the use and not just the
// part: an M29W400BT is M29W400BT_16_1 alone on 16 bits, and M29W400BT_8_2 when two of them share
// that bus as x8 chips.
struct JedecCase {
  PartProfile part;
  Wiring wiring;
  const char* config;
  uint8_t manufacturer;
  uint8_t chipCount;
};

// The expected names are those of static rows, so the query path must not match here. An
// I28F800B3T with its query table binds CFI_16_1; with the table removed, the same part has to be
// found as I28F800B3T_1.
TEST(FlashDetect, JedecIdsSelectTheRowOfEveryWiring) {
  Wiring x8 = Wiring::side_by_side(1, 1, 1);
  Wiring x16 = Wiring::side_by_side(2, 1, 2);
  const JedecCase table[] = {
      {part("Am29F040B"), x8, "Am29F040B_1", 0x01, 1},
      {part("Am29LV800BB"), x8, "Am29LV800BB_8_1", 0x01, 1},
      {part("Am29LV800BB"), x16, "Am29LV800BB_16_1", 0x01, 1},
      {part("M29W400BT"), x16, "M29W400BT_16_1", 0x20, 1},
      {part("Am29F040B"), Wiring::side_by_side(2, 2, 1), "Am29F040B_2", 0x01, 2},
      {part("M29W400BT"), Wiring::side_by_side(2, 2, 1), "M29W400BT_8_2", 0x20, 2},
      {part("Am29LV160BB"), Wiring::side_by_side(4, 2, 2), "Am29LV160BB_16_2", 0x01, 2},
      {part("Am29F040B"), Wiring::side_by_side(4, 4, 1), "Am29F040B_4", 0x01, 4},
      {part("M29W400BT"), Wiring::side_by_side(4, 4, 1), "M29W400BT_8_4", 0x20, 4},
      {part("Am29F010"), x8, "Am29F010_1", 0x01, 1},
      {part("Am29DL323DB"), Wiring::side_by_side(8, 4, 2), "Am29DL323DB_16_4", 0x01, 4},
      {part("SST39VF160"), x16, "SST39xF160_1", 0xBF, 1},
      {part("SST39VF160"), Wiring::side_by_side(4, 2, 2), "SST39xF160_2", 0xBF, 2},
      {part("AT29LV1024"), x16, "AT29LV1024_1", 0x1F, 1},
      {without_cfi("I28F800B3T"), x16, "I28F800B3T_1", 0x89, 1},
      {without_cfi("I28F800B3T"), Wiring::side_by_side(4, 2, 2), "I28F800B3T_2", 0x89, 2},
      {part("LH28F016SC"), Wiring::side_by_side(4, 4, 1), "SM73228_1", 0x89, 4},
  };
  for (const JedecCase& c : table) {
    SCOPED_TRACE(c.config);
    Harness h;
    NorFlashDevice& device = h.add(c.part, c.wiring, kBase);
    FlashHandle flash = {nullptr, kBase, 0};
    FlashDetectInfo info = {};
    uint32_t status = 0;
    FLASH_detectChip("auto", &flash, &info, &status);
    ASSERT_EQ(status, 0u);
    ASSERT_NE(flash.chip, nullptr);
    EXPECT_STREQ(flash.chip->m_configName, c.config);
    // Rows with an m_identify hook are recognised by their own function, so the result record is
    // compared only for rows without one.
    if (!flash.chip->m_identify) {
      EXPECT_EQ(info.valid, 1u);
      EXPECT_EQ(info.manufacturerId, c.manufacturer);
      EXPECT_EQ(info.chipCount, c.chipCount);
    }
    program_and_erase(&flash, device, 1);
  }
}

// Calls the id probe directly, with no handle or row involved. A byte-wide chip gives its
// manufacturer at address 0 and its device code at address 1. With two of them on 16 bits, bytes 0
// and 1 are both manufacturer codes, and the device code 0xA4 first appears at byte 2. The result
// is the code of a single chip, not 0xA4A4.
TEST(FlashDetect, TwoByteChipsReportTheDeviceFromByteTwo) {
  Harness h;
  h.add("Am29F040B", Wiring::side_by_side(2, 2, 1), kBase);
  uint8_t manufacturer = 0;
  uint16_t device = 0;
  FlashWidth chip = FLASH_WIDTH_NONE, bus = FLASH_WIDTH_NONE;
  ASSERT_TRUE(JEDEC_identify(kBase, &manufacturer, &device, &chip, &bus, nullptr));
  EXPECT_EQ(manufacturer, 0x01);
  EXPECT_EQ(device, 0xA4);
  EXPECT_EQ(chip, BYTE_1);
  EXPECT_EQ(bus, BYTE_2);
}

// The three outcomes of asking for a name: a row confirmed by the ids, rows of that name but no
// matching part, and no such row. A handle can therefore hold a row after a failed call, so
// callers must look at the status and not at flash.chip.
TEST(FlashDetect, NamesSelectTheRowThatAnswersOrSayWhy) {
  {
    // A shorter name selects among the rows that extend it, by the ids.
    Harness h;
    h.add("Am29LV160BB", Wiring::side_by_side(4, 2, 2), kBase);
    FlashHandle flash = {nullptr, kBase, 0};
    uint32_t status = 0;
    FLASH_detectChip("Am29LV160BB_16", &flash, nullptr, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_STREQ(flash.chip->m_configName, "Am29LV160BB_16_2");
  }
  {
    // Rows found, none answers: the last one is bound, status 2.
    Harness h;
    h.add("SST39VF160", Wiring::side_by_side(2, 1, 2), kBase);
    FlashHandle flash = {nullptr, kBase, 0};
    uint32_t status = 0;
    FLASH_detectChip("AT49BV4096A", &flash, nullptr, &status);
    EXPECT_EQ(status, uint32_t(FLASH_STATUS_NOT_CONFIRMED));
    EXPECT_STREQ(flash.chip->m_configName, "AT49BV4096A_2");
    // No row of that name: status 3, the bound row stays.
    uint32_t again = 0;
    FLASH_detectChip("NoSuchPart_16_1", &flash, nullptr, &again);
    EXPECT_EQ(again, uint32_t(FLASH_STATUS_NO_ROW));
    EXPECT_STREQ(flash.chip->m_configName, "AT49BV4096A_2");
  }
}

TEST(FlashDetect, AutoWithAWidthTriesOnlyHooksOfThatBusWidth) {
  // A J3 used x8 without a query table: its ids name no row, but the hooks of the 8-bit and of
  // the 16-bit J3 rows both answer it.
  struct Case {
    const char* name;
    const char* config;  // null: no row
  };
  // Plain auto takes the 8-bit row. With auto16 the 8-bit hooks are passed over and the row for
  // two x8 chips on 16 bits is bound, although the model has one chip. With auto32 no hook
  // answers, and the handle stays empty.
  const Case table[] = {{"auto", "I28F256J3C_8_1"},
                        {"auto8", "I28F256J3C_8_1"},
                        {"auto16", "I28F256J3C_8_2"},
                        {"auto32", nullptr}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.add(without_cfi("I28F256J3C"), Wiring::side_by_side(1, 1, 1), kBase);
    FlashHandle flash = {nullptr, kBase, 0};
    uint32_t status = 0;
    FLASH_detectChip(c.name, &flash, nullptr, &status);
    if (!c.config) {
      EXPECT_EQ(status, uint32_t(FLASH_STATUS_NO_ROW));
      EXPECT_EQ(flash.chip, nullptr);
    } else {
      EXPECT_EQ(status, 0u);
      ASSERT_NE(flash.chip, nullptr);
      EXPECT_STREQ(flash.chip->m_configName, c.config);
    }
  }
}

TEST(FlashDetect, RamAtTheBaseIsReportedAndLeftAsItWas) {
  Harness h;
  RamDevice& ram = h.own(std::make_unique<RamDevice>(0x10000));
  h.map(&ram, kBase, 0x10000);
  // Probing writes command values, which RAM stores as data, so detection has to put the first
  // word back. Two starting values are used so that restoring a constant such as 0 could not pass.
  // The word is read from the model itself, not through the library.
  for (uint32_t first : {0u, 0x12345678u}) {
    ram.write(0, 4, first);
    FlashHandle flash = {nullptr, kBase, 0};
    uint32_t status = 0;
    FLASH_detectChip("auto", &flash, nullptr, &status);
    EXPECT_EQ(status, uint32_t(FLASH_STATUS_RAM));
    uint32_t now = 0;
    ram.read(0, 4, now);
    EXPECT_EQ(now, first);
  }
}

// An empty bus must not be mistaken for RAM, which has a status of its own.
TEST(FlashDetect, NothingOnTheBusIsNoRow) {
  Harness h;
  FlashHandle flash = {nullptr, kBase, 0};
  uint32_t status = 0;
  FLASH_detectChip("auto", &flash, nullptr, &status);
  EXPECT_EQ(status, uint32_t(FLASH_STATUS_NO_ROW));
  EXPECT_EQ(flash.chip, nullptr);
}

// Nothing is mapped in the harness, yet the status is 0: these rows are bound on the name alone.
// Success here says nothing about whether the part is present.
TEST(FlashDetect, FixedNamesBindWithoutABusCycle) {
  for (const char* name : {"PPC563C3F_1", "PPC565C3F_1", "MPC5554H7Fa_1"}) {
    SCOPED_TRACE(name);
    Harness h;
    FlashHandle flash = {nullptr, kBase, 0};
    FlashDetectInfo info = {};
    uint32_t status = 0;
    h.start_trace();
    FLASH_detectChip(name, &flash, &info, &status);
    EXPECT_TRUE(h.stop_trace().empty());
    EXPECT_EQ(status, 0u);
    ASSERT_NE(flash.chip, nullptr);
    EXPECT_STREQ(flash.chip->m_configName, name);
    EXPECT_EQ(info.valid, 1u);
    EXPECT_EQ(info.chipCount, 1u);
  }
}

// Each identified part keeps a row of its own: identifying a second part (of another command
// set) changes nothing in how the first is driven, nor in the rows of the static table.
TEST(FlashDetect, EveryIdentifiedPartKeepsItsOwnRow) {
  Harness h;
  NorFlashDevice& intel = h.add("I28F800B3T", Wiring::side_by_side(2, 1, 2), kBase);
  NorFlashDevice& amd = h.add("Am29LV160DB", Wiring::side_by_side(2, 1, 2), 0x20000000);
  NorFlashDevice& old = h.add("Am29F040B", Wiring::side_by_side(1, 1, 1), 0x30000000);
  FlashHandle first = {nullptr, kBase, 0};
  FlashHandle second = {nullptr, 0x20000000, 0};
  FlashHandle third = {nullptr, 0x30000000, 0};
  uint32_t status = 0;
  FLASH_detectChip("auto", &first, nullptr, &status);
  FLASH_detectChip("auto", &second, nullptr, &status);
  FLASH_detectChip("auto", &third, nullptr, &status);
  ASSERT_EQ(status, 0u);
  // Two generic rows are alive at once, so they must be separate objects; a shared one would
  // switch the first handle to the command set of the second.
  EXPECT_NE(first.chip, second.chip);
  EXPECT_EQ(first.chip->m_ops->setMode, SCS_setMode);
  EXPECT_EQ(first.chip->m_ops->isSectorLocked, SCS_isSectorLocked);
  EXPECT_EQ(second.chip->m_ops->setMode, AMD_setMode);
  EXPECT_EQ(second.chip->m_ops->isSectorLocked, nullptr);  // nothing inherited from the first
  EXPECT_STREQ(third.chip->m_configName, "Am29F040B_1");
  EXPECT_EQ(third.chip->m_access, &FlashGenericAccessors[BYTE_1]);
  // Driving the parts only after the third detection is what exposes a row changed by a later
  // call.
  program_and_erase(&first, intel, 2);
  program_and_erase(&second, amd, 2);
  program_and_erase(&third, old, 2);
  // Detecting again at the same address reuses that part's row.
  const FlashChip* row = first.chip;
  FLASH_detectChip("auto", &first, nullptr, &status);
  EXPECT_EQ(first.chip, row);
}

}  // namespace
