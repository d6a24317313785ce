// The AMD-family chip drivers against their parts: four parts on a 64-bit bus in three wirings,
// the four-wide Am29LV800B rows, the PSD, OKI and Atmel parts, AT29 sector programming, eight
// interleaved parts and two parts on address bit 2.
#include <gtest/gtest.h>

#include "storage/flash/flash_chips.h"
#include "tests/unit/flash/flash_harness.h"

namespace {

using namespace flashtest;

// Places simulated flash parts on a bus at this address, lets detection pick a configuration row,
// and drives the parts through the flash calls. Results are checked in the device's own image, or
// in the recorded bus cycles, so a driver cannot vouch for itself. Parts must be added before
// detection runs, and an erase or program may need waiting out before the image is compared. Each
// test, and each table row, builds its own harness, so no flash contents carry over.
const uint32_t kBase = 0x10000000;

TEST(FlashAmdChips, FourWidePartsInEveryWiring) {
  struct Case {
    const char* part;
    Lanes lanes;
    const char* config;
  };
  // The Am29DL323DB appears twice with different lanes and must give two different rows, so
  // detection has to tell the wiring apart as well as the part.
  const Case table[] = {
      {"Am29LV160DB", Lanes::Normal, "Am29LV160DB_16_4"},
      {"Am29LV160DT", Lanes::Normal, "Am29LV160DT_16_4"},
      {"Am29DL323DB", Lanes::Normal, "Am29DL323DB_16_4"},
      {"Am29DL323DB", Lanes::Swapped, "Am29DL323DB_BR_16_4"},
      {"Am29DL322DT", Lanes::BitReversed, "Am29DL322DTR_16_4"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.config);
    Harness h;
    NorFlashDevice& device =
        h.add(without_cfi(c.part), Wiring::side_by_side(8, 4, 2, c.lanes), kBase);
    FlashHandle flash = detect("auto", kBase);
    // A failed detection leaves the chip pointer null, and the next line reads through it; the
    // assertion ends the test first, along with the remaining rows.
    ASSERT_NE(flash.chip, nullptr);
    EXPECT_STREQ(flash.chip->m_configName, c.config);
    program_and_erase(&flash, device, 1);
    // Small boot sectors sit at the bottom of DB parts and at the top of DT parts, so trying both
    // ends of the map covers both geometries.
    program_and_erase(&flash, device, FLASH_getSectorCount(&flash) - 1);
  }
}

TEST(FlashAmdChips, BitReversedLanesCarryReversedCommands) {
  Harness h;
  h.add(without_cfi("Am29DL322DT"), Wiring::side_by_side(8, 4, 2, Lanes::BitReversed), kBase);
  // The handle is built straight from the table row, so no detection is involved and the trace
  // holds only the cycles of the mode change.
  FlashHandle flash = {table_row("Am29DL322DTR_16_4"), kBase, 0};
  h.start_trace();
  FLASH_setMode(&flash, 0);
  std::vector<Cycle> t = h.stop_trace();
  ASSERT_EQ(t.size(), 6u);  // three 64-bit cycles, each two 32-bit halves
  // Reversing the 16 bits of a lane turns 0x00AA into 0x5500, 0x0055 into 0xAA00 and 0x00F0 into
  // 0x0F00. Each 32-bit half carries two lanes, hence 0x55005500. The address is scaled by 8
  // because one command address spans the whole 64-bit bus.
  EXPECT_EQ(t[0], (Cycle{true, 4, kBase + 0x555 * 8, 0x55005500}));
  EXPECT_EQ(t[2], (Cycle{true, 4, kBase + 0x2AA * 8, 0xAA00AA00}));
  EXPECT_EQ(t[4], (Cycle{true, 4, kBase + 0x555 * 8, 0x0F000F00}));
  // Odd entries are the second halves, four bytes on; without them two of the four parts would
  // never see the command.
  EXPECT_EQ(t[5], (Cycle{true, 4, kBase + 0x555 * 8 + 4, 0x0F000F00}));
}

TEST(FlashAmdChips, AFourWideHookAnswersOnlyWithAllFourLanes) {
  PartProfile b = without_cfi("Am29LV160DB"), t = without_cfi("Am29LV160DT");
  {
    Harness h;
    // Three lanes match and the fourth holds the top-boot part, so a hook that looked at only some
    // of the lanes would answer wrongly here.
    h.add(std::vector<PartProfile>{b, b, b, t}, Wiring::side_by_side(8, 4, 2), kBase);
    EXPECT_EQ(AM29X4_identifyLV160DB(kBase), 0u);
  }
  // The mixed set went away with the scope above, so this harness can place four equal parts at
  // the same address.
  Harness h;
  h.add(b, Wiring::side_by_side(8, 4, 2), kBase);
  EXPECT_EQ(AM29X4_identifyLV160DB(kBase), 1u);
  // An erased array reads as all ones, which identifier data would not.
  EXPECT_EQ(h.read(kBase, 4), 0xFFFFFFFFu);  // a hook that answered leaves read mode
  EXPECT_EQ(AM29X4_identifyLV160DT(kBase), 0u);
}

// These rows number the geometry's sectors like every caller; an erase of sector n erases that
// sector and no other.
TEST(FlashAmdChips, Lv800FourWideErasesExactlyTheNamedSector) {
  for (const char* part : {"Am29LV800BB", "Am29LV800BT"}) {
    SCOPED_TRACE(part);
    Harness h;
    NorFlashDevice& device = h.add(part, Wiring::side_by_side(8, 4, 2), kBase);
    FlashHandle flash = detect("auto", kBase);
    ASSERT_NE(flash.chip, nullptr);
    // Other rows could serve the same parts, so the operations table is checked to make sure that
    // this driver is the one under test.
    ASSERT_EQ(flash.chip->m_ops, &Am29LV800x4Ops);
    const uint32_t count = FLASH_getSectorCount(&flash);
    ASSERT_EQ(count, 19u);
    // Eight zero bytes fill one bus word, two in each part, so every sector starts out visibly
    // programmed and an erase shows as 0xFF.
    for (uint32_t s = 0; s < count; ++s)
      program_bytes(&flash, FLASH_getSectorOffset(&flash, s), std::vector<uint8_t>(8, 0));
    for (uint32_t target : {0u, 1u, 3u, 5u, 18u}) {
      FLASH_eraseSector(&flash, target);
      wait_idle(&flash);
      for (uint32_t s = 0; s < count; ++s) {
        uint32_t offset = FLASH_getSectorOffset(&flash, s);
        uint8_t first = device.image().data()[offset];
        // Sectors are not programmed again between targets, so erased ones add up: after target 3,
        // sectors 0, 1 and 3 read 0xFF while 2 and 4 still read 0. The numbers here repeat the
        // target list and must change with it; 18 is left out because no target follows it.
        bool erasedSoFar = s == target || (s < target && (s == 0 || s == 1 || s == 3 || s == 5));
        EXPECT_EQ(first, erasedSoFar ? 0xFF : 0x00)
            << "sector " << s << " after erasing " << target;
      }
      uint32_t offset = FLASH_getSectorOffset(&flash, target);
      // The other sectors are sampled by their first byte, but the target is read to its end,
      // which catches an erase that covers only part of it.
      std::vector<uint8_t> all = image_bytes(device, offset, FLASH_getSectorSize(&flash, target));
      EXPECT_EQ(all, std::vector<uint8_t>(all.size(), 0xFF));
    }
  }
}

TEST(FlashAmdChips, PsdFlashOnBothBusWidths) {
  struct Case {
    Wiring wiring;
    const char* config;
  };
  const Case table[] = {{Wiring::side_by_side(2, 1, 2), "PSD4256G6V_16_1"},
                        {Wiring::side_by_side(1, 1, 1), "PSD4256G6V_8_1"}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.config);
    Harness h;
    NorFlashDevice& device = h.add("PSD4256G6V", c.wiring, kBase);
    // Protection is set on the device itself, so the driver has to learn of it from the part.
    // Sector 7 is checked as well to show that the answer depends on the sector.
    device.set_protected(6, true);
    FlashHandle flash = detect("auto", kBase);
    ASSERT_NE(flash.chip, nullptr);
    EXPECT_STREQ(flash.chip->m_configName, c.config);
    EXPECT_TRUE(FLASH_isSectorLocked(&flash, 6));
    EXPECT_FALSE(FLASH_isSectorLocked(&flash, 7));
    program_and_erase(&flash, device, 2);
  }
}

