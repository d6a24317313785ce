// The block store's flash range: found once from the OTP page, its chip identified through the
// flash library, every sector of it unlocked, the chip left in read-array mode.
#include "bsp/board/flash_range.h"

#include "bsp/board/board_info.h"
#include "bsp/board/soc.h"
#include "kernel/processor/processor.h"
#include "storage/flash/flash.h"
#include "storage/flash/flash_bus.h"

namespace {

uint32_t Read8(uint32_t a) { return BoardOperations->ReadDevice8(a); }
uint32_t Read16(uint32_t a) { return BoardOperations->ReadDevice16(a); }
uint32_t Read32(uint32_t a) { return BoardOperations->ReadDevice32(a); }
void Write8(uint32_t a, uint32_t v) { BoardOperations->WriteDevice8(a, v); }
void Write16(uint32_t a, uint32_t v) { BoardOperations->WriteDevice16(a, v); }
void Write32(uint32_t a, uint32_t v) { BoardOperations->WriteDevice32(a, v); }
void Sync() { IOSynchronize(); }
void DelayUs(uint32_t n) { pb_delay_us(n); }
uint64_t NowUs() { return pb_timebase_read() / (pb_timebase_hz() / 1000000); }

const FlashBusInterface kBus = {Read8, Read16, Read32, Write8, Write16, Write32,
                                Sync,  DelayUs, NowUs};

constexpr uint32_t kBootFlashBase = 0xFE000000;
FlashDeviceRange range;
uint32_t built;
FlashHandle handle;

// The lock bit of a sector, read through the identifier mode at byte offset 4.
void UnlockSector(uint32_t sector) {
  uint32_t at = range.base + FLASH_getSectorOffset(&handle, sector);
  BoardOperations->WriteDevice16(at, 0x90);
  uint32_t lock = BoardOperations->ReadDevice16(at + 4);
  if (!(lock & 1)) return;
  BoardOperations->WriteDevice16(at, 0x60);
  BoardOperations->WriteDevice16(at, 0xD0);
  // The part clears the lock bit in its own time; until then its status shows busy (0x80
  // clear), which is no failure yet.  Bounded by reads, each a bus cycle of the part.
  uint32_t status = BoardOperations->ReadDevice16(at);
  for (uint32_t reads = 0; !(status & 0x80) && reads < 100000; reads++)
    status = BoardOperations->ReadDevice16(at);
  if ((status & 0xFF) != 0x80)
    BspPrintf("WARNING: Flash sector %d unlock returned status %02x\n", sector, status & 0xFF);
  BoardOperations->WriteDevice16(at, 0x90);
  lock = BoardOperations->ReadDevice16(at + 4);
  if (lock & 1) BspPrintf("WARNING: Flash sector %d still locked! LOCK=%02x\n", sector, lock & 0xFF);
}

}  // namespace

const FlashDeviceRange* BSP_GetFlashDeviceRanges(uint32_t* count) {
  if (built) {
    *count = 1;
    return &range;
  }
  *count = 0;
  uint32_t start = BSP_OtpValid() ? BSP_OtpWord(0x14) : 0xFFFFFFFFu;
  uint32_t end = BSP_OtpValid() ? BSP_OtpWord(0x18) : 0xFFFFFFFFu;
  if (start == 0xFFFFFFFFu || end == 0xFFFFFFFFu) {
    BspPrintf("BSP_GetFlashDeviceRanges: Error: Flash device range unknown.\n");
    return nullptr;
  }
  FLASH_setBusInterface(&kBus);
  FLASH_setBaseAddress(&handle, start);
  FlashDetectInfo info = {};
  uint32_t status = 0;
  FLASH_detectChip("auto", &handle, &info, &status);
  // A part that answers its identification only at its own first address is found from the
  // boot flash's base; sectors are then counted from the part's start.
  if ((status != 0 || !handle.chip) && start > kBootFlashBase) {
    FLASH_setBaseAddress(&handle, kBootFlashBase);
    status = 0;
    FLASH_detectChip("auto", &handle, &info, &status);
  }
  if (status != 0 || !handle.chip) {
    BspPrintf("BSP_GetFlashDeviceRanges: Error: Failed to detect flash chip.\n");
    return nullptr;
  }
  uint32_t first = FLASH_getSectorOfAddress(&handle, start);
  uint32_t end_sector = FLASH_getSectorOfAddress(&handle, end);
  // An end at the chip's end has no sector of its own: the range runs to the last sector.
  // A start (or an end before the chip's end) outside the chip leaves no range to unlock.
  if (end_sector == 0xFFFFFFFFu &&
      uint64_t(uint32_t(end - handle.base)) == FLASH_getDeviceSize(&handle))
    end_sector = FLASH_getSectorCount(&handle);
  if (first == 0xFFFFFFFFu || end_sector == 0xFFFFFFFFu || end_sector == 0 ||
      end_sector <= first) {
    BspPrintf("BSP_GetFlashDeviceRanges: Error: Flash device range outside the flash chip.\n");
    FLASH_setMode(&handle, 0);
    return nullptr;
  }
  range = {handle.base, first, end_sector - 1, 2, 0, 0};
  for (uint32_t s = range.FirstSector; s <= range.LastSector; s++) UnlockSector(s);
  FLASH_setMode(&handle, 0);
  built = 1;
  *count = 1;
  return &range;
}
