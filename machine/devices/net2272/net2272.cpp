// The Net2272 USB device controller: registers, endpoint buffers and the bus side.
#include "machine/devices/net2272/net2272.h"

#include <cstring>

#include "machine/control/control_registry.h"

namespace machine {

Net2272::Net2272() { reset(); }

void Net2272::reset() {
  regaddr_ = irqstat0_ = irqstat1_ = page_ = usbctl0_ = usbctl1_ = 0;
  frame_ = 0;
  irqenb0_ = irqenb1_ = locctl_ = ouraddr_ = test_mode_ = xcvrdiag_ = 0;
  memset(virt_, 0, sizeof virt_);
  memset(setup_, 0, sizeof setup_);
  address_ = 0;
  pending_address_ = -1;
  for (Endpoint& e : endpoints_) e = Endpoint();
  endpoints_[0].maxpkt0 = 64;
  control_in_ = control_has_data_ = control_active_ = false;
  test_packet_.clear();
  update_irq();
}

// --- The processor's side ---------------------------------------------------------------------

bool Net2272::read(uint32_t offset, unsigned size, uint32_t& value) {
  if ((offset & 1) || offset >= kSize || size > 2) return false;
  uint8_t r = uint8_t(offset / 2);
  if (r == EP_DATA) {
    uint8_t bytes[2] = {0, 0};
    bool wide = locctl_ & 1;
    read_port(bytes, wide ? 2 : 1);
    value = wide ? uint32_t(bytes[0] << 8 | bytes[1]) : bytes[0];
  } else {
    value = read_register(r);
  }
  update_irq();
  return true;
}

bool Net2272::write(uint32_t offset, unsigned size, uint32_t value) {
  if ((offset & 1) || offset >= kSize || size > 2) return false;
  uint8_t r = uint8_t(offset / 2);
  if (r == EP_DATA) {
    if (locctl_ & 1) {
      write_data(uint8_t(value >> 8));
      write_data(uint8_t(value));
    } else {
      write_data(uint8_t(value));
    }
  } else {
    write_register(r, uint8_t(value));
  }
  update_irq();
  return true;
}

uint8_t Net2272::irqstat0() const {
  uint8_t v = irqstat0_ & kIrq0Setup;
  for (unsigned chip = 0; chip < kChipEndpoints; chip++) {
    const Endpoint& e = endpoints_[chip];
    if (e.stat0 & e.irqenb & 0x1F) v |= uint8_t(1u << chip);
  }
  if ((usbctl1_ & kCtl1VirtualEnable) && (virt_[0] | virt_[1] | virt_[2] | virt_[3]))
    v |= kIrq0Virtual;
  return v;
}

uint8_t Net2272::read_register(uint8_t r) {
  Endpoint& e = page();
  switch (r) {
    case REGADDRPTR: return regaddr_;
    case REGDATA: return regaddr_ >= 0x20 ? read_register(regaddr_) : 0;
    case IRQSTAT0: return irqstat0();
    case IRQSTAT1: return irqstat1_;
    case PAGESEL: return page_;
    case EP_STAT0: return e.stat0;
    case EP_STAT1: return 0;
    case EP_TRANSFER0: case EP_TRANSFER1: case EP_TRANSFER2:
      return e.transfer[r - EP_TRANSFER0];
    case EP_IRQENB: return e.irqenb;
    case EP_AVAIL0: case EP_AVAIL1: {
      const Buffer* b = oldest(e, 2, page_ & 3);
      size_t left = b ? b->data.size() - b->read : 0;
      return uint8_t(r == EP_AVAIL0 ? left : left >> 8);
    }
    case EP_RSPCLR: case EP_RSPSET: return e.rsp;
    case USBCTL0: return usbctl0_;
    case USBCTL1: {
      uint8_t v = usbctl1_ & kCtl1VirtualEnable;
      if (vbus_) v |= kCtl1BusPower | (high_speed_ ? kCtl1HighSpeed : kCtl1FullSpeed);
      return v;
    }
    case FRAME0: return uint8_t(frame_);
    case FRAME1: return uint8_t(frame_ >> 8);
    case IRQENB0: return irqenb0_;
    case IRQENB1: return irqenb1_;
    case LOCCTL: return locctl_;
    case EP_MAXPKT0: return e.maxpkt0;
    case EP_MAXPKT1: return e.maxpkt1;
    case EP_CFG: return e.cfg;
    case EP_BUFF_STATES: return uint8_t(e.buffers[0].state | (e.buffers[1].state << 2));
    case OURADDR: return ouraddr_;
    case USBTEST: return test_mode_;
    case XCVRDIAG: return xcvrdiag_;
    case VIRTOUT0: case VIRTOUT1: case VIRTIN0: case VIRTIN1: return virt_[r - VIRTOUT0];
    default:
      if (r >= SETUP0 && r < SETUP0 + 8) return setup_[r - SETUP0];
      return 0;
  }
}

void Net2272::write_register(uint8_t r, uint8_t v) {
  Endpoint& e = page();
  unsigned chip = page_ & 3;
  switch (r) {
    case REGADDRPTR: regaddr_ = v; return;
    case REGDATA:
      if (regaddr_ >= 0x20) write_register(regaddr_, v);
      return;
    case IRQSTAT0: irqstat0_ &= uint8_t(~(v & kIrq0Setup)); return;
    case IRQSTAT1:
      irqstat1_ &= uint8_t(~(v & (kIrq1SuspendChange | kIrq1Resume | kIrq1RootReset)));
      return;
    case PAGESEL: page_ = v & 3; return;
    case EP_STAT0: e.stat0 &= uint8_t(~(v & 0x1F)); return;
    case EP_STAT1:
      if (v & 0x80) flush(e);
      return;
    case EP_TRANSFER0: case EP_TRANSFER1: case EP_TRANSFER2:
      e.transfer[r - EP_TRANSFER0] = v;
      // Zero in all three, count 0 last: the packet being written ends here, short.
      if (r == EP_TRANSFER0 && v == 0 && e.transfer[1] == 0 && e.transfer[2] == 0)
        validate(e, chip);
      return;
    case EP_IRQENB: e.irqenb = v; return;
    case EP_RSPCLR: e.rsp &= uint8_t(~v); return;
    case EP_RSPSET: e.rsp |= v; return;
    case USBCTL0: usbctl0_ = v; return;
    case USBCTL1: usbctl1_ = v & kCtl1VirtualEnable; return;
    case IRQENB0: irqenb0_ = v; return;
    case IRQENB1: irqenb1_ = v; return;
    case LOCCTL: locctl_ = v; return;
    case EP_MAXPKT0: e.maxpkt0 = v; return;
    case EP_MAXPKT1: e.maxpkt1 = v; return;
    case EP_CFG: {
      uint8_t old = e.cfg;
      if (enable_stuck_ && (old & kCfgEnable)) v |= kCfgEnable;
      e.cfg = v;
      // An IN endpoint turned round: its validated packets are local data again.
      if ((old & kCfgIn) && !(v & kCfgIn))
        for (Buffer& b : e.buffers)
          if (b.state == 1) {
            b.state = 2;
            b.read = 0;
          }
      return;
    }
    case OURADDR:
      ouraddr_ = v;
      if (v & 0x80) {
        address_ = v & 0x7F;
        pending_address_ = -1;
      } else {
        pending_address_ = v & 0x7F;
      }
      return;
    case USBTEST:
      test_mode_ = v;
      if (v == 4) test_packet_.clear();
      return;
    case XCVRDIAG: xcvrdiag_ = v; return;
    case VIRTOUT0: case VIRTOUT1: case VIRTIN0: case VIRTIN1:
      virt_[r - VIRTOUT0] &= uint8_t(~v);
      return;
    default: return;
  }
}

Net2272::Buffer* Net2272::oldest(Endpoint& e, uint8_t state, unsigned chip) {
  Buffer* best = nullptr;
  for (unsigned i = 0; i < buffers_of(chip); i++) {
    Buffer& b = e.buffers[i];
    if (b.state == state && int(i) != e.filling && (!best || b.age < best->age)) best = &b;
  }
  return best;
}

const Net2272::Buffer* Net2272::oldest(const Endpoint& e, uint8_t state, unsigned chip) const {
  return const_cast<Net2272*>(this)->oldest(const_cast<Endpoint&>(e), state, chip);
}

int Net2272::free_buffer(Endpoint& e, unsigned chip) {
  for (unsigned i = 0; i < buffers_of(chip); i++)
    if (e.buffers[i].state == 0 && int(i) != e.filling) return int(i);
  return -1;
}

void Net2272::validate(Endpoint& e, unsigned chip) {
  int i = e.filling >= 0 ? e.filling : free_buffer(e, chip);
  if (i < 0) {
    overflows_++;
    return;
  }
  Buffer& b = e.buffers[i];
  b.state = 1;
  b.read = 0;
  b.age = ++age_;
  e.filling = -1;
  if (chip == 0 && test_mode_ == 4) test_packet_ = b.data;
}

void Net2272::flush(Endpoint& e) {
  for (Buffer& b : e.buffers) b = Buffer();
  e.filling = -1;
}

void Net2272::write_data(uint8_t byte) {
  Endpoint& e = page();
  unsigned chip = page_ & 3;
  if (e.filling < 0) e.filling = free_buffer(e, chip);
  if (e.filling < 0) {
    overflows_++;
    return;
  }
  Buffer& b = e.buffers[e.filling];
  if (b.data.size() >= kBufferBytes) {
    overflows_++;
    return;
  }
  b.data.push_back(byte);
  unsigned size = max_packet(e);
  if (size && b.data.size() >= size && (chip == 0 || (e.rsp & kRspAutoValidate)))
    validate(e, chip);
}

void Net2272::read_port(uint8_t* bytes, unsigned count) {
  Endpoint& e = page();
  Buffer* b = oldest(e, 2, page_ & 3);
  if (!b) return;
  for (unsigned i = 0; i < count && b->read < b->data.size(); i++) bytes[i] = b->data[b->read++];
  // The last byte read (or the read of a zero-length packet) hands the buffer back.
  if (b->read >= b->data.size()) *b = Buffer();
}

// --- The bus side ------------------------------------------------------------------------------

int Net2272::chip_endpoint_for(uint8_t endpoint, bool in) const {
  for (unsigned chip = 1; chip < kChipEndpoints; chip++) {
    uint8_t cfg = endpoints_[chip].cfg;
    if ((cfg & kCfgEnable) && (cfg & 0x0F) == endpoint && bool(cfg & kCfgIn) == in)
      return int(chip);
  }
  return -1;
}

void Net2272::note_virtual(uint8_t endpoint, bool in) {
  virt_[(in ? 2 : 0) + endpoint / 8] |= uint8_t(1u << (endpoint % 8));
}

bool Net2272::storm() {
  if (!nak_storm_) return false;
  nak_storm_--;
  return true;
}

bool Net2272::answers(uint8_t address, uint8_t endpoint) {
  tokens_++;
  return attached() && !suspended() && address == address_ && endpoint < 16;
}

Net2272::Answer Net2272::nak() {
  naks_++;
  return Answer::Nak;
}

Net2272::Answer Net2272::stall() {
  stalls_++;
  return Answer::Stall;
}

void Net2272::status_stage_done() {
  control_active_ = false;
  if (pending_address_ >= 0) {
    address_ = uint8_t(pending_address_);
    pending_address_ = -1;
  }
}

void Net2272::set_vbus(bool on) {
  vbus_ = on;
  if (!on) {
    high_speed_ = false;
    address_ = 0;
    pending_address_ = -1;
    control_active_ = false;
    irqstat1_ &= uint8_t(~kIrq1SuspendState);
  }
  update_irq();
}

void Net2272::bus_reset(bool high_speed) {
  if (!vbus_) return;
  high_speed_ = high_speed;
  address_ = 0;
  ouraddr_ = 0;
  pending_address_ = -1;
  Endpoint& e0 = endpoints_[0];
  flush(e0);
  e0.rsp &= uint8_t(~(kRspHalt | kRspHold));
  control_active_ = false;
  irqstat1_ &= uint8_t(~kIrq1SuspendState);
  irqstat1_ |= kIrq1RootReset;
  // A setup packet from before the reset is void.
  irqstat0_ &= uint8_t(~kIrq0Setup);
  update_irq();
}

void Net2272::suspend() {
  if (!attached()) return;
  irqstat1_ |= kIrq1SuspendState | kIrq1SuspendChange;
  update_irq();
}

void Net2272::resume() {
  if (!suspended()) return;
  irqstat1_ &= uint8_t(~kIrq1SuspendState);
  irqstat1_ |= kIrq1Resume;
  update_irq();
}

void Net2272::start_of_frame(uint16_t frame) { frame_ = frame & 0x7FF; }

Net2272::Answer Net2272::setup(uint8_t address, uint8_t endpoint, const uint8_t bytes[8]) {
  if (!answers(address, endpoint) || endpoint != 0) return Answer::None;
  Endpoint& e0 = endpoints_[0];
  flush(e0);
  e0.rsp &= uint8_t(~kRspHalt);
  e0.rsp |= kRspHold;
  memcpy(setup_, bytes, 8);
  irqstat0_ |= kIrq0Setup;
  control_in_ = bytes[0] & 0x80;
  control_has_data_ = (bytes[6] | bytes[7]) != 0;
  control_active_ = true;
  update_irq();
  return Answer::Ack;
}

Net2272::Answer Net2272::in(uint8_t address, uint8_t endpoint, std::vector<uint8_t>* packet) {
  packet->clear();
  if (!answers(address, endpoint)) return Answer::None;
  Answer answer;
  if (endpoint == 0) {
    Endpoint& e0 = endpoints_[0];
    if (e0.rsp & kRspHalt) return stall();
    if (!control_active_) return nak();
    if (control_in_ && control_has_data_) {
      if (storm()) return nak();
      Buffer* b = oldest(e0, 1, 0);
      if (!b) return nak();
      *packet = b->data;
      *b = Buffer();
    } else {
      // The status stage of an OUT or no-data request: held until the processor lets it go.
      if (e0.rsp & kRspHold) return nak();
      status_stage_done();
    }
    e0.stat0 |= kStat0Transmitted;
    answer = Answer::Data;
  } else {
    int chip = chip_endpoint_for(endpoint, true);
    if (chip < 0) {
      note_virtual(endpoint, true);
      update_irq();
      return nak();
    }
    Endpoint& e = endpoints_[chip];
    if (e.rsp & kRspHalt) return stall();
    if (storm()) return nak();
    Buffer* b = oldest(e, 1, unsigned(chip));
    if (!b) return nak();
    *packet = b->data;
    *b = Buffer();
    e.stat0 |= kStat0Transmitted;
    answer = Answer::Data;
  }
  update_irq();
  return answer;
}

Net2272::Answer Net2272::out(uint8_t address, uint8_t endpoint, const uint8_t* data,
                             size_t length) {
  if (!answers(address, endpoint)) return Answer::None;
  int chip = 0;
  bool status_stage = false;
  if (endpoint == 0) {
    Endpoint& e0 = endpoints_[0];
    if (e0.rsp & kRspHalt) return stall();
    if (!control_active_) return nak();
    if (control_in_) {
      // The status stage of an IN request.
      if (e0.rsp & kRspHold) return nak();
      status_stage = true;
    } else if (!control_has_data_) {
      return nak();  // a no-data request ends with an IN status stage
    } else if (storm()) {
      return nak();
    }
  } else {
    chip = chip_endpoint_for(endpoint, false);
    if (chip < 0) {
      note_virtual(endpoint, false);
      update_irq();
      return nak();
    }
    if (endpoints_[chip].rsp & kRspHalt) return stall();
    if (storm()) return nak();
  }
  Endpoint& e = endpoints_[chip];
  unsigned size = max_packet(e);
  if (length > kBufferBytes || (size && length > size)) return Answer::None;  // babble
  int i = free_buffer(e, unsigned(chip));
  if (i < 0) return nak();
  Buffer& b = e.buffers[i];
  b.data.assign(data, data + length);
  b.read = 0;
  b.state = 2;
  b.age = ++age_;
  e.stat0 |= kStat0Received;
  if (status_stage) status_stage_done();
  update_irq();
  return Answer::Ack;
}

void Net2272::update_irq() {
  irq_.set((irqstat0() & irqenb0_) || (irqstat1_ & irqenb1_));
}

// --- Control switches --------------------------------------------------------------------------

bool Net2272::set_switch(const std::string& name, const std::string& value, std::string* error) {
  auto bad = [&](const char* expected) {
    *error = "fault switch usb." + name + ": \"" + value + "\" is not " + expected;
    return false;
  };
  if (name == "nak_storm") {
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos)
      return bad("a count of tokens");
    nak_storm_ = std::stoull(value);
    return true;
  }
  if (name == "enable_stuck") {
    if (value != "0" && value != "1") return bad("0 or 1");
    enable_stuck_ = value == "1";
    return true;
  }
  *error = "no fault switch usb." + name + " (nak_storm, enable_stuck)";
  return false;
}

