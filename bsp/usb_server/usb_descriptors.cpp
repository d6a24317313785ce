// The descriptors of the probe's one configuration.
#include "bsp/usb_server/usb_descriptors.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint32_t kOtpMagic = 0x4F545044;  // "OTPD"

const char* const kStrings[kStringCount + 1] = {
    nullptr, "Quorvane Software, Inc.", "Quorvane Probe(tm)",
    nullptr, "Default Configuration",   "Primary Interface"};

void Put16(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}

}  // namespace

void BuildDeviceDescriptor(const UsbIdentity* id, uint8_t d[kDeviceDescriptorBytes]) {
  d[0] = kDeviceDescriptorBytes;
  d[1] = 0x01;
  Put16(d + 2, 0x0200);
  d[4] = d[5] = d[6] = 0;
  d[7] = id->ControlPacketSize;
  Put16(d + 8, id->Vendor);
  Put16(d + 10, id->Product);
  Put16(d + 12, 0x0100);
  d[14] = 1;
  d[15] = 2;
  d[16] = 3;
  d[17] = 1;
}

void BuildConfigurationTree(uint32_t in_endpoint, uint32_t out_endpoint, uint32_t packet_size,
                            uint8_t t[kConfigurationTreeBytes]) {
  const uint8_t configuration[9] = {0x09, 0x02, kConfigurationTreeBytes, 0, 1, 1, 4, 0xC0, 1};
  const uint8_t interface[9] = {0x09, 0x04, 0, 0, 2, 0xFF, 0, 0, 5};
  memcpy(t, configuration, 9);
  memcpy(t + 9, interface, 9);
  uint8_t* in = t + 18;
  uint8_t* out = t + 25;
  in[0] = out[0] = 0x07;
  in[1] = out[1] = 0x05;
  in[2] = uint8_t(0x80 | in_endpoint);
  out[2] = uint8_t(out_endpoint);
  in[3] = out[3] = 0x02;
  Put16(in + 4, packet_size);
  Put16(out + 4, packet_size);
  in[6] = out[6] = 0;
}

uint32_t BuildStringDescriptor(const UsbIdentity* id, uint32_t index, uint8_t* out, uint32_t room) {
  if (index == 0) {
    if (room < 4) return 0;
    const uint8_t languages[4] = {0x04, 0x03, 0x09, 0x04};
    memcpy(out, languages, 4);
    return 4;
  }
  if (index > kStringCount) return 0;
  const char* text = index == 3 ? id->Serial : kStrings[index];
  uint32_t n = uint32_t(strlen(text));
  uint32_t most = (room < 255 ? room : 255) / 2;
  if (most == 0) return 0;
  if (n > most - 1) n = most - 1;
  out[0] = uint8_t(2 + 2 * n);
  out[1] = 0x03;
  for (uint32_t i = 0; i < n; i++) {
    out[2 + 2 * i] = uint8_t(text[i]);
    out[3 + 2 * i] = 0;
  }
  return 2 + 2 * n;
}

void FormatSerialNumber(uint32_t magic, int32_t serial, char out[kSerialTextBytes]) {
  snprintf(out, kSerialTextBytes, "%d", magic == kOtpMagic ? int(serial) : -1);
}
