#include "machine/bus/bus.h"

#include <algorithm>
#include <cstdio>

namespace machine {

std::mutex& board_lock() {
  static std::mutex lock;
  return lock;
}

bool Bus::map(uint64_t base, uint64_t size, BusDevice* device, std::string* error) {
  if (size == 0 || base + size > kPhysicalEnd || base + size < base) {
    if (error) *error = std::string("bad range for ") + device->name();
    return false;
  }
  uint64_t last = base + (size - 1);
  for (const Range& r : ranges_) {
    if (base <= r.last && last >= r.first) {
      char buf[160];
      snprintf(buf, sizeof buf, "%s at 0x%09llx-0x%09llx overlaps %s", device->name(),
               (unsigned long long)base, (unsigned long long)last, r.device->name());
      if (error) *error = buf;
      return false;
    }
  }
  ranges_.push_back({base, last, device});
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  last_hit_ = 0;
  return true;
}

bool Bus::map_dcr(uint32_t first, uint32_t count, DcrDevice* device, std::string* error) {
  uint32_t last = first + count - 1;
  for (const DcrRange& r : dcr_ranges_) {
    if (first <= r.last && last >= r.first) {
      if (error) *error = std::string(device->name()) + " overlaps DCRs of " + r.device->name();
      return false;
    }
  }
  dcr_ranges_.push_back({first, last, device});
  return true;
}

const Bus::Range* Bus::find(uint64_t address) const {
  if (last_hit_ < ranges_.size()) {
    const Range& r = ranges_[last_hit_];
    if (address >= r.first && address <= r.last) return &r;
  }
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint64_t a, const Range& r) { return a < r.first; });
  if (it == ranges_.begin()) return nullptr;
  --it;
  if (address > it->last) return nullptr;
  last_hit_ = size_t(it - ranges_.begin());
  return &*it;
}

bool Bus::read(uint64_t address, unsigned size, uint32_t& value) {
  const Range* r = find(address);
  if (!r || address + (size - 1) > r->last) {
    value = 0xffffffffu >> (32 - 8 * size);
    if (on_bus_error) on_bus_error(address, false);
    return false;
  }
  if (!r->device->read(uint32_t(address - r->first), size, value)) {
    // A device that refuses the access (an address it does not decode, a width it does not
    // take) ends it with an error acknowledge: the bus latches it as it latches one nothing
    // answered.
    value = 0xffffffffu >> (32 - 8 * size);
    if (on_bus_error) on_bus_error(address, false);
    return false;
  }
  return true;
}

bool Bus::write(uint64_t address, unsigned size, uint32_t value) {
  const Range* r = find(address);
  if (!r || address + (size - 1) > r->last) {
    if (on_bus_error) on_bus_error(address, true);
    return false;
  }
  if (!r->device->write(uint32_t(address - r->first), size, value)) {
    if (on_bus_error) on_bus_error(address, true);
    return false;
  }
  return true;
}

bool Bus::read_dcr(uint32_t dcrn, uint32_t& value) {
  for (const DcrRange& r : dcr_ranges_)
    if (dcrn >= r.first && dcrn <= r.last) return r.device->read_dcr(dcrn, value);
  value = 0;
  return false;
}

bool Bus::write_dcr(uint32_t dcrn, uint32_t value) {
  for (const DcrRange& r : dcr_ranges_)
    if (dcrn >= r.first && dcrn <= r.last) return r.device->write_dcr(dcrn, value);
  return false;
}

void Bus::reset_devices() {
  for (const Range& r : ranges_) r.device->reset();
  for (const DcrRange& r : dcr_ranges_) r.device->reset();
}

}  // namespace machine
