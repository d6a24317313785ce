// Device registers from a task of a virtual AddressSpace, through the space's own TLB entries
// (the test window mapped at 0x40000 read and write, and at 0x44000 read only), beside kernel
// code making the same accesses through the board's device operations: both read the same
// registers, and the kernel sees the space's stores into the DMA test device's buffer; a store
// through a read-only entry stops the task "stopped by exc" with the data-storage code at its
// address, and is the same data storage exception (DEAR, ESR[ST]) in kernel code; an address
// nothing answers stops the task with the machine check's code, and leaves the same syndrome
// and bus-error status as in kernel code; an increment in place on a device page is a machine
// check of the task.
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/space_tasks.h"

const char ScenarioName[] = "user_devices";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kWindowVa = 0x40000,
                   kReadOnlyVa = 0x44000;
constexpr uint32_t kStackTop = kStackVa + kPageSize - 16;
// The test window as kernel code reaches it (the board's static entry), and the same registers
// through a read-only kernel entry of the scenario's own.
constexpr uint32_t kTestWindow = 0xD0000000, kReadOnlyWindow = 0xD8000000;
constexpr uint32_t kReadOnlySlot = 15;
constexpr uint32_t kTestId = 0x10, kDmaId = 0x1018, kBuffer = 0x2000, kNothing = 0x3000;
constexpr uint32_t kRealHigh = 1;  // the test window's real addresses are 0x1_D000xxxx
// The processor local bus's error status and address (write one to clear the status).
constexpr uint32_t kPlbBesr = 0x84, kPlbBearl = 0x86, kPlbBearh = 0x87;

enum Case : uint32_t { kAccesses, kReadOnlyStore, kNothingAnswers, kIncrementInPlace, kTimeBase };

struct Space {
  AddressSpaceRecord* record;
  Object handle;
  uint8_t* code;
  uint8_t* stack;
} space;

uint32_t Result(uint32_t n) { return reinterpret_cast<volatile uint32_t*>(space.stack)[n]; }

void MakeSpace() {
  space.record = NewHandBuiltSpace(20, 20, &space.handle);
  space.code = NewKernelPage();
  space.stack = NewKernelPage();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize, "the program fits its page", size);
  memcpy(space.code, UserProgramImage, size);
  auto map = [](uint32_t va, uint32_t pa, uint32_t rights) {
    return MapPages(space.record, va, pa, kPageSize, rights) == Success;
  };
  Check(map(kCodeVa, uint32_t(uintptr_t(space.code)), kRegionRead | kRegionWrite | kRegionExecute) &&
            map(kStackVa, uint32_t(uintptr_t(space.stack)), kRegionRead | kRegionWrite) &&
            map(kWindowVa, kTestWindow, kRegionRead | kRegionWrite) &&
            map(kReadOnlyVa, kTestWindow, kRegionRead),
        "the space's pages and device windows are mapped");
  Check(space.record->Executor > 0, "the space has an executor");
}

TaskRecord* NewTask(Case c) {
  Object task = 0, primary = 0;
  Check(CreateTask(space.handle, kCodeVa, 8, 0, &task, &primary) == Success, "CreateTask", c);
  TaskRecord* t = PrepareSpaceTask(task, kStackTop, 100);
  t->Context.Frame.R3 = c;
  return t;
}


void RunUntilStopped(TaskRecord* t) {
  Check(RunTask(Object(uintptr_t(t->TaskObject))) == Success, "the task is started", t->Status);
  for (int i = 0; i < 50 && !Stopped(t); i++) YieldToOtherTasks();
}

// The bus-error status an access nothing answered leaves, read and cleared.
struct BusError {
  uint32_t status, low, high;
};
BusError TakeBusError() {
  BusError e = {BoardOperations->ReadDCR(kPlbBesr), BoardOperations->ReadDCR(kPlbBearl),
                BoardOperations->ReadDCR(kPlbBearh)};
  BoardOperations->WriteDCR(kPlbBesr, e.status);
  return e;
}

// What the kernel task of the comparison saw (its own words, not the space's).
volatile uint32_t kernel_results[6];

void KernelReads(uint32_t) {
  kernel_results[0] = BoardOperations->ReadDevice32(kTestWindow + kTestId);
  kernel_results[1] = BoardOperations->ReadDevice32(kTestWindow + kDmaId);
  kernel_results[2] = BoardOperations->ReadDevice32(kTestWindow + kBuffer);
  kernel_results[3] = BoardOperations->ReadDevice16(kTestWindow + kBuffer + 4);
  kernel_results[4] = BoardOperations->ReadDevice8(kTestWindow + kBuffer + 6);
  kernel_results[5] = BoardOperations->ReadDevice32(kReadOnlyWindow + kBuffer);
}

