/*
 * Puts the flash under the control registry through two callbacks. The first takes one NAME=VALUE
 * setting, checks it, and either acts on the device or fills the error text and returns false, so
 * a refused setting changes nothing. The second appends the device's present state as NAME=VALUE
 * lines. Both hold the device by reference, so it must outlive their use by the registry.
 */
#include "machine/devices/norflash/norflash_controls.h"

#include <string>
#include <vector>

namespace machine::norflash {

namespace {

// "FIRST,COUNT": a run of blocks that lies in the device.
bool parse_run(const std::string& text, uint32_t blocks, uint32_t* first, uint32_t* count) {
  size_t comma = text.find(',');
  uint64_t f, n;
  if (comma == std::string::npos || !parse_decimal(text.substr(0, comma), &f) ||
      !parse_decimal(text.substr(comma + 1), &n))
    return false;
  // The tests stand in this order so that blocks - f cannot wrap below zero. With 8 blocks, 6,2
  // passes and 6,3 fails, because 3 is more than 8 - 6.
  if (n == 0 || f >= blocks || n > blocks - f) return false;
  *first = uint32_t(f);
  *count = uint32_t(n);
  return true;
}

}  // namespace

void add_flash_controls(ControlRegistry& registry, NorFlashDevice& flash) {
  registry.add_switches(
      {"flash"},
      [&flash](const std::string& setting, std::string* error) {
        // Without an equals sign eq is npos and eq + 1 wraps to 0, so name and value both become
        // the whole setting; for the lock switches that value has no comma and is refused.
        size_t eq = setting.find('=');
        std::string name = setting.substr(0, eq), value = setting.substr(eq + 1);
        if (name == "flash.lock" || name == "flash.unlock") {
          // A block's protection as the part's own lock command sets it: programs and erases
          // of it are refused until it is unlocked (the firmware's unlock, or this switch).
          uint32_t first, count;
          if (!parse_run(value, flash.block_count(), &first, &count)) {
            *error = name + " takes FIRST,COUNT: a run of the flash's " +
                     std::to_string(flash.block_count()) + " blocks";
            return false;
          }
          for (uint32_t b = first; b < first + count; b++) flash.set_protected(b, name == "flash.lock");
          return true;
        }
        if (name != "flash.cut_at_write") {
          *error = "unknown switch " + name + " (flash has cut_at_write, lock and unlock)";
          return false;
        }
        uint64_t n;
        if (!parse_decimal(value, &n)) {
          *error = "flash.cut_at_write takes a whole number of write cycles (0: no cut)";
          return false;
        }
        // Power-on drops a scheduled cut, so one set while the power is off would be lost before a
        // write could count it down.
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
        items->push_back("flash.busy_polls=" + std::to_string(c.busy_polls));
        uint32_t locked = 0;
        for (uint32_t b = 0; b < flash.block_count(); b++) locked += flash.is_protected(b) ? 1 : 0;
        items->push_back("flash.locked=" + std::to_string(locked));
      });
}

}  // namespace machine::norflash
