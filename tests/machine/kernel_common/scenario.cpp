#include "tests/machine/kernel_common/scenario.h"

#include <string.h>

#include "kernel/board/bsp.h"
#include "bsp/board/board_startup.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/scheduling/callback.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/exception.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"

extern "C" uint8_t __image_end[];  // the linker's: the page-aligned end of the image

void (*ScenarioTickHook)();
TaskRecord* ScenarioIdleTask;

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
constexpr uint32_t kUart0 = 0xE0000200;
// KernelSpace's free pages: 4 MB of RAM from the end of the image, which the linker aligns to
// a page.  Placed from the image's own end and checked against the board's RAM size, so that a
// board with too little RAM is told so instead of faulting on the first page.
constexpr uint32_t kPoolPages = 256;

int failures;

struct alignas(16384) Page {
  uint8_t bytes[16384];
};
Page kernel_space_record;

void TestPut(char c) { BoardOperations->WriteDevice8(kTestDevice, uint8_t(c)); }

void UartPut(char c) {
  while (!(BoardOperations->ReadDevice8(kUart0 + 5) & 0x20)) {
  }
  BoardOperations->WriteDevice8(kUart0, uint8_t(c));
}

void UartInit() {
  BoardOperations->WriteDevice8(kUart0 + 3, 0x83);
  BoardOperations->WriteDevice8(kUart0 + 0, 18);
  BoardOperations->WriteDevice8(kUart0 + 1, 0);
  BoardOperations->WriteDevice8(kUart0 + 3, 0x03);
  BoardOperations->WriteDevice8(kUart0 + 2, 0x07);
}

int Tick(ExceptionFrame*, uint32_t) {
  SetDecrementer(BSP_GetDecrementerInterval());
  CountTick();
  if (ScenarioTickHook) ScenarioTickHook();
  return 0;
}

void CreateKernelSpace() {
  const uint32_t pool_first = uint32_t(uintptr_t(__image_end));
  const uint64_t pool_end = uint64_t(pool_first) + uint64_t(kPoolPages) * 16384;
  if (pool_end > BoardOperations->ram_size) {
    Say("the board's RAM (");
    SayNumber(BoardOperations->ram_size >> 20);
    Say(" MB) is too small for this scenario: it needs ");
    SayNumber(uint32_t((pool_end + (1u << 20) - 1) >> 20));
    Say(" MB\n");
    Check(false, "the board's RAM holds the image and its page pool",
          BoardOperations->ram_size, uint32_t(pool_end));
    FinishScenario();
  }
  auto* record = reinterpret_cast<AddressSpaceRecord*>(&kernel_space_record);
  memset(record, 0, sizeof *record);
  InitializeAddressSpaceRecord(record);
  KernelSpace = record;
  for (uint32_t i = 0; i < kPoolPages; i++) {
    void* page = reinterpret_cast<void*>(uintptr_t(pool_first + i * 16384));
    memset(page, 0, 16384);
    ReturnPageToAddressSpace(record, page);
  }
  SetObjectTableSizeOf(record, 64);
  KernelObject* self = AllocateObject(record, nullptr, ClassRecord(kClassAddressSpace));
  SetClassPointer(self, kRecordWord, record);
  record->Object = self;
  AddToAddressSpaceList(record);
}

// A kernel task through the kernel's own creation: its record from CreateKernelTask (the
// record, Task object and primary activity of InitializeTaskRecord) on a stack page of its own,
// halted; the slice is counted in ticks, as the scenarios give it.
TaskRecord* MakeTask(const char* name, void (*entry)(uint32_t), uint32_t argument,
                     uint32_t priority, uint32_t weight, uint32_t slice) {
  uint8_t* stack = NewKernelPage();
  uint32_t low = uint32_t(uintptr_t(stack));
  const Time no_slice = {0, 0};
  TaskRecord* task = nullptr;
  Error error = CreateKernelTask(name, uint32_t(uintptr_t(entry)), argument, priority, weight,
                                 &no_slice, low, low + kPageSize, &task);
  if (error != Success) {
    Check(false, "a scenario task is created", uint32_t(error));
    FinishScenario();
  }
  SetTaskSliceTicks(task, slice);
  return task;
}

