#include "machine/devices/uart16550/uart16550.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace machine {

Uart16550::Uart16550(std::string name, CharBackend* backend)
    : name_(std::move(name)), backend_(backend) {
  reset();
}

Uart16550::~Uart16550() { detach(); }

void Uart16550::reset() {
  ier_ = fcr_ = lcr_ = mcr_ = lsr_errors_ = scr_ = 0;
  // The part leaves the divisor and the scratch byte undefined at power-on; zero keeps every boot
  // of the board the same.
  dll_ = dlm_ = 0;
  rbr_ = 0;
  thre_pending_ = false;
  rx_clear();
  msr_ = modem_inputs();  // no deltas: nothing has changed yet
  rx_refill();
  update_irq();
}

// --- receive FIFO ------------------------------------------------------------------------------

size_t Uart16550::rx_trigger() const {
  if (!(fcr_ & FCR_ENABLE)) return 1;
  static constexpr size_t kLevels[4] = {1, 4, 8, 14};
  return kLevels[(fcr_ & FCR_TRIGGER) >> 6];
}

void Uart16550::rx_clear() {
  rx_head_ = 0;
  rx_count_ = 0;
}

// The transmitter looped back into the receiver.  With no room the part overruns: in FIFO mode
// the new character is lost, without FIFOs it replaces the unread one.
void Uart16550::rx_push_looped(uint8_t byte) {
  if (rx_count_ < rx_capacity()) {
    rx_[(rx_head_ + rx_count_) % kFifoDepth] = byte;
    ++rx_count_;
    return;
  }
  lsr_errors_ |= LSR_OE;
  if (!(fcr_ & FCR_ENABLE)) rx_[rx_head_] = byte;
}

uint8_t Uart16550::rx_pop() {
  uint8_t byte = rx_[rx_head_];
  rx_head_ = (rx_head_ + 1) % kFifoDepth;
  --rx_count_;
  return byte;
}

// Moves host bytes into the receiver while it has room.  In loopback the receiver is cut off
// from the line, so host bytes wait in the queue until loopback ends.
void Uart16550::rx_refill() {
  if (mcr_ & MCR_LOOP) return;
  bool moved = false;
  while (rx_count_ < rx_capacity() && !input_.empty()) {
    rx_[(rx_head_ + rx_count_) % kFifoDepth] = input_.front();
    ++rx_count_;
    input_.pop_front();
    moved = true;
  }
  if (moved) input_room_.notify_all();
}

// --- line side ---------------------------------------------------------------------------------

void Uart16550::receive(const uint8_t* data, size_t length) {
  std::unique_lock<std::mutex> lock(board_lock());
  while (length > 0 && !input_closed_) {
    size_t room = kInputQueueLimit - input_.size();
    if (room == 0) {
      input_room_.wait(lock);
      continue;
    }
    size_t n = std::min(room, length);
    input_.insert(input_.end(), data, data + n);
    line_received_ += n;
    data += n;
    length -= n;
    input_arrived_ = true;
    if (on_input) on_input();
  }
}

void Uart16550::take_input() {
  if (!input_arrived_) return;
  input_arrived_ = false;
  rx_refill();
  update_irq();
}

CharBackend::Receiver Uart16550::receiver() {
  return [this](const uint8_t* data, size_t length) { receive(data, length); };
}

bool Uart16550::attach(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(board_lock());
    input_closed_ = false;
  }
  if (!backend_ || attached_) return true;
  attached_ = backend_->open(receiver(), error);
  return attached_;
}

void Uart16550::detach() {
  {
    std::lock_guard<std::mutex> lock(board_lock());
    input_closed_ = true;
    input_room_.notify_all();
  }
  if (attached_) {
    backend_->close();
    attached_ = false;
  }
}

void Uart16550::transmit(uint8_t byte) {
  if (mcr_ & MCR_LOOP) {
    rx_push_looped(byte);  // the serial output is held marking while looped back
    return;
  }
  if (!backend_) return;
  backend_->write(&byte, 1);
  ++line_sent_;
}

