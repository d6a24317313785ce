// The flash models on their own: array rules, busy time, suspend, power cuts, injected failures,
// image files and wirings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "machine/devices/norflash/norflash_device.h"
#include "tests/unit/flash/flash_harness.h"

namespace {

using namespace machine::norflash;
using flashtest::part;

struct Dev {
  NorClock clock;
  std::unique_ptr<NorFlashDevice> device;
  Dev(const PartProfile& p, const Wiring& w)
      : device(std::make_unique<NorFlashDevice>(p.name, p, w, nullptr, &clock)) {}
  uint32_t r(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    EXPECT_TRUE(device->read(offset, size, v));
    return v;
  }
  void w(uint32_t offset, unsigned size, uint32_t v) {
    EXPECT_TRUE(device->write(offset, size, v));
  }
  // x16 AMD commands at word addresses.
  void amd16(uint8_t c) {
    w(0x555 * 2, 2, 0xAA);
    w(0x2AA * 2, 2, 0x55);
    w(0x555 * 2, 2, c);
  }
  uint32_t image16(uint32_t offset) {
    return (device->image().data()[offset] << 8) | device->image().data()[offset + 1];
  }
  // Reads until the part stops toggling or raises DQ5; answers the number of polls.
  unsigned pollAmd(uint32_t offset) {
    unsigned n = 0;
    for (; n < 1000000; ++n) {
      uint32_t a = r(offset, 2), b = r(offset, 2);
      if (!((a ^ b) & 0x40) || (b & 0x20)) break;
    }
    return n;
  }
  unsigned pollScs() {
    unsigned n = 0;
    while (!(r(0, 2) & 0x80) && n < 1000000) ++n;
    return n;
  }
};

Wiring x16() { return Wiring::side_by_side(2, 1, 2); }
// Every read one bus cycle, however long the driver polls.
Wiring x16AtBusPace() {
  Wiring w = x16();
  w.poll_reads_before_skip = 0;
  return w;
}

// What a driver's poll loop saw: the distinct values in the order they came (runs of one value
// folded, AMD's toggle bits masked), the reads it took and the model's time at the first read
// that answered done.
struct Polled {
  std::vector<uint32_t> values;
  unsigned reads = 0;
  uint64_t done_ns = 0;
};

Polled pollUntil(Dev& d, uint32_t offset, uint32_t mask, const std::function<bool(uint32_t)>& done) {
  Polled p;
  for (; p.reads < 20000000; ++p.reads) {
    uint32_t v = d.r(offset, 2);
    if (p.values.empty() || p.values.back() != (v & mask)) p.values.push_back(v & mask);
    if (done(v)) {
      ++p.reads;
      break;
    }
  }
  p.done_ns = d.clock.now_ns();
  return p;
}

void amdEraseSetup(Dev& d) {
  d.amd16(0x80);
  d.w(0x555 * 2, 2, 0xAA);
  d.w(0x2AA * 2, 2, 0x55);
}

TEST(NorFlashModel, ProgramOnlyClearsBitsAndEraseSetsTheWholeBlock) {
  for (const char* name : {"Am29LV160DB", "I28F128J3A"}) {
    SCOPED_TRACE(name);
    Dev d(part(name), x16());
    bool amd = d.device->part().command_set == CommandSet::Amd;
    auto program = [&](uint32_t offset, uint16_t v) {
      if (amd) {
        d.amd16(0xA0);
      } else {
        d.w(offset, 2, 0x40);
      }
      d.w(offset, 2, v);
      if (amd)
        d.pollAmd(offset);
      else
        d.pollScs();
    };
    program(0x20000, 0x5A5A);
    EXPECT_EQ(d.image16(0x20000), 0x5A5A);
    program(0x20000, 0x0FF0);  // asks for ones where zeros are: they stay zero
    EXPECT_EQ(d.image16(0x20000), 0x0A50);
    if (amd) {
      // Asking for a one over a zero exceeds the part's limits: DQ5, until a reset.
      EXPECT_EQ(d.r(0x20000, 2) & 0x20, 0x20u);
      d.w(0, 2, 0xF0);
      EXPECT_EQ(d.r(0x20000, 2), 0x0A50u);
    }
    program(0x60000, 0x1234);  // another block
    uint32_t block = d.device->part().block_of(0x20000);
    uint32_t start = uint32_t(d.device->part().block_start(block));
    uint32_t bytes = d.device->part().block_bytes(block);
    if (amd) {
      d.amd16(0x80);
      d.w(0x555 * 2, 2, 0xAA);
      d.w(0x2AA * 2, 2, 0x55);
      d.w(0x20000, 2, 0x30);
      d.pollAmd(0x20000);
    } else {
      d.w(0x20000, 2, 0x20);
      d.w(0x20000, 2, 0xD0);
      d.pollScs();
    }
    for (uint32_t o = start; o < start + bytes; o += 2) ASSERT_EQ(d.image16(o), 0xFFFFu) << o;
    EXPECT_EQ(d.image16(0x60000), 0x1234u);
  }
}

TEST(NorFlashModel, BusyStatesLastTheirModelledTime) {
  Dev amd(part("Am29LV160DB"), x16AtBusPace());
  amd.amd16(0xA0);
  amd.w(0x100, 2, 0x0000);
  unsigned polls = amd.pollAmd(0x100);
  // program_ns of 2 us at 100 ns a cycle, two reads a poll
  EXPECT_GE(polls, 8u);
  EXPECT_LE(polls, 12u);

  Dev scs(part("I28F128J3A"), x16AtBusPace());
  scs.w(0, 2, 0x20);
  scs.w(0, 2, 0xD0);
  polls = scs.pollScs();
  EXPECT_GE(polls, 990u);  // block erase of 100 us
  EXPECT_LE(polls, 1001u);
}

// A driver that goes on polling a busy part is only waiting: past the first polls the model's
// clock moves to the part's next event.  The operation lasts its modelled time and the driver
// sees the same status values in the same order as at the bus's pace, in far fewer reads.
TEST(NorFlashModel, LongPollsEndAtTheModelledTimeWithTheSameStatus) {
  struct Case {
    const char* what;
    const char* part;
    std::function<void(Dev&)> start;
    uint32_t offset;
    uint32_t mask;
    std::function<bool(uint32_t)> done;
    std::function<uint64_t(const Timing&)> duration;
  };
  auto scsReady = [](uint32_t v) { return (v & 0x80) != 0; };
  const Case table[] = {
      {"AMD word program", "Am29LV160DB",
       [](Dev& d) {
         d.amd16(0xA0);
         d.w(0x100, 2, 0x1234);
       },
       0x100, 0xFFBB, [](uint32_t v) { return v == 0x1234; },
       [](const Timing& t) { return t.program_ns; }},
      // The erase's command window closes (DQ3) before the erase ends: two events.
      {"AMD sector erase", "Am29LV160DB",
       [](Dev& d) {
         amdEraseSetup(d);
         d.w(0x10000, 2, 0x30);
       },
       0x10000, 0xFFBB, [](uint32_t v) { return v == 0xFFFF; },
       [](const Timing& t) { return t.erase_window_ns + t.block_erase_ns; }},
      {"SCS word program", "I28F128J3A",
       [](Dev& d) {
         d.w(0x100, 2, 0x40);
         d.w(0x100, 2, 0x0F0F);
       },
       0x100, 0xFFFF, scsReady, [](const Timing& t) { return t.program_ns; }},
      {"SCS buffered program", "I28F128J3A",
       [](Dev& d) {
         d.w(0x200, 2, 0xE8);
         d.w(0x200, 2, 15);
         for (uint32_t i = 0; i < 16; ++i) d.w(0x200 + 2 * i, 2, i);
         d.w(0x200, 2, 0xD0);
       },
       0x200, 0xFFFF, scsReady,
       [](const Timing& t) { return t.buffer_base_ns + 16 * t.buffer_unit_ns; }},
      {"SCS block erase", "I28F128J3A",
       [](Dev& d) {
         d.w(0x40000, 2, 0x20);
         d.w(0x40000, 2, 0xD0);
       },
       0x40000, 0xFFFF, scsReady, [](const Timing& t) { return t.block_erase_ns; }},
      {"SCS lock bit", "I28F128J3A",
       [](Dev& d) {
         d.w(0x40000, 2, 0x60);
         d.w(0x40000, 2, 0x01);
       },
       0x40000, 0xFFFF, scsReady, [](const Timing& t) { return t.lock_ns; }},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    Polled at_pace, skipping;
    uint64_t duration = 0;
    for (bool skip : {false, true}) {
      Dev d(part(c.part), skip ? x16() : x16AtBusPace());
      duration = c.duration(d.device->part().timing);
      c.start(d);
      uint64_t start = d.clock.now_ns();
      Polled p = pollUntil(d, c.offset, c.mask, c.done);
      EXPECT_GE(p.done_ns - start, duration);
      EXPECT_LE(p.done_ns - start, duration + 100);  // the read a cycle after the end
      EXPECT_EQ(d.device->counters().busy_polls, p.reads - 1);
      (skip ? skipping : at_pace) = p;
    }
    EXPECT_EQ(skipping.values, at_pace.values);
    const unsigned patience = x16().poll_reads_before_skip;
    if (at_pace.reads > patience + 3) EXPECT_LE(skipping.reads, patience + 3);
    else EXPECT_EQ(skipping.reads, at_pace.reads);  // short waits keep the bus's pace
  }

  // The board's part: an 800 ms erase, eight million reads at the bus's pace.
  Dev board(board_flash_part(), x16());
  board.w(0x40000, 2, 0x60);
  board.w(0x40000, 2, 0xD0);  // the part comes up locked
  pollUntil(board, 0x40000, 0xFFFF, scsReady);
  board.w(0x40000, 2, 0x40);
  board.w(0x40000, 2, 0x0000);
  pollUntil(board, 0x40000, 0xFFFF, scsReady);
  ASSERT_EQ(board.image16(0x40000), 0x0000u);
  board.w(0x40000, 2, 0x20);
  board.w(0x40000, 2, 0xD0);
  uint64_t start = board.clock.now_ns();
  Polled p = pollUntil(board, 0x40000, 0xFFFF, scsReady);
  EXPECT_EQ(p.values, (std::vector<uint32_t>{0x00, 0x80}));
  EXPECT_EQ(p.done_ns - start, board_flash_part().timing.block_erase_ns + 100);
  EXPECT_LE(p.reads, x16().poll_reads_before_skip + 2);
  EXPECT_EQ(board.image16(0x40000), 0xFFFFu);
}

// The first polls keep the bus's pace, and only an unbroken run of them waits: a command a
// driver gives a few reads into an operation meets it in flight.
TEST(NorFlashModel, CommandsAFewPollsIntoAnOperationMeetItInFlight) {
  const unsigned patience = x16().poll_reads_before_skip;
  {
    // The board's part takes 20 us to suspend: the driver's wait for it is long enough to
    // skip, and ends at the suspend, not at the erase's end.
    SCOPED_TRACE("SCS erase suspended and resumed");
    Dev d(board_flash_part(), x16());
    d.w(0x40000, 2, 0x60);
    d.w(0x40000, 2, 0xD0);  // the part comes up locked
    d.pollScs();
    d.w(0x40002, 2, 0x40);
    d.w(0x40002, 2, 0x0000);
    d.pollScs();
    d.w(0x40000, 2, 0x20);
    d.w(0x40000, 2, 0xD0);
    for (unsigned i = 0; i + 1 < patience; ++i) ASSERT_EQ(d.r(0x40000, 2), 0x00u);
    d.w(0x40000, 2, 0xB0);
    uint64_t asked = d.clock.now_ns();
    d.pollScs();
    EXPECT_EQ(d.r(0x40000, 2), 0xC0u);  // ready, the erase suspended
    EXPECT_LE(d.clock.now_ns() - asked, d.device->part().timing.suspend_ns + 200);
    d.w(0x40000, 2, 0xFF);
    EXPECT_EQ(d.r(0x40002, 2), 0x0000u);  // not erased yet
    d.w(0x40000, 2, 0xD0);
    d.pollScs();
    EXPECT_EQ(d.r(0x40000, 2), 0x80u);
    EXPECT_EQ(d.image16(0x40002), 0xFFFFu);
  }
  {
    SCOPED_TRACE("AMD erase joined by a second sector");
    Dev d(part("Am29LV160DB"), x16());
    for (uint32_t o : {0x10000u, 0x20000u}) {
      d.amd16(0xA0);
      d.w(o, 2, 0x0000);
      d.pollAmd(o);
    }
    amdEraseSetup(d);
    d.w(0x10000, 2, 0x30);
    for (unsigned i = 0; i + 1 < patience; ++i) ASSERT_EQ(d.r(0x10000, 2) & 0x08, 0u);
    d.w(0x20000, 2, 0x30);  // the window is still open
    const Timing& t = d.device->part().timing;
    uint64_t start = d.clock.now_ns();
    Polled p = pollUntil(d, 0x10000, 0xFFBB, [](uint32_t v) { return v == 0xFFFF; });
    EXPECT_GE(p.done_ns - start + patience * 100, t.erase_window_ns + 2 * t.block_erase_ns);
    EXPECT_EQ(d.image16(0x20000), 0xFFFFu);
  }
  {
    SCOPED_TRACE("polls broken by reads of another bank");
    Dev d(part("Am29DL322DT"), x16());
    amdEraseSetup(d);
    d.w(0, 2, 0x30);  // bank 0 erases; the last bank reads its array meanwhile
    for (int round = 0; round < 4; ++round) {
      for (unsigned i = 0; i + 1 < patience; ++i) ASSERT_NE(d.r(0, 2), 0xFFFFu);
      ASSERT_EQ(d.r(0x3F0000, 2), 0xFFFFu);
    }
    EXPECT_TRUE(d.device->chip(0).busy());  // every read at the bus's pace: still erasing
    EXPECT_EQ(d.device->counters().busy_polls, 4 * (patience - 1));
  }
}

TEST(NorFlashModel, AmdEraseSuspendReadsOtherSectorsAndResumes) {
  Dev d(part("Am29LV160DB"), x16());
  d.amd16(0xA0);
  d.w(0x30000, 2, 0x1234);  // another block holds data
  d.pollAmd(0x30000);
  d.amd16(0x80);
  d.w(0x555 * 2, 2, 0xAA);
  d.w(0x2AA * 2, 2, 0x55);
  d.w(0x10000, 2, 0x30);  // erase the block at 0x10000
  d.clock.advance(20000);
  d.w(0x10000, 2, 0xB0);
  d.clock.advance(5000);
  EXPECT_EQ(d.r(0x30000, 2), 0x1234u);  // another sector reads its data
  uint32_t a = d.r(0x10000, 2), b = d.r(0x10000, 2);
  EXPECT_EQ((a ^ b) & 0x40, 0u);  // the suspended sector: DQ6 stops, DQ2 toggles
  EXPECT_EQ((a ^ b) & 0x04, 0x04u);
  d.w(0x10000, 2, 0x30);  // resume
  EXPECT_GT(d.pollAmd(0x10000), 10u);
  EXPECT_EQ(d.image16(0x10000), 0xFFFFu);
}

TEST(NorFlashModel, PowerCutDuringProgramLeavesARandomSubsetOfItsBits) {
  auto run = [](uint64_t seed) {
    Dev d(part("I28F128J3A"), x16());
    d.device->set_seed(seed);
    // A buffered program of 16 words, cut at its confirm cycle.
    d.w(0, 2, 0xE8);
    d.w(0, 2, 15);
    for (uint32_t i = 0; i < 16; ++i) d.w(2 * i, 2, 0x00FF);
    d.device->cut_power_at_write(1);
    d.w(0, 2, 0xD0);
    EXPECT_FALSE(d.device->powered());
    EXPECT_EQ(d.r(0, 2), 0xFFFFu);  // no power: the bus floats
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 16; ++i) words.push_back(d.image16(2 * i));
    return words;
  };
  std::vector<uint32_t> words = run(7);
  bool partial = false;
  for (uint32_t w : words) {
    EXPECT_EQ(w & 0x00FF, 0x00FFu);  // only bits being cleared were cleared
    if (w != 0xFFFF && w != 0x00FF) partial = true;
  }
  EXPECT_TRUE(partial);
  EXPECT_EQ(run(7), words);  // the same seed cuts the same way
  EXPECT_NE(run(8), words);
}

