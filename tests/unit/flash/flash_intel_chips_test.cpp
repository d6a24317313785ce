// The Intel and Sharp chip drivers against their parts.
#include <gtest/gtest.h>

#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_scs.h"
#include "tests/unit/flash/flash_harness.h"

namespace {

using namespace flashtest;

// Not zero, so an address computed without the base misses the device.
const uint32_t kBase = 0x10000000;

TEST(FlashIntelChips, SharpModuleOfFourChips) {
  Harness h;
  // Four chips, each one byte wide, side by side on a 32-bit bus.
  NorFlashDevice& device = h.add("LH28F016SC", Wiring::side_by_side(4, 4, 1), kBase);
  FlashHandle flash = detect("SM73248_1", kBase);
  ASSERT_STREQ(flash.chip->m_configName, "SM73248_1");
  program_and_erase(&flash, device, 2);
  // Set directly in the model, so the library has to discover the lock from the part.
  device.set_protected(2, true);
  EXPECT_TRUE(FLASH_isSectorLocked(&flash, 2));
  uint32_t status = 0;
  FLASH_unlockSector(&flash, 2, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, 2));
  // Repeated after the unlock to show that the sector really takes programs and erases again, not
  // just that its lock reads as clear.
  program_and_erase(&flash, device, 2);
}

TEST(FlashIntelChips, SharpModuleHookAnswersOnlyWithFourMatchingChips) {
  PartProfile sc = part("LH28F016SC"), other = sc;
  // Only the device code differs, so the manufacturer still matches in all four lanes and the hook
  // has to compare device codes too.
  other.device = 0xAA;
  {
    // Scoped so that this harness is gone before the next is built; its destructor would otherwise
    // unbind the bus under the second one.
    Harness h;
    // The odd chip sits in the third lane, where a check of the first chip alone would miss it.
    h.add(std::vector<PartProfile>{sc, sc, other, sc}, Wiring::side_by_side(4, 4, 1), kBase);
    EXPECT_EQ(SHARP_identifyModule(kBase), 0u);
  }
  Harness h;
  h.add(sc, Wiring::side_by_side(4, 4, 1), kBase);
  EXPECT_EQ(SHARP_identifyModule(kBase), 1u);
}

TEST(FlashIntelChips, SixteenBitPartsWithTheirOwnLanes) {
  struct Case {
    const char* label;
    Wiring wiring;
    const char* part;
    const char* config;
  };
  Wiring swappedData = Wiring::side_by_side(2, 1, 2);
  swappedData.swapped_byte_addresses = true;
  const Case table[] = {
      {"B3 holding byte-swapped data", swappedData, "I28F800B3T", "I28F800B3_T_1 byte_swapped"},
      {"J3 with reversed byte lanes", Wiring::side_by_side(2, 1, 2, Lanes::Swapped), "I28F128J3A",
       "I28F128J3A_BR_16_1"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Harness h;
    NorFlashDevice& device = h.add(without_cfi(c.part), c.wiring, kBase);
    FlashHandle flash = detect(c.config, kBase);
    ASSERT_STREQ(flash.chip->m_configName, c.config);
    // Both rows report a byte swap, though in one the data is stored swapped and in the other the
    // lanes are crossed.
    EXPECT_EQ(FLASH_getByteSwap(&flash), 1u);
    program_and_erase(&flash, device, 1);
    // Arms one erase failure in the model, to show that the error is recognised through this
    // wiring as well.
    device.fail_erase(1);
    FLASH_eraseSector(&flash, 2);
    EXPECT_EQ(FLASH_getFailure(&flash), uint32_t(FLASH_STATUS_ERASE_FAILED));
  }
}

// J3/J5 lock bits are cleared all at once.  Erasing a locked block unlocks that block only: the
// other blocks that were locked are locked again.
TEST(FlashIntelChips, J3x8EraseUnlocksOnlyTheBlockErased) {
  Harness h;
  NorFlashDevice& device = h.add(without_cfi("I28F128J3A"), Wiring::side_by_side(1, 1, 1), kBase);
  FlashHandle flash = detect("I28F128J3A_8_1", kBase);
  // Makes sure the rest of the test exercises the x8 driver and not another one that the name
  // might lead to.
  ASSERT_EQ(flash.chip->m_ops, &J3x8Ops);
  device.set_protected(3, true);
  device.set_protected(5, true);
  // A block that is not locked is erased without touching any lock.
  h.start_trace();
  FLASH_eraseSector(&flash, 7);
  for (const Cycle& c : h.writes_of(h.stop_trace())) {
    // 0x60 opens the lock-bit commands, so its absence shows that the locks were left alone.
    EXPECT_NE(c.value, 0x60u);
  }
  EXPECT_TRUE(device.chip(0).is_protected(3));
  EXPECT_TRUE(device.chip(0).is_protected(5));

  // Blocks are 0x20000 bytes, so this is offset 0xA0009. The zero is put straight into the array
  // to give the erase something to change despite the lock.
  device.image().data()[5 * 0x20000 + 9] = 0x00;
  FLASH_eraseSector(&flash, 5);
  wait_idle(&flash);
  EXPECT_EQ(device.image().data()[5 * 0x20000 + 9], 0xFF);
  EXPECT_FALSE(device.chip(0).is_protected(5));
  EXPECT_TRUE(device.chip(0).is_protected(3));
  // Checks all 128 blocks: relocking too many after the common clear would be as wrong as losing
  // block 3.
  for (uint32_t b = 0; b < 128; ++b) {
    if (b != 3) {
      EXPECT_FALSE(device.chip(0).is_protected(b)) << b;
    }
  }
  EXPECT_EQ(FLASH_getFailure(&flash), 0u);
}

TEST(FlashIntelChips, TwoJ3x8OnSixteenBitsUseTheSixteenBitAccessors) {
  Harness h;
  NorFlashDevice& device = h.add(without_cfi("I28F256J3C"), Wiring::side_by_side(2, 2, 1), kBase);
  // Filled in by hand from the table row, so no detection takes part.
  FlashHandle flash = {table_row("I28F256J3C_8_2"), kBase, 0};
  // Compares addresses: the row must point at the shared accessor entry itself.
  EXPECT_EQ(flash.chip->m_access, &ScsAccessors[BYTE_2]);
  program_and_erase(&flash, device, 4);
}

TEST(FlashIntelChips, FourJ3x8OnThirtyTwoBits) {
  Harness h;
  NorFlashDevice& device = h.add(without_cfi("I28F128J3A"), Wiring::side_by_side(4, 4, 1), kBase);
  // The hook reads identifiers without a command: it answers only a part left in that mode.
  EXPECT_EQ(J3X4_identifyCustom(kBase), 0u);
  // Read-identifier command, repeated for each of the four byte lanes.
  h.write(kBase, 4, 0x90909090);
  EXPECT_EQ(J3X4_identifyCustom(kBase), 1u);
  // Back to array reads, so that detection does not start with the parts in identifier mode.
  h.write(kBase, 4, 0xFFFFFFFF);
  // Used x8 these parts repeat every identifier byte, so no probe confirms the row: the name
  // binds it all the same.
  FlashHandle flash = detect("I28F128J3_8_4_custom", kBase, FLASH_STATUS_NOT_CONFIRMED);
  ASSERT_STREQ(flash.chip->m_configName, "I28F128J3_8_4_custom");
  program_and_erase(&flash, device, 2);
}

TEST(FlashIntelChips, FourSixteenBitPartsOnSixtyFourBits) {
  struct Case {
    const char* part;
    const char* config;
  };
  const Case table[] = {{"I28F160F3T", "I28F160F3T_16_4"},
                        {"I28F640J3A", "I28F640J3A_16_4"},
                        {"I28F128J3A", "I28F128J3A_16_4"},
                        {"I28F320C3T", "I28F320C3T_16_4"},
                        {"I28F800B5B", "I28F800B5_4_osprey"}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.config);
    Harness h;
    // Four chips of two bytes each fill the 8-byte bus.
    NorFlashDevice& device = h.add(without_cfi(c.part), Wiring::side_by_side(8, 4, 2), kBase);
    FlashHandle flash = detect(c.config, kBase);
    ASSERT_STREQ(flash.chip->m_configName, c.config);
    // Must be settled before programming, since a locked sector would refuse it.
    if (FLASH_isSectorLocked(&flash, 3)) {  // the C3 comes up locked
      uint32_t status = 0;
      FLASH_unlockSector(&flash, 3, &status);
      EXPECT_EQ(status, 0u);
      EXPECT_FALSE(FLASH_isSectorLocked(&flash, 3));
    }
    program_and_erase(&flash, device, 3);
  }
}

