/*
 * Carries bus accesses to the simulated chips and keeps their arrays in one image, laid out as the
 * bus sees it. An access is split into bus units; each advances the clock, goes to the chips whose
 * lanes it touches, and may set off a planned data flip or power cut. The chips reach the image
 * through their LaneStore, with the same address map and lane transforms as the bus side. After
 * the access, the count of busy polls decides whether the clock jumps to the next chip event.
 */
#include "machine/devices/norflash/norflash_device.h"

#include <algorithm>

namespace machine::norflash {

// Binds a chip number to the device, so that a chip can address its array by unit alone and needs
// no knowledge of the wiring.
class NorFlashDevice::LaneStore : public ChipStore {
 public:
  LaneStore(NorFlashDevice* device, unsigned chip) : device_(device), chip_(chip) {}
  uint32_t load(uint32_t unit) override { return device_->load_unit(chip_, unit); }
  void store(uint32_t unit, uint32_t value) override { device_->store_unit(chip_, unit, value); }

 private:
  NorFlashDevice* device_;
  unsigned chip_;
};

Wiring Wiring::side_by_side(unsigned bus_bytes, unsigned chips, unsigned chip_bytes, Lanes lanes) {
  Wiring w;
  w.bus_bytes = bus_bytes;
  w.chips = chips;
  w.chip_bytes = chip_bytes;
  w.lanes = lanes;
  return w;
}

// Only one part sets the size, so all chips must be equally large. A 1 MiB part used at 16 bits
// has 524288 units: alone on a 2-byte bus it spans 1 MiB, while UpperHalf takes 8 bytes for each
// unit and spans 4 MiB.
uint64_t NorFlashDevice::span(const PartProfile& part, const Wiring& w) {
  uint64_t units = part.size() / w.chip_bytes;
  switch (w.layout) {
    case Layout::UpperHalf:
      return units * 8;
    case Layout::WordInterleaved:
      return units * w.chips * w.bus_bytes;
    case Layout::AddressBit2:
      return part.size() * 2;
    default:
      return units * w.bus_bytes;
  }
}

NorFlashDevice::NorFlashDevice(std::string name, const PartProfile& part, const Wiring& wiring,
                               std::unique_ptr<NorImage> image, NorClock* clock)
    : NorFlashDevice(std::move(name), std::vector<PartProfile>(wiring.chips, part), wiring,
                     std::move(image), clock) {}

NorFlashDevice::NorFlashDevice(std::string name, const std::vector<PartProfile>& parts,
                               const Wiring& wiring, std::unique_ptr<NorImage> image,
                               NorClock* clock)
    : name_(std::move(name)),
      parts_(parts),
      part_(parts.at(0)),
      wiring_(wiring),
      span_(span(parts.at(0), wiring)),
      image_(image ? std::move(image) : NorImage::in_memory(size_t(span(parts.at(0), wiring)))),
      clock_(clock) {
  // Each chip is given a bare pointer to its store. The stores are separate heap objects, so those
  // pointers hold while stores_ grows. A chip past the end of the profile list gets the first
  // profile.
  for (unsigned k = 0; k < wiring.chips; ++k) {
    stores_.push_back(std::make_unique<LaneStore>(this, k));
    const PartProfile& part = k < parts_.size() ? parts_[k] : part_;
    chips_.push_back(
        std::make_unique<NorChip>(part, wiring.chip_bytes, stores_.back().get(), clock_, &faults_));
  }
}

NorFlashDevice::~NorFlashDevice() {
  // Operations whose time has passed end before the image is let go.
  if (powered_)
    for (auto& c : chips_) c->busy();
  image_->sync();
}

// Image offset of a unit's first lane byte; it must stay the inverse of routes, or chips would
// store where the bus does not look. With AddressBit2, unit 5 of chip 1 lies at 8 + 4 + 1 = 13,
// and routes takes 13 back to chip 1, unit 5.
uint64_t NorFlashDevice::locate(unsigned chip, uint32_t unit) const {
  const Wiring& w = wiring_;
  switch (w.layout) {
    case Layout::UpperHalf:
      return uint64_t(unit) * 8 + chip * 2u;
    case Layout::WordInterleaved:
      return (uint64_t(unit) * w.chips + chip) * w.bus_bytes;
    case Layout::AddressBit2:
      return (uint64_t(unit >> 2) << 3) | (chip << 2) | (unit & 3u);
    default:
      return uint64_t(unit) * w.bus_bytes + chip * w.chip_bytes;
  }
}

// The chips that have lanes in a bus unit, each with its unit and lane bytes.
size_t NorFlashDevice::routes(uint32_t bus_unit, Route* out) const {
  const Wiring& w = wiring_;
  switch (w.layout) {
    case Layout::UpperHalf:
      for (unsigned k = 0; k < 2; ++k) out[k] = {k, bus_unit, locate(k, bus_unit)};
      return 2;
    case Layout::WordInterleaved: {
      unsigned k = bus_unit % w.chips;
      out[0] = {k, bus_unit / w.chips, uint64_t(bus_unit) * w.bus_bytes};
      return 1;
    }
    // The bus unit itself serves as the byte offset here, so this layout needs bus_bytes to be 1.
    case Layout::AddressBit2: {
      unsigned k = (bus_unit >> 2) & 1u;
      uint32_t unit = ((bus_unit >> 3) << 2) | (bus_unit & 3u);
      out[0] = {k, unit, bus_unit};
      return 1;
    }
    default:
      for (unsigned k = 0; k < w.chips; ++k) out[k] = {k, bus_unit, locate(k, bus_unit)};
      return w.chips;
  }
}

namespace {

uint32_t reverse16(uint32_t v) {
  uint32_t r = 0;
  for (unsigned i = 0; i < 16; ++i)
    if (v & (1u << i)) r |= 1u << (15 - i);
  return r;
}

uint32_t swap16(uint32_t v) { return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }

}  // namespace

// Only 16-bit lanes are transformed; other widths pass unchanged whatever the lanes setting.
uint32_t NorFlashDevice::to_lane(uint32_t value) const {
  if (wiring_.chip_bytes != 2) return value;
  switch (wiring_.lanes) {
    case Lanes::Swapped:
      return swap16(value);
    case Lanes::BitReversed:
      return reverse16(value);
    default:
      return value;
  }
}

uint32_t NorFlashDevice::from_lane(uint32_t lane) const {
  return to_lane(lane);  // both transforms are their own inverse
}

// The image holds lane bytes, most significant first, so they are turned into the chip's view here
// and back again when the bus reads the chip.
uint32_t NorFlashDevice::load_unit(unsigned chip, uint32_t unit) {
  uint64_t at = locate(chip, unit);
  uint32_t lane = 0;
  for (unsigned p = 0; p < wiring_.chip_bytes; ++p) lane = (lane << 8) | image_->data()[at + p];
  return from_lane(lane);
}

void NorFlashDevice::store_unit(unsigned chip, uint32_t unit, uint32_t value) {
  uint64_t at = locate(chip, unit);
  uint32_t lane = to_lane(value);
  unsigned n = wiring_.chip_bytes;
  for (unsigned p = 0; p < n; ++p) image_->data()[at + p] = uint8_t(lane >> (8 * (n - 1 - p)));
}

bool NorFlashDevice::access(uint32_t offset, unsigned size, uint32_t* value, bool write) {
  if (size != 1 && size != 2 && size != 4) return false;
  if (wiring_.swapped_byte_addresses && size == 1) offset ^= 1u;
  // The sum is taken in 64 bits, so an offset near the top of the 32-bit range cannot wrap and
  // pass.
  if (uint64_t(offset) + size > span_) return false;
  uint8_t bytes[4];
  for (unsigned i = 0; i < size; ++i)
    bytes[i] = write ? uint8_t(*value >> (8 * (size - 1 - i))) : 0xFF;
  // Without power an access still succeeds, but it costs no time, counts no cycle and reaches no
  // chip.
  if (!powered_) {
    if (!write) *value = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u;
    return true;
  }
  const unsigned B = wiring_.bus_bytes;
  const unsigned L = wiring_.chip_bytes;
  // Four bytes at offset 2 on a 2-byte bus cover units 1 and 2, which makes two cycles.
  uint32_t first = offset / B, last = (offset + size - 1) / B;
  // waited stays true only while each chip read answers busy; reached keeps a read that touches no
  // chip, such as the unconnected half of UpperHalf, from counting as a poll.
  bool waited = !write, reached = false;
  for (uint32_t u = first; u <= last; ++u) {
    clock_->advance(wiring_.cycle_ns);
    if (write)
      ++write_cycles_;
    else
      ++read_cycles_;
    if (write && corrupt_countdown_ > 0 && --corrupt_countdown_ == 0) {
      corrupt_countdown_ = -1;
      for (unsigned i = 0; i < size; ++i)
        bytes[i] ^= uint8_t(corrupt_flip_ >> (8 * (size - 1 - i)));
    }
    // Side by side, routes fills one entry per chip, so a wiring may have at most eight.
    Route r[8];
    size_t n = routes(u, r);
    for (size_t i = 0; i < n; ++i) {
      bool covered = false;
      for (unsigned p = 0; p < L; ++p) {
        uint64_t b = r[i].first + p;
        if (b >= offset && b < uint64_t(offset) + size) covered = true;
      }
      if (!covered) continue;
      NorChip& chip = *chips_[r[i].chip];
      if (write) {
        uint32_t lane = 0;
        // A byte 0x12 written at offset 1 of a 16-bit lane at offset 0 goes out as 0xFF12.
        for (unsigned p = 0; p < L; ++p) {
          uint64_t b = r[i].first + p;
          bool in = b >= offset && b < uint64_t(offset) + size;
          lane = (lane << 8) | (in ? bytes[b - offset] : 0xFFu);
        }
        chip.write(r[i].unit, from_lane(lane));
      } else {
        uint32_t lane = to_lane(chip.read(r[i].unit));
        reached = true;
        waited = waited && chip.last_read_waited();
        for (unsigned p = 0; p < L; ++p) {
          uint64_t b = r[i].first + p;
          if (b >= offset && b < uint64_t(offset) + size)
            bytes[b - offset] = uint8_t(lane >> (8 * (L - 1 - p)));
        }
      }
    }
    // The cut comes after the chips took this cycle, and the break drops the rest of the access: a
    // 4-byte write on a 2-byte bus cut at its first cycle delivers only its first half.
    if (write && cut_countdown_ > 0 && --cut_countdown_ == 0) {
      cut_countdown_ = -1;
      cut_power_now();
      if (cut_handler_) cut_handler_();
      break;
    }
  }
  if (!write) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = (v << 8) | bytes[i];
    *value = v;
  }
  note_poll(waited && reached);
  return true;
}