TaskRecord* RunKernelTask(void (*entry)(uint32_t)) {
  TaskRecord* t = CreateScenarioTask("Devices", entry, 0, 100, 1, 1);
  for (int i = 0; i < 20 && t->Status == kTaskRunning; i++) YieldToOtherTasks();
  return t;
}

// The processor's fault registers: DEAR, ESR, and MCSR (read and cleared).
struct FaultRegisters {
  uint32_t dear, esr, mcsr;
};
FaultRegisters TakeFaultRegisters() {
  FaultRegisters r = {BoardOperations->ReadSPR(BOARD_SPR_DEAR),
                      BoardOperations->ReadSPR(BOARD_SPR_ESR),
                      BoardOperations->ReadSPR(BOARD_SPR_MCSR)};
  BoardOperations->WriteSPR(BOARD_SPR_MCSR, r.mcsr);
  return r;
}

// Kernel code's faults, taken by handlers of the scenario's own: a fault of kernel code is
// otherwise the kernel's halt.  The access's operation has completed when its exception is
// taken, so the handler only records and the code goes on after it.
struct Taken {
  uint32_t vector, dear, esr, syndrome;
} taken;
int RecordFault(ExceptionFrame*, uint32_t vector) {
  taken = {vector, BoardOperations->ReadSPR(BOARD_SPR_DEAR),
           BoardOperations->ReadSPR(BOARD_SPR_ESR), SavedMachineCheckSyndrome};
  return 0;
}

// The same registers read and written from both sides.
void Accesses() {
  TaskRecord* t = NewTask(kAccesses);
  RunUntilStopped(t);
  Check(t->Status == kTaskStoppedByBreakpoint && Result(7) == 0x600d,
        "the space's loads and stores of device registers ran to the end of the case", t->Status,
        t->ExceptionCode);
  Check(Result(2) == 0x12345678 && Result(3) == 0xBEEF && Result(4) == 0x5A &&
            Result(5) == 0xFFFFFFBE && Result(6) == 0xFFFFBEEF,
        "the space reads back its 32-, 16- and 8-bit stores, zero and sign extended",
        Result(2), Result(5));

  TaskRecord* k = RunKernelTask(KernelReads);
  Check(k->Status == kTaskExited, "the kernel task's reads ran", k->Status);
  Check(Result(0) == kernel_results[0] && Result(0) != 0xFFFFFFFF &&
            Result(1) == kernel_results[1] && Result(1) != 0xFFFFFFFF,
        "the space and the kernel read the same identity registers", Result(0), kernel_results[0]);
  Check(kernel_results[2] == 0x12345678 && kernel_results[3] == 0xBEEF &&
            kernel_results[4] == 0x5A && kernel_results[5] == 0x12345678,
        "the kernel reads the space's stores, through its read-only window as well",
        kernel_results[2], kernel_results[5]);
}

// A store through a read-only entry, and an address nothing answers, from the space.
struct FaultCase {
  Case c;
  uint32_t vector, code, offset;
  uint32_t user_base, kernel_base;
  bool store;
  uint32_t ran_on;  // the space's result word that only a run past the fault writes
  const char* what;
} fault_cases[] = {
    {kReadOnlyStore, kVectorDataStorage, 0xdead0200u, kBuffer, kReadOnlyVa, kReadOnlyWindow,
     true, 9, "a store through a read-only entry: the data-storage code at its address"},
    {kNothingAnswers, kVectorMachineCheck, 0xdead0000u, kNothing, kWindowVa, kTestWindow, false,
     11, "a read of an address nothing answers: the machine check's code at its address"},
};
FaultRegisters user_fault[2];
BusError user_bus[2];

