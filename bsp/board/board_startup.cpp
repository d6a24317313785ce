// The board's start-up entries: static TLB, L2 cache, clocks, RAM mapping, page-entry
// translation, bus-error reporting and the hooks the kernel calls.
#include "bsp/board/board_startup.h"

#include <initializer_list>

#include "bsp/board/board_info.h"
#include "bsp/board/soc.h"
#include "kernel/board/bsp.h"
#include "bsp/interrupts/exception_forwarder.h"
#include "bsp/interrupts/uic.h"
#include "bsp/serial/uart16550.h"
#include "kernel/memory/vm.h"
#include "kernel/processor/exception.h"
#include "kernel/hooks/board_hooks.h"
#include "kernel/hooks/console_hooks.h"
#include "kernel/processor/processor.h"

namespace {

constexpr uint32_t kDevice = 0x503;
constexpr uint32_t kValid = 0x200;

void NotifyPhase(uint32_t) {}

}  // namespace

// The late kernel range (16 KB pages) and the priority of the task that clears it.
uint32_t BSP_LateKernelRangePages = 0x1800;
uint32_t BSP_LateKernelRangeClearPriority = 8;
uint32_t MappedRamKb = 0x20000;
BaudDivisor BSP_BaudTable[kBaudRows] = {{300, 0},   {1200, 0},  {2400, 0},   {4800, 0},
                                        {9600, 0},  {19200, 0}, {38400, 0},  {57600, 0},
                                        {115200, 0}, {230400, 0}};
uint32_t BSP_BaudRows;

uint32_t BSP_InitL2Cache(uint32_t snoop) {
  constexpr uint32_t kConfig = 0x30, kCommand = 0x31, kAddress = 0x32, kStatus = 0x34,
                     kSnoop = 0x36;
  if (BoardOperations->ReadDCR(kConfig) & 0x40000000u) return 0;
  IOSynchronize();
  BoardOperations->WriteDCR(kConfig, 0x80000000u);
  BoardOperations->WriteDCR(kAddress, 0);
  for (uint32_t command : {0x00800000u, 0x10000000u, 0x08000000u}) {
    if (command < 0x00800000u) return 1;
    BoardOperations->WriteDCR(kCommand, command);
    uint32_t tries = 0;
    while (!(BoardOperations->ReadDCR(kStatus) & 0x80000000u)) {
      if (++tries > 100) return 1;
      SpinDelay(1);
    }
  }
  BoardOperations->WriteDCR(kSnoop, snoop | 0xB800);
  BoardOperations->WriteDCR(kConfig, 0xE1A00080u);
  IOSynchronize();
  return 0;
}

uint32_t BSP_GetCpuClock() {
  BSP_ComputeClocks();
  return BSP_Clocks.Cpu;
}
uint32_t BSP_GetPlbClock() {
  BSP_ComputeClocks();
  return BSP_Clocks.Plb;
}

uint32_t BSP_MapRam(uint32_t size_kb) {
  if (size_kb == MappedRamKb) return size_kb;
  uint32_t address = 0;
  uint64_t remaining = uint64_t(size_kb) * 1024;
  for (uint32_t row = 0; row < 8; row++) {
    StaticTlbRow& r = StaticTlbTable[row];
    if (remaining >= 0x10000000u) {
      r.Word0 = address | 0x290;
      r.Word1 = address;
      address += 0x10000000u;
      remaining -= 0x10000000u;
    } else if (remaining >= 0x01000000u) {
      r.Word0 = address | 0x270;
      r.Word1 = address;
      address += 0x01000000u;
      remaining -= 0x01000000u;
    } else {
      r.Word0 = 0;
      r.Word1 = 0;
    }
    WriteTLBEntry(r.Slot, r.Word0, r.Word1, r.Word2, r.TranslationId);
  }
  if (remaining) BspPrintf("WARNING: Not all RAM mapped; 0x%x remaining.\n", uint32_t(remaining));
  MappedRamKb = address / 1024;
  return MappedRamKb;
}

