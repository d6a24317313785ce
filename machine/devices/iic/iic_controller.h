// One of the 440GX's two IIC controllers in master mode, with the parts on its bus.
//
// The firmware drives it by polling: it loads up to four bytes into the master data buffer,
// writes CNTL with PT set, and waits until PT clears.  The model carries the whole transfer out
// at the CNTL write (so the bytes reach the parts, or come from them, at once) but shows PT set
// until the bus time of the transfer has passed on the board's time base.  A transfer with CHT
// set holds the bus: the next transfer continues the message with no new start or address.  A
// transfer with CHT clear ends with a stop, sets SCMP and frees the bus.  An address phase (or
// a written byte) that no part acknowledges sets ERR and XFRA and frees the bus.
//
// Every message on the bus is kept in a trace (start, address, direction, bytes, how it ended),
// which tests and tools read to see what the firmware actually sent.
//
// Locking: like every model, called with the board lock held (or from one thread in tests).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/devices/iic/i2c_target.h"

namespace machine {

// One message on the bus: from a start to the stop, the failed acknowledge or the reset.
struct I2cMessage {
  enum class End { Open, Stop, Nack, Reset };
  uint8_t address = 0;  // 8-bit, read/write bit clear
  bool read = false;
  std::vector<uint8_t> bytes;  // written or read data, not the address byte
  // Data bytes moved by each controller transfer of the message, in order: every transfer but
  // the last had CHT set (a stop ends the message only when CHT was clear).
  std::vector<uint8_t> transfers;
  bool address_acked = false;
  End end = End::Open;
  // The time base at the start, and where the message's last bus clock ends (its stop, the
  // failed acknowledge, the repeated start or the reset); 0 while open.
  uint64_t start_ticks = 0;
  uint64_t end_ticks = 0;
  // Its place among the messages of every controller that shares the counter (next_serial).
  uint64_t serial = 0;
  // "W A0 00 28 | P": direction, address, data bytes, then how it ended (P stop, N no
  // acknowledge, R reset, - still open).
  std::string text() const;
};

// Switches that make the controller misbehave, for tests of the driver's error paths.
struct IicFaults {
  bool pt_stuck = false;  // PT never clears after a transfer starts
  int stale_mdbs = 0;     // the next n address-register writes find a stale byte in MDBUF
  int nack = 0;           // the next n address phases go unanswered; -1: every one
};

class IicController : public BusDevice {
 public:
  // Register offsets from the controller's base.
  static constexpr uint32_t MDBUF = 0x00, LMADR = 0x04, HMADR = 0x05, CNTL = 0x06,
                            MDCNTL = 0x07, STS = 0x08, EXTSTS = 0x09, LSADR = 0x0A,
                            HSADR = 0x0B, CLKDIV = 0x0C, INTRMSK = 0x0D, XFRCNT = 0x0E,
                            XTCNTLSS = 0x0F, DIRECTCNTL = 0x10;
  static constexpr uint32_t kWindowBytes = 0x20;

  static constexpr uint8_t CNTL_PT = 0x01, CNTL_RW = 0x02, CNTL_CHT = 0x04, CNTL_TCT = 0x30;
  static constexpr uint8_t MDCNTL_FSDB = 0x80, MDCNTL_FMDB = 0x40, MDCNTL_FSM = 0x10,
                           MDCNTL_EUBS = 0x02;
  static constexpr uint8_t STS_PT = 0x01, STS_ERR = 0x04, STS_SCMP = 0x08, STS_MDBS = 0x20;
  static constexpr uint8_t EXTSTS_XFRA = 0x01, EXTSTS_BCS = 0x70, EXTSTS_BCS_FREE = 0x40,
                           EXTSTS_BCS_MASTER = 0x20;
  static constexpr uint8_t XTCNTLSS_SRST = 0x01;

  static constexpr size_t kFifoDepth = 4;
  // Bus time: 100 kHz, nine clocks per byte with its acknowledge, at the 500 MHz time base.
  static constexpr uint64_t kTicksPerByte = 9 * 5000;
  static constexpr size_t kTraceLimit = 100000;

  IicController(std::string name, std::function<uint64_t()> now);

  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;

  // Parts on this bus; not owned.  Two parts must not share an address.
  void attach(I2cTarget* target) { targets_.push_back(target); }

  IicFaults& faults() { return faults_; }
  // Called before each transfer starts (the board re-reads its fault-control file here).
  std::function<void()> before_transfer;

  // Numbers each message as it starts; controllers that share one counter number their
  // messages in one order.  Unset, the controller counts its own from 1.
  std::function<uint64_t()> next_serial;

  const std::deque<I2cMessage>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // The highest serial the trace has let go of (kTraceLimit), 0 while it holds every message.
  uint64_t dropped_through() const { return dropped_through_; }

 private:
  void start_transfer(uint8_t cntl);
  bool pt_busy() const;
  void end_message(I2cMessage::End end, uint64_t at);
  void free_bus(I2cMessage::End end, uint64_t at);
  I2cTarget* find_target(uint8_t address) const;
  uint8_t status() const;
  void flush_fifo() { fifo_.clear(); }

  std::string name_;
  std::function<uint64_t()> now_;
  std::vector<I2cTarget*> targets_;
  IicFaults faults_;

  std::deque<uint8_t> fifo_;
  uint8_t lmadr_ = 0, hmadr_ = 0, cntl_ = 0, mdcntl_ = 0, clkdiv_ = 0, intrmsk_ = 0,
          xfrcnt_ = 0, xtcntlss_ = 0, lsadr_ = 0, hsadr_ = 0;
  bool err_ = false, scmp_ = false, xfra_ = false;
  uint64_t busy_until_ = 0;
  bool pt_started_ = false;  // a transfer was started since the last reset (for pt_stuck)

  // The message in progress while the bus is held by CHT.
  bool held_ = false;
  I2cTarget* current_ = nullptr;
  std::deque<I2cMessage> trace_;
  uint64_t own_serial_ = 0;
  uint64_t dropped_through_ = 0;
};

}  // namespace machine
