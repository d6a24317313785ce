// The kernel console as the serial scenarios see it: they run without the console service, so
// its Busy flag is a word here, which the serial layer clears (ConsoleClearOutputInProgress)
// when the console's port is handed back, and the console's characters reach a port the way
// the kernel console hands them on.
#pragma once

#include <stdint.h>

#include "bsp/serial/serial_device.h"

// The console's Busy: a burst the claimed port refused leaves it set (no completion will come
// for the refused character); only the port's hand-back clears it.
extern volatile uint32_t ConsoleBusy;

// The console's characters for device, the console's port; answers how many the port took.
uint32_t ConsoleText(SerialDevice* device, const char* text);
