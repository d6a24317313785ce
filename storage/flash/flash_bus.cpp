/*
 * Carries each flash access to the installed record of bus functions, held in a file-wide pointer
 * beside the one for the assertion hook. The indexed calls turn base and index into an address,
 * make the access if the record has that entry, and then run the barrier; the 64-bit calls are two
 * 32-bit ones. Delays use the same record, so they too do nothing until one is installed.
 */
#include "storage/flash/flash_bus.h"

namespace {

const FlashBusInterface* g_bus = nullptr;
FlashAssertHook g_assertHook = nullptr;

}  // namespace

// Only the pointer is kept, so the record must stay alive while it is installed; null uninstalls
// it.
void FLASH_setBusInterface(const FlashBusInterface* bus) { g_bus = bus; }

const FlashBusInterface* FLASH_getBusInterface(void) { return g_bus; }

void FLASH_sync(void) {
  if (g_bus && g_bus->synchronize) g_bus->synchronize();
}

uint8_t FLASH_readIndexed8(uint32_t base, uint32_t index, uint32_t* status) {
  (void)status;
  uint32_t value = (g_bus && g_bus->read8) ? g_bus->read8(base + index) : 0xFFu;
  FLASH_sync();
  return (uint8_t)value;
}

uint16_t FLASH_readIndexed16(uint32_t base, uint32_t index, uint32_t* status) {
  (void)status;
  uint32_t value = (g_bus && g_bus->read16) ? g_bus->read16(base + index * 2u) : 0xFFFFu;
  FLASH_sync();
  return (uint16_t)value;
}

uint32_t FLASH_readIndexed32(uint32_t base, uint32_t index, uint32_t* status) {
  (void)status;
  uint32_t value = (g_bus && g_bus->read32) ? g_bus->read32(base + index * 4u) : 0xFFFFFFFFu;
  FLASH_sync();
  return value;
}

uint64_t FLASH_readIndexed64(uint32_t base, uint32_t index, uint32_t* status) {
  // Two 32-bit cycles, the upper word first: on the big-endian bus it lies at the lower address.
  uint32_t address = base + index * 8u;
  uint64_t high = FLASH_readIndexed32(address, 0, status);
  uint64_t low = FLASH_readIndexed32(address, 1, status);
  return (high << 32) | low;
}

void FLASH_writeIndexed8(uint32_t base, uint32_t index, uint8_t value, uint32_t* status) {
  (void)status;
  if (g_bus && g_bus->write8) g_bus->write8(base + index, value);
  FLASH_sync();
}

void FLASH_writeIndexed16(uint32_t base, uint32_t index, uint16_t value, uint32_t* status) {
  (void)status;
  if (g_bus && g_bus->write16) g_bus->write16(base + index * 2u, value);
  FLASH_sync();
}

void FLASH_writeIndexed32(uint32_t base, uint32_t index, uint32_t value, uint32_t* status) {
  (void)status;
  if (g_bus && g_bus->write32) g_bus->write32(base + index * 4u, value);
  FLASH_sync();
}

void FLASH_writeIndexed64(uint32_t base, uint32_t index, uint64_t value, uint32_t* status) {
  uint32_t address = base + index * 8u;
  FLASH_writeIndexed32(address, 0, (uint32_t)(value >> 32), status);
  FLASH_writeIndexed32(address, 1, (uint32_t)value, status);
}

void FLASH_delay(uint32_t count) {
  if (!g_bus || count == 0) return;
  // Rounds up so that the wait is not shorter than asked: a count of 25 gives 3 microseconds, a
  // count of 1 gives 1.
  uint32_t microseconds = count / 10u + ((count % 10u) ? 1u : 0u);
  if (g_bus->delayMicroseconds) {
    g_bus->delayMicroseconds(microseconds);
    return;
  }
  // With neither a delay nor a clock in the record, the call returns without waiting.
  if (!g_bus->readMicroseconds) return;
  uint64_t start = g_bus->readMicroseconds();
  // The unsigned difference stays right even if the 64-bit clock wraps during the wait.
  while (g_bus->readMicroseconds() - start < microseconds) {
  }
}

void FLASH_setAssertHook(FlashAssertHook hook) { g_assertHook = hook; }

int FLASH_assertFailed(const char* text) {
  if (g_assertHook) g_assertHook(text);
  return 0;
}
