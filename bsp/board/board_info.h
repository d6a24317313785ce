// Board information: the boot-info block the boot ROM leaves behind, the OTP information page,
// the board's first-stage hook, its name, the ProbeBSPInfo device and the platform time.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

// Where the boot-info block is read: physical 0x3000 until the first-stage hook copied it.
extern uint32_t BootInfoAddress;
// The OTP page, and its copy once the first-stage hook made one.
extern uint32_t OtpAddress;

uint32_t BSP_GetBootInfoMemorySize(uint32_t* out_kb);
uint32_t BSP_GetConsoleBaud();
uint32_t BSP_GetBootFlags();  // 0 when the block is not valid
#include "kernel/hooks/board_hooks.h"  // BSP_FirstStageHook
// The boot network interface (through the network-boot mini-stack when it is linked).
uint32_t BSP_SelectNetworkInterface0();
uint32_t BSP_SelectNetworkInterface1();
uint32_t BSP_IsNetworkInterface0Selected();
const char* BSP_GetBoardName();
uint32_t BSP_MacFromSerial(int32_t serial, uint8_t* mac);
Error BSP_CreateProbeBspInfo();

// The OTP page's fields; false when its magic is not "OTPD".
bool BSP_OtpValid();
// A big-endian word of the OTP page (or of its copy).
uint32_t BSP_OtpWord(uint32_t offset);
int32_t BSP_OtpSerial();
// The three revision characters, NUL-terminated, into text (4 bytes); "???" when invalid.
void BSP_OtpRevision(char* text);

// The maker's address blocks, product settings: the 24-bit organisation identifier (its last
// two bytes are used) and the 36-bit address-block prefix.
extern uint32_t BSP_MacOrganisation;
extern uint64_t BSP_MacBlockPrefix36;

// The platform time of the probe library's kernel copy, on the computed clock.
#include "probe/lib/pb_timebase.h"
