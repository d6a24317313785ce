// The DMA test device: a bus master that copies between a 4 KB buffer of its own and the
// board's RAM by physical address, so that scenario images can watch a driver move real bytes,
// take the device's completion interrupt, and stop a transfer that is still in flight.
//
// Registers (32-bit accesses only), at offsets from kBase:
//   0x00 ADDRESS    physical RAM address of the transfer
//   0x04 LENGTH     bytes to move, 1 to 4096
//   0x08 DIRECTION  0: device to memory (the buffer is written into RAM)
//                   1: memory to device (RAM is read into the buffer)
//   0x0C COMMAND    write 1 (GO): start a transfer with the registers as they are;
//                   write 2 (STOP): end any transfer in flight without moving a byte, clear
//                   the status and lower the line (what a driver's reset does)
//   0x10 STATUS     read: bit 0 busy, bit 1 done, bit 2 error; write: one clears done and
//                   error (the acknowledgement); the line drops when neither is left
//   0x14 DELAY      time-base ticks from GO to the copy and its completion; 0: at once
//   0x18 ID         read: "DMA0"
//   0x1C TRANSFERS  read: transfers completed since the board's reset
//   0x20 STOPPED    read: transfers stopped by STOP while in flight
//   0x24 OFFSET     where in the buffer the transfer begins
// The buffer window, 0x1000 to 0x1FFF, is byte-addressed memory: accesses of 1, 2 or 4 bytes
// at aligned offsets, a wider access taking its bytes in big-endian order, as the board's
// processor sees memory.
//
// A GO ends in done or in error, and either raises the interrupt line.  Error: a GO while
// busy (the running transfer goes on), a length of 0, a range that runs past the buffer's
// end, or a range of addresses that is not all RAM.  With a delay the bytes move when the
// transfer completes, so a STOP before then leaves RAM and buffer as they were.  The
// completion comes exactly DELAY time-base ticks after the GO, in either clock mode.
#pragma once

#include <cstdint>
#include <functional>

#include "machine/bus/bus.h"
#include "machine/cpu/timers.h"
#include "machine/devices/irq/irq.h"
#include "machine/ram/ram.h"

namespace machine {

class DmaDevice : public BusDevice {
 public:
  static constexpr uint32_t kBase = 0xD0001000;
  static constexpr uint32_t kSize = 0x2000;
  static constexpr uint32_t kBufferOffset = 0x1000;
  static constexpr uint32_t kBufferSize = 0x1000;
  enum Reg : uint32_t {
    ADDRESS = 0x00,
    LENGTH = 0x04,
    DIRECTION = 0x08,
    COMMAND = 0x0C,
    STATUS = 0x10,
    DELAY = 0x14,
    ID = 0x18,
    TRANSFERS = 0x1C,
    STOPPED = 0x20,
    OFFSET = 0x24,
  };
  enum : uint32_t { TO_MEMORY = 0, FROM_MEMORY = 1 };
  enum : uint32_t { GO = 1, STOP = 2 };
  enum : uint32_t { BUSY = 1, DONE = 2, ERROR = 4 };
  static constexpr uint32_t kId = 0x444D4130;  // "DMA0"

  DmaDevice(const Ram& ram, EventQueue& events, const Clock& clock,
            std::function<void()> timers_changed)
      : ram_(ram), events_(events), clock_(clock), timers_changed_(std::move(timers_changed)) {}

  const char* name() const override { return "DMA test device"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;
  IrqLine& irq() { return irq_; }

 private:
  void go();
  void complete();
  void finish(uint32_t status);
  void stop();
  const Ram& ram_;
  EventQueue& events_;
  const Clock& clock_;
  std::function<void()> timers_changed_;
  IrqLine irq_;
  uint8_t buffer_[kBufferSize] = {};
  uint32_t address_ = 0, length_ = 0, direction_ = 0, delay_ = 0, status_ = 0, offset_ = 0;
  uint32_t transfers_ = 0, stopped_ = 0;
  // The transfer in flight, as it was started.
  uint32_t run_address_ = 0, run_length_ = 0, run_direction_ = 0, run_offset_ = 0;
  EventQueue::Id pending_ = 0;
};

}  // namespace machine
