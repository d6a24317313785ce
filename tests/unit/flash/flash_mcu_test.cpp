// The MCU-internal flash drivers against a model of the maker's routines, and the SyncFlash
// driver against the SyncFlash model behind its SDRAM controller.
#include "storage/flash/flash_mcu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "machine/devices/norflash/syncflash.h"
#include "storage/flash/flash_probe.h"
#include "tests/unit/flash/flash_harness.h"

namespace {

using namespace flashtest;

// The C3F maker routines, modelled on a RAM array at the flash's address 0: erase sets the
// blocks of the masks, program clears bits, blank check looks for all ones.
struct C3fModel {
  // Owned by the harness; the model only borrows it.
  RamDevice* array = nullptr;
  // Log of the calls in order, with the byte count for programs.
  std::vector<std::string> calls;
  uint32_t initBytes = 0;
  // Block masks of the latest erase, eight blocks to a byte.
  uint8_t lastMask[2] = {0, 0};
};
// The maker routines take no context argument, so they find the model here. It must be set before
// the library calls them.
C3fModel* g_c3f = nullptr;

uint32_t c3fInit(uint8_t, uint32_t, uint32_t, uint32_t bytes) {
  g_c3f->calls.push_back("init");
  g_c3f->initBytes = bytes;
  return 0;
}

uint32_t c3fErase(uint8_t, C3fCallback callback, const uint8_t* mask, const uint8_t* second,
                  uint32_t) {
  g_c3f->calls.push_back("erase");
  // Called as the real routine would, so the driver has to pass a callable function.
  callback();
  g_c3f->lastMask[0] = mask[0];
  g_c3f->lastMask[1] = mask[1];
  // The driver must leave the second mask empty.
  EXPECT_EQ(second[0] | second[1], 0);
  // Block 0 is the top bit of the first byte. Block 9 is in byte 1 at 0x80 >> 1 = 0x40. Sixteen
  // blocks of 0x10000 bytes make up the 1 MB array.
  for (uint32_t block = 0; block < 16; ++block)
    if (mask[block / 8] & (0x80 >> (block % 8)))
      memset(g_c3f->array->bytes().data() + block * 0x10000, 0xFF, 0x10000);
  return 0;
}

uint32_t c3fProgram(uint8_t, C3fCallback, uint32_t address, uint32_t bytes, const void* data,
                    uint32_t) {
  g_c3f->calls.push_back("program " + std::to_string(bytes));
  const uint32_t* words = static_cast<const uint32_t*>(data);
  for (uint32_t i = 0; i < bytes / 4; ++i) {
    uint32_t old = 0;
    g_c3f->array->read(address + 4 * i, 4, old);
    // ANDed with the old word because programming can only turn ones into zeros; a missed erase
    // therefore shows in the data.
    g_c3f->array->write(address + 4 * i, 4, old & words[i]);
  }
  return 0;
}

uint32_t c3fBlankCheck(uint8_t, C3fCallback, uint32_t address, uint32_t bytes, uint32_t*, uint32_t*,
                       uint32_t) {
  // Returns 1 at the first byte that is not 0xFF, and 0 when the whole range is blank.
  for (uint32_t i = 0; i < bytes; ++i)
    if (g_c3f->array->bytes()[address + i] != 0xFF) return 1;
  return 0;
}

const C3fFlashRoutines kC3f = {c3fInit, c3fErase, c3fProgram, c3fBlankCheck};

TEST(FlashMcu, C3fInitialisesOnItsFirstOperationAndErasesByMask) {
  struct Case {
    const char* name;
    uint32_t bytes;
    // Second mask byte expected from a chip erase: 1 MB is 16 blocks and fills both bytes, 512 KB
    // is 8 blocks and fills only the first.
    uint8_t chipMask1;
  };
  for (const Case& c :
       {Case{"PPC565C3F_1", 1024 * 1024, 0xFF}, Case{"PPC563C3F_1", 512 * 1024, 0}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    C3fModel model;
    g_c3f = &model;
    RamDevice& array = h.own(std::make_unique<RamDevice>(1024 * 1024));
    RamDevice& registers = h.own(std::make_unique<RamDevice>(0x80));
    model.array = &array;
    h.map(&array, 0, 1024 * 1024);
    h.map(&registers, 0x2FC800, 0x80);
    // A mix of ones and zeros, so both the cleared and the preserved bits of a control word can be
    // seen.
    memset(registers.bytes().data(), 0x5A, 0x80);
    // RamDevice starts as zeros, while erased flash reads as ones.
    memset(array.bytes().data(), 0xFF, array.bytes().size());
    C3F_setRoutines(&kC3f);
    // Deliberately not the flash's address: the first operation has to replace this base with 0.
    FlashHandle flash = detect(c.name, 0x40000000);

    h.start_trace();
    FLASH_eraseSector(&flash, 9);
    // The model changes its RAM directly, so the trace holds only the driver's own bus accesses.
    std::vector<Cycle> t = h.stop_trace();
    EXPECT_EQ(flash.base, 0u);  // the flash is at the register base
    EXPECT_EQ(model.initBytes, c.bytes);
    // Each module's control words: the low 24 bits of the first and the top 8 of the second
    // cleared.
    unsigned modules = c.bytes / (512 * 1024);
    // Four cycles for each 512 KB module, with the write-backs at 1 and 3: 4 cycles for the
    // smaller chip, 8 for the larger.
    ASSERT_EQ(t.size(), 4u * modules);
    EXPECT_EQ(t[1], (Cycle{true, 4, 0x2FC800, 0x5A000000}));
    EXPECT_EQ(t[3], (Cycle{true, 4, 0x2FC804, 0x005A5A5A}));
    EXPECT_EQ(model.lastMask[0], 0x00);
    // Sector 9 is bit 1 from the top of the second byte.
    EXPECT_EQ(model.lastMask[1], 0x40);

    h.start_trace();
    FLASH_eraseSector(&flash, 0);
    EXPECT_TRUE(h.stop_trace().empty());  // initialised once
    EXPECT_EQ(model.lastMask[0], 0x80);
    EXPECT_EQ(std::count(model.calls.begin(), model.calls.end(), "init"), 1);

    const uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    FLASH_program32(&flash, 0x20000, words, 4);
    // Four words reach the routine as a count of 16 bytes.
    EXPECT_EQ(model.calls.back(), "program 16");
    // The last of the four words, at 0x20000 + 12, read over the bus.
    EXPECT_EQ(FLASH_read32(&flash, 0x2000C, 0), 0x44444444u);
    EXPECT_FALSE(FLASH_isErased(&flash, 0x20000, 0));
    // The maker routines finish before they return, so there is nothing to wait for.
    EXPECT_EQ(FLASH_isBusy(&flash), 0u);
    FLASH_eraseChip(&flash);
    EXPECT_EQ(model.lastMask[0], 0xFF);
    EXPECT_EQ(model.lastMask[1], c.chipMask1);
    EXPECT_TRUE(FLASH_isErased(&flash, 0x20000, 0));
    // The model is local to this pass.
    g_c3f = nullptr;
  }
}

// The H7F maker routines, modelled with their lock registers.
struct H7fModel {
  std::vector<std::string> calls;
  uint32_t erase[3] = {0, 0, 0};
  // One bit per block in each entry. The test uses 2 and 3 for the low blocks, 4 and 5 for the
  // middle ones and 6 for the high ones.
  uint32_t locks[7] = {0};  // by indicator
  // With this result the test expects the driver to go on to the follow-up routine.
  uint32_t initResult = 1;
  // Result that the blank check hands back.
  uint32_t blank = 0;
};
H7fModel* g_h7f = nullptr;

uint32_t h7fInit(H7fConfig* config) {
  // The driver must have filled in these addresses before calling; the array size is given back
  // through the same record.
  EXPECT_EQ(config->controllerBase, 0xC3F88000u);
  EXPECT_EQ(config->shadowRowBase, 0xFFFC00u);
  config->mainArraySize = 2 * 1024 * 1024;
  g_h7f->calls.push_back("init");
  return g_h7f->initResult;
}
uint32_t h7fFollowUp(H7fConfig*) {
  g_h7f->calls.push_back("follow-up");
  return 0;
}
uint32_t h7fErase(H7fConfig*, uint32_t shadow, uint32_t low, uint32_t mid, uint32_t high,
                  uint32_t callback) {
  EXPECT_EQ(shadow, 0u);
  EXPECT_EQ(callback, H7F_NO_CALLBACK);
  // Arguments arrive as low, mid, high and are kept in that order.
  g_h7f->erase[0] = low, g_h7f->erase[1] = mid, g_h7f->erase[2] = high;
  return 0;
}
uint32_t h7fProgram(H7fConfig*, uint32_t, uint32_t bytes, const void*, uint32_t) {
  // Only logged: no data is stored, so the test can check the size of a program but not its
  // contents.
  g_h7f->calls.push_back("program " + std::to_string(bytes));
  return 0;
}
uint32_t h7fBlank(H7fConfig*, uint32_t, uint32_t bytes, uint32_t*, uint32_t*, uint32_t) {
  // The blank check has to cover exactly one 64-bit unit.
  EXPECT_EQ(bytes, 8u);
  return g_h7f->blank;
}
uint32_t h7fGetLock(H7fConfig*, uint32_t indicator, uint32_t* enabled, uint32_t* state) {
  g_h7f->calls.push_back("get " + std::to_string(indicator));
  *enabled = 1;
  *state = g_h7f->locks[indicator];
  return 0;
}
uint32_t h7fSetLock(H7fConfig*, uint32_t indicator, uint32_t state, uint32_t password) {
  const uint32_t expected = indicator == 6                       ? 0xB2B22222u
                            : (indicator == 3 || indicator == 5) ? 0xC3C33333u
                                                                 : 0xA1A11111u;
  // A wrong password is ignored and still returns 0, so it shows up as a lock that stays set.
  if (password == expected) g_h7f->locks[indicator] = state;
  g_h7f->calls.push_back("set " + std::to_string(indicator));
  return 0;
}
const H7fFlashRoutines kH7f = {h7fInit,  h7fFollowUp, h7fErase,  h7fProgram,
                               h7fBlank, h7fGetLock,  h7fSetLock};

TEST(FlashMcu, H7fBlocksByAddressSpaceAndLockRegisters) {
  Harness h;
  H7fModel model;
  g_h7f = &model;
  H7F_setRoutines(&kH7f);
  FlashHandle flash = detect("MPC5554H7Fa_1", 0);
  EXPECT_EQ(FLASH_getSectorCount(&flash), 20u);

  struct Erase {
    uint32_t sector, low, mid, high;
  };
  // Each address space numbers its blocks from 0: sector 2 is low bit 2, sector 6 is mid bit 0,
  // and sector 9 is high bit 1, as the high blocks start at sector 8.
  for (const Erase& e : {Erase{2, 4, 0, 0}, Erase{6, 0, 1, 0}, Erase{9, 0, 0, 2}}) {
    FLASH_eraseSector(&flash, e.sector);
    EXPECT_EQ(model.erase[0], e.low) << e.sector;
    EXPECT_EQ(model.erase[1], e.mid) << e.sector;
    EXPECT_EQ(model.erase[2], e.high) << e.sector;
  }
  // A chip erase sets full masks in all three spaces, whatever number of blocks the chip has.
  FLASH_eraseChip(&flash);
  EXPECT_EQ(model.erase[0], 0xFFFFu);
  EXPECT_EQ(model.erase[1], 0xFu);
  EXPECT_EQ(model.erase[2], 0xFFFFFFFu);
  EXPECT_EQ(model.calls[0], "init");
  EXPECT_EQ(model.calls[1], "follow-up");
  // Once for all four erases.
  EXPECT_EQ(std::count(model.calls.begin(), model.calls.end(), "init"), 1);

  // Emptied so that the next comparison sees only the lock query.
  model.calls.clear();
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, 6));
  // Both registers have to be read before a middle block can be called unlocked.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"get 4", "get 5"}));

