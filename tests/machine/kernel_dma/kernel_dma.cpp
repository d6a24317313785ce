// The DMA test device behind an IODevice.  A driver task at priority 100 registers a driver
// record with all ten operations for the device (which copies between its 4 KB buffer and RAM
// by physical address and raises UIC2 input 30 when a transfer ends) and opens it through the
// universal IODevice.  The memory-region transfers then move real bytes in both directions,
// each completion is counted, a kernel task and tasks of a virtual AddressSpace wait on the
// device and are woken by its interrupt, and a transfer still in flight is stopped by the
// device reset when memory it could reach is unmapped, when the holder's Link to the region
// is closed, and when the page becomes the record of a new AddressSpace.
#include <stdint.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/processor/exception.h"
#include "kernel/devices/iodevice.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/vm.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_dma";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

// --- The device --------------------------------------------------------------------------------

constexpr uint32_t kDma = 0xD0001000;
constexpr uint32_t kAddress = 0x00, kLength = 0x04, kDirection = 0x08, kCommand = 0x0C,
                   kStatus = 0x10, kDelay = 0x14, kId = 0x18, kTransfers = 0x1C,
                   kStopped = 0x20, kOffset = 0x24, kBuffer = 0x1000;
constexpr uint32_t kBufferBytes = 0x1000;
constexpr uint32_t kGo = 1, kStop = 2;
constexpr uint32_t kBusy = 1, kDone = 2, kFailed = 4;
constexpr uint32_t kToMemory = 0, kFromMemory = 1;
constexpr uint32_t kDmaId = 0x444D4130;  // "DMA0"

constexpr uint32_t kDmaInput = 0x00000002;    // UIC2 input 30

// The delay of the transfers that must still be in flight when the scenario looks: virtual
// time runs on with real time while the processor is busy, so it is long (about 6 s of board
// time), and the scenario idles past it, which costs no real time.
constexpr uint32_t kDelayTicks = 0xC0000000u;

uint32_t Reg(uint32_t offset) { return BoardOperations->ReadDevice32(kDma + offset); }
void SetReg(uint32_t offset, uint32_t value) {
  BoardOperations->WriteDevice32(kDma + offset, value);
}

uint8_t Pattern(uint32_t seed, uint32_t i) { return uint8_t(i * 7 + seed); }

void FillDeviceBuffer(uint32_t seed) {
  for (uint32_t i = 0; i < kBufferBytes; i++)
    BoardOperations->WriteDevice8(kDma + kBuffer + i, Pattern(seed, i));
}

// True when the device's buffer from offset holds the bytes.
bool DeviceBufferHolds(uint32_t offset, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (BoardOperations->ReadDevice8(kDma + kBuffer + offset + i) != bytes[i]) return false;
  return true;
}

bool HoldsPattern(const uint8_t* bytes, uint32_t seed, uint32_t from, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (bytes[i] != Pattern(seed, from + i)) return false;
  return true;
}

bool AllZero(const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (bytes[i]) return false;
  return true;
}

// --- The driver --------------------------------------------------------------------------------

// Register numbers of the driver: the device's identification, the delay of its transfers,
// its status, and its counts of completed and of stopped transfers.  Status 1 is the three
// words {status, completed, stopped}; writing status 1 acknowledges status bits.  A transfer's
// block number is where in the device's buffer it begins; block type 0 is the only one.
constexpr uint32_t kIdRegister = 0, kDelayRegister = 1, kStatusRegister = 2,
                   kTransfersRegister = 3, kStoppedRegister = 4;
constexpr uint32_t kDeviceStatus = 1;

struct DmaDriver {
  IODeviceRecord record;
  uint32_t opens, resets;
  volatile uint32_t interrupts;
  volatile uint32_t acknowledged;  // status bits the interrupt handler took since the last GO
  // A list transfer in progress: its pieces, the next one and where it goes in the buffer.
  MessageBuffer pieces[kIODeviceMaximumPieces];
  volatile uint32_t piece_count, next_piece, buffer_offset, direction;
  void (*on_reset)();  // what the scenario notes when the kernel resets the device
};
DmaDriver dma;

// A device that is not I/O coherent and is never used: the resets must leave it alone.
struct IdleDriver {
  IODeviceRecord record;
  uint32_t resets;
};
IdleDriver idle;

DmaDriver* Driver(IODeviceRecord* r) { return reinterpret_cast<DmaDriver*>(r); }

void Program(uint32_t physical, uint32_t length, uint32_t direction, uint32_t offset) {
  SetReg(kAddress, physical);
  SetReg(kLength, length);
  SetReg(kDirection, direction);
  SetReg(kOffset, offset);
  SetReg(kCommand, kGo);
}

