// Measures, on the board in real clock mode, what kernel code pays for a kernel-space call form,
// for a switch between two kernel tasks (one task requeues itself and the main loop enters the
// other) and for a request and its reply between two kernel tasks over a Connection (the
// client's synchronous send; the server's receive completes with 81, it writes the reply
// behind the request and resumes).  Times come from the time base, 2 ns per tick.
#include <stdint.h>
#include <stdio.h>

#include "bench/bench_line.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bench_kernel";

namespace {

constexpr uint32_t kCalls = 200000, kSwitches = 100000, kRequests = 50000;
volatile uint32_t switches;
Object client_end, server_end;
volatile uint32_t served;

void report(const char* name, uint64_t ticks, uint32_t count) {
  char line[96];
  FormatBenchLine(line, sizeof line, name, ticks, count);
  Say(line);
}

void requeue_self() {
  RequeueTask(CurrentTaskRecord->TaskObject);
  PreemptionPoint(0);
}

void partner(uint32_t) {
  for (;;) {
    switches = switches + 1;
    requeue_self();
  }
}

// The server of the request/reply figure: an asynchronous receive that completes with 81, the
// reply written behind the request, the activity resumed.
void server(uint32_t) {
  Object self = Object(uintptr_t(CurrentTaskRecord->TaskObject));
  Object activity = 0;
  CreateActivity(self, 5, 0, 0, &activity);
  uint32_t request = 0;
  MessageBuffer list[3];
  for (;;) {
    list[0] = {kBufferValue | kBufferLastInput, 0, 0, 0};
    AsynchronousReceive(activity, server_end, uint32_t(uintptr_t(list)));
    uint32_t user = 0, status = 0;
    WaitForActivity(self, &user, &status);
    request = list[0].Address;
    list[1] = {kBufferValue | kBufferLast, request + 1, 0, 0};
    ResumeActivity(activity);
    WaitForActivity(self, &user, &status);  // the reply has gone out
    served = served + 1;
  }
}

void measurer(uint32_t) {
  Object space = Object(uintptr_t(KernelSpace->Object));
  uint32_t count = 0;
  uint64_t t0 = BoardOperations->ReadTimeBase();
  for (uint32_t i = 0; i < kCalls; i++) GetFreePageCount(space, &count);
  report("kernel_call_form", BoardOperations->ReadTimeBase() - t0, kCalls);

  uint32_t before = switches;
  t0 = BoardOperations->ReadTimeBase();
  for (uint32_t i = 0; i < kSwitches; i++) requeue_self();
  uint64_t ticks = BoardOperations->ReadTimeBase() - t0;
  // Every round is two switches: to the partner and back.
  report("kernel_task_switch", ticks, 2 * kSwitches);
  Check(switches - before == kSwitches, "the partner ran once per round", switches - before);

  CreateConnection(space, 0, 0, &client_end, &server_end);
  TaskRecord* server_task = CreateHaltedScenarioTask("Server", server, 0, 10, 1);
  RunTask(Object(uintptr_t(server_task->TaskObject)));

  MessageBuffer list[2];
  uint32_t wrong = 0;
  t0 = BoardOperations->ReadTimeBase();
  for (uint32_t i = 0; i < kRequests; i++) {
    list[0] = {kBufferValue | kBufferLastInput, i, 0, 0};
    list[1] = {kBufferValue | kBufferLast, 0, 0, 0};
    if (SynchronousSend(client_end, uint32_t(uintptr_t(list)), 0) != Success || list[1].Address != i + 1)
      wrong++;

  }
  report("kernel_request_reply_round_trip", BoardOperations->ReadTimeBase() - t0, kRequests);
  Check(wrong == 0 && served >= kRequests, "every request got its reply", wrong, served);
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  CreateScenarioTask("Measurer", measurer, 0, 10, 1, 100000);
  CreateScenarioTask("Partner", partner, 0, 10, 1, 100000);
}
