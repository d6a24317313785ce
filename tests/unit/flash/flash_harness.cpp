/*
 * Stands between the flash library and simulated flash parts. Library accesses go through the free
 * functions of a bus record to the current harness, which passes them to its bus, then counts,
 * traces and limits them. Library delays advance the same simulated clock that the devices
 * receive, so no real time is spent. A harness must exist before any library call, since building
 * one binds the bus and resets driver state. The helpers below it program, read and erase through
 * the library and compare the result with the model's own array.
 */
#include "tests/unit/flash/flash_harness.h"

#include <gtest/gtest.h>

#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_mcu.h"
#include "storage/flash/flash_probe.h"

namespace flashtest {

namespace {

// The bus record holds plain function pointers with no context argument, so they find their
// harness here.
Harness* g_current = nullptr;

uint32_t busRead8(uint32_t a) { return Harness::current().read(a, 1); }
uint32_t busRead16(uint32_t a) { return Harness::current().read(a, 2); }
uint32_t busRead32(uint32_t a) { return Harness::current().read(a, 4); }
void busWrite8(uint32_t a, uint32_t v) { Harness::current().write(a, 1, v); }
void busWrite16(uint32_t a, uint32_t v) { Harness::current().write(a, 2, v); }
void busWrite32(uint32_t a, uint32_t v) { Harness::current().write(a, 4, v); }
// Widened before the multiplication: 5,000,000 us is 5,000,000,000 ns, which does not fit in 32
// bits.
void delayMicroseconds(uint32_t us) { Harness::current().clock().advance(uint64_t(us) * 1000); }
uint64_t readMicroseconds() { return Harness::current().clock().now_ns() / 1000; }

const FlashBusInterface kBus = {busRead8,  busRead16,         busRead32,        busWrite8,
                                busWrite16, busWrite32, nullptr, delayMicroseconds,
                                readMicroseconds};

}  // namespace

// Big-endian: bytes 12 34 read with size 2 give 0x1234. An access past the end returns false and
// leaves value untouched.
bool RamDevice::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset + size > bytes_.size()) return false;
  value = 0;
  for (unsigned i = 0; i < size; ++i) value = (value << 8) | bytes_[offset + i];
  return true;
}

bool RamDevice::write(uint32_t offset, unsigned size, uint32_t value) {
  if (offset + size > bytes_.size()) return false;
  // The top byte goes to the lowest offset: for 0x1234 with size 2 the shifts are 8, then 0,
  // storing 12 34.
  for (unsigned i = 0; i < size; ++i) bytes_[offset + i] = uint8_t(value >> (8 * (size - 1 - i)));
  return true;
}

Harness::Harness() {
  g_current = this;
  FLASH_setBusInterface(&kBus);
  // Library state that lives for the life of a system starts afresh with every test.
  CFI_releaseRows();
  MX_discardBuffer();
  AT29_discardBuffer();
  C3F_setRoutines(nullptr);
  // The C3F test builds one harness per chip and expects an init call for each, so driver state
  // must not carry over.
  C3F_reset();
  H7F_setRoutines(nullptr);
}

Harness::~Harness() {
  FLASH_setBusInterface(nullptr);
  // A harness built later may already have taken this place, and then it stays current.
  if (g_current == this) g_current = nullptr;
}

// Valid only while a harness is alive; there is no null check.
Harness& Harness::current() { return *g_current; }

NorFlashDevice& Harness::add(const std::string& name, const Wiring& wiring, uint32_t base) {
  return add(part(name), wiring, base);
}

NorFlashDevice& Harness::add(const PartProfile& p, const Wiring& wiring, uint32_t base) {
  // One copy of the profile for each chip the wiring asks for.
  return add(std::vector<PartProfile>(wiring.chips, p), wiring, base);
}

NorFlashDevice& Harness::add(const std::vector<PartProfile>& parts, const Wiring& wiring,
                             uint32_t base) {
  // The list must not be empty, as at(0) throws. The device gets a pointer to clock_, which is
  // declared before owned_ and therefore outlives it.
  NorFlashDevice& device =
      own(std::make_unique<NorFlashDevice>(parts.at(0).name, parts, wiring, nullptr, &clock_));
  map(&device, base, device.size());
  return device;
}