// --- modem control -----------------------------------------------------------------------------

uint8_t Uart16550::modem_inputs() const {
  if (!(mcr_ & MCR_LOOP)) return kLineModemInputs;
  uint8_t in = 0;
  if (mcr_ & MCR_RTS) in |= MSR_CTS;
  if (mcr_ & MCR_DTR) in |= MSR_DSR;
  if (mcr_ & MCR_OUT1) in |= MSR_RI;
  if (mcr_ & MCR_OUT2) in |= MSR_DCD;
  return in;
}

void Uart16550::set_mcr(uint8_t value) {
  bool was_looped = mcr_ & MCR_LOOP;
  uint8_t before = msr_ & ~MSR_DELTAS;
  mcr_ = value & MCR_WRITABLE;
  uint8_t now = modem_inputs();
  uint8_t changed = before ^ now;
  uint8_t deltas = msr_ & MSR_DELTAS;
  if (changed & MSR_CTS) deltas |= MSR_DCTS;
  if (changed & MSR_DSR) deltas |= MSR_DDSR;
  if (changed & MSR_DCD) deltas |= MSR_DDCD;
  if ((before & MSR_RI) && !(now & MSR_RI)) deltas |= MSR_TERI;  // trailing edge only
  msr_ = now | deltas;
  if (was_looped && !(mcr_ & MCR_LOOP)) rx_refill();
}

// --- interrupts --------------------------------------------------------------------------------

uint8_t Uart16550::interrupt_id() const {
  if ((ier_ & IER_RLS) && lsr_errors_) return IIR_RLS;
  if ((ier_ & IER_RDA) && rx_count_ > 0) {
    // Without timing, data below the trigger level is reported as if its timeout had run out.
    return rx_count_ >= rx_trigger() ? IIR_RDA : IIR_TIMEOUT;
  }
  if ((ier_ & IER_THRE) && thre_pending_) return IIR_THRE;
  if ((ier_ & IER_MS) && (msr_ & MSR_DELTAS)) return IIR_MODEM;
  return IIR_NONE;
}

// OUT2 gates the output on many boards; this one ties it, so the line follows IIR alone.
void Uart16550::update_irq() { irq_.set(interrupt_id() != IIR_NONE); }

// --- register access ---------------------------------------------------------------------------

bool Uart16550::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 1 || offset >= kRegisterBytes) return false;
  take_input();
  bool dlab = lcr_ & LCR_DLAB;
  switch (offset) {
    case RBR:
      if (dlab) {
        value = dll_;
        return true;
      }
      if (rx_count_ > 0) {
        rbr_ = rx_pop();
        rx_refill();
        update_irq();
      }
      value = rbr_;
      return true;
    case IER:
      value = dlab ? dlm_ : ier_;
      return true;
    case IIR: {
      uint8_t id = interrupt_id();
      if (id == IIR_THRE) {
        thre_pending_ = false;
        update_irq();
      }
      value = id | ((fcr_ & FCR_ENABLE) ? IIR_FIFO_ON : 0);
      return true;
    }
    case LCR:
      value = lcr_;
      return true;
    case MCR:
      value = mcr_;
      return true;
    case LSR:
      value = (rx_count_ > 0 ? LSR_DR : 0) | lsr_errors_ | LSR_THRE | LSR_TEMT;
      if (lsr_errors_) {
        lsr_errors_ = 0;
        update_irq();
      }
      return true;
    case MSR:
      value = msr_;
      if (msr_ & MSR_DELTAS) {
        msr_ &= ~MSR_DELTAS;
        update_irq();
      }
      return true;
    case SCR:
      value = scr_;
      return true;
  }
  return false;
}

