// The callback service and the request/reply framework in both flavours: the same checks run
// by a kernel task on the kernel-space forms and by an AddressSpace's initial task on the trap
// stubs, including the reply that would not fit the listener's list and the close of a client
// that closes its connection once.
#include <stdint.h>
#include <string.h>

#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/resmgr_services/program_layout.h"

// Runs one set of service checks twice and prints a verdict for each check. The scenario task
// first sets up the library and its clock, then calls RunServiceChecks directly with a reporter
// that prints at once. Afterwards it builds an address space by hand, maps the program image,
// stack, heap and results page into it, and starts a task there. That program leaves its verdicts
// in the results page, which the kernel side reads through its own pointer once the task has
// exited.
const char ScenarioName[] = "resmgr_services";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kPage = 0x4000;

void KernelReport(uint32_t check, bool ok, uint32_t a, uint32_t b) {
  Check(ok, kServiceCheckNames[check], a, b);
}

void MapPrivate(AddressSpaceRecord* record, uint32_t va, uint32_t pages, uint8_t** first) {
  for (uint32_t i = 0; i < pages; i++) {
    uint8_t* page = NewKernelPage();
    if (i == 0 && first) *first = page;
    MapPages(record, va + i * kPage, uint32_t(uintptr_t(page)), kPage, kRegionRead | kRegionWrite);
  }
}

void InAnAddressSpace() {
  Object handle = 0;
  AddressSpaceRecord* record = NewHandBuiltSpace(60, 24, &handle);
  uint32_t image_bytes = uint32_t(UserProgramImageEnd - UserProgramImage);
  // The image's third word is read as the address where its mapping ends. It may lie past the
  // copied bytes, so the loop runs to this address and not to image_bytes.
  uint32_t image_end = reinterpret_cast<const uint32_t*>(UserProgramImage)[2];
  for (uint32_t va = kProgramVa; va < image_end; va += kPage) {
    uint8_t* page = NewKernelPage();
    uint32_t offset = va - kProgramVa;
    if (offset < image_bytes)
      memcpy(page, UserProgramImage + offset, image_bytes - offset < kPage ? image_bytes - offset : kPage);
    MapPages(record, va, uint32_t(uintptr_t(page)), kPage, kRegionRead | kRegionWrite | kRegionExecute);
  }
  MapPrivate(record, kStackVa, kStackPages, nullptr);
  MapPrivate(record, kHeapVa, kHeapPages, nullptr);
  uint8_t* results = nullptr;
  MapPrivate(record, kResultsVa, 1, &results);
  auto* R = reinterpret_cast<ProgramResults*>(results);

  Object task = 0, primary = 0;
  CreateTask(handle, kProgramVa, 7, 0, &task, &primary);
  TaskRecord* t = PrepareSpaceTask(task, kStackVa + kStackPages * kPage - 16, 100);
  t->MaximumPriority = 200;
  t->MaximumWeight = 16;
  Object h2 = 0, h3 = 0, h4 = 0;
  // The placeholder link stays until the clock and the task have theirs, so neither can be given
  // its handle; only then is it closed and freed.
  KernelObject* placeholder2 = CreateLinkObject(t->TaskObject, record, &h2);
  Object tick = 0;
  uint32_t permissions = 0;
  GetClockPermissions(LibraryClock, &permissions);
  DuplicateClock(LibraryClock, permissions, &tick);
  CreateLinkObject(reinterpret_cast<KernelObject*>(uintptr_t(tick)), record, &h3);
  CreateLinkObject(t->TaskObject, record, &h4);
  CloseLink(placeholder2, nullptr);
  FreeObject(record, placeholder2);

  RunTask(task);
  Time ten = {0, 0x028f5c29};
  // The wait is bounded: a program that never exits ends in failed checks, not in a scenario that
  // hangs.
  for (int i = 0; i < 1000 && t->Status != kTaskExited; i++) Sleep(&ten);
  Say("in an AddressSpace\n");
  Check(R->Done == 1, "the program ran to its end", R->Done);
  // A check the program never reached is not 1 either, so it counts as failed.
  for (uint32_t c = 0; c < kServiceCheckCount; c++)
    Check(R->Checks[c] == 1, kServiceCheckNames[c], R->A[c], R->B[c]);
}

void LibraryInitial(uint32_t) {
  InitializeOsLibrary();
  InitializeStandardTick();
  CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock);
  Time zero = {0, 0};
  SetClockTime(LibraryClock, &zero);
  StandardTickClock = LibraryClock;
  Say("in the kernel\n");
  RunServiceChecks(KernelReport);
  InAnAddressSpace();
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  CreateLibraryScenarioTask("LibraryInitial", LibraryInitial);
}
