// Board start-up and processor set-up of the 440GX probe board.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/processor/exception_frame.h"

struct StaticTlbRow {
  uint32_t Slot, Word0, Word1, Word2, TranslationId;
};
constexpr uint32_t kStaticTlbRows = 14;
extern StaticTlbRow StaticTlbTable[kStaticTlbRows];
extern uint32_t StaticTlbPending;
extern uint32_t MappedRamKb;
// Kernel start-up's late range: its size in 16 KB pages and its clearing task's priority.
extern uint32_t BSP_LateKernelRangePages;
extern uint32_t BSP_LateKernelRangeClearPriority;

struct BoardClocks {
  uint32_t SystemInput, Cpu, Plb, Opb, ExternalBus;
};
extern BoardClocks BSP_Clocks;
extern uint32_t BSP_TimeBaseFrequency;

struct BaudDivisor {
  uint32_t Baud, Divisor;
};
constexpr uint32_t kBaudRows = 10;
extern BaudDivisor BSP_BaudTable[kBaudRows];
extern uint32_t BSP_BaudRows;

void BSP_EarlyInit();
// The kernel's I2C lock: the supervisor's "i2c_mutex" once it is published (probe_port.cpp).
void BSP_InstallI2cLock();
void BSP_InitDevices();
void BSP_ProgramStaticTlb();
uint32_t BSP_InitL2Cache(uint32_t snoop);
// 0 when the clocks were computed (or already were), 1 for an unknown PLL feedback selection.
uint32_t BSP_ComputeClocks();
uint32_t BSP_MapRam(uint32_t size_kb);
uint32_t BSP_TranslatePageEntry(uint32_t entry, uint32_t address);
void BSP_CheckBusErrors(uint32_t source, uint32_t quiet);
uint32_t BSP_GetTimeBaseFrequency();
uint32_t BSP_GetCpuClock();
uint32_t BSP_GetPlbClock();
uint32_t BSP_GetRamSize(uint32_t a, uint32_t b, uint32_t* out_kb);
void BSP_ResetBoard();
int BSP_PhaseBeginHook();
int BSP_PhaseEndHook();
void BSP_ExceptionSetupHook();
// The serial clock divisor and the baud table from the PLB clock (the serial ports' set-up).
uint32_t BSP_ComputeBaudTable();
// The baud table, the catch-all UART handlers and both serial ports.
void BSP_InitSerialPorts();
extern "C" void MachineCheckHook(ExceptionFrame* frame, uint32_t argument, uint32_t vector);