void UserFaults() {
  for (unsigned i = 0; i < 2; i++) {
    const FaultCase& k = fault_cases[i];
    TakeBusError();
    TakeFaultRegisters();
    TaskRecord* t = NewTask(k.c);
    RunUntilStopped(t);
    user_fault[i] = TakeFaultRegisters();
    user_bus[i] = TakeBusError();
    Check(t->Status == kTaskStoppedByException && t->ExceptionCode == k.code &&
              t->ExceptionAddress == k.user_base + k.offset && Result(k.ran_on) == 0,
          k.what, t->ExceptionCode, t->ExceptionAddress);
    Check(user_fault[i].dear == k.user_base + k.offset &&
              ((user_fault[i].esr & BOARD_ESR_ST) != 0) == k.store,
          "  DEAR holds the address and ESR says whether it was a store", user_fault[i].dear,
          user_fault[i].esr);
  }
  Check(Result(8) == 0x12345678, "the read-only entry's read went through", Result(8));
  Check(user_fault[0].mcsr == 0 && user_bus[0].status == 0,
        "the refused store reached no bus cycle", user_fault[0].mcsr, user_bus[0].status);
  Check((user_fault[1].mcsr & BOARD_MCSR_DRB) && user_bus[1].status != 0 &&
            user_bus[1].low == kTestWindow + kNothing && user_bus[1].high == kRealHigh,
        "the unanswered read: MCSR's read bus error, the bus's error with the real address",
        user_fault[1].mcsr, user_bus[1].low);
}

// The same two from kernel code: the same vectors and the same figures.
void KernelFaults() {
  for (unsigned i = 0; i < 2; i++) {
    const FaultCase& k = fault_cases[i];
    SetExceptionHandler(k.vector, RecordFault, k.vector, "Scenario fault record");
    TakeBusError();
    TakeFaultRegisters();
    taken = {};
    uint32_t address = k.kernel_base + k.offset;
    if (k.store) BoardOperations->WriteDevice32(address, 0xbad);
    else Check(BoardOperations->ReadDevice32(address) == 0xFFFFFFFF, "  a failed read answers ones");
    BusError bus = TakeBusError();
    // (A machine check leaves ESR as it was.)
    Check(taken.vector == k.vector && taken.dear == address &&
              (!k.store || (taken.esr & BOARD_ESR_ST)),
          "  and from kernel code the same exception and DEAR", taken.vector, taken.dear);
    if (k.store) {
      Check(bus.status == 0 && BoardOperations->ReadDevice32(kTestWindow + kBuffer) == 0x12345678,
            "  the kernel's refused store reached no bus cycle either", bus.status);
    } else {
      Check((taken.syndrome & BOARD_MCSR_DRB) && bus.status == user_bus[i].status &&
                bus.low == user_bus[i].low && bus.high == user_bus[i].high,
            "  the kernel's unanswered read: the same syndrome and bus error", taken.syndrome,
            bus.status);
    }
  }
}

// An instruction that is no plain load or store, on a device page.
void IncrementInPlace() {
  TaskRecord* t = NewTask(kIncrementInPlace);
  RunUntilStopped(t);
  Check(t->Status == kTaskStoppedByException && t->ExceptionCode == 0xdead0000u &&
            t->ExceptionAddress == kWindowVa + kBuffer && Result(12) == 0,
        "an increment in place on a device page is the task's machine check", t->ExceptionCode,
        t->ExceptionAddress);
  Check(BoardOperations->ReadDevice32(kTestWindow + kBuffer) == 0x12345678,
        "  and leaves the register as it was");
}

// The time base read in the space without a trap lies between the kernel's reads before and
// after the run, and does not go back.
void TimeBase() {
  struct {
    const char* what;
  } rounds[] = {{"the space's time-base reads lie between the kernel's, in order"},
                {"  and again after the kernel has rewritten the time base"}};
  for (auto& round : rounds) {
    TaskRecord* t = NewTask(kTimeBase);
    uint64_t before = BoardOperations->ReadTimeBase();
    RunUntilStopped(t);
    uint64_t after = BoardOperations->ReadTimeBase();
    uint64_t first = (uint64_t(Result(17)) << 32) | Result(16);
    uint64_t second = (uint64_t(Result(19)) << 32) | Result(18);
    Check(t->Status == kTaskStoppedByBreakpoint && before <= first && first <= second &&
              second <= after,
          round.what, uint32_t(first - before), uint32_t(after - second));
    Say(Result(20) == BOARD_TIMEBASE_COUNTER ? "  (the space counted the time base itself)\n"
                                             : "  (the space read the time base of its run)\n");
    // The kernel moves the time base far on: the space's reads follow it.
    uint64_t moved = after + (uint64_t(1) << 40);
    BoardOperations->WriteSPR(BOARD_SPR_TBL_WRITE, 0);
    BoardOperations->WriteSPR(BOARD_SPR_TBU_WRITE, uint32_t(moved >> 32));
  }
}

void Driver(uint32_t) {
  // The test window again, read only, at an address of its own.
  WriteTLBEntry(kReadOnlySlot, kReadOnlyWindow | 0x230, kTestWindow | kRealHigh, 0x501, 0);
  MakeSpace();
  Accesses();
  UserFaults();
  IncrementInPlace();
  TimeBase();
  KernelFaults();
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
