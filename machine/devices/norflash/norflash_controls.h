// The boot flash on the control socket: a power cut at a chosen write cycle, and its counters.
#pragma once

#include "machine/control/control_registry.h"
#include "machine/devices/norflash/norflash_device.h"

namespace machine::norflash {

// "flash.cut_at_write=N" cuts the flash's power at the N-th write cycle from when the line is
// carried out (0 takes a scheduled cut back); "flash.lock=FIRST,COUNT" and
// "flash.unlock=FIRST,COUNT" set or clear the protection of a run of blocks; status shows the
// cycles still to go, the device's counters and the blocks locked.
void add_flash_controls(ControlRegistry& registry, NorFlashDevice& flash);

}  // namespace machine::norflash
