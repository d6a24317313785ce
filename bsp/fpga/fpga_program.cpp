#include "bsp/fpga/fpga_program.h"

#include <string.h>

#include "bsp/board/board_info.h"
#include "bsp/board/soc.h"
#include "bsp/fpga/fpga_image_reader.h"
#include "probe/lib/pb_error.h"
#include "probe/lib/pb_timebase.h"

namespace {

constexpr err_code kFpgaError = 8;

uint32_t Gpio(uint32_t offset) { return BSP_ReadWord(kGpioBase + offset); }
void SetGpio(uint32_t offset, uint32_t value) { BSP_WriteWord(kGpioBase + offset, value); }
// The output register is changed by read-modify-write; nothing else drives these lines.
void SetLine(uint32_t mask) { SetGpio(kGpioOutput, Gpio(kGpioOutput) | mask); }
void ClearLine(uint32_t mask) { SetGpio(kGpioOutput, Gpio(kGpioOutput) & ~mask); }

void GpioPrepare() {
  SetGpio(kGpioOpenDrain, Gpio(kGpioOpenDrain) & ~0x03F00000u);
  SetGpio(kGpioOutputEnable, Gpio(kGpioOutputEnable) | 0x02C00000u);
}
void GpioProgLow() { ClearLine(kFpgaProg); }
void GpioProgHigh() { SetLine(kFpgaProg); }
void GpioCclkLow() { ClearLine(kFpgaCclk); }
void GpioCclkHigh() { SetLine(kFpgaCclk); }
void GpioDinLow() { ClearLine(kFpgaDin); }
void GpioDinHigh() { SetLine(kFpgaDin); }
uint32_t GpioReadInit() { return (Gpio(kGpioInput) >> 24) & 1; }
uint32_t GpioReadDone() { return (Gpio(kGpioInput) >> 20) & 1; }

// Polls a line until it reads 1 or 10 ms of the time base have passed.
bool WaitForLine(uint32_t (*read_line)()) {
  uint64_t deadline = pb_timebase_read() + pb_timebase_ms_ticks(10);
  for (;;) {
    if (read_line()) return true;
    if (pb_timebase_read() > deadline) return false;
  }
}

uint32_t Program(const FpgaProgramOps* ops, FpgaImageReader* reader, FpgaBitShifter shift) {
  if (ops->Prepare) ops->Prepare();
  ops->CclkLow();
  ops->DinLow();
  ops->ProgLow();
  pb_delay_60ns(70);
  ops->ProgHigh();
  pb_delay_60ns(11);
  if (!WaitForLine(ops->ReadInit))
    return FpgaFail(kFpgaError, "Timeout waiting for INIT to go high.");
  pb_delay_us(1000);
  uint32_t count;
  while (const uint8_t* bytes = FpgaImageRead(reader, &count)) shift(ops, bytes, count);
  if (!WaitForLine(ops->ReadDone))
    return FpgaFail(kFpgaError, "Timeout waiting for DONE to go high.");
  if (ops->Finish) ops->Finish();
  return 0;
}

}  // namespace

const FpgaProgramOps FpgaGpioProgramOps = {GpioPrepare,  nullptr,     GpioProgLow,
                                           GpioProgHigh, GpioCclkLow, GpioCclkHigh,
                                           GpioDinLow,   GpioDinHigh, GpioReadInit,
                                           GpioReadDone};
const FpgaProgramOps* FpgaCurrentOps;
FpgaBitShifter FpgaCurrentShifter;

void FpgaShiftBitsGpio(const FpgaProgramOps* ops, const uint8_t* bytes, uint32_t count) {
  bool first = true;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < count; i++) {
    for (int b = 7; b >= 0; b--) {
      uint32_t bit = (bytes[i] >> b) & 1;
      if (first || bit != previous) {
        if (bit) ops->DinHigh();
        else ops->DinLow();
        previous = bit;
        first = false;
      }
      ops->CclkHigh();
      ops->CclkLow();
    }
  }
}

uint32_t pb_fpga_load(const char* path, int32_t mode) {
  if (mode != 0) return FpgaFail(ERR_INVALID_PARAMETER, "Unknown FPGA programming mode.");
  FpgaCurrentOps = &FpgaGpioProgramOps;
  FpgaCurrentShifter = FpgaShiftBitsGpio;
  FpgaImageReader reader;
  uint32_t error = FpgaImageOpen(&reader, path, kFpgaImageBufferSize);
  if (error != 0) return error;
  error = Program(FpgaCurrentOps, &reader, FpgaCurrentShifter);
  FpgaImageClose(&reader);
  return error;
}

void FpgaPostLoadSetup(const char revision[3]) {
  // The revision field holds three characters: "k7.0" is told by its first three, and nothing
  // past the field (the OTP page's next word) is read.
  bool k7q = memcmp(revision, "k7Q", 3) == 0;
  if (!k7q) {
    bool d3 = memcmp(revision, "k7.", 3) == 0 || memcmp(revision, "k7L", 3) == 0;
    BSP_WriteWord(0xB000003C, d3 ? 0xD3 : 0x3D);
  }
  BSP_WriteWord(0xB000041C, BSP_ReadWord(0xB000041C) | 0x80000000u);
  BSP_WriteWord(0xB0000494, BSP_ReadWord(0xB0000494) & ~0x00000001u);
}

void pb_fpga_post_load_setup() {
  char revision[4];
  BSP_OtpRevision(revision);
  FpgaPostLoadSetup(revision);
}