// One transfer; a device that refuses it ends it at once in error, which the handler may
// already have acknowledged.
Error Start(uint32_t physical, uint32_t length, uint32_t direction, uint32_t offset) {
  if (Reg(kStatus) & kBusy) return TransferFailed;
  dma.acknowledged = 0;
  Program(physical, length, direction, offset);
  if ((Reg(kStatus) | dma.acknowledged) & kFailed) return IllegalOrRestrictedPhysicalAddress;
  return Success;
}

Error CheckPlace(uint32_t type, uint32_t block, uint32_t length) {
  if (type != 0) return IllegalBlockType;
  if (block >= kBufferBytes) return IllegalBlockNumber;
  if (length > kBufferBytes - block) return LengthTooLarge;
  return Success;
}

Error DmaOpen(IODeviceRecord* r) {
  Driver(r)->opens++;
  return Reg(kId) == kDmaId ? Success : Failure;
}

Error DmaRegion(uint32_t type, uint32_t block, uint32_t physical, uint32_t length,
                uint32_t direction) {
  Error e = CheckPlace(type, block, length);
  if (e != Success) return e;
  if (dma.piece_count) return TransferFailed;
  return Start(physical, length, direction, block);
}

Error DmaReadRegion(IODeviceRecord*, uint32_t type, uint32_t block, uint32_t physical,
                    uint32_t length) {
  return DmaRegion(type, block, physical, length, kToMemory);
}

Error DmaWriteRegion(IODeviceRecord*, uint32_t type, uint32_t block, uint32_t physical,
                     uint32_t length) {
  return DmaRegion(type, block, physical, length, kFromMemory);
}

// The pieces go one after the other: the interrupt of each starts the next, and only the end
// of the last is signalled to the kernel.
Error DmaList(uint32_t type, uint32_t block, MessageBuffer* list, uint32_t direction) {
  uint32_t count = 0, total = 0;
  for (;; count++) {
    dma.pieces[count] = list[count];
    total += list[count].Length;
    if (list[count].Flags & kBufferLast) break;
  }
  Error e = CheckPlace(type, block, total);
  if (e != Success) return e;
  if (dma.piece_count || (Reg(kStatus) & kBusy)) return TransferFailed;
  dma.direction = direction;
  dma.buffer_offset = block + list[0].Length;
  dma.next_piece = 1;
  dma.piece_count = count + 1;
  e = Start(list[0].Address, list[0].Length, direction, block);
  if (e != Success) dma.piece_count = 0;
  return e;
}

Error DmaRead(IODeviceRecord*, uint32_t type, uint32_t block, MessageBuffer* list) {
  return DmaList(type, block, list, kToMemory);
}

Error DmaWrite(IODeviceRecord*, uint32_t type, uint32_t block, MessageBuffer* list) {
  return DmaList(type, block, list, kFromMemory);
}

Error DmaReadRegister(IODeviceRecord*, uint32_t number, uint32_t* value) {
  static const uint32_t kOffsets[] = {kId, kDelay, kStatus, kTransfers, kStopped};
  if (number >= sizeof kOffsets / sizeof kOffsets[0]) return IllegalRegisterNumber;
  *value = Reg(kOffsets[number]);
  return Success;
}

Error DmaWriteRegister(IODeviceRecord*, uint32_t number, uint32_t value) {
  if (number != kDelayRegister) return IllegalRegisterNumber;
  SetReg(kDelay, value);
  return Success;
}

Error DmaReadStatus(IODeviceRecord*, uint32_t number, void* buffer, uint32_t length) {
  if (number != kDeviceStatus) return IllegalStatusNumber;
  uint32_t words[3] = {Reg(kStatus), Reg(kTransfers), Reg(kStopped)};
  if (length > sizeof words) return IllegalLength;
  memcpy(buffer, words, length);
  return Success;
}

Error DmaWriteStatus(IODeviceRecord*, uint32_t number, const void* buffer, uint32_t length) {
  if (number != kDeviceStatus) return IllegalStatusNumber;
  if (length != 4) return IllegalLength;
  uint32_t bits;
  memcpy(&bits, buffer, 4);
  SetReg(kStatus, bits);
  return Success;
}

Error DmaReset(IODeviceRecord* r) {
  SetReg(kCommand, kStop);
  Driver(r)->piece_count = 0;
  Driver(r)->resets++;
  if (dma.on_reset) dma.on_reset();
  return Success;
}

void DmaInterrupt() {
  uint32_t status = Reg(kStatus);
  if (!(status & (kDone | kFailed))) return;
  SetReg(kStatus, status & (kDone | kFailed));  // the line drops
  dma.acknowledged = dma.acknowledged | status;
  dma.interrupts = dma.interrupts + 1;
  if ((status & kDone) && dma.next_piece < dma.piece_count) {
    const MessageBuffer& piece = dma.pieces[dma.next_piece];
    dma.next_piece = dma.next_piece + 1;
    uint32_t offset = dma.buffer_offset;
    dma.buffer_offset = offset + piece.Length;
    Program(piece.Address, piece.Length, dma.direction, offset);
    return;
  }
  dma.piece_count = 0;
  SignalIODeviceInterrupt(&dma.record);
}

