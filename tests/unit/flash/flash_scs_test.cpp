// The scalable command set: replicated commands, word and buffered programming, erase suspend
// for reads, lock bits, and the status register's errors reaching the caller.
#include <gtest/gtest.h>

#include "storage/flash/flash_scs.h"
#include "tests/unit/flash/flash_harness.h"

namespace {

using namespace flashtest;
using machine::norflash::Timing;

const uint32_t kBase = 0x10000000;

// The board's part with the short times of the test parts.
PartProfile quickBoardPart() {
  PartProfile p = machine::norflash::board_flash_part();
  p.timing = Timing();
  return p;
}

TEST(FlashScs, CommandsAndStatusAreReplicatedPerChipLane) {
  struct Case {
    const char* label;
    PartProfile part;
    Wiring wiring;
    unsigned size;
    uint32_t program, status;
  };
  const Case table[] = {
      {"two x16 on 32", part("I28F128J3A"), Wiring::side_by_side(4, 2, 2), 4, 0x00400040,
       0x00700070},
      {"x16, swapped lanes", part("I28F128J3A"), Wiring::side_by_side(2, 1, 2, Lanes::Swapped), 2,
       0x4000, 0x7000},
      {"four x8 on 32", part("I28F128J3A"), Wiring::side_by_side(4, 4, 1), 4, 0x40404040,
       0x70707070},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.add(c.part, c.wiring, kBase);
    FlashHandle flash = detect("auto", kBase);
    h.start_trace();
    FLASH_setMode(&flash, 3);
    EXPECT_EQ(h.stop_trace(), (std::vector<Cycle>{{true, c.size, kBase, c.program}}));
    FLASH_setMode(&flash, 0);  // taken as data: all ones program nothing
    wait_idle(&flash);
    h.start_trace();
    EXPECT_EQ(FLASH_isBusy(&flash), 0u);  // ready in every lane
    std::vector<Cycle> t = h.stop_trace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], (Cycle{true, c.size, kBase, c.status}));
  }
}

