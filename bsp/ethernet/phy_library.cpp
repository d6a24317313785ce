// Identification and the status routines of the PHY library.
#include "bsp/ethernet/phy_library.h"

namespace {

constexpr uint32_t bit(uint16_t value, unsigned n) { return (value >> n) & 1u; }

Error readRegister(PhyHandle* handle, uint32_t reg, uint16_t* value) {
  return handle->read(handle->context, handle->address, reg, value);
}

// The report of a part whose link is down or whose speed cannot be told.
void reportDown(uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  *link = 0;
  *speed = 0;
  *duplex = kPhyDuplexUnknown;
}

// Speeds indexed by a two-bit field; index 3 names no speed.
constexpr uint32_t kSpeedByIndex[4] = {10, 100, 1000, 0};

// Reads a register whose bit link_bit says the link is up; with the link down reports so and
// sets *down.
Error readLinkRegister(PhyHandle* handle, uint32_t reg, unsigned link_bit, uint16_t* value,
                       bool* down, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  Error error = readRegister(handle, reg, value);
  *down = error == Success && !bit(*value, link_bit);
  if (*down) reportDown(speed, link, duplex);
  return error;
}

// A link that is up, with its speed told by one bit (100 or 10) and its duplex by another.
void reportUp(uint16_t value, unsigned speed_bit, unsigned duplex_bit, uint32_t* speed,
              uint32_t* link, uint32_t* duplex) {
  *link = 1;
  *speed = bit(value, speed_bit) ? 100 : 10;
  *duplex = bit(value, duplex_bit);
}

// A link that is up, with speed and duplex from tables indexed by a three-bit field.
void reportUpFromField(uint32_t field, const uint32_t (&speeds)[8], const uint32_t (&duplexes)[8],
                       uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  *link = 1;
  *speed = speeds[field & 7];
  *duplex = duplexes[field & 7];
}

// Reads register 1 twice: the first read returns (and releases) the latched link state.
Error readCurrentStatus(PhyHandle* handle, uint16_t* status) {
  Error error = readRegister(handle, kPhyStatus, status);
  if (error != Success) return error;
  return readRegister(handle, kPhyStatus, status);
}

// Two registers in order; the first error stops.  With twice_first the first register is read
// twice, for the current rather than the latched state of register 1.
Error readPair(PhyHandle* handle, uint32_t first, uint16_t* a, uint32_t second, uint16_t* b,
               bool twice_first = false) {
  Error error = twice_first ? readCurrentStatus(handle, a) : readRegister(handle, first, a);
  if (error != Success) return error;
  return readRegister(handle, second, b);
}

// Re-reads register 17 into value until the given bit is set, at most 1000 times; *set says
// whether it came.
Error waitForBit17(PhyHandle* handle, uint16_t* value, unsigned n, bool* set) {
  for (int tries = 0; !bit(*value, n) && tries < 1000; ++tries) {
    Error error = readRegister(handle, 17, value);
    if (error != Success) return error;
  }
  *set = bit(*value, n) != 0;
  return Success;
}

Error readIdentifier(PhyHandle* handle, uint32_t* identifier) {
  uint16_t high = 0, low = 0;
  Error error = readPair(handle, kPhyId1, &high, kPhyId2, &low);
  if (error != Success) return error;
  *identifier = (uint32_t(high) << 16) | low;
  return Success;
}

bool answers(uint16_t value) { return value != 0x0000 && value != 0xFFFF; }

}  // namespace

const PhyTableEntry* phyLookup(const PhyTableEntry* const* table, uint32_t identifier) {
  for (; *table != nullptr; ++table) {
    if (((*table)->identifier & ~kPhyRevisionMask) == (identifier & ~kPhyRevisionMask))
      return *table;
  }
  return nullptr;
}