uint32_t BSP_TranslatePageEntry(uint32_t entry, uint32_t address) {
  if ((entry & 0xF) == 0) return (entry & 0xFFFFC000u) | (address & 0x3FFF);
  for (const StaticTlbRow& r : StaticTlbTable) {
    if (!(r.Word0 & kValid)) continue;
    uint32_t size = (r.Word0 >> 4) & 0xF;
    uint32_t p = 0xFFFFFC00u << (2 * size), k = p | 0xF;
    if ((entry & k) == (r.Word1 & k)) {
      uint32_t rebased = (r.Word0 & p) | (entry & ~p);
      return (rebased & 0xFFFFC000u) | (address & 0x3FFF);
    }
  }
  return 0xFFFFFFFFu;
}

void BSP_CheckBusErrors(uint32_t source, uint32_t quiet) {
  switch (source) {
    case 0x84: case 0x90: {
      uint32_t status = BoardOperations->ReadDCR(source);
      if (status && !quiet) {
        bool plb = source == 0x84;
        BspPrintf(plb ? "PLB0_BESR    0x%x\n" : "POB0_BESR0   0x%x\n", status);
        BspPrintf(plb ? "  PLB0_BEARL 0x%x\n" : "  POB0_BEARL 0x%x\n",
                  BoardOperations->ReadDCR(source + 2));
        BspPrintf(plb ? "  PLB0_BEARH 0x%x\n" : "  POB0_BEARH 0x%x\n",
                  BoardOperations->ReadDCR(source + 3));
      }
      BoardOperations->WriteDCR(source, status);
      return;
    }
    case 0x21: {
      uint32_t status = ReadEbc(0x21);
      if (status && !quiet) {
        BspPrintf("EBC0_BESR    0x%x\n", status);
        BspPrintf("  EBC0_BEAR  0x%x\n", ReadEbc(0x20));
      }
      WriteEbc(0x21, status);
      return;
    }
    case 0x94: case 0x25: case 0x26: {
      uint32_t status = BoardOperations->ReadDCR(source);
      if (status && !quiet)
        BspPrintf(source == 0x94 ? "POB0_BESR1   0x%x\n"
                  : source == 0x25 ? "SRAM0_BESR0  0x%x\n" : "SRAM0_BESR1  0x%x\n", status);
      BoardOperations->WriteDCR(source, status);
      return;
    }
  }
}

extern "C" void MachineCheckHook(ExceptionFrame* frame, uint32_t argument, uint32_t vector) {
  if (vector == kVectorMachineCheck)
    for (uint32_t source : {0x84u, 0x90u, 0x21u, 0x94u, 0x25u, 0x26u}) BSP_CheckBusErrors(source, 0);
  DispatchException(frame, argument, vector);
}

namespace {

// A RAM size (from the boot information, or the default without one) above the RAM the board
// has, in KB, with the board's own size and where the size came from; 0 while they agree.
// Mapping RAM that is not there would fault at its first use, long before the console could
// say why: the board's own RAM is mapped instead, and start-up stops as soon as the console
// can tell the user (BSP_InitDevices).
uint32_t ram_claimed_kb, ram_present_kb;
bool ram_claim_from_boot_info;

[[noreturn]] void StopForRamSize() {
  BspPrintf("ERROR: The %s RAM size (%d MB) is larger than the board's RAM (%d MB); "
            "stopping.\n",
            ram_claim_from_boot_info ? "boot information" : "default", ram_claimed_kb / 1024,
            ram_present_kb / 1024);
  if (FlushConsoleSynchronously) FlushConsoleSynchronously();
  // A wait with every interrupt off stops the board.
  for (;;) {
    BoardOperations->WriteMSR(0);
    BoardOperations->WaitForInterrupt();
  }
}

}  // namespace

uint32_t BSP_GetRamSize(uint32_t a, uint32_t b, uint32_t* out_kb) {
  if (a || b) return 1;
  uint32_t kb = 0;
  bool from_boot_info = BSP_GetBootInfoMemorySize(&kb) == 0;
  if (!from_boot_info) kb = 0x20000;
  uint32_t present_kb = BoardOperations->ram_size / 1024;
  if (kb > present_kb) {
    ram_claimed_kb = kb;
    ram_present_kb = present_kb;
    ram_claim_from_boot_info = from_boot_info;
    kb = present_kb;
  }
  *out_kb = BSP_MapRam(kb);
  return 0;
}