TEST(NorFlashModel, PowerCutDuringEraseLeavesTheBlockMixed) {
  Dev d(part("Am29LV160DB"), x16());
  d.device->set_seed(3);
  for (uint32_t o = 0x20000; o < 0x30000; o += 2) {
    d.amd16(0xA0);
    d.w(o, 2, 0x0000);
    d.pollAmd(o);
  }
  d.amd16(0xA0);
  d.w(0x30000, 2, 0x4321);
  d.pollAmd(0x30000);
  d.amd16(0x80);
  d.w(0x555 * 2, 2, 0xAA);
  d.w(0x2AA * 2, 2, 0x55);
  d.device->cut_power_at_write(1);
  d.w(0x20000, 2, 0x30);
  unsigned ones = 0, zeros = 0, other = 0;
  for (uint32_t o = 0x20000; o < 0x30000; o += 2) {
    uint32_t v = d.image16(o);
    if (v == 0xFFFF)
      ++ones;
    else if (v == 0)
      ++zeros;
    else
      ++other;
  }
  EXPECT_GT(ones, 0u);
  EXPECT_GT(zeros, 0u);
  EXPECT_GT(other, 0u);
  EXPECT_EQ(d.image16(0x30000), 0x4321u);
  d.device->power_on();
  EXPECT_EQ(d.r(0x30000, 2), 0x4321u);
}

