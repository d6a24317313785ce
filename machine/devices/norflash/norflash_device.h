// A simulated NOR flash on the board's bus: one or more chips of one part in a wiring, backed
// by an image.
//
// Wirings (what the boards do with their data lines):
//   SideBySide       n chips of L bytes fill each bus unit of n*L bytes, the first chip in the
//                    most significant lane (the lowest address on the big-endian bus);
//   UpperHalf        two 16-bit chips in the upper half of each 64-bit unit, the lower half not
//                    connected (a 32-bit part on a 64-bit bus: part offset o at bus offset 2o);
//   WordInterleaved  bus unit u belongs to chip u mod n, as that chip's unit u / n;
//   AddressBit2      two 8-bit chips, bus address bit 2 selecting the chip.
// Each lane of L = 2 bytes may be Swapped (the chip's low byte in the upper byte of the lane) or
// BitReversed (bit i of the chip on bit 15 - i of the lane).  swapped_byte_addresses makes an
// 8-bit access reach the other byte of its 16-bit unit (data stored byte-swapped, 16-bit values
// unchanged).
//
// Cycles: an access covering several bus units is that many cycles, in address order; a chip
// takes one cycle for each access that covers any of its lanes, with lanes the access does not
// drive reading as ones.  Every bus cycle advances the model clock by cycle_ns.
//
// Faults: power can be cut at the n-th write cycle from now (the write is taken, then what is
// in flight is cut and the device answers all ones until power_on), the n-th program or erase
// from now can be made to fail with the part's own error status, the n-th write cycle from now
// can reach the chips with some data lines flipped (a glitch: the part answers the cycle it
// sees, for example with a command-sequence error for a spoilt confirm), and the programming
// voltage of scalable-command-set parts can be held low.  Partial states are drawn from a
// seeded generator.
//
// Waits: a driver polls a busy part's status until its operation ends, each poll a bus cycle,
// so an erase of 800 ms would be eight million reads that all answer the same.  Once every
// chip a read reached has answered a running operation's status to poll_reads_before_skip
// reads in a row (no other cycle between), the model clock moves on to the next moment that
// changes what a read answers.  The operation still lasts its modelled time and the driver
// still sees the same status values in the same order, only fewer reads of the unchanging one;
// the first polls keep the bus's pace, so that a command a driver gives a few reads into an
// operation (a suspend, a further sector of an erase) meets the operation in flight.  0 turns
// this off: every read is one cycle.
//
// Locking: on the board all device state is guarded by machine::board_lock(), which the bus
// holds for every access; tests may call the device directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/devices/norflash/norflash_chip.h"
#include "machine/devices/norflash/norflash_image.h"
#include "machine/devices/norflash/norflash_part.h"

namespace machine::norflash {

enum class Layout { SideBySide, UpperHalf, WordInterleaved, AddressBit2 };
enum class Lanes { Normal, Swapped, BitReversed };

struct Wiring {
  unsigned bus_bytes = 2;
  unsigned chips = 1;
  unsigned chip_bytes = 2;  // the width each chip is used at
  Layout layout = Layout::SideBySide;
  Lanes lanes = Lanes::Normal;
  bool swapped_byte_addresses = false;
  uint64_t cycle_ns = 100;
  uint32_t poll_reads_before_skip = 64;

  static Wiring side_by_side(unsigned bus_bytes, unsigned chips, unsigned chip_bytes,
                             Lanes lanes = Lanes::Normal);
};

struct DeviceCounters {
  uint64_t read_cycles = 0;
  uint64_t write_cycles = 0;
  uint64_t programs_started = 0;
  uint64_t erases_started = 0;
  uint64_t bytes_programmed = 0;
  uint64_t busy_polls = 0;  // reads that answered a running operation's status
};

class NorFlashDevice : public BusDevice {
 public:
  // image may be null: an erased memory image of the right size is made.
  NorFlashDevice(std::string name, const PartProfile& part, const Wiring& wiring,
                 std::unique_ptr<NorImage> image, NorClock* clock);
  // Chips of different parts side by side (one profile per chip, all of one size).
  NorFlashDevice(std::string name, const std::vector<PartProfile>& parts, const Wiring& wiring,
                 std::unique_ptr<NorImage> image, NorClock* clock);
  ~NorFlashDevice() override;

