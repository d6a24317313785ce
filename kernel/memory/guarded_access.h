// The memory probe's guarded loads and stores (kernel/memory/guarded_access.S): each is one access
// at a known instruction with a known resume point, so that a fault taken under the guard can
// be stepped over.
#pragma once

#include <stdint.h>

struct GuardedAccessEntry {
  uint32_t Access;  // the address of the load or store
  uint32_t Resume;  // where the routine goes on when it faulted
};

extern "C" {
extern const GuardedAccessEntry GuardedAccessTable[];
extern const GuardedAccessEntry GuardedAccessTableEnd[];
uint32_t GuardedRead8(uint32_t address);
uint32_t GuardedRead16(uint32_t address);
uint32_t GuardedRead32(uint32_t address);
void GuardedWrite8(uint32_t address, uint32_t value);
void GuardedWrite16(uint32_t address, uint32_t value);
void GuardedWrite32(uint32_t address, uint32_t value);
}

// The resume point of the guarded access at pc; 0 when pc is none of them.
inline uint32_t GuardedAccessResumePoint(uint32_t pc) {
  for (const GuardedAccessEntry* e = GuardedAccessTable; e < GuardedAccessTableEnd; e++)
    if (e->Access == pc) return e->Resume;
  return 0;
}
