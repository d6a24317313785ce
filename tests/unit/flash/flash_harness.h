// Test harness for the flash library: a bus with the flash models mapped on it, bound to the
// library's bus-access record, with a trace of every cycle and a budget of cycles after which a
// library routine that keeps polling is stopped (the test then fails instead of hanging).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/devices/norflash/norflash_device.h"
#include "machine/devices/norflash/norflash_part.h"
#include "storage/flash/flash.h"

namespace flashtest {

using machine::norflash::Lanes;
using machine::norflash::Layout;
using machine::norflash::NorFlashDevice;
using machine::norflash::PartProfile;
using machine::norflash::Wiring;

struct Cycle {
  bool write;
  unsigned size;
  uint32_t address;
  uint32_t value;
  bool operator==(const Cycle&) const = default;
};

// Thrown out of the bus when a routine exceeds the cycle budget.
struct BudgetExceeded : std::runtime_error {
  BudgetExceeded() : std::runtime_error("the flash routine kept polling past its cycle budget") {}
};

// Plain RAM on the bus.
class RamDevice : public machine::BusDevice {
 public:
  explicit RamDevice(uint32_t size) : bytes_(size, 0) {}
  const char* name() const override { return "ram"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class Harness {
 public:
  Harness();
  ~Harness();
  static Harness& current();

  // A device of the named part (or profile) in a wiring, mapped at base.
  NorFlashDevice& add(const std::string& part, const Wiring& wiring, uint32_t base);
  NorFlashDevice& add(const PartProfile& part, const Wiring& wiring, uint32_t base);
  NorFlashDevice& add(const std::vector<PartProfile>& parts, const Wiring& wiring, uint32_t base);
  void map(machine::BusDevice* device, uint32_t base, uint32_t size);
  template <typename T>
  T& own(std::unique_ptr<T> device) {
    T& ref = *device;
    owned_.push_back(std::move(device));
    return ref;
  }

  machine::norflash::NorClock& clock() { return clock_; }
  machine::Bus& bus() { return bus_; }

  void start_trace() {
    trace_.clear();
    tracing_ = true;
  }
  std::vector<Cycle> stop_trace() {
    tracing_ = false;
    return trace_;
  }
  std::vector<Cycle> writes_of(const std::vector<Cycle>& t) const;
  // Called for every cycle while a trace is taken, after the cycle (to sample state beside it).
  std::function<void(const Cycle&)> observer;

  // At most this many more bus cycles (0: no budget).
  void set_budget(uint64_t cycles) { budget_ = cycles; }
  uint64_t cycles() const { return cycles_; }
  uint64_t bus_errors() const { return bus_errors_; }

  // Library-side access helpers.
  uint32_t read(uint32_t address, unsigned size);
  void write(uint32_t address, unsigned size, uint32_t value);
  void on_cycle(const Cycle& c);

 private:
  machine::norflash::NorClock clock_;
  machine::Bus bus_;
  std::vector<std::unique_ptr<machine::BusDevice>> owned_;
  std::vector<Cycle> trace_;
  bool tracing_ = false;
  uint64_t budget_ = 0;
  uint64_t cycles_ = 0;
  uint64_t bus_errors_ = 0;
};

// A part with its CFI query table removed (so that detection goes on to its ids and hooks).
PartProfile without_cfi(const std::string& part);
PartProfile part(const std::string& name);

// Bus-view bytes programmed and read through the library at the bound row's bus width, the way
// the block store does it: pieces of at most the row's program chunk, polling FLASH_isBusy
// before and after each piece.
void program_bytes(FlashHandle* flash, uint32_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_bytes(FlashHandle* flash, uint32_t offset, uint32_t count);
void wait_idle(FlashHandle* flash);

// Programs a pattern at the start of a sector and erases the sector again, through the
// library, checking the model's array each time (gtest expectations).
void program_and_erase(FlashHandle* flash, NorFlashDevice& device, uint32_t sector);
// The row of a configuration name.
const FlashChip* table_row(const char* config);
// Detects with a name at a base; expects the status given.
FlashHandle detect(const char* name, uint32_t base, uint32_t expected_status = 0);

// Bytes of a device's image.
std::vector<uint8_t> image_bytes(NorFlashDevice& device, uint32_t offset, uint32_t count);
std::vector<uint8_t> pattern(uint32_t count, uint32_t seed);

}  // namespace flashtest