  // Bytes of bus address space (and of image) the wiring needs.
  static uint64_t span(const PartProfile& part, const Wiring& wiring);

  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  // The board's reset line: an operation in flight is cut, every chip restarts.
  void reset() override;

  uint32_t size() const { return uint32_t(span_); }
  NorChip& chip(unsigned k) { return *chips_[k]; }
  unsigned chip_count() const { return unsigned(chips_.size()); }
  const PartProfile& part() const { return part_; }
  const Wiring& wiring() const { return wiring_; }
  NorImage& image() { return *image_; }
  NorClock& clock() { return *clock_; }

  // Faults.
  void set_seed(uint64_t seed) { faults_.rng.seed(seed); }
  void cut_power_at_write(uint64_t n);  // 1: the next write cycle; 0: none
  // Write cycles left before the scheduled cut (0: none scheduled).
  uint64_t cut_pending() const { return cut_countdown_ > 0 ? uint64_t(cut_countdown_) : 0; }
  // Runs right after a scheduled cut has been made (the image already synced): the board
  // stops there, so that what the flash holds is exactly what that cycle left.
  void on_scheduled_cut(std::function<void()> handler) { cut_handler_ = std::move(handler); }
  void cut_power_now();
  bool powered() const { return powered_; }
  void power_on();
  void fail_program(uint64_t n);  // 1: the next program started on any chip
  void fail_erase(uint64_t n);
  // Scalable command set: the write buffer is never granted (a part that keeps it busy).
  void deny_write_buffer(bool deny) { faults_.deny_write_buffer = deny; }
  // Scalable command set: programs and erases are refused with the voltage error.
  void set_vpp_low(bool low) { faults_.vpp_low = low; }
  // The n-th write cycle from now (1: the next) reaches the chips with the data bits in flip
  // (bus view of the cycle's value, as written) inverted.
  void corrupt_write(uint64_t n, uint32_t flip);

  DeviceCounters counters() const;
  // Strict mode counts programs that ask a 0 bit to become 1.
  void set_strict(bool on) { faults_.strict = on; }
  uint64_t zero_to_one_programs() const { return faults_.zero_to_one_programs; }
  // Erases of a block of the whole device (all chips take each erase together).
  uint64_t erase_count(uint32_t block) { return chips_.empty() ? 0 : chips_[0]->erase_count(block); }
  void clear_counters();

  // The protection of a block of the whole device (all chips).
  void set_protected(uint32_t block, bool on);
  bool is_protected(uint32_t block) const { return !chips_.empty() && chips_[0]->is_protected(block); }
  // Blocks of the whole device (each spans the same block of every chip).
  uint32_t block_count() const { return part_.block_count(); }

 private:
  class LaneStore;
  struct Route {
    unsigned chip;
    uint32_t unit;
    uint64_t first;  // image offset of the chip unit's first lane byte
  };

  uint64_t locate(unsigned chip, uint32_t unit) const;
  size_t routes(uint32_t bus_unit, Route* out) const;
  uint32_t to_lane(uint32_t value) const;
  uint32_t from_lane(uint32_t lane) const;
  uint32_t load_unit(unsigned chip, uint32_t unit);
  void store_unit(unsigned chip, uint32_t unit, uint32_t value);
  bool access(uint32_t offset, unsigned size, uint32_t* value, bool write);
  void note_poll(bool waited);

  std::string name_;
  std::vector<PartProfile> parts_;
  PartProfile part_;
  Wiring wiring_;
  uint64_t span_;
  std::unique_ptr<NorImage> image_;
  NorClock* clock_;
  ChipFaults faults_;
  std::vector<std::unique_ptr<LaneStore>> stores_;
  std::vector<std::unique_ptr<NorChip>> chips_;
  bool powered_ = true;
  int64_t cut_countdown_ = -1;
  std::function<void()> cut_handler_;
  int64_t corrupt_countdown_ = -1;
  uint32_t corrupt_flip_ = 0;
  uint64_t read_cycles_ = 0;
  uint64_t write_cycles_ = 0;
  uint64_t busy_polls_ = 0;
  uint32_t polls_in_row_ = 0;  // busy status reads since the last other cycle
};

// The board's flash: its part on the 16-bit external bus, backed by the image file at path.
std::unique_ptr<NorFlashDevice> make_board_flash(const std::string& path, NorClock* clock,
                                                 std::string* error);

}  // namespace machine::norflash