// After the whole access, so that its cycles all answer at one moment.
void NorFlashDevice::note_poll(bool waited) {
  if (!waited) {
    polls_in_row_ = 0;
    return;
  }
  ++busy_polls_;
  if (polls_in_row_ < UINT32_MAX) ++polls_in_row_;
  const uint32_t patience = wiring_.poll_reads_before_skip;
  // With a patience of 64, the 64th busy read in a row makes the first jump, and further busy
  // reads jump too until some other access resets the count.
  if (patience == 0 || polls_in_row_ < patience) return;
  uint64_t next = UINT64_MAX;
  // Chips the read did not reach are asked as well, so the jump does not pass over an earlier
  // event of theirs.
  for (auto& c : chips_) next = std::min(next, c->next_event_ns());
  // The clock stops at the event itself: the next read, a cycle later, sees what it changed.
  uint64_t now = clock_->now_ns();
  if (next != UINT64_MAX && next > now) clock_->advance(next - now);
}

bool NorFlashDevice::read(uint32_t offset, unsigned size, uint32_t& value) {
  return access(offset, size, &value, false);
}

bool NorFlashDevice::write(uint32_t offset, unsigned size, uint32_t value) {
  return access(offset, size, &value, true);
}

// Neither powered_ nor a scheduled cut is touched, so a device without power still answers all
// ones after a reset.
void NorFlashDevice::reset() {
  for (auto& c : chips_) {
    c->power_cut();
    c->power_on();
  }
}

