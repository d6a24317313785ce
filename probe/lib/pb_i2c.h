#pragma once
// Byte ranges of the board's I2C EEPROMs, and the lock with which every user of the I2C buses
// serialises.
//
// Writes are split at page boundaries and each page write is followed by acknowledge polling
// (the part answers nothing until its write cycle is over).  None of these take the lock: callers
// hold i2c_lock across a whole logical operation, and may take it again while holding it.
#include <stdint.h>

#include "probe/lib/pb_error.h"

// The lock over both buses.  Its holder may take it again.  The supervisor binds it to its I2C
// semaphore through super_i2c_lock / super_i2c_unlock; an image without them (the kernel) has an
// empty lock until it installs hooks of its own with i2c_set_lock_hooks (the kernel does once
// the supervisor's semaphore can be had, so its saves and the supervisor's never overlap).
err_code i2c_lock(int dev);
err_code i2c_unlock(int dev);

typedef err_code (*i2c_lock_hook)(void);
// Both hooks, or both null to go back to the default binding.
void i2c_set_lock_hooks(i2c_lock_hook lock, i2c_lock_hook unlock);

// The supervisor's semaphore wait and release, bound weakly.
err_code super_i2c_lock(void) __attribute__((weak));
err_code super_i2c_unlock(void) __attribute__((weak));

// Waits for the part's write cycle: 0 when it answers, 10 after 40 ms without an answer.
err_code pb_i2c_eeprom_ackpoll(int dev, uint32_t address_bytes);
err_code pb_eeprom_write(int dev, uint32_t address, const uint8_t* data, uint32_t length);
err_code pb_eeprom_read(int dev, uint32_t address, uint8_t* data, uint32_t length);
// Writes the runs of bytes in which new_data differs from old_data, in rising address order.
err_code pb_eeprom_update_segment(int dev, uint32_t base_address, const uint8_t* old_data,
                                  const uint8_t* new_data, uint32_t length);
// As above; with a null old copy the EEPROM's bytes are read first, 64 bytes at a time.
err_code pb_eeprom_update(int dev, uint32_t address, const uint8_t* old_data,
                          const uint8_t* new_data, uint32_t length);

// Records a failed inner call under the module's name with the call's text and returns its code.
#define PB_TRY(module, text, call)                                      \
  do {                                                                  \
    err_code pb_try_code_ = (call);                                     \
    if (pb_try_code_ != ERR_NONE) {                                     \
      static const err_location pb_try_where_ = {module, __LINE__, text}; \
      return err_push_at(pb_try_code_, &pb_try_where_);                 \
    }                                                                   \
  } while (0)
