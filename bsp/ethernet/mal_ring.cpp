// MAL descriptor rings: appending, the gathered transmit and compaction.
#include "bsp/ethernet/mal_ring.h"

#include <string.h>

#include "probe/lib/pb_byteorder.h"

namespace {
// The mask wraps the index, so slot + 1 after slot 255 is slot 0.
uint8_t* at(const MalRing* r, uint32_t index) { return r->Descriptors + (index & 0xFF) * 8; }
}  // namespace

uint16_t malDescriptorControl(const MalRing* r, uint32_t i) { return pb_be16_load(at(r, i)); }
uint16_t malDescriptorLength(const MalRing* r, uint32_t i) { return pb_be16_load(at(r, i) + 2); }
uint32_t malDescriptorAddress(const MalRing* r, uint32_t i) { return pb_be32_load(at(r, i) + 4); }

void malRingClear(MalRing* r) {
  memset(r->Descriptors, 0, kMalRingBytes);
  r->Head = r->Tail = 0;
}

Error malRingAppendTransmit(MalRing* r, const MessageBuffer* list, uint32_t count,
                            uint32_t cookie, uint32_t source) {
  // Without this check an empty list would return Success with no descriptor to carry the cookie.
  if (count == 0) return IllegalLength;
  for (uint32_t i = 0; i < count; ++i)
    if (list[i].Length == 0 || list[i].Length > kMalMaximumLength) return IllegalLength;
  // Room leaves one slot unused, so clearing the slot after the frame's last one never hits an
  // outstanding descriptor.
  if (malRingRoom(r) < count) return Failure;
  uint32_t first = r->Head;
  uint16_t first_control = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // With Head 254 and three buffers, the slots are 254, 255 and 0, and Head ends at 1.
    uint32_t slot = (first + i) & 0xFF;
    bool last = i + 1 == count;
    // The descriptor after the new one is not ready: the MAL stops there.
    pb_be16_store(at(r, slot + 1), 0);
    r->Cookie[slot] = last ? cookie : 0;
    r->Source[slot] = last ? source : kMalGatherPart;
    pb_be32_store(at(r, slot) + 4, list[i].Address);
    pb_be16_store(at(r, slot) + 2, uint16_t(list[i].Length));
    // A three-buffer frame gets 0x8300, 0x8300 and 0x9700, so only its end raises an interrupt.
    uint16_t control = kMalReady | kMalTxEmacBits | (last ? kMalLast | kMalInterrupt : 0);
    if (i == 0)
      first_control = control;
    else
      pb_be16_store(at(r, slot), control);
  }
  pb_be16_store(at(r, first), first_control);
  r->Head = (first + count) & 0xFF;
  return Success;
}

Error malRingAppendReceive(MalRing* r, uint32_t address, uint32_t cookie) {
  if (malRingRoom(r) == 0) return Failure;
  uint32_t slot = r->Head;
  r->Cookie[slot] = cookie;
  pb_be32_store(at(r, slot) + 4, address);
  pb_be16_store(at(r, slot) + 2, 0);
  // Stored after the address and length, because the empty bit (0x9C00 in all) hands the slot to
  // the MAL.
  pb_be16_store(at(r, slot), kMalEmpty | kMalLast | kMalFirst | kMalInterrupt);
  r->Head = (slot + 1) & 0xFF;
  return Success;
}

void malRingCompact(MalRing* r) {
  // The outstanding descriptors already start at slot 0, and Head equals their count.
  if (r->Tail == 0) return;
  // With Tail 250 and Head 4, n is 10: slots 250 to 255 and 0 to 3 become 0 to 9.
  uint32_t n = malRingOutstanding(r);
  // Gathered in order first: with the ring wrapped, copying in place (forward or backward)
  // would write over descriptors not yet moved.
  static uint8_t scratch[kMalRingBytes];
  // These static arrays serve every ring, so two compactions must not overlap.
  static uint32_t cookies[kMalRingLength], sources[kMalRingLength];
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t from = (r->Tail + i) & 0xFF;
    memcpy(scratch + i * 8, at(r, from), 8);
    cookies[i] = r->Cookie[from];
    sources[i] = r->Source[from];
  }
  // Live descriptors vanish until the copy below, so the MAL must not be working on this ring
  // meanwhile.
  memset(r->Descriptors, 0, kMalRingBytes);
  memcpy(r->Descriptors, scratch, n * 8);
  for (uint32_t i = 0; i < kMalRingLength; ++i) {
    r->Cookie[i] = i < n ? cookies[i] : 0;
    r->Source[i] = i < n ? sources[i] : 0;
  }
  r->Head = n;
  r->Tail = 0;
}