void IdleBody(uint32_t) {
  for (;;) BSP_Idle();
}

}  // namespace

TaskRecord* CreateScenarioTask(const char* name, void (*entry)(uint32_t), uint32_t argument,
                               uint32_t priority, uint32_t weight, uint32_t slice_ticks) {
  TaskRecord* task = MakeTask(name, entry, argument, priority, weight, slice_ticks);
  // The run operation itself: its kernel-space form would pass a preemption point, which
  // start-up (no task yet) must not reach.
  Error error = KernelRunTask(task);
  if (error != Success) {
    Check(false, "a scenario task is run", uint32_t(error));
    FinishScenario();
  }
  return task;
}

TaskRecord* CreateLibraryScenarioTask(const char* name, void (*entry)(uint32_t)) {
  TaskRecord* task = CreateScenarioTask(name, entry, 0, 100, 1, 1);
  task->MaximumPriority = 200;
  task->MaximumWeight = 16;
  return task;
}

TaskRecord* CreateHaltedScenarioTask(const char* name, void (*entry)(uint32_t),
                                     uint32_t argument, uint32_t priority, uint32_t weight) {
  return MakeTask(name, entry, argument, priority, weight, 1);
}

// The end of a kernel task that returns from its entry (the return address CreateKernelTask
// gives it), for images without the library's own: the task exits and is not entered again.
// Should it be (to run synchronous calls queued for it), it goes straight back to the main loop.
extern "C" void ExitCurrentTask() {
  TaskRecord* self = CurrentTaskRecord;
  for (;;) {
    RequestReschedule();
    ExitTask(Object(uintptr_t(self->TaskObject)), 0);
  }
}

void Say(const char* text) {
  for (const char* p = text; *p; p++) {
    UartPut(*p);
    TestPut(*p);
  }
}

void SayNumber(uint32_t value) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  char out[12];
  for (int i = 0; i < n; i++) out[i] = buf[n - 1 - i];
  out[n] = 0;
  Say(out);
}

void SayHex(uint32_t value) {
  char buf[11] = "0x";
  for (int i = 0; i < 8; i++) buf[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 15];
  buf[10] = 0;
  Say(buf);
}

bool Check(bool ok, const char* what, uint32_t a, uint32_t b) {
  Say(ok ? "ok   " : "FAIL ");
  Say(what);
  if (!ok) {
    failures++;
    Say(" (");
    SayHex(a);
    Say(" ");
    SayHex(b);
    Say(")");
  }
  Say("\n");
  return ok;
}

int ScenarioFailures() { return failures; }

void FinishScenario() {
  Say(failures ? "FAIL " : "PASS ");
  Say(ScenarioName);
  Say("\n");
  BoardOperations->WriteDevice32(kTestDevice + 4, failures ? 1 : 0);
  for (;;) BoardOperations->WaitForInterrupt();
}

void MapScenarioTestWindow() {
  WriteTLBEntry(kTestWindowSlot, kTestDevice | 0x230, kTestDevice | 1, 0x503, 0);
}

// The start-up of a scenario image: what kernel start-up does, as far as this kernel has it.
extern "C" void StartKernel(const uint32_t*, uint32_t) {
  BSP_KickWatchdog();
  // The time base counts the processor clock the PLL gives, as the board's start-up computes
  // it; the exception set-up takes the decrementer's reload from it.
  if (BSP_ComputeClocks() == 0) BSP_TimeBaseFrequency = BSP_Clocks.Cpu;
  InitializeExceptions();
  // The exception set-up may have reset the TLB (the kernel's own reset, when no board
  // support is linked): the device windows go back before any device is touched, at every
  // start (a restart through the reset entry finds the table's pending flag as the last run
  // left it).  A board support image's start-up then finds its table written.
  StaticTlbPending = 1;
  BSP_ProgramStaticTlb();
  MapScenarioTestWindow();
  UartInit();
  Say("kernel scenario ");
  Say(ScenarioName);
  Say("\n");
  InitializeScenarioMemoryMap();
  CreateKernelSpace();
  InitializeReadyQueues();
  SetExceptionHandler(kVectorDecrementer, Tick, 0, "Scenario tick");
  ScenarioIdleTask = CreateScenarioTask("Idle", IdleBody, 0, 0, 1, 1);
  ScenarioMain();
  TicksCounted = 0;
  TicksProcessed = 0;
  PreemptionAllowed = 1;
  BSP_KickWatchdog();
  SetDecrementer(BSP_GetDecrementerInterval());
  EnableInterrupts();
  RunSchedulerLoop();
}

