// The 440GX's DMA controller, as this board uses it: channel 0 copies words from a source
// address on the processor local bus (the FPGA's trace buffer, or RAM) into RAM, then raises
// UIC0 input 12 (vector 44).  Channels 1-3 and the controller's other registers are kept as
// plain registers (what quiesces them before the firmware hands the board over writes them).
//
// DCRs of channel n at 0x100 + 8n (channel 0's are the ones that act):
//   +0 CR   control.  A write with kEnable starts the channel with the registers as they are;
//           a write without it stops the channel (a transfer still in flight moves nothing).
//           kInterruptEnable lets the channel's status raise the line.
//   +1 CT   count: the low 20 bits are the 32-bit words to move; the copy clears them (the
//           upper bits stay as written)
//   +2 SAH, +3 SAL  source address, high 4 bits and low 32 (36-bit real address)
//   +4 DAH, +5 DAL  destination address likewise (RAM only, so DAH must be 0)
//   +6, +7          scatter/gather registers (plain)
// 0x120 SR  status, write one to clear: kDone0 when channel 0's copy ended, kError0 when it
//           could not be made (a destination outside RAM, a source that does not answer): then
//           nothing at all is written
// 0x121-0x127       the controller's other registers (plain)
//
// A start completes delay_us microseconds of the time base later (switch dma.delay_us=N): the
// words move then, the status is set and, with kInterruptEnable, the line rises.  The line is
// a level: it stays up while the status holds a channel 0 bit and the channel's control still
// has kInterruptEnable, so a handler that stops the channel (or clears the status) drops it.
#pragma once

#include <cstdint>
#include <functional>

#include "machine/bus/bus.h"
#include "machine/cpu/timers.h"
#include "machine/devices/irq/irq.h"
#include "machine/ram/ram.h"

namespace machine {

class DmaController : public DcrDevice {
 public:
  static constexpr uint32_t kFirstDcr = 0x100, kDcrCount = 0x28;
  static constexpr uint32_t kControl0 = 0x100, kCount0 = 0x101, kSourceHigh0 = 0x102,
                            kSourceLow0 = 0x103, kDestinationHigh0 = 0x104,
                            kDestinationLow0 = 0x105, kStatus = 0x120;
  static constexpr uint32_t kEnable = 0x80000000u, kInterruptEnable = 0x40000000u;
  static constexpr uint32_t kCountMask = 0x000FFFFFu;
  static constexpr uint32_t kDone0 = 0x80000000u, kError0 = 0x00800000u;
  static constexpr int kVector = 44;  // UIC0 input 12
  static constexpr uint64_t kDefaultDelayUs = 20;

  // ticks_for_us: time-base ticks in so many microseconds, at the board's rate.
  DmaController(Bus& bus, const Ram& ram, EventQueue& events, std::function<uint64_t()> now,
                std::function<uint64_t(uint64_t us)> ticks_for_us,
                std::function<void()> timers_changed)
      : bus_(bus), ram_(ram), events_(events), now_(std::move(now)),
        ticks_for_us_(std::move(ticks_for_us)), timers_changed_(std::move(timers_changed)) {}

  const char* name() const override { return "DMA controller"; }
  bool read_dcr(uint32_t dcrn, uint32_t& value) override;
  bool write_dcr(uint32_t dcrn, uint32_t value) override;
  void reset() override;
  IrqLine& irq() { return irq_; }

  // A register as firmware reads it (0 outside the controller's DCRs).
  uint32_t value(uint32_t dcrn) const {
    return dcrn >= kFirstDcr && dcrn < kFirstDcr + kDcrCount ? registers_[dcrn - kFirstDcr] : 0;
  }
  void set_delay_us(uint64_t us) { delay_us_ = us; }
  uint64_t delay_us() const { return delay_us_; }
  bool running() const { return pending_ != 0; }
  uint64_t transfers() const { return transfers_; }
  uint64_t errors() const { return errors_; }
  uint64_t stopped() const { return stopped_; }
  uint64_t bytes() const { return bytes_; }

 private:
  void start();
  void complete();
  void stop();
  void update_line();
  Bus& bus_;
  const Ram& ram_;
  EventQueue& events_;
  std::function<uint64_t()> now_;
  std::function<uint64_t(uint64_t)> ticks_for_us_;
  std::function<void()> timers_changed_;
  IrqLine irq_;
  uint32_t registers_[kDcrCount] = {};
  uint64_t delay_us_ = kDefaultDelayUs;
  EventQueue::Id pending_ = 0;
  // The transfer in flight, as it was started.
  uint64_t run_source_ = 0, run_destination_ = 0;
  uint32_t run_words_ = 0;
  uint64_t transfers_ = 0, errors_ = 0, stopped_ = 0, bytes_ = 0;
};

}  // namespace machine