void Harness::map(machine::BusDevice* device, uint32_t base, uint32_t size) {
  std::string error;
  // A refused mapping fails the test but does not stop it.
  if (!bus_.map(base, size, device, &error)) ADD_FAILURE() << error;
}

std::vector<Cycle> Harness::writes_of(const std::vector<Cycle>& t) const {
  std::vector<Cycle> w;
  for (const Cycle& c : t)
    if (c.write) w.push_back(c);
  return w;
}

// Runs after the bus access, so the cycle has already taken effect when the observer samples state
// or the budget throws.
void Harness::on_cycle(const Cycle& c) {
  ++cycles_;
  if (tracing_) {
    trace_.push_back(c);
    if (observer) observer(c);
  }
  if (budget_ && cycles_ > budget_) {
    // Dropped before the throw, so accesses made after the catch are not stopped again.
    budget_ = 0;
    throw BudgetExceeded();
  }
}

uint32_t Harness::read(uint32_t address, unsigned size) {
  uint32_t value = 0;
  // A failed access is only counted; it is still traced and the caller gets no exception.
  if (!bus_.read(address, size, value)) ++bus_errors_;
  on_cycle({false, size, address, value});
  return value;
}

void Harness::write(uint32_t address, unsigned size, uint32_t value) {
  if (!bus_.write(address, size, value)) ++bus_errors_;
  on_cycle({true, size, address, value});
}

PartProfile part(const std::string& name) {
  PartProfile p;
  std::string error;
  if (!machine::norflash::find_part(name, &p, &error)) ADD_FAILURE() << error;
  return p;
}

PartProfile without_cfi(const std::string& name) {
  PartProfile p = part(name);
  p.cfi = false;
  return p;
}

void wait_idle(FlashHandle* flash) {
  // Has no limit of its own: a part that stays busy is stopped only by BudgetExceeded from the
  // bus.
  while (FLASH_isBusy(flash)) {
  }
}

