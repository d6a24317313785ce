// The FPGA loader on the board, steered by the test that runs the board (fpga_load_test.py):
// it sends commands as frames on the frame channel, sets the FPGA model's switches and reads
// its status through the control socket between them.  The image is its own kernel: the board
// support proper, the kernel's C library and POSIX layer with zlib over the host-file device
// (files under //f), and the loader.
//
// Commands (one frame each, text), each answered with one frame:
//   load MODE PATH   pb_fpga_load: "code=C us=U text=T" (U the time base's microseconds it
//                    took, T the loader's last failure when C is not 0)
//   setup REV        the registers put to known values, then the set-up for the three
//                    characters REV: "3c=X 41c=Y 494=Z"
//   otp-setup        the same with pb_fpga_post_load_setup, on the board's own OTP page
//   close-twice PATH the reader read to its end (it closes itself) and closed again while
//                    another file is open: "other=N" (bytes that file still reads)
//   exit             ends the scenario
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bsp/board/board_startup.h"
#include "bsp/board/soc.h"
#include "bsp/fpga/fpga_image_reader.h"
#include "bsp/fpga/fpga_program.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "libc/c_library.h"
#include "oslib/tasks/tasks.h"
#include "probe/lib/pb_timebase.h"
#include "tests/machine/frame_channel/frame_channel_driver.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "fpga_load";

namespace {

char command[kFrameChannelFrameLimit + 1];
char answer[512];

uint32_t Register(uint32_t offset) { return BSP_ReadWord(0xB0000000 + offset); }

void Load(const char* arguments) {
  int mode = 0;
  char path[256] = {};
  sscanf(arguments, "%d %255s", &mode, path);
  uint64_t start = pb_timebase_read();
  uint32_t code = pb_fpga_load(path, mode);
  uint64_t ticks = pb_timebase_read() - start;
  uint32_t us = uint32_t(ticks * 1000000 / pb_timebase_hz());
  snprintf(answer, sizeof answer, "code=%u us=%u text=%s", code, us,
           code ? FpgaLastFailure() : "");
}

void Registers() {
  snprintf(answer, sizeof answer, "3c=0x%x 41c=0x%x 494=0x%x", Register(0x3C), Register(0x41C),
           Register(0x494));
}

void Setup(const char* revision, bool from_otp) {
  // Values that show what the set-up wrote and what it kept.
  BSP_WriteWord(0xB000003C, 0x11);
  BSP_WriteWord(0xB000041C, 0x10);
  BSP_WriteWord(0xB0000494, 0x3);
  if (from_otp) pb_fpga_post_load_setup();
  else FpgaPostLoadSetup(revision);
  Registers();
}

void CloseTwice(const char* path) {
  FpgaImageReader reader;
  uint32_t code = FpgaImageOpen(&reader, path, 4096);
  uint32_t count = 0, total = 0;
  while (code == 0 && FpgaImageRead(&reader, &count)) total += count;
  // The reader has closed itself; a file opened now may get the number it had.
  int other = open(path, O_RDONLY);
  FpgaImageClose(&reader);
  uint8_t bytes[64];
  int got = other >= 0 ? int(read(other, bytes, sizeof bytes)) : -1;
  if (other >= 0) close(other);
  snprintf(answer, sizeof answer, "open=%u read=%u other=%d", code, total, got);
}

void Program(uint32_t) {
  InitializeOsLibrary();
  Check(InitializeCLibrary() == 0, "the kernel's C library, for the loader's files");
  BSP_EarlyInit();
  Object device = 0;
  if (!Check(RegisterFrameChannel() == Success, "the frame channel's driver registers") ||
      !Check(CreateIODeviceObject(KernelSpace, &FrameChannelRecord, &device) == Success,
             "the frame channel opens"))
    FinishScenario();
  SendFrame(device, reinterpret_cast<const uint8_t*>("ready"), 5);
  for (;;) {
    uint32_t length = 0;
    if (!Check(ReceiveFrame(device, reinterpret_cast<uint8_t*>(command), sizeof command - 1,
                            &length) == Success,
               "a command comes in"))
      FinishScenario();
    command[length] = 0;
    answer[0] = 0;
    if (strncmp(command, "load ", 5) == 0) Load(command + 5);
    else if (strncmp(command, "setup ", 6) == 0 && length == 9) Setup(command + 6, false);
    else if (strcmp(command, "otp-setup") == 0) Setup(nullptr, true);
    else if (strncmp(command, "close-twice ", 12) == 0) CloseTwice(command + 12);
    else if (strcmp(command, "exit") == 0) FinishScenario();
    else snprintf(answer, sizeof answer, "unknown command");
    Check(SendFrame(device, reinterpret_cast<const uint8_t*>(answer), strlen(answer)) == Success,
          "the answer goes out");
  }
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Program", Program, 0, 100, 1, 1); }