  // Unlocking one low block clears its lock registers as a whole.
  model.locks[2] = 0x0A;  // blocks 1 and 3
  model.locks[3] = 0x02;
  EXPECT_TRUE(FLASH_isSectorLocked(&flash, 1));
  EXPECT_TRUE(FLASH_isSectorLocked(&flash, 3));
  uint32_t status = 0;
  FLASH_unlockSector(&flash, 1, &status);
  EXPECT_EQ(model.locks[2], 0u);
  EXPECT_EQ(model.locks[3], 0u);
  // Block 3 was never asked for, but shared the register that was cleared.
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, 3));
  // Sector 10 is the third high block, 10 - 8 = 2, hence bit 2.
  model.locks[6] = 0x04;
  EXPECT_TRUE(FLASH_isSectorLocked(&flash, 10));
  FLASH_unlockSector(&flash, 10, &status);
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, 10));

  const uint64_t units[2] = {1, 2};
  FLASH_program64(&flash, 0x1000, units, 2);
  // Two units of 8 bytes.
  EXPECT_EQ(model.calls.back(), "program 16");
  model.blank = 0x100;
  EXPECT_TRUE(FLASH_isErased(&flash, 0x1000, 1));
  // The driver must tell the two non-zero results apart: 0x100 counts as erased, 0x200 does not.
  model.blank = 0x200;
  EXPECT_FALSE(FLASH_isErased(&flash, 0x1000, 1));
  // Unbound before the model goes away, so the library keeps no routines that would use it.
  H7F_setRoutines(nullptr);
  g_h7f = nullptr;
}

