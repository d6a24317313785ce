// One simulated NOR flash chip: the command state machine of its command set, its identifier
// and query modes, busy time, suspend, protection and lock bits, and the faults a test injects.
//
// The chip sees its own cycles only: units of its operating width (8, 16 or 32 bits; a part used
// narrower than it can be sees its lowest address line as the extra bit).  Where those units
// live on the bus is the wiring's business (norflash_device.h); the chip keeps its array in a
// ChipStore.  Embedded operations take effect when they end, so that a power cut in flight can
// leave exactly the partial state a real part leaves.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "machine/devices/norflash/norflash_part.h"

namespace machine::norflash {

// The model's time: advanced by every bus cycle of the device and by explicit waits.
class NorClock {
 public:
  uint64_t now_ns() const { return now_ns_; }
  void advance(uint64_t ns) { now_ns_ += ns; }

 private:
  uint64_t now_ns_ = 0;
};

// A chip's array, in units of its operating width.
class ChipStore {
 public:
  virtual ~ChipStore() = default;
  virtual uint32_t load(uint32_t unit) = 0;
  virtual void store(uint32_t unit, uint32_t value) = 0;
};

enum class OpKind { Program, Erase };

// Fault plan shared by the chips of one device.
struct ChipFaults {
  std::mt19937_64 rng{1};
  int64_t fail_program_after = -1;  // programs still to pass before the failing one (-1: none)
  int64_t fail_erase_after = -1;
  bool deny_write_buffer = false;
  // Scalable command set: the programming voltage is below its lock-out level, so every program
  // and erase is refused with the voltage error (bit 3) beside its program or erase bit.
  bool vpp_low = false;
  uint64_t programs_started = 0;
  uint64_t erases_started = 0;
  uint64_t bytes_programmed = 0;  // by every program that reached the array, failed ones too
  // Strict mode: programs whose data asks a 0 bit of the array to become 1 are counted (a
  // store that programs only erased bits never causes one); all-ones units ask nothing.
  bool strict = false;
  uint64_t zero_to_one_programs = 0;
  // Whether the operation being started is the chosen one.
  bool take(OpKind kind);
};

class NorChip {
 public:
  NorChip(const PartProfile& part, unsigned mode_bytes, ChipStore* store, NorClock* clock,
          ChipFaults* faults);

  uint32_t read(uint32_t unit);
  void write(uint32_t unit, uint32_t value);

  // The command state of a part just powered on.  Non-volatile protection is kept; volatile
  // lock bits come up as the part's data sheet says.
  void power_on();
  // Power fails now: an operation in flight is cut.  A program leaves a random subset of the
  // bits it was clearing cleared; an erase leaves its blocks mixed.
  void power_cut();

  bool busy();
  // Whether the last read answered the status of an operation still running: all a part in
  // that state has to tell until its next event.
  bool last_read_waited() const { return waited_; }
  // When what a read answers changes next by the part's own time (an operation's end, a
  // suspend taking effect, an erase's command window closing, identifier mode starting);
  // UINT64_MAX when nothing is due.
  uint64_t next_event_ns() const;
  // Erases that reached each block (cut ones included), for wear measurements.
  uint64_t erase_count(uint32_t block) const { return block < erase_counts_.size() ? erase_counts_[block] : 0; }
  // Protection (AMD sector protection, SCS lock bits, AT49 lock bits) of one block.
  void set_protected(uint32_t block, bool on);
  bool is_protected(uint32_t block) const;
  // OKI protection words: the last eight sectors, the whole array.
  void set_oki_protection(bool last_eight, bool whole);
  // Raw status register (SCS) for tests.
  uint8_t status_register() const { return sr_errors_; }

  const PartProfile& part() const { return part_; }
  unsigned mode_bytes() const { return mode_; }
  uint32_t unit_count() const { return uint32_t(part_.size() / mode_); }

