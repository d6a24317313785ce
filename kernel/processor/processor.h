// The kernel's layer over the processor: the board's operation table, the reset entry, the
// exception set-up, the special-purpose registers, atomic word operations, cache maintenance,
// the time base and the reboot.
#pragma once

#include <stdint.h>

#include "machine/abi/board_abi.h"

// The board's operation table, handed to the reset entry.
extern const BoardOps* BoardOperations;

// MSR values of the kernel.
constexpr uint32_t kMsrKernel = 0x29000;            // critical, external and machine check on
constexpr uint32_t kMsrKernelNoExternal = 0x21000;  // external interrupts off
constexpr uint32_t kMsrUserTask = 0x2d030;          // problem state, translation space 1
constexpr uint32_t kMsrEarly = 0x1000;              // machine check only

extern "C" void ResetEntry(const BoardOps* ops);
extern "C" void EarlyCpuSetup();
void SetupInterruptVectors();
void InitializeExceptions();
extern "C" void FixLinkAddress();
// The start-up code the reset entry jumps to (kernel start-up, or a test image's own).
extern "C" void StartKernel(const uint32_t* arguments, uint32_t zero);

uint32_t AtomicUpdate(volatile uint32_t* address, uint32_t mask, uint32_t addend);
uint32_t CompareAndSwap(volatile uint32_t* address, uint32_t expected, uint32_t value);
template <typename T>
inline T* AtomicExchangePointer(T* volatile* address, T* value) {
  return reinterpret_cast<T*>(uintptr_t(AtomicUpdate(
      reinterpret_cast<volatile uint32_t*>(address), 0xffffffffu, uint32_t(uintptr_t(value)))));
}

uint32_t GetDEAR();
uint32_t GetSRR0();
uint32_t GetSRR1();
uint32_t GetSPRG0();
uint32_t GetSPRG1();
uint32_t GetSPRG2();
uint32_t GetSPRG3();
uint32_t GetDecrementer();
uint32_t GetMSR();
uint32_t GetPVR();
extern "C" uint32_t GetLinkRegister();
void SetSRR0(uint32_t value);
void SetSRR1(uint32_t value);
void SetSPRG0(uint32_t value);
void SetSPRG1(uint32_t value);
void SetSPRG2(uint32_t value);
void SetDecrementer(uint32_t value);
void SetMSR(uint32_t value);
uint32_t GetSdataBase();
uint32_t GetSdata2Base();
uint32_t GetR2();
uint32_t GetR13();
void SetSdata2Base(uint32_t value);
uint64_t ReadTimeBase();
void WriteTimeBase(const uint32_t* lower_upper);
void IOSynchronize();
int SynchronizeCodeRange(uint32_t address, uint32_t length);
int FlushDataCacheRange(uint32_t address, uint32_t length);
void SpinDelay(uint32_t n);
[[noreturn]] void Reboot();
// The reset entry again with RAM kept (the debug shell's "rstart"); returns only when the
// board took no reset.
void RestartThroughResetEntry();
uint32_t ReturnZero();

// The interrupt-masking wrappers.
uint32_t GetInterruptState();
void SetInterruptState(uint32_t state);
void EnableInterrupts();
void DisableInterrupts();
// The processor's wait state; returns into the interrupt that ends it.
void WaitForInterrupt();

// The timer description the high-resolution timer works from.
struct TimerHardware {
  uint64_t (*ReadTimeBase)();
  void (*SetDecrementer)(uint32_t value);
  uint32_t Zero1;
  uint32_t TickLengthHigh;
  uint32_t TickLengthLow;
  uint32_t DecrementerInterval;
  uint32_t Zero2;
  uint32_t HighResTimer[9];
};
extern TimerHardware TimerHardwareDescription;
