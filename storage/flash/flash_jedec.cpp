// JEDEC identification: the read-identifier command of Intel-type parts and the autoselect
// command of AMD-type parts, tried in several layouts, so that the ids and the wiring select a
// row of the device table.
//
// Every phase that found the part ends with read array written to every unit of the bus it
// found, so that a part identified here is left in read-array mode whatever the wiring.
#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_probe.h"

namespace {

struct Result {
  uint8_t manufacturer;
  uint16_t device;
  FlashWidth chip;
  FlashWidth bus;
};

bool oddParity(uint32_t value) {
  uint32_t bits = value & 0xFFu;
  uint32_t count = 0;
  for (; bits; bits >>= 1) count += bits & 1u;
  return (count & 1u) != 0;
}

uint8_t r8(uint32_t base, uint32_t i) { return FLASH_readIndexed8(base, i, nullptr); }
uint16_t r16(uint32_t base, uint32_t i) { return FLASH_readIndexed16(base, i, nullptr); }
uint32_t r32(uint32_t base, uint32_t i) { return FLASH_readIndexed32(base, i, nullptr); }
void w8(uint32_t base, uint32_t i, uint8_t v) { FLASH_writeIndexed8(base, i, v, nullptr); }
void w16(uint32_t base, uint32_t i, uint16_t v) { FLASH_writeIndexed16(base, i, v, nullptr); }
void w32(uint32_t base, uint32_t i, uint32_t v) { FLASH_writeIndexed32(base, i, v, nullptr); }

// Read array to every chip of the found layout.
void readArrayAll(uint32_t base, const Result& r, uint8_t command) {
  FLASH_writeIndexedWidth(r.bus, base, 0, FLASH_replicateLayout(r.bus, r.chip, 0, command),
                          nullptr);
}

bool hit(Result* out, uint8_t manufacturer, uint16_t device, FlashWidth chip, FlashWidth bus) {
  out->manufacturer = manufacturer;
  out->device = device;
  out->chip = chip;
  out->bus = bus;
  return true;
}

bool readIdentifier8(uint32_t base, Result* out) {
  w8(base, 0, 0xFF);
  FlashFirstUnits s = FLASH_readFirstUnits(base, BYTE_1);
  w8(base, 0, 0x90);
  if (!FLASH_firstUnitsChanged(base, BYTE_1, s)) return false;
  uint8_t b0 = r8(base, 0);
  if (!oddParity(b0)) return false;
  uint8_t b1 = r8(base, 1), b2 = r8(base, 2), b4 = r8(base, 4), b8 = r8(base, 8);
  bool found = false;
  if (b0 != b1 && b1 != 0 && b1 != 0xFF) found = hit(out, b0, b1, BYTE_1, BYTE_1);
  else if (b0 != b2 && b0 == b1) found = hit(out, b0, b2, BYTE_1, BYTE_2);
  else if (b0 != b4 && b0 == b1) found = hit(out, b0, b4, BYTE_1, BYTE_4);
  else if (b0 != b8 && b0 == b1) found = hit(out, b0, b8, BYTE_1, BYTE_8);
  else {
    w8(base, 1, 0x90);
    w8(base, 2, 0x90);
    w8(base, 3, 0x90);
    b0 = r8(base, 0);
    b1 = r8(base, 1);
    b4 = r8(base, 4);
    if (b0 != b4 && b0 == b1) found = hit(out, b0, b4, BYTE_1, BYTE_4);
    w8(base, 3, 0xFF);
    w8(base, 2, 0xFF);
    w8(base, 1, 0xFF);
  }
  if (found) {
    w8(base, 0, 0xFF);
    readArrayAll(base, *out, 0xFF);
  }
  return found;
}

bool readIdentifier16(uint32_t base, Result* out) {
  w8(base, 0, 0xFF);
  FlashFirstUnits s = FLASH_readFirstUnits(base, BYTE_2);
  w16(base, 0, 0x0090);
  if (!FLASH_firstUnitsChanged(base, BYTE_2, s)) return false;
  uint16_t u0 = r16(base, 0);
  // A 16-bit chip answers its 8-bit manufacturer id with the upper byte clear; a unit whose
  // upper byte is set is one 8-bit chip of a pair answering alone.
  if (!oddParity(u0) || (u0 >> 8) != 0) return false;
  bool found = false;
  uint16_t u1 = r16(base, 1), u2 = r16(base, 2), u4 = r16(base, 4);
  if (u0 != u1 && u0 != u2 && u1 != 0 && u0 == u4) {
    found = hit(out, (uint8_t)u0, u1, BYTE_2, BYTE_2);
  } else {
    w16(base, 1, 0x0090);
    u0 = r16(base, 0);
    u1 = r16(base, 1);
    u2 = r16(base, 2);
    uint16_t u3 = r16(base, 3);
    if (u0 != u2 && u0 == u1 && u2 == u3) {
      found = hit(out, (uint8_t)u0, u2, BYTE_2, BYTE_4);
    } else {
      w16(base, 2, 0x0090);
      u0 = r16(base, 0);
      u2 = r16(base, 2);
      u4 = r16(base, 4);
      uint16_t u6 = r16(base, 6);
      if (u0 != u4 && u0 == u2 && u4 == u6) found = hit(out, (uint8_t)u0, u4, BYTE_2, BYTE_8);
    }
  }
  if (found) {
    w16(base, 0, 0x00FF);
    readArrayAll(base, *out, 0xFF);
  } else {
    w16(base, 0, 0x00FF);
    w16(base, 1, 0x00FF);
    w16(base, 2, 0x00FF);
  }
  return found;
}

bool readIdentifierTwo16(uint32_t base, Result* out) {
  FlashFirstUnits s = FLASH_readFirstUnits(base, BYTE_2);
  w32(base, 0, 0x00900090u);
  if (!FLASH_firstUnitsChanged(base, BYTE_2, s)) return false;
  uint16_t u0 = r16(base, 0);
  bool found = false;
  if (oddParity(u0)) {
    uint16_t u1 = r16(base, 1), u2 = r16(base, 2);
    if (u0 != u2 && u0 == u1) found = hit(out, (uint8_t)u0, u2, BYTE_2, BYTE_4);
  }
  w32(base, 0, 0x00FF00FFu);
  return found;
}

bool readIdentifier32(uint32_t base, Result* out) {
  w32(base, 0, 0x00FF00FFu);
  FlashFirstUnits s = FLASH_readFirstUnits(base, BYTE_4);
  w32(base, 0, 0x00000090u);
  if (!FLASH_firstUnitsChanged(base, BYTE_4, s)) return false;
  uint32_t u0 = r32(base, 0);
  bool found = false;
  if (oddParity(u0)) {
    uint32_t u1 = r32(base, 1), u2 = r32(base, 2);
    if (u0 != u1 && u1 != 0) found = hit(out, (uint8_t)u0, (uint16_t)u1, BYTE_4, BYTE_4);
    else if (u0 != u2 && u0 == u1) found = hit(out, (uint8_t)u0, (uint16_t)u2, BYTE_4, BYTE_8);
  }
  w32(base, 0, 0x000000FFu);
  if (found) readArrayAll(base, *out, 0xFF);
  return found;
}

// The unlock cycles and one command, replicated on every chip of the layout.
void unlockedCommand(FlashWidth width, FlashWidth unit, uint32_t base, uint32_t first,
                     uint32_t second, uint8_t command) {
  FLASH_writeIndexedWidth(width, base, first, FLASH_replicateLayout(width, unit, 0, 0xAA), nullptr);
  FLASH_writeIndexedWidth(width, base, second, FLASH_replicateLayout(width, unit, 0, 0x55), nullptr);
  FLASH_writeIndexedWidth(width, base, first, FLASH_replicateLayout(width, unit, 0, command),
                          nullptr);
}

// Autoselect of 8-bit chips: n chips side by side (writes of n bytes), step 2 in byte mode.
bool autoselect8(uint32_t base, uint32_t n, uint32_t step, uint32_t first, uint32_t second,
                 Result* out) {
  FLASH_ASSERT(n <= 4);
  FlashWidth width = n == 1 ? BYTE_1 : n == 2 ? BYTE_2 : BYTE_4;
  FlashFirstUnits s = FLASH_readFirstUnits(base, BYTE_1);
  unlockedCommand(width, BYTE_1, base, first, second, 0x90);
  bool found = false;
  if (FLASH_firstUnitsChanged(base, BYTE_1, s)) {
    uint8_t b0 = r8(base, 0);
    uint8_t device = r8(base, step * n);
    bool equalLanes = n < 2 || (r8(base, 1) == b0 && (n < 4 || r8(base, 2) == b0));
    if (b0 != device && b0 == r8(base, 4 * step * n) && equalLanes && oddParity(b0))
      found = hit(out, b0, device, BYTE_1, width);
  }
  if (FLASH_firstUnitsChanged(base, BYTE_1, s)) {
    unlockedCommand(width, BYTE_1, base, first, second, 0xF0);
  }
  return found;
}

bool autoselect16(uint32_t base, uint32_t n, uint32_t first, uint32_t second, Result* out) {
  FlashWidth width = n == 1 ? BYTE_2 : n == 2 ? BYTE_4 : BYTE_8;
  FlashFirstUnits s = FLASH_readFirstUnits(base, BYTE_2);
  unlockedCommand(width, BYTE_2, base, first, second, 0x90);
  bool found = false;
  if (FLASH_firstUnitsChanged(base, BYTE_2, s)) {
    uint16_t u0 = r16(base, 0);
    uint16_t device = r16(base, n);
    bool equalLanes = n < 2 || (r16(base, 1) == u0 && (n < 4 || r16(base, 2) == u0));
    if (u0 != device && equalLanes && oddParity(u0) && (u0 >> 8) == 0)
      found = hit(out, (uint8_t)u0, device, BYTE_2, width);
  }
  if (FLASH_firstUnitsChanged(base, BYTE_2, s)) {
    unlockedCommand(width, BYTE_2, base, first, second, 0xF0);
  }
  return found;
}

bool autoselect(uint32_t base, Result* out) {
  w32(base, 0, 0x000000FFu);
  w8(base, 0, 0xF0);
  if (autoselect8(base, 1, 1, 0x555, 0x2AA, out)) return true;
  if (autoselect8(base, 1, 2, 0xAAA, 0x555, out)) return true;
  w16(base, 0, 0x00F0);
  if (autoselect16(base, 1, 0x555, 0x2AA, out)) return true;
  w16(base, 0, 0xF0F0);
  if (autoselect8(base, 2, 1, 0x555, 0x2AA, out)) return true;
  if (autoselect8(base, 2, 2, 0xAAA, 0x555, out)) return true;
  w32(base, 0, 0x00F000F0u);
  if (autoselect16(base, 2, 0x555, 0x2AA, out)) return true;
  w32(base, 0, 0xF0F0F0F0u);
  if (autoselect8(base, 4, 1, 0x555, 0x2AA, out)) return true;
  if (autoselect8(base, 4, 2, 0xAAA, 0x555, out)) return true;
  if (autoselect8(base, 1, 1, 0x5555, 0x2AAA, out)) return true;
  FLASH_writeIndexed64(base, 0, 0x00F000F000F000F0ull, nullptr);
  if (autoselect16(base, 4, 0x555, 0x2AA, out)) return true;
  if (autoselect16(base, 1, 0x5555, 0x2AAA, out)) return true;
  return autoselect16(base, 2, 0x5555, 0x2AAA, out);
}

// Parts that enter their identifier mode only some time after the command (AT29): 16-bit
// commands at 0x5555/0x2AAA word addresses, then a wait.
bool delayedIdentifier(uint32_t base, Result* out) {
  FlashFirstUnits s = FLASH_readFirstUnits(base, BYTE_2);
  w16(base, 0xD555, 0xAAAA);
  w16(base, 0xAAAA, 0x5555);
  w16(base, 0xD555, 0x9090);
  FLASH_delay(20000);
  if (!FLASH_firstUnitsChanged(base, BYTE_2, s)) return false;
  uint16_t u0 = r16(base, 0), u1 = r16(base, 1);
  // The probe reads 16-bit units from a part commanded in 16-bit cycles: a 16-bit part.
  bool found = u0 != u1 && oddParity(u0) && hit(out, (uint8_t)u0, u1, BYTE_2, BYTE_2);
  w16(base, 0xD555, 0xAAAA);
  w16(base, 0xAAAA, 0x5555);
  w16(base, 0xD555, 0xF0F0);
  return found;
}

}  // namespace