void Net2272::add_controls(ControlRegistry& registry) {
  registry.add_switches(
      {"usb"},
      [this](const std::string& setting, std::string* error) {
        size_t dot = setting.find('.'), eq = setting.find('=');
        std::string name = setting.substr(dot + 1, eq == std::string::npos ? eq : eq - dot - 1);
        std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
        return set_switch(name, value, error);
      },
      [this](std::vector<std::string>* items) { read_status(items); });
}

void Net2272::read_status(std::vector<std::string>* items) const {
  items->push_back("usb.nak_storm=" + std::to_string(nak_storm_));
  items->push_back(std::string("usb.enable_stuck=") + (enable_stuck_ ? "1" : "0"));
  items->push_back(std::string("usb.vbus=") + (vbus_ ? "1" : "0"));
  items->push_back(std::string("usb.attached=") + (attached() ? "1" : "0"));
  items->push_back(std::string("usb.speed=") + (high_speed_ ? "high" : "full"));
  items->push_back("usb.address=" + std::to_string(address_));
  items->push_back("usb.test_mode=" + std::to_string(test_mode_));
  items->push_back("usb.test_packet=" + to_hex(test_packet_));
  items->push_back("usb.tokens=" + std::to_string(tokens_));
  items->push_back("usb.naks=" + std::to_string(naks_));
  items->push_back("usb.stalls=" + std::to_string(stalls_));
  items->push_back("usb.overflows=" + std::to_string(overflows_));
}

}  // namespace machine
