// The board's buses: the processor local bus (device registers by 36-bit physical address, as
// the processor's TLB translates an effective address into) and the device-control-register
// bus.  Device models register ranges; every access goes through here.
//
// Values cross the bus as the processor sees them: a 16- or 32-bit read answers the number the
// big-endian core would load, and each device model decides which of its byte lanes that is.
//
// Locking: all device and interrupt state of the board is guarded by the one board lock.  The
// CPU thread holds it for every bus access; helper threads (back-ends, timers) take it before
// they queue input or raise a line.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace machine {

std::mutex& board_lock();

class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual const char* name() const = 0;
  // offset is from the base the device was mapped at; size is 1, 2 or 4.  Answer false to raise a
  // bus error (an access the device does not decode).
  virtual bool read(uint32_t offset, unsigned size, uint32_t& value) = 0;
  virtual bool write(uint32_t offset, unsigned size, uint32_t value) = 0;
  virtual void reset() {}
};

class DcrDevice {
 public:
  virtual ~DcrDevice() = default;
  virtual const char* name() const = 0;
  virtual bool read_dcr(uint32_t dcrn, uint32_t& value) = 0;
  virtual bool write_dcr(uint32_t dcrn, uint32_t value) = 0;
  virtual void reset() {}
};

class Bus {
 public:
  // The processor's real addresses are 36 bits wide.
  static constexpr uint64_t kPhysicalEnd = uint64_t(1) << 36;

  // Ranges must not overlap; false (with a message) when they do.
  bool map(uint64_t base, uint64_t size, BusDevice* device, std::string* error);
  bool map_dcr(uint32_t first, uint32_t count, DcrDevice* device, std::string* error);

  // false: no device decodes the address, or the device refused the access (a bus error).
  bool read(uint64_t address, unsigned size, uint32_t& value);
  bool write(uint64_t address, unsigned size, uint32_t value);
  bool read_dcr(uint32_t dcrn, uint32_t& value);
  bool write_dcr(uint32_t dcrn, uint32_t value);

  void reset_devices();

  // Called (board lock held) for every access no device answers, with its address and
  // direction: the bus's error-status registers latch it.
  std::function<void(uint64_t address, bool write)> on_bus_error;

 private:
  struct Range {
    uint64_t first, last;
    BusDevice* device;
  };
  struct DcrRange {
    uint32_t first, last;
    DcrDevice* device;
  };
  const Range* find(uint64_t address) const;
  std::vector<Range> ranges_;  // sorted by first
  std::vector<DcrRange> dcr_ranges_;
  mutable size_t last_hit_ = 0;
};

}  // namespace machine
