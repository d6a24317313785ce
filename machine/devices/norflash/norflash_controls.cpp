#include "machine/devices/norflash/norflash_controls.h"

#include <string>
#include <vector>

namespace machine::norflash {

namespace {

// Plain decimal digits only, as every number on the control socket.
bool parse_count(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

void add_flash_controls(ControlRegistry& registry, NorFlashDevice& flash) {
  registry.add_switches(
      {"flash"},
      [&flash](const std::string& setting, std::string* error) {
        size_t eq = setting.find('=');
        std::string name = setting.substr(0, eq), value = setting.substr(eq + 1);
        if (name != "flash.cut_at_write") {
          *error = "unknown switch " + name + " (flash has cut_at_write)";
          return false;
        }
        uint64_t n;
        if (!parse_count(value, &n)) {
          *error = "flash.cut_at_write takes a whole number of write cycles (0: no cut)";
          return false;
        }
        if (!flash.powered()) {
          *error = "the flash has no power";
          return false;
        }
        flash.cut_power_at_write(n);
        return true;
      },
      [&flash](std::vector<std::string>* items) {
        DeviceCounters c = flash.counters();
        items->push_back("flash.cut_at_write=" + std::to_string(flash.cut_pending()));
        items->push_back("flash.write_cycles=" + std::to_string(c.write_cycles));
        items->push_back("flash.programs=" + std::to_string(c.programs_started));
        items->push_back("flash.erases=" + std::to_string(c.erases_started));
        items->push_back("flash.bytes_programmed=" + std::to_string(c.bytes_programmed));
      });
}

}  // namespace machine::norflash
