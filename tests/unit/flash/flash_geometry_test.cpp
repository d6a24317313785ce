// Geometry arithmetic, the handle's derived values and the wrappers' edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_internal.h"
#include "tests/unit/flash/flash_harness.h"

namespace {

using namespace flashtest;

const uint32_t kBase = 0x10000000;

// 2 x 8 KB, 1 x 16 KB, 3 x 64 KB, one region of 128-byte blocks.
const CfiEraseBlockRegion kRegions[] = {{32, 1}, {64, 0}, {256, 2}, {0, 3}};
// A region is the block size in units of 256 bytes and the block count less one: {32, 1} is two
// blocks of 8 KB, and size 0 stands for 128 bytes. The leading 18 makes a chip of 2^18 bytes, 256
// KB, more than the regions cover, and 4 is the number of regions.
const CfiGeometry kGeom = {18, 2, 5, 4, kRegions};
// An operations table with only null entries, for checking that the wrappers cope with empty
// slots.
const FlashChipOps kNoOps = {};
// A 4-byte bus built from 2-byte chips, hence two chips, and the factor 2 in the sizes expected
// below.
const FlashChip kRow = {"Test", "part", "test_16_2", 0, 0x01, 0x1234, 1, BYTE_4, BYTE_2,
                        &kGeom, nullptr, &AmdStandardOps, &FlashGenericAccessors[BYTE_4]};
const FlashChip kNoGeometry = {"Test", "none", "none_16_1", 0, 0, 0, 1, BYTE_2, BYTE_2,
                               nullptr, nullptr, &kNoOps, &FlashGenericAccessors[BYTE_2]};

std::vector<std::string> g_asserts;
// Plain function, as the hook takes no context; the texts therefore go to a global that the test
// must clear first.
int recordAssert(const char* text) {
  g_asserts.push_back(text);
  return 0;
}

// Offset lookup is checked as the inverse of the block table at the first and last byte of a
// block. Block 2 starts at 16 KB in a chip and is 16 KB long, so with two chips bus offsets 32 KB
// to 64 KB - 1 must give 2.
TEST(FlashGeometry, BlocksOfTheRegionsScaledByTheChipCount) {
  EXPECT_EQ(CFI_getBlockCount(&kGeom), 10);
  const uint64_t K = 1024;
  const uint64_t sizes[] = {8 * K, 8 * K, 16 * K, 64 * K, 64 * K, 64 * K, 128, 128, 128, 128};
  uint64_t offset = 0;
  for (uint32_t b = 0; b < 10; ++b) {
    EXPECT_EQ(CFI_getBlockSize(&kGeom, b, 2), 2 * sizes[b]) << b;
    EXPECT_EQ(CFI_getBlockOffset(&kGeom, b, 2), 2 * offset) << b;
    EXPECT_EQ(CFI_getBlockOfOffset(&kGeom, 2 * offset, 2), b);
    EXPECT_EQ(CFI_getBlockOfOffset(&kGeom, 2 * (offset + sizes[b]) - 1, 2), b);
    offset += sizes[b];
  }
  // The size comes from the exponent, not from adding up blocks: those reach only 449 KB across
  // both chips.
  EXPECT_EQ(CFI_getDeviceSizeB(&kGeom, 2), 512 * K);
  // An offset past every region (the layout covers less than the device) is the block count.
  EXPECT_EQ(CFI_getBlockOfOffset(&kGeom, 2 * offset + 2, 2), 10u);
}

TEST(FlashGeometry, TheHandleSeesTheWholeBus) {
  FlashHandle flash = {&kRow, kBase, 0};
  EXPECT_EQ(FLASH_getChipCount(&flash), 2);
  EXPECT_EQ(FLASH_getSectorCount(&flash), 10u);
  EXPECT_EQ(FLASH_getSectorOffset(&flash, 3), 64u * 1024);
  EXPECT_EQ(FLASH_getSectorSize(&flash, 3), 128u * 1024);
  EXPECT_EQ(FLASH_getDeviceSize(&flash), 512u * 1024);
  EXPECT_EQ(FLASH_getWriteBufferSize(&flash), 32);
  EXPECT_EQ(FLASH_getSectorOfAddress(&flash, kBase), 0u);
  EXPECT_EQ(FLASH_getSectorOfAddress(&flash, kBase + 64 * 1024), 3u);
  // The end address is exclusive. Both outside addresses give 0xFFFFFFFF, which callers must test
  // before using the result as a sector index.
  EXPECT_EQ(FLASH_getSectorOfAddress(&flash, kBase + 512 * 1024), 0xFFFFFFFFu);
  EXPECT_EQ(FLASH_getSectorOfAddress(&flash, kBase - 1), 0xFFFFFFFFu);
  uint64_t length = 77;
  EXPECT_EQ(FLASH_getAddress(&flash, 0x100, &length), kBase + 0x100);
  EXPECT_EQ(length, 77u);

  FlashHandle bare = {&kNoGeometry, kBase, 0};
  EXPECT_EQ(FLASH_getSectorCount(&bare), 0u);
  EXPECT_EQ(FLASH_getSectorOffset(&bare, 1), 0u);
  EXPECT_EQ(FLASH_getSectorSize(&bare, 1), 0u);
  EXPECT_EQ(FLASH_getDeviceSize(&bare), 0u);
  EXPECT_EQ(FLASH_getWriteBufferSize(&bare), 0);
  // Without geometry there is no size to check against, so even a distant address is reported as
  // sector 0.
  EXPECT_EQ(FLASH_getSectorOfAddress(&bare, kBase + 0x100000), 0u);
  EXPECT_TRUE(FLASH_supportsWidth(&bare, BYTE_2));
  EXPECT_FALSE(FLASH_supportsWidth(&bare, BYTE_1));
}

TEST(FlashGeometry, InterfaceCodesTellTheWidthsAPartSupports) {
  struct Case {
    uint16_t code;
    bool x8, x16, x32;
  };
  const Case table[] = {{0, true, false, false}, {1, false, true, false}, {2, true, true, false},
                        {3, false, false, true}, {4, false, false, false}, {5, false, true, true},
                        {9, false, false, false}};
  for (const Case& c : table) {
    // Geometry and row are copied so the shared constants stay unchanged; the handle points into
    // both copies, which must outlive it.
    CfiGeometry g = kGeom;
    g.interfaceCode = c.code;
    FlashChip row = kRow;
    row.m_flashGeometry = &g;
    FlashHandle flash = {&row, kBase, 0};
    EXPECT_EQ(FLASH_supportsWidth(&flash, BYTE_1), uint32_t(c.x8)) << c.code;
    EXPECT_EQ(FLASH_supportsWidth(&flash, BYTE_2), uint32_t(c.x16)) << c.code;
    EXPECT_EQ(FLASH_supportsWidth(&flash, BYTE_4), uint32_t(c.x32)) << c.code;
    EXPECT_EQ(FLASH_supportsWidth(&flash, BYTE_8), 0u) << c.code;
  }
}

TEST(FlashGeometry, FailedAssertionsAreReportedAndExecutionGoesOn) {
  FLASH_setAssertHook(recordAssert);
  g_asserts.clear();
  FlashHandle flash = {&kRow, kBase, 0};
  uint32_t size = FLASH_getSectorSize(&flash, 12);
  // Sector 12 does not exist, since the row has 10. After the report the call still returns a
  // size: 128 bytes for each of two chips.
  EXPECT_EQ(size, 2u * 128);  // the region walk's last region
  Harness h;
  FLASH_read16(&flash, kBase, 1);
  // The hook is global, so it is removed before the checks; a failing ASSERT would otherwise
  // return and leave it set for later tests.
  FLASH_setAssertHook(nullptr);
  ASSERT_GE(g_asserts.size(), 2u);
  EXPECT_EQ(g_asserts[0], "sector < CFI_getBlockCount(flash->chip->m_flashGeometry)");
  EXPECT_EQ(g_asserts.back(), "FLASH_getFlashWidth(flash) == BYTE_2");
}

// Programming can only clear bits, so an all-ones unit would change nothing and must cause no bus
// cycle. Missing operations must be just as quiet, and FLASH_isBusy must answer 0 for them, or a
// caller waiting for idle would never finish.
TEST(FlashGeometry, WrappersOfEmptySlotsAndAllOnesUnits) {
  Harness h;
  h.add("Am29LV160BB", Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  const uint16_t ones = 0xFFFF;
  h.start_trace();
  FLASH_program16(&flash, kBase + 0x100, &ones, 1);  // nothing to program
  EXPECT_TRUE(h.stop_trace().empty());
  uint32_t status = 0;
  FLASH_unlockSector(&flash, 1, &status);  // the part has no unlock operation
  EXPECT_EQ(status, uint32_t(FLASH_STATUS_NO_UNLOCK));
  EXPECT_EQ(FLASH_isSectorLocked(&flash, 1), 0u);

  FlashHandle bare = {&kNoGeometry, kBase, 0};
  h.start_trace();
  FLASH_setMode(&bare, 0);
  FLASH_eraseSector(&bare, 0);
  FLASH_flush(&bare);
  EXPECT_EQ(FLASH_isBusy(&bare), 0u);
  EXPECT_TRUE(h.stop_trace().empty());
}

}  // namespace

namespace {

TEST(FlashGeometry, ChipEraseLeavesEverySectorErased) {
  struct Case {
    const char* part;
    Wiring wiring;
  };
  const Case table[] = {
      {"Am29F040B", Wiring::side_by_side(1, 1, 1)},   // the part's own chip erase
      {"I28F800B3T", Wiring::side_by_side(2, 1, 2)},  // sector by sector
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.part);
    Harness h;
    NorFlashDevice& device = h.add(c.part, c.wiring, kBase);
    FlashHandle flash = detect("auto", kBase);
    // Zeros go into each sector first, so one that the erase skips shows up in the full image
    // comparison.
    for (uint32_t s = 0; s < FLASH_getSectorCount(&flash); ++s)
      program_bytes(&flash, FLASH_getSectorOffset(&flash, s), std::vector<uint8_t>(8, 0x00));
    FLASH_eraseChip(&flash);
    wait_idle(&flash);
    std::vector<uint8_t> all = image_bytes(device, 0, device.size());
    EXPECT_EQ(all, std::vector<uint8_t>(all.size(), 0xFF));
    EXPECT_EQ(FLASH_getFailure(&flash), 0u);
  }
}

}  // namespace
