// Reads the board information after the start-up steps and prints one summary line that the
// test of each board directory matches: RAM size, console rate, boot flags, serial number,
// boot-ROM revision, the MAC address made from the serial (or from 9999) and whether a
// warning was printed.
#include <stdint.h>
#include <string.h>

#include "bsp/board/board_info.h"
#include "bsp/board/board_startup.h"
#include "bsp/board/flash_range.h"
#include "storage/flash/flash.h"
#include "bsp/memory/memory_map.h"
#include "kernel/processor/processor.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bsp_bootinfo";

namespace {

char console[2048];
uint32_t console_length;
char line[256];
uint32_t at;

void Put(const char* s) {
  while (*s && at + 1 < sizeof line) line[at++] = *s++;
  line[at] = 0;
}
void PutDecimal(int32_t v) {
  char d[12];
  int n = 0;
  uint32_t u = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
  do {
    d[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) Put("-");
  char out[2] = {0, 0};
  while (n) {
    out[0] = d[--n];
    Put(out);
  }
}
void PutHex(uint32_t v, int digits) {
  char out[2] = {0, 0};
  bool started = digits > 0;
  for (int shift = 28; shift >= 0; shift -= 4) {
    uint32_t nibble = (v >> shift) & 0xF;
    if (digits > 0 && shift >= digits * 4) continue;
    if (!started && nibble == 0 && shift) continue;
    started = true;
    out[0] = "0123456789abcdef"[nibble];
    Put(out);
  }
}

}  // namespace

void ConsolePutString(const char* text) {
  while (*text && console_length + 1 < sizeof console) console[console_length++] = *text++;
  console[console_length] = 0;
}

void ScenarioMain() {
  BSP_EarlyInit();
  BSP_FirstStageHook();
  BSP_InitDevices();
  uint32_t count, first_ram;
  BSP_GetMemoryMap(&count, &first_ram);
  int32_t serial = BSP_OtpSerial();
  uint8_t mac[6];
  if (BSP_MacFromSerial(serial, mac) != 0) BSP_MacFromSerial(9999, mac);
  char revision[4];
  BSP_OtpRevision(revision);
  Put("bootinfo ram=");
  PutDecimal(int32_t(KernelRamSizeMb));
  Put(" baud=");
  PutDecimal(int32_t(BSP_GetConsoleBaud()));
  Put(" flags=0x");
  PutHex(BSP_GetBootFlags(), 0);
  Put(" serial=");
  PutDecimal(serial);
  Put(" revision=");
  Put(revision);
  Put(" mac=");
  for (int i = 0; i < 6; i++) {
    if (i) Put(":");
    PutHex(mac[i], 2);
  }
  uint32_t ranges = 0;
  const FlashDeviceRange* range = BSP_GetFlashDeviceRanges(&ranges);
  Put(" flash=");
  PutDecimal(int32_t(ranges));
  if (range) {
    Put(":");
    PutDecimal(int32_t(range->FirstSector));
    Put("-");
    PutDecimal(int32_t(range->LastSector));
    // Every sector of the range is unlocked; the one after it (when there is one) is not.
    FlashHandle h = {};
    FLASH_setBaseAddress(&h, range->base);
    FlashDetectInfo info = {};
    uint32_t status = 0;
    FLASH_detectChip("auto", &h, &info, &status);
    uint32_t locked = 0;
    for (uint32_t s = range->FirstSector; s <= range->LastSector; s++) locked += FLASH_isSectorLocked(&h, s);
    Check(locked == 0, "every sector of the range is unlocked", locked);
    if (range->LastSector + 1 < FLASH_getSectorCount(&h))
      Check(FLASH_isSectorLocked(&h, range->LastSector + 1), "the sector after the range stays locked");
    FLASH_setMode(&h, 0);
    uint32_t again = 0;
    Check(BSP_GetFlashDeviceRanges(&again) == range && again == 1, "the range is built once");
  }
  Put(" warn=");
  Put(strstr(console, "WARNING") ? "1" : "0");
  Put(" board=");
  Put(BSP_GetBoardName());
  Put("\n");
  // The copies: after the first-stage hook the block is read from its region in RAM.
  SystemMemoryRegion* boot = FindSystemMemoryRegion("pb_boot_info");
  Check(boot && BootInfoAddress == boot->First && BootInfoAddress >= 0x10000,
        "the boot-info block is read from its copy", BootInfoAddress);
  uint64_t t0 = BoardOperations->ReadTimeBase();
  pb_delay_us(1);
  uint64_t t1 = BoardOperations->ReadTimeBase();
  Check(t1 - t0 >= pb_timebase_hz() / 1000000, "pb_delay_us (1) waits at least a microsecond");
  Check(pb_timebase_hz() == 499999995 && pb_timebase_hz() == BoardOperations->ReadDevice32(0xD0000018),
        "the platform time base is the computed clock, the one the board counts");
  t0 = BoardOperations->ReadTimeBase();
  pb_delay_60ns(10);
  t1 = BoardOperations->ReadTimeBase();
  Check(t1 - t0 >= 300, "pb_delay_60ns (10) waits at least 600 ns", uint32_t(t1 - t0));
  Say("console:\n");
  Say(console);
  // Last, right before the verdict, so that each test matches the two lines together.
  Say(line);
  FinishScenario();
}
