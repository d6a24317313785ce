// The board's serial driver as the console, the exception code and the board's idle pass
// reach it: without a serial driver the console's bytes go to the board console and the idle
// pass only waits.  The serial driver includes this header where it defines them.
#pragma once

#include <stdint.h>

#define SERIAL_HOOK __attribute__((weak))

extern "C" void SerialConsolePutChar(int c) SERIAL_HOOK;
uint32_t SerialConsoleTxIdle() SERIAL_HOOK;
// Polled output (on 1, interrupt-driven again on 0); answers the mode it replaced.
uint32_t SerialSetPolledMode(uint32_t on) SERIAL_HOOK;
extern "C" int SerialIdlePoll(int reason) SERIAL_HOOK;
