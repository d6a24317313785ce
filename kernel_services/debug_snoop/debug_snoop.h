// "DebugSnoopDev": the kernel IODevice through which the TCP/IP server hands the kernel the
// UDP datagrams for ports 2220 (the debug agent) and 2221 (the mini-stack's TFTP client) while
// it holds the Ethernet, and collects the kernel's outgoing datagrams from a 16-slot ring; and
// through which the supervisor's console runs kernel debug shell commands.
#pragma once

#include <stdint.h>

#include "kernel/devices/iodevice.h"

// One datagram through the device (big-endian words).  Written to the device: the source
// address and port, the local port (2220 or 2221) and the payload; read from it: the
// destination address and port, the source port and the payload.  Length 0: a free slot.
struct SnoopDatagram {
  uint8_t RemoteAddress[4];
  uint8_t RemotePort[4];
  uint8_t LocalPort[4];
  uint8_t Length[4];
  uint8_t Data[1000];
};
static_assert(sizeof(SnoopDatagram) == 1016, "a ring slot is 1016 bytes");
constexpr uint32_t kSnoopHeaderBytes = 16;
constexpr uint32_t kSnoopSlots = 16;
constexpr uint32_t kSnoopPayloadLimit = sizeof(SnoopDatagram::Data);
constexpr uint32_t kSnoopShellBytes = 256;

// The device's block types for ReadMemoryRegion.
constexpr uint32_t kSnoopShellRequest = 0, kSnoopFetch = 1;

extern IODeviceRecord DebugSnoopRecord;

// The agent's start: the ring emptied, then the device registered.
void DebugSnoopStart();
void CreateDebugSnoopDevice();
void DebugSnoopInitRing();
// A datagram from the kernel (the agent's replies, TFTP requests and ACKs) into the ring; a
// full ring, an empty datagram or one longer than a slot is dropped.
void DebugSnoopQueueDatagram(const uint8_t* data, uint32_t length, uint32_t local_port,
                             uint32_t remote_port, uint32_t remote_address);
// The shell's output routine for a request: one line into the caller's buffer.
void DebugSnoopCollectOutput(const char* text);

// The slots.
Error DebugSnoopOpen(IODeviceRecord* record);
Error DebugSnoopRead(IODeviceRecord* record, uint32_t type, uint32_t block, uint32_t buffer,
                     uint32_t length);
Error DebugSnoopWrite(IODeviceRecord* record, uint32_t type, uint32_t block, uint32_t buffer,
                      uint32_t length);
Error DebugSnoopStatus(IODeviceRecord* record, uint32_t number, uint32_t* value);
Error DebugSnoopReset(IODeviceRecord* record);
