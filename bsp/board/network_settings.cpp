// Interface 0's network settings over the probe library's cached network record.  The record
// lives in the shared boot-info block; the kernel changes it only while it holds the owner
// word, so that a save of the supervisor's never interleaves with ours inside the block.
#include "bsp/board/network_settings.h"

#include <string.h>

#include "bsp/board/board_info.h"
#include "probe/lib/pb_bootconfig.h"

__attribute__((weak)) NetInterfaceConfig NetInterfaceConfigs[kNetInterfaceCount];

namespace {

// Set while interface 0's settings are the defaults that stood in for a record the EEPROM did
// not give: they are not the stored settings, and saving them would replace those.
bool settings_unread = false;

// Host names are copied whole and always end with a NUL, whatever the source held.
void CopyName(char* to, const char* from) {
  memcpy(to, from, 256);
  to[255] = 0;
}

}  // namespace

uint32_t BSP_InitNetworkSettings() {
  NetInterfaceConfig& c = NetInterfaceConfigs[0];
  if (BSP_MacFromSerial(BSP_OtpSerial(), c.MacAddress) != 0) BSP_MacFromSerial(9999, c.MacAddress);
  return BSP_LoadNetworkSettings();
}

uint32_t BSP_LoadNetworkSettings() {
  const net_config* record = load_net_config();
  if (!record) return 1;
  settings_unread = net_config_load_state() != ERR_NONE;
  NetInterfaceConfig& c = NetInterfaceConfigs[0];
  if (record->flags & NET_CONFIG_DHCP) {
    c.Flags |= kNetConfigDhcp;
    c.IpAddress = c.DefaultGateway = c.Netmask = 0;
  } else {
    c.Flags &= ~kNetConfigDhcp;
    c.IpAddress = record->address;
    c.DefaultGateway = record->gateway;
    c.Netmask = record->netmask;
  }
  c.NameServer = record->name_server;
  CopyName(c.HostName, record->host_name);
  return 0;
}

uint32_t BSP_SaveNetworkSettings() {
  if (settings_unread) return 1;
  if (boot_info_claim(BOOT_INFO_OWNER_KERNEL) != 0) return 1;
  net_config* record = load_net_config();
  if (!record) {
    boot_info_release(BOOT_INFO_OWNER_KERNEL);
    return 1;
  }
  const NetInterfaceConfig& c = NetInterfaceConfigs[0];
  if (c.Flags & kNetConfigDhcp) record->flags |= NET_CONFIG_DHCP;
  else record->flags &= uint16_t(~NET_CONFIG_DHCP);
  record->address = c.IpAddress;
  record->gateway = c.DefaultGateway;
  record->netmask = c.Netmask;
  record->name_server = c.NameServer;
  CopyName(record->host_name, c.HostName);
  err_code r = write_net_config(boot_info_cache());
  boot_info_release(BOOT_INFO_OWNER_KERNEL);
  return r == ERR_NONE ? 0 : 1;
}
