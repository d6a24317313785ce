// Board information.  The boot ROM's pages are big-endian and read a byte at a time.  The
// boot-info block's copy in its RAM region is the firmware's in-memory record, shared with the
// probe library and the supervisor: the first-stage hook turns it into native order once, and
// from then on its words are read as they stand.  The OTP page stays big-endian in its copy.
#include "bsp/board/board_info.h"

#include <string.h>

#include "bsp/board/board_startup.h"
#include "bsp/board/soc.h"
#include "kernel/board/bsp.h"
#include "bsp/memory/memory_map.h"
#include "kernel/devices/iodevice.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "probe/lib/pb_bootconfig.h"
#include "kernel/hooks/board_hooks.h"

// The network-boot mini-stack's interface choice, when it is linked.
uint32_t NetSetCurrentInterface(uint32_t n, uint32_t on) __attribute__((weak));
uint32_t NetGetCurrentInterface() __attribute__((weak));

uint32_t BootInfoAddress = 0x3000;
uint32_t OtpAddress = 0xFFFFF000;
uint32_t BSP_MacOrganisation = 0x00E0A3;
uint64_t BSP_MacBlockPrefix36 = 0x0050C2A0Bull;

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kMinimumRam = 16u << 20, kMaximumRam = 0x80000000u;

// RAM reads go straight to memory; the boot ROM's pages are device reads.
uint8_t Byte(uint32_t address) {
  if (address >= 0x10000 && address < BoardOperations->ram_size)
    return *reinterpret_cast<volatile uint8_t*>(uintptr_t(address));
  return uint8_t(BoardOperations->ReadDevice8(address));
}
uint32_t Be(uint32_t address, uint32_t bytes) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; i++) v = (v << 8) | Byte(address + i);
  return v;
}

// Set once the block at BootInfoAddress is the native copy.
pb_boot_info* native_block;

// A field of the boot-info block by its offset in the boot ROM's layout.
uint32_t Field(uint32_t offset, uint32_t bytes) {
  if (!native_block) return Be(BootInfoAddress + offset, bytes);
  const uint8_t* at = reinterpret_cast<const uint8_t*>(native_block) + offset;
  if (bytes == 2) return *reinterpret_cast<const volatile uint16_t*>(at);
  return *reinterpret_cast<const volatile uint32_t*>(at);
}

bool BootInfoValid() { return Field(0x000, 2) == 2 && Field(0x004, 4) == 0x42696E66; }

void Copy(uint32_t to, uint32_t from) {
  for (uint32_t i = 0; i < kBlock; i++) *reinterpret_cast<volatile uint8_t*>(uintptr_t(to + i)) = Byte(from + i);
}

uint32_t warned;
void WarnOnce(uint32_t bit, const char* text) {
  if (warned & bit) return;
  warned |= bit;
  BspPrintf("%s", text);
}

}  // namespace

uint32_t BSP_GetBootInfoMemorySize(uint32_t* out_kb) {
  if (!BootInfoValid()) {
    WarnOnce(1, "WARNING: No valid boot information; using the default RAM size and console rate.\n");
    return 1;
  }
  if (!(Field(0x008, 4) & 0x2000)) return 1;
  uint32_t size = Field(0x00C, 4);
  // A size of 0 or one below 16 MB would make the RAM row wrap or map nothing; one above
  // 2 GB would reach the device windows.
  if (size < kMinimumRam || size > kMaximumRam) {
    WarnOnce(2, "WARNING: Boot information RAM size not valid; using the default.\n");
    return 1;
  }
  *out_kb = size / 1024;
  return 0;
}

uint32_t BSP_GetConsoleBaud() {
  if (!BootInfoValid()) return 9600;
  int32_t field = int32_t(Field(0x214, 4));
  uint32_t baud = field < 0 ? 0u - uint32_t(field) : uint32_t(field);
  // A rate no serial port runs (a short block reads as erased, -1) would leave the console
  // dead: the default serves instead.
  if (baud < 300 || baud > 230400) {
    WarnOnce(4, "WARNING: Boot information console rate not valid; using 9600.\n");
    return 9600;
  }
  return baud;
}

uint32_t BSP_GetBootFlags() { return BootInfoValid() ? Field(0x218, 2) : 0; }

uint32_t BSP_OtpWord(uint32_t offset) { return Be(OtpAddress + offset, 4); }