TEST(FlashAmdChips, OkiProtectionOfTheLastEightSectors) {
  Harness h;
  NorFlashDevice& device = h.add("ML67Q4003", Wiring::side_by_side(2, 1, 2), kBase);
  device.chip(0).set_oki_protection(true, false);
  FlashHandle flash = detect("auto", kBase);
  ASSERT_NE(flash.chip, nullptr);
  ASSERT_STREQ(flash.chip->m_configName, "ML67Q4003/5003_1");
  const uint32_t count = FLASH_getSectorCount(&flash);
  // Sector count - 9 is the last one outside the protected group and count - 8 the first inside
  // it, so a boundary that is off by one fails on one side.
  for (uint32_t s : {0u, count - 9}) EXPECT_FALSE(FLASH_isSectorLocked(&flash, s)) << s;
  for (uint32_t s : {count - 8, count - 1}) EXPECT_TRUE(FLASH_isSectorLocked(&flash, s)) << s;
  uint32_t offset = FLASH_getSectorOffset(&flash, count - 1);
  // Programming can only clear bits, so zeros over erased bytes would show at once if the part
  // accepted them.
  program_bytes(&flash, offset, {0x00, 0x00});
  EXPECT_EQ(image_bytes(device, offset, 2), (std::vector<uint8_t>{0xFF, 0xFF}));  // refused
  uint32_t status = 0;
  FLASH_unlockSector(&flash, count - 1, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, count - 1));
  // The unlock is proved by use: the sector that refused a program above now takes both a program
  // and an erase.
  program_and_erase(&flash, device, count - 1);
}

