// The USB server's state: one record, zeroed at start, shared by the start-up, the standard
// requests and the transfer service.
#pragma once

#include <stdint.h>

#include "bsp/usb_server/udc_client.h"
#include "bsp/usb_server/usb_marshall.h"

constexpr uint32_t kDescriptorBufferBytes = 4096;

struct UsbServerState {
  UdcClient* Client;
  uint8_t Descriptors[kDescriptorBufferBytes];
  uint32_t BulkPacketSize;  // 512 at high speed, 64 at full speed
  uint32_t Enabled;
  UsbInterface Interface;
};

// The bulk endpoints: both number 2 (0x82 IN, 0x02 OUT).
constexpr uint32_t kBulkEndpoint = 2;

void EnableUsbLink(UsbServerState* state);
void DisableUsbLink(UsbServerState* state);
void DeconfigureDevice(UsbServerState* state);