 private:
  enum class Mode { Array, Status, Id, Cfi };
  enum class Seq { Idle, Unlock1, Unlock2, ProgramSetup, EraseSetup, EraseUnlock1, EraseUnlock2,
                   OkiRelease };
  enum class Pending { None, Program, Erase, Lock, BufferCount, BufferData, BufferConfirm };
  enum class OpType { None, Load, Program, Erase, Lock, Unlock };

  struct Op {
    OpType type = OpType::None;
    uint64_t end_ns = 0;
    bool fail = false;      // ends with the part's error status
    bool refused = false;   // protected target: nothing changes
    bool rewrite = false;   // AT29: the sector is rewritten, not programmed
    bool chip_erase = false;
    std::vector<std::pair<uint32_t, uint32_t>> units;  // program: unit and data
    std::vector<uint32_t> blocks;                      // erase, lock
    uint32_t last_data = 0;
    uint64_t window_end_ns = 0;
    uint64_t last_load_ns = 0;
    uint32_t page_first = 0;  // load: first unit of the page or sector
    bool suspend_pending = false;
    uint64_t suspend_at_ns = 0;
    bool suspended = false;
    uint64_t remaining_ns = 0;
  };

  bool amd() const { return part_.command_set == CommandSet::Amd; }
  uint32_t mask() const { return mode_ >= 4 ? 0xFFFFFFFFu : (1u << (8 * mode_)) - 1u; }
  uint32_t block_of_unit(uint32_t unit) const;
  uint32_t units_per_page() const;
  bool blocked(uint32_t block) const;
  bool in_op_bank(uint32_t unit) const;
  uint32_t bank_of(uint32_t block) const;

  void tick();
  void start_load_program();
  void complete();
  void apply(bool partial);
  uint32_t random_bits();

  uint32_t id_word(uint32_t unit) const;
  uint32_t id_read(uint32_t unit) const;
  uint32_t cfi_read(uint32_t unit) const;
  void build_cfi();

  // AMD
  bool is_unlock_address(uint32_t unit, uint32_t word, uint32_t byte) const;
  bool is_unlock1(uint32_t unit) const;
  bool is_unlock2(uint32_t unit) const;
  bool is_query_address(uint32_t unit) const;
  uint32_t amd_read(uint32_t unit);
  void amd_write(uint32_t unit, uint32_t value);
  uint32_t amd_status(uint32_t unit);
  void amd_start_program(uint32_t unit, uint32_t value);
  void amd_start_sector_erase(uint32_t unit);
  void amd_start_chip_erase();

  // SCS
  uint32_t scs_read(uint32_t unit);
  void scs_write(uint32_t unit, uint32_t value);
  bool scs_read_mode_command(uint32_t c);  // 0xFF, 0x70, 0x90, 0x98: true when c was one
  uint32_t scs_status() const;
  void scs_start(OpType type, std::vector<std::pair<uint32_t, uint32_t>> units,
                 std::vector<uint32_t> blocks, uint64_t duration);
  void sequence_error();

  PartProfile part_;
  unsigned mode_;
  bool narrower_;
  ChipStore* store_;
  NorClock* clock_;
  ChipFaults* faults_;
  std::vector<uint8_t> cfi_;
  std::vector<bool> protect_;
  std::vector<uint64_t> erase_counts_;
  bool oki_last_eight_ = false;
  bool oki_whole_ = false;

  Mode mode_state_ = Mode::Array;
  Seq seq_ = Seq::Idle;
  Pending pending_ = Pending::None;
  bool id_pending_ = false;
  uint64_t id_at_ns_ = 0;
  bool toggle_ = false;
  bool toggle2_ = false;
  bool failed_ = false;  // AMD: an operation exceeded its limits; only a reset ends it
  uint8_t sr_errors_ = 0;
  bool waited_ = false;
  bool buffer_denied_ = false;  // the last 0xE8 was refused: its status shows not ready
  uint32_t buffer_block_ = 0;
  uint32_t buffer_count_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> buffer_;
  Op op_;
};

}  // namespace machine::norflash
