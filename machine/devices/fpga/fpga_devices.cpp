// The board's FPGA, its configuration lines and the trace DMA channel: wiring and control.
#include "machine/devices/fpga/fpga_devices.h"

#include <cstdio>

#include "machine/board/physical_map.h"

namespace machine {

namespace {

// A whole number of at most nine digits, or "never" where that is allowed.
bool parse_count(const std::string& value, bool never_allowed, uint64_t* out) {
  if (never_allowed && value == "never") {
    *out = Fpga::kNever;
    return true;
  }
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoull(value);
  return true;
}

std::string count_text(uint64_t n) { return n == Fpga::kNever ? "never" : std::to_string(n); }

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

}  // namespace

FpgaDevices::FpgaDevices(Bus& bus, const Ram& ram, EventQueue& events, const Clock& clock,
                         std::function<void()> timers_changed)
    : fpga_([&clock] { return clock.to_ns(clock.now()) / 1000; }),
      dma_(bus, ram, events, [&clock] { return clock.now(); },
           [&clock](uint64_t us) { return clock.rate() * us / 1000000; },
           std::move(timers_changed)) {
  gpio_.connect({[this](uint32_t levels) { fpga_.lines_changed(levels); },
                 [this](uint32_t* levels) { return fpga_.driven(levels); }});
}

bool FpgaDevices::attach(Bus& bus, UicSet& uics, std::string* error) {
  if (!bus.map(physical_map::peripheral(Gpio::kBase), Gpio::kSize, &gpio_, error)) return false;
  for (const Fpga::Range& r : Fpga::kRanges) {
    parts_.push_back(std::make_unique<WindowPart>(fpga_, r.offset));
    if (!bus.map(Fpga::kWindow + r.offset, r.size, parts_.back().get(), error)) return false;
  }
  if (!bus.map_dcr(DmaController::kFirstDcr, DmaController::kDcrCount, &dma_, error))
    return false;
  int input = 0;
  Uic* uic = uics.controller_of_vector(DmaController::kVector, &input);
  dma_.irq().connect(uic, input, uic->input_active_high(input));
  return true;
}

void FpgaDevices::add_controls(ControlRegistry& registry) {
  registry.add_switches(
      {"fpga", "dma"},
      [this](const std::string& setting, std::string* error) { return set_switch(setting, error); },
      [this](std::vector<std::string>* items) { read_status(items); });
  registry.add_status([this](std::vector<std::string>* items) {
    auto item = [items](const std::string& name, const std::string& value) {
      items->push_back(name + "=" + value);
    };
    item("gpio.or", hex(gpio_.output()));
    item("gpio.tcr", hex(gpio_.enables()));
    item("gpio.odr", hex(gpio_.open_drain()));
    item("gpio.writes", std::to_string(gpio_.writes()));
    item("gpio.output_writes", std::to_string(gpio_.output_writes()));
  });
}

bool FpgaDevices::set_switch(const std::string& setting, std::string* error) {
  SwitchSetting s(setting);
  const std::string &part = s.part, &name = s.name, &value = s.value;
  auto bad = [&](const char* expected) { return s.bad_value(expected, error); };
  uint64_t n = 0;
  if (part == "fpga" && (name == "init_us" || name == "done_bits")) {
    if (!parse_count(value, true, &n)) return bad("a whole number up to 999999999, or never");
    if (name == "init_us") fpga_.set_init_us(n);
    else fpga_.set_done_bits(n);
    return true;
  }
  if (part == "dma" && name == "delay_us") {
    if (!parse_count(value, false, &n)) return bad("a whole number up to 999999999");
    dma_.set_delay_us(n);
    return true;
  }
  return s.unknown(error);
}

void FpgaDevices::read_status(std::vector<std::string>* items) const {
  auto item = [items](const std::string& name, const std::string& value) {
    add_status_item(items, name, value);
  };
  const Fpga& f = fpga_;
  item("fpga.init_us", count_text(f.init_us()));
  item("fpga.done_bits", count_text(f.done_bits()));
  item("fpga.init", f.init() ? "1" : "0");
  item("fpga.done", f.done() ? "1" : "0");
  item("fpga.bits", std::to_string(f.bits()));
  item("fpga.bits_after_done", std::to_string(f.bits_after_done()));
  item("fpga.din_changes", std::to_string(f.din_changes()));
  item("fpga.configurations", std::to_string(f.configurations()));
  item("fpga.sha256", f.digest());
  item("fpga.reg_03c", hex(f.register_value(Fpga::kRegister3c)));
  item("fpga.reg_41c", hex(f.register_value(Fpga::kRegister41c)));
  item("fpga.reg_494", hex(f.register_value(Fpga::kRegister494)));
  const DmaController& d = dma_;
  item("dma.delay_us", std::to_string(d.delay_us()));
  item("dma.cr0", hex(d.value(DmaController::kControl0)));
  item("dma.ct0", hex(d.value(DmaController::kCount0)));
  item("dma.dal0", hex(d.value(DmaController::kDestinationLow0)));
  item("dma.sr", hex(d.value(DmaController::kStatus)));
  item("dma.running", d.running() ? "1" : "0");
  item("dma.transfers", std::to_string(d.transfers()));
  item("dma.errors", std::to_string(d.errors()));
  item("dma.stopped", std::to_string(d.stopped()));
  item("dma.bytes", std::to_string(d.bytes()));
}

}  // namespace machine
