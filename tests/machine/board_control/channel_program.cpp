// The test program behind the board's control socket: it opens the frame channel as an
// IODevice, says "ready", and answers every frame with its bytes in reverse order (saying
// "answered", or "answer refused" when the host's queue is full), until the frame "exit" ends
// the scenario (the board's normal way out).
#include <stdint.h>
#include <string.h>

#include "bsp/board/board_startup.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "tests/machine/frame_channel/frame_channel_driver.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "board_control";

namespace {

uint8_t frame[kFrameChannelFrameLimit];
uint8_t answer[kFrameChannelFrameLimit];

void Program(uint32_t) {
  BSP_EarlyInit();
  Object device = 0;
  if (!Check(RegisterFrameChannel() == Success, "the frame channel's driver registers") ||
      !Check(CreateIODeviceObject(KernelSpace, &FrameChannelRecord, &device) == Success,
             "the frame channel opens"))
    FinishScenario();
  Say("ready\n");
  for (;;) {
    uint32_t length = 0;
    Error e = ReceiveFrame(device, frame, sizeof frame, &length);
    if (e != Success) {
      Check(false, "a frame comes in", uint32_t(e));
      FinishScenario();
    }
    if (length == 4 && memcmp(frame, "exit", 4) == 0) FinishScenario();
    for (uint32_t i = 0; i < length; i++) answer[i] = frame[length - 1 - i];
    // Each answer is said, so that a test knows how far the program has got; a full queue is
    // the test's doing (it stopped taking answers), anything else a fault.
    e = SendFrame(device, answer, length);
    if (e == Success) {
      Say("answered\n");
    } else if (e == ResourceNotAvailable) {
      Say("answer refused\n");
    } else {
      Check(false, "the answer goes out", uint32_t(e));
      FinishScenario();
    }
  }
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Program", Program, 0, 100, 1, 1); }
