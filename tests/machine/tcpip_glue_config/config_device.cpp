// The test kernel's "ConfigurationIODevice": an IODevice that serves the configuration
// device's numbers from the table of the image's scenario (CONFIG_SCENARIO), for the TCP/IP
// server's configuration access.  Registers 0x96-0x98 and the address and netmask registers
// of each unit read and write, and register 0x5C (the PPP port) reads -1; status
// 0x64 + (offset << 8) reads the host name from offset on.
// Registered by a device hook, before any AddressSpace runs; its access row gives it to the
// server's AddressSpace (4) alone.
#include <string.h>

#include "kernel/devices/iodevice.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/startup/boot_modules.h"
// A PPP image's items (tests/e2e/ppp/ppp_items.h): PppItemRegister and PppItemStatus.
#ifdef PPP_SCENARIO
#include "tests/e2e/ppp/ppp_items.h"
#endif

namespace {

struct Scenario {
  const char* hostName;  // served without its NUL when it is 256 characters long
  uint32_t hostNameLength;
  uint32_t gateway, gatewayUnit, nameServer;
};

#if CONFIG_SCENARIO == 1
// A name of 256 characters with no NUL after it: the server keeps 255 of them.
char LongName[256];
Scenario Table = {LongName, 256, 0xC0000201, 0, 24};
void FillTable() { memset(LongName, 'h', sizeof LongName); }
#else
Scenario Table = {"cfgprobe", 9, 0xC0000201, 0, 7};
void FillTable() {}
#endif

uint32_t Registers[0x100];
uint32_t UnitWords[2][7];  // address and netmask by unit

Error ReadRegister(IODeviceRecord*, uint32_t number, uint32_t* value) {
  uint32_t unit = number >> 24, item = number & 0xffffff;
  if ((item == 0x78 || item == 0x79) && unit < 7) {
    *value = UnitWords[item - 0x78][unit];
    return Success;
  }
  if (number == 0x96 || number == 0x97 || number == 0x98) {
    *value = Registers[number];
    return Success;
  }
#ifdef PPP_SCENARIO
  if (PppItemRegister(number, value)) return Success;
#endif
  // The PPP line's port: none on these scenarios, so the server starts no PPP.
  if (number == 0x5C) {
    *value = 0xFFFFFFFFu;
    return Success;
  }
  return IllegalRegisterNumber;
}

Error WriteRegister(IODeviceRecord*, uint32_t number, uint32_t value) {
  uint32_t unit = number >> 24, item = number & 0xffffff;
  if ((item == 0x78 || item == 0x79) && unit < 7) {
    UnitWords[item - 0x78][unit] = value;
    return Success;
  }
  if (number == 0x96 || number == 0x97 || number == 0x98) {
    Registers[number] = value;
    return Success;
  }
  return IllegalRegisterNumber;
}

Error ReadStatus(IODeviceRecord*, uint32_t number, void* buffer, uint32_t length) {
#ifdef PPP_SCENARIO
  if (PppItemStatus(number, buffer, length)) return Success;
#endif
  if ((number & 0xff) != 0x64) return IllegalStatusNumber;
  uint32_t offset = number >> 8;
  auto* out = static_cast<char*>(buffer);
  for (uint32_t i = 0; i < length; i++)
    out[i] = offset + i < Table.hostNameLength ? Table.hostName[offset + i] : 0;
  return Success;
}

Error Open(IODeviceRecord*) { return Success; }

IODeviceRecord Record;

void RegisterConfigurationDevice() {
  FillTable();
  Registers[0x96] = Table.gateway;
  Registers[0x97] = Table.gatewayUnit;
  Registers[0x98] = Table.nameServer;
  Record.Open = Open;
  Record.ReadRegister = ReadRegister;
  Record.WriteRegister = WriteRegister;
  Record.ReadStatus = ReadStatus;
  RegisterIODevice(&Record, "ConfigurationIODevice");
}

InitHook configuration_hook = {RegisterConfigurationDevice};

constexpr uint32_t kIp4Server = 4;
RESOURCE_ACCESS_ROWS(configuration_device_names) = {
    {"ConfigurationIODevice", kResourceProcurer, kIp4Server},
};

}  // namespace

DEVICE_INIT_HOOK(91, configuration_hook);
