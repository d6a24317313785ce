// The network settings commands of the kernel debug shell: "nc" (the boot interfaces'
// NetInterfaceConfig records, saved through the board support), "ncppp" (the PPP dial-out
// settings) and "bl" (the board's location), with the parsers they share.
#pragma once

#include <stdint.h>

#include "bsp/board/network_settings.h"
#include "kernel_services/shell/kernel_shell.h"

struct PppSettings {
  uint32_t DeviceNumber;  // PPP interface 0-4; anything else: none
  char Phone[32];
  char User[32];
  char Password[32];
  char ModemInit[32];
  char Secret[32];
  uint8_t UseChap;
  uint8_t UseDhcp;
  uint8_t Keepalive;
  uint8_t UsePap;
  uint32_t DefaultIp;  // 0: unspecified
};
static_assert(sizeof(PppSettings) == 4 + 5 * 32 + 4 + 4, "PppSettings layout");

extern PppSettings KernelPppSettings;
// The board's position, 0 to 255.
extern uint32_t BoardLocation;
// Interfaces counted as configured (the mini-stack's word; "nc" and "ncppp devno" raise it).
extern uint32_t ConfiguredInterfaceCount;
// The PPP device number, which the mini-stack counts among the configured interfaces.
uint32_t NetPppDeviceNumber();

// "nc s": saves interface 0's settings with BSP_SaveNetworkSettings and prints the outcome.
// The EEPROM's bus lock waits like a task, so the kernel's shell hands the save to a task of
// its own, which prints when it is done; the plain form (host builds) saves at once.
void SaveNetworkSettingsFor(ShellPrint print);
// The outcome's lines.
void PrintSaveOutcome(uint32_t saved, ShellPrint print);

// The parsers; each answers false and leaves *value alone when the text does not parse, and
// moves *cursor past what it read when it parses.
// "on" (two letters, any case) 1, "off" (three letters) 2, anything else 3.
uint32_t ParseOnOff(const char* text);
// 1 to 3 decimal digits of a value 0 to 255.
bool ParseDecimalByte(const char** cursor, uint8_t* value);
// Four decimal bytes separated by '.', the first octet in the top byte.
bool ParseIpv4Address(const char** cursor, uint32_t* value);
// Six bytes of 1 or 2 hexadecimal digits separated by ':'.
bool ParseEthernetAddress(const char** cursor, uint8_t* value);
// [sign]hours[:minutes 0-59] in signed minutes; the sign applies to the whole.
bool ParseTimezoneOffset(const char** cursor, int32_t* minutes);