TaskRecord* PrepareSpaceTask(Object task, uint32_t stack_top, uint32_t priority) {
  TaskRecord* t = TaskOfObject(reinterpret_cast<KernelObject*>(uintptr_t(task)));
  SetTaskStackPointer(t, stack_top);
  t->BasePriority = t->MaximumPriority = priority;
  SetTaskSchedulingPriority(t, priority, 0);
  SetTaskWeight(t, 1);
  return t;
}

void YieldToOtherTasks() {
  uint32_t size;
  DeferTaskToNextCycle(CurrentTaskRecord);
  RequestReschedule();
  GetObjectTableSize(Object(uintptr_t(KernelSpace->Object)), &size);
}

void PassPreemptionPoint() {
  uint32_t size;
  GetObjectTableSize(Object(uintptr_t(KernelSpace->Object)), &size);
}

uint8_t* NewKernelPage() {
  auto* page = static_cast<uint8_t*>(TakePageFromAddressSpace(KernelSpace));
  memset(page, 0, kPageSize);
  return page;
}

AddressSpaceRecord* NewHandBuiltSpace(uint32_t table_size, uint32_t free_pages, Object* handle) {
  auto* record = reinterpret_cast<AddressSpaceRecord*>(NewKernelPage());
  InitializeAddressSpaceRecord(record);
  record->Virtual = 1;
  record->Parent = KernelSpace;
  SetObjectTableSizeOf(record, table_size);
  KernelObject* object = AllocateObject(KernelSpace, handle, ClassRecord(kClassAddressSpace));
  SetClassPointer(object, kRecordWord, record);
  record->Object = object;
  CreateLinkObject(object, record, nullptr);
  AddToAddressSpaceList(record);
  for (uint32_t i = 0; i < free_pages; i++) ReturnPageToAddressSpace(record, NewKernelPage());
  record->Executor = BoardOperations->CreateExecutor();
  return record;
}

void EnableOnlyUic2Input(uint32_t input) {
  BoardOperations->WriteDCR(kUic2 + 4, 0xFFFF83FF);  // polarity: the board's levels
  BoardOperations->WriteDCR(kUic2 + 5, 0x000F83C0);  // trigger: the board's inputs by level
  BoardOperations->WriteDCR(kUicb + 4, 0xFC000000);
  BoardOperations->WriteDCR(kUicb + 5, 0);
  BoardOperations->WriteDCR(kUic2 + 0, 0xFFFFFFFF);
  BoardOperations->WriteDCR(kUicb + 0, 0xFFFFFFFF);
  BoardOperations->WriteDCR(kUic2 + 2, input);
  BoardOperations->WriteDCR(kUicb + 2, kUic2Output);
}

namespace {
TaskRecord* ScenarioSleeper;
volatile uint32_t ScenarioSleepTicksLeft;
KernelCallback ScenarioWake;
void WakeScenarioSleeper(uint32_t) { ResumeTask(ScenarioSleeper, 0); }
void CountScenarioSleepTick() {
  if (ScenarioSleepTicksLeft && --ScenarioSleepTicksLeft == 0) PostKernelCallback(&ScenarioWake, 0);
}
}  // namespace

void SleepScenarioTicks(uint32_t ticks) {
  InitializeKernelCallback(&ScenarioWake, WakeScenarioSleeper, "wake");
  void (*previous)() = ScenarioTickHook;
  ScenarioSleeper = CurrentTaskRecord;
  ScenarioSleepTicksLeft = ticks;
  ScenarioTickHook = CountScenarioSleepTick;
  StopTask(ScenarioSleeper, kTaskHalted);
  RequestReschedule();
  PassPreemptionPoint();
  ScenarioTickHook = previous;
}
