// One MAL descriptor ring of the PPC440 Ethernet driver: 256 descriptors of 8 bytes in the
// board's descriptor memory (big-endian: u16 control/status, u16 length, u32 buffer address),
// with the driver's cookie and source per slot.  Empty when head = tail, full when head + 1 =
// tail (mod 256): at most 255 outstanding.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/objects/types.h"

constexpr uint32_t kMalRingLength = 256;
constexpr uint32_t kMalRingBytes = kMalRingLength * 8;

// Descriptor control bits.
constexpr uint16_t kMalReady = 0x8000, kMalEmpty = 0x8000, kMalLast = 0x1000,
                   kMalFirst = 0x0800, kMalInterrupt = 0x0400;
// The EMAC's transmit control bits: generate the check sequence, pad short frames.
constexpr uint16_t kMalTxEmacBits = 0x0300;
constexpr uint16_t kMalTxFailed = 0x02F2, kMalRxBad = 0x03FF;
constexpr uint32_t kMalMaximumLength = 0xFFF;
// The source of a transmit slot that is not the end of its frame: its completion is not
// reported (the frame is reported once, at its last descriptor).
constexpr uint32_t kMalGatherPart = 0xFFFFFFFFu;

struct MalRing {
  uint8_t* Descriptors;  // kernel address of the 256 descriptors
  uint32_t Cookie[kMalRingLength];
  uint32_t Source[kMalRingLength];
  uint32_t Head, Tail;
};

inline uint32_t malRingOutstanding(const MalRing* r) { return (r->Head - r->Tail) & 0xFF; }
inline uint32_t malRingRoom(const MalRing* r) { return kMalRingLength - 1 - malRingOutstanding(r); }

uint16_t malDescriptorControl(const MalRing* r, uint32_t index);
uint16_t malDescriptorLength(const MalRing* r, uint32_t index);
uint32_t malDescriptorAddress(const MalRing* r, uint32_t index);

// Zeroes every descriptor and the indices.
void malRingClear(MalRing* r);
// One frame gathered from count buffers: every entry 1 to 0xFFF bytes (else IllegalLength) and
// room for all of them (else Failure), both checked before any descriptor changes.  Each
// descriptor is ready with the EMAC bits; the last one also last and interrupt, and only it
// carries the cookie and source.  The first descriptor's control word is written last, so the
// MAL never starts on a frame that is not all there.
Error malRingAppendTransmit(MalRing* r, const MessageBuffer* list, uint32_t count,
                            uint32_t cookie, uint32_t source);
// One empty receive descriptor for a buffer; Failure when the ring is full.
Error malRingAppendReceive(MalRing* r, uint32_t address, uint32_t cookie);
// Moves the outstanding descriptors, in order and with their cookies and sources, to the start
// of the ring (head = count, tail = 0) and zeroes the rest.
void malRingCompact(MalRing* r);
