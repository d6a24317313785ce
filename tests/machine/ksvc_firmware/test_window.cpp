// The test build's view of the board's test devices: the window at 0xD0000000 (the host-file
// device, which the host-call hook drives) through the TLB slot the board support's table
// leaves free.  The firmware itself never touches the window, so its own table does not map
// it; this early hook runs after the board's, which writes that table.
#include <stdint.h>

#include "kernel/memory/vm.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

constexpr uint32_t kTestWindow = 0xD0000000, kTestWindowSlot = 14;

void MapTestWindow() {
  // 64 KB, device attributes (guarded, cache-inhibited, read and write), translation ID 0.
  WriteTLBEntry(kTestWindowSlot, kTestWindow | 0x230, kTestWindow | 1, 0x503, 0);
}

InitHook TestWindowHook = {MapTestWindow};

}  // namespace

EARLY_INIT_HOOK(15, TestWindowHook);
