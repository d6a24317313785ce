// The internal H7F flash of the MPC5554, programmed through the maker's routines.  Its twenty
// sectors are the six low, two mid and twelve high address-space blocks.
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_mcu.h"

namespace {

// Operations are passed to a routine table together with one shared configuration, after a setup
// that runs on first use. Erase and lock operations first translate the sector number into an
// address space and a bit within it, since the routines take one block mask per space. With no
// table installed, erase, program and unlock do nothing, a sector counts as locked and an address
// as not erased. Installing a table clears the setup state, so the new table's own initialize runs
// before its other routines.
const H7fFlashRoutines* g_routines = nullptr;
uint32_t g_initialized = 0;
// H7F_reset repeats these starting values, so a change here must be made there too.
H7fConfig g_config = {0xC3F88000u, 0, 0, 0xFFFC00u, 0x400u, 0, 0, 0, 0};

enum Space { kLow, kMid, kHigh };

// Sector 5 is low bit 5, sector 7 is mid bit 1 and sector 19 is high bit 11. The sector is not
// range checked.
Space spaceOf(uint32_t sector, uint32_t* bit) {
  if (sector < 6) {
    *bit = sector;
    return kLow;
  }
  if (sector < 8) {
    *bit = sector - 6;
    return kMid;
  }
  *bit = sector - 8;
  return kHigh;
}

uint32_t password(uint32_t indicator) {
  switch (indicator) {
    case H7F_LOCK_LOW_SECONDARY:
    case H7F_LOCK_MID_SECONDARY: return H7F_PASSWORD_SECONDARY;
    case H7F_LOCK_HIGH: return H7F_PASSWORD_HIGH;
    // Covers the primary registers of the low and mid spaces, which share a password.
    default: return H7F_PASSWORD_LOW_MID;
  }
}

void ensureInitialized() {
  // Without an initialize routine the flag stays clear, so a table installed later is still set
  // up.
  if (g_initialized || !g_routines || !g_routines->initialize) return;
  uint32_t result = g_routines->initialize(&g_config);
  g_initialized = 1;
  // Bit 0 of the result asks for the second setup step.
  if ((result & 1u) && g_routines->followUp) g_routines->followUp(&g_config);
}

void erase(uint32_t low, uint32_t mid, uint32_t high) {
  ensureInitialized();
  if (g_routines && g_routines->erase)
    g_routines->erase(&g_config, 0, low, mid, high, H7F_NO_CALLBACK);
}

void h7fEraseChip(FlashHandle* flash) {
  (void)flash;
  // The masks are wider than the part's blocks; the six low blocks alone would need only 0x3F.
  erase(0xFFFF, 0xF, 0xFFFFFFF);
}

void h7fEraseSector(FlashHandle* flash, uint32_t sector) {
  (void)flash;
  uint32_t bit;
  switch (spaceOf(sector, &bit)) {
    case kLow: erase(1u << bit, 0, 0); break;
    // Sector 7 becomes mid mask 2, with the other two masks zero.
    case kMid: erase(0, 1u << bit, 0); break;
    default: erase(0, 0, 1u << bit); break;
  }
}

// The lock registers that cover a space: primary then secondary (the high space has one).
uint32_t indicatorsOf(Space space, uint32_t* indicators) {
  switch (space) {
    case kLow:
      indicators[0] = H7F_LOCK_LOW_PRIMARY;
      indicators[1] = H7F_LOCK_LOW_SECONDARY;
      return 2;
    case kMid:
      indicators[0] = H7F_LOCK_MID_PRIMARY;
      indicators[1] = H7F_LOCK_MID_SECONDARY;
      return 2;
    default: indicators[0] = H7F_LOCK_HIGH; return 1;
  }
}

// Callers must have checked that getLock exists. Only the lock state is used; the enabled value is
// ignored.
bool lockedIn(uint32_t indicator, uint32_t bit) {
  uint32_t enabled = 0, state = 0;
  g_routines->getLock(&g_config, indicator, &enabled, &state);
  return (state >> bit) & 1u;
}

uint32_t h7fIsSectorLocked(FlashHandle* flash, uint32_t sector) {
  (void)flash;
  ensureInitialized();
  if (!g_routines || !g_routines->getLock) return 1;
  uint32_t bit, indicators[2];
  uint32_t count = indicatorsOf(spaceOf(sector, &bit), indicators);
  // A block is locked if either of its registers says so.
  for (uint32_t i = 0; i < count; ++i)
    if (lockedIn(indicators[i], bit)) return 1;
  return 0;
}

// A lock register is cleared as a whole: every block it locked is unlocked with the sector.
void h7fUnlockSector(FlashHandle* flash, uint32_t sector, uint32_t* status) {
  (void)flash;
  (void)status;
  ensureInitialized();
  if (!g_routines || !g_routines->getLock || !g_routines->setLock) return;
  uint32_t bit, indicators[2];
  uint32_t count = indicatorsOf(spaceOf(sector, &bit), indicators);
  // Registers that do not lock this block are left alone, so the locks they hold on other blocks
  // survive. Each register needs its own password.
  for (uint32_t i = 0; i < count; ++i)
    if (lockedIn(indicators[i], bit))
      g_routines->setLock(&g_config, indicators[i], 0, password(indicators[i]));
}

uint32_t h7fIsErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  (void)flash;
  (void)inReadMode;
  ensureInitialized();
  if (!g_routines || !g_routines->blankCheck) return 0;
  uint32_t resultAddress = 0, resultData = 0;
  uint32_t result = g_routines->blankCheck(&g_config, address, 8, &resultAddress, &resultData,
                                           H7F_NO_CALLBACK);
  // Only bits 9 and 10 of the result count against the address; other bits are ignored.
  return (result & 0x600u) == 0 ? 1u : 0u;
}

uint64_t h7fRead(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  ensureInitialized();
  return FlashGenericAccessors[BYTE_8].read(flash, address, inReadMode);
}

void h7fProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  (void)flash;
  ensureInitialized();
  // Units are 64 bits wide, so 4 units are passed as 32 bytes.
  if (g_routines && g_routines->program)
    g_routines->program(&g_config, address, count * 8u, data, H7F_NO_CALLBACK);
}

}  // namespace

const FlashChipOps H7fOps = {
    nullptr,           h7fEraseChip,    h7fEraseSector, nullptr,
    h7fIsSectorLocked, h7fUnlockSector, nullptr,        h7fIsErased,
};

const FlashBusAccessors H7fAccessors = {h7fRead, h7fProgram};

void H7F_setRoutines(const H7fFlashRoutines* routines) {
  // Resetting first restores the configuration and forces a setup with the new table.
  H7F_reset();
  g_routines = routines;
}

void H7F_reset(void) {
  g_initialized = 0;
  g_config = {0xC3F88000u, 0, 0, 0xFFFC00u, 0x400u, 0, 0, 0, 0};
}
