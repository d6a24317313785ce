// The trace DMA device ("vesk trace DMA device"), on boards whose boot-ROM revision begins
// with "k7Q": channel 0 of the DMA controller copies trace data from the FPGA's trace buffer
// (0xB0001000 in the FPGA window) into memory of the caller's choice, and its completion
// (vector 44, UIC0 input 12) signals the IODevice.  One transfer at a time.
//
// Operations: Open stops the channel; ReadMemoryRegion (type = source offset S, block =
// length L in bytes, the region's resolved range) and Read (type = S, block = L, one data
// entry) start a transfer of L / 4 words from the trace buffer at S to the range's start plus
// the physical base; the writes answer WriteFailed; register 0 is the physical base (0 at
// creation); status reads and writes do nothing; Reset stops the channel.
//
// Every transfer, base included, stays inside the range the kernel resolved for the call (a
// MemoryRegion's range, or the list entry's), and L bytes must fit in it: a base any user set
// cannot send the copy elsewhere (IllegalAddress).
#pragma once

#include <stdint.h>

#include "kernel/devices/iodevice.h"
#include "kernel/hooks/board_hooks.h"  // BSP_CreateTraceDma, which device step 4 calls
#include "kernel/objects/error.h"

struct TraceDmaDevice {
  IODeviceRecord Record;
  uint32_t PhysicalBase;  // register 0: added to every destination
};
extern TraceDmaDevice TraceDma;

constexpr uint32_t kTraceDmaVector = 44;
constexpr uint32_t kTraceDmaSource = 0xB0001000;  // the trace buffer, in the FPGA window
constexpr uint32_t kTraceDmaSourceHigh = 1;       // real addresses 0x1_xxxxxxxx
constexpr uint32_t kTraceDmaControl = 0x100, kTraceDmaCount = 0x101,
                   kTraceDmaSourceHighDcr = 0x102, kTraceDmaSourceLowDcr = 0x103,
                   kTraceDmaDestinationHighDcr = 0x104, kTraceDmaDestinationLowDcr = 0x105,
                   kTraceDmaStatus = 0x120;
constexpr uint32_t kTraceDmaStart = 0xC5E00182, kTraceDmaStop = 0x04000000;
constexpr uint32_t kTraceDmaCountMask = 0x000FFFFF;
