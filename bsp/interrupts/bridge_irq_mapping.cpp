// The bridge mapping records live in a static pool: registrations happen at driver start and
// are never undone, so the pool only grows, and the list is changed with interrupts off, as
// all of the framework's state is.
#include "bsp/interrupts/bridge_irq_mapping.h"

#include "kernel/processor/processor.h"

BridgeIrqMapping* BridgeIrqMappings;
uint32_t BridgeIrqMappingCount;

namespace {

BridgeIrqMapping pool[kBridgeIrqMappingLimit];

// The device number: bits 11 to 15 of the configuration address.
inline uint32_t DeviceNumber(uint64_t config_address) {
  return uint32_t(config_address >> 11) & 0x1F;
}

Error RotatePin(const BridgeIrqMapping*, uint64_t config_address, uint32_t pin,
                uint32_t* routed_pin, uint32_t* level) {
  if (pin < 1 || pin > 4) return ArgumentError;
  if (routed_pin) *routed_pin = (pin - 1 + DeviceNumber(config_address)) % 4 + 1;
  if (level) *level = kBridgeIrqLevel;
  return Success;
}

uint32_t Query(const uint32_t* device, uint32_t* claimed) {
  if (!device || !(device[2] & kBridgeIrqClaimBit)) return 1;
  if (claimed) *claimed = 1;
  return 0;
}

Error Register(const uint32_t* registrant, BridgeIrqMapping** mapping) {
  if (!registrant) return ArgumentError;
  uint32_t state = GetInterruptState();
  DisableInterrupts();
  if (BridgeIrqMappingCount >= kBridgeIrqMappingLimit) {
    SetInterruptState(state);
    return MaximumNumberOfResourcesExceeded;
  }
  BridgeIrqMapping* r = &pool[BridgeIrqMappingCount++];
  *r = BridgeIrqMapping{};
  r->Bus = (registrant[0] >> 8) & 0xFFFF;
  r->Class = kBridgeIrqMappingClass;
  r->Map = RotatePin;
  BridgeIrqMapping* head = BridgeIrqMappings;
  if (head && head->Bus == r->Bus) {
    // A new registration for the bus at the head replaces it there and keeps it behind.
    r->Predecessor = head;
    r->Next = head->Next;
  } else {
    r->Next = head;
  }
  BridgeIrqMappings = r;
  SetInterruptState(state);
  if (mapping) *mapping = r;
  return Success;
}

}  // namespace

// Kept in the image although nothing here refers to it: a driver of a board with a bridge
// finds it by its name.
__attribute__((used, retain)) const BridgeIrqMappingService BridgeIrqMappingDescriptor = {
    "Bridge IRQ Mapping", Query, Register};
