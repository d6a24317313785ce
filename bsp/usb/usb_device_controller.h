// The public face of the IODevice "USBDeviceController": what a client AddressSpace (the USB
// server, a test program) needs to drive the board's USB device port through the kernel's
// IODevice calls.  The kernel-side layer behind it is udc_layer.h; the chip driver under that
// is net2272.h.
//
// Endpoints are numbered 0 to 15, each with an IN state (device to host: the IODevice Write
// call) and an OUT state (host to device: the IODevice Read call).  Endpoint 0 is the control
// endpoint and is configured in both directions from start-up and after every bus reset.
//
// Transfers.  Read/Write (blockType = flags, blockNumber = transfer id, a MessageBuffer list):
// the low byte of the block number is the endpoint, the rest is the caller's and comes back in
// the completion event.  The list runs up to and including the first entry whose Flags has
// kUdcLastBuffer, 16 entries at most.  Each started transfer ends in exactly one event (read
// with status 2) unless it is aborted through register 13/14.
//
// Answers beyond the plain ones:
//   IllegalBlockNumber (149)  endpoint 16 or more, or its state not configured
//   TooManyOutstandingRequests (205)  the endpoint already has a transfer, endpoint 0's other
//                             direction has one, or the event ring has no room left for the
//                             completion this transfer would owe (read the events first)
//   TransferFailed (82)       a bus reset is pending: read its event (status 2) first
//   UserSuspended (75)        the endpoint is halted
//   IllegalBlockType (150)    unknown flag bits
//   TooManyBuffers (22)       no kUdcLastBuffer entry within 16
//   IllegalLength (86)        a Write of 0 bytes that owes no zero-length packet
#pragma once

#include <stdint.h>

// The name the kernel registers the IODevice under.
#define USB_DEVICE_CONTROLLER_NAME "USBDeviceController"

constexpr uint32_t kUdcEndpoints = 16;
constexpr uint32_t kUdcEventRingRecords = 32;
constexpr uint32_t kUdcMaximumBuffers = 16;
// The MessageBuffer Flags bit that ends a transfer's buffer list.
constexpr uint32_t kUdcLastBuffer = 0x80;
// The endpoint lives in the low byte of the block number (transfer id).
constexpr uint32_t kUdcEndpointMask = 0xFF;

// Read (OUT) flags.
constexpr uint32_t kUdcReadEndOnShortPacket = 1;  // a packet shorter than the maximum ends it
// Write (IN) flags.
constexpr uint32_t kUdcWriteZeroLengthWhenExact = 1;  // a total that is a whole number of
                                                      // packets (0 included) ends with a ZLP
constexpr uint32_t kUdcWriteZeroLengthOnly = 2;       // send no data; with bit 0: one ZLP

// Status numbers (low 16 bits of the status word).
constexpr uint32_t kUdcStatusEndpointConfig = 1;  // WriteStatus, 24 bytes of UdcEndpointConfig
constexpr uint32_t kUdcStatusEvent = 2;           // ReadStatus, 16 bytes of UdcEvent

// Register numbers; values are u32.  R: readable, W: writable.  Every other number answers
// IllegalRegisterNumber (151) both ways.
namespace UdcRegister {
constexpr uint32_t Address = 1;            // R: USB address; W: set 1 to 127 (else IllegalAddress)
constexpr uint32_t BusPower = 2;           // R: 0 or 1
constexpr uint32_t Connected = 3;          // R: 0 or 1; W: non-zero attaches, 0 detaches
constexpr uint32_t InfoWord4 = 4;          // R
constexpr uint32_t InfoWord5 = 5;          // R
constexpr uint32_t InfoWord6 = 6;          // R
constexpr uint32_t StallControl = 8;       // W: stall control endpoint n
constexpr uint32_t HaltIn = 9;             // W: halt IN endpoint n
constexpr uint32_t HaltOut = 10;           // W: halt OUT endpoint n
constexpr uint32_t ClearHaltIn = 11;       // W
constexpr uint32_t ClearHaltOut = 12;      // W
constexpr uint32_t AbortIn = 13;           // W: abort the IN transfer of n (no event)
constexpr uint32_t AbortOut = 14;          // W: abort the OUT transfer of n (no event)
constexpr uint32_t FrameNumber = 0x11;     // R
constexpr uint32_t FullSpeed = 0x12;       // R: 1 at full speed, 0 at high speed
constexpr uint32_t ControlPacketSize = 0x13;  // R: endpoint-0 maximum packet size; W
constexpr uint32_t EndpointCount = 0x14;   // R: 16
constexpr uint32_t LastConfigured = 0x15;  // R: endpoint of the last successful configuration
constexpr uint32_t TestMode = 0x18;        // W: enter USB test mode 1 to 5
}  // namespace UdcRegister

// Status record 2: one event, or type 0 when none is queued.  Bus-state changes come first
// (reset, then suspend, then resume), then the completion ring in order.
struct UdcEvent {
  uint32_t Type;
  uint32_t Flags;
  uint32_t Length;  // bytes transferred; for an IN completion the sum of the list's lengths
  uint32_t Id;      // the transfer's block-number word; for kUdcEventBusState the bus state
};
static_assert(sizeof(UdcEvent) == 16, "status record 2 is 16 bytes");

constexpr uint32_t kUdcEventNone = 0;
constexpr uint32_t kUdcEventOutComplete = 1;
constexpr uint32_t kUdcEventInComplete = 2;
constexpr uint32_t kUdcEventOutEndedEarly = 0x0D;
constexpr uint32_t kUdcEventInEndedEarly = 0x0E;
constexpr uint32_t kUdcEventBusState = 0x13;

// Event flags.  On an OUT completion: the transfer ended with an 8-byte setup packet.  On an
// early end: the transfer was ended by the controller (reset, setup, release) rather than by a
// setup packet arriving into a receive that already held data (flags 0).
constexpr uint32_t kUdcEventFlagSetup = 2;
constexpr uint32_t kUdcEventFlagEndedByController = 2;

// Bus states in the Id word of a kUdcEventBusState record.
constexpr uint32_t kUdcBusReset = 0, kUdcBusSuspend = 1, kUdcBusResume = 2;

// Status record 1: configure or unconfigure one endpoint.
struct UdcEndpointConfig {
  int16_t Endpoint;       // 1 to 15, or -1 for any free endpoint (read register 0x15 after)
  uint16_t Reserved0;
  uint32_t Direction;     // kUdcDirectionIn or kUdcDirectionOut
  uint32_t Type;          // kUdcType*, or kUdcTypeUnconfigure
  uint16_t MaximumPacketSize;  // 1 to 512; 0 answers IllegalLength
  uint16_t Reserved1;
  uint32_t Reserved2;
  uint8_t Reserved3[4];
};
static_assert(sizeof(UdcEndpointConfig) == 24, "status record 1 is 24 bytes");

constexpr int16_t kUdcAnyEndpoint = -1;
constexpr uint32_t kUdcDirectionIn = 0, kUdcDirectionOut = 1;
constexpr uint32_t kUdcTypeControl = 0, kUdcTypeIsochronous = 1, kUdcTypeBulk = 2,
                   kUdcTypeInterrupt = 3, kUdcTypeUnconfigure = 4;