Error IdleOpen(IODeviceRecord*) { return Success; }
Error IdleTransfer(IODeviceRecord*, uint32_t, uint32_t, uint32_t, uint32_t) { return Success; }
Error IdleReset(IODeviceRecord*) {
  idle.resets++;
  return Success;
}

}  // namespace

// The scenario is its own interrupt-controller dispatcher: only the DMA line is enabled.  The
// device is acknowledged before the controller, since the line is level-triggered.
extern "C" void DispatchControllerInterrupt(ExceptionFrame*, uint32_t) {
  uint32_t pending = BoardOperations->ReadDCR(kUic2 + 6);
  if (pending & kDmaInput) DmaInterrupt();
  BoardOperations->WriteDCR(kUic2 + 0, pending);
  BoardOperations->WriteDCR(kUicb + 0, kUic2Output);
}

namespace {

// --- Calls -------------------------------------------------------------------------------------

KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }
template <typename T>
T* Host(uint32_t physical) {
  return reinterpret_cast<T*>(uintptr_t(physical));
}

Object kernel_space;

// The memory-region transfers as a kernel task makes a call without a kernel-space form:
// through their CallBlock ("O v v oM v v").
Error RegionCall(uint32_t number, Object device, uint32_t type, uint32_t block, Object region,
                 uint32_t address, uint32_t length) {
  MessageBuffer b[kCallBlockEntries] = {};
  b[0] = {0, number, 0, 0};
  b[1] = {kBufferObjectByHandle, device, 0, 0};
  b[2] = {0, type, 0, 0};
  b[3] = {0, block, 0, 0};
  b[4] = {kBufferObjectByHandle, region, 0, 0};
  b[5] = {0, address, 0, 0};
  b[6] = {kBufferLastInput, length, 0, 0};
  b[7] = {kBufferLast, 0xeeeeeeeeu, 0, 0};
  Object word = device;
  int32_t trap = ExecuteKernelCall(K(device), uint32_t(uintptr_t(b)), &word);
  if (trap != Success) return Error(trap);
  return Error(b[7].Address);
}

Error ReadInto(Object device, uint32_t block, Object region, uint32_t address, uint32_t length) {
  return RegionCall(0x4c, device, 0, block, region, address, length);
}

Error WriteFrom(Object device, uint32_t block, Object region, uint32_t address, uint32_t length) {
  return RegionCall(0x4d, device, 0, block, region, address, length);
}

// The two count calls ("W O >v"): the count, or 0xdead when the call failed.
uint32_t CountCall(Object device, uint32_t number) {
  MessageBuffer b[kCallBlockEntries] = {};
  b[0] = {0, number, 0, 0};
  b[1] = {0, 1, 0, 0};
  b[2] = {kBufferObjectByHandle | kBufferLastInput, device, 0, 0};
  b[3] = {0, 0xdead, 0, 0};
  b[4] = {kBufferLast, 0xeeeeeeeeu, 0, 0};
  Object word = device;
  if (ExecuteKernelCall(K(device), uint32_t(uintptr_t(b)), &word) != Success ||
      b[4].Address != Success)
    return 0xdead;
  return b[3].Address;
}

uint32_t Count(Object device) { return CountCall(device, 0x52); }
uint32_t ClearCount(Object device) { return CountCall(device, 0x82); }
int32_t RawCount(Object device) { return int32_t(K(device)->ClassWords[kIODeviceCountWord]); }

void WaitForInterrupt(uint32_t seen) {
  while (dma.interrupts == seen) BSP_Idle();
}

// Lets virtual time pass well beyond a delayed transfer's completion.
void PassTheDelay() {
  uint64_t start = BoardOperations->ReadTimeBase();
  while (BoardOperations->ReadTimeBase() - start < 2ull * kDelayTicks) BSP_Idle();
}

Error Repeat(Error (*operation)(KernelObject*, KernelObject*), KernelObject* a, KernelObject* b) {
  Error e;
  while ((e = operation(a, b)) == Preempted) YieldToOtherTasks();
  return e;
}

Error Unmap(KernelObject* region, KernelObject*) { return UnmapMemoryRegionMappings(region); }

// --- The kernel side ---------------------------------------------------------------------------

Object universal, device;
Object region;         // one page of KernelSpace
uint32_t region_first;