TEST(NorFlashModel, InjectedFailuresShowThePartsOwnStatus) {
  Dev amd(part("Am29LV160DB"), x16());
  amd.device->fail_program(2);
  amd.amd16(0xA0);
  amd.w(0x100, 2, 0x1111);
  amd.pollAmd(0x100);
  EXPECT_EQ(amd.image16(0x100), 0x1111u);  // the first program is fine
  amd.amd16(0xA0);
  amd.w(0x200, 2, 0x0000);
  amd.clock.advance(10000);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(amd.r(0x200, 2) & 0x20, 0x20u);  // DQ5 stays up
  uint32_t a = amd.r(0x200, 2), b = amd.r(0x200, 2);
  EXPECT_EQ((a ^ b) & 0x40, 0x40u);  // and DQ6 keeps toggling
  amd.w(0, 2, 0xF0);
  EXPECT_EQ(amd.r(0x200, 2), amd.image16(0x200));

  Dev scs(part("I28F128J3A"), x16());
  scs.device->fail_program(1);
  scs.device->fail_erase(1);
  scs.w(0x100, 2, 0x40);
  scs.w(0x100, 2, 0x0000);
  scs.pollScs();
  EXPECT_EQ(scs.r(0, 2), 0x90u);  // ready, program error
  scs.w(0, 2, 0x50);
  scs.w(0x40000, 2, 0x20);
  scs.w(0x40000, 2, 0xD0);
  scs.pollScs();
  EXPECT_EQ(scs.r(0, 2), 0xA0u);  // ready, erase error
  scs.device->set_protected(5, true);
  scs.w(0, 2, 0x50);
  scs.w(5 * 0x20000, 2, 0x40);
  scs.w(5 * 0x20000, 2, 0x0000);
  EXPECT_EQ(scs.r(0, 2), 0x92u);  // ready, program error, block locked
  scs.w(0, 2, 0x50);
  scs.device->set_vpp_low(true);
  scs.w(0x300, 2, 0x40);
  scs.w(0x300, 2, 0x0000);
  EXPECT_EQ(scs.r(0, 2), 0x98u);  // ready, program error, voltage error
  EXPECT_EQ(scs.image16(0x300), 0xFFFFu);
  scs.w(0, 2, 0x50);
  scs.w(0x60000, 2, 0x20);
  scs.w(0x60000, 2, 0xD0);
  EXPECT_EQ(scs.r(0, 2), 0xA8u);  // ready, erase error, voltage error
  scs.device->set_vpp_low(false);
  scs.w(0, 2, 0x50);
  scs.device->corrupt_write(2, 0x0001);  // the confirm arrives as 0xD1
  scs.w(0x60000, 2, 0x20);
  scs.w(0x60000, 2, 0xD0);
  EXPECT_EQ(scs.r(0, 2), 0xB0u);  // ready, command-sequence error
  EXPECT_FALSE(scs.device->chip(0).busy());
}