int BSP_PhaseBeginHook() {
  NotifyPhase(1);
  return 0;
}
int BSP_PhaseEndHook() {
  NotifyPhase(1);
  return 0;
}
// The Ethernet driver, when linked: its DMA must not write RAM across the reset.
void ppc440StopAll() __attribute__((weak));

void BSP_ResetBoard() {
  if (ppc440StopAll) ppc440StopAll();
  BoardOperations->WriteSPR(BOARD_SPR_DBCR0, 0x20000000u);
}

extern const uint8_t VectorSectionFirst[];  // the kernel's vectors (vectors.S)

namespace {

[[noreturn]] void NullCallTrap() {
  if (ConsolePutString) ConsolePutString("Function at 0 called!");
  INTERRUPT_Panic(nullptr, 534);
}

// Address 0 cannot hold code on this board (its first 64 KB are never mapped), so the branch to
// the trap is planted where a call through a null pointer lands instead: the instruction
// storage exception of a kernel fetch at address 0.  Any other instruction storage exception
// goes on to whatever handled it before.
ExceptionHandlerEntry displaced_isi;
bool null_trap_planted;

int NullCallTrapEntry(ExceptionFrame* frame, uint32_t argument) {
  if (frame->Pc == 0 && !(frame->Msr & BOARD_MSR_PR)) NullCallTrap();
  (void)argument;
  if (displaced_isi.Routine) return displaced_isi.Routine(frame, displaced_isi.Argument);
  return 1;
}

void PlantNullCallTrap() {
  if (ExceptionHandlers[kVectorInstructionStorage].Routine != NullCallTrapEntry)
    displaced_isi = ExceptionHandlers[kVectorInstructionStorage];
  SetExceptionHandler(kVectorInstructionStorage, NullCallTrapEntry, 0, "Null call trap");
  null_trap_planted = true;
}

void MapIoWindow() {
  uint32_t count, first_ram;
  if (BSP_GetMemoryMap) BSP_GetMemoryMap(&count, &first_ram);
  StaticTlbRow& r = StaticTlbTable[9];
  r.Word0 = (BSP_IoWindowFirst ? BSP_IoWindowFirst() : 0xC0010000u) | 0x230;
  r.Word1 = BSP_DescriptorMemoryFirst ? BSP_DescriptorMemoryFirst() : 0;
  r.Word2 = kDevice;
  WriteTLBEntry(r.Slot, r.Word0, r.Word1, r.Word2, r.TranslationId);
}

}  // namespace

// The exception set-up starts the handler table afresh; a null-call trap planted before it is
// planted again (on the board the branch at address 0 would still be there).
void BSP_ExceptionSetupHook() {
  if (null_trap_planted) {
    displaced_isi = {};
    PlantNullCallTrap();
  }
}

void BSP_EarlyInit() {
  BSP_PhaseBeginHook();
  // The vectors leave address 0 free: a call through a null pointer reaches the trap.  (The
  // low-memory record keeps covering all of 0-0xFFFF, which this board cannot hold.)
  if (uint32_t(uintptr_t(VectorSectionFirst)) >= 0x4000) PlantNullCallTrap();
  BSP_ProgramStaticTlb();
  BSP_InitL2Cache(0);
  MapIoWindow();
  if (BSP_ComputeClocks() == 0) BSP_TimeBaseFrequency = BSP_Clocks.Cpu;
  auto w = [](uint32_t dcr, uint32_t v) { BoardOperations->WriteDCR(dcr, v); };
  w(0x0C0 + kUicPolarity, 0xFFFFFE00); w(0x0C0 + kUicTrigger, 0x01C00000);
  w(0x0D0 + kUicPolarity, 0xFFFFC09F); w(0x0D0 + kUicTrigger, 0x00FF8000);
  w(0x210 + kUicPolarity, 0xFFFF83FF); w(0x210 + kUicTrigger, 0x000F83C0);
  w(0x200 + kUicPolarity, 0xFC000000); w(0x200 + kUicTrigger, 0);
  w(0x200 + kUicEnable, 0xFC000000); w(0x200 + kUicCritical, 0xA8000000);
  w(0x0C0 + kUicEnable, 0x00300000); w(0x0D0 + kUicEnable, 0xE000000A);
  BSP_InitInterruptControllers();
  BSP_InstallI2cLock();
  BSP_PhaseEndHook();
}

