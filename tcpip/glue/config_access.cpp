// The server's network settings, from the configuration device or from the providers.
#include "tcpip/glue/config_access.h"

#include <string.h>

#include "tcpip/glue/glue_port.h"

// Reads and writes the server's network settings through one of two sources. tfConfigOpen and
// tfConfigAddProvider record the devices in this shared state, and most calls then prefer the
// configuration device, falling back to the providers when it is not open. Provider settings live
// in one record read in 32-byte blocks and are changed by a single combined write. A firstProvider
// equal to kConfigProviders means that no provider has been added.
ConfigAccessState tfConfigState = {0, {}, 0, kConfigProviders};

namespace {

constexpr char kConfigDeviceName[] = "ConfigurationIODevice";

// The configuration device's numbers.
constexpr uint32_t kRegGateway = 0x96, kRegGatewayUnit = 0x97, kRegNameServer = 0x98,
                   kRegAddress = 0x78, kRegNetmask = 0x79, kStatusHostName = 0x64;
constexpr uint32_t kFirstString = 0x42, kLastString = 0x46;

// Where the provider's settings record keeps each item, and its status blocks.
constexpr uint32_t kAddressAt = 8, kGatewayAt = 0x0C, kNetmaskAt = 0x10, kNameServerAt = 0x18,
                   kHostNameAt = 0x1C, kHostNameBytes = 256, kFlagsAt = 0x11C;
constexpr uint32_t kBlock = 32, kStatusRecord = 1, kStatusWriteSettings = 8;
constexpr int32_t kProviderUnits = 6;

ConfigAccessState& s = tfConfigState;

// A bad unit, including the -1 that tfConfigGetGateway can report, gives 0 just as an empty slot
// does.
Object providerOf(int32_t unit) {
  if (unit < 0 || uint32_t(unit) >= kConfigProviders) return 0;
  return s.providers[unit];
}

Error readWord(Object device, uint32_t offset, uint32_t* value) {
  return tfConfigReadBytes(device, offset, value, sizeof *value);
}

Error providerWord(int32_t unit, uint32_t offset, uint32_t* value) {
  Object device = providerOf(unit);
  if (!device) return Failure;
  return readWord(device, offset, value);
}

// A provider takes address, gateway and netmask together: the two words that do not change
// are read back first.
Error providerWrite(int32_t unit, const uint32_t* address, const uint32_t* gateway,
                    const uint32_t* mask) {
  if (unit < 0 || unit >= kProviderUnits) return Failure;
  Object device = providerOf(unit);
  if (!device) return Failure;
  uint32_t words[4] = {uint32_t(unit), 0, 0, 0};
  Error e = readWord(device, kAddressAt, &words[1]);
  if (e == Success) e = readWord(device, kGatewayAt, &words[2]);
  if (e == Success) e = readWord(device, kNetmaskAt, &words[3]);
  // Writing after a failed read would replace settings that were meant to stay with zeros.
  if (e != Success) return e;
  // Changing just the gateway sends the unit, the old address, the new gateway and the old
  // netmask, in that order.
  if (address) words[1] = *address;
  if (gateway) words[2] = *gateway;
  if (mask) words[3] = *mask;
  return gluePortWriteStatus(device, kStatusWriteSettings, words, sizeof words);
}

Object firstProvider() {
  return s.firstProvider < kConfigProviders ? s.providers[s.firstProvider] : 0;
}

}  // namespace

Error tfConfigOpen() {
  if (s.configDevice) return Success;
  Object device = 0;
  Error e = gluePortProcure(kConfigDeviceName, &device);
  // A failed open leaves 0 here, so the other calls keep using the providers and a later open
  // tries again.
  s.configDevice = e == Success ? device : 0;
  return e;
}

Error tfConfigAddProvider(Object device) {
  uint32_t unit = 0;
  // A device that cannot report its unit number gets the current provider count as its slot.
  if (gluePortReadRegister(device, 0x5f, &unit) != Success) unit = s.providerCount;
  if (unit >= kConfigProviders) return MaximumNumberOfResourcesExceeded;
  // A slot held by another device is not taken over.
  if (s.providers[unit] && s.providers[unit] != device) return Failure;
  s.providers[unit] = device;
  if (unit < s.firstProvider) s.firstProvider = unit;
  s.providerCount++;
  return Success;
}

Error tfConfigReadBytes(Object device, uint32_t offset, void* buffer, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    uint8_t block[kBlock];
    // The host name at offset 28 starts in block 0 with 4 bytes; offset 32 then continues at the
    // start of block 1. Reading all 256 bytes ends with 28 bytes from block 8. A failure midway
    // leaves the earlier bytes in the buffer.
    uint32_t index = offset / kBlock, within = offset % kBlock;
    Error e = gluePortReadStatus(device, (index << 16) | kStatusRecord, block, sizeof block);
    if (e != Success) return e;
    uint32_t n = kBlock - within < length ? kBlock - within : length;
    memcpy(out, block + within, n);
    out += n;
    offset += n;
    length -= n;
  }
  return Success;
}

