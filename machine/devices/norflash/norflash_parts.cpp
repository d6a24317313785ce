// The catalogue of simulated parts.  Ids, layouts, widths and query-table details are those of
// the parts' data sheets; times are short unless a part is used as the board's own part, so that
// tests run quickly while every busy state still lasts many polls.
#include <functional>

#include "machine/devices/norflash/norflash_part.h"

namespace machine::norflash {

// Blocks are numbered from 0 at the lowest address on through the regions, so the total is also
// the first number past the end. Am29LV800BT has 15 + 1 + 2 + 1 = 19 blocks, numbered 0 to 18.
uint32_t PartProfile::block_count() const {
  uint32_t n = 0;
  for (const Region& r : regions) n += r.count;
  return n;
}

// Walks up the regions, taking the bytes of each off the offset until the rest falls inside one.
// For Am29LV800BT, offset 0xF8000 loses 0xF0000 and then 0x8000, which leaves 0 in the 8 KB
// region: block 16. An offset past the last region gives block_count(), which is not a valid
// block.
uint32_t PartProfile::block_of(uint64_t offset) const {
  uint32_t block = 0;
  for (const Region& r : regions) {
    uint64_t bytes = uint64_t(r.block_bytes) * r.count;
    if (offset < bytes) return block + uint32_t(offset / r.block_bytes);
    offset -= bytes;
    block += r.count;
  }
  return block;
}

// The inverse of block_of() for block starts: block 17 of Am29LV800BT begins at 0xF0000 + 0x8000 +
// 0x2000 = 0xFA000. A number at or past block_count() gives the end of the last region.
uint64_t PartProfile::block_start(uint32_t block) const {
  uint64_t start = 0;
  for (const Region& r : regions) {
    if (block < r.count) return start + uint64_t(block) * r.block_bytes;
    start += uint64_t(r.block_bytes) * r.count;
    block -= r.count;
  }
  return start;
}

// A block past the end has size 0, so a caller that divides by the result must check the number
// first.
uint32_t PartProfile::block_bytes(uint32_t block) const {
  for (const Region& r : regions) {
    if (block < r.count) return r.block_bytes;
    block -= r.count;
  }
  return 0;
}

namespace {

constexpr uint32_t K = 1024;

std::vector<Region> topBoot(uint32_t mainBlocks, uint32_t mainBytes, std::vector<Region> boot) {
  std::vector<Region> r{{mainBytes, mainBlocks}};
  r.insert(r.end(), boot.begin(), boot.end());
  return r;
}

// Flips the order of the regions, not what each holds, which turns a top-boot layout into its
// bottom-boot twin with the 16 KB block at address 0.
std::vector<Region> reversed(std::vector<Region> r) { return {r.rbegin(), r.rend()}; }

// 32 + 2 * 8 + 16 = 64 KB, exactly one main block, so a part passes topBoot() one main block fewer
// than its size would hold: 15 for 1 MB, 31 for 2 MB.
const std::vector<Region> kAmdTopBoot = {{32 * K, 1}, {8 * K, 2}, {16 * K, 1}};

// Fields not set here keep the PartProfile defaults, among them the standard unlock addresses and
// single-unit programming; catalogue entries change them afterwards. The regions must add up to 1
// << log2, because size() uses the exponent while the block lookups use the regions.
PartProfile amd(std::string name, uint32_t manufacturer, uint32_t device, unsigned log2,
                std::vector<Region> regions, uint16_t code, unsigned native) {
  PartProfile p;
  p.name = std::move(name);
  p.command_set = CommandSet::Amd;
  p.manufacturer = manufacturer;
  p.device = device;
  p.log2_size = log2;
  p.regions = std::move(regions);
  p.interface_code = code;
  p.native_bytes = native;
  return p;
}

// Adds the query table settings to a finished profile and leaves its ids and layout alone.
// Bottom-boot entries pass flag 2 with topDown false, top-boot entries flag 3 with topDown true.
PartProfile amdCfi(PartProfile p, char minor, uint8_t bootFlag, bool topDown, uint8_t scheme) {
  p.cfi = true;
  p.cfi_command_set = 2;
  p.pri_address = 0x40;
  p.pri_major = '1';
  p.pri_minor = minor;
  p.boot_flag = bootFlag;
  p.cfi_regions_top_down = topDown;
  p.protect_scheme = scheme;
  return p;
}

// The manufacturer id is fixed at 0x89, also for LH28F016SC. Unless the caller adds them, a part
// has no write buffer, no block locks and no query table.
PartProfile scs(std::string name, uint32_t device, unsigned log2, std::vector<Region> regions,
                uint16_t code, unsigned native) {
  PartProfile p;
  p.name = std::move(name);
  p.command_set = CommandSet::Scs;
  p.manufacturer = 0x89;
  p.device = device;
  p.log2_size = log2;
  p.regions = std::move(regions);
  p.interface_code = code;
  p.native_bytes = native;
  return p;
}

PartProfile scsCfi(PartProfile p, uint16_t commandSet, uint16_t pri) {
  p.cfi = true;
  p.cfi_command_set = commandSet;
  p.pri_address = pri;
  p.pri_major = '1';
  p.pri_minor = '1';
  return p;
}

PartProfile j3(std::string name, uint32_t device, unsigned log2, uint32_t blocks) {
  PartProfile p = scsCfi(scs(std::move(name), device, log2, {{128 * K, blocks}}, 2, 2), 1, 0x31);
  p.log2_write_buffer = 5;
  p.lock_style = LockStyle::ClearAll;
  return p;
}

// The table holds makers, not profiles: each lookup builds a fresh profile, which the caller may
// change without affecting later lookups. The map itself is built on the first call.
const std::map<std::string, std::function<PartProfile()>>& catalogue() {
  static const std::map<std::string, std::function<PartProfile()>> parts = {
      // AMD and compatible parts.
      {"Am29F010", [] {
         PartProfile p = amd("Am29F010", 0x01, 0x20, 17, {{16 * K, 8}}, 0, 1);
         p.unlock = AmdUnlock::Jedec5555;
         // The highest set bit of 0x5555 is bit 14, so 15 address bits must be decoded; the
         // default 11 are enough for 0x555 only.
         p.unlock_decode_bits = 15;
         return p;
       }},
      {"Am29F040B", [] { return amd("Am29F040B", 0x01, 0xA4, 19, {{64 * K, 8}}, 0, 1); }},
      {"Am29F016D", [] { return amd("Am29F016D", 0x01, 0xAD, 21, {{64 * K, 32}}, 0, 1); }},
      {"Am29LV800BT", [] {
         return amd("Am29LV800BT", 0x01, 0x22DA, 20, topBoot(15, 64 * K, kAmdTopBoot), 2, 2);
       }},
      {"Am29LV800BB", [] {
         return amd("Am29LV800BB", 0x01, 0x225B, 20, reversed(topBoot(15, 64 * K, kAmdTopBoot)),
                    2, 2);
       }},
      {"Am29LV160BB", [] {
         return amd("Am29LV160BB", 0x01, 0x2249, 21, reversed(topBoot(31, 64 * K, kAmdTopBoot)),
                    2, 2);
       }},
      {"Am29LV160DB", [] {
         return amdCfi(amd("Am29LV160DB", 0x01, 0x2249, 21,
                           reversed(topBoot(31, 64 * K, kAmdTopBoot)), 2, 2),
                       '1', 2, false, 1);
       }},
      {"Am29LV160DT", [] {
         return amdCfi(amd("Am29LV160DT", 0x01, 0x22C4, 21, topBoot(31, 64 * K, kAmdTopBoot), 2, 2),
                       '1', 3, true, 1);
       }},
      {"Am29LV320DB", [] {
         return amdCfi(amd("Am29LV320DB", 0x01, 0x22F9, 22, {{8 * K, 8}, {64 * K, 63}}, 2, 2), '3',
                       2, false, 4);
       }},
      {"Am29LV320DT", [] {
         return amdCfi(amd("Am29LV320DT", 0x01, 0x22F6, 22, {{64 * K, 63}, {8 * K, 8}}, 2, 2), '3',
                       3, true, 4);
       }},
      {"Am29DL323DB", [] {
         PartProfile p = amd("Am29DL323DB", 0x01, 0x2253, 22, {{8 * K, 8}, {64 * K, 63}}, 2, 2);
         p.bank_first_blocks = {0, 23};  // an 8 Mbit bank and a 24 Mbit bank
         return p;
       }},
      {"Am29DL322DT", [] {
         PartProfile p = amd("Am29DL322DT", 0x01, 0x2255, 22, {{64 * K, 63}, {8 * K, 8}}, 2, 2);
         p.bank_first_blocks = {0, 56};
         return p;
       }},
      {"Am29PDL128G", [] {
         PartProfile p = amd("Am29PDL128G", 0x01, 0x2222227E, 24,
                             {{8 * K, 8}, {64 * K, 223}, {8 * K, 8}, {64 * K, 31}}, 5, 4);
         p.extra_ids = {{0x0E, 0x2222220D}, {0x0F, 0x22222200}};
         return amdCfi(p, '3', 4, false, 4);
       }},
      {"M29W400BT", [] {
         return amd("M29W400BT", 0x20, 0x00EE, 19, topBoot(7, 64 * K, kAmdTopBoot), 2, 2);
       }},
      {"PSD4256G6V", [] {
         PartProfile p = amd("PSD4256G6V", 0x20, 0x00E9, 20, {{64 * K, 16}}, 2, 2);
         p.byte_mode_word_decode = true;
         return p;
       }},
      {"ML67Q4003", [] {
         PartProfile p = amd("ML67Q4003", 0x62, 0x0002, 19, {{8 * K, 64}}, 1, 2);
         p.oki_protect = true;
         return p;
       }},
      {"AT49BV16x4A", [] {
         PartProfile p = amd("AT49BV16x4A", 0x1F, 0x00C0, 21, {{8 * K, 8}, {64 * K, 31}}, 1, 2);
         p.dq5 = false;
         p.bank_first_blocks = {0, 23};  // two planes of half the part each
         return p;
       }},
      {"AT49BV6416", [] {
         PartProfile p = amd("AT49BV6416", 0x1F, 0x00D6, 23, {{8 * K, 8}, {64 * K, 127}}, 1, 2);
         p.dq5 = false;
         p.at49_sector_lock = true;
         // 8 * 8 KB + 63 * 64 KB = 4 MB, so block 71 begins the upper half of the 8 MB part.
         p.bank_first_blocks = {0, 71};
         return p;
       }},
      {"AT29LV1024", [] {
         PartProfile p = amd("AT29LV1024", 0x1F, 0x0026, 17, {{256, 512}}, 1, 2);
         p.unlock = AmdUnlock::Jedec5555;
         p.unlock_decode_bits = 15;
         p.program_style = ProgramStyle::At29Sector;
         p.page_bytes = 256;
         p.dq5 = false;
         // Identifier mode begins 0.5 ms of model time after the command, where the other parts
         // keep the default of 0.
         p.timing.id_entry_ns = 500000;
         return p;
       }},
      {"SST39VF160", [] {
         PartProfile p = amd("SST39VF160", 0xBF, 0x2782, 21, {{4 * K, 512}}, 1, 2);
         p.unlock = AmdUnlock::Jedec5555;
         p.unlock_decode_bits = 15;
         p.dq5 = false;
         p.zero_to_one_fails = false;
         return p;
       }},
      {"MX29L3211", [] {
         PartProfile p = amd("MX29L3211", 0xC2, 0x00F9, 22, {{128 * K, 32}}, 2, 2);
         p.unlock = AmdUnlock::Jedec5555;
         p.unlock_decode_bits = 15;
         p.program_style = ProgramStyle::MacronixPage;
         p.page_bytes = 256;
         p.zero_to_one_fails = false;
         return p;
       }},
      // Scalable command set.
      {"I28F800B3T", [] {
         return scsCfi(scs("I28F800B3T", 0x8892, 20, {{64 * K, 15}, {8 * K, 8}}, 1, 2), 3, 0x35);
       }},
      {"I28F800B3B", [] {
         return scsCfi(scs("I28F800B3B", 0x8893, 20, {{8 * K, 8}, {64 * K, 15}}, 1, 2), 3, 0x35);
       }},
      {"I28F400B3T", [] {
         return scsCfi(scs("I28F400B3T", 0x8894, 19, {{64 * K, 7}, {8 * K, 8}}, 1, 2), 3, 0x35);
       }},
      {"I28F160F3T", [] {
         return scsCfi(scs("I28F160F3T", 0x88F3, 21, {{64 * K, 31}, {8 * K, 8}}, 1, 2), 3, 0x35);
       }},
      {"I28F320C3T", [] {
         PartProfile p =
             scsCfi(scs("I28F320C3T", 0x88C4, 22, {{64 * K, 63}, {8 * K, 8}}, 1, 2), 3, 0x35);
         p.lock_style = LockStyle::PerBlock;
         p.locked_at_power_up = true;
         return p;
       }},
      {"I28F800B5B", [] {
         // 16 + 2 * 8 + 96 = 128 KB: the three small regions together fill the space of one main
         // block.
         return scsCfi(scs("I28F800B5B", 0x889D, 20,
                           {{16 * K, 1}, {8 * K, 2}, {96 * K, 1}, {128 * K, 7}}, 2, 2),
                       3, 0x35);
       }},
      {"I28F320J3A", [] { return j3("I28F320J3A", 0x0016, 22, 32); }},
      {"I28F640J3A", [] { return j3("I28F640J3A", 0x0017, 23, 64); }},
      {"I28F128J3A", [] { return j3("I28F128J3A", 0x0018, 24, 128); }},
      {"I28F256J3C", [] { return j3("I28F256J3C", 0x001D, 25, 256); }},
      {"I28F320J5", [] { return j3("I28F320J5", 0x0014, 22, 32); }},
      {"LH28F016SC", [] {
         PartProfile p = scs("LH28F016SC", 0x00A0, 21, {{64 * K, 32}}, 0, 1);
         p.lock_style = LockStyle::ClearAll;
         return p;
       }},
      {"I28F256P30T", [] { return board_flash_part(); }},
  };
  return parts;
}

}  // namespace

PartProfile board_flash_part() {
  PartProfile p = scsCfi(scs("I28F256P30T", 0x8919, 25, {{128 * K, 255}, {32 * K, 4}}, 1, 2), 1,
                         0x10A);
  p.pri_minor = '4';
  p.log2_write_buffer = 6;
  p.lock_style = LockStyle::PerBlock;
  p.locked_at_power_up = true;
  Timing& t = p.timing;
  // These replace the short default times. A full 64-byte buffer of 16-bit units takes 40000 + 32
  // * 5000 = 200000 ns, against 32 * 60000 = 1920000 ns word by word. Times not listed here keep
  // the Timing defaults.
  t.program_ns = 60000;
  t.buffer_base_ns = 40000;
  t.buffer_unit_ns = 5000;
  t.block_erase_ns = 800000000;
  t.chip_erase_ns = 800000000;
  t.lock_ns = 1000;
  t.unlock_ns = 1000;
  t.suspend_ns = 20000;
  return p;
}

// Fills *part on success and leaves it untouched on failure; *error is written on failure only and
// may be null. The name must match exactly, including case.
bool find_part(const std::string& name, PartProfile* part, std::string* error) {
  auto it = catalogue().find(name);
  if (it == catalogue().end()) {
    if (error) {
      *error = "unknown flash part " + name + " (known:";
      for (const std::string& n : part_names()) *error += " " + n;
      *error += ")";
    }
    return false;
  }
  *part = it->second();
  return true;
}

// The map keeps its keys sorted, so the names come out in character order, not in the order of the
// table.
std::vector<std::string> part_names() {
  std::vector<std::string> names;
  for (const auto& [name, make] : catalogue()) names.push_back(name);
  return names;
}

}  // namespace machine::norflash