Error phySearchFrom(PhyHandle* handle, int32_t first) {
  if (first < 0) first = 0;
  for (int32_t address = first; address < int32_t(kPhyAddressCount); ++address) {
    handle->address = address;
    uint32_t identifier = 0;
    if (readIdentifier(handle, &identifier) != Success) continue;
    if (const PhyTableEntry* row = phyLookup(phyTable(), identifier)) {
      handle->status = row->status;
      return Success;
    }
  }
  for (int32_t address = first; address < int32_t(kPhyAddressCount); ++address) {
    handle->address = address;
    uint16_t value = 0;
    if (readRegister(handle, kPhyStatus, &value) != Success) continue;
    bool present = answers(value);
    if (!present) present = readRegister(handle, kPhyControl, &value) == Success && answers(value);
    if (present) {
      handle->status = phyGenericStatus;
      return Success;
    }
  }
  handle->address = -1;
  return Failure;
}

Error phySearch(PhyHandle* handle) { return phySearchFrom(handle, 0); }

Error phyIdentify(PhyHandle* handle) {
  uint32_t identifier = 0;
  Error error = readIdentifier(handle, &identifier);
  if (error != Success) return error;
  const PhyTableEntry* row = phyLookup(phyTable(), identifier);
  if (row == nullptr) return Failure;
  handle->status = row->status;
  return Success;
}

Error phyGenericStatus(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t control = 0, status = 0;
  Error error = readPair(handle, kPhyControl, &control, kPhyStatus, &status);
  if (error != Success) return error;
  *link = bit(status, 2);
  if (control & 0x1000) {
    *speed = kPhySpeedUnresolved;
    *duplex = kPhyDuplexUnknown;
  } else {
    *speed = (control & 0x2000) ? 100 : 10;
    *duplex = bit(control, 8);
  }
  return Success;
}

// Parts whose one status register holds the link, the 100 Mbit/s bit and the duplex bit.
Error statusInOneRegister(PhyHandle* handle, uint32_t reg, unsigned link_bit, unsigned speed_bit,
                          unsigned duplex_bit, uint32_t* speed, uint32_t* link,
                          uint32_t* duplex) {
  uint16_t v = 0;
  Error error = readRegister(handle, reg, &v);
  if (error != Success) return error;
  reportUp(v, speed_bit, duplex_bit, speed, link, duplex);
  *link = bit(v, link_bit);
  return Success;
}

Error phyStatusA(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  return statusInOneRegister(handle, 17, 0, 15, 14, speed, link, duplex);
}

Error phyStatusB(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t status = 0, v = 0;
  Error error = readPair(handle, kPhyStatus, &status, 16, &v, true);
  if (error != Success) return error;
  reportUp(v, 1, 0, speed, link, duplex);
  *link = bit(status, 2);
  return Success;
}

Error phyStatusC(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  return statusInOneRegister(handle, 20, 13, 11, 12, speed, link, duplex);
}

Error phyStatusD(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t v = 0;
  Error error = readRegister(handle, 17, &v);
  if (error != Success) return error;
  // Link up with auto-negotiation still running: the speed and duplex bits become valid once
  // bit 7 (resolved) is set.
  if (bit(v, 8) && bit(v, 10)) {
    bool resolved = false;
    error = waitForBit17(handle, &v, 7, &resolved);
    if (error != Success) return error;
    if (!resolved) {
      reportDown(speed, link, duplex);
      return Success;
    }
  }
  reportUp(v, 14, 9, speed, link, duplex);
  *link = bit(v, 10);
  return Success;
}

Error phyStatusE(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t v = 0;
  bool down = false;
  Error error = readLinkRegister(handle, 16, 0, &v, &down, speed, link, duplex);
  if (error != Success || down) return error;
  *link = 1;
  *speed = bit(v, 1) ? 10 : 100;  // this part's bit says 10 Mbit/s
  *duplex = bit(v, 2);
  return Success;
}

Error phyStatusF(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t status = 0, v = 0;
  bool down = false;
  Error error = readLinkRegister(handle, kPhyStatus, 2, &status, &down, speed, link, duplex);
  if (error != Success || down) return error;
  *link = 1;
  // Auto-negotiation able (bit 3) but not complete (bit 5): nothing resolved yet.
  if (bit(status, 3) && !bit(status, 5)) {
    *speed = kPhySpeedUnresolved;
    *duplex = kPhyDuplexUnknown;
    return Success;
  }
  error = readRegister(handle, 18, &v);
  if (error != Success) return error;
  reportUp(v, 10, 11, speed, link, duplex);
  return Success;
}

