// The network settings by option id over the cached records of the boot-info block, with the
// live values of "et0" from the TCP/IP server's routing socket while DHCP is on.
#include "probe/supervisor/net_settings.h"

#include <stdio.h>
#include <string.h>

#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/supervisor/net_settings_rtnl.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr int32_t kIndexWhenUnknown = 2;

// 0 stands for not yet found; netcfg_interface_index asks the server as long as it is 0.
int32_t cached_index;
char default_host_name[NETCFG_TEXT_MAX];
const uint8_t* own_otp;

// The serial number of the OTP block the settings were given, else the library's.
int32_t serial_number() {
  if (!own_otp) return pb_probe_serial();
  // The block must start with "OTPD"; the serial is the big-endian word at offset 8, so at least
  // 12 bytes must be readable. The -1 of a block without that mark gives the host name
  // "qrvprobe-1".
  return memcmp(own_otp, "OTPD", 4) == 0 ? int32_t(pb_be32_load(own_otp + 8)) : -1;
}

enum class kind { none, number, text, mac, read_only };

kind kind_of(uint32_t id) {
  switch (id) {
    case NETCFG_ADDRESS: case NETCFG_ADDRESS_ALT: case NETCFG_NETMASK: case NETCFG_NETMASK_ALT:
    case NETCFG_GATEWAY: case NETCFG_GATEWAY_ALT: case NETCFG_DHCP: case NETCFG_LEASE_DAYS:
    case NETCFG_NAME_SERVER: case NETCFG_CONSOLE_BAUD: case NETCFG_BOOT_SETTING:
    case NETCFG_FAN_MODE: case NETCFG_CONSOLE_ON:
      return kind::number;
    case NETCFG_HOST_NAME: case NETCFG_BOOT_TEXT:
      return kind::text;
    case NETCFG_MAC:
      return kind::mac;
    default:
      return kind::none;
  }
}

// These ids can be read, but netcfg_set answers ERR_NONE for them and drops the value without
// looking at it.
bool read_only(uint32_t id) {
  return id == NETCFG_CONSOLE_BAUD || id == NETCFG_BOOT_TEXT || id == NETCFG_CONSOLE_ON;
}

// A failed query reads as 0, so the caller of netcfg_get sees success with address 0 when the
// server has no answer.
uint32_t live_address(uint16_t attribute) {
  uint32_t value = 0;
  return rtnl_address_attribute(netcfg_interface_index(), attribute, &value) == 0 ? value : 0;
}

uint32_t live_gateway() {
  uint32_t gateway = 0, interface = 0;
  return rtnl_default_gateway(&gateway, &interface) == 0 ? gateway : 0;
}

uint32_t number_of(uint32_t id) {
  const net_config* n = load_net_config();
  const boot_config* b = load_boot_config();
  bool dhcp = (n->flags & NET_CONFIG_DHCP) != 0;
  switch (id) {
    case NETCFG_ADDRESS: case NETCFG_ADDRESS_ALT:
      return dhcp ? live_address(RTNL_ADDR_ADDRESS) : n->address;
    case NETCFG_NETMASK: case NETCFG_NETMASK_ALT:
      return dhcp ? live_address(RTNL_NETMASK_ATTRIBUTE) : n->netmask;
    case NETCFG_GATEWAY: case NETCFG_GATEWAY_ALT:
      return dhcp ? live_gateway() : n->gateway;
    case NETCFG_DHCP:
      return dhcp ? 1 : 0;
    case NETCFG_LEASE_DAYS:
      // Rounds up to whole days: 86400 seconds read as 1, 86401 as 2, and 0 stays 0.
      return n->lease_seconds / kSecondsPerDay + (n->lease_seconds % kSecondsPerDay ? 1 : 0);
    case NETCFG_NAME_SERVER:
      return n->name_server;
    case NETCFG_CONSOLE_BAUD:
      // The sign of the stored baud carries the console's on or off state: -115200 reads as 115200
      // here and as 0 under NETCFG_CONSOLE_ON. Negating in unsigned arithmetic avoids overflow for
      // the lowest negative value.
      return b->console_baud < 0 ? 0u - uint32_t(b->console_baud) : uint32_t(b->console_baud);
    case NETCFG_BOOT_SETTING:
      return b->setting;
    case NETCFG_FAN_MODE:
      return b->fan_control_mode;
    case NETCFG_CONSOLE_ON:
      return b->console_baud > 0 ? 1 : 0;
    default:
      return 0;
  }
}

const char* text_of(uint32_t id) {
  return id == NETCFG_HOST_NAME ? load_net_config()->host_name : load_boot_config()->text;
}