TEST(FlashAmdChips, AtmelPartsAnswerBusyFromEitherBank) {
  Harness h;
  NorFlashDevice& device = h.add("AT49BV16x4A", Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  ASSERT_STREQ(flash.chip->m_configName, "AT49xV16x4A_16_1");
  // A program in the upper bank: the lower bank reads its data meanwhile.
  const uint32_t upper = 0x180000;
  // The program command is written by hand so that the part is still working when the driver is
  // asked. On a 16-bit bus the byte addresses are twice the command addresses: 0x5555 * 2 = 0xAAAA
  // and 0x2AAA * 2 = 0x5554.
  h.write(kBase + 0xAAAA, 2, 0xAA);
  h.write(kBase + 0x5554, 2, 0x55);
  h.write(kBase + 0xAAAA, 2, 0xA0);
  h.write(kBase + upper, 2, 0x1234);
  // The call is given no address, so the driver must notice a busy upper bank by itself; the lower
  // bank is returning plain data, as the next check shows.
  EXPECT_EQ(FLASH_isBusy(&flash), 1u);
  EXPECT_EQ(h.read(kBase + 0x100, 2), 0xFFFFu);
  wait_idle(&flash);
  EXPECT_EQ(image_bytes(device, upper, 2), (std::vector<uint8_t>{0x12, 0x34}));
  program_and_erase(&flash, device, 30);
}

TEST(FlashAmdChips, At49bv6416SectorLocks) {
  Harness h;
  NorFlashDevice& device = h.add("AT49BV6416", Wiring::side_by_side(2, 1, 2), kBase);
  device.set_protected(10, true);
  FlashHandle flash = detect("auto", kBase);
  ASSERT_STREQ(flash.chip->m_configName, "AT49BV6416_1");
  EXPECT_TRUE(FLASH_isSectorLocked(&flash, 10));
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, 11));
  uint32_t status = 0;
  FLASH_unlockSector(&flash, 10, &status);
  EXPECT_EQ(status, 0u);
  // The lock is read again after the unlock, because a status of 0 alone would not show that the
  // part changed.
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, 10));
  program_and_erase(&flash, device, 10);
}

