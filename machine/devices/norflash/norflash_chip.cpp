#include "machine/devices/norflash/norflash_chip.h"

#include <algorithm>

namespace machine::norflash {

bool ChipFaults::take(OpKind kind) {
  int64_t& after = kind == OpKind::Program ? fail_program_after : fail_erase_after;
  (kind == OpKind::Program ? programs_started : erases_started)++;
  if (after < 0) return false;
  if (after == 0) {
    after = -1;
    return true;
  }
  --after;
  return false;
}

NorChip::NorChip(const PartProfile& part, unsigned mode_bytes, ChipStore* store, NorClock* clock,
                 ChipFaults* faults)
    : part_(part),
      mode_(mode_bytes),
      narrower_(mode_bytes < part.native_bytes),
      store_(store),
      clock_(clock),
      faults_(faults),
      protect_(part.block_count(), false),
      erase_counts_(part.block_count(), 0) {
  build_cfi();
  power_on();
}

void NorChip::power_on() {
  mode_state_ = Mode::Array;
  seq_ = Seq::Idle;
  pending_ = Pending::None;
  id_pending_ = false;
  failed_ = false;
  sr_errors_ = 0;
  buffer_.clear();
  op_ = Op();
  if (part_.lock_style == LockStyle::PerBlock && part_.locked_at_power_up)
    std::fill(protect_.begin(), protect_.end(), true);
}

void NorChip::power_cut() {
  tick();
  if (op_.type == OpType::Program || op_.type == OpType::Erase) apply(true);
  op_ = Op();
  failed_ = false;
}

bool NorChip::busy() {
  tick();
  return op_.type != OpType::None || failed_;
}

void NorChip::set_protected(uint32_t block, bool on) {
  if (block < protect_.size()) protect_[block] = on;
}

bool NorChip::is_protected(uint32_t block) const {
  return block < protect_.size() && protect_[block];
}

void NorChip::set_oki_protection(bool last_eight, bool whole) {
  oki_last_eight_ = last_eight;
  oki_whole_ = whole;
}

uint32_t NorChip::block_of_unit(uint32_t unit) const {
  return part_.block_of(uint64_t(unit) * mode_);
}

uint32_t NorChip::units_per_page() const { return std::max<uint32_t>(1, part_.page_bytes / mode_); }

bool NorChip::blocked(uint32_t block) const {
  if (is_protected(block)) return true;
  if (part_.oki_protect) {
    if (oki_whole_) return true;
    if (oki_last_eight_ && block + 8 >= part_.block_count()) return true;
  }
  return false;
}

uint32_t NorChip::bank_of(uint32_t block) const {
  uint32_t bank = 0;
  for (size_t i = 0; i < part_.bank_first_blocks.size(); ++i)
    if (block >= part_.bank_first_blocks[i]) bank = uint32_t(i);
  return bank;
}

// An AMD part with several banks answers status only in the bank that is busy.
bool NorChip::in_op_bank(uint32_t unit) const {
  if (part_.bank_first_blocks.size() < 2 || op_.chip_erase) return true;
  uint32_t bank = bank_of(block_of_unit(unit));
  if (!op_.blocks.empty()) {
    for (uint32_t b : op_.blocks)
      if (bank_of(b) == bank) return true;
    return false;
  }
  if (!op_.units.empty()) return bank_of(block_of_unit(op_.units.front().first)) == bank;
  return bank_of(block_of_unit(op_.page_first)) == bank;
}

uint32_t NorChip::random_bits() { return uint32_t(faults_->rng()) & mask(); }

void NorChip::tick() {
  uint64_t now = clock_->now_ns();
  if (id_pending_ && now >= id_at_ns_) {
    id_pending_ = false;
    mode_state_ = Mode::Id;
  }
  if (op_.type == OpType::None) return;
  if (op_.type == OpType::Load) {
    if (now >= op_.last_load_ns + part_.timing.load_timeout_ns) start_load_program();
    return;
  }
  if (op_.suspend_pending && now >= op_.suspend_at_ns) {
    op_.suspend_pending = false;
    op_.suspended = true;
    op_.remaining_ns = op_.end_ns > op_.suspend_at_ns ? op_.end_ns - op_.suspend_at_ns : 0;
  }
  if (!op_.suspended && now >= op_.end_ns) complete();
}

void NorChip::start_load_program() {
  op_.type = OpType::Program;
  op_.end_ns = clock_->now_ns() + part_.timing.page_program_ns;
  if (op_.rewrite) {
    // The whole sector is rewritten: words not loaded become all ones.
    std::vector<std::pair<uint32_t, uint32_t>> all;
    uint32_t per = units_per_page();
    for (uint32_t i = 0; i < per; ++i) all.push_back({op_.page_first + i, mask()});
    for (auto& [unit, data] : op_.units) all[unit - op_.page_first].second = data;
    op_.units = std::move(all);
  }
}

void NorChip::apply(bool partial) {
  if (op_.refused) return;
  if (op_.type == OpType::Program) {
    if (faults_->strict && !op_.rewrite) {
      // An all-ones unit is how page loads leave a word alone; it asks for nothing.
      for (auto& [unit, data] : op_.units)
        if ((data & mask()) != mask() && ((data & ~store_->load(unit)) & mask())) {
          ++faults_->zero_to_one_programs;
          break;
        }
    }
    for (auto& [unit, data] : op_.units) {
      uint32_t old = store_->load(unit) & mask();
      uint32_t target = op_.rewrite ? data & mask() : old & data;
      if (!partial) {
        store_->store(unit, target);
        continue;
      }
      if (op_.rewrite) {
        uint32_t pick = random_bits();
        store_->store(unit, (old & pick) | (target & ~pick));
      } else {
        uint32_t clearing = old & ~target;
        store_->store(unit, old & ~(clearing & random_bits()));
      }
    }
  } else if (op_.type == OpType::Erase) {
    for (uint32_t block : op_.blocks) {
      if (block < erase_counts_.size()) ++erase_counts_[block];
      uint32_t first = uint32_t(part_.block_start(block) / mode_);
      uint32_t count = part_.block_bytes(block) / mode_;
      for (uint32_t u = first; u < first + count; ++u) {
        if (!partial) {
          store_->store(u, mask());
          continue;
        }
        // A cut erase leaves units erased, untouched, pre-programmed to zero or in between.
        uint32_t old = store_->load(u) & mask();
        switch (faults_->rng() % 4) {
          case 0:
            store_->store(u, mask());
            break;
          case 1:
            break;
          case 2:
            store_->store(u, 0);
            break;
          default:
            store_->store(u, old | random_bits());
            break;
        }
      }
    }
  }
}

void NorChip::complete() {
  OpType type = op_.type;
  bool fail = op_.fail && !op_.refused;
  if (type == OpType::Program || type == OpType::Erase) {
    bool zeroToOne = false;
    if (type == OpType::Program && !op_.rewrite && !op_.refused && part_.zero_to_one_fails) {
      for (auto& [unit, data] : op_.units)
        if ((data & ~store_->load(unit)) & mask()) zeroToOne = true;
    }
    if (type == OpType::Program && !op_.refused) faults_->bytes_programmed += op_.units.size() * mode_;
    apply(fail);
    if (amd()) {
      if ((fail || zeroToOne) && part_.dq5) {
        failed_ = true;  // status goes on until a reset
        op_.type = OpType::None;
        return;
      }
    } else if (fail) {
      sr_errors_ |= type == OpType::Program ? 0x10 : 0x20;
    }
  } else if (type == OpType::Lock) {
    for (uint32_t b : op_.blocks) set_protected(b, true);
  } else if (type == OpType::Unlock) {
    if (part_.lock_style == LockStyle::ClearAll)
      std::fill(protect_.begin(), protect_.end(), false);
    else
      for (uint32_t b : op_.blocks) set_protected(b, false);
  }
  op_ = Op();
}

uint32_t NorChip::read(uint32_t unit) {
  waited_ = false;
  return amd() ? amd_read(unit) : scs_read(unit);
}

uint64_t NorChip::next_event_ns() const {
  uint64_t now = clock_->now_ns(), at = UINT64_MAX;
  auto due = [&](uint64_t t) {
    if (t > now && t < at) at = t;
  };
  if (id_pending_) due(id_at_ns_);
  if (op_.type == OpType::Load) {
    due(op_.last_load_ns + part_.timing.load_timeout_ns);
  } else if (op_.type != OpType::None && !failed_) {
    if (op_.suspend_pending) due(op_.suspend_at_ns);
    if (!op_.suspended) due(op_.end_ns);
    if (amd() && op_.type == OpType::Erase) due(op_.window_end_ns);
  }
  return at;
}

void NorChip::write(uint32_t unit, uint32_t value) {
  if (amd())
    amd_write(unit, value & mask());
  else
    scs_write(unit, value & mask());
}

// Identifier words: 0 manufacturer, 1 device, 2 protection of the block read, 3 more protection
// (OKI); further words by index where the part has them; the rest repeat words 0-3.
uint32_t NorChip::id_word(uint32_t unit) const {
  uint32_t word = narrower_ ? unit >> 1 : unit;
  auto extra = part_.extra_ids.find(word & 0xFF);
  if (extra != part_.extra_ids.end()) return extra->second;
  uint32_t block = block_of_unit(unit);
  switch (word & 3) {
    case 0:
      return part_.manufacturer;
    case 1:
      return part_.device;
    case 2:
      if (part_.oki_protect) return oki_last_eight_ ? 1 : 0;
      return is_protected(block) ? 1 : 0;
    default:
      if (part_.oki_protect) return oki_whole_ ? 1 : 0;
      return 0;
  }
}

uint32_t NorChip::id_read(uint32_t unit) const {
  uint32_t word = id_word(unit);
  if (!narrower_) return word & mask();
  // Used narrower: AMD parts give the byte that A-1 selects, Intel parts ignore A0.
  if (amd() && (unit & 1) && mode_ == 1) return (word >> 8) & 0xFF;
  if (amd() && (unit & 1) && mode_ == 2) return (word >> 16) & 0xFFFF;
  return word & mask();
}

uint32_t NorChip::cfi_read(uint32_t unit) const {
  uint32_t k = narrower_ ? unit >> 1 : unit;
  return k < cfi_.size() ? cfi_[k] : 0;
}

namespace {

uint8_t log2Micro(uint64_t ns, uint64_t unit) {
  uint64_t v = std::max<uint64_t>(1, ns / unit);
  uint8_t n = 0;
  while ((uint64_t(1) << (n + 1)) <= v) ++n;
  return n;
}

}  // namespace

void NorChip::build_cfi() {
  if (!part_.cfi) return;
  uint32_t p = part_.pri_address;
  cfi_.assign(std::max<uint32_t>(0x80, p + 0x20), 0);
  auto put16 = [&](uint32_t at, uint32_t v) {
    cfi_[at] = uint8_t(v);
    cfi_[at + 1] = uint8_t(v >> 8);
  };
  cfi_[0x10] = 'Q';
  cfi_[0x11] = 'R';
  cfi_[0x12] = 'Y';
  put16(0x13, part_.cfi_command_set);
  put16(0x15, p);
  cfi_[0x1B] = 0x27;
  cfi_[0x1C] = 0x36;
  const Timing& t = part_.timing;
  cfi_[0x1F] = log2Micro(t.program_ns, 1000);
  cfi_[0x20] = part_.log2_write_buffer ? log2Micro(t.buffer_base_ns, 1000) : 0;
  cfi_[0x21] = log2Micro(t.block_erase_ns, 1000000);
  cfi_[0x22] = log2Micro(t.chip_erase_ns, 1000000);
  cfi_[0x23] = cfi_[0x24] = cfi_[0x25] = cfi_[0x26] = 4;
  cfi_[0x27] = uint8_t(part_.log2_size);
  put16(0x28, part_.interface_code);
  put16(0x2A, part_.log2_write_buffer);
  std::vector<Region> regions = part_.regions;
  if (part_.cfi_regions_top_down) std::reverse(regions.begin(), regions.end());
  cfi_[0x2C] = uint8_t(regions.size());
  for (size_t r = 0; r < regions.size() && 0x2D + 4 * r + 3 < cfi_.size(); ++r) {
    put16(uint32_t(0x2D + 4 * r), regions[r].count - 1);
    put16(uint32_t(0x2F + 4 * r), regions[r].block_bytes == 128 ? 0 : regions[r].block_bytes / 256);
  }
  cfi_[p] = 'P';
  cfi_[p + 1] = 'R';
  cfi_[p + 2] = 'I';
  cfi_[p + 3] = uint8_t(part_.pri_major);
  cfi_[p + 4] = uint8_t(part_.pri_minor);
  if (part_.cfi_command_set == 2 || part_.cfi_command_set == 4) {
    cfi_[p + 5] = 0;  // unlock cycles required
    cfi_[p + 6] = 2;  // erase suspend: read and program
    cfi_[p + 7] = 1;
    cfi_[p + 8] = 1;
    cfi_[p + 9] = part_.protect_scheme;
    cfi_[p + 0xA] =
        uint8_t(part_.bank_first_blocks.size() > 1 ? part_.bank_first_blocks.size() : 0);
    cfi_[p + 0xF] = part_.boot_flag;
  } else {
    cfi_[p + 5] = 0x66;  // chip erase, suspend, lock bits
    cfi_[p + 9] = 1;
    cfi_[p + 0xA] = 1;  // block status: lock bit
    cfi_[p + 0xC] = 0x33;
    cfi_[p + 0xE] = 1;  // one protection register
    cfi_[p + 0xF] = 0x80;
    cfi_[p + 0x11] = 3;
    cfi_[p + 0x12] = 3;
  }
  for (auto& [at, v] : part_.cfi_patch)
    if (at < cfi_.size()) cfi_[at] = v;
}

// AMD command set.

// An unlock cycle's address as the part decodes it: `word` is the address in word mode (0x555 /
// 0x2AA, or 0x5555 / 0x2AAA on parts with the long form), `byte` the same in byte mode.
bool NorChip::is_unlock_address(uint32_t unit, uint32_t word, uint32_t byte) const {
  uint32_t bits = part_.unlock_decode_bits;
  if (narrower_ && part_.byte_mode_word_decode)
    unit >>= 1;
  else if (narrower_)
    return (unit & ((1u << (bits + 1)) - 1)) == byte;
  return (unit & ((1u << bits) - 1)) == word;
}

bool NorChip::is_unlock1(uint32_t unit) const {
  bool wide = part_.unlock == AmdUnlock::Jedec5555;
  return is_unlock_address(unit, wide ? 0x5555u : 0x555u, wide ? 0xAAAAu : 0xAAAu);
}

bool NorChip::is_unlock2(uint32_t unit) const {
  bool wide = part_.unlock == AmdUnlock::Jedec5555;
  return is_unlock_address(unit, wide ? 0x2AAAu : 0x2AAu, wide ? 0x5555u : 0x555u);
}

bool NorChip::is_query_address(uint32_t unit) const {
  if (part_.cfi_query_address) return (unit & 0xFFFF) == part_.cfi_query_address;
  return narrower_ ? (unit & 0xFFF) == 0xAA : (unit & 0x7FF) == 0x55;
}

uint32_t NorChip::amd_status(uint32_t unit) {
  uint32_t v = 0;
  toggle_ = !toggle_;
  if (toggle_) v |= 0x40;
  bool erase = !op_.blocks.empty() || op_.chip_erase;
  if (failed_) {
    v |= 0x20;
    if (!erase) v |= (~op_.last_data) & 0x80;
    return v;
  }
  if (erase) {
    if (clock_->now_ns() >= op_.window_end_ns) v |= 0x08;
    bool inErasing = op_.chip_erase || std::find(op_.blocks.begin(), op_.blocks.end(),
                                                 block_of_unit(unit)) != op_.blocks.end();
    if (inErasing) {
      toggle2_ = !toggle2_;
      if (toggle2_) v |= 0x04;
    }
  } else {
    v |= (~op_.last_data) & 0x80;
  }
  return v;
}

uint32_t NorChip::amd_read(uint32_t unit) {
  tick();
  if (op_.type == OpType::Load) start_load_program();
  if ((op_.type != OpType::None || failed_) && in_op_bank(unit)) {
    if (op_.suspended && !failed_) {
      bool inErasing =
          std::find(op_.blocks.begin(), op_.blocks.end(), block_of_unit(unit)) != op_.blocks.end();
      if (inErasing) {
        toggle2_ = !toggle2_;
        return 0x80 | (toggle2_ ? 0x04 : 0);
      }
    } else {
      waited_ = !failed_;
      return amd_status(unit);
    }
  }
  switch (mode_state_) {
    case Mode::Id:
      return id_read(unit);
    case Mode::Cfi:
      return cfi_read(unit);
    default:
      return store_->load(unit) & mask();
  }
}

void NorChip::amd_start_program(uint32_t unit, uint32_t value) {
  op_ = Op();
  op_.fail = faults_->take(OpKind::Program);
  op_.last_data = value;
  op_.units.push_back({unit, value});
  if (blocked(block_of_unit(unit))) {
    op_.refused = true;
    op_.type = OpType::Program;
    op_.end_ns = clock_->now_ns() + part_.timing.protected_ns;
    return;
  }
  if (part_.program_style != ProgramStyle::Word) {
    op_.type = OpType::Load;
    op_.rewrite = part_.program_style == ProgramStyle::At29Sector;
    op_.page_first = unit - unit % units_per_page();
    op_.last_load_ns = clock_->now_ns();
    return;
  }
  op_.type = OpType::Program;
  op_.end_ns = clock_->now_ns() + part_.timing.program_ns;
}

void NorChip::amd_start_sector_erase(uint32_t unit) {
  uint32_t block = block_of_unit(unit);
  op_ = Op();
  op_.fail = faults_->take(OpKind::Erase);
  op_.type = OpType::Erase;
  op_.blocks.push_back(block);
  uint64_t now = clock_->now_ns();
  op_.window_end_ns = now + part_.timing.erase_window_ns;
  if (blocked(block)) {
    op_.refused = true;
    op_.end_ns = now + part_.timing.protected_ns;
    return;
  }
  op_.end_ns = op_.window_end_ns + part_.timing.block_erase_ns;
}

void NorChip::amd_start_chip_erase() {
  op_ = Op();
  op_.fail = faults_->take(OpKind::Erase);
  op_.type = OpType::Erase;
  op_.chip_erase = true;
  for (uint32_t b = 0; b < part_.block_count(); ++b)
    if (!blocked(b)) op_.blocks.push_back(b);
  op_.window_end_ns = clock_->now_ns();
  op_.end_ns = clock_->now_ns() + part_.timing.chip_erase_ns;
}

void NorChip::amd_write(uint32_t unit, uint32_t value) {
  tick();
  uint32_t c = value & 0xFF;
  if (failed_) {
    if (c == 0xF0) {
      failed_ = false;
      op_ = Op();
      mode_state_ = Mode::Array;
      seq_ = Seq::Idle;
    }
    return;
  }
  if (op_.type == OpType::Load) {
    if (unit - op_.page_first < units_per_page()) {
      op_.units.push_back({unit, value});
      op_.last_data = value;
      op_.last_load_ns = clock_->now_ns();
    } else {
      start_load_program();
    }
    return;
  }
  if (op_.type == OpType::Erase) {
    if (op_.suspended) {
      if (c == 0x30) {
        op_.suspended = false;
        op_.end_ns = clock_->now_ns() + op_.remaining_ns;
      } else if (c == 0xF0) {
        mode_state_ = Mode::Array;
      }
    } else if (c == 0xB0 && !op_.suspend_pending && !op_.refused) {
      op_.suspend_pending = true;
      op_.suspend_at_ns = clock_->now_ns() + part_.timing.suspend_ns;
    } else if (c == 0x30 && clock_->now_ns() < op_.window_end_ns && !op_.chip_erase) {
      uint32_t block = block_of_unit(unit);
      if (!blocked(block) &&
          std::find(op_.blocks.begin(), op_.blocks.end(), block) == op_.blocks.end()) {
        op_.blocks.push_back(block);
        op_.end_ns += part_.timing.block_erase_ns;
      }
    }
    return;
  }
  if (op_.type != OpType::None) return;  // a program runs: writes are ignored
  id_pending_ = false;

  switch (seq_) {
    case Seq::ProgramSetup:
      seq_ = Seq::Idle;
      mode_state_ = Mode::Array;
      amd_start_program(unit, value);
      return;
    case Seq::OkiRelease:
      seq_ = Seq::Idle;
      if (unit == 0 && value == 1) oki_last_eight_ = oki_whole_ = false;
      return;
    default:
      break;
  }
  if (c == 0xF0) {
    mode_state_ = Mode::Array;
    seq_ = Seq::Idle;
    return;
  }
  switch (seq_) {
    case Seq::Idle:
      if (c == 0xAA && is_unlock1(unit))
        seq_ = Seq::Unlock1;
      else if (c == 0x98 && part_.cfi && is_query_address(unit))
        mode_state_ = Mode::Cfi;
      return;
    case Seq::Unlock1:
      if (c == 0x55 && is_unlock2(unit))
        seq_ = Seq::Unlock2;
      else if (c == 0x70 && part_.at49_sector_lock) {
        set_protected(block_of_unit(unit), false);
        seq_ = Seq::Idle;
      } else if (!(c == 0xAA && is_unlock1(unit))) {
        seq_ = Seq::Idle;
      }
      return;
    case Seq::Unlock2:
      seq_ = Seq::Idle;
      if (!is_unlock1(unit)) return;
      if (c == 0x90) {
        if (part_.timing.id_entry_ns) {
          id_pending_ = true;
          id_at_ns_ = clock_->now_ns() + part_.timing.id_entry_ns;
        } else {
          mode_state_ = Mode::Id;
        }
      } else if (c == 0xA0) {
        seq_ = Seq::ProgramSetup;
      } else if (c == 0x80) {
        seq_ = Seq::EraseSetup;
      } else if (c == 0xE0 && part_.oki_protect) {
        seq_ = Seq::OkiRelease;
      }
      return;
    case Seq::EraseSetup:
      seq_ = c == 0xAA && is_unlock1(unit) ? Seq::EraseUnlock1 : Seq::Idle;
      return;
    case Seq::EraseUnlock1:
      seq_ = c == 0x55 && is_unlock2(unit) ? Seq::EraseUnlock2 : Seq::Idle;
      return;
    case Seq::EraseUnlock2:
      seq_ = Seq::Idle;
      mode_state_ = Mode::Array;
      if (c == 0x10 && is_unlock1(unit))
        amd_start_chip_erase();
      else if (c == 0x30)
        amd_start_sector_erase(unit);
      return;
    default:
      seq_ = Seq::Idle;
      return;
  }
}

// Scalable command set.

uint32_t NorChip::scs_status() const {
  uint32_t v = sr_errors_;
  bool running = op_.type != OpType::None && !op_.suspended;
  if (!running && !buffer_denied_) v |= 0x80;
  if (op_.suspended) v |= op_.type == OpType::Erase ? 0x40 : 0x04;
  return v;
}

void NorChip::sequence_error() {
  sr_errors_ |= 0x30;
  mode_state_ = Mode::Status;
}

uint32_t NorChip::scs_read(uint32_t unit) {
  tick();
  if (op_.type != OpType::None && !op_.suspended) {
    waited_ = true;
    return scs_status();
  }
  switch (mode_state_) {
    case Mode::Status:
      return scs_status();
    case Mode::Id:
      return id_read(unit);
    case Mode::Cfi:
      return cfi_read(unit);
    default:
      return store_->load(unit) & mask();
  }
}

void NorChip::scs_start(OpType type, std::vector<std::pair<uint32_t, uint32_t>> units,
                        std::vector<uint32_t> blocks, uint64_t duration) {
  op_ = Op();
  if ((type == OpType::Program || type == OpType::Erase) && faults_->vpp_low) {
    // Refused at once: nothing changes, the status tells why.
    sr_errors_ |= 0x08 | (type == OpType::Program ? 0x10 : 0x20);
    mode_state_ = Mode::Status;
    return;
  }
  op_.type = type;
  if (type == OpType::Program) op_.fail = faults_->take(OpKind::Program);
  if (type == OpType::Erase) op_.fail = faults_->take(OpKind::Erase);
  op_.units = std::move(units);
  op_.blocks = std::move(blocks);
  if (!op_.units.empty()) op_.last_data = op_.units.back().second;
  op_.end_ns = clock_->now_ns() + duration;
}

// The commands that only choose what reads answer, taken alike by an idle and a suspended part.
bool NorChip::scs_read_mode_command(uint32_t c) {
  switch (c) {
    case 0xFF:
      mode_state_ = Mode::Array;
      return true;
    case 0x70:
      mode_state_ = Mode::Status;
      return true;
    case 0x90:
      mode_state_ = Mode::Id;
      return true;
    case 0x98:
      if (part_.cfi) mode_state_ = Mode::Cfi;
      return true;
    default:
      return false;
  }
}

void NorChip::scs_write(uint32_t unit, uint32_t value) {
  tick();
  uint32_t c = value & 0xFF;
  const Timing& t = part_.timing;
  buffer_denied_ = false;
  if (op_.type != OpType::None && !op_.suspended) {
    switch (c) {
      case 0x70:
        mode_state_ = Mode::Status;
        break;
      case 0xE8:
        // The buffer is not free: this request is refused, as its status shows.
        mode_state_ = Mode::Status;
        buffer_denied_ = true;
        break;
      case 0xFF:
        mode_state_ = Mode::Array;
        break;
      case 0x90:
        mode_state_ = Mode::Id;
        break;
      case 0xB0:
        if ((op_.type == OpType::Erase || op_.type == OpType::Program) && !op_.suspend_pending) {
          op_.suspend_pending = true;
          op_.suspend_at_ns = clock_->now_ns() + t.suspend_ns;
        }
        break;
      default:
        break;
    }
    return;
  }
  if (op_.suspended) {
    if (c == 0xD0) {
      op_.suspended = false;
      op_.end_ns = clock_->now_ns() + op_.remaining_ns;
      mode_state_ = Mode::Status;
    } else {
      scs_read_mode_command(c);
    }
    return;
  }
  uint32_t block = block_of_unit(unit);
  switch (pending_) {
    case Pending::Program:
      pending_ = Pending::None;
      mode_state_ = Mode::Status;
      if (blocked(block)) {
        sr_errors_ |= 0x12;
        return;
      }
      scs_start(OpType::Program, {{unit, value}}, {}, t.program_ns);
      return;
    case Pending::Erase:
      pending_ = Pending::None;
      mode_state_ = Mode::Status;
      if (c != 0xD0) {
        sequence_error();
      } else if (blocked(block)) {
        sr_errors_ |= 0x22;
      } else {
        scs_start(OpType::Erase, {}, {block}, t.block_erase_ns);
      }
      return;
    case Pending::Lock:
      pending_ = Pending::None;
      mode_state_ = Mode::Status;
      if (c == 0x01 || c == 0x2F)
        scs_start(OpType::Lock, {}, {block}, t.lock_ns);
      else if (c == 0xD0)
        scs_start(OpType::Unlock, {}, {block}, t.unlock_ns);
      else
        sequence_error();
      return;
    case Pending::BufferCount: {
      uint32_t units = part_.log2_write_buffer ? (1u << part_.log2_write_buffer) / mode_ : 0;
      buffer_count_ = c + 1;
      buffer_block_ = block;
      buffer_.clear();
      if (buffer_count_ > units) {
        pending_ = Pending::None;
        sequence_error();
      } else {
        pending_ = Pending::BufferData;
      }
      return;
    }
    case Pending::BufferData:
      buffer_.push_back({unit, value});
      if (block_of_unit(unit) != buffer_block_) {
        pending_ = Pending::None;
        sequence_error();
      } else if (buffer_.size() == buffer_count_) {
        pending_ = Pending::BufferConfirm;
      }
      return;
    case Pending::BufferConfirm:
      pending_ = Pending::None;
      mode_state_ = Mode::Status;
      if (c != 0xD0) {
        sequence_error();
      } else if (blocked(buffer_block_)) {
        sr_errors_ |= 0x12;
      } else {
        uint64_t duration = t.buffer_base_ns + t.buffer_unit_ns * buffer_.size();
        scs_start(OpType::Program, buffer_, {}, duration);
      }
      return;
    case Pending::None:
      break;
  }
  if (scs_read_mode_command(c)) return;
  switch (c) {
    case 0x50:
      sr_errors_ = 0;
      return;
    case 0x40:
    case 0x10:
      pending_ = Pending::Program;
      return;
    case 0x20:
      pending_ = Pending::Erase;
      return;
    case 0x60:
      if (part_.lock_style != LockStyle::None) pending_ = Pending::Lock;
      return;
    case 0xE8:
      if (faults_->deny_write_buffer) {
        mode_state_ = Mode::Status;
        buffer_denied_ = true;
      } else if (part_.log2_write_buffer) {
        pending_ = Pending::BufferCount;
        mode_state_ = Mode::Status;
      }
      return;
    default:
      return;  // not a command of the part (or nothing to suspend or resume)
  }
}

}  // namespace machine::norflash
