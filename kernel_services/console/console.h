// The kernel console: a ring in the ".debugbuffer" section that tasks and interrupt-level code
// write without a lock, drained to the console line in bursts by the standard tick.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// The ring's record.  Counts run freely modulo 2^32: ReserveIndex counts claimed slots,
// StoredCount the claimed slots already written, WriteIndex the characters published to the
// drain, ReadCount the characters taken by it; ReadIndex is ReadCount within the ring.  The
// ring holds at most size - 1 characters (WriteIndex - ReadCount).
struct ConsoleBufferRecord {
  uint8_t* Data;
  uint32_t SizeShift;
  volatile uint32_t ReserveIndex;
  volatile uint32_t StoredCount;
  volatile uint32_t WriteIndex;
  volatile uint32_t ReadCount;
  uint32_t ReadIndex;
  uint8_t LastChar;
  volatile uint32_t Busy;  // 1 while a burst to the line is running
  uint32_t TickCount;      // ticks since the last drain check
};
extern ConsoleBufferRecord ConsoleBuffer;
constexpr uint32_t kConsoleRingBytes = 65536;
// A boot line's name, dots, value and suffix fill this many columns.
constexpr uint32_t kBannerColumns = 70;
// Text one held line keeps aside (a boot module's line with what the module prints).
constexpr uint32_t kHeldLineBytes = 4096;
// Polls of the line's idle state that the synchronous flush waits for one character at most.
constexpr uint32_t kFlushPollLimit = 1u << 22;

void InitializeConsoleBuffer();
void ConsolePutChar(char c);  // the kernel core binds this name weakly (kernel/calls/call_interface.h)
void ConsolePutString(const char* text);
void ConsolePutDecimal(int32_t value);
void ConsolePutHex(uint32_t value);
void ConsolePutNamedHex(const char* name, uint32_t value);
void ConsolePutLine(const char* text);
void ConsolePutBannerLine(const char* name, const char* value, const char* suffix);
// A line that other writers' text must not fall inside, such as a boot module's result line,
// which is opened before the module runs and ended once its result is known.  From
// ConsoleHoldLine to the matching ConsoleReleaseLine the text written by the task that holds
// the line (and by interrupt-level code while that task is current) is kept aside and then
// queued as one piece; other tasks write to the ring meanwhile, so their lines go out ahead of
// the held one and never inside it.  Holds nest within one task; while a task holds a line,
// another task's hold is not taken (its text is queued as it is written).  Banner lines and
// ConsolePutLine hold themselves.
void ConsoleHoldLine();
void ConsoleReleaseLine();
// %x and %X as eight lower-case digits, %d, %s; anything else is copied as it stands.  Answers
// the number of %x, %X and %d conversions.
int ConsolePrintf(const char* format, va_list arguments);
void KernelPrintf(const char* format, ...);
// The library's console write in the kernel (CheckSuccess's report goes through it).
void KernelConsoleWrite(const char* text);
void PrintBootBanner();
void PrintIpAddressLine();
// The standard tick's routine: a burst at most once a second.
void ConsoleDrainTick(uint32_t argument);
extern "C" void ConsoleTransmitNext();
// Clears Busy (the serial layer, when the debug agent hands the line back).
void ConsoleClearOutputInProgress();
void FlushConsoleSynchronously();
// Characters the ring can still take.
uint32_t ConsoleFreeSpace();
// The ring storage, for the panic's dump.
void ConsoleRingRange(uint32_t* address, uint32_t* length);
void DiscardDebugMessage(const char* text);
void BindInitialTask();
void BindInitialObjects();
