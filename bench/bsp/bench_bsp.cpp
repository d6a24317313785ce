// Board-support figures, on the board with the real clock: the cost from a device raising its
// line to the handler's first instruction (through UIC2, UICB and the framework's dispatcher),
// and a stream of 4 KB block writes through "SerialDev1" for the host side to time.
#include <stdint.h>

#include "bench/bench_line.h"
#include "bsp/board/board_info.h"
#include "bsp/board/board_startup.h"
#include "kernel/board/bsp.h"
#include "bsp/interrupts/interrupt_controller.h"
#include "bsp/serial/serial_device.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bench_bsp";

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
volatile uint64_t entered;

int Handler(ExceptionFrame*, uint32_t) {
  entered = BoardOperations->ReadTimeBase();
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 0);
  return 0;
}

void Dispatch() {
  SetExceptionHandler(127, Handler, 0, "bench line");
  SetInterruptVectorLevel(127, 300);
  EnableInterrupt(127);
  const uint32_t rounds = 20000;
  uint64_t total = 0;
  for (uint32_t i = 0; i < rounds; i++) {
    entered = 0;
    uint64_t t0 = BoardOperations->ReadTimeBase();
    BoardOperations->WriteDevice32(kTestDevice + 0x08, 1);
    while (!entered) BSP_Idle();
    total += entered - t0;
  }
  char line[96];
  FormatBenchLine(line, sizeof line, "bsp_interrupt_dispatch", total, rounds);
  Say(line);
}

constexpr uint32_t kChunk = 4096, kTotal = 4u << 20;
uint8_t data[2][kChunk];

void Stream() {
  SerialDevice* d = SerialDevices[1];
  IODeviceRecord* r = &d->Record;
  r->WriteRegister(r, kSerialBothModes, 1);
  for (uint32_t i = 0; i < kChunk; i++) data[0][i] = data[1][i] = uint8_t(i * 7 + 1);
  uint32_t issued = 0, done = 0, in_flight = 0;
  while (done < kTotal) {
    while (in_flight < 2 && issued < kTotal) {
      MessageBuffer b = {kBufferData | kBufferLast, uint32_t(uintptr_t(data[in_flight & 1])), kChunk, 0};
      if (r->Write(r, 0, 1, &b) != Success) break;
      issued += kChunk;
      in_flight++;
    }
    SerialEvent e = {0, 0, 0, 0};
    r->ReadStatus(r, 2, &e, sizeof e);
    if (e.Type == kEventWriteBlockComplete) {
      done += e.B;
      in_flight--;
    } else if (e.Type == 0) {
      BSP_Idle();
    }
  }
  Say("bench_bsp stream done\n");
}

void Run(uint32_t) {
  Dispatch();
  Stream();
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  BSP_EarlyInit();
  BSP_FirstStageHook();
  BSP_InitDevices();
  CreateScenarioTask("Bench", Run, 0, 100, 1, 1000);
}
