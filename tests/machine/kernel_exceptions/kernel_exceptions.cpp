// Interrupts meeting kernel tasks: two tasks at one level with one-tick slices switch on every
// tick while each checks that its registers and the operation results survive; a decrementer
// interrupt nests inside the decrementer handler and returns into it; a handler's answer
// decides whether the kernel's own processing sees the exception (1 passes it on).  With EXCEPTION_LIMIT the handler nests
// until the frames run out, which stops the kernel.
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_common/scenario.h"

#ifdef EXCEPTION_LIMIT
const char ScenarioName[] = "kernel_exception_limit";
#elif defined(KERNEL_FAULT)
const char ScenarioName[] = "kernel_fault";
#else
const char ScenarioName[] = "kernel_exceptions";
#endif

extern "C" int RegisterProbe(const BoardOps* ops, uint32_t upper, uint32_t* lower);

// The clock's decrementer handler, when the kernel has one.
int DecrementerHandler(ExceptionFrame* frame, uint32_t argument) __attribute__((weak));

namespace {
volatile uint32_t depth, deepest, nested_runs;
}

// The kernel console's lines, as far as the kernel's own messages need them.  The stop at the
// end of the exception frames also tells which exception it came at: the task's context took
// the first, each nesting frame one more.
void ConsolePutString(const char* text) {
  Say(text);
  if (strcmp(text, "Reached limit of exception stack") == 0) {
    Say(" at exception ");
    SayNumber(deepest + 1);
  }
}
uint32_t unhandled_vector = 0xffffffffu;
void ConsolePutNamedHex(const char* name, uint32_t value) {
  Say(" ");
  Say(name);
  Say("=");
  SayHex(value);
  Say("\n");
  unhandled_vector = value;
}