void Opening() {
  dma.record.Open = DmaOpen;
  dma.record.ReadMemoryRegion = DmaReadRegion;
  dma.record.WriteMemoryRegion = DmaWriteRegion;
  dma.record.Read = DmaRead;
  dma.record.Write = DmaWrite;
  dma.record.ReadRegister = DmaReadRegister;
  dma.record.WriteRegister = DmaWriteRegister;
  dma.record.ReadStatus = DmaReadStatus;
  dma.record.WriteStatus = DmaWriteStatus;
  dma.record.Reset = DmaReset;
  dma.record.IOCoherentNotRequired = 1;
  Check(RegisterIODevice(&dma.record, "DmaDev") == Success, "the driver registers its record");
  idle.record.Open = IdleOpen;
  idle.record.ReadMemoryRegion = IdleTransfer;
  idle.record.Reset = IdleReset;
  idle.record.IOCoherentNotRequired = 1;
  Check(RegisterIODevice(&idle.record, "DmaIdle") == Success, "and a second, idle device");
  Check(CreateIODeviceObject(KernelSpace, nullptr, &universal) == Success,
        "the universal IODevice");
  Error e = OpenIODeviceRecord(K(universal), KernelSpace, uint32_t(uintptr_t(&dma.record)),
                               &device);
  Check(e == Success && dma.opens == 1 && dma.record.BoundObject == K(device),
        "the universal IODevice opens the record; Open found the device", uint32_t(e));
  uint32_t id = 0;
  e = ReadIODeviceRegister(device, kIdRegister, &id);
  Check(e == Success && id == kDmaId, "the driver reads the device's identification", id);
  char name[8];
  e = ReadIODeviceStatus(device, 0, uint32_t(uintptr_t(name)), sizeof name);
  Check(e == Success && !strcmp(name, "DmaDev"), "status 0 is the device's name");
  uint32_t words[3] = {0xdead, 0xdead, 0xdead};
  e = ReadIODeviceStatus(device, kDeviceStatus, uint32_t(uintptr_t(words)), sizeof words);
  Check(e == Success && words[0] == 0 && words[1] == 0 && words[2] == 0,
        "status 1: idle, nothing moved, nothing stopped", uint32_t(e), words[0]);
  e = AllocatePageRegion(kernel_space, &region);
  Check(e == Success, "a page of KernelSpace as the region", uint32_t(e));
  GetMemoryRegionAddresses(K(region), &region_first, nullptr);
  EnableOnlyUic2Input(kDmaInput);
}

void BytesMove() {
  uint8_t* page = Host<uint8_t>(region_first);
  memset(page, 0, kPageSize);
  FillDeviceBuffer(3);
  uint32_t before = dma.interrupts;
  Error e = ReadInto(device, 0, region, 0, 256);
  Check(e == Success && HoldsPattern(page, 3, 0, 256) && page[256] == 0,
        "a read into the region brings the device's bytes into RAM, and no more", uint32_t(e));
  e = ReadInto(device, 0x100, region, region_first + kPageSize - 64, 0xffffffffu);
  Check(e == Success && HoldsPattern(page + kPageSize - 64, 3, 0x100, 64) &&
            AllZero(page + 256, kPageSize - 64 - 256),
        "length -1 reads to the region's end, from the block's place in the buffer",
        uint32_t(e));

  for (uint32_t i = 0; i < 0x200; i++) page[0x1000 + i] = uint8_t(0x3c ^ i);
  e = WriteFrom(device, 0x200, region, region_first + 0x1000, 0x200);
  Check(e == Success && DeviceBufferHolds(0x200, page + 0x1000, 0x200),
        "a write from the region puts its bytes into the device's buffer", uint32_t(e));
  uint8_t untouched[2] = {Pattern(3, 0x1ff), Pattern(3, 0x400)};
  Check(DeviceBufferHolds(0x1ff, &untouched[0], 1) && DeviceBufferHolds(0x400, &untouched[1], 1),
        "around it the buffer is as it was");
  Check(dma.interrupts == before + 3 && Reg(kTransfers) == 3,
        "each transfer ended with the device's interrupt", dma.interrupts - before,
        Reg(kTransfers));
  YieldToOtherTasks();
  Check(Count(device) == 3, "and each interrupt counts on the IODevice", Count(device));
  Check(KernelSpace->DeviceResetPending == 1 && dma.record.TransfersOutstanding == 1,
        "transfers of a device that is not I/O coherent ask for a reset");
  Check(ClearCount(device) == 3 && Count(device) == 0, "the count is cleared");
}

volatile uint32_t waiter_wakes;
volatile Error waiter_answer;

void WaiterBody(uint32_t) {
  waiter_answer = SynchronousReceive(device, 0);
  waiter_wakes = waiter_wakes + 1;
}