Error phyStatusG(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t status = 0, v = 0;
  bool down = false;
  Error error = readLinkRegister(handle, 25, 2, &status, &down, speed, link, duplex);
  if (error != Success || down) return error;
  error = readRegister(handle, 24, &v);
  if (error != Success) return error;
  reportUp(v, 1, 0, speed, link, duplex);
  return Success;
}

Error phyStatusH(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t control = 0, status = 0, v = 0;
  Error error = readPair(handle, kPhyControl, &control, kPhyStatus, &status);
  if (error != Success) return error;
  // Only an auto-negotiated link (control bit 13 and status bit 5) is reported as up.
  if (!(bit(control, 13) && bit(status, 5))) {
    reportDown(speed, link, duplex);
    return Success;
  }
  error = readRegister(handle, 24, &v);
  if (error != Success) return error;
  reportUp(v, 1, 0, speed, link, duplex);
  *link = bit(status, 2);
  return Success;
}

Error phyStatusI(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t v = 0;
  bool down = false;
  Error error = readLinkRegister(handle, 25, 2, &v, &down, speed, link, duplex);
  if (error != Success || down) return error;
  static constexpr uint32_t kSpeed[8] = {0, 10, 10, 100, 100, 100, 1000, 1000};
  static constexpr uint32_t kDuplex[8] = {2, 0, 1, 0, 0, 1, 0, 1};
  reportUpFromField(v >> 8, kSpeed, kDuplex, speed, link, duplex);
  return Success;
}

Error phyStatusJ(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t v = 0;
  Error error = readRegister(handle, 17, &v);
  if (error != Success) return error;
  if (!bit(v, 11)) {  // speed and duplex not resolved yet
    *link = bit(v, 10);
    *speed = kPhySpeedUnresolved;
    *duplex = kPhyDuplexUnknown;
    return Success;
  }
  if (!bit(v, 10)) {
    reportDown(speed, link, duplex);
    return Success;
  }
  *link = 1;
  *speed = kSpeedByIndex[(v >> 14) & 3];
  *duplex = bit(v, 13);
  return Success;
}

Error phyStatusK(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t status = 0, control = 0;
  Error error = readPair(handle, kPhyStatus, &status, kPhyControl, &control, true);
  if (error != Success) return error;
  *link = bit(status, 2);
  *speed = *link ? (bit(control, 13) ? 100 : 10) : 0;
  *duplex = bit(control, 8);
  return Success;
}

Error phyStatusL(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t status = 0, v = 0;
  bool down = false;
  Error error = readLinkRegister(handle, kPhyStatus, 2, &status, &down, speed, link, duplex);
  if (error != Success || down) return error;
  error = readRegister(handle, 31, &v);
  if (error != Success) return error;
  static constexpr uint32_t kSpeed[8] = {0, 10, 100, 0, 0, 10, 100, 0};
  static constexpr uint32_t kDuplex[8] = {2, 0, 0, 2, 2, 1, 1, 2};
  reportUpFromField(v >> 2, kSpeed, kDuplex, speed, link, duplex);
  return Success;
}

Error phyStatusM(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex) {
  uint16_t value = 0, status = 0;
  Error error = readPair(handle, 28, &value, kPhyStatus, &status);
  if (error != Success) return error;
  // Register 28 without its valid bit (14) while the link is up: the resolved mode is read from
  // register 17 until it shows bit 15.
  if (!bit(value, 14) && bit(status, 2)) {
    bool resolved = false;
    error = waitForBit17(handle, &value, 15, &resolved);
    if (error != Success) return error;
    if (!resolved) {
      reportDown(speed, link, duplex);
      return Success;
    }
  }
  *link = bit(status, 2);
  *speed = kSpeedByIndex[(value >> 3) & 3];
  *duplex = bit(value, 5);
  return Success;
}
