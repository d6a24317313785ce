/*
 * Turns register accesses into whole I2C messages between the firmware and the attached parts.
 * Address and data writes only fill latches and the four-byte FIFO; a CNTL write with PT set runs
 * start_transfer, which moves the bytes between FIFO and part at once and records them in the
 * trace. Time is faked afterwards: busy_until_ holds the end of the bus time, and reads of the PT,
 * ERR and XFRA bits compare it with now_(). held_, current_ and the last trace entry together
 * describe a message kept open between transfers.
 */
#include "machine/devices/iic/iic_controller.h"

#include <cstdio>

namespace machine {

std::string I2cMessage::text() const {
  char buf[8];
  std::string s = read ? "R " : "W ";
  snprintf(buf, sizeof buf, "%02X", address);
  s += buf;
  for (uint8_t b : bytes) {
    snprintf(buf, sizeof buf, " %02X", b);
    s += buf;
  }
  s += " | ";
  switch (end) {
    case End::Open: s += "-"; break;
    case End::Stop: s += "P"; break;
    case End::Nack: s += "N"; break;
    case End::Reset: s += "R"; break;
  }
  return s;
}

IicController::IicController(std::string name, std::function<uint64_t()> now)
    : name_(std::move(name)), now_(std::move(now)) {}

// The bus is freed first, while current_ still points at the part, so that the part sees its stop.
// The trace, serial numbers and fault switches survive a reset.
void IicController::reset() {
  if (held_) free_bus(I2cMessage::End::Reset, now_());
  fifo_.clear();
  lmadr_ = hmadr_ = cntl_ = mdcntl_ = clkdiv_ = intrmsk_ = xfrcnt_ = xtcntlss_ = 0;
  lsadr_ = hsadr_ = 0;
  err_ = scmp_ = xfra_ = false;
  busy_until_ = 0;
  pt_started_ = false;
}

// start_transfer asks this too, so with pt_stuck set new transfers are ignored until a reset
// clears pt_started_.
bool IicController::pt_busy() const {
  if (faults_.pt_stuck && pt_started_) return true;
  return now_() < busy_until_;
}

uint8_t IicController::status() const {
  uint8_t s = 0;
  bool busy = pt_busy();
  if (busy) s |= STS_PT;
  // A missing acknowledge is known once its clock has passed, when the transfer ends.
  if (err_ && !busy) s |= STS_ERR;
  if (scmp_) s |= STS_SCMP;
  if (!fifo_.empty()) s |= STS_MDBS;
  return s;
}

I2cTarget* IicController::find_target(uint8_t address) const {
  // The mask drops the read/write bit, so 0xA1 finds the part at 0xA0. The first match in attach
  // order wins; null means nobody answers.
  for (I2cTarget* t : targets_)
    if (t->bus_address() == (address & 0xFE)) return t;
  return nullptr;
}

void IicController::end_message(I2cMessage::End end, uint64_t at) {
  // Only the newest entry can be open. One that already has an ending keeps it, and a trace
  // cleared in mid-message is tolerated.
  if (trace_.empty() || trace_.back().end != I2cMessage::End::Open) return;
  trace_.back().end = end;
  trace_.back().end_ticks = at;
}

// Ends the message in progress: the part sees a stop, the bus is free again.
void IicController::free_bus(I2cMessage::End end, uint64_t at) {
  // The part is told at the current time, whereas the trace gets `at`, which may lie ahead because
  // the transfer is carried out before its bus time passes.
  if (current_) current_->stop(now_());
  current_ = nullptr;
  held_ = false;
  end_message(end, at);
}

bool IicController::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 1) return false;
  switch (offset) {
    case MDBUF:
      // Reading MDBUF consumes a byte; an empty buffer reads as 0xFF and still succeeds.
      if (fifo_.empty()) {
        value = 0xFF;
      } else {
        value = fifo_.front();
        fifo_.pop_front();
      }
      return true;
    case LMADR: value = lmadr_; return true;
    case HMADR: value = hmadr_; return true;
    // PT is never stored in cntl_; it is worked out at each read, so it clears without an event.
    case CNTL: value = pt_busy() ? (cntl_ | CNTL_PT) : (cntl_ & ~CNTL_PT); return true;
    case MDCNTL: value = mdcntl_; return true;
    case STS: value = status(); return true;
    case EXTSTS:
      value = ((xfra_ && !pt_busy()) ? EXTSTS_XFRA : 0) |
              ((held_ || pt_busy()) ? EXTSTS_BCS_MASTER : EXTSTS_BCS_FREE);
      return true;
    case LSADR: value = lsadr_; return true;
    case HSADR: value = hsadr_; return true;
    case CLKDIV: value = clkdiv_; return true;
    case INTRMSK: value = intrmsk_; return true;
    case XFRCNT: value = xfrcnt_; return true;
    case XTCNTLSS: value = xtcntlss_; return true;
    default:
      value = 0;
      return offset < kWindowBytes;
  }
}