bool Uart16550::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 1 || offset >= kRegisterBytes) return false;
  take_input();
  uint8_t byte = uint8_t(value);
  bool dlab = lcr_ & LCR_DLAB;
  switch (offset) {
    case THR:
      if (dlab) {
        dll_ = byte;
        return true;
      }
      thre_pending_ = false;
      transmit(byte);
      // The byte left at once: THR is empty again before anyone could look.
      thre_pending_ = (ier_ & IER_THRE) != 0;
      break;
    case IER: {
      if (dlab) {
        dlm_ = byte;
        return true;
      }
      uint8_t before = ier_;
      ier_ = byte & (IER_RDA | IER_THRE | IER_RLS | IER_MS);
      // Enabling the THR-empty source while THR is empty (it always is) raises it.
      if (!(before & IER_THRE) && (ier_ & IER_THRE)) thre_pending_ = true;
      if (!(ier_ & IER_THRE)) thre_pending_ = false;
      break;
    }
    case FCR: {
      bool was_on = fcr_ & FCR_ENABLE;
      if (!(byte & FCR_ENABLE)) {
        // The other bits only program while FIFOs are being enabled.
        if (was_on) rx_clear();
        fcr_ = 0;
      } else {
        if (!was_on || (byte & FCR_CLEAR_RX)) rx_clear();
        // FCR_CLEAR_TX: the transmitter never holds anything to clear.
        fcr_ = byte & (FCR_ENABLE | FCR_DMA | FCR_TRIGGER);
      }
      rx_refill();
      break;
    }
    case LCR:
      // LCR_BREAK: the back-ends carry bytes only; a break has nowhere to go.
      lcr_ = byte;
      return true;
    case MCR:
      set_mcr(byte);
      break;
    case LSR:
    case MSR:
      return true;  // read-only status; the part ignores writes
    case SCR:
      scr_ = byte;
      return true;
  }
  update_irq();
  return true;
}

// --- the clock hold ----------------------------------------------------------------------------

bool Uart16550::set_peer(uint64_t read, uint64_t sent, std::string* error) {
  // A count that goes back, or a read past what the line carried, is a confused peer: taking it
  // would hold the clock for good or release it early.
  if (read > line_sent_) {
    *error = part() + ".peer: the peer read " + std::to_string(read) + " bytes, the line carried " +
             std::to_string(line_sent_);
    return false;
  }
  if (read < peer_read_ || sent < peer_sent_) {
    *error = part() + ".peer: the counts are totals and went back from " +
             std::to_string(peer_read_) + "," + std::to_string(peer_sent_);
    return false;
  }
  peer_read_ = read;
  peer_sent_ = sent;
  return true;
}

std::string Uart16550::part() const {
  std::string p = name_;
  for (char& c : p) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return p;
}

bool Uart16550::set_switch(const std::string& setting, std::string* error) {
  SwitchSetting s(setting);
  if (s.name == "hold") {
    if (s.value != "on" && s.value != "off") return s.bad_value("on or off", error);
    hold_ = s.value == "on";
    return true;
  }
  if (s.name == "peer") {
    size_t comma = s.value.find(',');
    uint64_t read = 0, sent = 0;
    if (comma == std::string::npos || !parse_decimal(s.value.substr(0, comma), &read) ||
        !parse_decimal(s.value.substr(comma + 1), &sent))
      return s.bad_value("READ,SENT (two byte counts)", error);
    return set_peer(read, sent, error);
  }
  return s.unknown(error);
}

void Uart16550::add_controls(ControlRegistry& registry) {
  registry.add_switches(
      {part()},
      [this](const std::string& setting, std::string* error) { return set_switch(setting, error); },
      [this](std::vector<std::string>* items) {
        std::string p = part();
        add_status_item(items, p + ".hold", hold_ ? "on" : "off");
        add_status_item(items, p + ".peer",
                        std::to_string(peer_read_) + "," + std::to_string(peer_sent_));
        add_status_item(items, p + ".sent", std::to_string(line_sent_));
        add_status_item(items, p + ".received", std::to_string(line_received_));
        add_status_item(items, p + ".holding", holds_time() ? "1" : "0");
      });
}

}  // namespace machine
