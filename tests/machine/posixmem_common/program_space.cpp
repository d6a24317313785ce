/*
 * Builds an AddressSpace around the embedded program image, runs its task and reads back what it
 * reports. BuildProgramSpace fills the program's pages and results page through their physical
 * addresses, so the kernel side reads the results without a mapping of its own. StartKernelLibrary
 * has to run first, because each space gets a duplicate of LibraryClock. After that, control
 * alternates: RunToPause lets the task run and watches Done, Pause and the task's status, and
 * RunProgram repeats this until the program ends.
 */
#include "tests/machine/posixmem_common/program_space_kernel.h"

#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/kernel_common/scenario.h"

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kRWX = kRegionRead | kRegionWrite | kRegionExecute;
constexpr uint32_t kRW = kRegionRead | kRegionWrite;

// Maps pages fresh physical pages at va, the first one's physical address through *first.
bool MapFreshPages(ScenarioSpace& u, uint32_t va, uint32_t pages, uint32_t rights,
                   uint8_t** first = nullptr) {
  // Stops at the first failure and leaves the pages already mapped in place; *first may be set
  // even when the answer is false.
  for (uint32_t i = 0; i < pages; i++) {
    Object page = KernelPageRegion();
    if (!page) return false;
    if (i == 0 && first) *first = reinterpret_cast<uint8_t*>(uintptr_t(RegionFirstAddress(page)));
    if (MapSpaceRegion(u, va + i * kSpacePage, rights, page) != Success) return false;
  }
  return true;
}

}  // namespace

void StartKernelLibrary() {
  InitializeOsLibrary();
  InitializeStandardTick();
  Check(CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock) == Success,
        "the kernel library's clock");
  Time zero = {0, 0};
  SetClockTime(LibraryClock, &zero);
  StandardTickClock = LibraryClock;
}

ProgramSpace BuildProgramSpace(uint32_t mode, uint32_t free_pages) {
  ProgramSpace p{};
  p.space = BuildScenarioSpace(free_pages);
  ScenarioSpace& u = p.space;
  SetObjectTableSize(u.space, 64);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(UserProgramImage);
  // The image's third word gives the address where the program ends, which may lie past the bytes
  // stored in the image. With 0x5000 stored bytes and an end of 0x19000, three pages are mapped:
  // the first gets 0x4000 bytes, the second 0x1000 and the third none.
  uint32_t image_end = words[2];
  uint32_t image_bytes = uint32_t(UserProgramImageEnd - UserProgramImage);
  bool ok = true;
  for (uint32_t va = kProgramVa; ok && va < image_end; va += kSpacePage) {
    uint8_t* page = nullptr;
    ok = MapFreshPages(u, va, 1, kRWX, &page);
    uint32_t offset = va - kProgramVa;
    if (ok && offset < image_bytes) {
      uint32_t n = image_bytes - offset < kSpacePage ? image_bytes - offset : kSpacePage;
      memcpy(page, UserProgramImage + offset, n);
    }
  }
  uint8_t* results = nullptr;
  ok = ok && MapFreshPages(u, kStackVa, kStackPages, kRW) &&
       MapFreshPages(u, kResultsVa, 1, kRW, &results) &&
       MapFreshPages(u, kHeapVa, kHeapPages, kRW);
  Object pool = ok ? SpaceRegionAt(u, kPoolVa, kPoolLength, kRW) : 0;
  ok = ok && pool && MoveObjectToIndex(u.space, kPoolRegionIndex, pool) == Success;
  Check(ok, "the program, its stack, results, heap and pool region in a new space");
  p.results = reinterpret_cast<ProgramResults*>(results);
  // Leaves record null, which RunToPause answers with kProgramFailed instead of running a task
  // that was never made.
  if (!ok) return p;
  // Zeroes make every check read as not reached and Pause equal to PauseSeen, so a halt before the
  // first pause is not taken for one.
  memset(p.results, 0, sizeof *p.results);
  p.results->Mode = mode;

  Object primary = 0, tick = 0, link = 0;
  ok = CreateTask(u.space, kProgramVa, 7, 0, &p.task, &primary) == Success;
  p.record = ok ? PrepareSpaceTask(p.task, kStackVa + kStackPages * kSpacePage - 16, 100) : nullptr;
  if (p.record) {
    p.record->MaximumPriority = 200;
    p.record->MaximumWeight = 16;
  }
  uint32_t permissions = 0;
  GetClockPermissions(LibraryClock, &permissions);
  ok = ok && DuplicateClock(LibraryClock, permissions, &tick) == Success &&
       MoveObjectToIndex(u.space, 3, tick) == Success &&
       CreateLink(KernelSpaceObject(), p.task, &link) == Success &&
       MoveObjectToIndex(u.space, 4, link) == Success;
  Check(ok, "its clock as object 3 and its initial task as object 4");
  return p;
}

uint32_t RunToPause(ProgramSpace& p) {
  if (!p.record) return kProgramFailed;
  RunTask(p.task);
  Time ten = {0, 0x028f5c29};
  ProgramResults* r = p.results;
  // Virtual clock: each sleep is the program's chance to run.
  for (uint32_t idle = 0; idle < 1000; idle++) {
    // Done is looked at first, since a finished program also halts. A task that exits without
    // setting Done has failed.
    if (r->Done || p.record->Status == kTaskExited) return r->Done ? 0 : kProgramFailed;
    // A halted task counts as paused only when its number differs from the last one seen, so two
    // pauses in a row need different numbers. Neither 0 nor kProgramFailed can serve, as
    // RunProgram reads them as the end.
    if (p.record->Status == kTaskHalted && r->Pause != r->PauseSeen) {
      r->PauseSeen = r->Pause;
      return r->Pause;
    }
    if (p.record->Status == kTaskStoppedByException) {
      Check(false, "the program itself stopped by an exception", p.record->ExceptionCode,
            p.record->ExceptionAddress);
      return kProgramFailed;
    }
    Sleep(&ten);
  }
  Check(false, "the program neither paused nor finished", r->Pause, p.record->Status);
  return kProgramFailed;
}

bool RunProgram(ProgramSpace& p, void (*pause)(ProgramSpace&, uint32_t)) {
  for (;;) {
    uint32_t at = RunToPause(p);
    if (at == 0) return true;
    if (at == kProgramFailed) return false;
    if (pause) pause(p, at);
  }
}

void ReportProgramChecks(const ProgramSpace& p, const char* const* names, uint32_t count) {
  // Only 1 passes, so a check the program never reached (0) is reported as failed too.
  for (uint32_t c = 0; c < count; c++)
    Check(p.results->Checks[c] == 1, names[c], p.results->Checks[c], p.results->Values[c]);
}

TaskRecord* SpaceTask(const ProgramSpace& p, uint32_t handle) {
  KernelObject* object = LookupObjectIndex(p.space.record, handle);
  // The handle may name a Link to the task rather than the task itself; one Link is followed
  // before the class is checked.
  if (object && IsClass(object, kClassLink)) object = LinkTarget(object);
  if (!object || !IsClass(object, kClassTask)) return nullptr;
  return TaskOfObject(object);
}