uint32_t JEDEC_identify(uint32_t base, uint8_t* manufacturerId, uint16_t* deviceId,
                        FlashWidth* chipWidth, FlashWidth* flashWidth, uint32_t* status) {
  FLASH_ASSERT(manufacturerId != 0);
  FLASH_ASSERT(deviceId != 0);
  FLASH_ASSERT(chipWidth != 0);
  FLASH_ASSERT(flashWidth != 0);
  uint32_t localStatus = 0;
  if (!status) status = &localStatus;
  Result r = {0, 0, FLASH_WIDTH_NONE, FLASH_WIDTH_NONE};
  // No probe writes the status: a failure the caller brought in stops after the first one.
  bool found = readIdentifier8(base, &r) ||
               (*status == 0 && (readIdentifier16(base, &r) || readIdentifierTwo16(base, &r) ||
                                 readIdentifier32(base, &r) || autoselect(base, &r) ||
                                 delayedIdentifier(base, &r)));
  if (!found) r = {0, 0, FLASH_WIDTH_NONE, FLASH_WIDTH_NONE};
  if (manufacturerId) *manufacturerId = r.manufacturer;
  if (deviceId) *deviceId = r.device;
  if (chipWidth) *chipWidth = r.chip;
  if (flashWidth) *flashWidth = r.bus;
  return found ? 1u : 0u;
}