// The AT29 rewrites a whole sector from a RAM copy: nothing reaches the part until a word of
// another sector, an erase, a read of the sector or FLASH_flush.
TEST(FlashAmdChips, At29SectorsAreWrittenWhenFlushed) {
  Harness h;
  NorFlashDevice& device = h.add("AT29LV1024", Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  ASSERT_STREQ(flash.chip->m_configName, "AT29LV1024_1");
  const uint32_t sector3 = FLASH_getSectorOffset(&flash, 3);
  std::vector<uint8_t> before = pattern(256, 4);
  // The whole sector is filled and flushed first, so that the later four-byte change has known
  // neighbours to preserve.
  program_bytes(&flash, sector3, before);
  FLASH_flush(&flash);
  ASSERT_EQ(image_bytes(device, sector3, 256), before);

  h.start_trace();
  program_bytes(&flash, sector3 + 0x10, {0x01, 0x02, 0x03, 0x04});
  EXPECT_TRUE(h.writes_of(h.stop_trace()).empty());
  EXPECT_EQ(image_bytes(device, sector3 + 0x10, 4),
            std::vector<uint8_t>(before.begin() + 0x10, before.begin() + 0x14));
  FLASH_flush(&flash);
  std::vector<uint8_t> after = before;
  after[0x10] = 1, after[0x11] = 2, after[0x12] = 3, after[0x13] = 4;
  // The flush rewrites all 256 bytes, so the 252 that were not changed must have come through the
  // RAM copy intact.
  EXPECT_EQ(image_bytes(device, sector3, 256), after);

  // A word of another sector writes the held one; a read of a held word writes it too.
  program_bytes(&flash, sector3 + 0x20, {0x55, 0x66});
  // Only one sector is held at a time: starting on sector 4 pushes out sector 3, and sector 4 then
  // stays in RAM until the read below.
  program_bytes(&flash, FLASH_getSectorOffset(&flash, 4), {0x77, 0x88});
  EXPECT_EQ(image_bytes(device, sector3 + 0x20, 2), (std::vector<uint8_t>{0x55, 0x66}));
  EXPECT_EQ(FLASH_read16(&flash, kBase + FLASH_getSectorOffset(&flash, 4), 0), 0x7788);
  EXPECT_EQ(image_bytes(device, FLASH_getSectorOffset(&flash, 4), 2),
            (std::vector<uint8_t>{0x77, 0x88}));

  FLASH_eraseSector(&flash, 3);
  wait_idle(&flash);
  EXPECT_EQ(image_bytes(device, sector3, 256), std::vector<uint8_t>(256, 0xFF));
}

TEST(FlashAmdChips, EightInterleavedPartsEraseTogether) {
  Harness h;
  Wiring w = Wiring::side_by_side(4, 8, 4);
  // The layout is changed before the parts are added, since the device is built from this
  // description.
  w.layout = Layout::WordInterleaved;
  NorFlashDevice& device = h.add(without_cfi("Am29PDL128G"), w, kBase);
  FlashHandle flash = detect("auto", kBase);
  ASSERT_NE(flash.chip, nullptr);
  ASSERT_STREQ(flash.chip->m_configName, "Am29PDL128G_32_8interleaved");
  // The sector is programmed first, so the erase has real contents to remove.
  program_bytes(&flash, FLASH_getSectorOffset(&flash, 1), pattern(64, 2));
  FLASH_eraseSector(&flash, 1);
  // Every part has finished its erase when the call returns.
  for (unsigned k = 0; k < device.chip_count(); ++k) EXPECT_FALSE(device.chip(k).busy()) << k;
  program_and_erase(&flash, device, 9);
}

TEST(FlashAmdChips, TwoPartsOnAddressBitTwo) {
  Harness h;
  Wiring w = Wiring::side_by_side(1, 2, 1);
  w.layout = Layout::AddressBit2;
  NorFlashDevice& device = h.add("Am29F040B", w, kBase);
  FlashHandle flash = detect("auto", kBase);
  ASSERT_NE(flash.chip, nullptr);
  ASSERT_STREQ(flash.chip->m_configName, "Am29F040B_osprey");
  // One call across both parts: every byte is waited for.
  std::vector<uint8_t> bytes = {0x12, 0x34, 0x56, 0x78};
  // Offsets 2 and 3 have address bit 2 clear, 4 and 5 have it set, so two bytes go to each part
  // and both parts must finish for the data to be right.
  FLASH_program8(&flash, kBase + 2, bytes.data(), 4);
  wait_idle(&flash);
  EXPECT_EQ(image_bytes(device, 2, 4), bytes);
  program_and_erase(&flash, device, 3);
}

}  // namespace