void AKernelTaskWaits() {
  TaskRecord* waiter = CreateHaltedScenarioTask("Waiter", WaiterBody, 0, 110, 1);
  RunTask(Object(uintptr_t(waiter->TaskObject)));
  Check(waiter->Status == kTaskPending && RawCount(device) == -1,
        "a kernel task waits on the device", waiter->Status, uint32_t(RawCount(device)));
  uint8_t* page = Host<uint8_t>(region_first);
  memset(page, 0, 0x100);
  FillDeviceBuffer(11);
  Check(WriteIODeviceRegister(K(device), kDelayRegister, kDelayTicks) == Success,
        "the driver sets the device's delay");
  uint64_t start = BoardOperations->ReadTimeBase();
  uint32_t seen = dma.interrupts;
  Error e = ReadInto(device, 0, region, 0, 0x100);
  YieldToOtherTasks();
  Check(e == Success && (Reg(kStatus) & kBusy) && waiter_wakes == 0 && AllZero(page, 0x100),
        "a delayed transfer is in flight: nothing moved yet, the waiter still waits", uint32_t(e),
        waiter_wakes);
  Check(ReadInto(device, 0, region, 0, 0x100) == TransferFailed,
        "a second transfer while the first is in flight is refused");
  WaitForInterrupt(seen);
  uint64_t elapsed = BoardOperations->ReadTimeBase() - start;
  YieldToOtherTasks();
  Check(waiter_wakes == 1 && waiter_answer == Success && HoldsPattern(page, 11, 0, 0x100),
        "its completion brought the bytes and woke the waiter", waiter_wakes,
        uint32_t(waiter_answer));
  Check(elapsed >= kDelayTicks, "not before the device's delay", uint32_t(elapsed));
  Check(RawCount(device) == 0, "the wait took the interrupt", uint32_t(RawCount(device)));
  WriteIODeviceRegister(K(device), kDelayRegister, 0);
}

void Refusals(KernelObject* virtual_region) {
  Object read_only = 0, write_only = 0, outside = 0;
  CreateMemoryRegionObject(KernelSpace, KernelSpace, region_first, region_first + 0xfff,
                           kRegionRead, &read_only);
  CreateMemoryRegionObject(KernelSpace, KernelSpace, region_first, region_first + 0xfff,
                           kRegionWrite, &write_only);
  // Physical addresses beyond the board's 256 MB of RAM, which the device cannot reach.
  CreateMemoryRegionObject(KernelSpace, KernelSpace, 0x10000000, 0x10000fff,
                           kRegionRead | kRegionWrite, &outside);
  Object virt = Object(uintptr_t(virtual_region));
  struct Case {
    const char* what;
    uint32_t number;
    Object* device;
    uint32_t type, block;
    Object* region;
    uint32_t offset, length;  // offset from the region's first address
    Error answer;
  } const cases[] = {
      {"zero length", 0x4c, &device, 0, 0, &region, 0, 0, IllegalLength},
      {"past the region's end", 0x4d, &device, 0, 0, &region, kPageSize - 0x100, 0x101,
       IllegalLength},
      {"below the region", 0x4c, &device, 0, 0, &region, uint32_t(-4), 8, IllegalAddress},
      {"a read from the device needs a region it may write", 0x4c, &device, 0, 0, &read_only, 0,
       16, InsufficientPermissions},
      {"a write to the device needs a region it may read", 0x4d, &device, 0, 0, &write_only, 0,
       16, InsufficientPermissions},
      {"a virtual region", 0x4c, &device, 0, 0, &virt, 0, 16, NotAPhysicalMemoryRegion},
      {"a region the device cannot reach", 0x4c, &device, 0, 0, &outside, 0, 16,
       IllegalOrRestrictedPhysicalAddress},
      {"more than the device's buffer", 0x4c, &device, 0, 0, &region, 0, 0x1001,
       LengthTooLarge},
      {"past the buffer's end from the block", 0x4d, &device, 0, 0xf80, &region, 0, 0x100,
       LengthTooLarge},
      {"a block beyond the buffer", 0x4c, &device, 0, 0x1000, &region, 0, 1,
       IllegalBlockNumber},
      {"a block type the driver lacks", 0x4c, &device, 1, 0, &region, 0, 16, IllegalBlockType},
      {"a read on the universal IODevice", 0x4c, &universal, 0, 0, &region, 0, 16,
       OperationNotAllowedOnTheUniversalIODevice},
      {"a write on the universal IODevice", 0x4d, &universal, 0, 0, &region, 0, 16,
       OperationNotAllowedOnTheUniversalIODevice},
  };
  for (const Case& c : cases) {
    uint32_t first = 0;
    GetMemoryRegionAddresses(K(*c.region), &first, nullptr);
    uint32_t transfers = Reg(kTransfers);
    Error e = RegionCall(c.number, *c.device, c.type, c.block, *c.region, first + c.offset,
                         c.length);
    Check(e == c.answer && Reg(kTransfers) == transfers, c.what, uint32_t(e), uint32_t(c.answer));
  }
  uint32_t value;
  Check(ReadIODeviceRegister(universal, kIdRegister, &value) ==
            OperationNotAllowedOnTheUniversalIODevice,
        "nor has the universal IODevice registers");
  Check(ReadIODeviceRegister(device, 9, &value) == IllegalRegisterNumber,
        "the driver's own register numbers");
  YieldToOtherTasks();
  ClearCount(device);  // the refused transfer ended in the device's interrupt
}

