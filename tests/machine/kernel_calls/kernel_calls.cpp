// The call suite on the board, run by a kernel task that stands in for the trapping task of the
// user space for each call; then the kernel-space call forms with their checks and repeats.
#include <string.h>

#include "kernel/address_space.h"
#include "kernel/callback.h"
#include "kernel/kernel_forms.h"
#include "kernel/scheduler.h"
#include "tests/machine/kernel_calls/call_suite.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_calls";

namespace {

TaskRecord* suite_task;

// A trap of the user space's task runs with the kernel's preemption held off until its return,
// where a due reschedule is honoured.
void EnterCaller(TaskRecord* caller) {
  PreemptionAllowed = 0;
  CurrentTaskRecord = caller;
}

void LeaveCaller() {
  CurrentTaskRecord = suite_task;
  PreemptionPoint(0);
}

void Report(bool ok, const char* what, uint32_t a, uint32_t b) { Check(ok, what, a, b); }

// Re-arms the one preemption source in each pass of the main loop, twice, noting how far the
// preempted table growth got each time.
KernelCallback rearm;
uint32_t rearms_left;
uint32_t sizes_seen[4];
uint32_t passes;

void Rearm(uint32_t) {
  if (passes < 4) sizes_seen[passes] = KernelSpace->TableSize;
  passes++;
  if (rearms_left) {
    rearms_left--;
    RescheduleTestCountdown = 1;
    PostKernelCallbackQuietly(&rearm, 0);
  }
}

void KernelForms() {
  Object space = Object(uintptr_t(KernelSpace->Object));
  uint32_t size = 0;
  Check(GetObjectTableSize(space, &size) == Success && size == KernelSpace->TableSize,
        "a form on KernelSpace's AddressSpace object");
  Object link = 0;
  Check(CreateLink(space, space, &link) == Success && link != 0, "CreateLink's form");
  size = 0;
  Check(GetObjectTableSize(link, &size) == Success && size == KernelSpace->TableSize,
        "a form follows a Link to its class");
  Check(GetObjectTableSize(Object(uintptr_t(suite_task->TaskObject)), &size) == IncorrectObjectType,
        "a form on another class answers 12");
  Check(GetObjectTableSize(Object(0), &size) == NULLObjectSpecified, "a form on object 0 answers 16");
  Check(CompareObjects(space, link, space) == Success, "CompareObjects through the Link");
  Check(ObjectFromIndex(KernelSpace->TableSize + 1) == nullptr,
        "ObjectFromIndex beyond the table gives 0");
  Check(ObjectFromIndex(1) == KernelSpace->Object && IndexOfObject(KernelSpace->Object) == 1,
        "ObjectFromIndex and IndexOfObject");

  // An operation that answers Preempted three times runs four times; the caller sees the
  // fourth answer only.  Each attempt adds one entry before its reschedule test.
  uint32_t before = KernelSpace->TableSize;
  InitializeKernelCallback(&rearm, Rearm, "rearm");
  rearms_left = 2;
  passes = 0;
  PostKernelCallbackQuietly(&rearm, 0);
  RescheduleTestCountdown = 1;
  Error e = SetObjectTableSize(space, before + 4);
  Check(e == Success && KernelSpace->TableSize == before + 4, "the form's answer is the last one",
        uint32_t(e), KernelSpace->TableSize - before);
  Check(passes == 3 && sizes_seen[0] == before + 1 && sizes_seen[1] == before + 2 &&
            sizes_seen[2] == before + 3,
        "three preempted attempts, each one entry further, then a fourth", passes);

  // A form finds the object anew on each attempt.
  Object scratch_link = 0;
  CreateLink(space, space, &scratch_link);
  uint32_t index = IndexOfObject(reinterpret_cast<KernelObject*>(uintptr_t(scratch_link)));
  Check(BeginCloseObject(space, index, 0) == Success &&
            GetObjectTableSize(scratch_link, &size) == ObjectBeingClosed,
        "a form on a handle being closed answers 8");
  Check(EndCloseObject(space, index, 0, nullptr) == Success &&
            GetObjectTableSize(scratch_link, &size) == ObjectIsNotInUse,
        "and after the close 5");
}

void SuiteTask(uint32_t) {
  const SuiteEnvironment env = {EnterCaller, LeaveCaller, Report};
  int failed = RunCallSuite(env);
  Check(failed == 0, "the call-conformance table and the lifecycle, copy and builtin cases",
        uint32_t(failed));
  KernelForms();
  FinishScenario();
}

}  // namespace

void ScenarioMain() { suite_task = CreateScenarioTask("CallSuite", SuiteTask, 0, 100, 1, 1); }
