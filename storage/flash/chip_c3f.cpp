// The internal C3F flash of the PPC563 (one module) and PPC565 (two modules), programmed through
// the maker's routines.
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_mcu.h"
#include "storage/flash/flash_probe.h"

namespace {

// Each operation makes sure the module registers are set up, then turns its sector or unit count
// into the block mask or byte count that the routine table expects. The table comes from
// C3F_setRoutines and may be null: erase and program then do nothing, and the blank check answers
// "not erased". The setup flag and the module count are shared by all operations, and the count is
// worked out only during setup.
const uint32_t kRegisterBase = 0;
const uint32_t kModuleRegisters = 0x2FC800;
const uint32_t kModuleStride = 0x40;
const uint32_t kModuleBytes = 512u * 1024u;
const uint8_t kConfig = 0;

const C3fFlashRoutines* g_routines = nullptr;
uint32_t g_initialized = 0;
uint32_t g_modules = 1;

void serviceCallback(void) {}

uint32_t moduleCount(const FlashHandle* flash) {
  return flash->chip == &FlashChipPPC565C3F ? 2u : 1u;
}

// Overwrites the handle's base. In each module's control registers the first word keeps only its
// top byte and the second word loses its top byte; module 1 is reached at 0x2FC840.
void initialize(FlashHandle* flash) {
  flash->base = kRegisterBase;
  g_modules = moduleCount(flash);
  for (uint32_t m = 0; m < g_modules; ++m) {
    uint32_t control = kRegisterBase + kModuleRegisters + kModuleStride * m;
    uint32_t first = FLASH_readIndexed32(control, 0, nullptr);
    FLASH_writeIndexed32(control, 0, first & 0xFF000000u, nullptr);
    uint32_t second = FLASH_readIndexed32(control, 1, nullptr);
    FLASH_writeIndexed32(control, 1, second & 0x00FFFFFFu, nullptr);
  }
  if (g_routines && g_routines->initialize)
    g_routines->initialize(kConfig, 0, 0, g_modules * kModuleBytes);
  g_initialized = 1;
}

void ensureInitialized(FlashHandle* flash) {
  if (!g_initialized) initialize(flash);
}

void c3fSetMode(FlashHandle* flash, uint32_t mode) {
  // Program mode repeats the whole setup even if it was done before; other modes need no command.
  if (mode == FLASH_MODE_PROGRAM) initialize(flash);
}

void erase(const uint8_t* blockMask) {
  uint8_t second[2] = {0, 0};
  if (g_routines && g_routines->erase)
    g_routines->erase(kConfig, serviceCallback, blockMask, second, kRegisterBase);
}

void c3fEraseChip(FlashHandle* flash) {
  ensureInitialized(flash);
  uint8_t mask[2] = {0, 0};
  for (uint32_t m = 0; m < g_modules && m < 2; ++m) mask[m] = 0xFF;
  erase(mask);
}

void c3fEraseSector(FlashHandle* flash, uint32_t sector) {
  ensureInitialized(flash);
  uint8_t mask[2] = {0, 0};
  // One mask byte per module, with block 0 in the top bit: sector 10 gives mask[1] = 0x20. A
  // sector of 16 or more leaves the mask empty.
  if (sector / 8u < 2) mask[sector / 8u] = (uint8_t)(1u << (7u - sector % 8u));
  erase(mask);
}

uint32_t c3fIsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)flash;
  (void)address;
  (void)status;
  return 0;  // the maker's routines return only when they are done
}

uint32_t c3fIsErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  ensureInitialized(flash);
  if (!inReadMode) FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  // Without a blank check routine nothing can be proved erased, so the answer is no.
  if (!g_routines || !g_routines->blankCheck) return 0;
  uint32_t resultAddress = 0, resultData = 0;
  return g_routines->blankCheck(kConfig, serviceCallback, address, 4, &resultAddress, &resultData,
                                kRegisterBase) == 0
             ? 1u
             : 0u;
}

uint64_t c3fRead(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  ensureInitialized(flash);
  return FlashGenericAccessors[BYTE_4].read(flash, address, inReadMode);
}

void c3fProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  ensureInitialized(flash);
  // The routine counts bytes while count is in 32-bit units: 3 units become 12 bytes.
  if (g_routines && g_routines->program)
    g_routines->program(kConfig, serviceCallback, address, count * 4u, data, kRegisterBase);
}

}  // namespace

uint32_t C3F_identify(uint32_t base) {
  (void)base;
  return 0;  // selected by its fixed name only
}

const FlashChipOps C3fOps = {
    c3fSetMode, c3fEraseChip, c3fEraseSector, c3fIsBusy,
    nullptr,    nullptr,      nullptr,        c3fIsErased,
};

const FlashBusAccessors C3fAccessors = {c3fRead, c3fProgram};

void C3F_setRoutines(const C3fFlashRoutines* routines) { g_routines = routines; }

// Makes the next operation run the setup again; the routine table is kept.
void C3F_reset(void) { g_initialized = 0; }
