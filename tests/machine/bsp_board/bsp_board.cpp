// The board image's start-up: early init, the first-stage hook and the device step, then the
// banner (board line, boot-ROM revision and serial) and the memory map on the console, through
// the 16550 driver behind "SerialDev0".
#include <stdint.h>

#include "bsp/board/board_info.h"
#include "bsp/board/board_startup.h"
#include "bsp/board/soc.h"
#include "kernel/board/bsp.h"
#include "bsp/memory/memory_map.h"
#include "bsp/serial/serial_device.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bsp_board";

namespace {

void Banner(uint32_t) {
  char revision[4];
  BSP_OtpRevision(revision);
  BspPrintf("%s\n", BSP_GetBoardName());
  BspPrintf("Boot ROM revision %s, serial %d\n", revision, BSP_OtpSerial());
  BSP_PrintMemoryMap();
  SerialDevice* console = SerialDevices[0];
  Check(console != nullptr, "SerialDev0 exists");
  // The console drains by interrupts; the verdict waits for the last character to leave.
  for (uint32_t i = 0; console && console->TransmitTake != console->TransmitPut && i < 100000; i++)
    BSP_Idle();
  Check(console && console->TransmitTake == console->TransmitPut, "the console drained");
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  BSP_EarlyInit();
  BSP_FirstStageHook();
  BSP_InitDevices();
  CreateScenarioTask("Banner", Banner, 0, 100, 1, 1000);
}
