// The MAL model: channel registers, descriptor rings in RAM, frames in and out.
#include "machine/devices/mal/mal.h"

#include <algorithm>
#include <cstring>

namespace machine {

namespace {
// Assembling values byte by byte keeps the descriptor layout big-endian whatever the host's byte
// order, and needs no alignment: bytes 0x12 0x34 give 0x1234.
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
}  // namespace

// The accessors go to RAM on each call, so they see what the driver wrote last. `bytes` must not
// be null here; callers test it first.
uint16_t Mal::Descriptor::control() const { return be16(bytes); }
uint16_t Mal::Descriptor::length() const { return be16(bytes + 2); }
uint32_t Mal::Descriptor::address() const { return be32(bytes + 4); }
void Mal::Descriptor::set(uint16_t control, uint16_t length) {
  // The length goes in before the control half, whose ready or empty bit tells the driver that the
  // descriptor is finished. The buffer address is left alone.
  put16(bytes + 2, length);
  put16(bytes, control);
}

Mal::Mal(Memory memory) : memory_(std::move(memory)) { reset(); }

// Attached EMACs, the callback and the counters are kept. With ier_ at zero, the final
// update_lines() drops all five interrupt lines.
void Mal::reset() {
  cfg_ = esr_ = ier_ = tx_active_ = rx_active_ = 0;
  tx_eob_status_ = rx_eob_status_ = tx_de_status_ = rx_de_status_ = 0;
  txtattr_ = rxtattr_ = 0;
  tx_table_.fill(0);
  rx_table_.fill(0);
  rcbs_.fill(0);
  tx_index_.fill(0);
  rx_index_.fill(0);
  tx_fail_.fill(false);
  rx_bad_.fill(false);
  serr_mid_frame_.fill(false);
  serr_pending_bits_.fill(0);
  update_lines();
}

void Mal::attach(unsigned channel, Emac* emac) {
  emacs_[channel & 3] = emac;
  // The callback holds `this`, so this object must outlive the EMAC's use of it. With a null emac
  // the channel neither sends nor receives.
  if (emac) emac->on_transmit_fetch = [this, channel] { fetch(channel & 3); };
}

void Mal::update_lines() {
  // Any non-zero enable value opens all five lines; the individual bits of IER are not matched to
  // error kinds. Call this after each change to ier_ or to a status register, or the lines go
  // stale.
  bool enabled = ier_ != 0;
  serr_.set(enabled && esr_ != 0);
  tx_eob_.set(enabled && tx_eob_status_ != 0);
  rx_eob_.set(enabled && rx_eob_status_ != 0);
  tx_de_.set(enabled && tx_de_status_ != 0);
  rx_de_.set(enabled && rx_de_status_ != 0);
}

bool Mal::read_dcr(uint32_t dcrn, uint32_t& value) {
  if (dcrn >= TXCTP0 && dcrn < TXCTP0 + kChannels) { value = tx_table_[dcrn - TXCTP0]; return true; }
  if (dcrn >= RXCTP0 && dcrn < RXCTP0 + kChannels) { value = rx_table_[dcrn - RXCTP0]; return true; }
  if (dcrn >= RCBS0 && dcrn < RCBS0 + kChannels) { value = rcbs_[dcrn - RCBS0]; return true; }
  switch (dcrn) {
    case CFG: value = cfg_; return true;
    case ESR: value = esr_; return true;
    case IER: value = ier_; return true;
    case TXCASR: value = tx_active_; return true;
    case TXCARR: value = 0; return true;
    case TXEOBISR: value = tx_eob_status_; return true;
    case TXDEIR: value = tx_de_status_; return true;
    case TXTATTR: value = txtattr_; return true;
    case RXCASR: value = rx_active_; return true;
    case RXCARR: value = 0; return true;
    case RXEOBISR: value = rx_eob_status_; return true;
    case RXDEIR: value = rx_de_status_; return true;
    case RXTATTR: value = rxtattr_; return true;
    // Unknown register numbers read as zero and still succeed.
    default: value = 0; return true;
  }
}

bool Mal::write_dcr(uint32_t dcrn, uint32_t value) {
  const uint32_t channels = 0xF0000000;
  if (dcrn >= TXCTP0 && dcrn < TXCTP0 + kChannels) {
    tx_table_[dcrn - TXCTP0] = value;
    // A new table pointer restarts the ring at its first descriptor, even if the same address is
    // written again.
    tx_index_[dcrn - TXCTP0] = 0;
    return true;
  }
  if (dcrn >= RXCTP0 && dcrn < RXCTP0 + kChannels) {
    rx_table_[dcrn - RXCTP0] = value;
    rx_index_[dcrn - RXCTP0] = 0;
    return true;
  }
  // The size is kept in units of 16 bytes: 0x60 means buffers of 1536 bytes.
  if (dcrn >= RCBS0 && dcrn < RCBS0 + kChannels) { rcbs_[dcrn - RCBS0] = value & 0xFF; return true; }
  switch (dcrn) {
    case CFG:
      if (value & kCfgReset) {
        reset();
        // Must follow reset(), which zeroes cfg_. Other bits written along with the reset bit are
        // discarded.
        cfg_ = kCfgReset;  // reads back as the record of the reset, until written again
        return true;
      }
      cfg_ = value;
      return true;
    case ESR: esr_ &= ~value; break;
    case IER: ier_ = value; break;
    case TXCASR: {
      // Only channels going from stopped to active fetch here; setting the bit of a running
      // channel again does nothing. tx_active_ is updated before the loop because fetch() returns
      // at once for an inactive channel.
      uint32_t started = value & channels & ~tx_active_;
      tx_active_ |= value & channels;
      for (unsigned n = 0; n < kChannels; ++n)
        if (started & channel_bit(n)) fetch(n);
      break;
    }
    case TXCARR: tx_active_ &= ~value; break;
    case TXEOBISR: tx_eob_status_ &= ~value; break;
    case TXDEIR: tx_de_status_ &= ~value; break;
    case TXTATTR: txtattr_ = value; break;
    case RXCASR: rx_active_ |= value & channels; break;
    case RXCARR: rx_active_ &= ~value; break;
    case RXEOBISR: rx_eob_status_ &= ~value; break;
    case RXDEIR: rx_de_status_ &= ~value; break;
    case RXTATTR: rxtattr_ = value; break;
    default: break;
  }
  update_lines();
  return true;
}

Mal::Descriptor Mal::descriptor(uint32_t table, uint32_t index) const {
  return {memory_(table + index * 8, 8)};
}

uint32_t Mal::next_index(const Descriptor& d, uint32_t index) const {
  // The wrap bit allows rings shorter than 256; without it, index 255 is followed by 0.
  if (d.control() & kWrap) return 0;
  return (index + 1) % kRingLength;
}

// Sends each complete frame that is waiting, not just one. Every round first scans without
// changing anything, then gathers the buffers, then hands the descriptors back, so a half-built
// frame leaves ring and index untouched.
void Mal::fetch(unsigned n) {
  n &= 3;
  Emac* emac = emacs_[n];
  if (!(tx_active_ & channel_bit(n)) || emac == nullptr || !emac->transmit_enabled()) return;
  for (;;) {
    // A frame: ready descriptors up to one marked last.  A frame whose end is not ready yet is
    // left for a later fetch.
    uint32_t index = tx_index_[n];
    std::vector<uint32_t> taken;
    bool complete = false;
    // The bound ends the scan on a ring whose descriptors are all ready but none marked last.
    for (unsigned seen = 0; seen < kRingLength; ++seen) {
      Descriptor d = descriptor(tx_table_[n], index);
      if (d.bytes == nullptr || !(d.control() & kReady)) break;
      taken.push_back(index);
      index = next_index(d, index);
      if (d.control() & kLast) {
        complete = true;
        break;
      }
    }
    if (!complete) return;
    std::vector<uint8_t> frame;
    // Read now because the completion loop below clears the low ten bits of this control word.
    uint16_t emac_control = descriptor(tx_table_[n], taken.front()).control();
    bool failed = tx_fail_[n];
    bool interrupt = false;
    for (uint32_t i : taken) {
      Descriptor d = descriptor(tx_table_[n], i);
      uint16_t length = d.length();
      if (const uint8_t* data = memory_(d.address(), length)) {
        frame.insert(frame.end(), data, data + length);
      } else {
        failed = true;  // a buffer outside RAM: the bus read fails
      }
      interrupt = interrupt || (d.control() & kInterrupt);
    }
    // Completion: ready cleared, the transmission's status in the low bits.
    for (uint32_t i : taken) {
      Descriptor d = descriptor(tx_table_[n], i);
      uint16_t control = uint16_t(d.control() & ~(kReady | kStatusBits));
      // Only the last descriptor carries the failure; the others get status zero. A last
      // descriptor of 0xD400 becomes 0x5400 when sent and 0x56F2 when failed.
      if (failed && i == taken.back()) control |= kTxFailed;
      d.set(control, d.length());
    }
    tx_index_[n] = index;
    tx_fail_[n] = false;
    Counters& c = counters_[n];
    // A failed frame never reaches on_transmit, yet its descriptors are consumed, its interrupt is
    // still raised and the channel goes on with the next frame.
    if (failed) {
      ++c.tx_failed;
    } else {
      std::vector<uint8_t> wire = Emac::transmit_image(frame.data(), frame.size(), emac_control);
      ++c.tx_frames;
      c.tx_bytes += wire.size();
      if (on_transmit) on_transmit(n, wire);
    }
    if (interrupt) tx_eob_status_ |= channel_bit(n);
    update_lines();
  }
}

bool Mal::receive(unsigned n, const uint8_t* frame, size_t length) {
  n &= 3;
  Emac* emac = emacs_[n];
  Counters& c = counters_[n];
  // accepts() is given no length, so anything too short for a six-byte destination address is
  // dropped before it is called.
  if (emac == nullptr || !emac->receive_enabled() || !(rx_active_ & channel_bit(n)) ||
      length < 6) {
    ++c.rx_dropped;
    return false;
  }
  if (!emac->accepts(frame)) {
    ++c.rx_filtered;
    return false;
  }
  size_t buffer = size_t(rcbs_[n]) * 16;
  // A size of zero would divide by zero below, so it counts as one 16-byte unit.
  if (buffer == 0) buffer = 16;
  // The empty descriptors the frame needs, all found before a byte moves.
  size_t needed = (length + buffer - 1) / buffer;
  bool cut = serr_mid_frame_[n];
  // A frame interrupted by a system error fills just its first buffer, so one empty descriptor is
  // enough.
  if (cut) needed = 1;
  std::vector<uint32_t> slots;
  uint32_t index = rx_index_[n];
  while (slots.size() < needed) {
    Descriptor d = descriptor(rx_table_[n], index);
    if (d.bytes == nullptr || !(d.control() & kEmpty)) break;
    slots.push_back(index);
    index = next_index(d, index);
  }
  if (slots.size() < needed) {
    // The ring ran dry: the frame is lost and the channel stops until it is activated again.
    ++c.rx_dropped;
    // rx_index_ has not moved, so after reactivation reception resumes at the same descriptor. No
    // descriptor error is raised here.
    rx_active_ &= ~channel_bit(n);
    return false;
  }
  bool interrupt = false;
  size_t offset = 0;
  for (size_t k = 0; k < slots.size(); ++k) {
    Descriptor d = descriptor(rx_table_[n], slots[k]);
    size_t chunk = std::min(buffer, length - offset);
    uint8_t* target = memory_(d.address(), uint32_t(chunk));
    if (target) std::memcpy(target, frame + offset, chunk);
    offset += chunk;
    // Old flags are cleared first, while wrap and interrupt survive. For a frame in one buffer,
    // 0x8400 becomes 0x1C00, or 0x1FFF with the bad-frame status.
    uint16_t control = uint16_t(d.control() & ~(kEmpty | kFirst | kLast | kStatusBits));
    if (k == 0) control |= kFirst;
    bool last = k + 1 == slots.size() && !cut;
    if (last) {
      control |= kLast;
      if (rx_bad_[n]) control |= kRxBad;
    }
    interrupt = interrupt || (d.control() & kInterrupt);
    d.set(control, uint16_t(chunk));
  }
  rx_index_[n] = index;
  if (cut) {
    serr_mid_frame_[n] = false;
    // The channel number goes in above bit 25, so channel 3 adds 0x06000000. A pending bad-frame
    // switch is not used up by a cut frame and waits for the next whole one.
    esr_ |= serr_pending_bits_[n] | (n << 25);
    rx_active_ &= ~channel_bit(n);
    ++c.system_errors;
  } else {
    ++c.rx_frames;
    c.rx_bytes += length;
    if (rx_bad_[n]) ++c.rx_bad;
    rx_bad_[n] = false;
  }
  if (interrupt) rx_eob_status_ |= channel_bit(n);
  update_lines();
  return !cut;
}

// Sets the status and line only; the channel stays active and its ring is not touched.
void Mal::raise_descriptor_error(bool transmit, unsigned channel) {
  (transmit ? tx_de_status_ : rx_de_status_) |= channel_bit(channel & 3);
  update_lines();
}

void Mal::raise_system_error(unsigned channel, uint32_t esr_bits, bool mid_frame) {
  channel &= 3;
  // Clears the channel field in the caller's bits so that only the real channel number ends up
  // there.
  esr_bits &= ~(31u << 25);
  if (mid_frame) {
    // Nothing is visible until receive() next has an accepted frame and an empty descriptor;
    // dropped or filtered frames leave the error waiting. A second call before then replaces the
    // pending bits.
    serr_mid_frame_[channel] = true;
    serr_pending_bits_[channel] = esr_bits;
    return;
  }
  esr_ |= esr_bits | (channel << 25);
  // Only the receive side stops; the transmitter of the same channel stays active.
  rx_active_ &= ~channel_bit(channel);
  ++counters_[channel].system_errors;
  update_lines();
}

}  // namespace machine