TEST(FlashScs, BufferedProgrammingFillsWholeBuffersThenTheRest) {
  Harness h;
  NorFlashDevice& device = h.add("I28F128J3A", Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  ASSERT_EQ(FLASH_getWriteBufferSize(&flash), 32);
  std::vector<uint16_t> data(20);
  for (unsigned i = 0; i < 20; ++i) data[i] = uint16_t(0x1000 + i);
  h.start_trace();
  FLASH_program16(&flash, kBase + 0x40000, data.data(), 20);
  std::vector<Cycle> writes = h.writes_of(h.stop_trace());
  // clear status, then 0xE8, count 15, sixteen words, confirm, and 0xE8, count 3, four, confirm
  std::vector<uint32_t> counts;
  for (size_t i = 0; i + 1 < writes.size(); ++i)
    if (writes[i].value == 0xE8) counts.push_back(writes[i + 1].value);
  EXPECT_EQ(counts, (std::vector<uint32_t>{15, 3}));
  for (unsigned i = 0; i < 20; ++i)
    EXPECT_EQ(image_bytes(device, 0x40000 + 2 * i, 2),
              (std::vector<uint8_t>{uint8_t(data[i] >> 8), uint8_t(data[i])}));
  EXPECT_EQ(FLASH_getFailure(&flash), 0u);
}

// A part without a write buffer (every table row, whose layouts carry none) is programmed word
// by word, however many words a call carries.
TEST(FlashScs, PartsWithoutAWriteBufferAreProgrammedWordByWord) {
  Harness h;
  NorFlashDevice& device = h.add("I28F800B5B", Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = {table_row("I28F800B5B_16_1"), kBase, 0};
  std::vector<uint16_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  h.set_budget(1000000);
  h.start_trace();
  try {
    FLASH_program16(&flash, kBase + 0x8000, data.data(), 8);
  } catch (const BudgetExceeded& e) {
    FAIL() << e.what();
  }
  h.set_budget(0);
  unsigned setups = 0;
  for (const Cycle& c : h.writes_of(h.stop_trace())) setups += c.value == 0x40;
  EXPECT_EQ(setups, 8u);
  for (unsigned i = 0; i < 8; ++i)
    EXPECT_EQ(image_bytes(device, 0x8000 + 2 * i, 2), (std::vector<uint8_t>{0, uint8_t(i + 1)}));
}

// The commands written, repeats in a row counted once (a wait repeats its status command).
std::vector<uint32_t> commandsOf(const std::vector<Cycle>& t) {
  std::vector<uint32_t> v;
  for (const Cycle& c : t)
    if (c.write && (v.empty() || v.back() != c.value)) v.push_back(c.value);
  return v;
}

TEST(FlashScs, AReadSuspendsARunningEraseAndResumesIt) {
  Harness h;
  NorFlashDevice& device = h.add("I28F128J3A", Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  program_bytes(&flash, 0x40000, {0xBE, 0xEF});
  // An idle part: no suspend, no resume.
  h.start_trace();
  EXPECT_EQ(FLASH_read16(&flash, kBase + 0x40000, 0), 0xBEEF);
  EXPECT_EQ(commandsOf(h.stop_trace()), (std::vector<uint32_t>{0x70, 0xFF}));
  // An erase of another block runs while the caller reads.
  h.write(kBase + 0xA0000, 2, 0x20);
  h.write(kBase + 0xA0000, 2, 0xD0);
  h.start_trace();
  EXPECT_EQ(FLASH_read16(&flash, kBase + 0x40000, 0), 0xBEEF);
  EXPECT_EQ(commandsOf(h.stop_trace()), (std::vector<uint32_t>{0x70, 0xB0, 0x70, 0xFF, 0xD0}));
  EXPECT_TRUE(device.chip(0).busy());  // the erase goes on
  wait_idle(&flash);
  EXPECT_EQ(image_bytes(device, 0xA0000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(FlashScs, AReadDuringAProgramResumesItToo) {
  Harness h;
  PartProfile slow = part("I28F128J3A");
  slow.timing.program_ns = 50000;  // still running when the suspend takes effect
  NorFlashDevice& device = h.add(slow, Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  h.write(kBase + 0x100, 2, 0x40);
  h.write(kBase + 0x100, 2, 0x1234);
  EXPECT_EQ(FLASH_read16(&flash, kBase + 0x60000, 0), 0xFFFF);
  EXPECT_TRUE(device.chip(0).busy());  // the program goes on
  wait_idle(&flash);
  EXPECT_EQ(image_bytes(device, 0x100, 2), (std::vector<uint8_t>{0x12, 0x34}));
}

TEST(FlashScs, LockedSectorsAreReportedAndUnlocked) {
  Harness h;
  NorFlashDevice& device = h.add(quickBoardPart(), Wiring::side_by_side(2, 1, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  const uint32_t sector = 5, offset = FLASH_getSectorOffset(&flash, sector);
  EXPECT_TRUE(FLASH_isSectorLocked(&flash, sector));  // this part comes up locked
  program_bytes(&flash, offset, {0x00, 0x00});
  EXPECT_EQ(FLASH_getFailure(&flash), uint32_t(FLASH_STATUS_BLOCK_LOCKED));
  EXPECT_EQ(image_bytes(device, offset, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  FLASH_clearFailure(&flash);
  uint32_t status = 0;
  FLASH_unlockSector(&flash, sector, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(FLASH_isSectorLocked(&flash, sector));
  EXPECT_TRUE(FLASH_isSectorLocked(&flash, sector + 1));  // only that block
  program_bytes(&flash, offset, {0x00, 0x00});
  EXPECT_EQ(FLASH_getFailure(&flash), 0u);
  EXPECT_EQ(image_bytes(device, offset, 2), (std::vector<uint8_t>{0x00, 0x00}));
}

TEST(FlashScs, ALockThatStaysSetIsReported) {
  Harness h;
  NorFlashDevice& device = h.add("I28F800B3T", Wiring::side_by_side(2, 1, 2), kBase);
  device.set_protected(2, true);  // protection the lock command cannot clear
  FlashHandle flash = detect("auto", kBase);
  uint32_t status = 0;
  FLASH_unlockSector(&flash, 2, &status);
  EXPECT_EQ(status, uint32_t(FLASH_STATUS_STILL_LOCKED));
}

TEST(FlashScs, StatusRegisterErrorsReachTheCaller) {
  enum Fault { kProgram, kBufferedProgram, kErase, kLockedErase };
  struct Case {
    const char* label;
    Fault fault;
    uint32_t expected;
  };
  const Case table[] = {
      {"word program", kProgram, FLASH_STATUS_PROGRAM_FAILED},
      {"buffered program", kBufferedProgram, FLASH_STATUS_PROGRAM_FAILED},
      {"erase", kErase, FLASH_STATUS_ERASE_FAILED},
      {"erase of a locked block", kLockedErase, FLASH_STATUS_BLOCK_LOCKED},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Harness h;
    NorFlashDevice& device = h.add("I28F128J3A", Wiring::side_by_side(2, 1, 2), kBase);
    FlashHandle flash = detect("auto", kBase);
    uint32_t offset = FLASH_getSectorOffset(&flash, 3);
    switch (c.fault) {
      case kProgram:
        device.fail_program(1);
        program_bytes(&flash, offset, {0x00, 0x00});
        break;
      case kBufferedProgram:
        device.fail_program(1);
        program_bytes(&flash, offset, pattern(40, 1));
        break;
      case kErase:
        device.fail_erase(1);
        FLASH_eraseSector(&flash, 3);
        break;
      case kLockedErase:
        device.set_protected(3, true);
        FLASH_eraseSector(&flash, 3);
        break;
    }
    EXPECT_EQ(FLASH_getFailure(&flash), c.expected);
    EXPECT_EQ(device.chip(0).status_register(), 0u);  // cleared for the next operation
    FLASH_clearFailure(&flash);
    program_bytes(&flash, FLASH_getSectorOffset(&flash, 4), {0x12, 0x34});
    EXPECT_EQ(FLASH_getFailure(&flash), 0u);
  }
}

// The write cycle (counted from 1) at which a traced run first writes `value`.
uint64_t firstWriteOf(const std::vector<Cycle>& writes, uint32_t value) {
  for (size_t i = 0; i < writes.size(); ++i)
    if (writes[i].value == value) return i + 1;
  return 0;
}

// The voltage and command-sequence errors as a part gives them, through the library: a low
// programming voltage refuses programs and erases, and a confirm cycle spoilt on the bus turns
// the part's sequence into a command-sequence error.
TEST(FlashScs, VoltageAndSequenceErrorsReachTheCallerFromThePart) {
  enum Fault { kLowVoltageProgram, kLowVoltageErase, kSpoiltEraseConfirm, kSpoiltBufferConfirm };
  struct Case {
    const char* label;
    Fault fault;
    uint32_t expected;
  };
  const Case table[] = {
      {"program at low voltage", kLowVoltageProgram, FLASH_STATUS_VOLTAGE_ERROR},
      {"erase at low voltage", kLowVoltageErase, FLASH_STATUS_VOLTAGE_ERROR},
      {"erase confirm spoilt", kSpoiltEraseConfirm, FLASH_STATUS_SEQUENCE_ERROR},
      {"buffer confirm spoilt", kSpoiltBufferConfirm, FLASH_STATUS_SEQUENCE_ERROR},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Harness h;
    NorFlashDevice& device = h.add("I28F128J3A", Wiring::side_by_side(2, 1, 2), kBase);
    FlashHandle flash = detect("auto", kBase);
    const uint32_t target = FLASH_getSectorOffset(&flash, 3);
    const uint32_t spare = FLASH_getSectorOffset(&flash, 6);
    const std::vector<uint8_t> data = pattern(40, 2);  // two buffers: 16 units, then 4
    program_bytes(&flash, target, {0x0F, 0xF0});       // something an erase would change
    ASSERT_EQ(FLASH_getFailure(&flash), 0u);
    const std::vector<uint8_t> before = image_bytes(device, target, 40);
    h.set_budget(2000000);
    try {
      switch (c.fault) {
        case kLowVoltageProgram:
          device.set_vpp_low(true);
          program_bytes(&flash, target + 2, {0x00, 0x00});
          break;
        case kLowVoltageErase:
          device.set_vpp_low(true);
          FLASH_eraseSector(&flash, 3);
          break;
        case kSpoiltEraseConfirm: {
          // Where the confirm falls, from the same erase of another sector.
          h.start_trace();
          FLASH_eraseSector(&flash, 6);
          uint64_t n = firstWriteOf(h.writes_of(h.stop_trace()), 0xD0);
          ASSERT_NE(n, 0u);
          device.corrupt_write(n, 0x0001);  // 0xD0 reaches the part as 0xD1
          FLASH_eraseSector(&flash, 3);
          break;
        }
        case kSpoiltBufferConfirm: {
          h.start_trace();
          FLASH_program16(&flash, kBase + spare, reinterpret_cast<const uint16_t*>(data.data()),
                          20);
          uint64_t n = firstWriteOf(h.writes_of(h.stop_trace()), 0xD0);
          ASSERT_NE(n, 0u);
          ASSERT_EQ(FLASH_getFailure(&flash), 0u);
          device.corrupt_write(n, 0x0001);
          FLASH_program16(&flash, kBase + target + 4,
                          reinterpret_cast<const uint16_t*>(data.data()), 18);
          break;
        }
      }
      wait_idle(&flash);
    } catch (const BudgetExceeded& e) {
      FAIL() << e.what();
    }
    h.set_budget(0);
    EXPECT_EQ(FLASH_getFailure(&flash), c.expected);
    EXPECT_EQ(image_bytes(device, target, 40), before);  // nothing was programmed or erased
    EXPECT_EQ(device.chip(0).status_register(), 0u);   // cleared for the next operation
    // With the voltage back and a clean bus the part works again.
    device.set_vpp_low(false);
    FLASH_clearFailure(&flash);
    program_bytes(&flash, FLASH_getSectorOffset(&flash, 4), {0x12, 0x34});
    EXPECT_EQ(FLASH_getFailure(&flash), 0u);
    EXPECT_EQ(image_bytes(device, FLASH_getSectorOffset(&flash, 4), 2),
              (std::vector<uint8_t>{0x12, 0x34}));
  }
}

TEST(FlashScs, ABufferedProgramThatNeverGetsTheBufferIsReported) {
  Harness h;
  NorFlashDevice& device = h.add("I28F128J3A", Wiring::side_by_side(4, 2, 2), kBase);
  FlashHandle flash = detect("auto", kBase);
  device.deny_write_buffer(true);
  std::vector<uint32_t> data(8, 0);
  h.set_budget(2000000);
  try {
    FLASH_program32(&flash, kBase + 0x40000, data.data(), 8);
  } catch (const BudgetExceeded& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(FLASH_getFailure(&flash), uint32_t(FLASH_STATUS_BUFFER_UNAVAILABLE));
  EXPECT_EQ(image_bytes(device, 0x40000, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
