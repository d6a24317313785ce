// The microcontroller maker's flash routines that the MCU-internal drivers call.
//
// The C3F (PPC563/PPC565) and H7F (MPC5554) internal flash is programmed by the maker's own
// routines, which are code for that processor, carried as position-independent code arrays.  The
// drivers reach them only through these records; whoever carries the code arrays binds them
// with C3F_setRoutines / H7F_setRoutines.  Until they are bound, the drivers do nothing, and
// blank checks and lock queries answer "not erased" and "locked", so that nothing is taken for
// erased or writable that was never checked.
//
// Every routine returns the maker's result word.  The drivers rely only on what is said below.
#pragma once

#include <stdint.h>

// The service callback handed to the C3F routines (the drivers pass an empty routine).
typedef void (*C3fCallback)(void);

struct C3fFlashRoutines {
  // configuration byte, 0, 0, bytes of the flash (module count * 512 KB).
  uint32_t (*initialize)(uint8_t config, uint32_t reserved0, uint32_t reserved1,
                         uint32_t arrayBytes);
  // configuration byte, callback, block mask and second mask (one byte per module; bit 7 of a
  // byte is the module's block 0), register base.
  uint32_t (*erase)(uint8_t config, C3fCallback callback, const uint8_t* blockMask,
                    const uint8_t* secondMask, uint32_t registerBase);
  // configuration byte, callback, address, byte count, data, register base.
  uint32_t (*program)(uint8_t config, C3fCallback callback, uint32_t address, uint32_t bytes,
                      const void* data, uint32_t registerBase);
  // configuration byte, callback, address, byte count, two result words, register base;
  // result 0 means erased.
  uint32_t (*blankCheck)(uint8_t config, C3fCallback callback, uint32_t address, uint32_t bytes,
                         uint32_t* resultAddress, uint32_t* resultData, uint32_t registerBase);
};

// The H7F routines' configuration record.
struct H7fConfig {
  uint32_t controllerBase;  // 0xC3F88000
  uint32_t mainArrayBase;   // 0
  uint32_t mainArraySize;   // filled in by initialize
  uint32_t shadowRowBase;   // 0xFFFC00
  uint32_t shadowRowSize;   // 0x400
  uint32_t lowBlockCount;   // filled in by initialize
  uint32_t midBlockCount;
  uint32_t highBlockCount;
  uint32_t debugMode;
};

#define H7F_NO_CALLBACK 0xFFFFFFFFu

// Lock indicators of the H7F lock registers.
enum H7fLockIndicator : uint32_t {
  H7F_LOCK_LOW_PRIMARY = 2,
  H7F_LOCK_LOW_SECONDARY = 3,
  H7F_LOCK_MID_PRIMARY = 4,
  H7F_LOCK_MID_SECONDARY = 5,
  H7F_LOCK_HIGH = 6,
};

struct H7fFlashRoutines {
  // Bit 0 of the result asks for followUp.
  uint32_t (*initialize)(H7fConfig* config);
  uint32_t (*followUp)(H7fConfig* config);
  // config, 0 for the main array, low, mid and high block masks, callback.
  uint32_t (*erase)(H7fConfig* config, uint32_t shadow, uint32_t low, uint32_t mid, uint32_t high,
                    uint32_t callback);
  uint32_t (*program)(H7fConfig* config, uint32_t address, uint32_t bytes, const void* data,
                      uint32_t callback);
  // Erased when bits 0x600 of the result are clear.
  uint32_t (*blankCheck)(H7fConfig* config, uint32_t address, uint32_t bytes,
                         uint32_t* resultAddress, uint32_t* resultData, uint32_t callback);
  // The second result word holds the locked blocks of that register as a bit mask.
  uint32_t (*getLock)(H7fConfig* config, uint32_t indicator, uint32_t* lockEnabled,
                      uint32_t* lockState);
  uint32_t (*setLock)(H7fConfig* config, uint32_t indicator, uint32_t lockState,
                      uint32_t password);
};

// The passwords of the H7F lock registers.
#define H7F_PASSWORD_LOW_MID 0xA1A11111u
#define H7F_PASSWORD_HIGH 0xB2B22222u
#define H7F_PASSWORD_SECONDARY 0xC3C33333u

void C3F_setRoutines(const C3fFlashRoutines* routines);
void H7F_setRoutines(const H7fFlashRoutines* routines);
// Forgets the initialisation of both drivers (for tests that start the system afresh).
void C3F_reset(void);
void H7F_reset(void);