TEST(FlashMcu, SyncFlashProgramsAndErasesThroughTheControllerModes) {
  // One base for each bank of the controller; the second selects bank 1.
  for (uint32_t base : {0x08000000u, 0x0C000000u}) {
    SCOPED_TRACE(base);
    Harness h;
    auto& controller = h.own(std::make_unique<machine::norflash::SdramModeRegisters>());
    h.map(&controller, 0x221000, 8);
    unsigned bank = base == 0x0C000000u ? 1 : 0;
    auto& sync =
        h.own(std::make_unique<machine::norflash::SyncFlashDevice>(&controller, bank, &h.clock()));
    h.map(&sync, base, machine::norflash::SyncFlashDevice::kBytes);
    FlashHandle flash = {table_row("MT28S4M16LC_2"), base, 0};
    // Stops here if the table has no such row, before the library uses the handle.
    ASSERT_NE(flash.chip, nullptr);

    const uint32_t words[4] = {0x12345678, 0x9ABCDEF0, 0x0F0F0F0F, 0x00000000};
    FLASH_program32(&flash, base + 0x200000, words, 4);
    // Both chips are done when the call returns: each unit reached both.
    EXPECT_FALSE(sync.busy(0));
    EXPECT_FALSE(sync.busy(1));
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(FLASH_read32(&flash, base + 0x200000 + 4 * i, 0), words[i]);
    // The driver switches modes to send commands, and a mode left behind would affect later plain
    // reads.
    EXPECT_EQ(controller.mode(bank), 0x81020300u);  // back to normal
    FLASH_eraseSector(&flash, 2);
    EXPECT_TRUE(FLASH_isErased(&flash, base + 0x200000, 0));
    // The last of the four words, so the erase is checked at both ends of what was programmed.
    EXPECT_TRUE(FLASH_isErased(&flash, base + 0x20000C, 0));
    EXPECT_EQ(FLASH_isBusy(&flash), 0u);
  }
}

}  // namespace
