// The kernel's network settings of the boot interfaces, and the board support's loading and
// saving of interface 0's from the network configuration record in the configuration EEPROM.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One interface's settings, as the network-boot mini-stack keeps them and the Ethernet
// IODevice serves them in 32-byte blocks (offsets fixed).  Addresses are 32-bit values with
// the first octet in the top byte.  The fields after Netmask are used in record 0 only.
struct NetInterfaceConfig {
  uint8_t MacAddress[6];  // all zero: unknown
  uint8_t Reserved06[2];
  uint32_t IpAddress;       // 0: not yet known
  uint32_t DefaultGateway;  // 0: none
  uint32_t Netmask;         // 0: none
  uint32_t Reserved14;
  uint32_t NameServer;
  char HostName[256];  // NUL-terminated
  uint32_t Flags;      // kNetConfigDhcp, kNetConfigTftpBoot
  uint32_t TftpServer;
  char BootFileName[256];
  uint8_t BootDelay;  // seconds
  uint8_t Reserved225[3];
  uint32_t SntpServer;
  int32_t SntpTimezoneMinutes;
  int32_t SntpPollInterval;
  uint8_t Reserved234[0x32C - 0x234];
};
static_assert(sizeof(NetInterfaceConfig) == 0x32C, "NetInterfaceConfig layout");
static_assert(offsetof(NetInterfaceConfig, IpAddress) == 0x08 &&
                  offsetof(NetInterfaceConfig, DefaultGateway) == 0x0C &&
                  offsetof(NetInterfaceConfig, Netmask) == 0x10 &&
                  offsetof(NetInterfaceConfig, NameServer) == 0x18 &&
                  offsetof(NetInterfaceConfig, HostName) == 0x1C &&
                  offsetof(NetInterfaceConfig, Flags) == 0x11C,
              "NetInterfaceConfig offsets");

constexpr uint32_t kNetConfigDhcp = 0x1, kNetConfigTftpBoot = 0x2;
constexpr uint32_t kNetInterfaceCount = 5;
// The records, indexed by Ethernet device number.  The mini-stack owns them; the board support
// defines them weakly so that a kernel without the mini-stack still has interface 0's.
extern NetInterfaceConfig NetInterfaceConfigs[kNetInterfaceCount];

// Interface 0's MAC address from the probe serial number (serial 9999 when the OTP page has
// none or one out of range), then BSP_LoadNetworkSettings.
uint32_t BSP_InitNetworkSettings();
// Interface 0's settings from the network record (loaded from the EEPROM once per boot, with
// the defaults when no valid record exists); 1 when there is no record.
uint32_t BSP_LoadNetworkSettings();
// Interface 0's settings back into the network record and the record into its next EEPROM
// slot, under the owner word "Krnl"; 0 on success, 1 when the block is held by another owner
// or the write failed.  Settings loaded while the EEPROM did not answer are the defaults, not the
// stored ones: they are not saved (1, nothing written) until a load has read the record.
uint32_t BSP_SaveNetworkSettings();
