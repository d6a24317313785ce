#pragma once
// The identity EEPROMs of boards whose boot-ROM revision begins "k7Q": the board's own
// (device 26) and the pod's (device 30), each a 256-byte image with a version (3), a checksum and
// a string area holding, among others, the FPGA type.
//
// Image header: [0] version, [1] n (bytes covered by the checksum; the checksum byte is at n),
// [2] header length in use, [3] offset of the string area, [13] offset of the FPGA type string
// inside the string area (when the header length is above 13).  Checksum: the low byte of the
// djb2 hash of bytes 0 to n - 1.
#include <stdint.h>

#include "probe/lib/pb_error.h"

constexpr uint32_t EEPID_IMAGE_BYTES = 256;
constexpr uint8_t EEPID_VERSION = 3;

struct eepid_image {
  uint8_t data[EEPID_IMAGE_BYTES + 1];  // as stored, then a NUL that ends every string
  const char* strings;    // the string area
  const char* fpga_type;  // null when the image names none
  uint8_t checksum;       // as computed
};

enum : uint8_t { EEPID_NOT_READ = 0, EEPID_VALID = 1, EEPID_FAILED = 2 };

uint32_t eepid_checksum(const uint8_t* data, uint32_t length);
err_code eepid_read(int dev, eepid_image* image);
const eepid_image* eepid_board(int force);
const eepid_image* eepid_pod(int force);
const char* board_fpga_type(void);
// The cache states of the board and pod images (for inspection), and forgetting both.
uint8_t eepid_board_state(void);
uint8_t eepid_pod_state(void);
void eepid_reset(void);
