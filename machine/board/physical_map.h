// Where the board's devices sit on the processor local bus (36-bit real addresses), and the TLB
// the boot ROM leaves behind when it enters an image.
//
// Firmware reaches a device at an effective address that the TLB translates; the real addresses
// here are the 440GX's (on-chip peripherals at 0x1_40000000, the boot flash at the top of
// 0x1_F0000000, ...).  The boot ROM, like the first-stage loader of the real board, enters the
// image with the board's static windows already written, so an image that never writes the TLB
// reaches the devices at their usual effective addresses; one that rewrites the TLB (the board
// support's static table, the kernel's TLB reset) owns what it maps from then on.
#pragma once

#include <cstdint>

#include "machine/cpu/tlb.h"

namespace machine::physical_map {

// Seen at 0xE0000000 (4 KB): the UARTs, the IIC controllers, GPIO, the Ethernet bridge.
constexpr uint64_t kPeripherals = 0x140000000ull;
constexpr uint32_t kPeripheralsEffective = 0xE0000000u;
// Seen at 0xF0000000 (256 MB); the 32 MB boot flash fills its top, its last 4 KB the OTP page.
constexpr uint64_t kBootWindow = 0x1F0000000ull;
constexpr uint32_t kBootWindowEffective = 0xF0000000u;
constexpr uint64_t kBootFlash = 0x1FE000000ull;
// The board's test devices (test device, DMA test device): a window of this board's own, seen
// at 0xD0000000 (64 KB) through TLB slot 14, which the board support's table leaves free.
constexpr uint64_t kTestWindow = 0x1D0000000ull;
constexpr uint32_t kTestWindowEffective = 0xD0000000u;
constexpr unsigned kTestWindowSlot = 14;
// Low memory (the boot-info page at 0x3000, then RAM) is real address = effective address.

// The real address of a device register at an effective address inside one of the windows
// above (for the board's own tables and tests).
constexpr uint64_t peripheral(uint32_t effective) {
  return kPeripherals + (effective - kPeripheralsEffective);
}
constexpr uint64_t test_window(uint32_t effective) {
  return kTestWindow + (effective - kTestWindowEffective);
}

struct BootTlbRow {
  unsigned slot;
  uint32_t word0, word1, word2;
};

// The rows the boot ROM writes (translation ID 0): RAM in 16 MB pages over the first 128 MB,
// the peripherals, the FPGA and external-bus windows, the boot flash, the USB controller's
// window and the test window; every other slot is invalid.
constexpr uint32_t kRamAttributes = 0x007, kDeviceAttributes = 0x503;
constexpr BootTlbRow kBootTlb[] = {
    {0, 0x00000000 | 0x270, 0x00000000, kRamAttributes},
    {1, 0x01000000 | 0x270, 0x01000000, kRamAttributes},
    {2, 0x02000000 | 0x270, 0x02000000, kRamAttributes},
    {3, 0x03000000 | 0x270, 0x03000000, kRamAttributes},
    {4, 0x04000000 | 0x270, 0x04000000, kRamAttributes},
    {5, 0x05000000 | 0x270, 0x05000000, kRamAttributes},
    {6, 0x06000000 | 0x270, 0x06000000, kRamAttributes},
    {7, 0x07000000 | 0x270, 0x07000000, kRamAttributes},
    {8, 0xE0000000 | 0x210, 0x40000000 | 1, kDeviceAttributes},
    {10, 0xB0000000 | 0x270, 0xB0000000 | 1, kDeviceAttributes},
    {11, 0xA0000000 | 0x270, 0xA0000000 | 1, kDeviceAttributes},
    {12, 0xF0000000 | 0x290, 0xF0000000 | 1, kDeviceAttributes},
    {13, 0xC0100000 | 0x250, 0xC0100000 | 1, kDeviceAttributes},
    {kTestWindowSlot, 0xD0000000 | 0x230, 0xD0000000 | 1, kDeviceAttributes},
};

inline void load_boot_tlb(Tlb& tlb) {
  tlb.reset();
  for (const BootTlbRow& r : kBootTlb) {
    tlb.write(r.slot, 1, r.word1, 0);
    tlb.write(r.slot, 2, r.word2, 0);
    tlb.write(r.slot, 0, r.word0, 0);
  }
}

}  // namespace machine::physical_map
