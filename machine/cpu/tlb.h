// The 440's 64-entry software-loaded TLB.  The kernel writes and reads it; executors of virtual
// AddressSpaces map exactly the translation-space-1 entries of the running ID.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/abi/board_abi.h"

namespace machine {

struct TlbEntry {
  uint32_t word0 = 0, word1 = 0, word2 = 0, tid = 0;

  bool valid() const { return word0 & BOARD_TLB0_V; }
  uint32_t space() const { return (word0 & BOARD_TLB0_TS) ? 1 : 0; }
  // Page size: 1 KB times 4 to the power of the size field.
  uint64_t size() const { return uint64_t(1024) << (2 * ((word0 & BOARD_TLB0_SIZE_MASK) >> 4)); }
  uint32_t epn() const { return uint32_t(word0 & BOARD_TLB0_EPN_MASK & ~uint32_t(size() - 1)); }
  uint64_t real_address() const {
    return (uint64_t(word1 & BOARD_TLB1_ERPN_MASK) << 32) |
           (word1 & BOARD_TLB1_RPN_MASK & ~uint32_t(size() - 1));
  }
  // The real address an effective address in this entry's page translates to.
  uint64_t translate(uint32_t address) const { return real_address() + (address - epn()); }
  bool covers(uint32_t address) const {
    return address >= epn() && uint64_t(address) < uint64_t(epn()) + size();
  }
  // Whether the whole page is RAM (an executor maps it), rather than device registers or
  // nothing (an executor leaves it unmapped; the board performs user accesses there).
  bool in_ram(uint32_t ram_size) const {
    uint64_t pa = real_address();
    return pa >= 0x10000 && pa + size() <= ram_size;
  }
};

// One page of an executor's view: virtual range, RAM offset, host protection.
struct UserMapping {
  uint32_t va = 0, size = 0, pa = 0;
  uint32_t rights = 0;  // BOARD_TLB2_UR/UW/UX
  bool operator==(const UserMapping&) const = default;
};

class Tlb {
 public:
  // tlbwe: word 0 takes its translation ID from MMUCR[STID].
  void write(unsigned slot, unsigned word, uint32_t value, uint32_t mmucr);
  // tlbre: reading word 0 answers the new MMUCR (STID = the entry's ID) in *mmucr.
  uint32_t read(unsigned slot, unsigned word, uint32_t* mmucr) const;
  // tlbsx: first valid entry of MMUCR's space and ID (or ID 0) covering address; -1 when none.
  // The last answer is kept for its 1 KB granule (every page is whole granules, so the answer
  // holds for the granule), space and ID until the next write: a driver's loop over one
  // device register asks the same again and again.  Only the CPU thread searches.
  int search(uint32_t address, uint32_t mmucr) const;
  // The entry that translates a user access of ID pid, or -1.
  int find_user(uint32_t address, uint32_t pid) const;
  // The entry that translates a data access of the processor itself (translation space
  // MSR[DS], ID pid or 0), or -1.
  int find_data(uint32_t address, uint32_t space, uint32_t pid) const {
    return search(address, (space ? BOARD_MMUCR_STS : 0) | (pid & BOARD_MMUCR_STID_MASK));
  }

  // What an executor running with pid may map: RAM-backed user pages in its range, first entry
  // winning where entries overlap.
  std::vector<UserMapping> user_view(uint32_t pid, uint32_t ram_size) const;

  const TlbEntry& entry(unsigned slot) const { return entries_[slot]; }
  uint32_t generation() const { return generation_; }
  void reset();

 private:
  struct LastSearch {
    bool valid = false;
    uint32_t granule = 0, key = 0;
    int slot = -1;
  };

  TlbEntry entries_[BOARD_TLB_SLOTS];
  uint32_t generation_ = 1;
  mutable LastSearch last_;
};

}  // namespace machine