uint32_t BSP_ComputeBaudTable() {
  uint32_t plb = BSP_GetPlbClock();
  uint32_t setup = ReadSdr(0x120), d;
  uint32_t distance = plb > 166666666u ? plb - 166666666u : 166666666u - plb;
  if (setup == 0x20000008u && distance <= 100) {
    WriteSdr(0x120, 0x20000005u);
    WriteSdr(0x121, 0x20000005u);
    d = 5;
  } else {
    d = setup & 0xFF;
    if (!d) d = 256;
  }
  BSP_BaudRows = 0;
  for (BaudDivisor& row : BSP_BaudTable) {
    uint32_t unit = row.Baud * 16 * d;
    uint32_t divisor = (plb + unit / 2) / unit;
    if (!divisor) break;
    row.Divisor = divisor;
    BSP_BaudRows++;
  }
  return d;
}

// Devices of later drivers are hooks (kernel/hooks/board_hooks.h): without them their steps
// are skipped.

namespace {

// Absorbs a UART interrupt that no driver claims.
int ClaimAny(ExceptionFrame*, ForwardedInterruptHandler*) { return 0; }
ForwardedInterruptHandler catch_all[2] = {{ClaimAny, 0, 32, nullptr, -1, nullptr, nullptr},
                                          {ClaimAny, 0, 33, nullptr, -1, nullptr, nullptr}};

void Must(Error e, const char* what) {
  if (e == Success) return;
  if (CheckSuccess) CheckSuccess(e, what);
  KernelHalt(what);
}

}  // namespace

void BSP_InitSerialPorts() {
  BSP_ComputeBaudTable();
  InstallForwardedInterruptHandler(&catch_all[0]);
  InstallForwardedInterruptHandler(&catch_all[1]);
  Must(uart16550Init(0, 32, 0xE0000200, BSP_BaudTable, BSP_BaudRows), "serial port 0");
  Must(uart16550Init(1, 33, 0xE0000300, BSP_BaudTable, BSP_BaudRows), "serial port 1");
  uint32_t status = BoardOperations->ReadDCR(0x0C0 + kUicStatus) & 0xC0000000u;
  if (status) BoardOperations->WriteDCR(0x0C0 + kUicStatus, status);
}

void BSP_InitDevices() {
  BSP_PhaseBeginHook();
  Must(BSP_CreateProbeBspInfo(), "BSP_CreateProbeBspInfo");
  BSP_InitSerialPorts();
  // The first point at which the console can say why start-up cannot go on.
  if (ram_claimed_kb) StopForRamSize();
  if (BSP_InitEthernet) BSP_InitEthernet();
  char revision[4];
  BSP_OtpRevision(revision);
  if (BSP_CreateTraceDma && revision[0] == 'k' && revision[1] == '7' && revision[2] == 'Q')
    Must(BSP_CreateTraceDma(), "trace DMA device");
  // EBC bank 2 for the USB controller.
  WriteEbc(2, 0xC011A000u);
  WriteEbc(0x12, 0x00800C40u);
  if (net2272Initialize && net2272Initialize(55) != Success) {
    if (ConsolePutString)
      ConsolePutString("Failed to initialize the Net2272 USB device controller.\n");
  }
  BSP_CheckBusErrors(0x84, 1);
  BSP_CheckBusErrors(0x90, 1);
  BSP_CheckBusErrors(0x21, 1);
  BSP_PhaseEndHook();
}