void NorFlashDevice::cut_power_at_write(uint64_t n) { cut_countdown_ = n ? int64_t(n) : -1; }

void NorFlashDevice::corrupt_write(uint64_t n, uint32_t flip) {
  corrupt_countdown_ = n ? int64_t(n) : -1;
  corrupt_flip_ = flip;
}

// The chips are cut before the sync, so that the partial state they leave is in the image when it
// is synced.
void NorFlashDevice::cut_power_now() {
  for (auto& c : chips_) c->power_cut();
  powered_ = false;
  image_->sync();
}

void NorFlashDevice::power_on() {
  powered_ = true;
  cut_countdown_ = -1;
  for (auto& c : chips_) c->power_on();
}

// The plan counts programs still to pass: 1 becomes 0 and the next program fails, while 0 becomes
// -1, which means none.
void NorFlashDevice::fail_program(uint64_t n) { faults_.fail_program_after = int64_t(n) - 1; }

void NorFlashDevice::fail_erase(uint64_t n) { faults_.fail_erase_after = int64_t(n) - 1; }

DeviceCounters NorFlashDevice::counters() const {
  DeviceCounters c;
  c.read_cycles = read_cycles_;
  c.write_cycles = write_cycles_;
  c.programs_started = faults_.programs_started;
  c.erases_started = faults_.erases_started;
  c.bytes_programmed = faults_.bytes_programmed;
  c.busy_polls = busy_polls_;
  return c;
}

void NorFlashDevice::clear_counters() {
  read_cycles_ = write_cycles_ = busy_polls_ = 0;
  faults_.programs_started = faults_.erases_started = faults_.bytes_programmed = 0;
}

// All chips get the same setting, which is why is_protected need ask only the first one.
void NorFlashDevice::set_protected(uint32_t block, bool on) {
  for (auto& c : chips_) c->set_protected(block, on);
}

std::unique_ptr<NorFlashDevice> make_board_flash(const std::string& path, NorClock* clock,
                                                 std::string* error) {
  PartProfile part = board_flash_part();
  Wiring wiring = Wiring::side_by_side(2, 1, 2);
  // One 16-bit chip on a 16-bit bus spans exactly the part's size, so that is the size the image
  // is opened with.
  std::unique_ptr<NorImage> image = NorImage::open_file(path, size_t(part.size()), error);
  if (!image) return nullptr;
  return std::make_unique<NorFlashDevice>("boot flash", part, wiring, std::move(image), clock);
}

}  // namespace machine::norflash
