// The library program of the OS library's scenario, run in a virtual AddressSpace whose object
// 6 is a Link to a copy of the HighResTimer clock.  The library then keeps its time on that
// clock and sleeps on an alarm it duplicates through the Link; the program's own checks (its
// Sleep of 100 ms among them, measured on that clock) must all pass, and the high-resolution
// timer's alarm routine must be what ended the sleeps.
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/oslib_core/program_layout.h"

const char ScenarioName[] = "kernel_space_sleep";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kPage = 0x4000;

Object standard, high, waiting_clock;
void (*high_alarm_routine)(uint32_t);
volatile uint32_t high_alarm_runs;

void ObservedHighAlarm(uint32_t argument) {
  high_alarm_runs = high_alarm_runs + 1;
  high_alarm_routine(argument);
}

KernelObject* Slot(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }

void MapPrivate(AddressSpaceRecord* record, uint32_t va, uint32_t pages, uint8_t** first) {
  for (uint32_t i = 0; i < pages; i++) {
    uint8_t* page = NewKernelPage();
    if (i == 0 && first) *first = page;
    MapPages(record, va + i * kPage, uint32_t(uintptr_t(page)), kPage, kRegionRead | kRegionWrite);
  }
}

// A copy of a kernel clock, named in the space by a Link.
Object LinkedClock(Object clock, AddressSpaceRecord* record) {
  Object copy = 0, link = 0;
  uint32_t permissions = 0;
  GetClockPermissions(clock, &permissions);
  DuplicateClock(clock, permissions, &copy);
  CreateLinkObject(Slot(copy), record, &link);
  return link;
}

// Objects 1 to 6 as the library's start-up looks for them: 1 the space, 2 empty, 3 the
// StandardTick clock, 4 the initial task, 5 (the Resource Manager) absent, 6 the HighResTimer.
Object BuildProgramSpace(ProgramResults** results) {
  Object handle = 0;
  AddressSpaceRecord* record = NewHandBuiltSpace(40, 24, &handle);
  uint32_t image_bytes = uint32_t(UserProgramImageEnd - UserProgramImage);
  uint32_t image_end = reinterpret_cast<const uint32_t*>(UserProgramImage)[2];
  for (uint32_t va = kProgramVa; va < image_end; va += kPage) {
    uint8_t* page = NewKernelPage();
    uint32_t offset = va - kProgramVa;
    if (offset < image_bytes) {
      uint32_t n = image_bytes - offset < kPage ? image_bytes - offset : kPage;
      memcpy(page, UserProgramImage + offset, n);
    }
    MapPages(record, va, uint32_t(uintptr_t(page)), kPage,
             kRegionRead | kRegionWrite | kRegionExecute);
  }
  MapPrivate(record, kStackVa, kStackPages, nullptr);
  MapPrivate(record, kHeapVa, kHeapPages, nullptr);
  uint8_t* page = nullptr;
  MapPrivate(record, kResultsVa, 1, &page);
  *results = reinterpret_cast<ProgramResults*>(page);

  Object task = 0, primary = 0;
  CreateTask(handle, kProgramVa, 7, 0, &task, &primary);
  TaskRecord* t = PrepareSpaceTask(task, kStackVa + kStackPages * kPage - 16, 100);
  t->MaximumPriority = 200;
  t->MaximumWeight = 16;
  // Slots 2 and 5 are held by bare objects while the others are made, then freed.
  Object h2 = 0, h4 = 0, h5 = 0;
  KernelObject* placeholder2 = AllocateObject(record, &h2, ClassRecord(kClassSemaphore));
  Object h3 = LinkedClock(standard, record);
  CreateLinkObject(t->TaskObject, record, &h4);
  KernelObject* placeholder5 = AllocateObject(record, &h5, ClassRecord(kClassSemaphore));
  Object h6 = LinkedClock(high, record);
  Check(h2 == 2 && h3 == 3 && h4 == 4 && h5 == 5 && h6 == 6, "the space's objects 2 to 6",
        h2 * 16 + h3, (h4 * 16 + h5) * 16 + h6);
  FreeObject(record, placeholder2);
  FreeObject(record, placeholder5);
  return task;
}

const char* const kProgramCheckNames[kCheckCount] = {
    "the library starts in the space's initial task",
    "lock, lock, unlock, unlock makes no trap",
    "and leaves the mutex {0, 1, 0}",
    "three tasks from CreateTaskWithHeapStack",
    "the first takes the free mutex",
    "a non-owner's unlock answers 140",
    "contention shows the waiter flag and Waiters 2",
    "the lock is handed to each waiter through the kernel",
    "each task keeps its own errno and key value",
    "the mutex is free at the end",
    "closing slot 1 moves slot 3's task and values to index 1",
    "its destructor runs once",
    "no destructor for a value of 0",
    "CheckSuccess(133) halts only its caller",
    "resumed, it returns to its caller",
    "Sleep of 100 ms on the HighResTimer ends within one tick of the HighResTimer's time",
    "Sleep {-1, 0} answers 213 at once",
    "the Time table gives the host's results",
    "a notify Activity's completion enters the interrupt vector with its user word",
    "the interrupted code runs on with its registers intact",
    "a task whose entry routine returns exits",
};

void Run(uint32_t) {
  ProgramResults* results = nullptr;
  Object task = BuildProgramSpace(&results);
  TaskRecord* t = TaskOfObject(Slot(task));
  uint32_t runs_before = high_alarm_runs;
  RunTask(task);
  // The scenario task waits on a StandardTick alarm of its own between looks, so that only
  // the program's sleeps use the high-resolution timer's alarms.
  Time ten = {0, 0x028f5c29};
  for (int i = 0; i < 500 && t->Status != kTaskExited; i++) {
    SetClockAlarm(waiting_clock, 0, nullptr, &ten);
    SynchronousReceive(waiting_clock, 0);
  }
  Check(t->Status == kTaskExited && results->Done, "the program ran to its end", t->Status,
        results->Done);
  for (uint32_t c = 0; c < kCheckCount; c++)
    Check(results->Checks[c] == 1, kProgramCheckNames[c], results->Checks[c], results->Values[c]);
  Check(high_alarm_runs > runs_before, "the HighResTimer's alarm routine ended the sleeps",
        high_alarm_runs - runs_before);
  FinishScenario();
}

}  // namespace

// The board console of this image: the library's reports go to the scenario's output.
void ConsolePutString(const char* text) { Say(text); }

void ScenarioMain() {
  // The HighResTimer's decrementer handler takes over from the scenario's tick.
  SetExceptionHandler(kVectorDecrementer, DecrementerHandler, 0, "Decrementer Handler");
  Check(InitializeStandardTick() == Success, "InitializeStandardTick");
  Check(HighResTimerDriver() != nullptr, "InitializeExceptions started the HighResTimer");
  Check(CreatePrimaryClock(StandardTickDriver(), KernelSpace, &standard) == Success &&
            CreatePrimaryClock(HighResTimerDriver(), KernelSpace, &high) == Success,
        "the drivers' primary clocks");
  Time boot = {60, 0};
  SetClockTime(standard, &boot);
  SetClockTime(high, &boot);
  Check(DuplicateClock(standard, 7, &waiting_clock) == Success, "the scenario task's clock");
  high_alarm_routine = HighResTimerDriver()->AlarmCallback.Routine;
  HighResTimerDriver()->AlarmCallback.Routine = ObservedHighAlarm;
  ReprogramHighResTimer();
  CreateScenarioTask("Sleeper", Run, 0, 100, 1, 1);
}
