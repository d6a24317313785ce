// The AMD command set: unlock cycles by wiring, failures reported through DQ5, data polling of
// the Macronix parts and their page buffer.
#include "storage/flash/flash_amd.h"

#include <gtest/gtest.h>

#include "storage/flash/flash_probe.h"
#include "tests/unit/flash/flash_harness.h"

namespace {

using namespace flashtest;

const uint32_t kBase = 0x10000000;

TEST(FlashAmd, UnlockCyclesFollowHowThePartIsUsed) {
  struct Case {
    const char* config;
    unsigned size;
    uint32_t first, second;  // byte offsets
    uint32_t aa, x55, f0;
  };
  const Case table[] = {
      {"Am29F040B_1", 1, 0x555, 0x2AA, 0xAA, 0x55, 0xF0},       // x8 only
      {"Am29LV800BT_8_1", 1, 0xAAA, 0x555, 0xAA, 0x55, 0xF0},   // x8/x16 used x8
      {"Am29LV800BT_16_1", 2, 0xAAA, 0x554, 0xAA, 0x55, 0xF0},  // used x16
      {"Am29F040B_4", 4, 0x1554, 0xAA8, 0xAAAAAAAA, 0x55555555, 0xF0F0F0F0},
      {"Am29LV160BB_16_2", 4, 0x1554, 0xAA8, 0x00AA00AA, 0x00550055, 0x00F000F0},
      {"SST39xF160_1", 2, 0xAAAA, 0x5554, 0xAA, 0x55, 0xF0},  // 0x5555 form
      {"SST39xF160_2", 4, 0x15554, 0xAAA8, 0x00AA00AA, 0x00550055, 0x00F000F0},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.config);
    Harness h;
    FlashHandle flash = {table_row(c.config), kBase, 0};
    ASSERT_NE(flash.chip, nullptr);
    for (uint32_t mode : {0u, 1u}) {
      h.start_trace();
      FLASH_setMode(&flash, mode);
      std::vector<Cycle> expected = {{true, c.size, kBase + c.first, c.aa},
                                     {true, c.size, kBase + c.second, c.x55},
                                     {true, c.size, kBase + c.first, c.f0}};
      EXPECT_EQ(h.stop_trace(), expected) << "mode " << mode;
    }
    h.start_trace();
    FLASH_setMode(&flash, 2);
    FLASH_setMode(&flash, 3);
    FLASH_setMode(&flash, 9);
    std::vector<Cycle> t = h.stop_trace();
    ASSERT_EQ(t.size(), 9u);
    uint32_t lanes = c.f0 / 0xF0;  // the replication factor
    EXPECT_EQ(t[2].value, 0x90 * lanes);
    EXPECT_EQ(t[5].value, 0xA0 * lanes);
    EXPECT_EQ(t[8].value, 0u);
  }
}

// A part whose embedded algorithm fails raises DQ5 and toggles until it is reset.  The library
// notices, resets it, and reports the failure; callers that poll FLASH_isBusy never hang.
TEST(FlashAmd, FailedOperationsAreReportedAndThePartIsReset) {
  enum Fault { kProgram, kErase, kOneOverZero };
  struct Case {
    const char* label;
    const char* part;
    Wiring wiring;
    const char* name;
    Fault fault;
  };
  const Case table[] = {
      {"program, x16 (CFI row)", "Am29LV160DB", Wiring::side_by_side(2, 1, 2), "auto", kProgram},
      {"erase, x16 (CFI row)", "Am29LV160DB", Wiring::side_by_side(2, 1, 2), "auto", kErase},
      {"one over zero", "Am29LV160DB", Wiring::side_by_side(2, 1, 2), "auto", kOneOverZero},
      {"program, one of two chips", "Am29LV160BB", Wiring::side_by_side(4, 2, 2), "auto", kProgram},
      {"erase, one of two chips", "Am29LV160BB", Wiring::side_by_side(4, 2, 2), "auto", kErase},
      {"program, upper chip of a byte pair", "Am29F040B", Wiring::side_by_side(2, 2, 1), "auto",
       kProgram},
      {"program, x8 table row", "Am29F040B", Wiring::side_by_side(1, 1, 1), "auto", kProgram},
      {"program, four-wide driver", "Am29LV160BB", Wiring::side_by_side(8, 4, 2),
       "Am29LV160DB_16_4", kProgram},
      {"erase, four-wide driver", "Am29LV160BB", Wiring::side_by_side(8, 4, 2), "Am29LV160DB_16_4",
       kErase},
      {"program, 0x5555 form", "Am29F010", Wiring::side_by_side(1, 1, 1), "auto", kProgram},
      {"erase, 0x5555 form", "Am29F010", Wiring::side_by_side(1, 1, 1), "auto", kErase},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Harness h;
    NorFlashDevice& device = h.add(c.part, c.wiring, kBase);
    FlashHandle flash = detect(c.name, kBase);
    ASSERT_NE(flash.chip, nullptr);
    uint32_t width = 1u << FLASH_getFlashWidth(&flash);
    uint32_t offset = FLASH_getSectorOffset(&flash, 2);
    std::vector<uint8_t> zeros(width, 0x00);
    if (c.fault == kOneOverZero) program_bytes(&flash, offset, zeros);
    if (c.fault == kProgram) device.fail_program(1);
    if (c.fault == kErase) device.fail_erase(1);
    h.set_budget(4000000);
    try {
      if (c.fault == kErase) {
        FLASH_eraseSector(&flash, 2);
        wait_idle(&flash);
      } else {
        program_bytes(&flash, offset, c.fault == kOneOverZero ? pattern(width, 5) : zeros);
      }
    } catch (const BudgetExceeded& e) {
      FAIL() << e.what();
    }
    h.set_budget(0);
    EXPECT_EQ(FLASH_getFailure(&flash), uint32_t(FLASH_STATUS_OPERATION_FAILED));
    for (unsigned k = 0; k < device.chip_count(); ++k) EXPECT_FALSE(device.chip(k).busy());
    // The part is usable again.
    FLASH_clearFailure(&flash);
    uint32_t other = FLASH_getSectorOffset(&flash, 3);
    std::vector<uint8_t> data = pattern(4 * width, 9);
    program_bytes(&flash, other, data);
    EXPECT_EQ(FLASH_getFailure(&flash), 0u);
    EXPECT_EQ(image_bytes(device, other, uint32_t(data.size())), data);
  }
}

