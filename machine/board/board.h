// The board: RAM, buses, interrupt controllers, serial ports, the test device, the DMA test
// device, the executors and the processor, wired as the probe's board is; plus its boot ROM
// and its way out.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/backends/char_backend.h"
#include "machine/bootrom/elf_image.h"
#include "machine/bus/bus.h"
#include "machine/cpu/clock.h"
#include "machine/control/control_registry.h"
#include "machine/control/control_server.h"
#include "machine/cpu/cpu.h"
#include "machine/devices/board_secret/board_secret.h"
#include "machine/devices/bootmem/bootmem.h"
#include "machine/devices/dmadev/dmadev.h"
#include "machine/devices/emac/ethernet_devices.h"
#include "machine/devices/fpga/fpga_devices.h"
#include "machine/devices/hostfile/hostfile.h"
#include "machine/devices/norflash/norflash_device.h"
#include "machine/devices/iic/i2c_devices.h"
#include "machine/devices/net2272/net2272.h"
#include "machine/devices/net2272/usb_link.h"
#include "machine/devices/soc_dcr/soc_dcr.h"
#include "machine/devices/testdev/frame_channel.h"
#include "machine/devices/testdev/testdev.h"
#include "machine/devices/uart16550/uart16550.h"
#include "machine/devices/uic/uic.h"
#include "machine/executor/board_side/executor_pool.h"
#include "machine/ram/ram.h"

namespace machine {

struct BoardOptions {
  std::string image;
  uint32_t ram_mb = 256;
  uint32_t pll_feedback = 15;  // the PLL's feedback divider: the core and time-base clock
  ClockMode clock = ClockMode::Real;
  std::string console = "stdio";
  std::string serial1 = "null";
  std::string board_dir;
  std::string executor;  // empty: probe-executor next to probe-sim
  std::string test_log;  // empty: standard output
  double timeout_s = 0;  // 0: none
  int spin_us = -1;      // busy-wait between board and executors; -1: 200 us, none on one CPU
  std::vector<std::string> i2c_faults;  // "part.switch=value" settings of the I2C models
  std::string i2c_control;              // a file of such settings, re-read when it changes
  std::string host_files;               // the host-file device's sandbox (empty: none)
  std::string test_files;               // its test file system's sandbox (empty: none)
  std::string control;                  // the control socket, "unix:PATH" (empty: none)
  std::string eth;                      // the Ethernet wire, tap:NAME or dgram:OWN,PEER (empty: none)
  uint64_t flash_cut = 0;               // cut the flash's power at this write cycle (0: never)
  std::vector<std::string> eth_settings;  // "part.switch=value" of the Ethernet models, at start
  std::string usb;                      // the USB device port's bus, unix:PATH (empty: none)
  bool uart_hold[2] = {false, false};   // --uart-hold N: UART N holds the idle clock for its peer
};

class Board {
 public:
  static constexpr uint32_t kUart0Base = 0xE0000200;
  static constexpr uint32_t kUart1Base = 0xE0000300;
  static constexpr int kUart0Input = 0;   // UIC0
  static constexpr int kUart1Input = 1;   // UIC0
  static constexpr int kTestDeviceInput = 31;  // UIC2 (vector 127)
  static constexpr int kDmaDeviceInput = 30;   // UIC2 (vector 126)
  static constexpr int kFrameChannelInput = 29;  // UIC2 (vector 125)

  // Everything that can fail on bad input happens here; false with a one-line message.
  bool build(const BoardOptions& options, std::string* error);
  // Runs the firmware on the calling thread; never returns (the board exits).
  [[noreturn]] void run();

  // The exit status of a board whose firmware reset the whole chip (DBCR0 or the watchdog
  // set for a chip or system reset): its runner boots it again with the same board directory.
  static constexpr int kRebootStatus = 4;
  // The exit status of a board stopped by the power cut --flash-cut or flash.cut_at_write
  // asked for: the flash file holds what the cut left, and the next boot finds it so.
  static constexpr int kFlashCutStatus = 5;
  // The board directory's lock file (see lock_board_dir).
  static constexpr const char* kLockFile = "board.lock";

  // Ends the board process from any thread: terminals restored, executors ended.
  [[noreturn]] static void exit_board(int status);

 private:
  static sigset_t async_signals();
  static bool is_fatal_async_signal(int sig);
  void start_watchers();
  bool lock_board_dir(const std::string& dir, std::string* error);
  [[noreturn]] void reboot(const char* why);
  [[noreturn]] void end_for_restart(const char* why);
  [[noreturn]] void boot();

  BoardOptions options_;
  Ram ram_;
  Bus bus_;
  UicSet uics_;
  SocDcrs soc_dcrs_;
  ExecutorPool executors_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<CharBackend> backends_[2];
  std::unique_ptr<Uart16550> uarts_[2];
  std::unique_ptr<TestDevice> testdev_;
  std::unique_ptr<DmaDevice> dmadev_;
  std::unique_ptr<HostFileDevice> hostfile_;
  std::unique_ptr<BootMemory> boot_info_;
  std::unique_ptr<BoardSecret> secret_;
  std::unique_ptr<BoardSecret> link_password_;  // the debug link's password, beside it
  norflash::NorClock flash_clock_;
  std::unique_ptr<norflash::NorFlashDevice> flash_;
  // Writes the OTP page of the board directory into the top 4 KB of the boot flash.
  void load_otp_page();
  std::unique_ptr<I2cDevices> i2c_;
  std::unique_ptr<FrameChannel> channel_;
  std::unique_ptr<EthernetDevices> ethernet_;
  std::unique_ptr<Net2272> usb_chip_;
  std::unique_ptr<UsbLink> usb_link_;
  std::unique_ptr<FpgaDevices> fpga_;
  // Every device and back-end adds its commands here; the server carries them out.
  ControlRegistry control_commands_;
  std::unique_ptr<ControlServer> control_;
  ElfImage image_;
  int test_fd_ = 1;
  int dir_lock_fd_ = -1;  // the board directory's lock, held until the process ends
};

}  // namespace machine
