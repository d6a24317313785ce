// What a simulated NOR flash chip is: its ids, erase layout, widths, command set, query table
// and timing, as its data sheet gives them.  One PartProfile describes one physical chip; a
// NorFlashDevice puts one or more of them on the bus in a given wiring.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace machine::norflash {

enum class CommandSet {
  Amd,  // three-cycle unlocked commands, embedded algorithms, DQ7/DQ6/DQ5 status
  Scs,  // Intel/Sharp scalable command set: single-cycle commands, status register
};

enum class AmdUnlock {
  Standard,   // 0x555/0x2AA (0xAAA/0x555 when used narrower than the chip's width)
  Jedec5555,  // 0x5555/0x2AAA (0xAAAA/0x5555 when used narrower)
};

enum class ProgramStyle {
  Word,          // one unit per program command
  MacronixPage,  // a page of words loaded after one command, programmed together
  At29Sector,    // a whole sector loaded and rewritten (unloaded words become all ones)
};

enum class LockStyle {
  None,
  PerBlock,  // lock bits set and cleared block by block
  ClearAll,  // lock bits set block by block, cleared all at once (J3, J5, 28F016SC)
};

struct Region {
  uint32_t block_bytes;
  uint32_t count;
};

// Modelled times in nanoseconds.  Busy states last this long in the model's time, which advances
// with every bus cycle (and with explicit waits), so that polling loops really poll; a poll that
// goes on past its first reads moves it to the part's next event (norflash_device.h).
struct Timing {
  uint64_t program_ns = 2000;          // one unit (word programming; AMD program)
  uint64_t buffer_base_ns = 4000;      // a write-buffer program
  uint64_t buffer_unit_ns = 200;       // ... plus this per unit
  uint64_t page_program_ns = 20000;    // Macronix page / AT29 sector
  uint64_t block_erase_ns = 100000;
  uint64_t chip_erase_ns = 1000000;
  uint64_t lock_ns = 2000;             // set one lock bit
  uint64_t unlock_ns = 20000;          // clear lock bits
  uint64_t suspend_ns = 2000;          // until a suspend takes effect
  uint64_t erase_window_ns = 10000;    // AMD: further sectors may join an erase this long
  uint64_t load_timeout_ns = 50000;    // page/sector load ends this long after the last word
  uint64_t id_entry_ns = 0;            // identifier mode starts this long after the command
  uint64_t protected_ns = 1000;        // AMD: how long a refused program/erase toggles
};

struct PartProfile {
  std::string name;
  CommandSet command_set = CommandSet::Amd;
  // Identifier words from index 0 (manufacturer, device), at the chip's widest width.
  uint32_t manufacturer = 0;
  uint32_t device = 0;
  std::map<uint32_t, uint32_t> extra_ids;  // further identifier words by index (0x0E, 0x0F)
  unsigned log2_size = 20;
  std::vector<Region> regions;  // from the lowest address up
  uint16_t interface_code = 1;  // 0 x8, 1 x16, 2 x8/x16, 3 x32, 5 x16/x32
  unsigned native_bytes = 2;    // the widest data width

  // AMD command set.
  AmdUnlock unlock = AmdUnlock::Standard;
  unsigned unlock_decode_bits = 11;  // address bits the part decodes for unlock cycles
  bool byte_mode_word_decode = false;  // used x8, decodes command addresses without A-1
  ProgramStyle program_style = ProgramStyle::Word;
  uint32_t page_bytes = 0;  // Macronix page or AT29 sector
  bool dq5 = true;                // reports exceeded limits on DQ5
  bool zero_to_one_fails = true;  // programming a 1 over a 0 exceeds the limits
  std::vector<uint32_t> bank_first_blocks;  // blocks that start a bank (simultaneous operation)
  bool oki_protect = false;       // identifier words 2/3 hold OKI protection; 0xE0 releases it
  bool at49_sector_lock = false;  // identifier word 2 holds lock bits; 0xAA then 0x70 unlocks

  // Scalable command set.
  unsigned log2_write_buffer = 0;  // bytes of the write buffer (0: none)
  LockStyle lock_style = LockStyle::None;
  bool locked_at_power_up = false;

  // CFI query table.
  bool cfi = false;
  uint16_t cfi_command_set = 0;
  uint16_t pri_address = 0x40;
  char pri_major = '1';
  char pri_minor = '3';
  uint8_t boot_flag = 0;       // AMD table byte 0x0F: 2 bottom, 3 top
  uint8_t protect_scheme = 0;  // AMD table byte 9
  bool cfi_regions_top_down = false;
  uint32_t cfi_query_address = 0;  // AMD: the only unit address 0x98 is taken at (0: standard)
  std::vector<std::pair<uint32_t, uint8_t>> cfi_patch;  // query bytes changed after building

  Timing timing;

  uint64_t size() const { return uint64_t(1) << log2_size; }
  uint32_t block_count() const;
  // Block holding a byte offset of the chip, its first byte and size.
  uint32_t block_of(uint64_t offset) const;
  uint64_t block_start(uint32_t block) const;
  uint32_t block_bytes(uint32_t block) const;
};

// The parts the models know, by name (Am29F040B, Am29LV160DB, I28F128J3A, I28F256P30T, ...).
// Returns false with the known names in *error when the name is unknown.
bool find_part(const std::string& name, PartProfile* part, std::string* error);
std::vector<std::string> part_names();

// The board's own flash part: the 32 MB boot flash on the 16-bit external bus, with the timing
// of its data sheet.
PartProfile board_flash_part();

}  // namespace machine::norflash
