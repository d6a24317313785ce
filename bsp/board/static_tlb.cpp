// The board's static TLB: the RAM, device and flash windows that kernel code runs with.  Kept
// apart from the rest of start-up so that an image that is not the board's (a scenario image)
// can write the same windows without taking the board support with it.
#include "bsp/board/board_startup.h"
#include "kernel/memory/vm.h"
#include "kernel/processor/processor.h"

namespace {
constexpr uint32_t kCached = 0x007, kDevice = 0x503;
constexpr uint32_t kValid = 0x200;
constexpr uint32_t kSize4K = 1 << 4, kSize1M = 5 << 4, kSize16M = 7 << 4, kSize256M = 9 << 4;
}  // namespace

StaticTlbRow StaticTlbTable[kStaticTlbRows] = {
    {0, 0x00000000 | kValid | kSize16M, 0x00000000, kCached, 0},
    {1, 0x01000000 | kValid | kSize16M, 0x01000000, kCached, 0},
    {2, 0x02000000 | kValid | kSize16M, 0x02000000, kCached, 0},
    {3, 0x03000000 | kValid | kSize16M, 0x03000000, kCached, 0},
    {4, 0x04000000 | kValid | kSize16M, 0x04000000, kCached, 0},
    {5, 0x05000000 | kValid | kSize16M, 0x05000000, kCached, 0},
    {6, 0x06000000 | kValid | kSize16M, 0x06000000, kCached, 0},
    {7, 0x07000000 | kValid | kSize16M, 0x07000000, kCached, 0},
    {8, 0xE0000000 | kValid | kSize4K, 0x40000000 | 1, kDevice, 0},
    {9, 0, 0, kDevice, 0},  // the I/O window, filled at run time
    {10, 0xB0000000 | kValid | kSize16M, 0xB0000000 | 1, kDevice, 0},
    {11, 0xA0000000 | kValid | kSize16M, 0xA0000000 | 1, kDevice, 0},
    {12, 0xF0000000 | kValid | kSize256M, 0xF0000000 | 1, kDevice, 0},
    {13, 0xC0100000 | kValid | kSize1M, 0xC0100000 | 1, kDevice, 0},
};
uint32_t StaticTlbPending = 1;

void BSP_ProgramStaticTlb() {
  if (!StaticTlbPending) return;
  uint64_t written = 0;
  for (const StaticTlbRow& r : StaticTlbTable) {
    WriteTLBEntry(r.Slot, r.Word0, r.Word1, r.Word2, r.TranslationId);
    written |= uint64_t(1) << r.Slot;
  }
  for (uint32_t slot = 0; slot < BOARD_TLB_SLOTS; slot++)
    if (!(written & (uint64_t(1) << slot))) WriteTLBEntry(slot, 0, 0, 0, 0);
  IOSynchronize();
  StaticTlbPending = 0;
}
