/*
 * Reads, writes and updates byte ranges of an EEPROM on top of the platform's start, send and read
 * calls. An update compares old and new bytes and passes the differing runs to pb_eeprom_write,
 * which cuts them at page boundaries and waits out the write cycle after each piece. The first
 * failure ends the operation with its code, and pieces written before it stay written. The bus
 * lock is separate: callers take it around these operations.
 */
#include "probe/lib/pb_i2c.h"

#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/pb_timebase.h"

namespace {

const char kModule[] = "pb_i2c";

// Null means that no hook is installed and the weakly bound supervisor functions are tried.
i2c_lock_hook lock_hook;
i2c_lock_hook unlock_hook;

// Sends the memory address: two bytes high first, or the low byte alone.
err_code send_address(int dev, uint32_t address, uint32_t address_bytes, int stop) {
  if (address_bytes == 2) {
    uint8_t addr_bytes[2] = {uint8_t(address >> 8), uint8_t(address)};
    // The branches differ only in the stop value and in the recorded text that quotes it. A write
    // passes 0 because its data follows in the same transfer; a read passes 1 and then starts
    // anew.
    if (stop)
      PB_TRY(kModule, "i2c_send_bytes( dev, addr_bytes, 2, 1 )",
             i2c_send_bytes(dev, addr_bytes, 2, 1));
    else
      PB_TRY(kModule, "i2c_send_bytes( dev, addr_bytes, 2, 0 )",
             i2c_send_bytes(dev, addr_bytes, 2, 0));
    return ERR_NONE;
  }
  if (address_bytes == 1) {
    uint8_t addr_byte = uint8_t(address);
    if (stop)
      PB_TRY(kModule, "i2c_send_bytes( dev, &addr_byte, 1, 1 )",
             i2c_send_bytes(dev, &addr_byte, 1, 1));
    else
      PB_TRY(kModule, "i2c_send_bytes( dev, &addr_byte, 1, 0 )",
             i2c_send_bytes(dev, &addr_byte, 1, 0));
    return ERR_NONE;
  }
  // Any other address width sends nothing; ERR_GENERAL is the result if dtrap returns.
  const err_location where = {kModule, __LINE__, "dtrap()"};
  dtrap(&where);
  return ERR_GENERAL;
}

}  // namespace

void i2c_set_lock_hooks(i2c_lock_hook lock, i2c_lock_hook unlock) {
  // Swap the hooks only while the lock is free, or the release goes to another binding than the
  // one that took it.
  lock_hook = lock;
  unlock_hook = unlock;
}

err_code i2c_lock(int dev) {
  (void)dev;  // one lock covers both buses
  if (lock_hook) return lock_hook();
  // A weak function that nothing defines has a null address, hence the test before the call. With
  // neither a hook nor this function, locking succeeds without doing anything.
  if (super_i2c_lock) return super_i2c_lock();
  return ERR_NONE;
}

err_code i2c_unlock(int dev) {
  (void)dev;
  if (unlock_hook) return unlock_hook();
  if (super_i2c_unlock) return super_i2c_unlock();
  return ERR_NONE;
}

err_code pb_i2c_eeprom_ackpoll(int dev, uint32_t address_bytes) {
  // Two bytes are enough for the widest address, so address_bytes must not exceed 2.
  static const uint8_t zeros[2] = {0, 0};
  uint64_t entry = pb_timebase_read();
  uint64_t limit = 0;
  for (;;) {
    // A missing acknowledge is expected here, so the failed attempts leave no error record. The
    // unlock comes before either return.
    err_stack_lock();
    i2c_start(dev, 0);
    err_code r = i2c_send_bytes(dev, zeros, int(address_bytes), 1);
    err_stack_unlock();
    if (r == ERR_NONE) return ERR_NONE;
    // Computed after the first failure and then reused; 0 marks it as not yet known.
    if (limit == 0) limit = pb_timebase_ms_ticks(40);
    // The time is checked after an attempt, so the part is asked at least once. Any send error
    // counts as no answer, and a lasting bus fault therefore also ends as ERR_TIMEOUT.
    if (pb_timebase_read() - entry > limit) return ERR_TIMEOUT;
  }
}

