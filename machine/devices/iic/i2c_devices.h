// The board's I2C side as one piece: the two IIC controllers and the parts on their buses (the
// configuration EEPROM on bus 0; the two identity EEPROMs and the TMP421 on bus 1), the files that
// hold the EEPROM contents, and the fault switches by name.
//
// Fault switches are "name=value" settings:
//   iic0.pt_stuck, iic1.pt_stuck      0 or 1
//   iic0.stale_mdbs, iic1.stale_mdbs  n: the next n address-register writes find stale data
//   iic0.nack, iic1.nack              n: the next n address phases go unanswered (-1: all)
//   eeprom0|eeprom26|eeprom30.busy_ms     write-cycle length in ms (0: the normal 5 ms)
//   eeprom0|eeprom26|eeprom30.nack        n (-1: all)
//   eeprom0|eeprom26|eeprom30.flip_reads  n read messages with a flipped bit (-1: all)
//   eeprom0|eeprom26|eeprom30.cut_commit  n: the n-th page commit from now is cut by a power loss
//   eeprom0|eeprom26|eeprom30.cut_keep    bytes of the cut page that still reach the array
//   eeprom0|eeprom26|eeprom30.power       1 restores power after a cut
//   tmp421.mode                      present, absent or nack
//   tmp421.local, tmp421.remote      temperature in degrees Celsius (1/256 resolution)
// A control file holds one setting a line ('#' starts a comment); it is read again whenever it
// changes, at the start of the next transfer, so a running board can be steered from outside.
//
// The messages of both buses, numbered in one order, are read back on the control socket by
// "i2c-trace FROM": "ok NEXT" and then, for each ended message from serial FROM on (at most
// kTracePage, and none past one still open), ";SERIAL iicBUS START END TEXT" with the time base
// at its start and at its end and I2cMessage::text(); NEXT is where the following page starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/control/control_registry.h"
#include "machine/devices/eeprom24/eeprom24.h"
#include "machine/devices/iic/iic_controller.h"
#include "machine/devices/tmp421/tmp421.h"

namespace machine {

class I2cDevices {
 public:
  static constexpr uint32_t kPeriphBase = 0xE0000000;  // where firmware sees the peripherals
  static constexpr uint32_t kIic0Offset = 0x400, kIic1Offset = 0x500;
  static constexpr uint8_t kTmp421Address = 0x9C;

  // The EEPROM parts: {device number of the firmware's table, bus, geometry}.
  struct Part {
    int device;
    int bus;
    Eeprom24Geometry geometry;
  };
  static const Part kEeproms[3];

  explicit I2cDevices(std::function<uint64_t()> now);

  // Backs every EEPROM by "<dir>/eeprom<device>.bin" (created blank when missing).  An empty
  // dir keeps the contents in memory only.
  bool open_files(const std::string& dir, std::string* error);
  // Places both controllers in the peripheral window.
  // The controllers' windows on a bus, at the peripherals' real address (the board's bus sits
  // behind its MMU; a host harness without one maps them where firmware sees them).
  bool map(Bus& bus, std::string* error, uint64_t peripherals = kPeriphBase);

  IicController& iic(int bus) { return *iic_[bus]; }
  Eeprom24* eeprom(int device);
  Tmp421& tmp421() { return *tmp421_; }

  // One "name=value" setting; false with a message for an unknown name or a bad value.
  bool set_switch(const std::string& setting, std::string* error);
  // Watches a control file of settings (read now, then whenever it changes).
  bool watch_control_file(const std::string& path, std::string* error);
  // Every switch as it stands now, "name=value", in the order of the list above.
  void read_switches(std::vector<std::string>* items) const;
  // The switches on the board's control socket: set as set_switch() takes them, read by status.
  void add_controls(ControlRegistry& registry);
  // The "i2c-trace" reply past "ok ": empty with a message once messages from `from` on are
  // no longer held.
  std::string trace_page(uint64_t from, std::string* error) const;
  static constexpr size_t kTracePage = 200;

  void reset();

 private:
  void poll_control_file();
  bool apply_control_file(std::string* error);

  std::function<uint64_t()> now_;
  std::unique_ptr<IicController> iic_[2];
  std::unique_ptr<Eeprom24> eeproms_[3];
  std::unique_ptr<Tmp421> tmp421_;
  std::string control_path_;
  struct timespec control_mtime_ = {};
  off_t control_size_ = -1;
  uint64_t serial_ = 0;
};

}  // namespace machine
