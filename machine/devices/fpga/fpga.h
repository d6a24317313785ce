// The board's FPGA: its slave-serial configuration port on five GPIO lines, and, in the FPGA
// window (effective 0xB0000000, real 0x1_B0000000), the three registers the firmware sets after
// a load and the trace buffer that the trace DMA device copies from.
//
// Configuration (lines of GPIO0, machine/devices/gpio/):
//   PROG 0x02000000 (in)  low: the FPGA clears itself (INIT and DONE low, every bit taken so far
//                         forgotten); the rising edge starts a configuration
//   INIT 0x01000000 (out) rises init_us microseconds of the time base after PROG went high
//                         (switch fpga.init_us=N, or never)
//   CCLK 0x00800000 (in)  DIN is taken on its rising edge while INIT is high
//   DIN  0x00400000 (in)
//   DONE 0x00100000 (out) rises once done_bits bits have been taken since PROG (switch
//                         fpga.done_bits=N, or never); bits clocked in after it are counted too
// Bits are gathered most significant first into bytes; the digest (SHA-256) covers the whole
// bytes taken since PROG, so a bitstream and its digest compare with what the host holds.
//
// Window offsets (32-bit accesses to the registers; the trace buffer byte-addressed, a wider
// access taking its bytes in big-endian order); nothing else of the window answers (a bus
// error that the bus-error registers latch), so the board maps only these (ranges()):
//   0x03C, 0x41C, 0x494  registers: read and written as plain words, recorded for status
//   0x1000 + i           trace buffer byte i (read only), for i below kTraceBytes: the byte
//                        trace_byte(i)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/devices/fpga/sha256.h"

namespace machine {

class Fpga : public BusDevice {
 public:
  static constexpr uint64_t kWindow = 0x1B0000000ull;  // real address of the window
  static constexpr uint32_t kTraceOffset = 0x1000;
  static constexpr uint32_t kTraceBytes = 0x3F000;  // to the end of the memory map's FPGA row
  static constexpr uint32_t kProg = 0x02000000, kInit = 0x01000000, kCclk = 0x00800000,
                            kDin = 0x00400000, kDone = 0x00100000;
  static constexpr uint32_t kRegister3c = 0x03C, kRegister41c = 0x41C, kRegister494 = 0x494;
  // The registers' values at power-on: bits that the set-up after a load keeps or changes
  // show in what it leaves.
  static constexpr uint32_t kReset3c = 0x00000000, kReset41c = 0x00000010,
                            kReset494 = 0x00000003;
  static constexpr uint64_t kNever = ~uint64_t(0);
  static constexpr uint64_t kDefaultInitUs = 100;
  // A bitstream's first word is its sync word: DONE once that much has come, by default.
  static constexpr uint64_t kDefaultDoneBits = 32;

  // The trace buffer's contents: a counter pattern in which no two nearby words are alike.
  static uint8_t trace_byte(uint32_t i) {
    uint32_t word = (i >> 2) * 0x9E3779B1u ^ 0x54524143u;
    return uint8_t(word >> (8 * (3 - (i & 3))));
  }

  // now_us: the time base in microseconds (for INIT's delay).
  explicit Fpga(std::function<uint64_t()> now_us) : now_us_(std::move(now_us)) { reset(); }

  // The parts of the window the FPGA answers, as offsets and sizes.
  struct Range {
    uint32_t offset, size;
  };
  static constexpr Range kRanges[] = {
      {kRegister3c, 4}, {kRegister41c, 4}, {kRegister494, 4}, {kTraceOffset, kTraceBytes}};

  const char* name() const override { return "FPGA"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;

  // The GPIO side: the levels of every line after a write; the lines the FPGA drives.
  void lines_changed(uint32_t levels);
  uint32_t driven(uint32_t* levels) const;

  void set_init_us(uint64_t us) { init_us_ = us; }
  void set_done_bits(uint64_t bits) { done_bits_ = bits; }
  uint64_t init_us() const { return init_us_; }
  uint64_t done_bits() const { return done_bits_; }

  bool init() const;
  bool done() const { return done_; }
  uint64_t bits() const { return bits_; }
  uint64_t bits_after_done() const { return bits_after_done_; }
  uint64_t din_changes() const { return din_changes_; }
  uint64_t configurations() const { return configurations_; }
  // The digest of the whole bytes taken since PROG (lower-case hex).
  std::string digest() const;
  uint32_t register_value(uint32_t offset) const;

 private:
  std::function<uint64_t()> now_us_;
  uint64_t init_us_ = kDefaultInitUs, done_bits_ = kDefaultDoneBits;
  bool prog_ = true, cclk_ = false, din_ = false, done_ = false, started_ = false;
  uint64_t prog_high_us_ = 0;
  uint64_t bits_ = 0, bits_after_done_ = 0, din_changes_ = 0, configurations_ = 0;
  uint8_t partial_ = 0;
  Sha256 sha_;
  uint32_t reg3c_ = kReset3c, reg41c_ = kReset41c, reg494_ = kReset494;
};

}  // namespace machine
