/*
 * Reads identity images from EEPROM, checks them and keeps one copy each for the board and the
 * pod. The first request reads the part and records the outcome; later ones answer from that state
 * unless forced. Callers get pointers into these shared copies, which a forced read or a reset
 * overwrites.
 */
#include "probe/lib/pb_eepid.h"

#include <string.h>

#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_i2c.h"

namespace {

const char kModule[] = "pb_eepid";

eepid_image board_image, pod_image;
uint8_t board_state, pod_state;

// Only the first three characters of the boot ROM's revision text (OTP byte 16) matter.
bool is_k7q_board() {
  const uint8_t* otp = pb_otp_block();
  return otp && memcmp(otp + 16, "k7Q", 3) == 0;
}

// A failure is cached too: without force, later calls return null and leave the bus alone.
const eepid_image* cached(int dev, eepid_image* image, uint8_t* state, int force) {
  if (force || *state == EEPID_NOT_READ) {
    err_stack_lock();
    err_code r = eepid_read(dev, image);
    err_stack_unlock();
    *state = r == ERR_NONE ? EEPID_VALID : EEPID_FAILED;
  }
  return *state == EEPID_VALID ? image : nullptr;
}

}  // namespace

uint32_t eepid_checksum(const uint8_t* data, uint32_t length) {
  // The hash wraps modulo 2^32. A single byte of 1 gives 5381 * 33 + 1 = 177574, whose low byte is
  // 0xA6.
  uint32_t h = 5381;
  for (uint32_t i = 0; i < length; i++) h = h * 33 + data[i];
  return h;
}

err_code eepid_read(int dev, eepid_image* image) {
  PB_TRY(kModule, "i2c_lock(dev)", i2c_lock(dev));
  err_code r = pb_eeprom_read(dev, 0, image->data, EEPID_IMAGE_BYTES);
  i2c_unlock(dev);
  if (r != ERR_NONE) {
    static const err_location where = {kModule, __LINE__,
                                       "pb_eeprom_read(dev, 0, image, sizeof(*image))"};
    return err_push_at(r, &where);
  }
  image->data[EEPID_IMAGE_BYTES] = 0;
  image->strings = nullptr;
  image->fpga_type = nullptr;
  const uint8_t* d = image->data;
  if (d[0] != EEPID_VERSION)
    return err_set_at(ERR_GENERAL, kModule, __LINE__, nullptr, "Unsupported ID EEPROM version");
  uint8_t n = d[1];  // n is at most 255, so the checksum byte is inside the image
  image->checksum = uint8_t(eepid_checksum(d, n));
  if (image->checksum != d[n])
    return err_set_at(ERR_CRC, kModule, __LINE__, nullptr, "ID EEPROM checksum failed");
  // With n = 100 and d[3] = 40, type offsets 0 to 59 pass the test below; a d[3] beyond n makes
  // the signed difference negative, so no offset passes.
  image->strings = reinterpret_cast<const char*>(d + d[3]);
  // The string must start inside the checked bytes; the NUL behind the image ends a string
  // that runs to its end.
  if (d[2] > 13 && d[13] < int(n) - int(d[3])) image->fpga_type = image->strings + d[13];
  return ERR_NONE;
}

const eepid_image* eepid_board(int force) {
  return cached(I2C_DEV_BOARD_ID_EEPROM, &board_image, &board_state, force);
}

const eepid_image* eepid_pod(int force) {
  if (!is_k7q_board()) return nullptr;
  return cached(I2C_DEV_POD_ID_EEPROM, &pod_image, &pod_state, force);
}

// On a k7Q board, an image that fails to read or check gives the K7QTW default, while a valid one
// that names no type gives null.
const char* board_fpga_type(void) {
  if (!is_k7q_board()) return "K7LM";
  const eepid_image* image = eepid_board(0);
  if (!image) return "K7QTW";
  return image->fpga_type;
}

uint8_t eepid_board_state(void) { return board_state; }
uint8_t eepid_pod_state(void) { return pod_state; }

void eepid_reset(void) {
  board_state = pod_state = EEPID_NOT_READ;
  memset(&board_image, 0, sizeof board_image);
  memset(&pod_image, 0, sizeof pod_image);
}