TEST(NorFlashModel, ImageFileHoldsTheFlashAcrossDevices) {
  char path[] = "/tmp/norflash-image-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  PartProfile p = part("Am29F040B");
  Wiring w = Wiring::side_by_side(1, 1, 1);
  std::string error;
  {
    NorClock clock;
    std::unique_ptr<NorImage> image = NorImage::open_file(path, size_t(p.size()), &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->data()[12345], 0xFF);  // a new image is erased
    NorFlashDevice d("f", p, w, std::move(image), &clock);
    d.write(0x555, 1, 0xAA);
    d.write(0x2AA, 1, 0x55);
    d.write(0x555, 1, 0xA0);
    d.write(0x1000, 1, 0x42);
    clock.advance(100000);
  }
  {
    std::unique_ptr<NorImage> image = NorImage::open_file(path, size_t(p.size()), &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->data()[0x1000], 0x42);
  }
  EXPECT_FALSE(NorImage::open_file(path, size_t(p.size()) * 2, &error));
  EXPECT_NE(error.find("holds"), std::string::npos);
  unlink(path);
}

// Every wiring puts each chip's units on its own lanes: a read-identifier command in the
// wiring's lane form reaches every chip, and each chip's id shows in its lanes.
TEST(NorFlashModel, WiringsPlaceEveryChipOnItsLanes) {
  struct Case {
    const char* part;
    Wiring wiring;
    unsigned access;
    uint32_t command;  // read identifier as the bus carries it
    uint32_t id_offset;
    uint32_t expected;  // what a read at id_offset + access*1 answers (the device id unit)
  };
  Wiring upper = Wiring::side_by_side(8, 2, 2);
  upper.layout = Layout::UpperHalf;
  Wiring swapped = Wiring::side_by_side(2, 1, 2, Lanes::Swapped);
  Wiring two8 = Wiring::side_by_side(2, 2, 1);
  const Case table[] = {
      {"I28F128J3A", Wiring::side_by_side(4, 2, 2), 4, 0x00900090, 4, 0x00180018},
      {"I28F128J3A", swapped, 2, 0x9000, 2, 0x1800},
      {"I28F128J3A", two8, 2, 0x9090, 4, 0x1818},
      {"I28F128J3A", upper, 4, 0x00900090, 8, 0x00180018},
  };
  for (const Case& c : table) {
    Dev d(part(c.part), c.wiring);
    d.w(0, c.access, c.command);
    if (c.wiring.layout == Layout::UpperHalf) {
      uint32_t low = d.r(c.id_offset + 4, 4);
      EXPECT_EQ(low, 0xFFFFFFFFu);  // the lower half is not connected
    }
    EXPECT_EQ(d.r(c.id_offset, c.access), c.expected);
  }

  // Bit-reversed lanes: 0x90 travels as 0x0900, the manufacturer 0x0001 comes back as 0x8000.
  Dev rev(part("Am29DL322DT"), Wiring::side_by_side(8, 4, 2, Lanes::BitReversed));
  for (uint32_t half : {0u, 4u}) {
    rev.w(0x555 * 8 + half, 4, 0x55005500);
    rev.w(0x2AA * 8 + half, 4, 0xAA00AA00);
    rev.w(0x555 * 8 + half, 4, 0x09000900);
  }
  EXPECT_EQ(rev.r(0, 4), 0x80008000u);
  EXPECT_EQ(rev.r(12, 4), 0xAA44AA44u);

  // Address bit 2 selects the chip; part byte 5 is bus byte 9 of the first, 13 of the second.
  Wiring bit2 = Wiring::side_by_side(1, 2, 1);
  bit2.layout = Layout::AddressBit2;
  Dev osprey(part("Am29F040B"), bit2);
  osprey.device->image().data()[9] = 0x11;
  osprey.device->image().data()[13] = 0x22;
  EXPECT_EQ(osprey.r(9, 1), 0x11u);
  EXPECT_EQ(osprey.r(13, 1), 0x22u);
  EXPECT_EQ(NorFlashDevice::span(part("Am29F040B"), bit2), 2 * part("Am29F040B").size());
}

