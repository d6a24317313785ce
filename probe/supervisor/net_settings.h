#pragma once
// The probe's stored network and console settings, read and changed by option id: the back end
// of the system-configuration server.  The values live in the cached net_config and
// boot_config records of the boot-info block; a change only counts its record as changed (the
// server's save writes it).  While DHCP is on, the address, netmask and gateway are read live
// from the TCP/IP server over its routing socket, as is the MAC address always.
//
// Values travel as raw bytes of the caller's length, numbers in this machine's order.
#include <stdint.h>

#include "probe/lib/pb_error.h"

enum : uint32_t {
  NETCFG_ADDRESS = 0x0FFF0003,
  NETCFG_ADDRESS_ALT = 0x0FFF0503,
  NETCFG_NETMASK = 0x0FFF0103,
  NETCFG_NETMASK_ALT = 0x0FFF0603,
  NETCFG_GATEWAY = 0x0FFF0203,
  NETCFG_GATEWAY_ALT = 0x0FFF0703,
  NETCFG_MAC = 0x0FFF0303,
  NETCFG_DHCP = 0x0FFF0403,
  NETCFG_LEASE_DAYS = 0x0FFF0803,
  NETCFG_HOST_NAME = 0x0FFF0903,
  NETCFG_NAME_SERVER = 0x0FFF0A03,
  NETCFG_CONSOLE_BAUD = 0x0FFF0D00,
  NETCFG_BOOT_SETTING = 0x0FFF1600,
  NETCFG_BOOT_TEXT = 0x0FFF1700,
  NETCFG_FAN_MODE = 0x0FFF1E00,
  NETCFG_CONSOLE_ON = 0x0FFFFD00,
};

// The answer for an id the settings do not know.
constexpr err_code NETCFG_NO_MATCH = 6;
constexpr uint32_t NETCFG_TEXT_MAX = 256;
constexpr uint32_t NETCFG_MAC_LENGTH = 6;

// Reads option `id` into `buffer` of *length bytes; on success *length is the number of bytes
// stored.  With a null buffer nothing is stored and *length becomes the size a read needs
// (text length with its NUL, at most 256; at most 6 for the MAC; 0 for numbers).
err_code netcfg_get(uint32_t id, void* buffer, uint32_t* length);
// Changes option `id` from `length` bytes at `value`.  A number is taken from 1, 2 or 4 or
// more bytes; any other length is refused (14) rather than stored as 0.
err_code netcfg_set(uint32_t id, const void* value, uint32_t length);
uint32_t netcfg_dhcp_enabled(void);
// The TCP/IP server's index of "et0", cached once found; 2 while it cannot be asked.
int32_t netcfg_interface_index(void);

// The host name stored when an empty one is written: "qrvprobe" and the serial number of the
// OTP block (-1 without a valid one), formed on first use.
const char* netcfg_default_host_name(void);

// The OTP block the default host name's serial number is read from (the supervisor's mapping);
// without one, the probe library's.
void netcfg_set_otp_block(const uint8_t* otp);

// Forgets the cached interface index and the default host name (for tests: a new supervisor).
void netcfg_reset(void);