namespace {

constexpr uint32_t kSwitchTicks = 12;

volatile uint32_t probes[2], probe_failures[2], switches;
volatile uint32_t last_runner = 2;

// The time base's upper half while the tasks probe: a value an interrupt path that lost edx
// would not bring back.
constexpr uint32_t kUpperTimeBase = 5;

void Prober(uint32_t id) {
  uint32_t previous = 0;
  for (;;) {
    uint32_t lower;
    if (RegisterProbe(BoardOperations, kUpperTimeBase, &lower) || lower < previous)
      probe_failures[id] = probe_failures[id] + 1;
    previous = lower;
    probes[id] = probes[id] + 1;
    if (last_runner != id) {
      last_runner = id;
      switches = switches + 1;
    }
    if (TicksProcessed >= kSwitchTicks) {
      CurrentTaskRecord->Status = kTaskHalted;
      DequeueReadyTask(CurrentTaskRecord);
      for (;;) PreemptionPoint(0);
    }
  }
}

// A decrementer handler that arms one more expiry and waits for it inside itself.
volatile bool nest;
uint32_t depth_frames[40];

int NestingTick(ExceptionFrame* frame, uint32_t) {
  uint32_t my_depth = depth + 1;
  depth = my_depth;
  if (my_depth < 40) depth_frames[my_depth] = frame->Depth;
  if (my_depth > deepest) deepest = my_depth;
  nested_runs = nested_runs + 1;
  if (nest) {
#ifdef EXCEPTION_LIMIT
    bool again = true;
#else
    bool again = my_depth < 3;
#endif
    if (again) {
      uint32_t before = nested_runs;
      SetDecrementer(1000);
      while (nested_runs == before) BSP_ReadTimeBase();
    }
  }
  depth = depth - 1;
  if (my_depth == 1) {
    SetDecrementer(BSP_GetDecrementerInterval());
    CountTick();
  }
  return 0;
}

[[maybe_unused]] int PassOn(ExceptionFrame*, uint32_t) {
  SetDecrementer(BSP_GetDecrementerInterval());
  CountTick();
  return 1;
}

// A handler's answer decides whether the kernel's own processing sees the exception.  On the
// decrementer that processing is the clock's handler, which samples the interrupted program
// counter: a sample that no program counter can be shows it did not run.
constexpr uint32_t kNoSample = 1;

[[maybe_unused]] void DecrementerPassOn() {
  Check(DecrementerHandler != nullptr, "the clock's decrementer handler is linked");
  SetExceptionHandler(kVectorDecrementer, NestingTick, 0, "ends the dispatch");
  DecrementerProfileSample = kNoSample;
  uint32_t ticks = TicksProcessed;
  while (TicksProcessed < ticks + 2) BSP_Idle();
  Check(DecrementerProfileSample == kNoSample,
        "a decrementer handler that answers 0 ends the dispatch: the clock's handler never ran",
        DecrementerProfileSample);
  SetExceptionHandler(kVectorDecrementer, PassOn, 0, "passes on");
  DecrementerProfileSample = kNoSample;
  ticks = TicksProcessed;
  while (TicksProcessed < ticks + 2) BSP_Idle();
  Check(DecrementerProfileSample != kNoSample && unhandled_vector == 0xffffffffu,
        "one that answers 1 passes it on: the clock's handler took it, nothing reported",
        DecrementerProfileSample, unhandled_vector);
}

// The same answers on exceptions dispatched on a nesting frame made for the purpose: the
// floating-point exception's processing enables floating point in the frame; a controller's
// vector has no processing and is reported.
uint32_t handler_answer, handler_calls;
int Answer(ExceptionFrame*, uint32_t) {
  handler_calls++;
  return int(handler_answer);
}

[[maybe_unused]] void DispatchedAnswers() {
  constexpr uint32_t kNone = 0xffffffffu, kControllerVector = 40;
  struct {
    uint32_t vector;
    bool handler;
    uint32_t answer;
    bool processed;  // the kernel's own processing ran
    const char* what;
  } rows[] = {
      {kVectorFloatingPoint, true, 1, true, "floating point, the handler answers 1: processed"},
      {kVectorFloatingPoint, true, 0, false, "the handler answers 0: the dispatch ends"},
      {kVectorFloatingPoint, true, 2, false, "any answer but 1 is the handler's own"},
      {kVectorFloatingPoint, false, 0, true, "no handler: processed"},
      {kControllerVector, true, 1, true, "a controller's vector passed on: reported unhandled"},
      {kControllerVector, true, 0, false, "taken by its handler: nothing reported"},
  };
  for (auto& row : rows) {
    ExceptionFrame frame = {}, next = {};
    frame.Next = &next;
    frame.Depth = 1;
    frame.Msr = kMsrKernel;
    handler_answer = row.answer;
    handler_calls = 0;
    unhandled_vector = kNone;
    SetExceptionHandler(row.vector, row.handler ? Answer : nullptr, 0, "answers");
    DispatchException(&frame, frame.Depth, row.vector);
    bool processed = row.vector == kVectorFloatingPoint ? (frame.Msr & BOARD_MSR_FP) != 0
                                                        : unhandled_vector == row.vector;
    Check(processed == row.processed && handler_calls == (row.handler ? 1u : 0u) &&
              frame.Vector == row.vector,
          row.what, frame.Msr, unhandled_vector);
  }
  SetExceptionHandler(kVectorFloatingPoint, nullptr, 0, nullptr);
  SetExceptionHandler(kControllerVector, nullptr, 0, nullptr);
}

[[maybe_unused]] void PassingOn() {
  DecrementerPassOn();
  DispatchedAnswers();
}

void Driver(uint32_t) {
#ifdef KERNEL_FAULT
  // A kernel task's load from outside RAM: a fault of kernel code stops the kernel instead of
  // re-running the load for ever.
  uint32_t dummy;
  asm volatile("movl 0xB8000000, %0" : "=a"(dummy));
  Check(false, "the kernel went on after a fault of its own code", dummy);
  FinishScenario();
#endif
  // Two probing tasks at level 30 take turns each tick; this driver at 20 waits below them.
  const uint32_t time_base[2] = {0, kUpperTimeBase};
  WriteTimeBase(time_base);
  CreateScenarioTask("ProbeA", Prober, 0, 30, 1, 1);
  CreateScenarioTask("ProbeB", Prober, 1, 30, 1, 1);
  uint32_t size;
  GetObjectTableSize(Object(uintptr_t(KernelSpace->Object)), &size);
  Check(switches >= kSwitchTicks - 2, "the two tasks switched on every tick", switches);
  Check(probes[0] > 100 && probes[1] > 100, "both made many board operations", probes[0],
        probes[1]);
  Check(probe_failures[0] == 0 && probe_failures[1] == 0,
        "the registers a function keeps and the operations' results survive every interrupt",
        probe_failures[0], probe_failures[1]);

  // Nesting: the decrementer handler of a tick that hit this task waits for a second expiry,
  // whose handler waits for a third.
  SetExceptionHandler(kVectorDecrementer, NestingTick, 0, "nesting tick");
  nest = true;
  uint32_t ticks = TicksProcessed;
  while (TicksProcessed == ticks) BSP_Idle();
  nest = false;
#ifdef EXCEPTION_LIMIT
  Check(false, "the nesting should have stopped the kernel");
#else
  Check(deepest == 3, "three handlers nested", deepest);
  Check(depth_frames[1] == 0 && depth_frames[2] == 1 && depth_frames[3] == 2,
        "the task's context first, then one nesting frame per level", depth_frames[2],
        depth_frames[3]);

  PassingOn();
  FinishScenario();
#endif
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 20, 1, 1); }
