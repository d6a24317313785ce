// The device's identity as the host reads it: the device descriptor, the configuration tree
// (configuration, its vendor-specific interface, the bulk IN and OUT endpoints) and the
// strings, each in the byte layout of the USB 2.0 standard (two-byte fields little-endian).
#pragma once

#include <stdint.h>

constexpr uint32_t kDeviceDescriptorBytes = 18;
constexpr uint32_t kConfigurationTreeBytes = 32;
constexpr uint32_t kSerialTextBytes = 16;
constexpr uint32_t kStringCount = 5;

struct UsbIdentity {
  uint16_t Vendor;
  uint16_t Product;
  uint8_t ControlPacketSize;  // bMaxPacketSize0
  char Serial[kSerialTextBytes];
};

void BuildDeviceDescriptor(const UsbIdentity* identity, uint8_t out[kDeviceDescriptorBytes]);
void BuildConfigurationTree(uint32_t in_endpoint, uint32_t out_endpoint, uint32_t packet_size,
                            uint8_t out[kConfigurationTreeBytes]);
// String index 0 (the language list) to 5 into out (room bytes); answers its length, or 0 for
// an index that names no string.  Texts longer than a descriptor holds are cut.
uint32_t BuildStringDescriptor(const UsbIdentity* identity, uint32_t index, uint8_t* out,
                               uint32_t room);
// The serial text from the one-time-programmable block's words: the serial number in decimal
// when the magic is there, else "-1".
void FormatSerialNumber(uint32_t magic, int32_t serial, char out[kSerialTextBytes]);
