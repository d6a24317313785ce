// The board's serial driver as the console, the exception code, the board's idle pass and the
// AddressSpace tear-down reach it: without a serial driver the console's bytes go to the board
// console and the idle pass only waits.  The serial driver includes this header where it
// defines them.
#pragma once

#include <stdint.h>

struct AddressSpaceRecord;

#define SERIAL_HOOK __attribute__((weak))

extern "C" void SerialConsolePutChar(int c) SERIAL_HOOK;
uint32_t SerialConsoleTxIdle() SERIAL_HOOK;
// Polled output (on 1, interrupt-driven again on 0); answers the mode it replaced.
uint32_t SerialSetPolledMode(uint32_t on) SERIAL_HOOK;
extern "C" int SerialIdlePoll(int reason) SERIAL_HOOK;
// The AddressSpace tear-down: the ports the going space had claimed are handed back, so that
// the console and the agent on them are not shut out by a holder that is gone.
void SerialAddressSpaceGone(AddressSpaceRecord* space) SERIAL_HOOK;