TEST(FlashAmd, AFailureWhileAnotherChipStillWorksIsNotTakenForOne) {
  // Two chips: the first finishes and reads data with bit 5 set while the second still
  // programs; the wait goes on until the second is done.
  Harness h;
  PartProfile fast = part("Am29LV160BB"), slow = fast;
  slow.timing.program_ns *= 4;
  NorFlashDevice& device =
      h.add(std::vector<PartProfile>{fast, slow}, Wiring::side_by_side(4, 2, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  std::vector<uint8_t> data = {0x00, 0x3F, 0x00, 0x3F};
  program_bytes(&flash, 0x100, data);
  EXPECT_EQ(FLASH_getFailure(&flash), 0u);
  EXPECT_EQ(image_bytes(device, 0x100, 4), data);
}

// Data polling must watch the word being programmed: a word elsewhere (the part's first word)
// may hold data whose bit 7 reads as "busy" for ever.
TEST(FlashAmd, MacronixPollsTheWordBeingProgrammed) {
  Harness h;
  NorFlashDevice& device = h.add("MX29L3211", Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  ASSERT_STREQ(flash.chip->m_configName, "MX29L3211_16_1");
  h.set_budget(2000000);
  try {
    program_bytes(&flash, 0, {0x00, 0x00});  // bits 15 and 7 of the first word clear
    FLASH_flush(&flash);
    std::vector<uint8_t> data = pattern(16, 3);
    data[15] |= 0x80;
    program_bytes(&flash, 0x1000, data);
    FLASH_flush(&flash);
    wait_idle(&flash);
    EXPECT_EQ(image_bytes(device, 0x1000, 16), data);
  } catch (const BudgetExceeded& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(image_bytes(device, 0, 2), (std::vector<uint8_t>{0, 0}));
}

TEST(FlashAmd, MacronixPageStaysInRamUntilFlushedReadOrErased) {
  Harness h;
  NorFlashDevice& device = h.add("MX29L3211", Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  std::vector<uint8_t> erased(6, 0xFF);

  // Units of one page cause no cycle until the caller flushes.
  h.start_trace();
  program_bytes(&flash, 0x200, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
  std::vector<Cycle> t = h.stop_trace();
  EXPECT_TRUE(h.writes_of(t).empty());
  EXPECT_EQ(image_bytes(device, 0x200, 6), erased);
  FLASH_flush(&flash);
  EXPECT_EQ(image_bytes(device, 0x200, 6),
            (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));

  // With nothing held, a flush touches nothing.
  h.start_trace();
  FLASH_flush(&flash);
  EXPECT_TRUE(h.stop_trace().empty());

  // A unit of another page writes the held page out.
  program_bytes(&flash, 0x400, {0x11, 0x11});
  program_bytes(&flash, 0x800, {0x22, 0x22});
  EXPECT_EQ(image_bytes(device, 0x400, 2), (std::vector<uint8_t>{0x11, 0x11}));

  // A held unit reads back as programmed, and is on the part from then on.
  program_bytes(&flash, 0x810, {0x33, 0x44});
  EXPECT_EQ(FLASH_read16(&flash, kBase + 0x810, 0), 0x3344);
  EXPECT_EQ(image_bytes(device, 0x810, 2), (std::vector<uint8_t>{0x33, 0x44}));

  // An erase comes after what was programmed before it.
  program_bytes(&flash, 0x20000, {0x55, 0x55});
  FLASH_eraseSector(&flash, 1);
  FLASH_flush(&flash);
  wait_idle(&flash);
  EXPECT_EQ(image_bytes(device, 0x20000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(FlashAmd, MacronixPagesGoToThePartTheyBelongTo) {
  Harness h;
  NorFlashDevice& a = h.add("MX29L3211", Wiring::side_by_side(2, 1, 2), kBase);
  NorFlashDevice& b = h.add("MX29L3211", Wiring::side_by_side(2, 1, 2), 0x20000000);
  FlashHandle first = detect("auto", kBase);
  FlashHandle second = detect("auto", 0x20000000);
  program_bytes(&first, 0x100, {0xA1, 0xA2});
  program_bytes(&second, 0x100, {0xB1, 0xB2});
  FLASH_flush(&second);
  EXPECT_EQ(image_bytes(a, 0x100, 2), (std::vector<uint8_t>{0xA1, 0xA2}));
  EXPECT_EQ(image_bytes(b, 0x100, 2), (std::vector<uint8_t>{0xB1, 0xB2}));
}

}  // namespace
