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
void BSP_FirstStageHook() BOARD_HOOK;
