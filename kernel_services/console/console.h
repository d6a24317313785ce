// The kernel console: a ring in the ".debugbuffer" section that tasks and interrupt-level code
// write without a lock, drained to the console line in bursts by the standard tick.
#pragma once

#include <stdarg.h>
#include <stdint.h>

void InitializeConsoleBuffer();
void ConsolePutChar(char c);  // the kernel core binds this name weakly (kernel/calls/call_interface.h)
void ConsolePutString(const char* text);
void ConsolePutDecimal(int32_t value);
void ConsolePutHex(uint32_t value);
void ConsolePutNamedHex(const char* name, uint32_t value);
void ConsolePutLine(const char* text);
void ConsolePutBannerLine(const char* name, const char* value, const char* suffix);
// %x and %X as eight lower-case digits, %d, %s; anything else is copied as it stands.  Answers
// the number of %x, %X and %d conversions.
int ConsolePrintf(const char* format, va_list arguments);
void KernelPrintf(const char* format, ...);
void PrintBootBanner();
void PrintIpAddressLine();
extern "C" void ConsoleTransmitNext();
void FlushConsoleSynchronously();
void DiscardDebugMessage(const char* text);
