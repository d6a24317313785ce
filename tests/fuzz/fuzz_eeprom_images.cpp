// Fuzz target: the firmware's readers of the board's EEPROM images, on the board's own I2C
// models (the parts eeprom-tool drives): the configuration EEPROM's partition table and its boot
// and network records, and an identity EEPROM.
//
// The first byte picks the part: even, the configuration EEPROM, whose image is the rest of the
// input (a short one reads as erased past its end); odd, the board's identity EEPROM.  With bit
// 1 set, a configuration boot also saves a changed record, as eeprom-tool's "boot" does.
// Besides memory safety it checks what the readers promise: a record handed out always holds
// terminated texts, an identity image it took names its FPGA type inside the image, and a save
// that succeeded is what the next boot loads.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_eep_partition.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_error.h"
#include "tests/fuzz/fuzz_error_record.h"
#include "tools/eeprom-tool/host_board.h"

namespace {

void load_part(host_board::Board& b, int device, const uint8_t* data, size_t size) {
  machine::Eeprom24* part = b.devices.eeprom(device);
  std::vector<uint8_t> bytes(part->contents().size(), 0xFF);
  std::copy(data, data + std::min(size, bytes.size()), bytes.begin());
  part->load(0, bytes.data(), uint32_t(bytes.size()));
}

bool terminated(const char* text, size_t room) { return memchr(text, 0, room) != nullptr; }

void configuration(host_board::Board& b, const uint8_t* data, size_t size, bool save) {
  load_part(b, I2C_DEV_CONFIG_EEPROM, data, size);
  eep_partition_table table;
  eep_read_partition_table(I2C_DEV_CONFIG_EEPROM, &table);

  static pb_boot_info block;
  memset(&block, 0, sizeof block);
  boot_info_set_block(&block);
  boot_config* boot = load_boot_config();
  net_config* net = load_net_config();
  if (!terminated(boot->text, sizeof boot->text) ||
      !terminated(net->host_name, sizeof net->host_name))
    abort();
  if (!save) return;
  uint8_t mode = uint8_t(boot->fan_control_mode + 1);
  boot->fan_control_mode = mode;
  boot_info_note_boot_change(&block);
  if (boot_info_save_changes(&block) != ERR_NONE) return;
  // What was saved is what a boot that comes next loads.
  static pb_boot_info again;
  memset(&again, 0, sizeof again);
  boot_info_set_block(&again);
  if (load_boot_config()->fan_control_mode != mode) abort();
}

void identity(host_board::Board& b, const uint8_t* data, size_t size) {
  load_part(b, 26, data, size);
  static eepid_image image;
  if (eepid_read(26, &image) != ERR_NONE) return;
  if (image.fpga_type) {
    const char* first = reinterpret_cast<const char*>(image.data);
    if (image.fpga_type < first || image.fpga_type >= first + sizeof image.data) abort();
    if (!terminated(image.fpga_type, size_t(first + sizeof image.data - image.fpga_type))) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  host_board::Board& b = host_board::fresh();
  if (data[0] & 1) identity(b, data + 1, size - 1);
  else configuration(b, data + 1, size - 1, data[0] & 2);
  fuzz_end_error_record();
  return 0;
}
