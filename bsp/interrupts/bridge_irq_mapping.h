// The "Bridge IRQ Mapping" service: how a PCI bridge's interrupt pins reach the interrupt
// controllers.  A bridge driver registers one mapping record per bus it serves; the record's
// mapping operation turns a device's interrupt pin into the pin the bridge routes it to (the
// usual rotation by device number) and the interrupt level it arrives at.  This board has no
// PCI bridge whose driver would look the service up, but the descriptor is part of the
// interrupt framework that other boards' drivers find it in.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

struct BridgeIrqMapping;

// Maps a device's interrupt pin (1 INTA to 4 INTD) at a 64-bit configuration address to the
// routed pin and the level it interrupts at.  A pin outside 1 to 4 (0 is "no interrupt")
// answers ArgumentError and sets nothing.
typedef Error (*BridgeIrqMapOperation)(const BridgeIrqMapping* mapping, uint64_t config_address,
                                       uint32_t pin, uint32_t* routed_pin, uint32_t* level);

// One registration: 32 bytes.
struct BridgeIrqMapping {
  uint32_t Bus;    // the key: the middle two bytes of the registrant's first word
  uint32_t Class;  // kBridgeIrqMappingClass
  BridgeIrqMapOperation Map;
  BridgeIrqMapping* Predecessor;  // the record of the same key that this one took the place of
  BridgeIrqMapping* Next;         // the next record of the list
  uint32_t Reserved[3];
};
static_assert(sizeof(BridgeIrqMapping) == 32, "a mapping record is 32 bytes");

struct BridgeIrqMappingService {
  const char* Name;  // "Bridge IRQ Mapping"
  // 0 with *claimed = 1 when the device record (its third word) says the bridge's pins are
  // mapped by this service; 1 otherwise, *claimed untouched.
  uint32_t (*Query)(const uint32_t* device, uint32_t* claimed);
  // Adds a mapping record for the registrant's bus, first in the list; the record is
  // answered through *mapping when that is not null.
  Error (*Register)(const uint32_t* registrant, BridgeIrqMapping** mapping);
};

constexpr uint32_t kBridgeIrqMappingClass = 0x20000;
constexpr uint32_t kBridgeIrqMappingLimit = 256;
constexpr uint32_t kBridgeIrqLevel = 5000;
constexpr uint32_t kBridgeIrqClaimBit = 0x10000;

extern const BridgeIrqMappingService BridgeIrqMappingDescriptor;

// The list, newest first, and the number of records taken from the pool, for inspection.
extern BridgeIrqMapping* BridgeIrqMappings;
extern uint32_t BridgeIrqMappingCount;
