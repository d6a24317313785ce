// The board's FPGA as fitted, with what reaches it: GPIO0, whose lines are the FPGA's
// slave-serial configuration port, the FPGA (its registers and trace buffer in the FPGA
// window), and channel 0 of the DMA controller, which copies the trace buffer into RAM.
//
// Control switches (part.switch=value, on the control socket):
//   fpga.init_us=N|never     INIT rises N microseconds after PROG goes high, or never
//   fpga.done_bits=N|never   DONE rises once N bits have been clocked in, or never
//   dma.delay_us=N           a DMA transfer completes N microseconds after its start
// and status items fpga.* (the lines, the bits taken and their SHA-256, the configurations,
// the three registers), gpio.* (its registers and write counts) and dma.* (channel 0's
// registers, the controller's status and its transfer counts).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/control/control_registry.h"
#include "machine/cpu/clock.h"
#include "machine/cpu/timers.h"
#include "machine/devices/dmac/dma_controller.h"
#include "machine/devices/fpga/fpga.h"
#include "machine/devices/gpio/gpio.h"
#include "machine/devices/uic/uic.h"
#include "machine/ram/ram.h"

namespace machine {

class FpgaDevices {
 public:
  FpgaDevices(Bus& bus, const Ram& ram, EventQueue& events, const Clock& clock,
              std::function<void()> timers_changed);

  // Maps GPIO0 (relative to the board's peripheral window), the FPGA window and the DMA
  // controller's DCRs, and wires the DMA line.  False with a message.
  bool attach(Bus& bus, UicSet& uics, std::string* error);

  void add_controls(ControlRegistry& registry);
  bool set_switch(const std::string& setting, std::string* error);
  void read_status(std::vector<std::string>* items) const;

  Gpio& gpio() { return gpio_; }
  Fpga& fpga() { return fpga_; }
  DmaController& dma() { return dma_; }

 private:
  // One part of the FPGA window, mapped on its own: the FPGA sees window offsets.
  class WindowPart : public BusDevice {
   public:
    WindowPart(Fpga& fpga, uint32_t offset) : fpga_(fpga), offset_(offset) {}
    const char* name() const override { return fpga_.name(); }
    bool read(uint32_t offset, unsigned size, uint32_t& value) override {
      return fpga_.read(offset_ + offset, size, value);
    }
    bool write(uint32_t offset, unsigned size, uint32_t value) override {
      return fpga_.write(offset_ + offset, size, value);
    }
    void reset() override {
      if (offset_ == Fpga::kRanges[0].offset) fpga_.reset();
    }

   private:
    Fpga& fpga_;
    uint32_t offset_;
  };

  Gpio gpio_;
  Fpga fpga_;
  std::vector<std::unique_ptr<WindowPart>> parts_;
  DmaController dma_;
};

}  // namespace machine
