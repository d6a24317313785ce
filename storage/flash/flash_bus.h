// How the flash library reaches its parts.
//
// Every flash cycle of the library (command, data, status read, array read) goes through one
// bus-access record installed with FLASH_setBusInterface.  On the PowerPC board the flash array is
// memory-mapped and the record would be a set of volatile loads and stores followed by the
// eieio/sync barrier; on our board every device access of firmware goes through the board's
// operation table, so the board support binds read8..write32 to ReadDevice8..WriteDevice32 and
// `synchronize` to IOSynchronize.  Host unit tests bind the record to the flash models directly.
//
// Rules of the record:
//   - addresses are physical; values cross the bus as the big-endian processor sees them (a 16-bit
//     read at A answers (byte A << 8) | byte A+1), and each part decides which byte lanes it uses;
//   - read8/16/32 and write8/16/32 perform exactly one access of that width; the library never
//     merges or splits an access, except that the board has no 64-bit cycle: a 64-bit unit is
//     carried as two 32-bit accesses, the most significant word first at the lower address, so
//     that every chip lane of a 64-bit bus still sees exactly one cycle;
//   - `synchronize` (may be null) runs after every access and orders it before the next one;
//   - `delayMicroseconds` (may be null) waits at least the given time without touching the bus;
//     when it is null the library spins on `readMicroseconds`;
//   - `readMicroseconds` (may be null when `delayMicroseconds` is given) reads a free-running
//     microsecond clock, used for the library's fixed waits.
// With no record installed every read answers all ones and writes are dropped, so a library
// used too early cannot touch memory it does not own.
#pragma once

#include <stdint.h>

struct FlashBusInterface {
  uint32_t (*read8)(uint32_t address);
  uint32_t (*read16)(uint32_t address);
  uint32_t (*read32)(uint32_t address);
  void (*write8)(uint32_t address, uint32_t value);
  void (*write16)(uint32_t address, uint32_t value);
  void (*write32)(uint32_t address, uint32_t value);
  void (*synchronize)(void);
  void (*delayMicroseconds)(uint32_t microseconds);
  uint64_t (*readMicroseconds)(void);
};

void FLASH_setBusInterface(const FlashBusInterface* bus);
const FlashBusInterface* FLASH_getBusInterface(void);

// Indexed bus primitives: the unit of that width at base + index * width.  The status argument
// is not used by the primitives; it is carried so that every driver passes its status along.
uint8_t FLASH_readIndexed8(uint32_t base, uint32_t index, uint32_t* status);
uint16_t FLASH_readIndexed16(uint32_t base, uint32_t index, uint32_t* status);
uint32_t FLASH_readIndexed32(uint32_t base, uint32_t index, uint32_t* status);
uint64_t FLASH_readIndexed64(uint32_t base, uint32_t index, uint32_t* status);
void FLASH_writeIndexed8(uint32_t base, uint32_t index, uint8_t value, uint32_t* status);
void FLASH_writeIndexed16(uint32_t base, uint32_t index, uint16_t value, uint32_t* status);
void FLASH_writeIndexed32(uint32_t base, uint32_t index, uint32_t value, uint32_t* status);
void FLASH_writeIndexed64(uint32_t base, uint32_t index, uint64_t value, uint32_t* status);

// The ordering barrier run after every access.
void FLASH_sync(void);

// Waits count tenths of a microsecond (the unit of the kernel's SpinDelay: 50 ticks of the
// 500 MHz time base).
void FLASH_delay(uint32_t count);

// Every failed assertion of the library hands its text to one hook.  The hook may log; it must
// not stop execution, and the library goes on after it returns.  Null restores the default hook,
// which does nothing.
typedef int (*FlashAssertHook)(const char* text);
void FLASH_setAssertHook(FlashAssertHook hook);
int FLASH_assertFailed(const char* text);

#define FLASH_ASSERT(condition) \
  ((condition) ? (void)0 : (void)FLASH_assertFailed(#condition))
