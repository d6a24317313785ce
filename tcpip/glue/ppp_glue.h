// The PPP glue: one PPP interface on one serial IODevice ("SerialDev%d"), set up at server
// start from the configuration device's PPP items, and that interface's driver.  A board that
// publishes no configuration device runs without PPP.
//
// The device runs in buffer mode when it has registers 0x50 and 0x34 (four 128-byte buffers
// kept posted, each handed up when the device reports it filled), else in character mode (one
// read of register 0x22 per character the device reports).  Frames go out as copies, one
// block write per chunk; the device's completion event frees the copy.  A write the device
// refuses as busy is held and written again, in order, once one of its writes has finished.  Every line of the
// glue runs in the InetServer task: in the server's start, in the stack's calls and in the
// device job's handler.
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

// A copy the device was too busy to take: it goes out, in order, once a write has finished.
struct PppHeldWrite {
  NetPacket* packet;
  uint32_t length;
};
// Copies held at most while the device is busy: a line that never drains loses frames beyond
// these rather than holding the stack.
constexpr uint32_t kPppHeldWrites = 16;
// Copies the device has taken and not yet reported: the close's reset drops them with their
// events, so the close frees them.  More than these out makes the device count as busy (the
// 16550's queue takes 32).
constexpr uint32_t kPppWrittenCopies = 64;

struct PppGlueRecord {
  Object device;                          // the procured serial IODevice
  NetInterface* interface;                // the PPP interface
  PppRxBuffer rxBuffers[kPppRxBuffers];   // posted receive buffers (buffer mode)
  const void* currentEvent;               // the event handed up while the stack receives
  int32_t bufferMode;                     // 1: posted buffers; 0: character mode
  uint32_t pendingCharacters;             // reported and not yet read (character mode)
  Object activity;                        // the Activity of the glue's device job
  int32_t server;                         // 1: the server form ("PPSERVASYNC"); 0: client
  int32_t inHandler;                      // the job's handler runs: it re-arms the job itself
  PppHeldWrite held[kPppHeldWrites];      // copies waiting for room in the device, oldest first
  uint32_t heldTake, heldPut;             // never wrapped; slot = index mod kPppHeldWrites
  NetPacket* written[kPppWrittenCopies];  // copies out at the device (0: a free entry)
};

// Device events, as the serial device reports them (16 bytes each).
struct PppDeviceEvent {
  uint32_t type, a, b, c;
};
enum : uint32_t {
  kPppEventNone = 0,
  kPppEventReadDone = 1,
  kPppEventWriteDone = 2,
  kPppEventRegisterWritten = 4,
  kPppEventCharacters = 7,
  kPppEventReadAborted = 0x0D,
  kPppEventWriteAborted = 0x0E,
  kPppEventReset = 0x13,
};

// The serial device's registers the glue uses.
enum : uint32_t {
  kPppRegisterCharacter = 0x22,
  kPppRegisterBufferSize = 0x34,
  kPppRegisterReceiveMode = 0x4D,
  kPppRegisterReset = 0x4F,
  kPppRegisterBufferCount = 0x50,
  kPppRegisterTransmitMode = 0x54,
};

// How long the open waits for the device: each wait, and how many waits at most (for the
// transmit mode's acknowledgement, and for a busy device to take the receive mode).
constexpr uint32_t kPppOpenWaitMs = 500;
constexpr uint32_t kPppOpenWaits = 8;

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
// Sets the PPP options from the configuration and configures the interface's address, which
// opens the link: 0, 1 when an option or the address failed, or the configuration's error.
Error pppGlueConfigure(PppGlueRecord* record);

// The interface's driver.
int32_t pppGlueOpen(NetInterface* interface);
int32_t pppGlueClose(NetInterface* interface);
int32_t pppGlueSend(NetInterface* interface, uint8_t* data, uint32_t length, int32_t last);
int32_t pppGlueReceive(NetInterface* interface, uint8_t** data, uint32_t* length,
                       NetPacket** packet);
// The device job: every event the device queued, then the job armed again.
void pppHandleDeviceEvent(uint32_t record);
// The owner callback of the PPP link: a link that went down is started again.
int32_t pppGlueLinkEvent(NetInterface* interface, int32_t event);
// CHAP's secret look-up and PAP's check over the configured name, secret and password.
const char* pppGlueChapSecret(const char* userName);
int32_t pppGluePapCheck(const char* userName, const char* password);

// The glue's state, for tests.
extern PppGlueRecord pppGlueRecord;
extern uint32_t pppGlueInterfaces;
void pppGlueReset();