Error tfConfigGetHostName(char* buffer, uint32_t length) {
  if (s.configDevice) {
    // The name arrives in pieces of up to 32 bytes, with the byte offset placed above the low 8
    // bits of the selector: offset 32 gives 0x2064. The piece holding a NUL ends the loop; a
    // buffer filled without one is reported as too small.
    for (uint32_t at = 0; at < length;) {
      uint32_t n = length - at < kBlock ? length - at : kBlock;
      Error e = gluePortReadStatus(s.configDevice, kStatusHostName + (at << 8), buffer + at, n);
      if (e != Success) return e;
      if (memchr(buffer + at, 0, n)) return Success;
      at += n;
    }
    return NotEnoughBuffers;
  }
  Object device = firstProvider();
  // A zero length must stop here, since the terminator below is written at n - 1.
  if (!device || length == 0) return Failure;
  // The record holds 256 bytes of name, and nothing promises a NUL among them: the copy ends
  // at its last byte whatever the record holds.
  uint32_t n = length < kHostNameBytes ? length : kHostNameBytes;
  Error e = tfConfigReadBytes(device, kHostNameAt, buffer, n);
  if (e == Success) buffer[n - 1] = 0;
  return e;
}

Error tfConfigGetGateway(int32_t* unit, uint32_t* gateway, uint32_t zero) {
  if (zero) return Failure;
  if (s.configDevice) {
    uint32_t u = 0;
    Error e = gluePortReadRegister(s.configDevice, kRegGatewayUnit, &u);
    if (e == Success) e = gluePortReadRegister(s.configDevice, kRegGateway, gateway);
    if (e == Success) *unit = int32_t(u);
    return e;
  }
  if (s.providerCount == 0) return Failure;
  // The lowest unit with a nonzero gateway wins, and units that cannot be read are passed over. If
  // none has one, the answer is still Success with unit -1, so callers must check the unit.
  for (int32_t u = 0; u < kProviderUnits; u++) {
    uint32_t word = 0;
    if (providerWord(u, kGatewayAt, &word) == Success && word != 0) {
      *unit = u;
      *gateway = word;
      return Success;
    }
  }
  *unit = -1;
  *gateway = 0;
  return Success;
}

Error tfConfigGetNameServer(uint32_t* address, uint32_t zero) {
  if (zero) return Failure;
  if (s.configDevice) return gluePortReadRegister(s.configDevice, kRegNameServer, address);
  Object device = firstProvider();
  if (!device) return Failure;
  return readWord(device, kNameServerAt, address);
}

// The provider's record is read here even when the configuration device is open.
Error tfConfigGetAddress(int32_t unit, uint32_t* address, uint32_t zero) {
  if (zero) return Failure;
  return providerWord(unit, kAddressAt, address);
}

Error tfConfigGetNetmask(int32_t unit, uint32_t* mask, uint32_t zero) {
  if (zero) return Failure;
  return providerWord(unit, kNetmaskAt, mask);
}

// The flags word directly follows the host name: 0x1C + 256 = 0x11C.
Error tfConfigGetFlags(int32_t unit, uint32_t* flags) { return providerWord(unit, kFlagsAt, flags); }

Error tfConfigSetGateway(int32_t unit, const uint32_t* gateway, uint32_t zero) {
  if (zero) return Failure;
  if (s.configDevice) {
    // The unit is written first, and the gateway is left alone if that fails.
    Error e = gluePortWriteRegister(s.configDevice, kRegGatewayUnit, uint32_t(unit));
    if (e == Success) e = gluePortWriteRegister(s.configDevice, kRegGateway, *gateway);
    return e;
  }
  return providerWrite(unit, nullptr, gateway, nullptr);
}

Error tfConfigSetAddress(int32_t unit, const uint32_t* address, uint32_t zero) {
  if (zero) return Failure;
  // The unit goes in the top byte of the register number: unit 2 gives 0x02000078.
  if (s.configDevice)
    return gluePortWriteRegister(s.configDevice, kRegAddress + (uint32_t(unit) << 24), *address);
  return providerWrite(unit, address, nullptr, nullptr);
}

Error tfConfigSetNetmask(int32_t unit, const uint32_t* mask, uint32_t zero) {
  if (zero) return Failure;
  if (s.configDevice)
    return gluePortWriteRegister(s.configDevice, kRegNetmask + (uint32_t(unit) << 24), *mask);
  return providerWrite(unit, nullptr, nullptr, mask);
}

Error tfConfigSetNameServer(const uint32_t* address, uint32_t zero) {
  if (zero) return Failure;
  if (s.configDevice) return gluePortWriteRegister(s.configDevice, kRegNameServer, *address);
  // The combined provider write has no place for a name server, so NotSupported tells this case
  // from having no provider.
  return s.providerCount ? NotSupported : Failure;
}

Error tfConfigReadRegister(uint32_t number, uint32_t* value) {
  if (!s.configDevice) return Failure;
  return gluePortReadRegister(s.configDevice, number, value);
}

Error tfConfigReadString(uint32_t item, uint32_t* length, char* buffer) {
  if (!s.configDevice) return Failure;
  if (item < kFirstString || item > kLastString) return IllegalRegisterNumber;
  uint32_t bytes = 0;
  Error e = gluePortReadRegister(s.configDevice, item, &bytes);
  if (e != Success) return e;
  // The caller passes its buffer size and gets back the size needed, NUL included, even when the
  // buffer is too small. An 11-byte string with room for 8 sets 12 and returns IllegalLength, so
  // the caller can retry.
  uint32_t room = *length;
  *length = bytes + 1;
  if (room < bytes + 1) return IllegalLength;
  e = gluePortReadStatus(s.configDevice, item, buffer, bytes + 1);
  if (e == Success) buffer[bytes] = 0;
  return e;
}

// The devices are merely forgotten; nothing is closed or released here.
void tfConfigReset() { tfConfigState = {0, {}, 0, kConfigProviders}; }