bool BSP_OtpValid() { return Be(OtpAddress, 4) == 0x4F545044; }
int32_t BSP_OtpSerial() { return BSP_OtpValid() ? int32_t(Be(OtpAddress + 8, 4)) : -1; }
void BSP_OtpRevision(char* text) {
  bool ok = BSP_OtpValid();
  for (uint32_t i = 0; i < 3; i++) {
    uint8_t c = ok ? Byte(OtpAddress + 0x10 + i) : '?';
    text[i] = c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  text[3] = 0;
}

void BSP_FirstStageHook() {
  WriteSdr(0x4100, ReadSdr(0x4100) | 0x03F00000u);
  WriteEbc(1, 0xB003E000u);
  WriteEbc(0x11, 0x01800000u);
  WriteEbc(4, 0xA003E000u);
  WriteEbc(0x14, 0x06000000u);
  uint32_t count, first_ram;
  BSP_GetMemoryMap(&count, &first_ram);
  SystemMemoryRegion* boot = FindSystemMemoryRegion("pb_boot_info");
  if (boot && boot->Placed && boot->First != BootInfoAddress) {
    Copy(boot->First, BootInfoAddress);
    BootInfoAddress = boot->First;
    // The copy is the block the kernel's and the supervisor's probe library share.
    pb_boot_info* block = reinterpret_cast<pb_boot_info*>(uintptr_t(boot->First));
    boot_info_from_boot_rom(block);
    native_block = block;
    boot_info_set_block(block);
  }
  SystemMemoryRegion* rom = FindSystemMemoryRegion("pb_rom_bootsect");
  if (rom && rom->Placed && rom->Last != 0xFFFFFFFFu) {
    Copy(rom->Last - 0xFFF, OtpAddress);
    OtpAddress = rom->Last - 0xFFF;
    pb_set_otp_block(reinterpret_cast<const uint8_t*>(uintptr_t(OtpAddress)));
  }
  if (!BSP_OtpValid()) BspPrintf("WARNING: No valid OTP information page.\n");
  if (BSP_GetBootFlags() & 0x0010) BSP_SelectNetworkInterface0();
  else BSP_SelectNetworkInterface1();
}

namespace {
// The current boot interface while no network-boot stack keeps it: 0 or 1.
uint32_t CurrentBootInterface;
}  // namespace

uint32_t BSP_SelectNetworkInterface0() {
  CurrentBootInterface = 0;
  if (NetSetCurrentInterface) {
    NetSetCurrentInterface(0, 1);
    NetSetCurrentInterface(1, 0);
  }
  return 0;
}

uint32_t BSP_SelectNetworkInterface1() {
  CurrentBootInterface = 1;
  if (NetSetCurrentInterface) {
    NetSetCurrentInterface(0, 0);
    NetSetCurrentInterface(1, 1);
  }
  return 0;
}

uint32_t BSP_IsNetworkInterface0Selected() {
  if (NetGetCurrentInterface) return NetGetCurrentInterface() == 0 ? 1 : 0;
  return CurrentBootInterface == 0 ? 1 : 0;
}

uint32_t BSP_MacFromSerial(int32_t serial, uint8_t* mac) {
  uint32_t n = uint32_t(serial) - 0x500;
  if (n >= 0x1000000) return 1;
  mac[0] = 0;
  if (uint32_t(serial) >= 0x1500) {
    mac[1] = uint8_t(BSP_MacOrganisation >> 8);
    mac[2] = uint8_t(BSP_MacOrganisation);
    mac[3] = uint8_t(n >> 16);
    mac[4] = uint8_t(n >> 8);
    mac[5] = uint8_t(n);
  } else {
    uint64_t p = BSP_MacBlockPrefix36;
    mac[0] = uint8_t(p >> 28);
    mac[1] = uint8_t(p >> 20);
    mac[2] = uint8_t(p >> 12);
    mac[3] = uint8_t(p >> 4);
    mac[4] = uint8_t(((p & 0xF) << 4) | ((n >> 8) & 0xF));
    mac[5] = uint8_t(n);
  }
  return 0;
}

const char* BSP_GetBoardName() {
  static char name[64];
  if (!name[0]) {
    const char* base = "Quorvane Probe, Version 3 (Borrim)";
    uint32_t mhz = BSP_GetCpuClock() / 1000000;
    char digits[12];
    int d = 0;
    do {
      digits[d++] = char('0' + mhz % 10);
      mhz /= 10;
    } while (mhz);
    uint32_t at = 0;
    for (const char* p = base; *p; p++) name[at++] = *p;
    for (const char* p = " @ "; *p; p++) name[at++] = *p;
    while (d) name[at++] = digits[--d];
    for (const char* p = " Mhz"; *p; p++) name[at++] = *p;
    name[at] = 0;
  }
  return name;
}

namespace {

Error InfoOpen(IODeviceRecord*) { return Success; }
Error InfoReadRegister(IODeviceRecord*, uint32_t number, uint32_t* value) {
  if (number != 0) return IllegalRegisterNumber;
  *value = BSP_GetCpuClock();
  return Success;
}
IODeviceRecord probe_bsp_info;

}  // namespace

Error BSP_CreateProbeBspInfo() {
  probe_bsp_info.Open = InfoOpen;
  probe_bsp_info.ReadRegister = InfoReadRegister;
  probe_bsp_info.IOCoherentNotRequired = 1;
  probe_bsp_info.IOSynchronizationNotRequired = 1;
  return RegisterIODevice(&probe_bsp_info, "ProbeBSPInfo");
}