namespace {

uint64_t unitOf(const std::vector<uint8_t>& bytes, size_t at, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

}  // namespace

void program_bytes(FlashHandle* flash, uint32_t offset, const std::vector<uint8_t>& bytes) {
  // The library gives the width as a power of two: 1 means 2 bytes, 3 means 8.
  unsigned width = 1u << FLASH_getFlashWidth(flash);
  // Only whole units are programmed; 5 bytes at width 2 make 2 units.
  size_t units = bytes.size() / width;
  uint64_t chunk = FLASH_getProgramChunk(flash);
  uint32_t address = FLASH_getBaseAddress(flash) + offset;
  for (size_t i = 0; i < units;) {
    // The chunk counts units, and 0 means no limit. With a chunk of 16, 20 units go as 16 and then
    // 4.
    size_t n = chunk ? std::min<size_t>(chunk, units - i) : units - i;
    wait_idle(flash);
    uint32_t at = address + uint32_t(i * width);
    // Units are built as values, first byte on top, so the bytes reach the bus in the same order
    // whatever the host's endianness.
    switch (width) {
      case 1: {
        std::vector<uint8_t> d(n);
        for (size_t k = 0; k < n; ++k) d[k] = uint8_t(unitOf(bytes, (i + k) * width, 1));
        FLASH_program8(flash, at, d.data(), uint32_t(n));
        break;
      }
      case 2: {
        std::vector<uint16_t> d(n);
        for (size_t k = 0; k < n; ++k) d[k] = uint16_t(unitOf(bytes, (i + k) * width, 2));
        FLASH_program16(flash, at, d.data(), uint32_t(n));
        break;
      }
      case 4: {
        std::vector<uint32_t> d(n);
        for (size_t k = 0; k < n; ++k) d[k] = uint32_t(unitOf(bytes, (i + k) * width, 4));
        FLASH_program32(flash, at, d.data(), uint32_t(n));
        break;
      }
      default: {
        std::vector<uint64_t> d(n);
        for (size_t k = 0; k < n; ++k) d[k] = unitOf(bytes, (i + k) * width, 8);
        FLASH_program64(flash, at, d.data(), uint32_t(n));
        break;
      }
    }
    // Leaves the part idle on return, so callers can look at the array at once.
    wait_idle(flash);
    i += n;
  }
}

std::vector<uint8_t> read_bytes(FlashHandle* flash, uint32_t offset, uint32_t count) {
  unsigned width = 1u << FLASH_getFlashWidth(flash);
  std::vector<uint8_t> out;
  uint32_t address = FLASH_getBaseAddress(flash) + offset;
  for (uint32_t i = 0; i < count / width; ++i) {
    uint32_t at = address + i * width;
    // The first read lets the library bring the part into read mode; later ones tell it that this
    // is done.
    uint32_t inReadMode = i == 0 ? 0 : 1;
    uint64_t v = 0;
    switch (width) {
      case 1: v = FLASH_read8(flash, at, inReadMode); break;
      case 2: v = FLASH_read16(flash, at, inReadMode); break;
      case 4: v = FLASH_read32(flash, at, inReadMode); break;
      default: v = FLASH_read64(flash, at, inReadMode); break;
    }
    for (unsigned b = 0; b < width; ++b) out.push_back(uint8_t(v >> (8 * (width - 1 - b))));
  }
  return out;
}

void program_and_erase(FlashHandle* flash, NorFlashDevice& device, uint32_t sector) {
  uint32_t offset = FLASH_getSectorOffset(flash, sector);
  std::vector<uint8_t> data = pattern(64, sector + 1);
  program_bytes(flash, offset, data);
  // Must come before the array is examined, because a driver may still hold data in a buffer.
  FLASH_flush(flash);
  EXPECT_EQ(image_bytes(device, offset, 64), data);
  // A byte swap made on both writing and reading would cancel out here, but not in the image check
  // above.
  EXPECT_EQ(read_bytes(flash, offset, 64), data);
  EXPECT_EQ(FLASH_getFailure(flash), 0u);
  FLASH_eraseSector(flash, sector);
  wait_idle(flash);
  // Covers the whole sector, not just the 64 bytes programmed.
  std::vector<uint8_t> erased(FLASH_getSectorSize(flash, sector), 0xFF);
  EXPECT_EQ(image_bytes(device, offset, uint32_t(erased.size())), erased);
  EXPECT_TRUE(FLASH_isErased(flash, FLASH_getBaseAddress(flash) + offset, 0));
}

const FlashChip* table_row(const char* config) {
  // The list ends with a null entry. The name must match exactly, and an unknown one gives
  // nullptr.
  for (uint32_t i = 0; FlashChipList[i]; ++i)
    if (std::string(FlashChipList[i]->m_configName) == config) return FlashChipList[i];
  return nullptr;
}

FlashHandle detect(const char* name, uint32_t base, uint32_t expected_status) {
  FlashHandle flash = {nullptr, base, 0};
  uint32_t status = 0;
  FLASH_detectChip(name, &flash, nullptr, &status);
  EXPECT_EQ(status, expected_status) << name;
  return flash;
}

std::vector<uint8_t> image_bytes(NorFlashDevice& device, uint32_t offset, uint32_t count) {
  // Not range-checked: offset + count must lie within the image. The result is a copy, so it can
  // serve as a snapshot.
  const uint8_t* d = device.image().data() + offset;
  return std::vector<uint8_t>(d, d + count);
}

std::vector<uint8_t> pattern(uint32_t count, uint32_t seed) {
  std::vector<uint8_t> v(count);
  // Repeatable for a given seed, with arithmetic wrapping at 32 bits. Bits 16 to 23 are used
  // because the low bits of such a generator repeat quickly. Seed 0 starts at x = 1 and gives 0xC6
  // first.
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = uint8_t(x >> 16);
  }
  return v;
}

}  // namespace flashtest