uint32_t text_size(const char* text) {
  // The scan stops after 255 characters, so the size with its NUL stays within 256 even for a text
  // without a terminator.
  size_t n = strnlen(text, NETCFG_TEXT_MAX - 1) + 1;
  return uint32_t(n);
}

err_code get_number(uint32_t id, void* buffer, uint32_t* length) {
  if (!buffer) {
    *length = 0;
    return ERR_NONE;
  }
  // Lengths 1 and 2 take the low bits of the value, so 300 read into one byte gives 44. Any length
  // from 4 up stores four bytes and sets *length to 4.
  if (*length == 0 || *length == 3) return ERR_INVALID_PARAMETER;
  uint32_t value = number_of(id);
  if (*length == 1) {
    uint8_t v = uint8_t(value);
    memcpy(buffer, &v, 1);
  } else if (*length == 2) {
    uint16_t v = uint16_t(value);
    memcpy(buffer, &v, 2);
  } else {
    memcpy(buffer, &value, 4);
    *length = 4;
  }
  return ERR_NONE;
}

err_code get_text(uint32_t id, void* buffer, uint32_t* length) {
  const char* text = text_of(id);
  uint32_t size = text_size(text);
  if (!buffer) {
    *length = size;
    return ERR_NONE;
  }
  if (*length == 0) return ERR_INVALID_PARAMETER;
  // A short buffer gets a cut text that still ends in NUL: with *length 4, "probe" is stored as
  // "pro" and its terminator. As n is at least 1 here, n - 1 cannot wrap.
  uint32_t n = size < *length ? size : *length;
  char* out = static_cast<char*>(buffer);
  memcpy(out, text, n - 1);
  out[n - 1] = 0;
  *length = n;
  return ERR_NONE;
}

err_code get_mac(void* buffer, uint32_t* length) {
  uint32_t n = *length < NETCFG_MAC_LENGTH ? *length : NETCFG_MAC_LENGTH;
  if (!buffer) {
    *length = n;
    return ERR_NONE;
  }
  if (n == 0) return ERR_INVALID_PARAMETER;
  // Unlike the live addresses, a failed query is reported as an error here, and *length keeps the
  // caller's value.
  if (rtnl_link_attribute(netcfg_interface_index(), RTNL_LINK_ADDRESS, buffer, n, nullptr) != 0)
    return ERR_GENERAL;
  *length = n;
  return ERR_NONE;
}

// Stores a number into a field when it differs, counting the change on its record.
template <typename T>
void store(T* field, uint32_t value, bool net) {
  // The value is narrowed to the field's type before the comparison, so equal stored values are
  // not counted as a change. The net argument must name the record that holds the field, since it
  // picks which change counter moves.
  T v = T(value);
  if (*field == v) return;
  *field = v;
  if (net) boot_info_note_net_change(boot_info_cache());
  else boot_info_note_boot_change(boot_info_cache());
}

// A real switch in either direction clears the stored address and gateway but keeps the netmask.
// Static values must therefore be written after DHCP is turned off; written before, they are
// zeroed. Setting the state it already has changes nothing.
err_code set_dhcp(uint32_t value) {
  net_config* n = load_net_config();
  bool on = value != 0;
  if (on == ((n->flags & NET_CONFIG_DHCP) != 0)) return ERR_NONE;
  n->address = 0;
  n->gateway = 0;
  n->flags = uint16_t(on ? n->flags | NET_CONFIG_DHCP : n->flags & ~NET_CONFIG_DHCP);
  boot_info_note_net_change(boot_info_cache());
  return ERR_NONE;
}

err_code set_host_name(const void* value, uint32_t length) {
  // A zero length leaves the name as it is, even with a null value; the default name is chosen by
  // a text whose first byte is NUL.
  if (length == 0) return ERR_NONE;
  if (!value) return ERR_INVALID_PARAMETER;
  const char* text = static_cast<const char*>(value);
  if (text[0] == 0) {
    text = netcfg_default_host_name();
    // The caller's length described the empty text, perhaps 1, and would cut the default name
    // short.
    length = NETCFG_TEXT_MAX;
  }
  char name[NETCFG_TEXT_MAX];
  // The value need not end in NUL: at most 255 characters are taken, and the terminator is added
  // below.
  uint32_t limit = length < NETCFG_TEXT_MAX - 1 ? length : NETCFG_TEXT_MAX - 1;
  size_t n = strnlen(text, limit);
  memcpy(name, text, n);
  name[n] = 0;
  net_config* c = load_net_config();
  if (strncmp(c->host_name, name, NETCFG_TEXT_MAX) == 0) return ERR_NONE;
  // Clears the whole field so that no tail of a longer old name stays in the record.
  memset(c->host_name, 0, sizeof c->host_name);
  memcpy(c->host_name, name, n + 1);
  boot_info_note_net_change(boot_info_cache());
  return ERR_NONE;
}