TEST(FlashIntelChips, APartOnTheUpperHalfOfA64BitBus) {
  Harness h;
  // Two chips of two bytes cover 4 of the 8 bus bytes; the layout places them on the upper half.
  Wiring w = Wiring::side_by_side(8, 2, 2);
  w.layout = Layout::UpperHalf;
  NorFlashDevice& device = h.add(without_cfi("I28F128J3A"), w, kBase);
  FlashHandle flash = detect("I28F128J3A_16_2_ona64bitbus", kBase);
  ASSERT_STREQ(flash.chip->m_configName, "I28F128J3A_16_2_ona64bitbus");
  const uint32_t offset = FLASH_getSectorOffset(&flash, 2);
  // Not program_and_erase, whose pattern would also expect the lower halves to be stored.
  const uint64_t units[2] = {0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
  for (int i = 0; i < 2; ++i) {
    FLASH_program64(&flash, kBase + offset + 8 * i, &units[i], 1);
    wait_idle(&flash);
  }
  // The part holds the upper halves; the lower halves are not connected.
  EXPECT_EQ(image_bytes(device, offset, 16),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0x99, 0xAA, 0xBB, 0xCC, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The unconnected lower half reads as ones.
  EXPECT_EQ(FLASH_read64(&flash, kBase + offset, 0), 0x11223344FFFFFFFFull);
  EXPECT_FALSE(FLASH_isErased(&flash, kBase + offset, 0));
  // A read while an erase runs suspends and resumes it.
  h.write(kBase + FLASH_getSectorOffset(&flash, 5), 4, 0x00200020);
  h.write(kBase + FLASH_getSectorOffset(&flash, 5), 4, 0x00D000D0);
  // The data of sector 2 must come back, not the status of the erase running in sector 5.
  EXPECT_EQ(FLASH_read64(&flash, kBase + offset + 8, 0), 0x99AABBCCFFFFFFFFull);
  wait_idle(&flash);
  // Shows that the erase was resumed after the read and ran to its end.
  EXPECT_TRUE(FLASH_isErased(&flash, kBase + FLASH_getSectorOffset(&flash, 5), 0));
  FLASH_eraseSector(&flash, 2);
  EXPECT_TRUE(FLASH_isErased(&flash, kBase + offset, 0));
  // The sector counts as erased although half of each unit has no chip behind it.
  EXPECT_EQ(image_bytes(device, offset, 16), std::vector<uint8_t>(16, 0xFF));
}

}  // namespace
