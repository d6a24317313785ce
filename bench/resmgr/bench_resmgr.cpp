// The Resource Manager's round trip from an AddressSpace: a space with its own connection as
// object 5 procures a reglink name again and again, timing the rounds on its HighResTimer; the
// measurer prints the time per procure.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bench/resmgr/bench_layout.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/processor/exception.h"
#include "kernel/tasks/task.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "oslib/calls/library_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bench_resmgr";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

// The name KernelSpace publishes is granted to the benchmark's space 1.
RESOURCE_ACCESS_ROWS(bench_rows) = {{kBenchName, kResourceProcurer, 1}};

namespace {

constexpr uint32_t kPage = 0x4000;
constexpr uint32_t kRounds = 5000;

void MapFresh(AddressSpaceRecord* record, uint32_t va, uint32_t pages, uint8_t** first) {
  for (uint32_t i = 0; i < pages; i++) {
    uint8_t* page = NewKernelPage();
    if (i == 0 && first) *first = page;
    MapPages(record, va + i * kPage, uint32_t(uintptr_t(page)), kPage, kRegionRead | kRegionWrite);
  }
}

// The measurer waits by sleeping, so that the board idles and its timers run.
void WaitFor(volatile uint32_t* flag) {
  Time poll = {0, 0x028f5c29};  // 10 ms
  for (int i = 0; i < 12000 && !*flag; i++) Sleep(&poll);
}

void Measurer(uint32_t) {
  InitializeOsLibrary();
  // The HighResTimer is the library clock, as on the board: the bounded transfers' early ends
  // are its alarms, which fall due at once rather than on the next standard tick.
  CreatePrimaryClock(StandardTickDriver(), KernelSpace, &StandardTickClock);
  CreatePrimaryClock(HighResTimerDriver(), KernelSpace, &LibraryClock);
  HighResTimerClock = LibraryClock;
  Time zero = {0, 0};
  SetClockTime(StandardTickClock, &zero);
  SetClockTime(LibraryClock, &zero);
  ReprogramHighResTimer();
  CreateResourceManagerConnection(0, &ResourceManagerConnection);
  StartResourceManager();
  Object sem = 0;
  CreateCountingSemaphore(OwnAddressSpace(), 0, &sem);
  if (RegisterResourceLink(sem, kBenchName, nullptr) != Success) {
    Check(false, "bench_resmgr: the name is published");
    FinishScenario();
  }

  Object handle = 0;
  AddressSpaceRecord* record = NewHandBuiltSpace(40, 24, &handle);
  uint32_t bytes = uint32_t(UserProgramImageEnd - UserProgramImage);
  uint32_t end = reinterpret_cast<const uint32_t*>(UserProgramImage)[2];
  for (uint32_t va = kBenchVa; va < end; va += kPage) {
    uint8_t* page = NewKernelPage();
    uint32_t offset = va - kBenchVa;
    if (offset < bytes) memcpy(page, UserProgramImage + offset, bytes - offset < kPage ? bytes - offset : kPage);
    MapPages(record, va, uint32_t(uintptr_t(page)), kPage, kRegionRead | kRegionWrite | kRegionExecute);
  }
  MapFresh(record, kBenchStackVa, kBenchStackPages, nullptr);
  MapFresh(record, kBenchHeapVa, kBenchHeapPages, nullptr);
  uint8_t* page = nullptr;
  MapFresh(record, kBenchResultsVa, 1, &page);
  auto* results = reinterpret_cast<volatile BenchResults*>(page);
  results->Rounds = kRounds;

  Object task = 0, primary = 0, h = 0;
  CreateTask(handle, kBenchVa, 5, 0, &task, &primary);
  TaskRecord* t = PrepareSpaceTask(task, kBenchStackVa + kBenchStackPages * kPage - 16, 100);
  t->MaximumPriority = 200;
  t->MaximumWeight = 16;
  KernelObject* two = CreateLinkObject(t->TaskObject, record, &h);
  uint32_t permissions = 0;
  Object copy = 0, three = 0;
  GetClockPermissions(LibraryClock, &permissions);
  DuplicateClock(LibraryClock, permissions, &copy);
  CreateLinkObject(reinterpret_cast<KernelObject*>(uintptr_t(copy)), record, &three);
  CreateLinkObject(t->TaskObject, record, &h);
  KernelObject* five = CreateLinkObject(t->TaskObject, record, &h);
  Object high = 0, six = 0;
  GetClockPermissions(LibraryClock, &permissions);
  DuplicateClock(LibraryClock, permissions, &high);
  CreateLinkObject(reinterpret_cast<KernelObject*>(uintptr_t(high)), record, &six);
  CloseLink(two, nullptr);
  CloseLink(five, nullptr);
  FreeObject(record, two);
  FreeObject(record, five);
  Object client = 0;
  CreateResourceManagerConnection(1, &client);
  if (three != 3 || six != 6 || MoveObjectToIndex(handle, 5, client) != Success) {
    Check(false, "bench_resmgr: the space's objects 3, 5 and 6", three, six);
    FinishScenario();
  }

  RunTask(task);
  WaitFor(&results->Done);
  if (!results->Done) {
    Say("resmgr_procure_round_trip not measured: the rounds did not end\n");
  } else if (results->Failure) {
    char line[80];
    snprintf(line, sizeof line, "resmgr_procure_round_trip not measured: status %d\n",
             int(results->Failure));
    Say(line);
  } else {
    // The rounds' time in picoseconds per round.
    uint64_t ps = uint64_t(uint32_t(results->Seconds)) * 1000000000000ull +
                  ((uint64_t(results->Fraction) * 1000000000ull) >> 32) * 1000;
    uint64_t per = ps / kRounds;
    char line[96];
    snprintf(line, sizeof line, "resmgr_procure_round_trip %u.%03u ns\n", unsigned(per / 1000),
             unsigned(per % 1000));
    Say(line);
  }
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  // The HighResTimer's decrementer handler takes over from the scenario's tick.
  SetExceptionHandler(kVectorDecrementer, DecrementerHandler, 0, "Decrementer Handler");
  InitializeStandardTick();
  TaskRecord* measurer = CreateScenarioTask("Measurer", Measurer, 0, 50, 1, 1);
  measurer->MaximumPriority = 200;
  measurer->MaximumWeight = 16;
}