bool IicController::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 1) return false;
  uint8_t v = uint8_t(value);
  // Such writes are accepted but have no effect; only XTCNTLSS can lift the reset.
  if ((xtcntlss_ & XTCNTLSS_SRST) && offset != XTCNTLSS) return true;  // held in reset
  switch (offset) {
    case MDBUF:
      // A fifth byte is dropped, leaving the four already queued intact.
      if (fifo_.size() < kFifoDepth) fifo_.push_back(v);
      return true;
    case LMADR:
      lmadr_ = v;
      if (faults_.stale_mdbs > 0) {
        faults_.stale_mdbs--;
        if (fifo_.empty()) fifo_.push_back(0x5A);
      }
      return true;
    case HMADR: hmadr_ = v; return true;
    case CNTL:
      // The register keeps the new value even when start_transfer ignores the request because a
      // transfer still runs.
      cntl_ = v & uint8_t(~CNTL_PT);
      if (v & CNTL_PT) start_transfer(v);
      return true;
    case MDCNTL:
      mdcntl_ = v;
      if (v & MDCNTL_FMDB) flush_fifo();
      return true;
    case STS:
      if (v & STS_SCMP) scmp_ = false;
      return true;
    case EXTSTS:
      if (v & EXTSTS_XFRA) {
        xfra_ = false;
        // ERR has no clear of its own through STS; it goes together with XFRA.
        err_ = false;
      }
      return true;
    case LSADR: lsadr_ = v; return true;
    case HSADR: hsadr_ = v; return true;
    case CLKDIV: clkdiv_ = v; return true;
    case INTRMSK: intrmsk_ = v; return true;
    case XFRCNT: xfrcnt_ = v; return true;
    case XTCNTLSS:
      if (v & XTCNTLSS_SRST) {
        // A soft reset stops whatever was on the bus and clears the controller's state.
        if (held_) free_bus(I2cMessage::End::Reset, now_());
        // Unlike reset(), this keeps the address, clock divider, interrupt mask and transfer count
        // registers.
        fifo_.clear();
        err_ = scmp_ = xfra_ = false;
        cntl_ = mdcntl_ = 0;
        busy_until_ = 0;
        pt_started_ = false;
      }
      xtcntlss_ = v;
      return true;
    default:
      return offset < kWindowBytes;
  }
}

void IicController::start_transfer(uint8_t cntl) {
  // Runs before pt_busy() is asked, so fault switches changed by the callback already apply to
  // this transfer.
  if (before_transfer) before_transfer();
  uint64_t now = now_();
  if (pt_busy()) return;  // a transfer already runs: the part ignores the new request
  pt_started_ = true;
  bool read = (cntl & CNTL_RW) != 0;
  bool chain = (cntl & CNTL_CHT) != 0;
  // TCT holds the count less one: 0x20 gives 2 + 1 = 3 bytes. Two bits allow at most four, which
  // is the FIFO depth.
  unsigned count = ((cntl & CNTL_TCT) >> 4) + 1;
  uint64_t bus_bytes = count;
  scmp_ = false;

  // A held message continues in the same direction to the same part; anything else begins
  // with a (repeated) start and the address.
  bool same = held_ && !trace_.empty() && trace_.back().read == read &&
              trace_.back().address == (lmadr_ & 0xFE);
  if (!same) {
    if (held_) end_message(I2cMessage::End::Stop, now);  // a repeated start ends the old one
    I2cMessage m;
    m.address = lmadr_ & 0xFE;
    m.read = read;
    m.start_ticks = now;
    m.serial = next_serial ? next_serial() : ++own_serial_;
    // The oldest entry goes before the new one is added, and its serial is kept so that a reader
    // can tell which messages are gone.
    if (trace_.size() >= kTraceLimit) {
      dropped_through_ = trace_.front().serial;
      trace_.pop_front();
    }
    trace_.push_back(m);
    bus_bytes++;
    I2cTarget* target = find_target(lmadr_);
    bool ack = false;
    // An injected refusal never reaches the part. A positive count runs down by one per address
    // phase, while -1 stays and refuses each one.
    if (faults_.nack != 0) {
      if (faults_.nack > 0) faults_.nack--;
    } else if (target) {
      ack = target->start(read, now);
    }
    trace_.back().address_acked = ack;
    if (!ack) {
      if (held_ && current_) current_->stop(now);
      current_ = nullptr;
      held_ = false;
      err_ = xfra_ = true;
      busy_until_ = now + bus_bytes * kTicksPerByte;
      end_message(I2cMessage::End::Nack, busy_until_);
      return;
    }
    current_ = target;
    held_ = true;
  }

  I2cMessage& m = trace_.back();
  m.transfers.push_back(uint8_t(count));
  if (read) {
    // Read bytes replace what the buffer held.
    fifo_.clear();
    for (unsigned i = 0; i < count; i++) {
      uint8_t b = current_->read_byte(now);
      m.bytes.push_back(b);
      if (fifo_.size() < kFifoDepth) fifo_.push_back(b);
    }
  } else {
    for (unsigned i = 0; i < count; i++) {
      // If the firmware loaded fewer bytes than it asked to send, 0xFF fills the gap.
      uint8_t b = fifo_.empty() ? 0xFF : fifo_.front();
      if (!fifo_.empty()) fifo_.pop_front();
      m.bytes.push_back(b);
      if (!current_->write_byte(b, now)) {
        err_ = xfra_ = true;
        // Only bytes up to the refused one take bus time. If the second byte of a new message is
        // refused, i is 1 and the time is 1 + 1 + 1 = 3 bytes, or 135000 ticks. Bytes not yet sent
        // stay in the FIFO.
        busy_until_ = now + (i + 1 + (same ? 0 : 1)) * kTicksPerByte;
        free_bus(I2cMessage::End::Nack, busy_until_);
        return;
      }
    }
  }
  // Two data bytes after a start take three byte times, 135000 ticks; in a continued message they
  // take 90000, as no address is sent.
  busy_until_ = now + bus_bytes * kTicksPerByte;
  // With CHT set, held_ and current_ stay as they are and the trace entry stays open for the next
  // transfer.
  if (!chain) {
    free_bus(I2cMessage::End::Stop, busy_until_);
    scmp_ = true;
  }
}

}  // namespace machine
