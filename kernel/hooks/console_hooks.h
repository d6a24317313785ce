// The kernel console's entry points as the kernel core, the board support, the boot table and
// the library reach them: an image without the console (a core scenario, a program that prints
// elsewhere) leaves them null and its callers fall back on the board console or stay quiet.
// The console includes this header where it defines them.
#pragma once

#include <stdint.h>

#define CONSOLE_HOOK __attribute__((weak))

void ConsolePutChar(char c) CONSOLE_HOOK;
void ConsolePutString(const char* text) CONSOLE_HOOK;
void ConsolePutNamedHex(const char* name, uint32_t value) CONSOLE_HOOK;
void KernelConsoleWrite(const char* text) CONSOLE_HOOK;
void KernelPrintf(const char* format, ...) CONSOLE_HOOK;
void DiscardDebugMessage(const char* text) CONSOLE_HOOK;
// The drain of the console's ring before a halt, and the ring itself for the panic's write-back.
void FlushConsoleSynchronously() CONSOLE_HOOK;
void ConsoleRingRange(uint32_t* address, uint32_t* length) CONSOLE_HOOK;
// The serial layer's steps of the console's output.
extern "C" void ConsoleTransmitNext() CONSOLE_HOOK;
void ConsoleClearOutputInProgress() CONSOLE_HOOK;
