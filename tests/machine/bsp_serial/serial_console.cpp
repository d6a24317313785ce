// The kernel console's side of the serial scenarios (serial_console.h).
#include "tests/machine/bsp_serial/serial_console.h"

#include "kernel/hooks/console_hooks.h"

volatile uint32_t ConsoleBusy;

void ConsoleClearOutputInProgress() { ConsoleBusy = 0; }

uint32_t ConsoleText(SerialDevice* device, const char* text) {
  uint32_t before = device->TransmitPut;
  for (const char* p = text; *p; p++) SerialConsolePutChar(*p);
  return device->TransmitPut - before;
}
