#include "machine/cpu/tlb.h"

namespace machine {

namespace {
constexpr uint32_t kUserFirst = BOARD_USER_FIRST;
constexpr uint64_t kUserEnd = 0xC0000000ull;
}  // namespace

void Tlb::write(unsigned slot, unsigned word, uint32_t value, uint32_t mmucr) {
  if (slot >= BOARD_TLB_SLOTS || word > 2) return;
  TlbEntry& e = entries_[slot];
  switch (word) {
    case 0:
      e.word0 = value;
      e.tid = mmucr & BOARD_MMUCR_STID_MASK;
      break;
    case 1: e.word1 = value; break;
    case 2: e.word2 = value; break;
  }
  generation_++;
  last_ = LastSearch{};
}

uint32_t Tlb::read(unsigned slot, unsigned word, uint32_t* mmucr) const {
  if (slot >= BOARD_TLB_SLOTS || word > 2) return 0;
  const TlbEntry& e = entries_[slot];
  switch (word) {
    case 0:
      if (mmucr) *mmucr = (*mmucr & ~BOARD_MMUCR_STID_MASK) | e.tid;
      return e.word0;
    case 1: return e.word1;
    default: return e.word2;
  }
}

int Tlb::search(uint32_t address, uint32_t mmucr) const {
  uint32_t key = mmucr & (BOARD_MMUCR_STS | BOARD_MMUCR_STID_MASK);
  uint32_t granule = address >> 10;
  if (last_.valid && last_.granule == granule && last_.key == key) return last_.slot;
  uint32_t space = (mmucr & BOARD_MMUCR_STS) ? 1 : 0;
  uint32_t tid = mmucr & BOARD_MMUCR_STID_MASK;
  int slot = -1;
  for (unsigned i = 0; i < BOARD_TLB_SLOTS && slot < 0; i++) {
    const TlbEntry& e = entries_[i];
    if (e.valid() && e.space() == space && (e.tid == 0 || e.tid == tid) && e.covers(address))
      slot = int(i);
  }
  last_ = {true, granule, key, slot};
  return slot;
}

int Tlb::find_user(uint32_t address, uint32_t pid) const {
  return search(address, BOARD_MMUCR_STS | (pid & BOARD_MMUCR_STID_MASK));
}

std::vector<UserMapping> Tlb::user_view(uint32_t pid, uint32_t ram_size) const {
  std::vector<UserMapping> view;
  for (unsigned i = 0; i < BOARD_TLB_SLOTS; i++) {
    const TlbEntry& e = entries_[i];
    if (!e.valid() || e.space() != 1 || (e.tid != 0 && e.tid != (pid & 0xff))) continue;
    uint64_t va = e.epn(), size = e.size(), pa = e.real_address();
    if (va < kUserFirst || va + size > kUserEnd) continue;
    // The board's own page of the range (the time base): never mapped over.
    if (va < BOARD_TIMEBASE_RESERVED + 0x4000ull && va + size > BOARD_TIMEBASE_RESERVED) continue;
    if (!e.in_ram(ram_size)) continue;  // not RAM: nothing to map
    bool overlaps = false;
    for (const UserMapping& m : view)
      if (va < uint64_t(m.va) + m.size && va + size > m.va) overlaps = true;
    if (overlaps) continue;
    view.push_back({uint32_t(va), uint32_t(size), uint32_t(pa),
                    e.word2 & (BOARD_TLB2_UR | BOARD_TLB2_UW | BOARD_TLB2_UX)});
  }
  return view;
}

void Tlb::reset() {
  for (TlbEntry& e : entries_) e = TlbEntry{};
  generation_++;
  last_ = LastSearch{};
}

}  // namespace machine
