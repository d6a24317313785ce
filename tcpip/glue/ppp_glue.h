// The PPP glue: one PPP interface on one serial IODevice ("SerialDev%d"), set up at server
// start from the configuration device's PPP items.  A board that publishes no configuration
// device runs without PPP.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

struct NetInterface;
struct NetPacket;

constexpr uint32_t kPppRxBuffers = 4;
constexpr uint32_t kPppRxBufferBytes = 128;

// One posted receive buffer: the driver packet it lies in and the MessageBuffer the device
// fills.
struct PppRxBuffer {
  NetPacket* packet;
  MessageBuffer buffer;
};

struct PppGlueRecord {
  Object device;                          // the procured serial IODevice
  NetInterface* interface;                // the PPP interface
  PppRxBuffer rxBuffers[kPppRxBuffers];   // posted receive buffers (buffer mode)
  const void* currentEvent;               // the event handed up while the stack receives
  int32_t bufferMode;                     // 1: posted buffers; 0: character mode
  uint32_t pendingCharacters;             // reported and not yet read (character mode)
  Object activity;                        // the Activity of the glue's device job
  int32_t server;                         // 1: the server form ("PPSERVASYNC"); 0: client
};

// The configuration items the glue reads.
enum : uint32_t {
  kPppItemUserName = 0x42,
  kPppItemPapPassword = 0x43,
  kPppItemClientName = 0x44,
  kPppItemClientSecret = 0x45,
  kPppItemChapSecret = 0x46,
  kPppItemRequireChap = 0x47,
  kPppItemRequirePap = 0x49,
  kPppItemAddress = 0x4A,
  kPppItemPort = 0x5C,
};

// Server start: reads item 0x5C and creates the one PPP interface it names (-1: none).
Error pppGlueStart();
// Procures "SerialDev<port>" and creates the interface on it.
Error pppGlueCreate(PppGlueRecord* record, int32_t port);

// The glue's state, for tests.
extern PppGlueRecord pppGlueRecord;
extern uint32_t pppGlueInterfaces;
void pppGlueReset();
