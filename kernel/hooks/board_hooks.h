// Board-support hooks of devices and words that later drivers provide.  Each driver includes
// this header where it defines its entry point; until it is linked the board's start-up skips
// the device.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

#define BOARD_HOOK __attribute__((weak))

// Devices started by BSP_InitDevices.
void BSP_InitEthernet() BOARD_HOOK;
Error BSP_CreateTraceDma() BOARD_HOOK;
Error net2272Initialize(uint32_t vector) BOARD_HOOK;

// The board's secret and its first-stage hook, read by kernel start-up.
const char* BSP_GetSystemPassword() BOARD_HOOK;
// Where the kernel's copy of the secret lies (1), which the debug agent never reads out.
uint32_t BSP_SystemPasswordRange(uint32_t* first, uint32_t* size) BOARD_HOOK;
void BSP_FirstStageHook() BOARD_HOOK;

// The board's memory map and what it found (without board support no range is valid).
struct MemoryMapEntry;
const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* kernel_index) BOARD_HOOK;
uint32_t BSP_DescriptorMemoryFirst() BOARD_HOOK;
uint32_t BSP_IoWindowFirst() BOARD_HOOK;
extern uint32_t KernelRamSizeMb BOARD_HOOK;

// The board's steps around the exception set-up and a halt, its reset, its translation of a
// page entry that names a statically mapped window, and its name for the banner.
void BSP_ExceptionSetupHook() BOARD_HOOK;
int BSP_PhaseBeginHook() BOARD_HOOK;
int BSP_PhaseEndHook() BOARD_HOOK;
void BSP_ResetBoard() BOARD_HOOK;
uint32_t BSP_TranslatePageEntry(uint32_t entry, uint32_t address) BOARD_HOOK;
const char* BSP_GetBoardName() BOARD_HOOK;
