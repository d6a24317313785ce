// The test device: how scenario images talk to the test that runs them.  An image prints result
// lines, asks the board to exit with a status, and raises an interrupt line (at once or after a
// number of time-base ticks), which lets tests drive the interrupt path on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "machine/bus/bus.h"
#include "machine/cpu/timers.h"
#include "machine/devices/irq/irq.h"

namespace machine {

class TestDevice : public BusDevice {
 public:
  static constexpr uint32_t kBase = 0xD0000000;
  static constexpr uint32_t kSize = 0x100;
  enum Reg : uint32_t {
    PUTC = 0x00,       // write: one character of the current result line
    EXIT = 0x04,       // write: stop the board with this status
    IRQ = 0x08,        // write: 1 asserts the line, 0 deasserts it; read: the line
    IRQ_AFTER = 0x0C,  // write: assert the line after this many time-base ticks
    ID = 0x10,         // read: "TEST"
    CLOCK = 0x14,      // read: 0 real clock, 1 virtual clock
    RATE = 0x18,       // read: time-base ticks per second the board counts
  };
  static constexpr uint32_t kId = 0x54455354;

  TestDevice(EventQueue& events, const Clock& clock, std::function<void()> timers_changed,
             std::function<void(int)> exit, int output_fd)
      : events_(events), clock_(clock), timers_changed_(std::move(timers_changed)),
        exit_(std::move(exit)), fd_(output_fd) {}

  const char* name() const override { return "test device"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;
  IrqLine& irq() { return irq_; }

 private:
  void flush_line();
  EventQueue& events_;
  const Clock& clock_;
  std::function<void()> timers_changed_;
  std::function<void(int)> exit_;
  int fd_;
  bool lost_ = false;  // a line could not be written: said once, and the exit is not a pass
  std::string line_;
  IrqLine irq_;
  EventQueue::Id pending_ = 0;
};

}  // namespace machine
