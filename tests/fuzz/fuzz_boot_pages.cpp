// Fuzz target: the firmware's readers of the boot pages the board loads from its board files,
// the boot-info block (boot-info.bin) and the OTP information page (otp.bin).
//
// The input is the two 4 KB pages, the block first; bytes the input lacks read as erased (0xFF),
// as the board loads a short file.  The board support reads both through the boot ROM's device
// reads, as before its first-stage hook copies them; the probe library takes the block into its
// native form and the page's serial number and revision as the kernel's copy does.  Besides
// memory safety it checks what the readers promise: a RAM size taken from the block lies in
// the range the RAM row can map, the console rate is one a serial port runs, the revision text
// is printable, and the library's view of the block and the page agrees with the board
// support's.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bsp/board/board_info.h"
#include "bsp/memory/memory_map.h"
#include "kernel/devices/iodevice.h"
#include "machine/abi/board_abi.h"
#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_eepid.h"
#include "tests/fuzz/fuzz_error_record.h"
#include "tools/eeprom-tool/host_board.h"

namespace {

constexpr uint32_t kPage = 4096;
uint8_t pages[2][kPage];  // the block, then the OTP page

board_u32 read_device8(board_u32 address) {
  if (address >= 0x3000 && address < 0x3000 + kPage) return pages[0][address - 0x3000];
  if (address >= 0xFFFFF000u) return pages[1][address - 0xFFFFF000u];
  abort();  // the readers reach nothing else
}

BoardOps ops = [] {
  BoardOps o{};
  o.size = sizeof o;
  o.ram_size = 16u << 20;
  o.ReadDevice8 = read_device8;
  return o;
}();

uint32_t be(const uint8_t* p, uint32_t bytes) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// What the board support needs beyond the two pages, none of it reached by the readers.
const BoardOps* BoardOperations = &ops;
void BspPrintf(const char*, ...) {}
uint32_t BSP_GetCpuClock() { return 500000000u; }
Error RegisterIODevice(IODeviceRecord*, const char*) { return Success; }
SystemMemoryRegion* FindSystemMemoryRegion(const char*) { return nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memset(pages, 0xFF, sizeof pages);
  memcpy(pages, data, size < sizeof pages ? size : sizeof pages);

  uint32_t kb = 0;
  if (BSP_GetBootInfoMemorySize(&kb) == 0 && (kb < (16u << 10) || kb > (2u << 20))) abort();
  uint32_t baud = BSP_GetConsoleBaud();
  if (baud < 300 || baud > 230400) abort();
  BSP_GetBootFlags();
  char revision[4];
  BSP_OtpRevision(revision);
  for (int i = 0; i < 3; i++)
    if (revision[i] < 0x20 || revision[i] >= 0x7F) abort();
  if (revision[3] != 0) abort();
  int32_t serial = BSP_OtpSerial();
  uint8_t mac[6];
  BSP_MacFromSerial(serial, mac);

  // The library's copies: the block in native form, the page as the kernel keeps it.
  static pb_boot_info block;
  static_assert(sizeof block <= kPage, "the block fits its page");
  memcpy(&block, pages[0], sizeof block);
  boot_info_from_boot_rom(&block);
  if (block.memory_size != be(pages[0] + 12, 4) ||
      uint32_t(block.console_baud) != be(pages[0] + 0x214, 4))
    abort();
  static uint8_t otp[kPage];
  memcpy(otp, pages[1], kPage);
  pb_set_otp_block(otp);
  if (pb_probe_serial() != serial) abort();
  // The FPGA type follows the page's revision, reading the identity EEPROM on a k7Q board.
  host_board::fresh();
  board_fpga_type();
  pb_set_otp_block(nullptr);
  fuzz_end_error_record();
  return 0;
}
