// Runs the OS library benchmark program in a virtual AddressSpace (objects 1 to 6 as the
// library's start-up wants them; the StandardTick clock times it) and prints its figures.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bench/oslib/bench_layout.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/activities/activity.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/kernel_common/scenario.h"

// A measuring task sets up the library clock, builds an address space by hand, copies the program
// image into it and starts the program's first task. The program reports through one results page,
// which the kernel side reads through its own pointer while polling for Done. The elapsed times
// and counts found there are then turned into nanoseconds per operation.
const char ScenarioName[] = "bench_oslib";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kPage = 0x4000;
// Indexed by BenchFigure, so the order must follow the enum.
const char* const kNames[kFigureCount] = {
    "oslib_task_mutex_lock_unlock", "oslib_task_mutex_hand_over", "oslib_stub_round_trip",
    "oslib_errno_call", "oslib_static_call"};

// Each page is allocated and mapped separately, so first gives the kernel's address of the first
// page only; that is enough for the single results page.
void MapFresh(AddressSpaceRecord* record, uint32_t va, uint32_t pages, uint8_t** first,
              uint32_t rights) {
  for (uint32_t i = 0; i < pages; i++) {
    uint8_t* page = NewKernelPage();
    if (i == 0 && first) *first = page;
    MapPages(record, va + i * kPage, uint32_t(uintptr_t(page)), kPage, rights);
  }
}

void Measurer(uint32_t) {
  InitializeOsLibrary();
  InitializeStandardTick();
  CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock);
  Time zero = {0, 0};
  SetClockTime(LibraryClock, &zero);
  Object handle = 0;
  AddressSpaceRecord* record = NewHandBuiltSpace(40, 24, &handle);
  uint32_t bytes = uint32_t(UserProgramImageEnd - UserProgramImage);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(UserProgramImage);
  // The image's third word gives the address where the program's memory ends, which may lie beyond
  // the stored bytes. Pages wholly past those bytes are mapped without a copy, and a partly filled
  // one copies just the rest: 0x5000 bytes make 0x4000 and then 0x1000.
  uint32_t end = words[2];
  for (uint32_t va = kBenchProgramVa; va < end; va += kPage) {
    uint8_t* page = NewKernelPage();
    uint32_t offset = va - kBenchProgramVa;
    if (offset < bytes) memcpy(page, UserProgramImage + offset, bytes - offset < kPage ? bytes - offset : kPage);
    MapPages(record, va, uint32_t(uintptr_t(page)), kPage,
             kRegionRead | kRegionWrite | kRegionExecute);
  }
  MapFresh(record, kBenchStackVa, kBenchStackPages, nullptr, kRegionRead | kRegionWrite);
  MapFresh(record, kBenchHeapVa, kBenchHeapPages, nullptr, kRegionRead | kRegionWrite);
  uint8_t* page = nullptr;
  MapFresh(record, kBenchResultsVa, 1, &page, kRegionRead | kRegionWrite);
  auto* results = reinterpret_cast<BenchResults*>(page);

  Object task = 0, primary = 0, h = 0;
  CreateTask(handle, kBenchProgramVa, 5, 0, &task, &primary);
  // The stack starts 16 bytes below the top of its two pages, at 0x107ff0.
  TaskRecord* t = PrepareSpaceTask(task, kBenchStackVa + kBenchStackPages * kPage - 16, 100);
  t->MaximumPriority = 200;
  t->MaximumWeight = 16;
  // The order of these links decides the object numbers, and the clock has to come out as 3. The
  // links kept in two and five only hold places, and are freed after the last link so that no
  // later one can take their slots.
  KernelObject* two = CreateLinkObject(t->TaskObject, record, &h);
  Object three = 0;
  {
    uint32_t permissions = 0;
    Object copy = 0;
    GetClockPermissions(LibraryClock, &permissions);
    DuplicateClock(LibraryClock, permissions, &copy);
    CreateLinkObject(reinterpret_cast<KernelObject*>(uintptr_t(copy)), record, &three);
  }
  CreateLinkObject(t->TaskObject, record, &h);
  KernelObject* five = CreateLinkObject(t->TaskObject, record, &h);
  Object six = 0;
  FreeObject(record, two);
  FreeObject(record, five);
  if (three != 3) Say("bench_oslib: the space's clock is not object 3\n");
  (void)six;

  RunTask(task);
  Time poll = {0, 0x028f5c29};  // 10 ms
  // Gives up after 2000 sleeps of 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && !results->Done; i++) Sleep(&poll);
  if (!results->Done) {
    Check(false, "bench_oslib: the program finished its rounds (stage, failures)",
          results->Stage, results->Failed);
    // The code below relies on this call not returning: a figure that was never reached could have
    // a count of zero, and the division would fault.
    FinishScenario();
  }
  for (uint32_t f = 0; f < kFigureCount; f++) {
    // The program sets bit 0x100 when the mutex did not show exactly one waiter before the timed
    // loop. Other failure bits leave the figures printed and show up in the mask at the end.
    if (f == kMutexHandOver && (results->Failed & 0x100)) {
      Say("oslib_task_mutex_hand_over not measured: the partner task did not wait\n");
      continue;
    }
    // The loop's time in picoseconds per round.
    uint64_t ps = uint64_t(uint32_t(results->Seconds[f])) * 1000000000000ull +
                  ((uint64_t(results->Fraction[f]) * 1000000000ull) >> 32) * 1000;
    // The fraction goes through whole nanoseconds because multiplying it by 10^12 directly could
    // overflow 64 bits. Half a second, 0x80000000, becomes 500000000000 ps; over 1000000
    // operations that is 500000 ps, printed as 500.000 ns.
    uint64_t per = ps / results->Count[f];
    char line[96];
    snprintf(line, sizeof line, "%s %u.%03u ns\n", kNames[f], unsigned(per / 1000),
             unsigned(per % 1000));
    Say(line);
  }
  if (results->Failed) {
    char line[64];
    snprintf(line, sizeof line, "oslib_bench_failures 0x%x\n", unsigned(results->Failed));
    Say(line);
  }
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  TaskRecord* measurer = CreateScenarioTask("Measurer", Measurer, 0, 150, 1, 1);
  measurer->MaximumPriority = 200;
}
