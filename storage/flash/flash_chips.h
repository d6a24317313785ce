// The chip drivers: parts that sit on a board in a way the command-set drivers cannot drive as
// they are, each with an identification hook and the operations that differ.
#pragma once

#include <stdint.h>

#include "storage/flash/flash.h"

// Four 16-bit AMD parts on a 64-bit bus, in three wirings: standard, byte-reversed lanes
// (the command byte in the upper byte of each lane) and bit-reversed lanes.
extern const FlashChipOps Am29x4StandardOps;
extern const FlashChipOps Am29x4ByteReversedOps;
extern const FlashChipOps Am29x4BitReversedOps;
extern const FlashBusAccessors Am29x4StandardAccessors;
extern const FlashBusAccessors Am29x4ByteReversedAccessors;
extern const FlashBusAccessors Am29x4BitReversedAccessors;
uint32_t AM29X4_identifyLV160DB(uint32_t base);
uint32_t AM29X4_identifyLV160DT(uint32_t base);
uint32_t AM29X4_identifyDL323DB_BR(uint32_t base);
uint32_t AM29X4_identifyDL322DTR(uint32_t base);
// The Am29LV800B four-wide rows: erases are issued without waiting.
extern const FlashChipOps Am29LV800x4Ops;
uint32_t AM29X4_identifyLV800BT(uint32_t base);
uint32_t AM29X4_identifyLV800BB(uint32_t base);

// One x8/x16 AMD-type part used x8 on an 8-bit bus: hooks by device byte.
uint32_t AMDX8_identifyLV800BT(uint32_t base);
uint32_t AMDX8_identifyLV800BB(uint32_t base);
uint32_t AMDX8_identifyLV160BT(uint32_t base);
uint32_t AMDX8_identifyLV160BB(uint32_t base);
uint32_t AMDX8_identifyLV320DT(uint32_t base);
uint32_t AMDX8_identifyLV320DB(uint32_t base);
uint32_t AMDX8_identifyM29W800AB(uint32_t base);

// The flash of an ST PSD, on a 16-bit and on an 8-bit bus.
uint32_t PSD_identify16(uint32_t base);
uint32_t PSD_identify8(uint32_t base);
extern const FlashChipOps Psd16Ops;
extern const FlashChipOps Psd8Ops;

// OKI microcontroller flash.
uint32_t OKI_identify4003(uint32_t base);
uint32_t OKI_identify4002(uint32_t base);
extern const FlashChipOps OkiOps;

// Atmel AT49 parts (two banks) and the AT49BV6416 with its sector locks.
extern const FlashChipOps At49Ops;
extern const FlashChipOps At49bv6416Ops;

// Atmel AT29 parts, programmed a sector at a time through a RAM copy of the sector.
extern const FlashChipOps At29Ops;
extern const FlashBusAccessors At29Accessors;
// Forgets a buffered sector without writing it (for tests that start the system afresh).
void AT29_discardBuffer(void);

// Eight Am29PDL128G interleaved word by word on a 32-bit bus.
uint32_t PDL128G_identify(uint32_t base);
extern const FlashChipOps Pdl128gOps;
extern const FlashBusAccessors Pdl128gAccessors;

// Two Am29F040B on one 8-bit bus, the second selected by address bit 2.
uint32_t OSPREY_identify(uint32_t base);
extern const FlashChipOps OspreyOps;
extern const FlashBusAccessors OspreyAccessors;

// Sharp module of four 8-bit chips on a 32-bit bus.
uint32_t SHARP_identifyModule(uint32_t base);
extern const FlashChipOps SharpModuleOps;
extern const FlashBusAccessors SharpModuleAccessors;

// Intel B3 parts whose data is stored byte-swapped (16-bit commands unchanged).
uint32_t B3SWAP_identifyT(uint32_t base);
uint32_t B3SWAP_identifyB(uint32_t base);
extern const FlashChipOps B3SwappedOps;

// A J3 part with its byte lanes reversed.
uint32_t J3BR_identify(uint32_t base);
extern const FlashChipOps J3ReversedOps;

// J3/J5 parts used x8.
uint32_t J3X8_identify320J3(uint32_t base);
uint32_t J3X8_identify640J3(uint32_t base);
uint32_t J3X8_identify128J3(uint32_t base);
uint32_t J3X8_identify320J5(uint32_t base);
uint32_t J3X8_identify640J5(uint32_t base);
uint32_t J3X8_identify256J3(uint32_t base);
extern const FlashChipOps J3x8Ops;

// Wide Intel layouts.
uint32_t J3X4_identifyCustom(uint32_t base);
uint32_t B5X4_identify(uint32_t base);
uint32_t F3X4_identify160T(uint32_t base);
uint32_t J3X4_identify640(uint32_t base);
uint32_t J3X4_identify128(uint32_t base);
uint32_t C3X4_identify320T(uint32_t base);
extern const FlashChipOps C3x4Ops;
uint32_t J3ON64_identify(uint32_t base);
extern const FlashChipOps J3On64Ops;
extern const FlashBusAccessors J3On64Accessors;

// MCU-internal flash and SyncFlash.
uint32_t C3F_identify(uint32_t base);
extern const FlashChipOps C3fOps;
extern const FlashBusAccessors C3fAccessors;
extern const FlashChipOps H7fOps;
extern const FlashBusAccessors H7fAccessors;
extern const FlashChipOps SyncFlashOps;
extern const FlashBusAccessors SyncFlashAccessors;