// --- A virtual AddressSpace --------------------------------------------------------------------

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kDataVa = 0x100000,
                   kUnmappedVa = 0x400000;
constexpr uint32_t kTaskBlockBytes = 0x400;

// The space: its record, its AddressSpace object in KernelSpace's table with a Link to it as
// the space's own object 1, free pages for its page table and task records, the program's
// page and a page for the tasks' stacks and blocks, Links to both devices and to the region
// page, and a virtual region at kDataVa mapped onto a second page of KernelSpace.
struct Space {
  AddressSpaceRecord* record;
  KernelObject* object;
  Object handle;
  uint8_t* stack;
  Object device_link, idle_link;
  Object data_page;  // the physical page behind the virtual region, KernelSpace's
  uint32_t data_first;
  Object data_link;  // the space's Link to it
  KernelObject* data_region;
};
Space user;

void BuildSpace() {
  Space& s = user;
  s.record = NewHandBuiltSpace(24, 8, &s.handle);
  s.object = s.record->Object;
  uint8_t* code = NewKernelPage();
  s.stack = NewKernelPage();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  memcpy(code, UserProgramImage, size);
  Check(size <= kPageSize &&
            MapPages(s.record, kCodeVa, uint32_t(uintptr_t(code)), kPageSize,
                     kRegionRead | kRegionWrite | kRegionExecute) == Success &&
            MapPages(s.record, kStackVa, uint32_t(uintptr_t(s.stack)), kPageSize,
                     kRegionRead | kRegionWrite) == Success,
        "the program's page and the stack page are mapped", size);
  Check(s.record->Executor > 0, "the space has an executor");

  Object idle_device = 0;
  Check(OpenIODeviceRecord(K(universal), KernelSpace, uint32_t(uintptr_t(&idle.record)),
                           &idle_device) == Success,
        "the idle device is opened");
  Check(CreateLinkObject(K(device), s.record, &s.device_link) &&
            CreateLinkObject(K(idle_device), s.record, &s.idle_link),
        "the space holds Links to both devices");
  Check(OnDeviceList(LookupObjectIndex(s.record, s.device_link)) &&
            OnDeviceList(LookupObjectIndex(s.record, s.idle_link)),
        "on the space's device list");

  Check(AllocatePageRegion(kernel_space, &s.data_page) == Success, "the data page");
  GetMemoryRegionAddresses(K(s.data_page), &s.data_first, nullptr);
  Check(CreateLinkObject(K(s.data_page), s.record, &s.data_link) != nullptr,
        "and the space's Link to it");
  s.data_region = CreateMemoryRegionObject(s.record, s.record, kDataVa, kDataVa + kPageSize - 1,
                                           kRegionRead | kRegionWrite, nullptr);
  Error e = Repeat(MapMemoryRegion, s.data_region, K(s.data_page));
  Check(e == Success, "the space's virtual region is mapped onto it", uint32_t(e));
}

uint32_t* Block(uint32_t k) {
  return reinterpret_cast<uint32_t*>(user.stack + k * kTaskBlockBytes);
}
uint32_t* Results(uint32_t k) { return Block(k) + 0x10; }

// Task k of the program, in mode 1 or 2, with its block and a stack of its own.
TaskRecord* StartUserTask(uint32_t k, uint32_t mode) {
  Object task = 0, primary = 0;
  Error e = CreateTask(user.handle, kCodeVa, 8, 0, &task, &primary);
  Check(e == Success, "CreateTask in the space", uint32_t(e));
  TaskRecord* t = PrepareSpaceTask(task, kStackVa + kPageSize - k * 0x800 - 16, 100);
  t->Context.Frame.R3 = mode;
  t->Context.R16 = kStackVa + k * kTaskBlockBytes;  // edi
  RunTask(task);
  return t;
}

// Runs the other tasks until the task has come to its wait on the device.
void UntilWaiting(TaskRecord* t, uint32_t k, uint32_t marker_index) {
  for (int i = 0; i < 40 && !(t->Status == kTaskPending && Results(k)[marker_index] == 0x600d); i++)
    YieldToOtherTasks();
}

uint32_t* DataEntry() { return PageTableSlot(user.record->PageTableRoot, kDataVa, 2); }

