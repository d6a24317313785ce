// FPGA configuration: the bitstream of a file shifted into the FPGA over its slave-serial port,
// here five GPIO lines, and the FPGA registers set after a good load by the boot ROM's revision.
// The kernel service loads an image on the supervisor's request (`pb_fpga_load`, then
// `pb_fpga_post_load_setup`).
#pragma once

#include <stdint.h>

// The programming interface: a static table of routines, in this order.  prepare and finish
// may be absent; INIT and DONE read 0 or 1.
struct FpgaProgramOps {
  void (*Prepare)();
  void (*Finish)();
  void (*ProgLow)();
  void (*ProgHigh)();
  void (*CclkLow)();
  void (*CclkHigh)();
  void (*DinLow)();
  void (*DinHigh)();
  uint32_t (*ReadInit)();
  uint32_t (*ReadDone)();
};

// The slave-serial port on GPIO0 (0xE0000700): PROG, CCLK and DIN driven, INIT and DONE read.
constexpr uint32_t kGpioBase = 0xE0000700;
constexpr uint32_t kGpioOutput = 0x00, kGpioOutputEnable = 0x04, kGpioOpenDrain = 0x18,
                   kGpioInput = 0x1C;
constexpr uint32_t kFpgaProg = 0x02000000, kFpgaCclk = 0x00800000, kFpgaDin = 0x00400000,
                   kFpgaInit = 0x01000000, kFpgaDone = 0x00100000;
extern const FpgaProgramOps FpgaGpioProgramOps;

// Shifts count bytes into the FPGA through ops, most significant bit first: DIN is written
// only when it differs from the bit before (the first bit always), then one CCLK pulse.
using FpgaBitShifter = void (*)(const FpgaProgramOps* ops, const uint8_t* bytes, uint32_t count);
void FpgaShiftBitsGpio(const FpgaProgramOps* ops, const uint8_t* bytes, uint32_t count);

// The current programming set, chosen for a load.
extern const FpgaProgramOps* FpgaCurrentOps;
extern FpgaBitShifter FpgaCurrentShifter;

// 0 or a probe error: 14 for a mode other than 0 (the GPIO slave-serial set) without touching
// the FPGA; 66 or 4 from the reader; 8 when INIT or DONE does not rise within 10 ms.
uint32_t pb_fpga_load(const char* path, int32_t mode);
void pb_fpga_post_load_setup();
// The set-up for a boot-ROM revision text of three characters (the OTP page's field).
void FpgaPostLoadSetup(const char revision[3]);

// The text of the last failed load (empty before any): kernel space keeps no probe error
// stack, so this is where the reason stays for whoever asks.
const char* FpgaLastFailure();