err_code pb_eeprom_write(int dev, uint32_t address, const uint8_t* data, uint32_t length) {
  // Gives an err_code in spite of its name: ERR_NONE lets the device pass.
  PB_TRY(kModule, "i2c_is_eeprom_device( dev )", i2c_is_eeprom_device(dev));
  uint32_t page = i2c_eeprom_page_size(dev);
  uint32_t address_bytes = i2c_eeprom_address_bytes(dev);
  uint32_t bytes_sent = 0;
  while (bytes_sent < length) {
    // A piece must not cross a page end, where an EEPROM would wrap to the start of the same page.
    // With page 32, address 30 and length 40 the pieces are 2, 32 and 6 bytes.
    uint32_t bytes_to_write = page - address % page;
    if (bytes_to_write > length - bytes_sent) bytes_to_write = length - bytes_sent;
    PB_TRY(kModule, "i2c_start( dev, 0 )", i2c_start(dev, 0));
    err_code r = send_address(dev, address, address_bytes, 0);
    // Returned without another push, which would replace the place recorded in send_address.
    if (r != ERR_NONE) return r;
    PB_TRY(kModule, "i2c_send_bytes( dev, &(data[bytes_sent]), bytes_to_write, 1 )",
           i2c_send_bytes(dev, &data[bytes_sent], int(bytes_to_write), 1));
    address += bytes_to_write;
    bytes_sent += bytes_to_write;
    // The last piece is polled too, so the part is ready for its next access on return.
    r = pb_i2c_eeprom_ackpoll(dev, address_bytes);
    if (r != ERR_NONE)
      return err_set_at(r, kModule, __LINE__, "pb_i2c_eeprom_ackpoll( dev, address_bytes )",
                        "Timeout waiting for EEPROM write to complete.");
  }
  return ERR_NONE;
}

err_code pb_eeprom_read(int dev, uint32_t address, uint8_t* data, uint32_t length) {
  PB_TRY(kModule, "i2c_is_eeprom_device( dev )", i2c_is_eeprom_device(dev));
  uint32_t address_bytes = i2c_eeprom_address_bytes(dev);
  PB_TRY(kModule, "i2c_start( dev, 0 )", i2c_start(dev, 0));
  // Sets the part's internal address; the second start then turns to reading from there, in one
  // transfer with no split at pages.
  err_code r = send_address(dev, address, address_bytes, 1);
  if (r != ERR_NONE) return r;
  PB_TRY(kModule, "i2c_start( dev, 1 )", i2c_start(dev, 1));
  PB_TRY(kModule, "i2c_read_bytes( dev, &(data[0]), num_bytes, 1 )",
         i2c_read_bytes(dev, data, int(length), 1));
  return ERR_NONE;
}

err_code pb_eeprom_update_segment(int dev, uint32_t base_addr, const uint8_t* old_data,
                                  const uint8_t* new_data, uint32_t length) {
  uint32_t i = 0;
  while (i < length) {
    while (i < length && old_data[i] == new_data[i]) i++;
    // The rest was equal, so there is no run left to write.
    if (i == length) break;
    uint32_t start = i;
    while (i < length && old_data[i] != new_data[i]) i++;
    // The run is start up to but not including end. Old 1 2 3 4 5 and new 1 9 9 4 8 give two
    // writes: 2 bytes at offset 1 and 1 byte at offset 4.
    uint32_t end = i;
    PB_TRY(kModule, "pb_eeprom_write(dev, base_addr + start, new_data + start, end - start)",
           pb_eeprom_write(dev, base_addr + start, new_data + start, end - start));
  }
  return ERR_NONE;
}

err_code pb_eeprom_update(int dev, uint32_t address, const uint8_t* old_data,
                          const uint8_t* new_data, uint32_t length) {
  // The old copy must match the EEPROM's present contents: bytes equal in both copies are not
  // written, whatever the part holds.
  if (old_data) return pb_eeprom_update_segment(dev, address, old_data, new_data, length);
  uint8_t tmp_data[64];
  const uint8_t* nptr = new_data;
  uint32_t base_addr = address;
  uint32_t remaining = length;
  while (remaining > 0) {
    // Pieces end at multiples of 64 and so fit tmp_data. Address 100 with length 100 gives 28, 64
    // and 8 bytes.
    uint32_t seg_length = 64 - base_addr % 64;
    if (seg_length > remaining) seg_length = remaining;
    PB_TRY(kModule, "pb_eeprom_read(dev, base_addr, tmp_data, seg_length)",
           pb_eeprom_read(dev, base_addr, tmp_data, seg_length));
    PB_TRY(kModule, "pb_eeprom_update_segment(dev, base_addr, tmp_data, nptr, seg_length)",
           pb_eeprom_update_segment(dev, base_addr, tmp_data, nptr, seg_length));
    base_addr += seg_length;
    nptr += seg_length;
    remaining -= seg_length;
  }
  return ERR_NONE;
}