void UserTaskWaits() {
  uint32_t* block = Block(0);
  block[0] = user.device_link;
  block[4] = kStackVa + 0x200;  // the list, in the block after the CallBlock
  auto* list = reinterpret_cast<MessageBuffer*>(reinterpret_cast<uint8_t*>(block) + 0x200);
  // Two buffers of the space's own: the second crosses into nothing else, the first ends where
  // the second begins in the buffer.
  list[0] = {kBufferData, kDataVa + 0x2000, 40, 0};
  list[1] = {kBufferData | kBufferLast, kDataVa + 0x3000, 56, 0};
  uint8_t* data = Host<uint8_t>(user.data_first);
  memset(data, 0, kPageSize);
  FillDeviceBuffer(29);
  ClearCount(device);
  user.record->DeviceResetPending = 0;
  dma.record.TransfersOutstanding = 0;

  TaskRecord* t = StartUserTask(0, 1);
  for (int i = 0; i < 20 && t->Status != kTaskPending; i++) YieldToOtherTasks();
  Check(t->Status == kTaskPending && RawCount(device) == -1,
        "a task of the virtual AddressSpace waits on the device through its Link", t->Status,
        uint32_t(RawCount(device)));
  // Two interrupts before the task runs again: the first ends its wait, the second is counted.
  // The driver stays above the woken task until both are in, so that a tick ending its slice
  // between the two transfers cannot hand the processor over early.
  TaskRecord* driver = CurrentTaskRecord;
  SetTaskSchedulingPriority(driver, driver->SchedulingPriority + 1, 0);
  Check(ReadInto(device, 0x800, region, 0, 16) == Success &&
            ReadInto(device, 0x800, region, 0, 16) == Success,
        "two transfers of the kernel's");
  SetTaskSchedulingPriority(driver, driver->SchedulingPriority - 1, 0);
  for (int i = 0; i < 40 && t->Status != kTaskStoppedByException; i++) YieldToOtherTasks();
  uint32_t* r = Results(0);
  Check(r[0] == Success, "the device's interrupt woke the task", r[0]);
  Check(r[1] == Success && r[3] == Success && r[2] == 1,
        "its count call saw the second interrupt", r[2], r[3]);
  Check(r[4] == Success, "a wait on the counted interrupt returned at once", r[4]);
  Check(r[5] == Success && r[6] == Success,
        "its read into its own buffers was accepted", r[5], r[6]);
  Check(r[7] == Success && r[8] == 0x600d, "and its end woke the task again", r[7], r[8]);
  Check(t->Status == kTaskStoppedByException && t->ExceptionAddress == kUnmappedVa,
        "the program ran to its end", t->Status, t->ExceptionAddress);
  Check(HoldsPattern(data + 0x2000, 29, 0, 40) && HoldsPattern(data + 0x3000, 29, 40, 56) &&
            data[0x2000 + 40] == 0 && data[0x3000 + 56] == 0 && data[0x1fff] == 0,
        "the device's bytes are in the task's buffers, piece after piece");
  Check(Count(device) == 0, "every interrupt was taken", Count(device));
  Check(user.record->DeviceResetPending == 1 && dma.record.TransfersOutstanding == 1,
        "a transfer into the task's own pages asks for a reset of its space");
}

bool entry_present_at_reset;
void NoteMapping() {
  uint32_t* entry = DataEntry();
  entry_present_at_reset = entry && *entry;
}

// Task k reads into the region its Link names while a delay keeps the transfer in flight.
TaskRecord* StartTransferInFlight(uint32_t k, Object region_link, uint32_t address,
                                  uint32_t seed) {
  uint32_t* block = Block(k);
  block[0] = user.device_link;
  block[1] = region_link;
  block[2] = address;
  block[3] = 0x100;
  FillDeviceBuffer(seed);
  WriteIODeviceRegister(K(device), kDelayRegister, kDelayTicks);
  // The earlier transfers have all ended; what the task's transfer asks for is seen afresh.
  user.record->DeviceResetPending = 0;
  dma.record.TransfersOutstanding = 0;
  TaskRecord* t = StartUserTask(k, 2);
  UntilWaiting(t, k, 2);
  uint32_t* r = Results(k);
  Check(t->Status == kTaskPending && r[0] == Success && r[1] == Success,
        "the task's read into the region is in flight and it waits", r[0], r[1]);
  Check((Reg(kStatus) & kBusy) && user.record->DeviceResetPending == 1 &&
            dma.record.TransfersOutstanding == 1,
        "the device is busy, and the space and the device ask for a reset", Reg(kStatus));
  return t;
}

