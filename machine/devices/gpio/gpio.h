// The 440GX's general-purpose I/O controller (GPIO0, effective 0xE0000700, real 0x1_40000700):
// 32 lines, each an output the controller drives or an input it only reads.  On this board
// five of them are the FPGA's slave-serial configuration port (machine/devices/fpga/).
//
// Registers (32-bit accesses only), at offsets from the base; bit n of each is line n
// (mask 1 << n):
//   0x00 OR     output value
//   0x04 TCR    output enable: a set bit drives the line
//   0x08 OSRH, 0x0C OSRL, 0x10 TSRH, 0x14 TSRL   output and enable source selects (plain)
//   0x18 ODR    open-drain select: a driven line with its bit set only pulls low (OR 0) and
//               otherwise lets go of the line
//   0x1C IR     input: the level of every line (read only)
//   0x20 RR1, 0x30 ISR1H, 0x34 ISR1L            receive and input selects (plain)
// Other offsets are not decoded (a bus error).
//
// A line's level: the controller's OR bit where it drives the line (push-pull), low where it
// drives an open-drain line with OR 0, else what the peripheral on the line drives, else high
// (the board's pull-ups).  After every write the peripheral is told the levels; it is asked for
// the lines it drives whenever IR is read.
#pragma once

#include <cstdint>
#include <functional>

#include "machine/bus/bus.h"

namespace machine {

class Gpio : public BusDevice {
 public:
  static constexpr uint32_t kBase = 0xE0000700;
  static constexpr uint32_t kSize = 0x80;
  enum Reg : uint32_t {
    OR = 0x00,
    TCR = 0x04,
    OSRH = 0x08,
    OSRL = 0x0C,
    TSRH = 0x10,
    TSRL = 0x14,
    ODR = 0x18,
    IR = 0x1C,
    RR1 = 0x20,
    ISR1H = 0x30,
    ISR1L = 0x34,
  };

  // What the board wires to the lines.  levels_changed gets the level of every line after each
  // register write; driven answers the lines the peripheral drives and sets their levels.
  struct Peripheral {
    std::function<void(uint32_t levels)> levels_changed;
    std::function<uint32_t(uint32_t* levels)> driven;
  };
  void connect(Peripheral peripheral) { peripheral_ = std::move(peripheral); }

  const char* name() const override { return "GPIO0"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;

  // Every line's level as the controller sees it now.
  uint32_t levels() const;
  uint32_t output() const { return or_; }
  uint32_t enables() const { return tcr_; }
  uint32_t open_drain() const { return odr_; }
  // Register writes since the board's start (all registers; the output register alone).
  uint64_t writes() const { return writes_; }
  uint64_t output_writes() const { return output_writes_; }

 private:
  uint32_t* plain(uint32_t offset);
  Peripheral peripheral_;
  uint32_t or_ = 0, tcr_ = 0, odr_ = 0;
  uint32_t osrh_ = 0, osrl_ = 0, tsrh_ = 0, tsrl_ = 0, rr1_ = 0, isr1h_ = 0, isr1l_ = 0;
  uint64_t writes_ = 0, output_writes_ = 0;
};

}  // namespace machine