err_code set_number(uint32_t id, uint32_t value) {
  net_config* n = load_net_config();
  boot_config* b = load_boot_config();
  switch (id) {
    case NETCFG_ADDRESS: case NETCFG_ADDRESS_ALT:
      store(&n->address, value, true);
      return ERR_NONE;
    case NETCFG_NETMASK: case NETCFG_NETMASK_ALT:
      store(&n->netmask, value, true);
      return ERR_NONE;
    case NETCFG_GATEWAY: case NETCFG_GATEWAY_ALT:
      store(&n->gateway, value, true);
      return ERR_NONE;
    case NETCFG_NAME_SERVER:
      store(&n->name_server, value, true);
      return ERR_NONE;
    case NETCFG_LEASE_DAYS:
      // A lease whose seconds do not fit the stored word would be kept as another lease.
      if (value > 0xFFFFFFFFu / kSecondsPerDay) return ERR_INVALID_PARAMETER;
      // The largest lease accepted is 49710 days, 4294944000 seconds; 49711 days would pass 32
      // bits.
      store(&n->lease_seconds, value * kSecondsPerDay, true);
      return ERR_NONE;
    case NETCFG_DHCP:
      return set_dhcp(value);
    case NETCFG_BOOT_SETTING:
      store(&b->setting, value & 0xFFFF, false);
      return ERR_NONE;
    case NETCFG_FAN_MODE:
      store(&b->fan_control_mode, value & 0xFF, false);
      return ERR_NONE;
    default:
      return NETCFG_NO_MATCH;
  }
}

}  // namespace

// The name is formed once and then kept, so an OTP block given later has no effect on it until
// netcfg_reset.
const char* netcfg_default_host_name(void) {
  if (default_host_name[0] == 0)
    snprintf(default_host_name, sizeof default_host_name, "qrvprobe%d", int(serial_number()));
  return default_host_name;
}

// Keeps the pointer, not a copy, so the block must stay readable for as long as the serial number
// may be read from it.
void netcfg_set_otp_block(const uint8_t* otp) { own_otp = otp; }

// The OTP block stays set, so the next default name is formed from it again.
void netcfg_reset(void) {
  cached_index = 0;
  default_host_name[0] = 0;
}

// Answers the masked flag bit, so test it for non-zero; reading NETCFG_DHCP gives a plain 0 or 1.
uint32_t netcfg_dhcp_enabled(void) { return load_net_config()->flags & NET_CONFIG_DHCP; }

int32_t netcfg_interface_index(void) {
  if (cached_index != 0) return cached_index;
  int32_t found = rtnl_interface_index("et0");
  // The fallback is not cached, so the next call asks the server again.
  if (found < 0) return kIndexWhenUnknown;
  cached_index = found;
  return found;
}

err_code netcfg_get(uint32_t id, void* buffer, uint32_t* length) {
  if (!length) return ERR_INVALID_PARAMETER;
  switch (kind_of(id)) {
    case kind::number:
      return get_number(id, buffer, length);
    case kind::text:
      return get_text(id, buffer, length);
    case kind::mac:
      return get_mac(buffer, length);
    default:
      return NETCFG_NO_MATCH;
  }
}

err_code netcfg_set(uint32_t id, const void* value, uint32_t length) {
  // Every write forms the default name, whatever its id, which fixes the serial number in it from
  // the first write on.
  netcfg_default_host_name();
  if (read_only(id)) return ERR_NONE;
  switch (kind_of(id)) {
    case kind::number: {
      // A number comes as 1, 2 or at least 4 bytes; a length between them names no value.
      if (length == 0 || length == 3 || !value) return ERR_INVALID_PARAMETER;
      uint32_t v = 0;
      if (length == 1) {
        v = *static_cast<const uint8_t*>(value);
      } else if (length == 2) {
        uint16_t h;
        memcpy(&h, value, 2);
        v = h;
      } else {
        // Only the first four bytes of a longer value count; memcpy allows a value at any
        // alignment.
        memcpy(&v, value, 4);
      }
      return set_number(id, v);
    }
    case kind::text:
      return set_host_name(value, length);
    // The MAC ends here as well: it can be read but not set.
    default:
      return NETCFG_NO_MATCH;
  }
}