void UnmapStopsTheTransfer() {
  uint8_t* data = Host<uint8_t>(user.data_first);
  memset(data, 0, kPageSize);
  TaskRecord* t = StartTransferInFlight(1, user.data_link, user.data_first + 0x800, 41);
  uint32_t resets = dma.resets, stopped = Reg(kStopped), transfers = Reg(kTransfers);
  dma.on_reset = NoteMapping;
  Error e = Repeat(Unmap, user.data_region, nullptr);
  dma.on_reset = nullptr;
  uint32_t* entry = DataEntry();
  Check(e == Success && !(entry && *entry), "the space's virtual region is unmapped", uint32_t(e));
  Check(dma.resets == resets + 1 && entry_present_at_reset,
        "the unmap reset the device once, before the page went", dma.resets - resets);
  Check(Reg(kStopped) == stopped + 1 && Reg(kStatus) == 0 &&
            dma.record.TransfersOutstanding == 0,
        "the reset stopped the transfer in flight");
  Check(idle.resets == 0, "the device without transfers was not reset");
  PassTheDelay();
  Check(AllZero(data, kPageSize) && Reg(kTransfers) == transfers && t->Status == kTaskPending,
        "well after its time the transfer has moved nothing, nor woken the task");

  e = Repeat(MapMemoryRegion, user.data_region, K(user.data_page));
  Check(e == Success, "mapped again", uint32_t(e));
  e = Repeat(Unmap, user.data_region, nullptr);
  Check(e == Success && dma.resets == resets + 1 && idle.resets == 0,
        "a second unmap with nothing outstanding resets nothing", dma.resets - resets);
}

void ClosingTheLinkStopsTheTransfer() {
  uint8_t* data = Host<uint8_t>(user.data_first);
  memset(data, 0, kPageSize);
  TaskRecord* t = StartTransferInFlight(2, user.data_link, user.data_first + 0x100, 53);
  uint32_t resets = dma.resets, stopped = Reg(kStopped);
  KernelObject* link = LookupObjectIndex(user.record, user.data_link);
  Error begin = BeginCloseObject(user.object, user.data_link, 0);
  Error end;
  while ((end = EndCloseObject(user.object, user.data_link, 0, nullptr)) == Preempted)
    YieldToOtherTasks();
  Check(begin == Success && end == Success && link->Class == nullptr,
        "the space's Link to the page is closed", uint32_t(begin), uint32_t(end));
  Check(dma.resets == resets + 1 && Reg(kStopped) == stopped + 1 && idle.resets == 0,
        "its close reset the device that could still write the page", dma.resets - resets);
  PassTheDelay();
  Check(AllZero(data, kPageSize) && t->Status == kTaskPending,
        "and nothing reached the page, nor woke the task");
}

void ANewSpaceStopsTheTransfer() {
  Object page = 0, page_link = 0;
  Check(AllocatePageRegion(kernel_space, &page) == Success &&
            CreateLinkObject(K(page), user.record, &page_link),
        "a page that the space holds a Link to");
  uint32_t first = 0;
  GetMemoryRegionAddresses(K(page), &first, nullptr);
  TaskRecord* t = StartTransferInFlight(3, page_link, first + 0x100, 67);
  uint32_t resets = dma.resets, stopped = Reg(kStopped);
  Object space = 0, whole = 0;
  Error e;
  while ((e = CreateVirtualAddressSpace(K(page), KernelSpace, &space, &whole)) == Preempted)
    YieldToOtherTasks();
  KernelObject* link = LookupObjectIndex(user.record, page_link);
  Check(e == Success && SpaceOfObject(K(space)) == Host<AddressSpaceRecord>(first),
        "the page becomes the record of a new AddressSpace", uint32_t(e));
  Check((link->StateFlags & kObjectUseless) && LinkTarget(link) == nullptr,
        "the space's Link to the page is broken");
  Check(dma.resets == resets + 1 && Reg(kStopped) == stopped + 1 && idle.resets == 0,
        "the device that could still write the page was reset first", dma.resets - resets);
  uint8_t snapshot[0x100];
  memcpy(snapshot, Host<uint8_t>(first + 0x100), sizeof snapshot);
  PassTheDelay();
  Check(!memcmp(snapshot, Host<uint8_t>(first + 0x100), sizeof snapshot) &&
            !HoldsPattern(Host<uint8_t>(first + 0x100), 67, 0, 0x100) &&
            t->Status == kTaskPending,
        "the new record is not overwritten by the stopped transfer");
}

void DriverTask(uint32_t) {
  Opening();
  BuildSpace();
  BytesMove();
  AKernelTaskWaits();
  Refusals(user.data_region);
  UserTaskWaits();
  UnmapStopsTheTransfer();
  ClosingTheLinkStopsTheTransfer();
  ANewSpaceStopsTheTransfer();
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  kernel_space = Object(uintptr_t(KernelSpace->Object));
  CreateScenarioTask("Driver", DriverTask, 0, 100, 1, 1);
}