TEST(NorFlashModel, QueryTableDescribesThePart) {
  Dev d(part("I28F128J3A"), x16());
  d.w(0, 2, 0x98);
  EXPECT_EQ(d.r(0x10 * 2, 2), uint32_t('Q'));
  EXPECT_EQ(d.r(0x11 * 2, 2), uint32_t('R'));
  EXPECT_EQ(d.r(0x12 * 2, 2), uint32_t('Y'));
  EXPECT_EQ(d.r(0x13 * 2, 2), 1u);   // primary command set
  EXPECT_EQ(d.r(0x27 * 2, 2), 24u);  // 16 MB
  EXPECT_EQ(d.r(0x28 * 2, 2), 2u);   // x8/x16
  EXPECT_EQ(d.r(0x2A * 2, 2), 5u);   // 32-byte write buffer
  EXPECT_EQ(d.r(0x2C * 2, 2), 1u);
  EXPECT_EQ(d.r(0x2D * 2, 2), 127u);   // 128 blocks
  EXPECT_EQ(d.r(0x30 * 2, 2), 0x02u);  // of 128 KB
  // Used x8 the part answers the query in both bytes of each pair.
  Dev x8(part("I28F128J3A"), Wiring::side_by_side(1, 1, 1));
  x8.w(0xAA, 1, 0x98);
  EXPECT_EQ(x8.r(0x20, 1), uint32_t('Q'));
  EXPECT_EQ(x8.r(0x21, 1), uint32_t('Q'));
}

}  // namespace
