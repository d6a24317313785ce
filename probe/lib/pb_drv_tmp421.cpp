/*
 * Resets and configures the sensor, then turns its two-byte readings into degrees. Each public
 * call takes the I2C lock, runs one helper that does the transfers, and unlocks whatever the
 * helper returned. The helpers therefore expect the lock to be held and may return at the first
 * error.
 */
#include "probe/lib/pb_drv_tmp421.h"

#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_i2c.h"
#include "probe/lib/pb_timebase.h"

namespace {

const char kModule[] = "pb_drv_tmp421";
constexpr int DEV = I2C_DEV_TMP421;

const uint8_t software_reset[] = {0xFC, 0x00};
const uint8_t non_ideality[] = {0x22, 0xFE};
const uint8_t read_local[] = {0x00};
const uint8_t read_remote[] = {0x01};

#define DIM(a) int(sizeof(a) / sizeof((a)[0]))

err_code setup_sends() {
  PB_TRY(kModule, "i2c_send_bytes(DEV, software_reset, DIM(software_reset), 1)",
         i2c_send_bytes(DEV, software_reset, DIM(software_reset), 1));
  PB_TRY(kModule, "i2c_send_bytes(DEV, non_ideality, DIM(non_ideality), 1)",
         i2c_send_bytes(DEV, non_ideality, DIM(non_ideality), 1));
  return ERR_NONE;
}

// Sends the one-byte selector and then reads two bytes as a separate message; *out is set only
// when both succeed.
err_code read_channel(const uint8_t* selector, const char* select_text, float* out) {
  uint8_t temp_data[2];
  err_code r = i2c_send_bytes(DEV, selector, 1, 1);
  if (r != ERR_NONE) {
    const err_location where = {kModule, __LINE__, select_text};
    return err_push_at(r, &where);
  }
  PB_TRY(kModule, "i2c_read_bytes(DEV, temp_data, sizeof temp_data, 1)",
         i2c_read_bytes(DEV, temp_data, sizeof temp_data, 1));
  // High byte first, signed, in 1/256 degree: 0x19 0x80 gives 6528 / 256 = 25.5, and 0xFF 0x00
  // gives -1.0.
  int16_t raw = int16_t(uint16_t((temp_data[0] << 8) | temp_data[1]));
  *out = float(raw) / 256.0f;
  return ERR_NONE;
}

err_code read_channels(float* local, float* remote) {
  if (local) {
    err_code r = read_channel(read_local, "i2c_send_bytes(DEV, read_local, DIM(read_local), 1)",
                              local);
    if (r != ERR_NONE) return r;
  }
  if (remote) {
    err_code r = read_channel(
        read_remote, "i2c_send_bytes(DEV, read_remote, DIM(read_remote), 1)", remote);
    if (r != ERR_NONE) return r;
  }
  return ERR_NONE;
}

}  // namespace

err_code tmp421_setup(void) {
  PB_TRY(kModule, "i2c_lock(DEV)", i2c_lock(DEV));
  err_code r = setup_sends();
  i2c_unlock(DEV);
  // The pause follows the unlock, so it does not hold the lock, and it runs even after a failed
  // send.
  pb_delay_us(250000);
  return r;
}

err_code tmp421_read(float* local, float* remote) {
  PB_TRY(kModule, "i2c_lock(DEV)", i2c_lock(DEV));
  err_code r = read_channels(local, remote);
  i2c_unlock(DEV);
  return r;
}
